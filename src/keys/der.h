// The little of ASN.1 DER the PEM key formats need: element headers read with
// every length checked against the bytes that are there, and written in the
// shortest form.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wipe.h"

namespace kv {

struct der_element {
    int id_class = 0;          // top three bits of the first byte
    unsigned tag = 0;
    const uint8_t* content = nullptr;
    size_t length = 0;
};

class der_reader {
public:
    der_reader(const uint8_t* p, size_t len) : p_(p), len_(len) {}
    // Next element; false (nothing consumed) when its header or its content
    // runs past the end.
    [[nodiscard]] bool next(der_element& e);
    size_t remaining() const { return len_ - pos_; }

private:
    const uint8_t* p_;
    size_t len_;
    size_t pos_ = 0;
};

// Bytes of the header for a tag below 31 and a content length.
size_t der_header_length(unsigned tag, size_t length);
void der_put_header(secret_bytes& out, int id_class, unsigned tag, size_t length);

}  // namespace kv
