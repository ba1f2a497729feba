// Whether this test binary (and so the programs built with it) runs under a
// sanitizer that reserves a large address space and slows everything down:
// address-space limits and core dumps do not work there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_UNDER_SANITIZER 1
#endif
#endif

namespace kvtest {
#ifdef KV_UNDER_SANITIZER
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
}  // namespace kvtest
