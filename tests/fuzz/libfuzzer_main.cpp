// libFuzzer entry for the one target named by KV_FUZZ_NAME.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kvfuzz::fuzz_fn run = [] {
        for (const auto& t : kvfuzz::registry())
            if (std::strcmp(t.name, KV_FUZZ_NAME) == 0) return t.run;
        std::fprintf(stderr, "no fuzz target %s\n", KV_FUZZ_NAME);
        std::abort();
    }();
    run(data, size);
    return 0;
}
