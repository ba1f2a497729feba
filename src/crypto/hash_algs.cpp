// One-shot digests and the hash_alg records (heap-held states for the
// exchange hash).
#include "common/alloc.h"
#include "common/wipe.h"
#include "crypto/ctx_alloc.h"
#include "crypto/digest_traits.h"
#include "crypto/hash.h"

namespace kv {

namespace {

// Offers each digest in two forms built from one set of templates parameterised by a traits type.
// The record form keeps its state on the heap behind a void pointer, which goes through start, any
// number of updates and one finish that ends its life. The one-shot form runs the same sequence on
// a stack state.
template <class D>
void* start() {
    void* s = new_wiped_ctx<typename D::state>();
    // A failed allocation is returned as null, so the caller must check it: update and finish
    // dereference the pointer.
    if (s) D::init(*static_cast<typename D::state*>(s));
    return s;
}

template <class D>
void update(void* ctx, const void* data, size_t len) {
    D::update(*static_cast<typename D::state*>(ctx), data, len);
}

// The digest's own final wipes the state.
template <class D>
void finish(void* ctx, uint8_t* out) {
    D::final(*static_cast<typename D::state*>(ctx), out);
    safefree(ctx);
}

// Function pointers and sizes come from the same D, so a record cannot pair one digest's state
// with another's length.
template <class D>
constexpr hash_alg make(const char* display_name) {
    return {start<D>, update<D>, finish<D>, int32_t(D::len), display_name, int32_t(D::block)};
}

template <class D>
void oneshot(const void* data, size_t len, uint8_t* out) {
    typename D::state s;
    D::init(s);
    D::update(s, data, len);
    D::final(s, out);
}

}  // namespace

void sha1_digest(const void* data, size_t len, uint8_t out[20]) { oneshot<digest::sha1>(data, len, out); }
void sha256_digest(const void* data, size_t len, uint8_t out[32]) { oneshot<digest::sha256>(data, len, out); }
void sha384_digest(const void* data, size_t len, uint8_t out[48]) { oneshot<digest::sha384>(data, len, out); }
void sha512_digest(const void* data, size_t len, uint8_t out[64]) { oneshot<digest::sha512>(data, len, out); }
void md5_digest(const void* data, size_t len, uint8_t out[16]) { oneshot<digest::md5>(data, len, out); }

const hash_alg ssh_sha1 = make<digest::sha1>("SHA-1");
const hash_alg ssh_sha256 = make<digest::sha256>("SHA-256");
const hash_alg ssh_sha384 = make<digest::sha384>("SHA-384");
const hash_alg ssh_sha512 = make<digest::sha512>("SHA-512");

}  // namespace kv
