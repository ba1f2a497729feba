/*
 * Exercises a byte queue stored in blocks of BUFCHAIN_BLOCK bytes: bytes are added at the tail,
 * looked at through a prefix pointer or a copying fetch, and dropped from the head by consume. The
 * fixed cases pin block boundaries, the empty queue and overlong requests, while a random run
 * compares the queue with a std::string model.
 */
#include "common/bufchain.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

struct chain {
    bufchain ch;
    chain() { bufchain_init(&ch); }
    ~chain() { bufchain_clear(&ch); }
};

TEST(Bufchain, FillsLastBlockFirstAndSplitsIntoBlocks) {
    chain c;
    std::string a(BUFCHAIN_BLOCK - 10, 'a');
    ASSERT_TRUE(bufchain_add(&c.ch, a.data(), a.size()));
    ASSERT_TRUE(bufchain_add(&c.ch, "0123456789XYZ", 13));  // 10 fill the block, 3 start a new one
    EXPECT_EQ(bufchain_size(&c.ch), a.size() + 13);
    void* p;
    size_t n;
    bufchain_prefix(&c.ch, &p, &n);
    EXPECT_EQ(n, BUFCHAIN_BLOCK);
    // Leaves one byte of the first block. The prefix is then that byte alone, since it covers only
    // the head block and not the three bytes in the next one.
    bufchain_consume(&c.ch, BUFCHAIN_BLOCK - 1);
    bufchain_prefix(&c.ch, &p, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(*static_cast<char*>(p), '9');
    bufchain_consume(&c.ch, 1);
    bufchain_prefix(&c.ch, &p, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::string(static_cast<char*>(p), 3), "XYZ");
}

TEST(Bufchain, AddingNothingAndEmptyPrefix) {
    chain c;
    EXPECT_TRUE(bufchain_add(&c.ch, nullptr, 0));
    EXPECT_EQ(bufchain_size(&c.ch), 0u);
    void* p = &c;
    size_t n = 5;
    bufchain_prefix(&c.ch, &p, &n);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Bufchain, FetchAndConsumeMatchAByteQueue) {
    chain c;
    std::string model;
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        size_t n = rng() % 40000;
        if (rng() % 2) {
            std::string s(n, '\0');
            for (char& ch : s) ch = char(rng());
            ASSERT_TRUE(bufchain_add(&c.ch, s.data(), s.size()));
            model += s;
        } else {
            // Keeps n within what is stored, because an overlong fetch copies nothing and out
            // would differ from the model. The + 1 lets the whole queue be drained.
            n = model.empty() ? 0 : n % (model.size() + 1);
            std::string out(n, '\0');
            bufchain_fetch(&c.ch, out.data(), n);
            ASSERT_EQ(out, model.substr(0, n));
            bufchain_consume(&c.ch, n);
            model.erase(0, n);
        }
        ASSERT_EQ(bufchain_size(&c.ch), model.size());
    }
}

TEST(Bufchain, OverlongConsumeOrFetchDoesNothing) {
    chain c;
    ASSERT_TRUE(bufchain_add(&c.ch, "abc", 3));
    char out[8] = "-------";
    bufchain_fetch(&c.ch, out, 4);
    EXPECT_STREQ(out, "-------");
    bufchain_consume(&c.ch, 4);
    EXPECT_EQ(bufchain_size(&c.ch), 3u);
}

}  // namespace
