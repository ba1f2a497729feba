// Preconditions of the cipher routines. Callers guarantee them (the packet
// layer passes whole blocks, key sizes come from the records), so a failure
// is a bug: it names the routine and the condition and aborts, in every build.
#pragma once

namespace kv {

[[noreturn]] void crypto_assert_failed(const char* routine, const char* condition);

}  // namespace kv

#define KV_CRYPTO_ASSERT(cond, routine) \
    ((cond) ? void(0) : ::kv::crypto_assert_failed(routine, #cond))
