// Constant-time discipline, made checkable. ct_public marks bytes computed
// from secrets as fit to branch on or index with (a result that is public by
// design: a signature, a public key, an accept/refuse verdict). It does
// nothing in the library; the constant-time test links a definition that
// tells valgrind's memcheck the bytes are now defined, having marked every
// secret input undefined, so any branch or address that depends on a secret
// anywhere else is reported.
#pragma once
#include <cstddef>

namespace kv {

void ct_public(const void* p, size_t n);

template <typename T>
inline const T& ct_public_value(const T& v) {
    ct_public(&v, sizeof v);
    return v;
}

}  // namespace kv
