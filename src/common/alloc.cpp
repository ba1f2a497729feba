/*
 * Checks count times size against max_allocation before the C heap is called; a refused product
 * and a failed malloc or realloc both end in report_oom, which runs the installed handler, if
 * there is one, and yields nullptr.
 */
#include "common/alloc.h"

#include <cstdlib>

namespace kv {

namespace {
out_of_memory_handler g_oom = nullptr;

void* report_oom() {
    if (g_oom) g_oom();
    return nullptr;
}
}  // namespace

bool alloc_size_ok(size_t count, size_t size, size_t* total) {
    // Dividing keeps the product from wrapping: with size 16 the largest count let through is
    // 134217727.
    if (size && count > max_allocation / size) return false;
    size_t t = count * size;
    if (t > max_allocation) return false;
    if (total) *total = t;
    return true;
}

void* safemalloc(size_t count, size_t size) {
    size_t total;
    if (!alloc_size_ok(count, size, &total)) return report_oom();
    void* p = std::malloc(total ? total : 1);
    return p ? p : report_oom();
}

void* saferealloc(void* p, size_t count, size_t size) {
    size_t total;
    if (!alloc_size_ok(count, size, &total)) return report_oom();
    void* q = p ? std::realloc(p, total ? total : 1) : std::malloc(total ? total : 1);
    // After a failure the old block p is still allocated and still the caller's.
    return q ? q : report_oom();
}

void safefree(void* p) {
    if (p) std::free(p);
}

void set_out_of_memory_handler(out_of_memory_handler h) { g_oom = h; }

}  // namespace kv
