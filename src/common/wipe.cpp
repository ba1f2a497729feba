#include "common/wipe.h"

#include <cstring>

namespace kv {

void smemclr(void* p, size_t n) {
    if (!p || !n) return;
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
    // Keep the stores even under link-time optimisation.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace kv
