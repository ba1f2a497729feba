// The SSH-2 cipher records and families, and the SSH-1 session ciphers.
#include "common/wipe.h"
#include "crypto/aes.h"
#include "crypto/arcfour.h"
#include "crypto/blowfish.h"
#include "crypto/cipher.h"
#include "crypto/ctx_alloc.h"
#include "crypto/des.h"

namespace kv {

namespace {

// The cast is unchecked: ctx must come from new_context of the same record, or the wrappers below
// would treat it as the wrong type.
template <class Ctx>
Ctx& as(void* ctx) { return *static_cast<Ctx*>(ctx); }

// AES
template <int KeyBytes>
void aes_key(void* ctx, const uint8_t* key) { aes_setup(as<aes_ctx>(ctx), 16, key, KeyBytes); }
void aes_iv(void* ctx, const uint8_t* iv) { aes_setiv(as<aes_ctx>(ctx), iv); }
void aes_cbc_enc(void* ctx, uint8_t* b, size_t n) { aes_encrypt_cbc(b, n, as<aes_ctx>(ctx)); }
void aes_cbc_dec(void* ctx, uint8_t* b, size_t n) { aes_decrypt_cbc(b, n, as<aes_ctx>(ctx)); }
void aes_ctr(void* ctx, uint8_t* b, size_t n) { aes_sdctr(b, n, as<aes_ctx>(ctx)); }

// Builds one AES record; the values follow the field order of cipher_alg, so a field added in the
// middle there shifts them. Cbc picks the functions and the flag, and KeyBytes gives both sizes:
// 32 becomes keylen 256 and keybytes 32. The AEAD fields keep their defaults of zero and null.
template <int KeyBytes, bool Cbc>
constexpr cipher_alg aes_alg(const char* name, const char* display) {
    return {new_wiped_ctx<aes_ctx>, free_wiped_ctx<aes_ctx>, aes_iv, aes_key<KeyBytes>,
            Cbc ? aes_cbc_enc : aes_ctr, Cbc ? aes_cbc_dec : aes_ctr,
            name, 16, KeyBytes * 8, Cbc ? SSH_CIPHER_IS_CBC : 0, display, KeyBytes};
}

// Blowfish
template <int KeyBytes>
void bf_key(void* ctx, const uint8_t* key) { blowfish_setkey(as<blowfish_ctx>(ctx), key, KeyBytes); }
// Has to run after bf_key, because blowfish_setkey zeroes the IV.
void bf_iv(void* ctx, const uint8_t* iv) { blowfish_setiv(as<blowfish_ctx>(ctx), iv); }
void bf_cbc_enc(void* ctx, uint8_t* b, size_t n) { blowfish_msb_encrypt_cbc(b, n, as<blowfish_ctx>(ctx)); }
void bf_cbc_dec(void* ctx, uint8_t* b, size_t n) { blowfish_msb_decrypt_cbc(b, n, as<blowfish_ctx>(ctx)); }
void bf_ctr(void* ctx, uint8_t* b, size_t n) { blowfish_msb_sdctr(b, n, as<blowfish_ctx>(ctx)); }

// Triple and single DES
void des3_key(void* ctx, const uint8_t* key) {
    // Splits 24 key bytes into three DES keys: bytes 0..7, 8..15 and 16..23.
    for (int i = 0; i < 3; i++) des_setkey(as<des3_ctx>(ctx).k[i], key + 8 * i);
}
// Only the first of the three key schedules is given the IV, while the mode functions below get
// the whole array.
void des3_iv(void* ctx, const uint8_t* iv) { des_setiv(as<des3_ctx>(ctx).k[0], iv); }
void des3_cbc_enc(void* ctx, uint8_t* b, size_t n) { des_cbc3_encrypt(b, n, as<des3_ctx>(ctx).k); }
void des3_cbc_dec(void* ctx, uint8_t* b, size_t n) { des_cbc3_decrypt(b, n, as<des3_ctx>(ctx).k); }
void des3_ctr(void* ctx, uint8_t* b, size_t n) { des_sdctr3(b, n, as<des3_ctx>(ctx).k); }

void des1_key(void* ctx, const uint8_t* key) { des_setkey(as<des_ctx>(ctx), key); }
void des1_iv(void* ctx, const uint8_t* iv) { des_setiv(as<des_ctx>(ctx), iv); }
void des1_cbc_enc(void* ctx, uint8_t* b, size_t n) { des_cbc_encrypt(b, n, as<des_ctx>(ctx)); }
void des1_cbc_dec(void* ctx, uint8_t* b, size_t n) { des_cbc_decrypt(b, n, as<des_ctx>(ctx)); }

// Arcfour, with the first 1536 bytes of key stream dropped (RFC 4345).
template <int KeyBytes>
void rc4_key(void* ctx, const uint8_t* key) {
    // The key setup and the drop work on the same context, so the first packet starts at key
    // stream byte 1536. Both ends must drop the same amount or nothing decrypts.
    arcfour_ctx& c = as<arcfour_ctx>(ctx);
    arcfour_setkey(c, key, KeyBytes);
    // Encrypting zeros leaves the bare key stream in the buffer, which is why it is wiped
    // afterwards.
    uint8_t scratch[1536] = {};
    arcfour_block(c, scratch, sizeof scratch);
    smemclr(scratch, sizeof scratch);
}
// Arcfour takes no IV. The empty function lets callers use setiv on this record like on the
// others.
void rc4_iv(void*, const uint8_t*) {}
// Serves both directions, as XOR undoes itself. The key stream moves on with each byte, so sending
// and receiving need separate contexts.
void rc4_crypt(void* ctx, uint8_t* b, size_t n) { arcfour_block(as<arcfour_ctx>(ctx), b, n); }

}  // namespace

// A const at namespace scope is normally private to its source file; the extern declarations in
// cipher.h are what make these records visible elsewhere.
const cipher_alg ssh_aes256_ctr = aes_alg<32, false>("aes256-ctr", "AES-256 SDCTR");
const cipher_alg ssh_aes256_cbc = aes_alg<32, true>("aes256-cbc", "AES-256 CBC");
// Differs from ssh_aes256_cbc only in its negotiated name.
const cipher_alg ssh_rijndael_lysator = aes_alg<32, true>("rijndael-cbc@lysator.liu.se", "AES-256 CBC");
const cipher_alg ssh_aes192_ctr = aes_alg<24, false>("aes192-ctr", "AES-192 SDCTR");
const cipher_alg ssh_aes192_cbc = aes_alg<24, true>("aes192-cbc", "AES-192 CBC");
const cipher_alg ssh_aes128_ctr = aes_alg<16, false>("aes128-ctr", "AES-128 SDCTR");
const cipher_alg ssh_aes128_cbc = aes_alg<16, true>("aes128-cbc", "AES-128 CBC");

// The key size appears three times, in bf_key<32>, as 256 bits and as 32 bytes, and nothing checks
// that they agree. Change them together, or setkey reads a different amount from what the record
// announces.
const cipher_alg ssh_blowfish_ctr = {new_wiped_ctx<blowfish_ctx>, free_wiped_ctx<blowfish_ctx>, bf_iv, bf_key<32>,
                                     bf_ctr, bf_ctr, "blowfish-ctr", 8, 256, 0, "Blowfish-256 SDCTR", 32};
const cipher_alg ssh_blowfish_cbc = {new_wiped_ctx<blowfish_ctx>, free_wiped_ctx<blowfish_ctx>, bf_iv, bf_key<16>,
                                     bf_cbc_enc, bf_cbc_dec, "blowfish-cbc", 8, 128, SSH_CIPHER_IS_CBC,
                                     "Blowfish-128 CBC", 16};

// keylen counts 3 x 56 = 168 effective bits, but setkey reads 3 x 8 = 24 bytes because DES keys
// carry a parity bit in each byte. Key material must therefore be sized by keybytes, not by keylen
// / 8, which would give 21.
const cipher_alg ssh_3des_ctr = {new_wiped_ctx<des3_ctx>, free_wiped_ctx<des3_ctx>, des3_iv, des3_key,
                                 des3_ctr, des3_ctr, "3des-ctr", 8, 168, 0, "triple-DES SDCTR", 24};
const cipher_alg ssh_3des_cbc = {new_wiped_ctx<des3_ctx>, free_wiped_ctx<des3_ctx>, des3_iv, des3_key,
                                 des3_cbc_enc, des3_cbc_dec, "3des-cbc", 8, 168, SSH_CIPHER_IS_CBC,
                                 "triple-DES CBC", 24};

// The same gap as in triple DES: 56 effective bits, but 8 bytes read.
const cipher_alg ssh_des_cbc = {new_wiped_ctx<des_ctx>, free_wiped_ctx<des_ctx>, des1_iv, des1_key,
                                des1_cbc_enc, des1_cbc_dec, "des-cbc", 8, 56, SSH_CIPHER_IS_CBC,
                                "single-DES CBC", 8};
// Same functions and sizes as ssh_des_cbc under a second name.
const cipher_alg ssh_des_sshcom_cbc = {new_wiped_ctx<des_ctx>, free_wiped_ctx<des_ctx>, des1_iv, des1_key,
                                       des1_cbc_enc, des1_cbc_dec, "des-cbc@ssh.com", 8, 56,
                                       SSH_CIPHER_IS_CBC, "single-DES CBC", 8};

// With a blksize of 1, any length counts as whole blocks.
const cipher_alg ssh_arcfour256 = {new_wiped_ctx<arcfour_ctx>, free_wiped_ctx<arcfour_ctx>, rc4_iv, rc4_key<32>,
                                   rc4_crypt, rc4_crypt, "arcfour256", 1, 256, 0, "Arcfour-256", 32};
const cipher_alg ssh_arcfour128 = {new_wiped_ctx<arcfour_ctx>, free_wiped_ctx<arcfour_ctx>, rc4_iv, rc4_key<16>,
                                   rc4_crypt, rc4_crypt, "arcfour128", 1, 128, 0, "Arcfour-128", 16};

namespace {
// The lists hold pointers to the records above, so a family entry and the record's own name refer
// to the same object.
const cipher_alg* const aes_list[] = {&ssh_aes256_ctr, &ssh_aes256_cbc, &ssh_rijndael_lysator,
                                      &ssh_aes192_ctr, &ssh_aes192_cbc, &ssh_aes128_ctr,
                                      &ssh_aes128_cbc};
const cipher_alg* const blowfish_list[] = {&ssh_blowfish_ctr, &ssh_blowfish_cbc};
const cipher_alg* const des3_list[] = {&ssh_3des_ctr, &ssh_3des_cbc};
const cipher_alg* const des_list[] = {&ssh_des_cbc, &ssh_des_sshcom_cbc};
const cipher_alg* const arcfour_list[] = {&ssh_arcfour256, &ssh_arcfour128};
}  // namespace

// Each count is written by hand and must match its list: too high and a walk over the family reads
// past the array, too low and the last records are left out.
const cipher_family ssh2_aes = {7, aes_list};
const cipher_family ssh2_blowfish = {2, blowfish_list};
const cipher_family ssh2_3des = {2, des3_list};
const cipher_family ssh2_des = {2, des_list};
const cipher_family ssh2_arcfour = {2, arcfour_list};

}  // namespace kv
