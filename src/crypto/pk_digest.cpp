// The public-key code's view of the digests.
#include "crypto/pk_digest.h"

#include "crypto/hash.h"

namespace kv {

// Only the member chosen by kind_ is live; the constructor, update and final all switch on that
// same value.
struct pk_digest::state {
    union {
        sha1_state sha1;
        sha256_state sha256;
        sha512_state sha512;
        md5_state md5;
    };
};

size_t pk_hash_length(pk_hash h) {
    switch (h) {
    case pk_hash::sha1: return sha1_len;
    case pk_hash::sha256: return sha256_len;
    case pk_hash::sha512: return sha512_len;
    case pk_hash::md5: return md5_len;
    }
    return 0;
}

pk_digest::pk_digest(pk_hash h) : kind_(h), s_(new state) {
    switch (kind_) {
    case pk_hash::sha1: sha1_init(s_->sha1); break;
    case pk_hash::sha256: sha256_init(s_->sha256); break;
    case pk_hash::sha512: sha512_init(s_->sha512); break;
    case pk_hash::md5: md5_init(s_->md5); break;
    }
}

pk_digest::~pk_digest() {
    // Wiped before the memory is released; the size is that of the whole union, whichever digest
    // is in use.
    smemclr(s_, sizeof *s_);
    delete s_;
}

void pk_digest::update(const void* data, size_t len) {
    switch (kind_) {
    case pk_hash::sha1: sha1_update(s_->sha1, data, len); break;
    case pk_hash::sha256: sha256_update(s_->sha256, data, len); break;
    case pk_hash::sha512: sha512_update(s_->sha512, data, len); break;
    case pk_hash::md5: md5_update(s_->md5, data, len); break;
    }
}

void pk_digest::add_mpint(const_bignum a) {
    // The extra bit leaves room for a clear sign bit, as mpints are signed: an 8-bit 0x80 takes (8
    // + 8) / 8 = 2 bytes, a 7-bit 0x7f takes one.
    size_t n = (bn_bit_count(a) + 8) / 8;
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    update(len, 4);
    uint8_t chunk[64];
    for (size_t done = 0; done < n;) {
        size_t take = std::min(n - done, sizeof chunk);
        // Byte 0 is the least significant, so the index runs down from n - 1 across the chunks.
        for (size_t i = 0; i < take; i++) chunk[i] = bn_get_byte(a, n - 1 - done - i);
        update(chunk, take);
        done += take;
    }
    // The number may be secret, and its last bytes would otherwise stay on the stack.
    smemclr(chunk, sizeof chunk);
}

void pk_digest::final(uint8_t* out) {
    switch (kind_) {
    case pk_hash::sha1: sha1_final(s_->sha1, out); break;
    case pk_hash::sha256: sha256_final(s_->sha256, out); break;
    case pk_hash::sha512: sha512_final(s_->sha512, out); break;
    case pk_hash::md5: md5_final(s_->md5, out); break;
    }
}

void pk_digest_of(pk_hash h, const void* data, size_t len, uint8_t* out) {
    pk_digest d(h);
    d.update(data, len);
    d.final(out);
}

}  // namespace kv
