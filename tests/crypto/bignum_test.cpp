// Big integers against Python's integers (tests/data/bignum_vectors.txt,
// made by gen_bignum_vectors.py) and the edge cases of each operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/bignum.h"

using namespace kv;

namespace {

// Parses big-endian hex into an owned number. An odd digit count gets a leading zero so that
// digits pair into bytes: "100" becomes "0100", then 01 00. In calls such as from_hex(x).get() the
// temporary lives to the end of the full expression, long enough for the operation using it.
bn_ptr from_hex(const std::string& hex) {
    std::string h = hex.size() % 2 ? "0" + hex : hex;
    std::vector<uint8_t> bytes(h.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return bn_ptr(bn_from_bytes(bytes.data(), bytes.size()));
}

// Borrows its argument and never frees it. Null prints as "(null)", so an operation that refused
// its input fails the comparison with a readable message instead of crashing.
std::string hex(const_bignum a) { return a ? bn_to_hex(a) : "(null)"; }

// Vector lines "op a b result" of the two-operand operations.
struct binary_op {
    const char* name;
    // Returns a new number that the caller must free, hence the bn_ptr around each call, or null
    // when the operands are refused.
    bignum (*fn)(const_bignum, const_bignum);
};
const binary_op binary_ops[] = {
    {"mul", bn_mul}, {"add", bn_add}, {"sub", bn_sub}, {"modinv", bn_mod_inverse}, {"gcd", bn_gcd},
};

TEST(BignumVectors, MatchPythonIntegers) {
    std::ifstream in(KV_SOURCE_DIR "/tests/data/bignum_vectors.txt");
    ASSERT_TRUE(in) << "missing tests/data/bignum_vectors.txt";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::string op;
        std::vector<std::string> f;
        ss >> op;
        for (std::string w; ss >> w;) f.push_back(w);
        // Names the failing vector in the output; the cut at 120 characters keeps long operands
        // from flooding it.
        SCOPED_TRACE(line.substr(0, 120));
        auto a = from_hex(f[0]);
        cases++;
        // Two-operand operations go through the table and share one check, with the result in
        // f[2]. Operations with another shape get their own branch below.
        auto binary = std::find_if(std::begin(binary_ops), std::end(binary_ops),
                                   [&](const auto& b) { return op == b.name; });
        if (binary != std::end(binary_ops)) {
            EXPECT_EQ(hex(bn_ptr(binary->fn(a.get(), from_hex(f[1]).get())).get()), f[2]);
        } else if (op == "muladd") {
            EXPECT_EQ(hex(bn_ptr(bn_mul_add(a.get(), from_hex(f[1]).get(), from_hex(f[2]).get())).get()), f[3]);
        } else if (op == "divmod") {
            auto m = from_hex(f[1]);
            EXPECT_EQ(hex(bn_ptr(bn_div(a.get(), m.get())).get()), f[2]);
            EXPECT_EQ(hex(bn_ptr(bn_mod(a.get(), m.get())).get()), f[3]);
            // The caller-allocated form writes both at once.
            bn_ptr r(bn_new(m.get()[0])), q(bn_new(a.get()[0]));
            // Element 0 of a number is its digit count. The remainder is below the divisor and the
            // quotient is no larger than the dividend, so those two digit counts are enough for r
            // and q. Unused top digits do not show in the hex.
            bn_divmod(a.get(), m.get(), r.get(), q.get());
            EXPECT_EQ(hex(q.get()), f[2]);
            EXPECT_EQ(hex(r.get()), f[3]);
        } else if (op == "modpow") {
            EXPECT_EQ(hex(bn_ptr(modpow(a.get(), from_hex(f[1]).get(), from_hex(f[2]).get())).get()), f[3]);
        } else if (op == "shr") {
            // The shift count is hex like the operands, so "10" in the file means 16 bits.
            EXPECT_EQ(hex(bn_ptr(bn_shift_right(a.get(), std::stoul(f[1], nullptr, 16))).get()), f[2]);
        } else if (op == "moduint16") {
            EXPECT_EQ(bn_mod_uint16(a.get(), uint16_t(std::stoul(f[1], nullptr, 16))), std::stoul(f[2], nullptr, 16));
        } else if (op == "decimal") {
            EXPECT_EQ(bn_to_decimal(a.get()), f[1]);
        } else {
            ADD_FAILURE() << "unknown op " << op;
        }
    }
    // A cut-off or nearly empty vector file would otherwise pass with few comparisons made.
    EXPECT_GT(cases, 250);
}

TEST(BignumEdge, FromBytes) {
    const uint8_t one[] = {0, 0, 1};
    bn_ptr a(bn_from_bytes(one, 3));
    // Leading zero bytes are dropped: three bytes of input give a count of one digit, and the
    // lowest digit follows at index 1.
    EXPECT_EQ(a.get()[0], 1);
    EXPECT_EQ(a.get()[1], 1);
    // No bytes at all is a valid zero, not a failure, so the result must be non-null.
    bn_ptr z(bn_from_bytes(nullptr, 0));
    ASSERT_TRUE(z);
    EXPECT_TRUE(bn_is_zero(z.get()));
    EXPECT_EQ(bn_bit_count(z.get()), 0u);
    // One byte past the digit count's reach is refused.
    std::vector<uint8_t> big(bn_max_bytes + 1, 1);
    EXPECT_EQ(bn_from_bytes(big.data(), big.size()), nullptr);
    bn_ptr max(bn_from_bytes(big.data(), bn_max_bytes));
    ASSERT_TRUE(max);
    // The largest count that a 16-bit digit can hold. The bytes are all 1, so no leading zero is
    // dropped and the count comes out at its full value.
    EXPECT_EQ(max.get()[0], 65535);
}

TEST(BignumEdge, Lengths) {
    // SSH-2 takes 4 length bytes plus bits / 8 + 1, which leaves room for a clear sign bit: 80 has
    // 8 bits, so 4 + 2 = 6. SSH-1 takes 2 count bytes plus the bits rounded up to whole bytes: 2 +
    // 1 = 3 for the same number.
    struct { const char* hex; size_t ssh2, ssh1; } cases[] = {
        {"0", 5, 2}, {"7f", 5, 3}, {"80", 6, 3}, {"ff", 6, 3}, {"100", 6, 4}, {"8000", 7, 4},
    };
    for (auto& c : cases) {
        auto a = from_hex(c.hex);
        EXPECT_EQ(bn_ssh2_length(a.get()), c.ssh2) << c.hex;
        EXPECT_EQ(bn_ssh1_length(a.get()), c.ssh1) << c.hex;
    }
}

TEST(BignumEdge, Ssh1Integers) {
    // The first two bytes count bits, not bytes: 9 bits need 2 bytes, 01 FF, which is 511. The
    // reader returns the bytes it consumed, count included, so 4.
    const uint8_t ok[] = {0x00, 0x09, 0x01, 0xFF};
    bignum b = nullptr;
    EXPECT_EQ(bn_read_ssh1(ok, sizeof ok, &b), 4);
    ASSERT_TRUE(b);
    EXPECT_EQ(bn_to_decimal(b), "511");
    uint8_t out[4];
    EXPECT_EQ(bn_write_ssh1(out, b), 4u);
    EXPECT_EQ(0, memcmp(out, ok, 4));
    // b is a raw pointer that bn_read_ssh1 filled with a new number, so it is freed by hand here.
    bn_free(b);
    EXPECT_EQ(bn_read_ssh1(ok, sizeof ok, nullptr), 4);  // measure only

    // Short inputs, read from exact-size heap copies so any overread shows
    // under the address sanitizer.
    std::vector<std::vector<uint8_t>> bad = {{}, {0x00}, {0x00, 0x10, 0x01}, {0xFF, 0xFF, 0x01, 0x02}};
    // The last two entries promise more than they hold: 0x10 bits need 2 bytes where 1 follows,
    // and 0xFFFF bits need 8192 where 2 follow.
    for (auto& v : bad) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[v.size() + 1]);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!v.empty()) memcpy(copy.get(), v.data(), v.size());
        // A non-null marker that is never dereferenced; it proves that the failing call itself
        // stores null in x.
        bignum x = reinterpret_cast<bignum>(1);
        EXPECT_EQ(bn_read_ssh1(copy.get(), v.size(), &x), -1);
        EXPECT_EQ(x, nullptr);
    }
}

