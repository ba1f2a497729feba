// HMAC (RFC 2104) over the digests, as SSH-2 packet MACs and one-shot.
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/ctx_alloc.h"
#include "crypto/digest_traits.h"
#include "crypto/mac.h"

namespace kv {

namespace {

// Computes keyed MACs from two digest states that have already absorbed the padded key. Keying
// fills both states once; each packet then works on copies, so the context can serve further
// packets without being rekeyed. Sender and receiver share the same packet computation, one
// appending the result and the other comparing it with the bytes after the data. Templates fix the
// key and MAC sizes in each algorithm record, and the lists at the end group those records for
// selection. The one-shot functions use the same keying but consume the states directly.
template <class D>
struct hmac_ctx {
    typename D::state inner, outer;
};

// A key longer than the block is hashed down first (RFC 2104).
template <class D>
void hmac_key(hmac_ctx<D>& c, const uint8_t* key, size_t keylen) {
    uint8_t block[D::block];
    uint8_t hashed[D::len];
    // With a 64-byte block and a 32-byte digest, a 100-byte key becomes 32 bytes, while a 64-byte
    // key is used as it is.
    if (keylen > D::block) {
        typename D::state s;
        D::init(s);
        D::update(s, key, keylen);
        D::final(s, hashed);
        key = hashed;
        keylen = D::len;
    }
    // Pass 0 prepares the inner state and pass 1 the outer one. Bytes past keylen keep the bare
    // pad value, which equals padding the key with zeros.
    for (int pass = 0; pass < 2; pass++) {
        std::memset(block, pass ? 0x5c : 0x36, sizeof block);
        for (size_t i = 0; i < keylen; i++) block[i] ^= key[i];
        auto& s = pass ? c.outer : c.inner;
        D::init(s);
        D::update(s, block, sizeof block);
    }
    smemclr(block, sizeof block);
    smemclr(hashed, sizeof hashed);
}

// Full-length HMAC of the sequence number and the packet.
template <class D>
void hmac_packet(const hmac_ctx<D>& c, const uint8_t* blk, size_t len, uint32_t seq,
                 uint8_t out[D::len]) {
    // Working on a copy leaves the keyed state in the context intact for the next packet.
    typename D::state s = c.inner;
    uint8_t seqbuf[4];
    // The sequence number is hashed as four big-endian bytes ahead of the packet, so the same data
    // under another number gives a different MAC.
    put_u32_be(seqbuf, seq);
    D::update(s, seqbuf, 4);
    D::update(s, blk, len);
    D::final(s, out);
    s = c.outer;
    // The inner digest sits in out and is absorbed here before the final call overwrites it with
    // the outer one, so no second buffer is needed.
    D::update(s, out, D::len);
    D::final(s, out);
}

// The key carries no length, so the caller must supply at least KeyBytes readable bytes.
template <class D, size_t KeyBytes>
void setkey(void* ctx, const uint8_t* key) {
    hmac_key(*static_cast<hmac_ctx<D>*>(ctx), key, KeyBytes);
}

template <class D, size_t MacLen>
void generate(void* ctx, uint8_t* blk, size_t len, uint32_t seq) {
    uint8_t mac[D::len];
    hmac_packet(*static_cast<hmac_ctx<D>*>(ctx), blk, len, seq, mac);
    // The buffer needs MacLen writable bytes after len. A shorter MacLen keeps the leading bytes:
    // the 96-bit SHA-1 variant stores 12 of 20.
    std::memcpy(blk + len, mac, MacLen);
    smemclr(mac, sizeof mac);
}

template <class D, size_t MacLen>
int verify(void* ctx, const uint8_t* blk, size_t len, uint32_t seq) {
    uint8_t mac[D::len];
    hmac_packet(*static_cast<hmac_ctx<D>*>(ctx), blk, len, seq, mac);
    // No early exit: the time taken must not tell how many bytes matched.
    uint8_t diff = 0;
    for (size_t i = 0; i < MacLen; i++) diff |= uint8_t(mac[i] ^ blk[len + i]);
    smemclr(mac, sizeof mac);
    // Returns 1 on a match and 0 otherwise.
    return diff == 0;
}

template <class D, size_t KeyBytes, size_t MacLen>
constexpr mac_alg make(const char* name, const char* display_name, bool etm = false) {
    // The first bound keeps generate and verify within the computed digest; the second means
    // packet keys are not hashed down first.
    static_assert(MacLen <= D::len && KeyBytes <= D::block);
    // The etm flag is only recorded here. The MAC functions are the same either way, so what blk
    // covers is up to the caller.
    return {new_wiped_ctx<hmac_ctx<D>>, free_wiped_ctx<hmac_ctx<D>>, setkey<D, KeyBytes>, generate<D, MacLen>,
            verify<D, MacLen>, name, int32_t(MacLen), display_name, int32_t(KeyBytes), etm};
}

template <class D>
void hmac_oneshot(const void* key, size_t keylen, const void* data, size_t datalen, uint8_t* out) {
    hmac_ctx<D> c;
    hmac_key(c, static_cast<const uint8_t*>(key), keylen);
    // No copies are taken, since this context is used for one message. The inner digest passes
    // through out, which must hold the full D::len bytes.
    D::update(c.inner, data, datalen);
    D::final(c.inner, out);
    D::update(c.outer, out, D::len);
    D::final(c.outer, out);
    smemclr(&c, sizeof c);
}

}  // namespace

const mac_alg ssh_hmac_sha1 = make<digest::sha1, 20, 20>("hmac-sha1", "HMAC-SHA1");
const mac_alg ssh_hmac_sha1_96 = make<digest::sha1, 20, 12>("hmac-sha1-96", "HMAC-SHA1-96");
// Differs from the regular record only in keying with the first 16 bytes instead of 20; the
// protocol name is the same, so the name alone does not tell them apart.
const mac_alg ssh_hmac_sha1_buggy =
    make<digest::sha1, 16, 20>("hmac-sha1", "bug-compatible HMAC-SHA1");
const mac_alg ssh_hmac_sha1_96_buggy =
    make<digest::sha1, 16, 12>("hmac-sha1-96", "bug-compatible HMAC-SHA1-96");
const mac_alg ssh_hmac_md5 = make<digest::md5, 16, 16>("hmac-md5", "HMAC-MD5");
const mac_alg ssh_hmac_sha2_256 = make<digest::sha256, 32, 32>("hmac-sha2-256", "HMAC-SHA-256");
const mac_alg ssh_hmac_sha2_512 = make<digest::sha512, 64, 64>("hmac-sha2-512", "HMAC-SHA-512");
const mac_alg ssh_hmac_sha2_256_etm =
    make<digest::sha256, 32, 32>("hmac-sha2-256-etm@openssh.com", "HMAC-SHA-256 (encrypt-then-MAC)", true);
const mac_alg ssh_hmac_sha2_512_etm =
    make<digest::sha512, 64, 64>("hmac-sha2-512-etm@openssh.com", "HMAC-SHA-512 (encrypt-then-MAC)", true);
const mac_alg ssh_hmac_sha1_etm =
    make<digest::sha1, 20, 20>("hmac-sha1-etm@openssh.com", "HMAC-SHA1 (encrypt-then-MAC)", true);

namespace {
const mac_alg* const normal_macs[] = {&ssh_hmac_sha1, &ssh_hmac_sha1_96, &ssh_hmac_md5};
// The MD5 entry is the same record as in the normal list, as its key is 16 bytes in both.
const mac_alg* const buggy_macs[] = {&ssh_hmac_sha1_buggy, &ssh_hmac_sha1_96_buggy, &ssh_hmac_md5};
const mac_alg* const modern_macs[] = {&ssh_umac64_etm, &ssh_umac128_etm, &ssh_hmac_sha2_256_etm,
                                      &ssh_hmac_sha2_512_etm, &ssh_hmac_sha1_etm, &ssh_umac64,
                                      &ssh_umac128, &ssh_hmac_sha2_256, &ssh_hmac_sha2_512};
}  // namespace

// The spans only refer to the arrays above, which have static storage and so remain valid for the
// whole run.
const std::span<const mac_alg* const> ssh2_macs(normal_macs);
const std::span<const mac_alg* const> ssh2_buggymacs(buggy_macs);
const std::span<const mac_alg* const> ssh2_modern_macs(modern_macs);

void hmac_sha1_digest(const void* key, size_t keylen, const void* data, size_t datalen, uint8_t out[20]) {
    hmac_oneshot<digest::sha1>(key, keylen, data, datalen, out);
}
void hmac_sha256_digest(const void* key, size_t keylen, const void* data, size_t datalen, uint8_t out[32]) {
    hmac_oneshot<digest::sha256>(key, keylen, data, datalen, out);
}
void hmac_sha384_digest(const void* key, size_t keylen, const void* data, size_t datalen, uint8_t out[48]) {
    hmac_oneshot<digest::sha384>(key, keylen, data, datalen, out);
}
void hmac_sha512_digest(const void* key, size_t keylen, const void* data, size_t datalen, uint8_t out[64]) {
    hmac_oneshot<digest::sha512>(key, keylen, data, datalen, out);
}
void hmac_md5_digest(const void* key, size_t keylen, const void* data, size_t datalen, uint8_t out[16]) {
    hmac_oneshot<digest::md5>(key, keylen, data, datalen, out);
}

}  // namespace kv
