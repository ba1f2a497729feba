#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/block_pool.h"

using kv::block_pool;

// What a burst of blocks leaves behind: freed blocks are reused before any
// new one is mapped, whichever thread freed them, and no more than
// keep_free of them stay mapped.
TEST(BlockPool, FreedBlocksAreReusedAndTheFreeOnesBounded) {
    block_pool pool(100000, 4);
    EXPECT_EQ(pool.block_size() % 4096, 0u);
    EXPECT_GE(pool.block_size(), 100000u);
    EXPECT_EQ(pool.get(pool.block_size() + 1), nullptr);

    std::vector<void*> burst;
    for (int i = 0; i < 10; i++) {
        void* p = pool.get(100000);
        ASSERT_NE(p, nullptr);
        memset(p, i, 100000);
        burst.push_back(p);
    }
    EXPECT_EQ(pool.stats().out, 10u);
    EXPECT_EQ(pool.stats().mapped, 10u);
    // Freed on another thread, as FUSE threads free what the owner filled.
    std::thread([&] {
        for (void* p : burst) pool.put(p);
    }).join();
    block_pool::counts c = pool.stats();
    EXPECT_EQ(c.out, 0u);
    EXPECT_EQ(c.free, 4u);
    EXPECT_EQ(c.peak_out, 10u);

    // The last block kept is the first given again; the kept ones serve
    // before anything new is mapped.
    void* again = pool.get(10);
    EXPECT_EQ(again, burst[3]);
    std::vector<void*> next{again};
    for (int i = 0; i < 3; i++) next.push_back(pool.get(10));
    EXPECT_EQ(pool.stats().mapped, 10u);
    next.push_back(pool.get(10));
    EXPECT_EQ(pool.stats().mapped, 11u);
    for (void* p : next) pool.put(p);
    pool.put(nullptr);
    EXPECT_EQ(pool.stats().free, 4u);
    EXPECT_EQ(pool.stats().out, 0u);
}

// Many threads getting and putting at once never hand one block out twice.
TEST(BlockPool, ConcurrentUsersNeverShareABlock) {
    block_pool pool(8192, 8);
    std::vector<std::thread> users;
    std::atomic<int> clashes{0};
    for (int t = 0; t < 8; t++) {
        users.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                auto* p = static_cast<unsigned char*>(pool.get(8192));
                ASSERT_NE(p, nullptr);
                memset(p, t, 8192);
                std::this_thread::yield();
                for (int k = 0; k < 8192; k += 512)
                    if (p[k] != t) clashes++;
                pool.put(p);
            }
        });
    }
    for (auto& u : users) u.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(pool.stats().out, 0u);
    EXPECT_LE(pool.stats().free, 8u);
}
