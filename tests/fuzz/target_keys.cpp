// Key files of every format. The last byte of an input is not part of the
// file: it picks the passphrase (its low two bits) and one reader to try
// besides those that recognition picks (the rest, an index into
// key_formats). Trying every reader with every passphrase parsed each input
// some forty times; this way the fuzzer still reaches them all, and learns
// which byte leads where.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_registry.h"
#include "keys/fuzz/read_all.h"

KV_FUZZ_TARGET(key_files) {
    if (size == 0) return;
    const uint8_t choice = data[--size];
    // In memory where there is a /dev/shm; one file for the process.
    static const std::string path =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kv-fuzz-key-" + std::to_string(getpid());
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return;
    bool written = std::fwrite(data, 1, size, fp) == size;
    if (std::fclose(fp) == 0 && written)
        kvtest::read_as_recognised(path, kvtest::fuzz_passphrases[choice & 3], size_t(choice >> 2));
    std::remove(path.c_str());
}
