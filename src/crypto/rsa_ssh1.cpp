// The SSH-1 forms of RSA keys: public and private integers, the public
// blob and the fingerprint.
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "crypto/pk_digest.h"
#include "crypto/pubkey_common.h"
#include "crypto/rsa.h"
#include "crypto/rsa_internal.h"

namespace kv {

int rsa_read_ssh1_public(const uint8_t* data, size_t len, rsa_key* key, int order) {
    if (len < 4) return -1;
    uint32_t bits = get_u32_be(data);
    size_t pos = 4;
    // These two belong to this function until they are stored in the key, so the later failure
    // paths free them.
    bignum first = nullptr, second = nullptr;
    int n1 = bn_read_ssh1(data + pos, len - pos, &first);
    if (n1 < 0) return -1;
    pos += size_t(n1);
    int n2 = bn_read_ssh1(data + pos, len - pos, &second);
    if (n2 < 0) {
        bn_free(first);
        return -1;
    }
    pos += size_t(n2);
    bignum modulus = order ? first : second, exponent = order ? second : first;
    int modulus_len = order ? n1 : n2;
    if (!rsa_public_sizes_ok(modulus, exponent)) {
        bn_free(first);
        bn_free(second);
        return -1;
    }
    // The key is changed only from here on; a failed read leaves its old numbers in place.
    bn_free(key->modulus);
    bn_free(key->exponent);
    key->modulus = modulus;
    key->exponent = exponent;
    key->bits = int32_t(bits);
    // An SSH-1 integer begins with a two-byte bit count, which is not part of the number: 130
    // bytes read for a 1024-bit modulus give 128.
    key->bytes = modulus_len - 2;
    return int(pos);
}

int rsa_read_ssh1_private(const uint8_t* data, size_t len, rsa_key* key) {
    bignum d = nullptr;
    int n = bn_read_ssh1(data, len, &d);
    if (n < 0) return -1;
    // The old exponent is freed only after the new one has been read.
    bn_free(key->private_exponent);
    key->private_exponent = d;
    return n;
}

std::vector<uint8_t> rsa_ssh1_public_blob(const rsa_key* key) {
    if (!key->modulus || !key->exponent) return {};
    std::vector<uint8_t> blob(4 + bn_ssh1_length(key->exponent) + bn_ssh1_length(key->modulus));
    // Counted from the modulus, as key->bits is filled in only by the SSH-1 readers. Exponent
    // first matches order 0 of rsa_read_ssh1_public.
    put_u32_be(blob.data(), uint32_t(bn_bit_count(key->modulus)));
    size_t pos = 4;
    pos += bn_write_ssh1(blob.data() + pos, key->exponent);
    bn_write_ssh1(blob.data() + pos, key->modulus);
    return blob;
}

void rsa_ssh1_fingerprint(char* buf, size_t size, const rsa_key* key) {
    if (size == 0) return;
    buf[0] = '\0';
    if (!key->modulus || !key->exponent) return;
    pk_digest md5(pk_hash::md5);
    // Hashes the bare bytes, modulus first and without length fields, unlike the blob.
    for (const_bignum b : {const_bignum(key->modulus), const_bignum(key->exponent)}) {
        std::vector<uint8_t> bytes(bn_byte_count(b));
        bn_to_bytes(b, bytes.data(), bytes.size());
        md5.update(bytes.data(), bytes.size());
    }
    uint8_t digest[16];
    md5.final(digest);
    std::string text = std::to_string(bn_bit_count(key->modulus)) + " " + pk_hex_pairs(digest, sizeof digest);
    // For 1024 bits the text is 5 + 47 = 52 characters, so the comment is added from size 54 up
    // and cut by snprintf if too long.
    if (key->comment && text.size() + 1 < size) text += " " + *key->comment;
    std::snprintf(buf, size, "%s", text.c_str());
}

}  // namespace kv
