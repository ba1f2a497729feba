/*
 * Keeps a 1200-byte store of mixed noise and hands it out byte by byte. Seeding clears the store,
 * lets the heavy hook fill it and stirs it; pool_byte then reads on from position and stirs at the
 * end. Light noise gathers in noise_block, and a full block goes into both noise_hash and the
 * store, while heavy noise is XORed straight into the store. Readers and noise share position,
 * which pool_stir sets back to 20.
 */
#include "crypto/random_pool.h"

#include <cstring>

#include "common/wipe.h"
#include "crypto/hash.h"

namespace kv {

namespace {

const pool_noise_sources& sources_of(const entropy_pool* p) {
    return p->sources ? *p->sources : plugin_pool_noise;
}

// SHA-1 takes the pool's memory as native words, without byte swapping.
void compress_native(uint32_t h[5], const uint8_t block[pool_hash_input]) {
    uint32_t w[16];
    std::memcpy(w, block, sizeof w);
    sha1_block(h, w);
    smemclr(w, sizeof w);
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
    for (size_t i = 0; i < n; i++) dst[i] ^= src[i];
}

// Runs while ref_count may still be 0; heavy noise gets in all the same, because the heavy
// functions do not look at the count.
void seed(entropy_pool* p) {
    std::memset(p->data, 0, sizeof p->data);
    p->position = 0;
    std::memset(p->noise_hash, 0, sizeof p->noise_hash);
    std::memset(p->noise_block, 0, sizeof p->noise_block);
    p->noise_fill = 0;
    p->stirring = false;
    p->seeded = true;
    if (auto heavy = sources_of(p).heavy) heavy(p);
    pool_stir(p);
}

}  // namespace

void pool_init(entropy_pool* pool, const pool_noise_sources* sources, pool_schedule_fn schedule,
               void* schedule_owner) {
    pool->sources = sources;
    pool->schedule = schedule;
    pool->schedule_owner = schedule_owner;
}

void pool_stir(entropy_pool* p) {
    // The light hook feeds pool_add_noise, which can itself ask for a stir; the flag turns that
    // inner call into a no-op.
    if (p->stirring) return;
    p->stirring = true;
    if (auto light = sources_of(p).light) light(p);
    // All 64 bytes are hashed even when noise_fill is lower; the rest is what earlier noise left
    // there.
    compress_native(p->noise_hash, p->noise_block);
    p->noise_fill = 0;

    uint32_t digest[5];
    // Starting from noise_hash carries the light noise into every chunk. Each pass walks 60 chunks
    // from offset 1180 down to 0, keyed by the first 64 bytes as they stood when the pass began.
    std::memcpy(digest, p->noise_hash, sizeof digest);
    uint8_t block[pool_hash_input];
    for (int pass = 0; pass < 2; pass++) {
        std::memcpy(block, p->data, sizeof block);
        for (int j = pool_size - pool_hash_size; j >= 0; j -= pool_hash_size) {
            uint32_t chunk[5];
            std::memcpy(chunk, p->data + j, sizeof chunk);
            for (int k = 0; k < 5; k++) digest[k] ^= chunk[k];
            compress_native(digest, block);
            std::memcpy(p->data + j, digest, sizeof digest);
        }
    }
    // One more round, so that the state kept for the next stir differs from the digest just
    // written to bytes 0..19.
    compress_native(digest, block);
    std::memcpy(p->noise_hash, digest, sizeof digest);
    smemclr(digest, sizeof digest);
    smemclr(block, sizeof block);
    p->position = pool_hash_size;
    p->stirring = false;
}

void pool_ref(entropy_pool* p) {
    if (p->ref_count == 0) {
        seed(p);
        if (p->schedule)
            p->next_noise_time = p->schedule(p->schedule_owner, int(pool_noise_interval), pool_noise_timer, p);
    }
    p->ref_count++;
}

void pool_unref(entropy_pool* p) {
    // The data and the seeded flag stay, so pool_byte still works at count 0; the next pool_ref
    // zeroes and reseeds.
    if (p->ref_count > 0) p->ref_count--;
}

uint8_t pool_byte(entropy_pool* p) {
    if (!p->seeded) seed(p);
    if (p->position >= pool_size) pool_stir(p);
    return p->data[p->position++];
}

void pool_bytes(entropy_pool* p, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = pool_byte(p);
}

// The hooks are wiped too, so pool_init must bind them again before reuse.
void pool_clear(entropy_pool* p) { smemclr(p, sizeof *p); }

void pool_add_noise(entropy_pool* p, const void* bytes, size_t len) {
    if (p->ref_count == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    // With noise_fill 60 and 10 new bytes, 4 complete the block and 6 start the next, so
    // noise_fill stays below 64.
    while (len >= size_t(pool_hash_input - p->noise_fill)) {
        const size_t n = size_t(pool_hash_input - p->noise_fill);
        std::memcpy(p->noise_block + p->noise_fill, in, n);
        in += n;
        len -= n;
        compress_native(p->noise_hash, p->noise_block);
        // The raw noise goes in, not the digest.
        for (int i = 0; i < pool_hash_size; i++) {
            // pool_byte leaves the position at pool_size after the last byte.
            if (p->position >= pool_size) p->position = 0;
            p->data[p->position] ^= p->noise_block[i];
            if (++p->position >= pool_size) p->position = 0;
        }
        // Starting at 1190, the 20 bytes end at position 10, which shows a wrap and brings a stir.
        if (p->position < pool_hash_size) pool_stir(p);
        p->noise_fill = 0;
    }
    std::memcpy(p->noise_block + p->noise_fill, in, len);
    p->noise_fill += int32_t(len);
}

// Seed the pool first: seeding zeroes the store and loses what was added before.
void pool_add_heavy_noise(entropy_pool* p, const void* bytes, size_t len) {
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    while (len >= size_t(pool_size)) {
        xor_into(p->data, in, pool_size);
        pool_stir(p);
        in += pool_size;
        len -= pool_size;
    }
    xor_into(p->data, in, len);
    pool_stir(p);
}

void pool_add_heavy_noise_at_position(entropy_pool* p, const void* bytes, size_t len) {
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    while (len >= size_t(pool_size - p->position)) {
        const size_t n = size_t(pool_size - p->position);
        xor_into(p->data + p->position, in, n);
        pool_stir(p);
        in += n;
        len -= n;
        // pool_stir left position at 20. From position 20, 1185 bytes put in 1180, stir, then
        // leave 5 for bytes 0..4.
        p->position = 0;
    }
    // The rest goes in from the start, not from position.
    xor_into(p->data, in, len);
    p->position = int32_t(len);
}

bool pool_add_os_entropy(entropy_pool* p) {
    uint8_t buf[32];
    const bool ok = read_os_entropy(buf);
    if (ok) pool_add_heavy_noise(p, buf, sizeof buf);
    smemclr(buf, sizeof buf);
    return ok;
}

void pool_noise_timer(void* timer_ctx, uint32_t now) {
    auto* p = static_cast<entropy_pool*>(timer_ctx);
    // A timer left from before an unref (or a re-ref) finds itself not due.
    if (p->ref_count <= 0 || int32_t(now - p->next_noise_time) < 0) return;
    if (auto periodic = sources_of(p).periodic) periodic(p);
    if (p->schedule)
        p->next_noise_time = p->schedule(p->schedule_owner, int(pool_noise_interval), pool_noise_timer, p);
}

}  // namespace kv
