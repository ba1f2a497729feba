// Which paths the block ciphers and digests take: the CPU's AES and SHA
// instructions where it has them (x86-64: AES-NI with SSE4.1, the SHA
// extensions with SSE4.1, PCLMULQDQ for GHASH, AVX2 for ChaCha20 and Poly1305, MULX and ADX for P-256), the portable code everywhere else. Both give the
// same bytes; only the speed differs.
//
// The CPU is asked once per process. KV_CRYPTO_PORTABLE=1 in the environment
// at that moment keeps the portable code (to compare or to rule the fast
// paths out when hunting a fault).
#pragma once

namespace kv {

struct crypto_accel {
    bool aes;      // AES rounds (aes_setup picks the block routines)
    bool sha;      // SHA-1 and SHA-256 compression
    bool clmul;    // GHASH multiplies (PCLMULQDQ)
    bool chacha;   // ChaCha20 eight blocks and Poly1305 four at a time (AVX2)
    bool mulx;     // P-256 field products (MULX with ADCX/ADOX)
};

// What this CPU offers, regardless of the environment or the hook below.
crypto_accel crypto_accel_available();

// The paths in use now.
crypto_accel crypto_accel_active();

// Test and benchmark hook for the whole process: true forces the portable
// code, false goes back to what the CPU offers. AES contexts keep the path
// they were set up with; digests follow the hook at the next update.
void crypto_force_portable(bool portable);

}  // namespace kv
