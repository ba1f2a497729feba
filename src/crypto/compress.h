// Packet compression: the "zlib" method of the SSH transport (RFC 1950
// framing around Deflate, RFC 1951). Each call handles one packet payload as
// the next piece of one continuous stream per direction.
//
// The compressor sends fixed-code blocks and ends every packet with a partial
// flush (end of block, an empty fixed block, a new fixed block), so each
// packet decodes on its own arrival. The decompressor takes stored, fixed and
// dynamic blocks as any zlib peer sends them and refuses malformed data.
// Payloads carry passwords: both contexts wipe their windows when freed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wipe.h"

namespace kv {

struct comp_alg {
    const char* name;
    void* (*new_compressor)();
    void (*free_compressor)(void* ctx);
    // Replaces out with the compressed bytes of this payload; always true.
    bool (*compress)(void* ctx, const uint8_t* in, size_t len, secret_bytes& out);
    void* (*new_decompressor)();
    void (*free_decompressor)(void* ctx);
    // Replaces out with the decoded bytes; false on invalid data or when the
    // output would pass the context's limit (out is then empty). After a
    // failure the stream is broken: the connection must end.
    bool (*decompress)(void* ctx, const uint8_t* in, size_t len, secret_bytes& out);
    // Makes the next compress call send stored blocks and returns how many
    // bytes that call adds ahead of the data: 7 on the very first call, else
    // (pending bits + 10) / 8 + 4.
    int (*disable_compression)(void* ctx);
    const char* display_name;
    // OpenSSH's delayed form: the stream starts once user authentication
    // has succeeded, in both directions.
    bool delayed = false;
};

extern const comp_alg ssh_zlib;          // "zlib", "zlib (RFC1950)"
extern const comp_alg ssh_zlib_openssh;  // "zlib@openssh.com", delayed

// Largest output of one decompress call by default: room for the biggest
// SSH-1 packet; the SSH-2 layer may lower it.
constexpr size_t zlib_default_output_limit = 262144 + 1024;
void zlib_set_output_limit(void* decompressor, size_t limit);

// A short reason for the last failure of decompress ("" when none), for logs.
const char* zlib_last_error(const void* decompressor);

}  // namespace kv
