// The SSH-1 CRC-32 and the CRC-compensation attack detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crc32.h"
#include "crypto/ssh1_attack.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t crc_of(const std::string& s) { return kv::ssh1_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Ssh1Crc32, KnownValues) {
    // Starts from 0 with no final inversion; the zip CRC of "123456789" is
    // 0xCBF43926, reached from all ones with a final inversion.
    struct { const char* in; uint32_t crc; } cases[] = {
        {"", 0},
        {"abc", 0xCA6598D0},
        {"a", 0x3AB551CE},
        {"123456789", 0x2DFD2D88},
    };
    for (auto& c : cases) EXPECT_EQ(crc_of(c.in), c.crc) << c.in;
    const std::string check = "123456789";
    EXPECT_EQ(kv::crc32_accumulate(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(check.data()), 9) ^ 0xFFFFFFFF,
              0xCBF43926u);
}

TEST(Ssh1Crc32, AccumulatesAcrossSplits) {
    const std::string s = "The quick brown fox jumps over the lazy dog";
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t cut = 0; cut <= s.size(); cut++)
        EXPECT_EQ(kv::crc32_accumulate(kv::crc32_accumulate(0, p, cut), p + cut, s.size() - cut), crc_of(s));
}

struct detector {
    kv::crc_attack_detector* d = kv::crc_attack_detector_new();
    ~detector() { kv::crc_attack_detector_free(d); }
    int operator()(const bytes& b) { return kv::detect_attack(d, b.data(), b.size()); }
};

// n distinct blocks (block i starts with i, so none repeats).
bytes distinct_blocks(size_t n, uint32_t salt = 0) {
    bytes b(n * 8);
    for (size_t i = 0; i < n; i++) {
        uint32_t v = uint32_t(i) * 2654435761u ^ salt;
        for (int k = 0; k < 4; k++) b[i * 8 + size_t(k)] = uint8_t(v >> (24 - 8 * k));
        b[i * 8 + 4] = uint8_t(i), b[i * 8 + 5] = uint8_t(i >> 8), b[i * 8 + 6] = 0x5A, b[i * 8 + 7] = uint8_t(salt);
    }
    return b;
}

void set_block(bytes& b, size_t i, const uint8_t s[8]) { std::memcpy(&b[i * 8], s, 8); }

// The weakness test's value when blocks at `where` equal the tested one.
uint32_t weakness(size_t nblocks, const std::vector<size_t>& where) {
    bytes msg(nblocks * 8, 0);
    for (size_t i : where) msg[i * 8] = 1;
    return kv::ssh1_crc32(msg.data(), msg.size());
}

// Blocks whose equal copies cancel out of the CRC: the value is linear in the
// positions, so any 33 positions hold a subset that sums to zero.
std::vector<size_t> cancelling_positions(size_t nblocks) {
    std::vector<std::pair<uint32_t, uint64_t>> basis;  // value, positions used
    for (size_t i = 0; i < nblocks && i < 64; i++) {
        uint32_t v = weakness(nblocks, {i});
        uint64_t used = uint64_t(1) << i;
        for (auto& [bv, bu] : basis)
            if ((v ^ bv) < v) v ^= bv, used ^= bu;
        if (v == 0) {
            std::vector<size_t> out;
            for (size_t k = 0; k < 64; k++)
                if (used >> k & 1) out.push_back(k);
            return out;
        }
        basis.push_back({v, used});
        std::sort(basis.begin(), basis.end(), [](auto& a, auto& b) { return a.first > b.first; });
    }
    return {};
}

const uint8_t forged[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};

TEST(CrcAttackDetector, TwoEqualBlocksAreNotAnAttack) {
    EXPECT_EQ(weakness(2, {0, 1}), 0x62C2910Fu);
    detector d;
    bytes b(16, 0x41);
    EXPECT_EQ(d(b), 0);
}

TEST(CrcAttackDetector, NoRepeatedBlockIsNeverReported) {
    detector d;
    for (size_t n : {0u, 1u, 7u, 8u, 100u, 4096u, 32768u}) EXPECT_EQ(d(distinct_blocks(n)), 0) << n;
}

TEST(CrcAttackDetector, ShortPacketsWithRepeatsAreClean) {
    // Up to 7 blocks take the direct comparison; no such packet can cancel.
    detector d;
    for (size_t n = 2; n <= 7; n++) {
        bytes b = distinct_blocks(n);
        for (size_t i = 0; i < n; i += 2) set_block(b, i, forged);
        EXPECT_EQ(d(b), 0) << n;
        bytes all(n * 8, 0x33);
        EXPECT_EQ(d(all), 0) << n;
    }
}

TEST(CrcAttackDetector, DetectsCancellingInsertedBlocks) {
    detector d;
    for (size_t n : {40u, 64u}) {
        auto pos = cancelling_positions(n);
        ASSERT_GE(pos.size(), 2u);
        ASSERT_EQ(weakness(n, pos), 0u);
        bytes b = distinct_blocks(n, 0x77);
        for (size_t i : pos) set_block(b, i, forged);
        EXPECT_EQ(d(b), 1) << n;
        // One copy fewer no longer cancels.
        bytes c = distinct_blocks(n, 0x77);
        for (size_t k = 1; k < pos.size(); k++) set_block(c, pos[k], forged);
        EXPECT_EQ(d(c), weakness(n, {pos.begin() + 1, pos.end()}) == 0 ? 1 : 0) << n;
    }
}

TEST(CrcAttackDetector, LargestPacketOfEqualBlocksThenASmallOne) {
    detector d;
    const size_t n = kv::ssh1_attack_max_blocks;
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; i++) all[i] = i;
    EXPECT_EQ(d(bytes(n * 8, 0x42)), weakness(n, all) == 0 ? 1 : 0);
    // The grown table serves later packets.
    auto pos = cancelling_positions(48);
    bytes b = distinct_blocks(48, 3);
    for (size_t i : pos) set_block(b, i, forged);
    EXPECT_EQ(d(b), 1);
}

TEST(CrcAttackDetector, RefusesLengthsOutsideTheContract) {
    detector d;
    EXPECT_EQ(d(bytes(12)), -1);
    EXPECT_EQ(d(bytes(kv::ssh1_attack_max_blocks * 8 + 8)), -1);
    EXPECT_EQ(d(distinct_blocks(kv::ssh1_attack_max_blocks)), 0);
}

}  // namespace
