/*
 * Prints the failed condition to stderr and aborts, so callers need no error path.
 */
#include "crypto/check.h"

#include <cstdio>
#include <cstdlib>

namespace kv {

void crypto_assert_failed(const char* routine, const char* condition) {
    std::fprintf(stderr, "%s: assertion \"%s\" failed\n", routine, condition);
    std::abort();
}

}  // namespace kv
