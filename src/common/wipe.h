// Wiping of secrets: passwords, passphrases, key material and key schedules are
// overwritten with zero bytes before their memory goes back to the allocator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// Zeroes n bytes in a way the optimiser may not remove.
void smemclr(void* p, size_t n);

// Allocator that wipes every block it releases, so containers of secrets leave
// nothing behind when they grow or die.
template <class T>
struct wiping_allocator {
    using value_type = T;
    wiping_allocator() noexcept = default;
    template <class U>
    wiping_allocator(const wiping_allocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        smemclr(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const wiping_allocator<U>&) const noexcept { return true; }
};

using secret_bytes = std::vector<uint8_t, wiping_allocator<uint8_t>>;

// A string for secrets. The destructor also clears the short-string buffer,
// which the allocator never sees.
class secret_string : public std::basic_string<char, std::char_traits<char>, wiping_allocator<char>> {
    using base = std::basic_string<char, std::char_traits<char>, wiping_allocator<char>>;
public:
    using base::base;
    secret_string(const base& s) : base(s) {}
    secret_string(const secret_string&) = default;
    secret_string(secret_string&&) = default;
    secret_string& operator=(const secret_string&) = default;
    secret_string& operator=(secret_string&&) = default;
    ~secret_string() { wipe(); }
    void wipe() noexcept {
        if (capacity()) smemclr(&(*this)[0], capacity());
        clear();
    }
};

// Wipes an object (a key schedule, a hash state) when the scope ends.
template <class T>
struct wipe_on_exit {
    T& obj;
    explicit wipe_on_exit(T& o) : obj(o) {}
    ~wipe_on_exit() { smemclr(&obj, sizeof(T)); }
    wipe_on_exit(const wipe_on_exit&) = delete;
    wipe_on_exit& operator=(const wipe_on_exit&) = delete;
};

}  // namespace kv
