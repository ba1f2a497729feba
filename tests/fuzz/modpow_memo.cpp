// Linked into the SSH fuzz binaries only, in front of kv::modpow (ld --wrap):
// the client's own exponentiations depend on nothing but the seeded pool and
// the group, so each is worked out once per process and then looked up.
// Exponentiations the input decides (the shared secret from the server's
// value, a host key signature, a group of up to 8192 bits the input names)
// over a modulus above fuzz_modpow_bits get a cheap stand-in, base mod m:
// the peer is fuzz input, so no result of them can be checked against
// anything, and the readers around them run the same. The product's own
// limits are untouched; only this harness answers differently.
#include <memory>
#include <vector>

#include "crypto/bignum.h"

namespace {

constexpr size_t fuzz_modpow_bits = 1024;
constexpr size_t memo_entries = 64;

struct memo_entry {
    kv::bn_ptr base, exp, mod, result;
};

std::vector<memo_entry>& memo() {
    static std::vector<memo_entry> entries;
    return entries;
}

bool same(kv::const_bignum a, kv::const_bignum b) { return kv::bn_compare(a, b) == 0; }

}  // namespace

kv::bignum real_modpow(kv::const_bignum base, kv::const_bignum exp, kv::const_bignum m)
    __asm__("__real__ZN2kv6modpowEPKtS1_S1_");
kv::bignum memo_modpow(kv::const_bignum base, kv::const_bignum exp, kv::const_bignum m)
    __asm__("__wrap__ZN2kv6modpowEPKtS1_S1_");

kv::bignum memo_modpow(kv::const_bignum base, kv::const_bignum exp, kv::const_bignum m) {
    if (!base || !exp || !m || kv::bn_is_zero(m)) return real_modpow(base, exp, m);
    for (const memo_entry& e : memo())
        if (same(e.mod.get(), m) && same(e.exp.get(), exp) && same(e.base.get(), base)) return kv::bn_copy(e.result.get());
    if (kv::bn_bit_count(m) > fuzz_modpow_bits) return kv::bn_mod(base, m);
    kv::bignum r = real_modpow(base, exp, m);
    if (!r) return r;
    auto& entries = memo();
    if (entries.size() >= memo_entries) entries.erase(entries.begin());
    entries.push_back({kv::bn_ptr(kv::bn_copy(base)), kv::bn_ptr(kv::bn_copy(exp)), kv::bn_ptr(kv::bn_copy(m)),
                       kv::bn_ptr(kv::bn_copy(r))});
    return r;
}