TEST(BignumEdge, Mpints) {
    // Each wire form starts with a 4-byte big-endian length. The value 80 carries a zero byte in
    // front because a set top bit would mark it negative, which is why the lone 0x80 below is
    // refused.
    struct { std::vector<uint8_t> wire; bool ok; const char* hex; } cases[] = {
        {{0, 0, 0, 0}, true, "0"},
        {{0, 0, 0, 2, 0x00, 0x80}, true, "80"},
        {{0, 0, 0, 3, 0x00, 0x00, 0x05}, true, "5"},   // leading zeros tolerated
        {{0, 0, 0, 1, 0x80}, false, ""},               // negative
        {{0, 0, 0, 5, 0x01, 0x02}, false, ""},         // runs past the end
        {{0, 0, 0}, false, ""},                        // truncated length
        {{0x80, 0, 0, 0}, false, ""},                  // absurd length
    };
    for (auto& c : cases) {
        wire_reader r(c.wire.data(), c.wire.size());
        bn_ptr v;
        EXPECT_EQ(bn_get_mpint(r, v), c.ok);
        if (c.ok) EXPECT_EQ(hex(v.get()), c.hex);
        else EXPECT_FALSE(v);
    }
    // Writing uses (bits + 8) / 8 bytes, so zero is a single zero byte.
    struct { const char* hex; std::vector<uint8_t> wire; } writes[] = {
        {"0", {0, 0, 0, 1, 0}}, {"7f", {0, 0, 0, 1, 0x7f}}, {"80", {0, 0, 0, 2, 0, 0x80}},
    };
    for (auto& w : writes) {
        wire_writer out;
        bn_put_mpint(out, from_hex(w.hex).get());
        EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), w.wire) << w.hex;
    }
    // Packets use the shortest form, where zero is the empty string.
    wire_writer pkt;
    bn_put_packet_mpint(pkt, bn_zero);
    // Written to the same writer as the zero before it, so the expected bytes are both encodings
    // in a row: four zero bytes, then length 2 and 00 80.
    bn_put_packet_mpint(pkt, from_hex("80").get());
    EXPECT_EQ(std::vector<uint8_t>(pkt.data(), pkt.data() + pkt.size()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 0, 0x80}));
}

