// Where a loaded module lives: the path of the shared object (or program)
// that holds a given address, found through dladdr.
#pragma once
#include <string>

namespace kv {
// Full path of the module containing addr; empty when unknown.
std::string module_path(const void* addr);
// Its directory (without a trailing "/"); empty when unknown.
std::string module_dir(const void* addr);
// The running program's own directory, from the kernel; empty when unknown.
std::string program_dir();
}
