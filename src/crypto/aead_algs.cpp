// The AEAD cipher records of the SSH-2 packet layer: OpenSSH's
// chacha20-poly1305@openssh.com and the AES-GCM ciphers of RFC 5647.
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/chacha20.h"
#include "crypto/cipher.h"
#include "crypto/ct.h"
#include "crypto/ctx_alloc.h"
#include "crypto/gcm.h"
#include "crypto/poly1305.h"

namespace kv {

namespace {

// ChaCha20-Poly1305: the packet length under its own key; the payload from
// block 1 of the main key, whose block 0 gives the Poly1305 key; the tag
// covers the encrypted length and payload. The nonce is the sequence number.
struct chachapoly_ctx {
    chacha20_key main, header;
};

void cp_key(void* ctx, const uint8_t* key) {
    auto& c = *static_cast<chachapoly_ctx*>(ctx);
    chacha20_setkey(c.main, key);
    chacha20_setkey(c.header, key + 32);
}
void cp_iv(void*, const uint8_t*) {}
void no_crypt(void*, uint8_t*, size_t) {}

void cp_nonce(uint8_t cn[16], uint32_t counter, uint32_t seq) {
    std::memset(cn, 0, 16);
    put_u32_le(cn, counter);
    put_u64_be(cn + 8, seq);
}

void cp_length_xor(const chachapoly_ctx& c, uint8_t four[4], uint32_t seq) {
    uint8_t cn[16];
    cp_nonce(cn, 0, seq);
    chacha20_xor(c.header, cn, four, 4);
}

void cp_tag(const chachapoly_ctx& c, const uint8_t* pkt, size_t len, uint32_t seq, uint8_t tag[16]) {
    uint8_t cn[16], block[64];
    cp_nonce(cn, 0, seq);
    chacha20_block(c.main, cn, block);
    poly1305_mac(block, pkt, len, tag);
    smemclr(block, sizeof block);
}

uint32_t cp_length(void* ctx, const uint8_t* pkt, uint32_t seq) {
    uint8_t four[4];
    std::memcpy(four, pkt, 4);
    cp_length_xor(*static_cast<chachapoly_ctx*>(ctx), four, seq);
    return get_u32_be(four);
}

void cp_payload_xor(const chachapoly_ctx& c, uint8_t* p, size_t n, uint32_t seq) {
    uint8_t cn[16];
    cp_nonce(cn, 1, seq);
    chacha20_xor(c.main, cn, p, n);
}

void cp_seal(void* ctx, uint8_t* pkt, size_t len, uint32_t seq) {
    auto& c = *static_cast<chachapoly_ctx*>(ctx);
    cp_length_xor(c, pkt, seq);
    cp_payload_xor(c, pkt + 4, len - 4, seq);
    cp_tag(c, pkt, len, seq, pkt + len);
}

bool cp_open(void* ctx, uint8_t* pkt, size_t len, uint32_t seq) {
    auto& c = *static_cast<chachapoly_ctx*>(ctx);
    uint8_t tag[16];
    cp_tag(c, pkt, len, seq, tag);
    bool ok = ct_public_value(ct_equal(tag, pkt + len, 16)) != 0;  // the verdict is public
    smemclr(tag, sizeof tag);
    if (!ok) return false;
    cp_length_xor(c, pkt, seq);
    cp_payload_xor(c, pkt + 4, len - 4, seq);
    return true;
}

// AES-GCM: the length in the clear as the additional data, the rest of the
// packet encrypted; the IV's last 8 bytes count packets, big-endian.
struct sshgcm_ctx {
    gcm_ctx gcm;
    uint8_t iv[12];
};

template <int KeyBytes>
void g_key(void* ctx, const uint8_t* key) { gcm_setkey(static_cast<sshgcm_ctx*>(ctx)->gcm, key, KeyBytes); }
void g_iv(void* ctx, const uint8_t* iv) { std::memcpy(static_cast<sshgcm_ctx*>(ctx)->iv, iv, 12); }
uint32_t g_length(void*, const uint8_t* pkt, uint32_t) { return get_u32_be(pkt); }

void g_next(sshgcm_ctx& c) { put_u64_be(c.iv + 4, get_u64_be(c.iv + 4) + 1); }

void g_seal(void* ctx, uint8_t* pkt, size_t len, uint32_t) {
    auto& c = *static_cast<sshgcm_ctx*>(ctx);
    gcm_seal(c.gcm, c.iv, 12, pkt, 4, pkt + 4, len - 4, pkt + len, 16);
    g_next(c);
}

bool g_open(void* ctx, uint8_t* pkt, size_t len, uint32_t) {
    auto& c = *static_cast<sshgcm_ctx*>(ctx);
    if (!gcm_open(c.gcm, c.iv, 12, pkt, 4, pkt + 4, len - 4, pkt + len, 16)) return false;
    g_next(c);
    return true;
}

template <int KeyBytes>
constexpr cipher_alg gcm_alg(const char* name, const char* display) {
    return {new_wiped_ctx<sshgcm_ctx>, free_wiped_ctx<sshgcm_ctx>, g_iv, g_key<KeyBytes>, no_crypt, no_crypt,
            name, 16, KeyBytes * 8, SSH_CIPHER_AEAD, display, KeyBytes, 16, g_length, g_seal, g_open};
}

}  // namespace

const cipher_alg ssh_chacha20_poly1305 = {
    new_wiped_ctx<chachapoly_ctx>, free_wiped_ctx<chachapoly_ctx>, cp_iv, cp_key, no_crypt, no_crypt,
    "chacha20-poly1305@openssh.com", 8, 256, SSH_CIPHER_AEAD | SSH_CIPHER_SEAL_ANY_ORDER, "ChaCha20-Poly1305", 64,
    16, cp_length,
    cp_seal, cp_open};
const cipher_alg ssh_aes128_gcm = gcm_alg<16>("aes128-gcm@openssh.com", "AES-128 GCM");
const cipher_alg ssh_aes256_gcm = gcm_alg<32>("aes256-gcm@openssh.com", "AES-256 GCM");

namespace {
const cipher_alg* const modern_list[] = {&ssh_chacha20_poly1305, &ssh_aes128_ctr, &ssh_aes192_ctr,
                                         &ssh_aes256_ctr, &ssh_aes128_gcm, &ssh_aes256_gcm};
}  // namespace

const cipher_family ssh2_modern = {6, modern_list};

}  // namespace kv
