// SSH-1 session-key encryption: PKCS #1 v1.5 type 2 padding from the pool.
#include <cstring>

#include "crypto/pk_random.h"
#include "crypto/rsa.h"

namespace kv {

bool rsa_ssh1_encrypt(entropy_pool* pool, uint8_t* buf, size_t len, const rsa_key* key) {
    if (!key->modulus || !key->exponent || key->bytes < 0) return false;
    const size_t bytes = size_t(key->bytes);
    if (bytes < len + 4) return false;
    // 00 02, non-zero random padding, 00, data (PKCS #1 v1.5 type 2).
    std::memmove(buf + bytes - len, buf, len);
    buf[0] = 0x00;
    buf[1] = 0x02;
    for (size_t i = 2; i < bytes - len - 1; i++) {
        uint8_t b;
        do b = pk_random_byte(pool);
        while (b == 0);
        buf[i] = b;
    }
    buf[bytes - len - 1] = 0x00;
    bn_ptr m(bn_from_bytes(buf, bytes));
    if (!m) return false;
    bn_ptr c(modpow(m.get(), key->exponent, key->modulus));
    if (!c) return false;
    bn_to_bytes(c.get(), buf, bytes);
    return true;
}

}  // namespace kv
