// UMAC (RFC 4418) with 64- and 128-bit tags over AES-128, as the SSH MACs
// umac-64@openssh.com and umac-128@openssh.com use it: NH over 1024-byte
// chunks, the POLY64 hash of the chunk results, the L3 inner product, and a
// pad from the nonce. Messages up to 16 MB (the POLY128 stage beyond that is
// never reached by packets). No branch or index depends on the key, the
// message or the nonce. Contexts hold key material: wipe them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

namespace kv {

constexpr int umac_max_iters = 4;

struct umac_ctx {
    int iters;                                       // tag bytes / 4
    uint32_t l1key[256 + 4 * (umac_max_iters - 1)];  // big-endian words
    uint64_t l2key[umac_max_iters];
    uint64_t l3key1[umac_max_iters][8];              // reduced mod 2^36 - 5
    uint32_t l3key2[umac_max_iters];
    aes_ctx pdf;                                     // keyed with KDF(K, 0, 16)
};

// taglen 8 or 16.
void umac_setkey(umac_ctx& ctx, const uint8_t key[16], int taglen);
// The tag of msg under an 8-byte nonce.
void umac_tag(const umac_ctx& ctx, const uint8_t* msg, size_t len, const uint8_t nonce[8], uint8_t* tag);

}  // namespace kv
