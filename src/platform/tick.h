// The system's millisecond counter: CLOCK_MONOTONIC in milliseconds, kept as
// a wrapping 32-bit count. Differences are taken modulo 2^32.
#pragma once
#include <cstdint>

namespace kv {
uint32_t tick_ms();
}
