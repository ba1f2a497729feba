/*
 * Routes the packet layer's cipher, MAC and compression calls through the function tables held in
 * one ssh_direction. ssh_direction_setup must run first to create and key the contexts; the dir_
 * functions then read the tables and flags to decide what applies. AEAD ciphers go through
 * dir_seal and dir_open, while others pair dir_encrypt or dir_decrypt with the separate MAC calls.
 * The glue_ functions forward to the random pool.
 */
#include "ssh/crypto_glue.h"

#include "common/bytes.h"
#include "crypto/cipher.h"
#include "crypto/compress.h"
#include "crypto/mac.h"
#include "crypto/random_pool.h"
#include "ssh/ssh.h"
#include "ssh/transport.h"

// cipher must not be null; mac and comp may be, and their steps are then skipped.
void ssh_direction_setup(ssh_direction& d, const kv::cipher_alg* cipher, const kv::mac_alg* mac,
                         const kv::comp_alg* comp, const uint8_t* key, const uint8_t* iv, const uint8_t* mac_key,
                         bool outgoing, bool comp_waits) {
    d.cipher = cipher;
    d.cipher_ctx = cipher->new_context();
    cipher->setkey(d.cipher_ctx, key);
    cipher->setiv(d.cipher_ctx, iv);
    d.mac = mac;
    if (mac) {
        d.mac_ctx = mac->new_context();
        mac->setkey(d.mac_ctx, mac_key);
    }
    d.comp = comp;
    d.comp_is_decompressor = !outgoing;
    // Delayed compression gets its context now, but dir_compressing stays false until this flag is
    // cleared.
    d.comp_waiting = comp && comp_waits;
    if (comp) d.comp_ctx = outgoing ? comp->new_compressor() : comp->new_decompressor();
}

// A cipher with blocks under 8 bytes, or none at all, still counts as 8, the minimum SSH pads to.
size_t dir_blksize(const ssh_direction& d) {
    size_t b = d.cipher ? size_t(d.cipher->blksize) : 8;
    return b < 8 ? 8 : b;
}

bool dir_is_cbc(const ssh_direction& d) { return d.cipher && (d.cipher->flags & kv::SSH_CIPHER_IS_CBC); }

bool dir_is_aead(const ssh_direction& d) { return d.cipher && (d.cipher->flags & kv::SSH_CIPHER_AEAD); }

bool dir_seals_any_order(const ssh_direction& d) {
    return dir_is_aead(d) && (d.cipher->flags & kv::SSH_CIPHER_SEAL_ANY_ORDER);
}

bool dir_is_etm(const ssh_direction& d) { return d.mac && d.mac->etm; }

bool dir_clear_length(const ssh_direction& d) { return dir_is_aead(d) || dir_is_etm(d); }

// Only the AEAD branch can decode a protected length; otherwise the four bytes must already be
// plain.
uint32_t dir_packet_length(ssh_direction& d, const uint8_t* first4, uint32_t seq) {
    if (dir_is_aead(d)) return d.cipher->aead_length(d.cipher_ctx, first4, seq);
    return kv::get_u32_be(first4);
}

// There is no null check: call this and dir_open only when dir_is_aead holds.
void dir_seal(ssh_direction& d, uint8_t* data, size_t len, uint32_t seq) {
    d.cipher->aead_seal(d.cipher_ctx, data, len, seq);
}

bool dir_open(ssh_direction& d, uint8_t* data, size_t len, uint32_t seq) {
    return d.cipher->aead_open(d.cipher_ctx, data, len, seq);
}

void dir_encrypt(ssh_direction& d, uint8_t* data, size_t len) {
    if (d.cipher && len) d.cipher->encrypt(d.cipher_ctx, data, len);
}

void dir_decrypt(ssh_direction& d, uint8_t* data, size_t len) {
    if (d.cipher && len) d.cipher->decrypt(d.cipher_ctx, data, len);
}

// For an AEAD cipher the tag length wins, even if a MAC is set.
size_t dir_maclen(const ssh_direction& d) {
    if (dir_is_aead(d)) return size_t(d.cipher->taglen);
    return d.mac ? size_t(d.mac->len) : 0;
}

void dir_mac_generate(ssh_direction& d, uint8_t* data, size_t len, uint32_t seq) {
    if (d.mac) d.mac->generate(d.mac_ctx, data, len, seq);
}

// Having no MAC counts as a match, so with an AEAD cipher the real check is the result of
// dir_open.
bool dir_mac_verify(ssh_direction& d, const uint8_t* data, size_t len, uint32_t seq) {
    return !d.mac || d.mac->verify(d.mac_ctx, data, len, seq) == 1;
}

bool dir_compressing(const ssh_direction& d) { return d.comp && !d.comp_waiting; }

bool dir_compress(ssh_direction& d, const uint8_t* data, size_t len, kv::secret_bytes& out) {
    return dir_compressing(d) && d.comp->compress(d.comp_ctx, data, len, out);
}

bool dir_decompress(ssh_direction& d, const uint8_t* data, size_t len, kv::secret_bytes& out) {
    return dir_compressing(d) && d.comp->decompress(d.comp_ctx, data, len, out);
}

int dir_disable_compression(ssh_direction& d) {
    return dir_compressing(d) ? d.comp->disable_compression(d.comp_ctx) : 0;
}

void glue_pool_ref(entropy_pool* pool) {
    if (pool) kv::pool_ref(pool);
}

void glue_pool_unref(entropy_pool* pool) {
    if (pool) kv::pool_unref(pool);
}

// Unlike the other pool calls, this one passes the pool on without a null test.
uint8_t glue_random_byte(entropy_pool* pool) { return kv::pool_byte(pool); }

void glue_add_noise(entropy_pool* pool, int32_t code) {
    if (pool) kv::pool_add_event_noise(pool, code);
}
