// What the entries of the POSIX extension table share: remote paths from
// root-relative ones, the bracket, and the mapping of SFTP outcomes onto
// errno values.
#pragma once
#include <cerrno>
#include <cstdint>
#include <string>

#include "plugin/object_ops.h"
#include "plugin/posix_abi.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

namespace posix {

// The default directory, "/" and the relative path ("/" alone for the root
// of a server-root resource).
std::string remote(SftpResource* r, const char* rel);

// errno for the last SFTP failure: a lost stream or connection ENOTCONN,
// no such file ENOENT, permission denied EACCES, unsupported EOPNOTSUPP,
// anything else EIO (callers refine the server's bare "failure").
uint32_t error_of(const sftp_state* st);
uint32_t error_of(const sftp_result& r);

// sftp_attrs to the table's record (type and permission bits kept).
void to_posix(const sftp_attrs& a, kv_posix_attr* out);

// errno for a host result of the file objects.
uint32_t errno_of_result(uint32_t result);

// Whether an operation may run again after a broken connection: `safe`
// ones change nothing, or change it to the same end when run twice.
enum class again { no, safe };

// Runs op inside CallPreOp/CallPostOp; op returns an errno value.
template <class Op>
uint32_t bracketed(kv_handle res, Op op, again repeat = again::no) {
    auto* r = reinterpret_cast<SftpResource*>(res);
    if (!r) return EINVAL;
    uint32_t err = 0;
    bool ran = false;
    uint32_t post = run_bracketed(r, repeat == again::safe, [&] {
        ran = true;
        err = op(r);
        // EIO stays EIO when the connection broke meanwhile: a lost write.
        return err == EIO ? uint32_t(KV_SERVER_FAILURE) : err ? uint32_t(KV_FAILURE) : uint32_t(KV_OK);
    });
    if (post == KV_NOT_CONNECTED) return ENOTCONN;
    if (!ran) return post == KV_ACCESS_DENIED ? EACCES : EIO;
    return err;
}

// LSTAT (or STAT): 1 with *a filled, else the parser's result.
sftp_result lstat_remote(sftp_state* st, const std::string& path, sftp_attrs* a, bool follow = false);
// What the server's bare failure most likely meant, found by a look at the
// path: missing, a directory, or not one.
enum class kind { missing, directory, other, unknown };
kind kind_of(sftp_state* st, const std::string& path);

// The entries of the metadata half, for the table in posix_files.cpp.
uint32_t entry_stat(kv_handle res, const char* path, uint32_t follow, kv_posix_attr* out);
uint32_t entry_set_attributes(kv_handle res, const char* path, kv_cell* file, uint32_t nofollow,
                              const kv_posix_attr* in);
uint32_t entry_read_link(kv_handle res, const char* path, char* buffer, uint32_t size, uint32_t* length);
uint32_t entry_symlink(kv_handle res, const char* target, const char* path);
uint32_t entry_link(kv_handle res, const char* existing, const char* path);
uint32_t entry_make_directory(kv_handle res, const char* path, uint32_t mode);
uint32_t entry_remove(kv_handle res, const char* path, uint32_t directory);
uint32_t entry_rename(kv_handle res, const char* from, const char* to, uint32_t flags);

}  // namespace posix
