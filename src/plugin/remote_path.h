// What the file operations share: remote paths rebuilt from the host's view,
// the SFTP error mapping and the attribute conversion.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "plugin/plugin_abi.h"
#include "sftp/packet.h"

class SftpResource;
class RMTSObject;
struct sftp_state;
struct sftp_result;

struct free_deleter {
    void operator()(char* p) const noexcept { free(p); }
};
using remote_path = std::unique_ptr<char, free_deleter>;

// The default directory, the object's place below the root (GetObjectPath)
// and optionally a child name: 0 with *out set, 1 without memory, or the
// host's failure.
uint32_t BuildRemotePath(SftpResource* r, RMTSObject* object, const char* name, remote_path* out);

// SFTP error type to host result code.
uint32_t MapSftpError(int32_t error_type);
// The result of an operation whose reply was not the success it needed: as
// MapSftpError, except that a plain OK where data or a handle was due is a
// failure (4), not a success without a result.
uint32_t FailureResult(const sftp_state* st);
uint32_t FailureResult(const sftp_result& r);

// 0, or 2 for an object that is neither a regular file nor a directory (or
// whose permissions are missing).
uint32_t ToHostAttributes(const sftp_attrs& attrs, kv_attributes* out);

// Applies the which-mask time bits of a host record to new attributes,
// starting from the times the server reported (current).
void ApplyHostTimes(uint32_t which, const kv_attributes* in, const sftp_attrs& current, sftp_attrs* out);

inline uint64_t host_u64(const kv_attributes* a, int word) {
    return uint64_t(a->w[word]) | (uint64_t(a->w[word + 1]) << 32);
}
inline void set_host_u64(kv_attributes* a, int word, uint64_t v) {
    a->w[word] = uint32_t(v);
    a->w[word + 1] = uint32_t(v >> 32);
}
