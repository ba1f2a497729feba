#include "common/masked_secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kv {

namespace {

// The pad only hides bytes from a reader of memory; the kernel's generator
// is what it needs. A pad that cannot be had is a fault, not a clear copy.
void fill_pad(secret_bytes& pad) {
    size_t done = 0;
    while (done < pad.size()) {
        ssize_t n = getrandom(pad.data() + done, pad.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        done += size_t(n);
    }
}

}  // namespace

void masked_secret::clear() {
    masked_.clear();
    masked_.shrink_to_fit();  // the allocator wipes what it gets back
    delete pad_;
    pad_ = nullptr;
}

void masked_secret::assign(const char* data, size_t len) {
    clear();
    if (!len) return;
    pad_ = new secret_bytes(len);
    fill_pad(*pad_);
    masked_.resize(len);
    for (size_t i = 0; i < len; i++) masked_[i] = uint8_t(data[i]) ^ (*pad_)[i];
}

secret_string masked_secret::reveal() const {
    secret_string out;
    out.resize(masked_.size());
    for (size_t i = 0; i < masked_.size(); i++) out[i] = char(masked_[i] ^ (*pad_)[i]);
    return out;
}

bool masked_secret::reveal_into(char* out, size_t size) const {
    if (size < masked_.size() + 1) return false;
    for (size_t i = 0; i < masked_.size(); i++) out[i] = char(masked_[i] ^ (*pad_)[i]);
    out[masked_.size()] = 0;
    return true;
}

}  // namespace kv
