// The entropy pool: every random byte of a connection (padding, cookies,
// Diffie-Hellman exponents, SSH-1 session keys) and of the key tool comes from
// 1200 bytes stirred with the SHA-1 compression function.
//
// The pool knows nothing of connections: where its noise comes from and how
// its five-minute noise timer is scheduled are hooks given to pool_init, so
// the plug-in (one pool per connection context) and the key tool (one pool
// per process) share this code. Not thread-safe; one user at a time.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr int pool_size = 1200;
constexpr int pool_hash_input = 64;
constexpr int pool_hash_size = 20;
constexpr uint32_t pool_noise_interval = 300000;  // ticks (ms): five minutes

struct pool_noise_sources;
using pool_timer_fn = void (*)(void* timer_ctx, uint32_t now);
// Schedules fn(timer_ctx, now) after ticks; returns the due tick. Same shape
// as the connection's timer_schedule, owner being the connection context.
using pool_schedule_fn = uint32_t (*)(void* owner, int ticks, pool_timer_fn fn, void* timer_ctx);

}  // namespace kv

// Global, as the layers above forward-declare it. Zero-filled is a valid,
// inert pool using the plug-in's noise sources and no timer.
struct entropy_pool {
    // Zeroed at every first reference.
    uint8_t data[kv::pool_size];
    int32_t position;  // next byte to hand out or mix into
    uint32_t noise_hash[5];
    uint8_t noise_block[kv::pool_hash_input];
    int32_t noise_fill;  // 0..63
    bool stirring;
    // Kept across references.
    int32_t ref_count;  // noise is ignored while 0
    uint32_t next_noise_time;
    const kv::pool_noise_sources* sources;  // nullptr: plugin_pool_noise
    kv::pool_schedule_fn schedule;          // nullptr: no periodic noise
    void* schedule_owner;
    bool seeded;
};

namespace kv {

// Where noise comes from. Each hook feeds the pool itself through the add
// functions below; a null hook adds nothing.
struct pool_noise_sources {
    // First reference: pool_add_heavy_noise_at_position, in pieces.
    void (*heavy)(entropy_pool* pool);
    // Every stir: pool_add_noise.
    void (*light)(entropy_pool* pool);
    // Every pool_noise_interval while referenced: pool_add_noise.
    void (*periodic)(entropy_pool* pool);
};

// The plug-in's sources. Heavy: the 36 system-value bytes, the process id,
// the millisecond tick, then 32 bytes of getrandom(). Light: gettimeofday
// (8 bytes). Periodic: the system values.
extern const pool_noise_sources plugin_pool_noise;
// The key tool's: the same heavy noise; light and periodic noise are the
// system values.
extern const pool_noise_sources keytool_pool_noise;

// Binds the hooks; call before the first pool_ref (or leave the pool zeroed).
void pool_init(entropy_pool* pool, const pool_noise_sources* sources,
               pool_schedule_fn schedule = nullptr, void* schedule_owner = nullptr);

// Count 0 -> 1 zeroes and seeds the pool (heavy noise, stir) and schedules
// the noise timer; every call then raises the count.
void pool_ref(entropy_pool* pool);
// Lowers the count; a pending timer finds the pool inactive and stops.
void pool_unref(entropy_pool* pool);
// Next byte; stirs when all 1200 have been used. Bytes 0..19 are never
// returned directly. A pool that was never referenced is seeded first, so
// it never hands out its zero bytes.
uint8_t pool_byte(entropy_pool* pool);
// Fills out with n pool bytes (loop of pool_byte).
void pool_bytes(entropy_pool* pool, uint8_t* out, size_t n);
// Wipes the whole pool and leaves it unreferenced and unseeded; for the
// owner to call before the pool's memory goes away.
void pool_clear(entropy_pool* pool);

// Light noise, absorbed through the SHA-1 state; ignored while unreferenced.
void pool_add_noise(entropy_pool* pool, const void* bytes, size_t len);
// XORed straight in from the pool's start in 1200-byte chunks, stirring
// after each chunk and once after the last (the key tool's entropy).
void pool_add_heavy_noise(entropy_pool* pool, const void* bytes, size_t len);
// The variant seeding uses: fills from position, wrapping to 0 with a stir.
void pool_add_heavy_noise_at_position(entropy_pool* pool, const void* bytes, size_t len);
// 32 bytes of the kernel's getrandom() through pool_add_heavy_noise: the key
// tool calls it in its entropy step (seeding already does it). False when the
// kernel gave none.
[[nodiscard]] bool pool_add_os_entropy(entropy_pool* pool);
// Reads 32 bytes from getrandom() (or /dev/urandom); false when neither works.
[[nodiscard]] bool read_os_entropy(uint8_t out[32]);
void pool_stir(entropy_pool* pool);

// Per-event noise of the network layer: the time of day, then the result or
// event code.
void pool_add_event_noise(entropy_pool* pool, int32_t code);

// The pool's timer callback (timer_ctx is the pool); reschedules itself.
void pool_noise_timer(void* timer_ctx, uint32_t now);

// Linux forms of the original system values (36 bytes, native words):
// millisecond tick, time low and high, total, buffer and free memory, free
// swap, shared memory, and the monotonic clock's nanoseconds.
constexpr size_t system_values_size = 36;
void read_system_values(uint8_t out[system_values_size]);
// CLOCK_MONOTONIC in ms, wrapping.
uint32_t pool_tick_ms();

}  // namespace kv
