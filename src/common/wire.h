// SSH wire encoding (RFC 4251): uint32, uint64, boolean, string, mpint.
//
// wire_reader reads from a byte range it does not own. Every get checks the
// bounds first and never reads past the end. A failed get returns false, sets
// the value to zero/empty and marks the reader failed(), so a parser may run a
// sequence of gets and check failed() once. Positions follow the packet
// layer's rules: a uint32 with fewer than 4 bytes left consumes nothing; a
// string whose length runs past the end consumes just its 4 length bytes.
//
// wire_writer appends to a buffer that wipes itself (packets carry passwords).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/wipe.h"

namespace kv {

class wire_reader {
public:
    wire_reader() = default;
    wire_reader(const void* data, size_t len) : p_(static_cast<const uint8_t*>(data)), len_(len) {}
    explicit wire_reader(std::span<const uint8_t> s) : wire_reader(s.data(), s.size()) {}
    explicit wire_reader(std::string_view s) : wire_reader(s.data(), s.size()) {}

    [[nodiscard]] bool get_u8(uint8_t& v);
    [[nodiscard]] bool get_bool(bool& v);  // any non-zero byte is true
    [[nodiscard]] bool get_u32(uint32_t& v);
    [[nodiscard]] bool get_u64(uint64_t& v);
    // n raw bytes, pointing into the source.
    [[nodiscard]] bool get_bytes(size_t n, const uint8_t*& out);
    [[nodiscard]] bool get_bytes(size_t n, std::span<const uint8_t>& out);
    // A string field; refuses a length with the top bit set.
    [[nodiscard]] bool get_string(std::span<const uint8_t>& out);
    [[nodiscard]] bool get_string(std::string_view& out);
    // An mpint field as its unsigned big-endian magnitude with leading zero
    // bytes removed (zero is empty). Negative numbers are refused.
    [[nodiscard]] bool get_mpint(std::span<const uint8_t>& magnitude);
    [[nodiscard]] bool skip(size_t n);

    size_t remaining() const { return len_ - pos_; }
    size_t position() const { return pos_; }
    bool at_end() const { return pos_ == len_; }
    bool failed() const { return failed_; }
    const uint8_t* cursor() const { return p_ + pos_; }
    std::span<const uint8_t> rest() const { return {p_ + pos_, len_ - pos_}; }

private:
    bool fail() { failed_ = true; return false; }
    const uint8_t* p_ = nullptr;
    size_t len_ = 0;
    size_t pos_ = 0;
    bool failed_ = false;
};

class wire_writer {
public:
    wire_writer() = default;

    void put_u8(uint8_t v) { buf_.push_back(v); }
    void put_bool(bool v) { buf_.push_back(v ? 1 : 0); }
    void put_u32(uint32_t v);
    void put_u64(uint64_t v);
    void put_bytes(const void* data, size_t n);
    void put_bytes(std::span<const uint8_t> s) { put_bytes(s.data(), s.size()); }
    void put_string(const void* data, size_t n);
    void put_string(std::span<const uint8_t> s) { put_string(s.data(), s.size()); }
    void put_string(std::string_view s) { put_string(s.data(), s.size()); }
    // An mpint from an unsigned big-endian magnitude: leading zeros dropped,
    // a zero byte added when the top bit is set, zero as the empty string.
    void put_mpint(const uint8_t* magnitude, size_t n);
    void put_mpint(std::span<const uint8_t> m) { put_mpint(m.data(), m.size()); }

    // A string built in pieces: start returns a mark; each append adds bytes
    // and rewrites the string's length.
    size_t string_start();
    void string_append(size_t mark, const void* data, size_t n);

    const uint8_t* data() const { return buf_.data(); }
    uint8_t* data() { return buf_.data(); }
    size_t size() const { return buf_.size(); }
    std::span<const uint8_t> bytes() const { return {buf_.data(), buf_.size()}; }
    secret_bytes& buffer() { return buf_; }
    void clear() { buf_.clear(); }

private:
    secret_bytes buf_;
};

}  // namespace kv
