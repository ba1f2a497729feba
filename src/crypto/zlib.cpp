// The "zlib" comp_alg record.
#include "crypto/compress.h"
#include "crypto/zlib_internal.h"

namespace kv {

namespace z = zlib_detail;

namespace {

// Allocation does not throw: null comes back when memory runs out, and free_comp accepts null.
void* new_comp() { return z::new_compressor(); }
void free_comp(void* c) { z::free_compressor(static_cast<z::compressor*>(c)); }
// Compression has no failure to report, hence the constant true; decomp passes on the result of
// its decoder.
bool comp(void* c, const uint8_t* in, size_t len, secret_bytes& out) {
    z::compress(static_cast<z::compressor*>(c), in, len, out);
    return true;
}
void* new_decomp() { return z::new_decompressor(); }
void free_decomp(void* d) { z::free_decompressor(static_cast<z::decompressor*>(d)); }
bool decomp(void* d, const uint8_t* in, size_t len, secret_bytes& out) {
    return z::decompress(static_cast<z::decompressor*>(d), in, len, out);
}
// Returns the bytes the next call puts before its first stored data, 7 on a fresh stream.
int disable(void* c) { return z::disable_compression(static_cast<z::compressor*>(c)); }

}  // namespace

const comp_alg ssh_zlib = {
    "zlib", new_comp, free_comp, comp, new_decomp, free_decomp, decomp, disable, "zlib (RFC1950)",
};
// Differs from ssh_zlib only in the name and the last flag; both share one implementation.
const comp_alg ssh_zlib_openssh = {
    "zlib@openssh.com", new_comp, free_comp, comp, new_decomp, free_decomp, decomp, disable, "zlib (RFC1950)",
    true,
};

// The pointer must come from new_decomp; a compressor would be miscast unnoticed.
void zlib_set_output_limit(void* decompressor, size_t limit) {
    z::set_output_limit(static_cast<z::decompressor*>(decompressor), limit);
}

const char* zlib_last_error(const void* decompressor) {
    return z::last_error(static_cast<const z::decompressor*>(decompressor));
}

}  // namespace kv
