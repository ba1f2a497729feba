// Throughput of the digests, MACs and ciphers over SSH-sized buffers. Each
// benchmark reports bytes_per_second; crypto_vs_openssl.sh sets them beside
// `openssl speed` on the same machine. Plain names run the paths this CPU
// offers (AES, SHA, PCLMULQDQ and AVX2 instructions where it has them); names ending in
// _portable force the portable code.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/cpu_accel.h"
#include "crypto/hash.h"
#include "crypto/mac.h"

using namespace kv;

namespace {

// Each timed pass handles one 32 KiB packet, and the rate comes from packet bytes times
// iterations. The registrations at the bottom pass an algorithm and flags into the shared
// functions, which set up keys and contexts outside the loop; only the digests start and finish
// theirs inside it. The choice of CPU or portable code is a library-wide switch, so a function
// that takes the portable flag sets it before any context exists and has it reset on return.
constexpr size_t packet = 32768;

// The destructor turns the portable switch off again, or the next benchmark in this process would
// be timed on the portable code. It sets false rather than the earlier value, so scopes must not
// be nested.
struct path_scope {
    explicit path_scope(bool portable) { crypto_force_portable(portable); }
    ~path_scope() { crypto_force_portable(false); }
};

std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> b(n);
    // 131 is odd, so the bytes pass through all 256 values before repeating: 7, 138, then 269 -
    // 256 = 13.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + 7);
    return b;
}

void digest(benchmark::State& state, const hash_alg* h, bool portable) {
    path_scope path(portable);
    auto data = buffer(packet);
    uint8_t out[64];
    for (auto _ : state) {
        void* ctx = h->start();
        h->update(ctx, data.data(), data.size());
        h->final(ctx, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet));
}

void md5(benchmark::State& state) {
    auto data = buffer(packet);
    uint8_t out[16];
    for (auto _ : state) {
        md5_digest(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet));
}

// One packet MAC per iteration, as the packet layer computes them.
void mac(benchmark::State& state, const mac_alg* m, bool portable) {
    path_scope path(portable);
    // The MAC covers packet bytes; the 64 behind them are room for the tag, which the reported
    // rate leaves out.
    auto data = buffer(packet + 64);
    auto key = buffer(64);
    void* ctx = m->new_context();
    m->setkey(ctx, key.data());
    uint32_t seq = 0;
    for (auto _ : state) {
        m->generate(ctx, data.data(), packet, seq++);
        benchmark::DoNotOptimize(data.data());
    }
    m->free_context(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet));
}

void cipher(benchmark::State& state, const cipher_alg* c, bool decrypt, bool portable) {
    path_scope path(portable);
    // The packet is transformed in place, so an iteration works on the previous one's output.
    // Decryption needs no real ciphertext here, just whole blocks: 32768 bytes are 2048 blocks of
    // 16 or 4096 of 8.
    auto data = buffer(packet);
    auto key = buffer(32);
    void* ctx = c->new_context();
    c->setkey(ctx, key.data());
    // The IV is set once, so chaining or counter state runs on between iterations as it does on a
    // connection.
    c->setiv(ctx, key.data());
    for (auto _ : state) {
        (decrypt ? c->decrypt : c->encrypt)(ctx, data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    c->free_context(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet));
}

// One AEAD packet per iteration: seal (tag included) or open (tag checked).
void aead(benchmark::State& state, const cipher_alg* c, bool open, bool portable) {
    path_scope path(portable);
    auto key = buffer(64);
    void* tx = c->new_context();
    void* rx = c->new_context();
    for (void* ctx : {tx, rx}) {
        c->setkey(ctx, key.data());
        c->setiv(ctx, key.data());
    }
    // A 4-byte length field, the packet, then 16 bytes for the tag: 32788 in all. The calls pass 4
    // + packet = 32772, and the tag lies behind that.
    auto data = buffer(4 + packet + 16);
    uint32_t seq = 0;
    std::vector<uint8_t> sealed;
    if (open) {
        // The receiving context checks tags of packets sealed for it, one per sequence number.
        c->aead_seal(tx, data.data(), 4 + packet, 0);
        sealed = data;
    }
    for (auto _ : state) {
        if (open) {
            // Opening works in place, so each pass needs the sealed bytes again; this copy is part
            // of the timing.
            data = sealed;
            benchmark::DoNotOptimize(c->aead_open(rx, data.data(), 4 + packet, 0));
            // Puts the receiver back to its first nonce. GCM's counter moves on with each packet,
            // so without this the next pass would check the same sealed packet under a later nonce
            // and its tag would not match.
            c->setiv(rx, key.data());
        } else {
            c->aead_seal(tx, data.data(), 4 + packet, seq++);
        }
        benchmark::DoNotOptimize(data.data());
    }
    c->free_context(tx);
    c->free_context(rx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet));
}

}  // namespace

