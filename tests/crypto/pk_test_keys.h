// Fixed test keys, made once with Python's integers.
#pragma once
#include <memory>

#include "crypto/dsa.h"
#include "crypto/rsa.h"
#include "pk_test_util.h"

// A 1024/160 test key made with Python's integers (g of order q, y = g^x).
#define DSA_P "817a46ce82bd20199a8018a1e45c6bff88c5bf9561a9610a88c8198d32c5bcebd3cacd9446a3259ca93f1f7bb32ae8641872ae240a471aa0c165a31b242bc42632b85a5fee7fa945a487eb1216d8d76b8aea08fdcf78f653e7313c040d1f5cb85c91cbb6f9938c28e948c6f3b2d8277a8a114892356232bc8862874b77c36bcd"
// 40 hex digits with the top bit set, so exactly 160 bits. Exponents and both halves of a
// signature are reduced modulo this number.
#define DSA_Q "8f0a577c6d2f64ee64a9a8a12bb2148f6995514f"
#define DSA_G "5f73d84ac11feb9d8cfad00cd4ee188ffbb3427e069b14712fd55af5c61eae18904cc0556659212e5fbec941dcaa5468cb9c21db06013ec2063d90b07614ee2eebb831453c126e96ca6e99e4164c68da9500a2e0fb717de0d384016429df340acd6b8485d2b8aa44ea0b45cc656f56610416e1e7288ff7fdabde14dba5a5bc91"
#define DSA_Y "46e6bec345143d1ff75cc6b15330394148c530e051078186bdf7959cb461a93d53d82b7498cdddd1e6d2bd6f5df06043b9699b1c63535867e61b2a3ddc1707fa12e01de504596d545b03b0c26e7507a80e87013b844ecc49f57881ffb6d0f7dc6a61f61d15bd68cae1e6b2540c205b9e7145f80921cf44e1eb6970f70f38706e"
// The private exponent has to lie between 0 and q: its top byte 3f is below q's 8f. DSA_Y depends
// on it, so the two can only be replaced together.
#define DSA_X "3f6559013fdcdec6e116d3f1af0b3ba8ecfb782f"

namespace pktest {

// Fixed keys made with Python's integers (p > q, e = 65537).
struct key_hex { const char *n, *e, *d, *p, *q, *iqmp; };
// The numbers of a key belong together and cannot be edited singly: n is p times q, and d and iqmp
// follow from the primes. A quick check on the last bytes: 0x19 times 0x45 is 0x6bd, and n ends in
// 6bd.
inline const key_hex key1024 = {
    "b1346d11f51851ec8619cf4dfa562657ba466cdc513b61ba0050293f1c1641b8c4ae62d6d8d0993c3e65394fffcf975e47c843640b760d6eb1a7717a694dcb5cd04a97a8325431b00e82c75f603e4ced4eed5eb46153ef637275e24b50623e9158ca61da83e715035d7ab514f66c4c4a139d7567c2a814996376381ea9a3a6bd",
    "10001",
    "913be79ccd252697d4fcb8542fb585ed66c52b99929639ad696e49afe8c4310f4f5ba1b476b4d8b2706d2400f6275ce72fabe9d7c830f42762415b1739d141b72df9e06f4f17306f4f2832b630b2d723a2216385a49075072af369175cf64bb18a0118856764835f2871a23685c861bf0d92e0ba4c1faedcaf841887796b9061",
    "d5c6cfdde11c82d3912813d787553ac2b0572cb50d7182ab8b5400c735b890696b0d62ca97cfc76296a1545035c2b2512ab6ba907cd9d45768bbad09e3b6c519",
    "d4346ed36fe0121438a62270a75567900cbb0295978b0ba3da2324cb8392085e7436f7962c604e680e7e63fc239dbb3dff49b0ed389cff9d1e836d9fc5669f45",
    "c4ac29d6a316825f1fb8bff0a312eeaba2ec7c960081be0350c3a486b0e66e9c774db4e0149864897ff752e1ad2b43e82846369220569dcf675a19aae9b1e31f"};
// The modulus has 75 hex digits starting with 1, which is 74 * 4 + 1 = 297 bits, one bit more than
// fits in 37 bytes. bn_hex puts a 0 before the odd digit count and reads 38 bytes.
inline const key_hex key297 = {
    "141941b2a9400ac59e5bf94fab4c13b8b017a03f8904523bb5a25c6f9e6271ab973da79a099", "10001",
    "2739a39eabf2f112fe1d4254da5b7fa1d30a44759469c1670d2b21cf58ea1ae18923950601",
    "191e846aea9e27bfb827f0b10091ad1c019a21", "ccd563bc62f9fd9d34dde5b875e689f24e779",
    "2a659cd9508ec98a1da938649a88009b3d318"};
// The counterpart just below that boundary: 74 hex digits with the top bit set are 296 bits and
// fill 37 bytes exactly.
inline const key_hex key296 = {
    "bbf4c5b5e78f6b16617d49fe9e49da32e3feb48b51ebae4404a04d5e7f226e3e927dbb4d49", "10001",
    "14b132defeda3430e794b283bc8b66e139667b172030a45e117edd17df5f23b084b2193201",
    "db9f42cf244c2d7966cb03bc90e9a6be44589", "db16c3ad44ff2731398b283e5cfc3bf7499c1",
    "598bf96fb9f033d0e86ec47bd29b48e7e1204"};

// Builds a key with both public and private parts, so it can sign as well as verify. release()
// ends the bn_ptr's ownership, which leaves the key's field as the holder of the number; without
// it the field would point to a number already freed. Callers that pass on the raw pointer must
// keep the returned unique_ptr alive meanwhile.
inline std::unique_ptr<kv::rsa_key> full_key(const key_hex& h) {
    auto k = std::make_unique<kv::rsa_key>();
    k->modulus = bn_hex(h.n).release();
    k->exponent = bn_hex(h.e).release();
    k->private_exponent = bn_hex(h.d).release();
    k->p = bn_hex(h.p).release();
    k->q = bn_hex(h.q).release();
    k->iqmp = bn_hex(h.iqmp).release();
    return k;
}

// Same ownership handover as in full_key. x is filled in too, so the key can sign.
inline std::unique_ptr<kv::dss_key> dsa_key() {
    auto k = std::make_unique<kv::dss_key>();
    k->p = bn_hex(DSA_P).release();
    k->q = bn_hex(DSA_Q).release();
    k->g = bn_hex(DSA_G).release();
    k->y = bn_hex(DSA_Y).release();
    k->x = bn_hex(DSA_X).release();
    return k;
}

}  // namespace pktest
