/*
 * Checks the SSH wire encoding from both sides: a writer appends fields to a buffer and a reader
 * takes them off in the same order. A read that cannot succeed returns false and does not run past
 * the end of its input. Strings can also be built in pieces, their length field being rewritten as
 * they grow.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/wire.h"

using namespace kv;

TEST(Wire, RoundTripOfEveryField) {
    wire_writer w;
    w.put_u8(7);
    w.put_bool(true);
    w.put_u32(0xdeadbeef);
    w.put_u64(0x0102030405060708ull);
    w.put_string(std::string_view("hello"));
    // The given leading zero is not significant, but 0x80 has its top bit set, so the wire form
    // needs one zero in front to stay positive. get_mpint strips it and gives back just 80 01.
    const uint8_t m[] = {0x00, 0x80, 0x01};
    w.put_mpint(m, sizeof m);

    wire_reader r(w.bytes());
    uint8_t b; bool f; uint32_t u; uint64_t q;
    std::string_view s; std::span<const uint8_t> mag;
    ASSERT_TRUE(r.get_u8(b)); EXPECT_EQ(b, 7);
    ASSERT_TRUE(r.get_bool(f)); EXPECT_TRUE(f);
    ASSERT_TRUE(r.get_u32(u)); EXPECT_EQ(u, 0xdeadbeefu);
    ASSERT_TRUE(r.get_u64(q)); EXPECT_EQ(q, 0x0102030405060708ull);
    ASSERT_TRUE(r.get_string(s)); EXPECT_EQ(s, "hello");
    ASSERT_TRUE(r.get_mpint(mag));
    EXPECT_EQ(std::vector<uint8_t>(mag.begin(), mag.end()), (std::vector<uint8_t>{0x80, 0x01}));
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.failed());
}

// RFC 4251 section 5 examples.
TEST(Wire, MpintEncodingMatchesRfc4251) {
    // All-zero magnitudes shrink to an empty string, and one whose top bit is set, such as 0x80,
    // gains a zero byte: length 2, then 00 80.
    struct Case { std::vector<uint8_t> magnitude, wire; } cases[] = {
        {{}, {0, 0, 0, 0}},
        {{0x00, 0x00}, {0, 0, 0, 0}},
        {{0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}, {0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}},
        {{0x80}, {0, 0, 0, 2, 0x00, 0x80}},
    };
    for (auto& c : cases) {
        wire_writer w;
        w.put_mpint(c.magnitude.data(), c.magnitude.size());
        EXPECT_EQ(std::vector<uint8_t>(w.data(), w.data() + w.size()), c.wire);
    }
}

TEST(Wire, BoundedReadsFailWithoutPassingTheEnd) {
    const uint8_t short_u32[] = {0, 0, 1};
    wire_reader r1(short_u32, sizeof short_u32);
    uint32_t u = 99;
    EXPECT_FALSE(r1.get_u32(u));
    // The output is set to zero on failure, so the 99 does not survive.
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(r1.position(), 0u);  // nothing consumed
    EXPECT_TRUE(r1.failed());

    // A string longer than what remains consumes only its length field.
    const uint8_t long_string[] = {0, 0, 0, 9, 'a', 'b', 0, 0, 0, 1};
    wire_reader r2(long_string, sizeof long_string);
    std::string_view s;
    EXPECT_FALSE(r2.get_string(s));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(r2.position(), 4u);

    // The top bit of a string length is refused.
    const uint8_t top_bit[] = {0x80, 0, 0, 0};
    wire_reader r3(top_bit, sizeof top_bit);
    EXPECT_FALSE(r3.get_string(s));

    // Negative mpints are refused.
    const uint8_t negative[] = {0, 0, 0, 1, 0xff};
    wire_reader r4(negative, sizeof negative);
    std::span<const uint8_t> mag;
    EXPECT_FALSE(r4.get_mpint(mag));
}

TEST(Wire, PiecewiseStringRewritesItsLength) {
    wire_writer w;
    w.put_u8(1);
    // mark identifies the string whose length each append updates: 2 after "ab", then 5 after
    // "cde".
    size_t mark = w.string_start();
    w.string_append(mark, "ab", 2);
    w.string_append(mark, "cde", 3);
    wire_reader r(w.bytes());
    uint8_t b; std::string_view s;
    ASSERT_TRUE(r.get_u8(b));
    ASSERT_TRUE(r.get_string(s));
    EXPECT_EQ(s, "abcde");
}
