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
// The flags start out false, so a CPU that lacks a cpuid leaf, or the early return below, leaves
// the matching paths off.
struct cpuid_bits {
    bool aesni = false, sha = false, clmul = false, avx2 = false, mulx_adx = false;
    cpuid_bits() {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        const bool sse41 = c & (1u << 19), ssse3 = c & (1u << 9), aes = c & (1u << 25);
        const bool pclmul = c & (1u << 1), osxsave = c & (1u << 27), avx = c & (1u << 28);
        aesni = aes && sse41;
        clmul = pclmul && sse41 && ssse3;
        // AVX2 needs the OS to save the YMM state (XCR0 bits 1 and 2).
        bool ymm_saved = false;
        // xgetbv raises an invalid-opcode fault unless the OS has enabled it, which osxsave
        // reports, so that bit is tested before the instruction runs.
        if (osxsave && avx) {
            unsigned lo, hi;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            ymm_saved = (lo & 6) == 6;
        }
        // This call overwrites a to d, which is why the leaf 1 bits were copied into named flags
        // first.
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            sha = (b & (1u << 29)) && sse41 && ssse3;
            avx2 = (b & (1u << 5)) && ymm_saved;
            mulx_adx = (b & (1u << 8)) && (b & (1u << 19));
        }
    }
};

// Built on the first call, so other static initialisers, such as mulx_in_use below, get finished
// values whatever order they run in.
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
bool cpu_has_clmul() { return cpu().clmul; }
bool cpu_has_avx2() { return cpu().avx2; }
bool cpu_has_mulx_adx() { return cpu().mulx_adx; }
// A separate flag from forced_portable(), so both start from the environment and
// crypto_force_portable has to update the two together.
std::atomic<bool> mulx_in_use(cpu().mulx_adx && !portable_from_env());
}  // namespace x86
#endif

crypto_accel crypto_accel_available() {
#if defined(__x86_64__)
    return {x86::cpu_has_aesni(), x86::cpu_has_sha(), x86::cpu_has_clmul(), x86::cpu_has_avx2(),
            x86::cpu_has_mulx_adx()};
#else
    return {false, false, false, false, false};
#endif
}

crypto_accel crypto_accel_active() {
    if (forced_portable().load(std::memory_order_relaxed)) return {false, false, false, false, false};
    return crypto_accel_available();
}

// Passing false also overrides KV_CRYPTO_PORTABLE=1, since it replaces the value read from the
// environment.
void crypto_force_portable(bool portable) {
    forced_portable().store(portable, std::memory_order_relaxed);
#if defined(__x86_64__)
    x86::mulx_in_use.store(!portable && x86::cpu_has_mulx_adx(), std::memory_order_relaxed);
#endif
}

}  // namespace kv
