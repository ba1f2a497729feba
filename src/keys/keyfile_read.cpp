#include "keys/keyfile_read.h"

#include <cstdio>

namespace kv {

bool read_whole_file(const std::string& path, secret_bytes& out, size_t limit) {
    out.clear();
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return false;
    uint8_t chunk[4096];
    size_t n;
    bool ok = true;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) {
        if (out.size() + n > limit) n = limit - out.size();
        out.insert(out.end(), chunk, chunk + n);
        if (out.size() >= limit) break;
    }
    if (std::ferror(fp)) ok = false;
    std::fclose(fp);
    smemclr(chunk, sizeof chunk);
    return ok;
}

}  // namespace kv
