/*
 * Checks that requests which overflow or exceed 2147483647 bytes return null and call the
 * installed out-of-memory handler, and that wiping a secret string empties it.
 */
#include <gtest/gtest.h>

#include "common/alloc.h"
#include "common/wipe.h"

using namespace kv;

namespace {
int g_oom_calls = 0;
void count_oom() { g_oom_calls++; }
}  // namespace

TEST(Alloc, OverflowAndLimitFailThroughTheHandler) {
    set_out_of_memory_handler(count_oom);
    g_oom_calls = 0;
    EXPECT_EQ(safemalloc(size_t(1) << 40, size_t(1) << 40), nullptr);  // wraps
    EXPECT_EQ(safemalloc(2147483648u, 1), nullptr);                     // above the limit
    EXPECT_EQ(g_oom_calls, 2);
    void* p = safemalloc(0, 16);  // at least one byte
    EXPECT_NE(p, nullptr);
    safefree(p);
    safefree(nullptr);
    EXPECT_TRUE(alloc_size_ok(2147483647u, 1));
    EXPECT_FALSE(alloc_size_ok(2147483648u, 1));
    // Uninstalls the counter, so that a failed allocation in a later test does not call it.
    set_out_of_memory_handler(nullptr);
}

TEST(Wipe, SecretStringClearsItsBuffer) {
    secret_string s("hunter2");
    s.wipe();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.c_str()[0], '\0');
}
