// The fuzz targets: each is a function over one input that must neither crash
// nor read outside what it was given, whatever the bytes. A target file
// registers its targets with KV_FUZZ_TARGET; the libFuzzer driver runs one by
// name, the replay test runs every registered one over its corpus, the saved
// crash inputs and a bounded number of mutations of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvfuzz {

using fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct fuzz_target {
    const char* name;
    fuzz_fn run;
};

inline std::vector<fuzz_target>& registry() {
    static std::vector<fuzz_target> targets;
    return targets;
}

struct registrar {
    registrar(const char* name, fuzz_fn fn) { registry().push_back({name, fn}); }
};

}  // namespace kvfuzz

#define KV_FUZZ_TARGET(name)                                                     \
    static void fuzz_##name(const uint8_t* data, size_t size);                   \
    static const kvfuzz::registrar fuzz_registrar_##name(#name, &fuzz_##name);   \
    static void fuzz_##name(const uint8_t* data, size_t size)
