/*
 * Cuts 64-bit monotonic milliseconds to 32 bits, which wrap after about 49.7 days.
 */
#include "platform/tick.h"

#include <ctime>

namespace kv {

uint32_t tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

}  // namespace kv
