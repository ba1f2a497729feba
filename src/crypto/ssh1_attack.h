// Detector of the CRC-compensation attack on SSH-1 (blocks inserted so that
// the CRC-32 still matches). The SSH-1 packet reader runs it over every
// received packet, still encrypted, once encryption is on.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr size_t ssh1_attack_block = 8;
constexpr size_t ssh1_attack_max_blocks = 32768;  // 262144 bytes

struct crc_attack_detector;

crc_attack_detector* crc_attack_detector_new();
void crc_attack_detector_free(crc_attack_detector* d);

// 1 attack, 0 none. -1 when len is not a multiple of 8 or above 262144: the
// packet reader must refuse such lengths itself; never treat -1 as clean.
int detect_attack(crc_attack_detector* d, const uint8_t* buf, size_t len);

}  // namespace kv
