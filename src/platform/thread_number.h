// A small per-process thread number: 1 for the first thread that asks, then
// 2, 3, ... in the order threads first ask.
#pragma once

namespace kv {
int thread_number();
}
