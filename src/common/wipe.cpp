#include "common/wipe.h"

#include <cstring>

namespace kv {

void smemclr(void* p, size_t n) {
    if (!p || !n) return;
    std::memset(p, 0, n);
    // The barrier tells the compiler the zeroed bytes may be read, so the
    // memset cannot be dropped as a dead store.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace kv
