// The SSH-1 packet checksum: the reflected CRC-32 of ISO 3309 (polynomial
// 0xEDB88320) starting from 0 with no final inversion. This is not the zip
// CRC-32, which starts from and ends with all ones.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

// crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF] for each byte.
uint32_t crc32_accumulate(uint32_t crc, const uint8_t* p, size_t len);
// crc32_accumulate(0, ...): "abc" gives 0xCA6598D0.
uint32_t ssh1_crc32(const uint8_t* p, size_t len);

}  // namespace kv
