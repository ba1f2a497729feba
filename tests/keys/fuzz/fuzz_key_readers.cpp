// libFuzzer harness for every key file reader: each input is written to a
// file and handed to all of them. Built only on request, with clang:
//   cmake -S . -B build-fuzz -G Ninja -DKV_FUZZ=ON -DCMAKE_C_COMPILER=clang \
//     -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
//     -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link,address,undefined"
//   cmake --build build-fuzz --target fuzz_key_readers
//   build-fuzz/bin/fuzz_key_readers -max_total_time=600 CORPUS tests/data/keys
// Crashing inputs go to tests/data/keys as regression fixtures.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "keys/fuzz/read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/kv-fuzz-key-" + std::to_string(getpid());
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    kvtest::read_with_every_reader(path);
    return 0;
}
