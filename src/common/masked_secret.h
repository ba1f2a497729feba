// A secret kept for later, such as the password a reconnect logs in with:
// held XORed with a random pad of its own length that lives in a separate
// allocation, so that the process's memory (a core, a ptrace dump) never
// holds the clear bytes while it waits. reveal() unmasks into a string that
// wipes itself; both halves are wiped when the secret is cleared or dies.
#pragma once
#include <cstddef>

#include "common/wipe.h"

namespace kv {

class masked_secret {
public:
    masked_secret() = default;
    masked_secret(const char* data, size_t len) { assign(data, len); }
    masked_secret(const masked_secret& other) { assign(other.reveal()); }
    masked_secret& operator=(const masked_secret& other) {
        if (this != &other) assign(other.reveal());
        return *this;
    }
    ~masked_secret() { clear(); }

    // A fresh pad each time: the old one is wiped with the old value.
    void assign(const char* data, size_t len);
    void assign(const secret_string& s) { assign(s.data(), s.size()); }
    secret_string reveal() const;
    // Copies the clear bytes and a zero into out; false (out untouched) when
    // they do not fit in size bytes.
    [[nodiscard]] bool reveal_into(char* out, size_t size) const;
    size_t size() const { return masked_.size(); }
    bool empty() const { return masked_.empty(); }
    void clear();

private:
    secret_bytes masked_;
    secret_bytes* pad_ = nullptr;  // allocated on its own, away from masked_
};

}  // namespace kv
