/*
 * Computes a table-driven CRC one byte at a time; the 256-entry table is built at compile time,
 * and a message can be fed in pieces by passing each result back in as the next crc.
 */
#include "crypto/crc32.h"

#include <array>

namespace kv {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

}  // namespace

uint32_t crc32_accumulate(uint32_t crc, const uint8_t* p, size_t len) {
    for (size_t i = 0; i < len; i++) crc = (crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFF];
    return crc;
}

uint32_t ssh1_crc32(const uint8_t* p, size_t len) { return crc32_accumulate(0, p, len); }

}  // namespace kv