TEST(BignumEdge, CompareIgnoresLeadingZeroDigits) {
    bn_ptr padded(bn_new(5));
    // Only the lowest digit is set; the four above it stay at the zero bn_new gave them, so the
    // value is 42 with a digit count of 5.
    padded.get()[1] = 42;
    bn_ptr plain(bn_from_uint32(42));
    EXPECT_EQ(bn_compare(padded.get(), plain.get()), 0);
    EXPECT_EQ(bn_compare(bn_zero, bn_ptr(bn_new(3)).get()), 0);
    EXPECT_EQ(bn_compare(bn_one, plain.get()), -1);
    EXPECT_EQ(bn_compare(plain.get(), bn_one), 1);
    // Operations accept numbers with a digit count of 0 as zero.
    bn_ptr empty(bn_new(0));
    EXPECT_TRUE(bn_is_zero(empty.get()));
    EXPECT_EQ(hex(bn_ptr(bn_add(empty.get(), plain.get())).get()), "2a");
}

TEST(BignumEdge, Modpow) {
    auto m = from_hex("f123456789abcdef1");
    auto base = from_hex("123");
    EXPECT_EQ(hex(bn_ptr(modpow(base.get(), bn_zero, m.get())).get()), "1");
    // The base equals the modulus, so it reduces to 0 before any power is taken.
    EXPECT_EQ(hex(bn_ptr(modpow(m.get(), from_hex("5").get(), m.get())).get()), "0");
    // Every number is 0 modulo 1, so a result that starts from 1 still has to be reduced.
    EXPECT_EQ(hex(bn_ptr(modpow(base.get(), from_hex("5").get(), bn_one)).get()), "0");
    EXPECT_EQ(modpow(base.get(), bn_one, bn_zero), nullptr);  // refused, no division by zero
    // Even and odd moduli take different paths; both give 3^100 mod m.
    EXPECT_EQ(hex(bn_ptr(modpow(from_hex("3").get(), from_hex("64").get(), from_hex("10000000000000000").get())).get()),
              "d6947d55cf3813d1" /* pow(3, 100, 2**64) */);
}

TEST(BignumEdge, ModInverse) {
    // 3 * 5 = 15 = 2 * 7 + 1, so 5 is the inverse.
    EXPECT_EQ(hex(bn_ptr(bn_mod_inverse(from_hex("3").get(), from_hex("7").get())).get()), "5");
    EXPECT_EQ(hex(bn_ptr(bn_mod_inverse(from_hex("1").get(), from_hex("7").get())).get()), "1");
    // No inverse: refused instead of dividing by zero.
    EXPECT_EQ(bn_mod_inverse(bn_zero, from_hex("7").get()), nullptr);
    EXPECT_EQ(bn_mod_inverse(from_hex("6").get(), from_hex("9").get()), nullptr);
    EXPECT_EQ(bn_mod_inverse(from_hex("e").get(), from_hex("7").get()), nullptr);
}

