// The entropy pool's order of bytes, its stirring points and its noise paths,
// driven by deterministic noise sources.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/random_pool.h"

namespace {

using bytes = std::vector<uint8_t>;

// Steps of 7 modulo 256: pattern(1, 4) is 1, 8, 15, 22. As 7 is odd, no value repeats within 256
// bytes, so data landing at a shifted offset shows up in a comparison.
bytes pattern(uint8_t seed, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

// What the hooks saw; tests look at the pool as the first stir found it.
struct hook_log {
    int heavy = 0, light = 0, periodic = 0;
    // One-shot: light() clears it after copying, so when a call stirs several times the snapshot
    // keeps the state at the first stir.
    bool snapshot_next_stir = false;
    std::array<uint8_t, kv::pool_size> at_stir{};
    // Stays -1 until a snapshot has been taken, which no real position can equal.
    int position_at_stir = -1;
} log_;

void heavy(entropy_pool* p) {
    log_.heavy++;
    // Three pieces, as the plug-in gathers them: system values, pid, tick.
    bytes a = pattern(1, 36), b = pattern(100, 4), c = pattern(200, 4);
    // The tests expect each call to start again at offset 0, so the two later pieces overlay the
    // first four bytes of this one and the position is left at 4, not 44.
    kv::pool_add_heavy_noise_at_position(p, a.data(), a.size());
    kv::pool_add_heavy_noise_at_position(p, b.data(), b.size());
    kv::pool_add_heavy_noise_at_position(p, c.data(), c.size());
}

// Runs once per stir, before the pool is mixed, so log_.light doubles as the stir counter. The
// snapshot must come before the noise is added, or it would no longer show the pool as the stir
// found it.
void light(entropy_pool* p) {
    log_.light++;
    if (log_.snapshot_next_stir) {
        std::memcpy(log_.at_stir.data(), p->data, kv::pool_size);
        log_.position_at_stir = p->position;
        log_.snapshot_next_stir = false;
    }
    // Seeded from the counter, so successive stirs get different bytes. Eight bytes are too few to
    // fill a 64-byte noise block by themselves.
    bytes t = pattern(uint8_t(log_.light), 8);
    kv::pool_add_noise(p, t.data(), t.size());
}

void periodic(entropy_pool* p) {
    log_.periodic++;
    bytes s = pattern(50, 36);
    kv::pool_add_noise(p, s.data(), s.size());
}

const kv::pool_noise_sources test_sources = {heavy, light, periodic};

// Keeps the last timer request and runs nothing by itself: a test fires the timer by calling fn
// with a time of its choice.
struct scheduled {
    void* owner = nullptr;
    int ticks = 0;
    kv::pool_timer_fn fn = nullptr;
    void* ctx = nullptr;
    int calls = 0;
    uint32_t now = 1000;
} timers;

// The return value is the due time, which the pool keeps as next_noise_time: 1000 + 300000 =
// 301000 for the first request.
uint32_t schedule(void* owner, int ticks, kv::pool_timer_fn fn, void* ctx) {
    timers.owner = owner, timers.ticks = ticks, timers.fn = fn, timers.ctx = ctx;
    timers.calls++;
    return timers.now + uint32_t(ticks);
}

class RandomPool : public testing::Test {
protected:
    void SetUp() override {
        // The hooks and the scheduler write to globals, so both logs are reset here; otherwise
        // counts would carry over from one test to the next.
        log_ = hook_log{};
        timers = scheduled{};
        pool = std::make_unique<entropy_pool>();
        std::memset(pool.get(), 0, sizeof *pool);
        kv::pool_init(pool.get(), &test_sources, schedule, &owner);
    }
    std::unique_ptr<entropy_pool> pool;
    // Only its address matters: it must come back unchanged as the timer's owner.
    int owner = 0;
};

TEST_F(RandomPool, FirstReferenceXorsHeavyNoiseInFromOffsetZero) {
    log_.snapshot_next_stir = true;
    kv::pool_ref(pool.get());
    bytes want(kv::pool_size, 0);
    bytes a = pattern(1, 36), b = pattern(100, 4), c = pattern(200, 4);
    for (size_t i = 0; i < 36; i++) want[i] = a[i];
    // Offset 0, for example, is 1 ^ 100 ^ 200 = 173.
    for (size_t i = 0; i < 4; i++) want[i] ^= b[i] ^ c[i];
    EXPECT_EQ(bytes(log_.at_stir.begin(), log_.at_stir.end()), want);
    EXPECT_EQ(log_.position_at_stir, 4);
    // A stir leaves the position at 20, so the first 20 bytes of the pool are not handed out.
    EXPECT_EQ(pool->position, 20);
    EXPECT_EQ(pool->ref_count, 1);
    EXPECT_EQ(log_.heavy, 1);
    EXPECT_EQ(timers.ticks, 300000);
    EXPECT_EQ(timers.owner, &owner);
}

std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// Known answer from tests/crypto/pool_model.py, an independent model of the
// stir: SHA-1 on native little-endian words, chunks from the end backwards.
TEST_F(RandomPool, FirstStirMatchesTheModel) {
    kv::pool_ref(pool.get());
    EXPECT_EQ(hex(pool->data, 40),
              "9e766d717a0510caffa0e8bd0a593851b0b0dce7d25ca730a3f18b88f5378aac1fa499e3b5e92c3e");
    // The last 40 of 1200 bytes. As the stir runs backwards, checking both ends covers its first
    // and its last chunks.
    EXPECT_EQ(hex(pool->data + 1160, 40),
              "fffed54a4ddb2fe4bbdd1e09392cf7341d1827ef06f6e033c65bae6c3dbe330c9cbc28cfdb9ed386");
}

TEST_F(RandomPool, BytesComeFrom20OnAndAStirFollows1180OfThem) {
    kv::pool_ref(pool.get());
    bytes before(pool->data, pool->data + kv::pool_size);
    for (int i = 20; i < kv::pool_size; i++) ASSERT_EQ(kv::pool_byte(pool.get()), before[size_t(i)]) << i;
    const int stirs = log_.light;
    // The loop has used offsets 20 to 1199, so this read finds the pool exhausted: it stirs, goes
    // back to 20, returns that byte and leaves the position at 21.
    const uint8_t next = kv::pool_byte(pool.get());
    EXPECT_EQ(log_.light, stirs + 1);
    EXPECT_EQ(pool->position, 21);
    EXPECT_EQ(next, pool->data[20]);
    EXPECT_NE(bytes(pool->data, pool->data + kv::pool_size), before);
}

TEST_F(RandomPool, NoiseIsAbsorbedOnlyPerFullBlock) {
    kv::pool_ref(pool.get());
    const entropy_pool before = *pool;
    bytes noise = pattern(9, 64);
    // One byte short of a block: the noise is only buffered, and neither the pool nor the running
    // hash may move yet.
    kv::pool_add_noise(pool.get(), noise.data(), 63);
    EXPECT_EQ(std::memcmp(pool->data, before.data, kv::pool_size), 0);
    EXPECT_EQ(std::memcmp(pool->noise_hash, before.noise_hash, sizeof before.noise_hash), 0);
    EXPECT_EQ(pool->noise_fill, 63);
    kv::pool_add_noise(pool.get(), noise.data() + 63, 1);
    EXPECT_EQ(pool->noise_fill, 0);
    EXPECT_NE(std::memcmp(pool->noise_hash, before.noise_hash, sizeof before.noise_hash), 0);
    // The raw noise, not its digest, lands at the position.
    for (int i = 0; i < kv::pool_size; i++) {
        const int k = i - before.position;
        // Of the 64 noise bytes only the first 20 are XORed into the pool, here at offsets 20 to
        // 39; everything outside that window must be untouched.
        const uint8_t want = k >= 0 && k < 20 ? uint8_t(before.data[i] ^ noise[size_t(k)]) : before.data[i];
        ASSERT_EQ(pool->data[i], want) << i;
    }
    EXPECT_EQ(pool->position, before.position + 20);
}

TEST_F(RandomPool, NoiseWrappingBelow20Stirs) {
    kv::pool_ref(pool.get());
    while (pool->position < 1190) kv::pool_byte(pool.get());
    const int stirs = log_.light;
    bytes noise = pattern(3, 64);
    log_.snapshot_next_stir = true;
    // From 1190, ten of the 20 bytes go to the end of the pool and ten to offsets 0 to 9. That
    // leaves the position at 10, below 20, which forces the stir.
    kv::pool_add_noise(pool.get(), noise.data(), noise.size());
    EXPECT_EQ(log_.light, stirs + 1);
    EXPECT_EQ(log_.position_at_stir, 10);
    EXPECT_EQ(pool->position, 20);
}

// After the last byte is handed out the position rests at the end: noise
// then starts again at 0 instead of writing past the pool.
TEST_F(RandomPool, NoiseAfterTheLastByteWrapsToTheStart) {
    kv::pool_ref(pool.get());
    while (pool->position < kv::pool_size) kv::pool_byte(pool.get());
    const entropy_pool before = *pool;
    bytes noise = pattern(5, 64);
    kv::pool_add_noise(pool.get(), noise.data(), noise.size());
    // All 20 bytes land at offsets 0 to 19, so the position ends at exactly 20 and no stir
    // follows, unlike the split write in the test before.
    EXPECT_EQ(pool->position, 20);
    for (int i = 0; i < 20; i++) ASSERT_EQ(pool->data[i], uint8_t(before.data[i] ^ noise[size_t(i)])) << i;
    EXPECT_EQ(std::memcmp(pool->data + 20, before.data + 20, kv::pool_size - 20), 0);
}

TEST_F(RandomPool, UnreferencedPoolIgnoresNoise) {
    const entropy_pool before = *pool;
    // Enough for three full blocks, so an unchanged pool means the noise was dropped at the door
    // and not merely buffered.
    bytes noise = pattern(4, 200);
    kv::pool_add_noise(pool.get(), noise.data(), noise.size());
    kv::pool_add_event_noise(pool.get(), 42);
    EXPECT_EQ(std::memcmp(pool.get(), &before, sizeof before), 0);
}

TEST_F(RandomPool, SecondReferenceOnlyCountsAndTheLastLetsGo) {
    kv::pool_ref(pool.get());
    bytes seeded(pool->data, pool->data + kv::pool_size);
    kv::pool_ref(pool.get());
    EXPECT_EQ(pool->ref_count, 2);
    EXPECT_EQ(log_.heavy, 1);
    EXPECT_EQ(timers.calls, 1);
    EXPECT_EQ(bytes(pool->data, pool->data + kv::pool_size), seeded);
    // Moves the position off 20, so the final comparison starts from a pool that has been used.
    kv::pool_byte(pool.get());
    kv::pool_unref(pool.get());
    kv::pool_unref(pool.get());
    EXPECT_EQ(pool->ref_count, 0);
    // Referenced again it is zeroed and seeded afresh: the same sources give
    // the same pool as the first time.
    kv::pool_ref(pool.get());
    EXPECT_EQ(log_.heavy, 2);
    // light() gives other bytes on this second seeding, as its counter has moved on, so equality
    // also means those eight buffered bytes do not reach the pool.
    EXPECT_EQ(bytes(pool->data, pool->data + kv::pool_size), seeded);
}

TEST_F(RandomPool, NoiseTimerRunsOnlyWhenDueAndReferenced) {
    kv::pool_ref(pool.get());
    ASSERT_EQ(timers.fn, &kv::pool_noise_timer);
    ASSERT_EQ(timers.ctx, pool.get());
    const uint32_t due = pool->next_noise_time;
    EXPECT_EQ(due, 1000u + 300000u);
    // An early call must neither gather noise nor ask for another timer.
    timers.fn(timers.ctx, due - 1);  // not yet
    EXPECT_EQ(log_.periodic, 0);
    EXPECT_EQ(timers.calls, 1);
    // The fake clock has to move first, because schedule() derives the next due time from it.
    timers.now = due;
    timers.fn(timers.ctx, due);
    EXPECT_EQ(log_.periodic, 1);
    EXPECT_EQ(timers.calls, 2);
    EXPECT_EQ(pool->next_noise_time, due + 300000u);
    kv::pool_unref(pool.get());
    // The time is due but nobody holds the pool, so the timer lapses without being renewed.
    timers.fn(timers.ctx, pool->next_noise_time);
    EXPECT_EQ(log_.periodic, 1);
    EXPECT_EQ(timers.calls, 2);
}

TEST_F(RandomPool, HeavyNoiseFromTheKeyToolStirsPerChunk) {
    kv::pool_ref(pool.get());
    const int stirs = log_.light;
    bytes entropy = pattern(8, 2500);  // two whole chunks and a part
    log_.snapshot_next_stir = true;
    const bytes before(pool->data, pool->data + kv::pool_size);
    kv::pool_add_heavy_noise(pool.get(), entropy.data(), entropy.size());
    // 2500 bytes split into 1200 + 1200 + 100, with a stir after each piece, the short one
    // included. The first piece is XORed in from offset 0 although the position stood at 20.
    EXPECT_EQ(log_.light, stirs + 3);
    for (int i = 0; i < kv::pool_size; i++) ASSERT_EQ(log_.at_stir[size_t(i)], before[size_t(i)] ^ entropy[size_t(i)]);
    EXPECT_EQ(pool->position, 20);
}

TEST_F(RandomPool, NeverReferencedPoolSeedsBeforeHandingOutBytes) {
    const uint8_t b = kv::pool_byte(pool.get());
    EXPECT_EQ(log_.heavy, 1);
    EXPECT_EQ(pool->position, 21);
    EXPECT_EQ(b, pool->data[20]);
    // Seeding on demand does not count as a reference.
    EXPECT_EQ(pool->ref_count, 0);
}

TEST_F(RandomPool, EventNoiseIsTimeThenCode) {
    kv::pool_ref(pool.get());
    pool->noise_fill = 0;  // as after a stir
    kv::pool_add_event_noise(pool.get(), 0x11223344);
    // Eight bytes of time and four of code, far short of 64, so they still lie unhashed in
    // noise_block where the next check can read them.
    EXPECT_EQ(pool->noise_fill, 12);
    const int32_t code = 0x11223344;
    EXPECT_EQ(std::memcmp(pool->noise_block + 8, &code, 4), 0);
}

TEST(RandomPoolSystem, KernelEntropyMakesPoolsDiffer) {
    entropy_pool a{}, b{};
    kv::pool_init(&a, &kv::plugin_pool_noise);
    kv::pool_init(&b, &kv::keytool_pool_noise);
    kv::pool_ref(&a);
    kv::pool_ref(&b);
    uint8_t x[32], y[32];
    kv::pool_bytes(&a, x, sizeof x);
    kv::pool_bytes(&b, y, sizeof y);
    EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
    EXPECT_TRUE(kv::pool_add_os_entropy(&b));
    // Clearing drops the count to zero at once, although the reference taken above was never given
    // back.
    kv::pool_clear(&a);
    EXPECT_EQ(a.ref_count, 0);
    EXPECT_FALSE(a.seeded);
}

}  // namespace
