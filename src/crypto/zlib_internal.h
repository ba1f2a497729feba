// The two halves of the zlib method behind the comp_alg record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wipe.h"

namespace kv::zlib_detail {

struct compressor;
compressor* new_compressor();
void free_compressor(compressor* c);
void compress(compressor* c, const uint8_t* in, size_t len, secret_bytes& out);
int disable_compression(compressor* c);

struct decompressor;
decompressor* new_decompressor();
void free_decompressor(decompressor* d);
bool decompress(decompressor* d, const uint8_t* in, size_t len, secret_bytes& out);
void set_output_limit(decompressor* d, size_t limit);
const char* last_error(const decompressor* d);

}  // namespace kv::zlib_detail
