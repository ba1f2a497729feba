// SSH-1 session ciphers: one state per direction, keyed alike.
#include "common/wipe.h"
#include "crypto/blowfish.h"
#include "crypto/cipher.h"
#include "crypto/ctx_alloc.h"
#include "crypto/des.h"

namespace kv {

namespace {

// Both directions share a key, but each CBC chain continues from its own last block. Encryption
// must therefore touch only send and decryption only recv, or the two chains would mix once
// packets flow both ways.
template <class Ctx>
struct pair_ctx {
    Ctx send, recv;
};

// The cast is unchecked: Ctx must be the type whose pair_ctx the algorithm's record allocates.
template <class Ctx>
pair_ctx<Ctx>& as(void* ctx) { return *static_cast<pair_ctx<Ctx>*>(ctx); }

// Triple DES, three-pass inner CBC: K1 = 0..7, K2 = 8..15, K3 = 16..23.
void des3_session_key(void* ctx, const uint8_t* key) {
    auto& c = as<des3_ctx>(ctx);
    for (int i = 0; i < 3; i++) {
        des_setkey(c.send.k[i], key + 8 * i);  // zeroes each IV
        des_setkey(c.recv.k[i], key + 8 * i);
    }
}
// The three schedules go in as one array because each pass chains through the IV in its own
// schedule.
void des3_encrypt(void* ctx, uint8_t* b, size_t n) { des_3cbc_encrypt(b, n, as<des3_ctx>(ctx).send.k); }
void des3_decrypt(void* ctx, uint8_t* b, size_t n) { des_3cbc_decrypt(b, n, as<des3_ctx>(ctx).recv.k); }

// Blowfish over the whole 32-byte key, blocks as little-endian halves.
void bf_session_key(void* ctx, const uint8_t* key) {
    auto& c = as<blowfish_ctx>(ctx);
    blowfish_setkey(c.send, key, 32);
    c.send.iv0 = c.send.iv1 = 0;
    // Copied after the IVs are zeroed, so recv starts from the same state without a second run of
    // Blowfish's slow key setup.
    c.recv = c.send;
}
void bf_encrypt(void* ctx, uint8_t* b, size_t n) { blowfish_lsb_encrypt_cbc(b, n, as<blowfish_ctx>(ctx).send); }
void bf_decrypt(void* ctx, uint8_t* b, size_t n) { blowfish_lsb_decrypt_cbc(b, n, as<blowfish_ctx>(ctx).recv); }

// Single DES takes its key from the start of the session key, the bytes that triple DES uses as
// K1.
void des_session_key(void* ctx, const uint8_t* key) {
    auto& c = as<des_ctx>(ctx);
    des_setkey(c.send, key);
    des_setkey(c.recv, key);
}
void des_encrypt(void* ctx, uint8_t* b, size_t n) { des_cbc_encrypt(b, n, as<des_ctx>(ctx).send); }
void des_decrypt(void* ctx, uint8_t* b, size_t n) { des_cbc_decrypt(b, n, as<des_ctx>(ctx).recv); }

}  // namespace

// The context type in new, free and the three functions must agree within a record, since the
// compiler sees only void pointers.
const ssh1_cipher_alg ssh1_3des = {new_wiped_ctx<pair_ctx<des3_ctx>>, free_wiped_ctx<pair_ctx<des3_ctx>>, des3_session_key,
                                   des3_encrypt, des3_decrypt, 8, "triple-DES inner-CBC"};
const ssh1_cipher_alg ssh1_blowfish = {new_wiped_ctx<pair_ctx<blowfish_ctx>>, free_wiped_ctx<pair_ctx<blowfish_ctx>>, bf_session_key,
                                       bf_encrypt, bf_decrypt, 8, "Blowfish-128 CBC"};
const ssh1_cipher_alg ssh1_des = {new_wiped_ctx<pair_ctx<des_ctx>>, free_wiped_ctx<pair_ctx<des_ctx>>, des_session_key,
                                  des_encrypt, des_decrypt, 8, "single-DES CBC"};

}  // namespace kv
