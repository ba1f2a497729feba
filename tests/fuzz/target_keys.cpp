// Key files of every format: each input is written to a file and handed to
// every reader, without a passphrase and with one.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_registry.h"
#include "keys/fuzz/read_all.h"

KV_FUZZ_TARGET(key_files) {
    static const std::string path = "/tmp/kv-fuzz-key-" + std::to_string(getpid());
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    kvtest::read_with_every_reader(path);
    std::remove(path.c_str());
}
