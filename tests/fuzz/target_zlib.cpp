// The inflater: one stream fed as packets; a failure ends the stream.
#include <algorithm>

#include "crypto/compress.h"
#include "fuzz_registry.h"

KV_FUZZ_TARGET(zlib_inflate) {
    void* z = kv::ssh_zlib.new_decompressor();
    kv::secret_bytes out;
    // The first byte sets the packet size, so packet edges move with the input.
    size_t piece = size ? 1 + data[0] : 1, at = size ? 1 : 0;
    while (at < size) {
        size_t n = std::min(piece, size - at);
        if (!kv::ssh_zlib.decompress(z, data + at, n, out)) break;
        at += n;
    }
    kv::ssh_zlib.free_decompressor(z);
}
