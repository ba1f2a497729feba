/*
 * Numbers threads from one atomic counter; each keeps its number in thread-local storage.
 */
#include "platform/thread_number.h"

#include <atomic>

namespace kv {

int thread_number() {
    static std::atomic<int> next{1};
    thread_local int mine = next.fetch_add(1);
    return mine;
}

}  // namespace kv
