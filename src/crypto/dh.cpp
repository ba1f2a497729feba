// Diffie-Hellman: contexts for fixed and server-chosen groups, the private
// exponent draw and the checked shared secret.
#include <vector>

#include "crypto/kex.h"
#include "crypto/pk_random.h"

namespace kv {

namespace {

// Fills q and qmask from p; false when memory runs out.
bool finish_group(dh_ctx* ctx) {
    ctx->q = bn_shift_right(ctx->p, 1);
    if (!ctx->q) return false;
    ctx->qmask = bn_low_mask(ctx->q);
    return ctx->qmask != nullptr;
}

}  // namespace

dh_ctx* dh_new_standard_group(const kex_alg* kex) {
    if (!kex->prime || !kex->generator) return nullptr;
    auto* ctx = new dh_ctx;
    ctx->p = bn_from_bytes(kex->prime, kex->prime_length);
    ctx->g = bn_from_bytes(kex->generator, kex->generator_length);
    if (!ctx->p || !ctx->g || !finish_group(ctx)) {
        dh_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool dh_group_acceptable(const_bignum p, const_bignum g) {
    size_t bits = bn_bit_count(p);
    if (bits < dh_min_group_bits || bits > dh_max_group_bits) return false;
    bn_ptr pm2(bn_sub(p, bn_ptr(bn_from_uint32(2)).get()));
    return pm2 && bn_compare(g, bn_ptr(bn_from_uint32(2)).get()) >= 0 && bn_compare(g, pm2.get()) <= 0;
}

dh_ctx* dh_new_group_from_server(const_bignum p, const_bignum g) {
    if (!dh_group_acceptable(p, g)) return nullptr;
    auto* ctx = new dh_ctx;
    ctx->p = bn_copy(p);
    ctx->g = bn_copy(g);
    if (!ctx->p || !ctx->g || !finish_group(ctx)) {
        dh_free(ctx);
        return nullptr;
    }
    return ctx;
}

namespace {

// x = 2^nbits plus nbits random bits, bit 0 upwards.
bignum exponent_of_bits(entropy_pool* pool, size_t nbits) {
    bignum x = bn_power_of_two(nbits);
    if (!x) return nullptr;
    uint8_t byte = 0;
    for (size_t i = 0; i < nbits; i++) {
        if (i % 8 == 0) byte = pk_random_byte(pool);
        bn_set_bit(x, i, byte & 1);
        byte >>= 1;
    }
    return x;
}

// x = qmask AND random bytes, through qmask's SSH-1 integer form.
bignum exponent_under_mask(entropy_pool* pool, const_bignum qmask) {
    secret_bytes buf(bn_ssh1_length(qmask));
    bn_write_ssh1(buf.data(), qmask);
    for (size_t i = 2; i < buf.size(); i++) buf[i] &= pk_random_byte(pool);
    bignum x = nullptr;
    if (bn_read_ssh1(buf.data(), buf.size(), &x) < 0) {
        bn_free(x);
        return nullptr;
    }
    return x;
}

}  // namespace

const_bignum dh_make_public(entropy_pool* pool, dh_ctx* ctx, int nbits) {
    const size_t qbits = bn_bit_count(ctx->q);
    bn_free(ctx->x);
    bn_free(ctx->e);
    ctx->x = ctx->e = nullptr;
    // 1 < x < q. Both draws stay below 2^bits(q), so for a safe prime
    // about half the masked candidates pass and the other form always does.
    for (;;) {
        bignum x = nbits > 0 && size_t(nbits) < qbits ? exponent_of_bits(pool, size_t(nbits))
                                                       : exponent_under_mask(pool, ctx->qmask);
        if (!x) return nullptr;
        if (bn_compare(x, bn_one) > 0 && bn_compare(x, ctx->q) < 0) {
            ctx->x = x;
            break;
        }
        bn_free(x);
    }
    ctx->e = modpow(ctx->g, ctx->x, ctx->p);
    return ctx->e;
}

bool dh_public_acceptable(const dh_ctx* ctx, const_bignum f) {
    // f of 0, 1 or p-1 (or beyond) makes K guessable.
    bn_ptr pm1(bn_sub(ctx->p, bn_one));
    return pm1 && bn_compare(f, bn_one) > 0 && bn_compare(f, pm1.get()) < 0;
}

bignum dh_shared_secret(dh_ctx* ctx, const_bignum f) {
    if (!ctx->x || !dh_public_acceptable(ctx, f)) return nullptr;
    return modpow(f, ctx->x, ctx->p);
}

void dh_free(dh_ctx* ctx) {
    if (!ctx) return;
    for (bignum b : {ctx->x, ctx->e, ctx->p, ctx->q, ctx->qmask, ctx->g}) bn_free(b);
    delete ctx;
}

}  // namespace kv
