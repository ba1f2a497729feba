/*
 * Decodes and encodes the big-endian fields of SSH packets over a flat byte range. On the reading
 * side the fixed-size getters and get_bytes check the bytes left before moving the position, and
 * the string and mpint getters are built on them, so a failure at any level ends in the same
 * sticky failed flag. Views handed out point into the source and last only as long as it does. On
 * the writing side everything is appended to one growing buffer, and only string_append goes back
 * to change bytes already written.
 */
#include "common/wire.h"

#include <cstring>

#include "common/bytes.h"

namespace kv {

bool wire_reader::get_u8(uint8_t& v) {
    v = 0;
    if (remaining() < 1) return fail();
    v = p_[pos_++];
    return true;
}

bool wire_reader::get_bool(bool& v) {
    uint8_t b;
    bool ok = get_u8(b);
    v = ok && b != 0;
    return ok;
}

bool wire_reader::get_u32(uint32_t& v) {
    v = 0;
    if (remaining() < 4) return fail();
    v = get_u32_be(p_ + pos_);
    pos_ += 4;
    return true;
}

bool wire_reader::get_u64(uint64_t& v) {
    v = 0;
    if (remaining() < 8) return fail();
    v = get_u64_be(p_ + pos_);
    pos_ += 8;
    return true;
}

bool wire_reader::get_bytes(size_t n, const uint8_t*& out) {
    out = nullptr;
    if (remaining() < n) return fail();
    out = p_ + pos_;
    pos_ += n;
    return true;
}

bool wire_reader::get_bytes(size_t n, std::span<const uint8_t>& out) {
    const uint8_t* p;
    out = {};
    if (!get_bytes(n, p)) return false;
    out = {p, n};
    return true;
}

bool wire_reader::get_string(std::span<const uint8_t>& out) {
    out = {};
    uint32_t n;
    if (!get_u32(n)) return false;
    // The four length bytes are already consumed here, so the position stays just past them.
    if (n & 0x80000000u) return fail();
    return get_bytes(n, out);
}

bool wire_reader::get_string(std::string_view& out) {
    std::span<const uint8_t> s;
    bool ok = get_string(s);
    out = ok ? std::string_view(reinterpret_cast<const char*>(s.data()), s.size()) : std::string_view();
    return ok;
}

bool wire_reader::get_mpint(std::span<const uint8_t>& magnitude) {
    magnitude = {};
    std::span<const uint8_t> s;
    if (!get_string(s)) return false;
    // The top bit of the first byte is the sign: 00 80 is 128 and yields 80, while a lone 80 is
    // negative.
    if (!s.empty() && (s[0] & 0x80)) return fail();
    size_t i = 0;
    while (i < s.size() && s[i] == 0) i++;
    magnitude = s.subspan(i);
    return true;
}

bool wire_reader::skip(size_t n) {
    if (remaining() < n) return fail();
    pos_ += n;
    return true;
}

void wire_writer::put_u32(uint32_t v) {
    uint8_t b[4];
    put_u32_be(b, v);
    buf_.insert(buf_.end(), b, b + 4);
}

void wire_writer::put_u64(uint64_t v) {
    uint8_t b[8];
    put_u64_be(b, v);
    buf_.insert(buf_.end(), b, b + 8);
}

void wire_writer::put_bytes(const void* data, size_t n) {
    if (!n) return;
    // Grown, then copied in one go: an insert through the wiping allocator
    // copies a byte at a time.
    size_t at = buf_.size();
    // The resize may move the buffer, so data must not point into it.
    buf_.resize(at + n);
    std::memcpy(buf_.data() + at, data, n);
}

void wire_writer::put_string(const void* data, size_t n) {
    put_u32(uint32_t(n));
    put_bytes(data, n);
}

void wire_writer::put_mpint(const uint8_t* m, size_t n) {
    while (n && *m == 0) { m++; n--; }
    // Without the extra zero, magnitude 80 would read back as negative; it goes out as length 2,
    // then 00 80.
    bool pad = n && (m[0] & 0x80);
    put_u32(uint32_t(n + (pad ? 1 : 0)));
    if (pad) put_u8(0);
    put_bytes(m, n);
}

size_t wire_writer::string_start() {
    size_t mark = buf_.size();
    put_u32(0);
    return mark;
}

void wire_writer::string_append(size_t mark, const void* data, size_t n) {
    put_bytes(data, n);
    // The length covers everything since the mark, so nothing else may be written between appends.
    // With mark 0, appending 3 and then 2 bytes gives size 9 and length 5.
    put_u32_be(buf_.data() + mark, uint32_t(buf_.size() - mark - 4));
}

}  // namespace kv