TEST(BignumEdge, DecimalAndMasks) {
    EXPECT_EQ(bn_to_decimal(bn_ptr(bn_power_of_two(64)).get()), "18446744073709551616");
    EXPECT_EQ(bn_to_decimal(bn_zero), "0");
    // One digit and the terminating zero.
    EXPECT_EQ(bn_decimal_buffer_size(bn_zero), 2u);
    // All-ones numbers have the most digits for their bit count.
    for (size_t bits : {1, 3, 4, 10, 93, 332, 1000, 4096}) {
        bn_ptr p(bn_power_of_two(bits));
        // The mask covers all bits of p, one more than wanted, and the shift below drops the
        // extra. For bits = 3, p is 8, the mask 15 and the result 7.
        bn_ptr ones(bn_low_mask(p.get()));
        bn_ptr max(bn_shift_right(ones.get(), 1));  // bits ones
        std::string d = bn_to_decimal(max.get());
        // The buffer size is an upper bound that includes the terminating zero, so it may exceed
        // the need but never fall short: 10 ones make 1023, which needs 5.
        EXPECT_LE(d.size() + 1, bn_decimal_buffer_size(max.get())) << bits;
    }
    EXPECT_EQ(hex(bn_ptr(bn_low_mask(from_hex("5").get())).get()), "7");
    EXPECT_EQ(hex(bn_ptr(bn_low_mask(bn_zero)).get()), "0");
}

TEST(BignumEdge, InPlaceChanges) {
    // 2^32 in three 16-bit digits. The decrement has to borrow through both zero digits below the
    // top one.
    bn_ptr a(bn_from_bytes(std::vector<uint8_t>{1, 0, 0, 0, 0}));
    bn_decrement(a.get());
    EXPECT_EQ(hex(a.get()), "ffffffff");
    bn_set_bit(a.get(), 0, 0);
    // Bit 40 lies in the third digit, which is zero since the decrement. Setting it works because
    // the decrement left the digit count alone.
    bn_set_bit(a.get(), 40, 1);
    EXPECT_EQ(hex(a.get()), "100fffffffe");
    EXPECT_EQ(bn_get_bit(a.get(), 40), 1);
    // Reading past the top digit gives 0, as if the number went on in zeros; writing there ends
    // the process, as the last check expects.
    EXPECT_EQ(bn_get_bit(a.get(), 4000), 0);
    EXPECT_EQ(bn_get_byte(a.get(), 5), 1);
    EXPECT_EQ(bn_get_byte(a.get(), 500), 0);
    // The first bit beyond the stored digits. EXPECT_DEATH runs the call in a child process, so
    // this test's own number is not touched, and the empty pattern accepts any message.
    EXPECT_DEATH(bn_set_bit(a.get(), 16 * a.get()[0], 1), "");
}

TEST(BignumEdge, ZeroDivisorRefused) {
    auto a = from_hex("123456789");
    EXPECT_EQ(bn_mod(a.get(), bn_zero), nullptr);
    EXPECT_EQ(bn_div(a.get(), bn_zero), nullptr);
    EXPECT_EQ(bn_mod_mul(a.get(), a.get(), bn_zero), nullptr);
    // The result is a plain integer with no null to signal refusal, so a zero divisor yields 0.
    EXPECT_EQ(bn_mod_uint16(a.get(), 0), 0);
    bn_ptr r(bn_new(1)), q(bn_new(3));
    bn_divmod(a.get(), bn_zero, r.get(), q.get());
    // bn_divmod returns nothing to check, so the refusal is seen in both outputs reading as zero.
    EXPECT_TRUE(bn_is_zero(r.get()) && bn_is_zero(q.get()));
    // Zero is a valid operand for gcd, since every number divides 0; the result is the other
    // operand.
    EXPECT_EQ(bn_to_hex(bn_ptr(bn_gcd(a.get(), bn_zero)).get()), "123456789");
}

TEST(BignumEdge, SubRefusesNegative) {
    // These numbers have no sign, so a difference below zero is reported as null.
    EXPECT_EQ(bn_sub(from_hex("5").get(), from_hex("6").get()), nullptr);
    // The borrow runs from the top digit of 2^64 through all four zero digits below it.
    EXPECT_EQ(hex(bn_ptr(bn_sub(from_hex("10000000000000000").get(), bn_one)).get()), "ffffffffffffffff");
}

}  // namespace
