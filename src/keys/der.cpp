/*
 * Walks DER elements in a byte range and produces their headers. The reader parses on a local
 * position and stores it back last; the element it fills points into the input, so that buffer
 * must outlive it.
 */
#include "keys/der.h"

namespace kv {

bool der_reader::next(der_element& e) {
    size_t pos = pos_;
    if (pos >= len_) return false;
    uint8_t id = p_[pos++];
    e.id_class = id & 0xE0;
    e.tag = id & 0x1F;
    if (e.tag == 0x1F) {
        // Multi-byte tag numbers: seven bits per byte, top bit means more.
        e.tag = 0;
        uint8_t b;
        do {
            // Testing before the shift keeps the tag within 24 bits; the bytes 0x81 0x00 give 1 <<
            // 7 | 0 = 128.
            if (pos >= len_ || e.tag > (0xFFFFFFu >> 7)) return false;
            b = p_[pos++];
            e.tag = e.tag << 7 | (b & 0x7F);
        } while (b & 0x80);
    }
    if (pos >= len_) return false;
    uint8_t first = p_[pos++];
    size_t length = first;
    if (first & 0x80) {
        size_t n = first & 0x7F;
        // The indefinite form (n = 0) has no place in DER.
        if (n == 0 || n > sizeof(uint32_t) || n > len_ - pos) return false;
        length = 0;
        for (size_t i = 0; i < n; i++) length = length << 8 | p_[pos++];
    }
    // Subtracting avoids the wrap that pos + length could have.
    if (length > len_ - pos) return false;
    e.content = p_ + pos;
    e.length = length;
    pos_ = pos + length;
    return true;
}

// Must agree with der_put_header: a length of 300 takes two length bytes after the count byte, 4
// in all.
size_t der_header_length(unsigned, size_t length) {
    size_t n = 2;
    if (length >= 128)
        for (size_t l = length; l; l >>= 8) n++;
    return n;
}

void der_put_header(secret_bytes& out, int id_class, unsigned tag, size_t length) {
    out.push_back(uint8_t(id_class | (tag & 0x1F)));
    if (length < 128) {
        out.push_back(uint8_t(length));
        return;
    }
    int n = 0;
    for (size_t l = length; l; l >>= 8) n++;
    out.push_back(uint8_t(0x80 | n));
    for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(length >> (8 * i)));
}

}  // namespace kv
