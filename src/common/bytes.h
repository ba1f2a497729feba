// Endian helpers for fixed-width fields on the wire and in cipher blocks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

// Each byte is widened before its shift, because a uint8_t promotes to signed int, where 0x80
// shifted by 24 does not fit. Going byte by byte also frees p from any alignment: 12 34 56 78 hex
// reads as 0x12345678 on every host.
inline uint32_t get_u32_be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put_u32_be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
// The high half must be 64 bits wide before the shift; shifting a uint32_t by 32 is undefined.
inline uint64_t get_u64_be(const uint8_t* p) {
    return (uint64_t(get_u32_be(p)) << 32) | get_u32_be(p + 4);
}
inline void put_u64_be(uint8_t* p, uint64_t v) {
    put_u32_be(p, uint32_t(v >> 32)); put_u32_be(p + 4, uint32_t(v));
}
inline uint32_t get_u32_le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_u32_le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
// Promotion to int is enough here, since it holds every 16-bit result.
inline uint16_t get_u16_be(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline void put_u16_be(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline uint16_t get_u16_le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void put_u16_le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

}  // namespace kv
