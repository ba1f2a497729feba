// Key generation: the probable-prime search shared by RSA and DSA, and the
// two generators, with the progress reports a progress display listens to.
#pragma once
#include <cstdint>

// The pool first: crypto/rsa.h forward-declares a kv::entropy_pool that would
// otherwise capture the name.
#include "crypto/random_pool.h"
#include "crypto/bignum.h"
#include "crypto/dsa.h"
#include "crypto/rsa.h"


namespace kv {

// Progress report kinds.
enum : int {
    progress_linear = 2,     // phase shape value
    progress_exponential = 3,
    progress_phase_size = 4,
    progress_ready = 5,      // end of the declarations (phase 0, value 0)
    progress_progress = 6,   // steps done in a phase, counted from 1
};

using progress_fn = void (*)(void* ctx, int kind, int phase, int value);

// A probable prime of `bits` bits of the form t + delta*factor (or t + delta)
// with p mod modulus != residue. With top_two, the two highest bits are set
// and p has exactly `bits` bits, so a product of two such primes has the sum
// of their sizes. nullptr only when memory runs out.
bignum primegen(int bits, uint32_t modulus, uint32_t residue, const_bignum factor, int phase,
                progress_fn progress, void* ctx, ::entropy_pool* pool, bool top_two = false);

// A modulus of exactly `bits` bits, exponent 37, d, p > q and iqmp.
// 1 done, 0 out of memory.
int rsa_generate(rsa_key* key, int bits, progress_fn progress, void* ctx, ::entropy_pool* pool);
// p, q (160 bits), g, y and x. 1 done, 0 out of memory.
int dsa_generate(dss_key* key, int bits, progress_fn progress, void* ctx, ::entropy_pool* pool);

}  // namespace kv
