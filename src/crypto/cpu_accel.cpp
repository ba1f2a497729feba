// CPU feature detection, done once, and the process-wide portable switch.
#include "crypto/cpu_accel.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/accel_x86.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kv {

namespace {

#if defined(__x86_64__)
struct cpuid_bits {
    bool aesni = false, sha = false;
    cpuid_bits() {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        const bool sse41 = c & (1u << 19), ssse3 = c & (1u << 9), aes = c & (1u << 25);
        aesni = aes && sse41;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) sha = (b & (1u << 29)) && sse41 && ssse3;
    }
};

const cpuid_bits& cpu() {
    static const cpuid_bits bits;
    return bits;
}
#endif

bool portable_from_env() {
    const char* v = std::getenv("KV_CRYPTO_PORTABLE");
    return v && std::strcmp(v, "1") == 0;
}

std::atomic<bool>& forced_portable() {
    static std::atomic<bool> forced(portable_from_env());
    return forced;
}

}  // namespace

#if defined(__x86_64__)
namespace x86 {
bool cpu_has_aesni() { return cpu().aesni; }
bool cpu_has_sha() { return cpu().sha; }
}  // namespace x86
#endif

crypto_accel crypto_accel_available() {
#if defined(__x86_64__)
    return {x86::cpu_has_aesni(), x86::cpu_has_sha()};
#else
    return {false, false};
#endif
}

crypto_accel crypto_accel_active() {
    if (forced_portable().load(std::memory_order_relaxed)) return {false, false};
    return crypto_accel_available();
}

void crypto_force_portable(bool portable) { forced_portable().store(portable, std::memory_order_relaxed); }

}  // namespace kv