BENCHMARK_CAPTURE(digest, sha1, &ssh_sha1, false);
BENCHMARK_CAPTURE(digest, sha1_portable, &ssh_sha1, true);
BENCHMARK_CAPTURE(digest, sha256, &ssh_sha256, false);
BENCHMARK_CAPTURE(digest, sha256_portable, &ssh_sha256, true);
BENCHMARK_CAPTURE(digest, sha512, &ssh_sha512, false);
BENCHMARK(md5);
BENCHMARK_CAPTURE(mac, hmac_sha1, &ssh_hmac_sha1, false);
BENCHMARK_CAPTURE(mac, hmac_sha1_portable, &ssh_hmac_sha1, true);
BENCHMARK_CAPTURE(mac, hmac_sha2_256, &ssh_hmac_sha2_256, false);
BENCHMARK_CAPTURE(mac, hmac_sha2_256_portable, &ssh_hmac_sha2_256, true);
BENCHMARK_CAPTURE(mac, hmac_md5, &ssh_hmac_md5, false);
// The flags are decrypt, then portable; for aead below they are open, then portable.
BENCHMARK_CAPTURE(cipher, aes256_ctr, &ssh_aes256_ctr, false, false);
BENCHMARK_CAPTURE(cipher, aes256_ctr_portable, &ssh_aes256_ctr, false, true);
BENCHMARK_CAPTURE(cipher, aes256_cbc_encrypt, &ssh_aes256_cbc, false, false);
BENCHMARK_CAPTURE(cipher, aes256_cbc_encrypt_portable, &ssh_aes256_cbc, false, true);
BENCHMARK_CAPTURE(cipher, aes256_cbc_decrypt, &ssh_aes256_cbc, true, false);
BENCHMARK_CAPTURE(cipher, aes256_cbc_decrypt_portable, &ssh_aes256_cbc, true, true);
BENCHMARK_CAPTURE(cipher, aes128_ctr, &ssh_aes128_ctr, false, false);
BENCHMARK_CAPTURE(cipher, aes128_ctr_portable, &ssh_aes128_ctr, false, true);
BENCHMARK_CAPTURE(cipher, blowfish_cbc_decrypt, &ssh_blowfish_cbc, true, false);
BENCHMARK_CAPTURE(cipher, 3des_cbc_decrypt, &ssh_3des_cbc, true, false);
BENCHMARK_CAPTURE(cipher, arcfour256, &ssh_arcfour256, false, false);
BENCHMARK_CAPTURE(aead, aes128_gcm, &ssh_aes128_gcm, false, false);
BENCHMARK_CAPTURE(aead, aes128_gcm_portable, &ssh_aes128_gcm, false, true);
BENCHMARK_CAPTURE(aead, aes256_gcm, &ssh_aes256_gcm, false, false);
BENCHMARK_CAPTURE(aead, aes256_gcm_open, &ssh_aes256_gcm, true, false);
BENCHMARK_CAPTURE(aead, chacha20_poly1305, &ssh_chacha20_poly1305, false, false);
BENCHMARK_CAPTURE(aead, chacha20_poly1305_portable, &ssh_chacha20_poly1305, false, true);
BENCHMARK_CAPTURE(aead, chacha20_poly1305_open, &ssh_chacha20_poly1305, true, false);

BENCHMARK_MAIN();
