// The plug-in's POSIX extension table: what a Linux mount needs and the
// drive model of the plug-in table lacks (links, Unix modes and owners,
// appends, atomic renames, streamed listings, file system figures, sync and
// server-side copy). It sits beside the eight groups, which keep their
// meaning; the host finds it through the export PluginPosixTable.
//
// Objects are named by their path below the resource root: components joined
// by "/", no leading "/", "" for the root. Open files are the plug-in's file
// objects, in host cells as for the plug-in table, so the group 5 entries
// (Read, Write, Flush, Close) and ReleaseObject serve them too.
//
// Every entry is bracketed like the plug-in table's and returns 0 or an
// errno value: ENOTCONN when the connection is lost, EACCES when a login
// or host key was refused.
#pragma once
#include <cstdint>

#include "plugin/plugin_abi.h"

extern "C" {

// Which fields of a kv_posix_attr are given (or to be set).
enum : uint32_t {
    KV_PA_SIZE = 0x01,
    KV_PA_OWNER = 0x02,  // uid and gid
    KV_PA_MODE = 0x04,   // type and permission bits, as st_mode
    KV_PA_ATIME = 0x08,
    KV_PA_MTIME = 0x10,
};

// What SFTP v3 carries of a file: times in whole seconds.
struct kv_posix_attr {
    uint32_t valid;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    uint32_t atime;
    uint32_t mtime;
};

// The file system's figures, in the field order of struct statvfs.
struct kv_posix_statfs {
    uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
};

// One directory entry of a listing batch; the name and record are valid
// only during the call.
using kv_posix_entry_fn = void (*)(uintptr_t context, const char* name, const kv_posix_attr* attributes);

// One entry of the index-th directory of a ListDirectories call.
using kv_posix_listing_fn = void (*)(uintptr_t context, uint32_t index, const char* name,
                                     const kv_posix_attr* attributes);

enum : uint32_t {
    KV_RENAME_NOREPLACE = 0x01,
};

struct kv_posix_table {
    uint32_t size;  // bytes of this record, for later growth
    // LSTAT, or STAT with follow.
    uint32_t (*Stat)(kv_handle resource, const char* path, uint32_t follow, kv_posix_attr* out);
    // FSTAT of an open file.
    uint32_t (*FileStat)(kv_handle resource, kv_cell* file, kv_posix_attr* out);
    // Sets the valid fields; through the open file when file is given, else
    // by path (not following a symbolic link when nofollow is set).
    uint32_t (*SetAttributes)(kv_handle resource, const char* path, kv_cell* file, uint32_t nofollow,
                              const kv_posix_attr* in);
    uint32_t (*ReadLink)(kv_handle resource, const char* path, char* buffer, uint32_t size, uint32_t* length);
    uint32_t (*Symlink)(kv_handle resource, const char* target, const char* path);
    uint32_t (*Link)(kv_handle resource, const char* existing, const char* path);
    uint32_t (*MakeDirectory)(kv_handle resource, const char* path, uint32_t mode);
    uint32_t (*Remove)(kv_handle resource, const char* path, uint32_t directory);
    uint32_t (*Rename)(kv_handle resource, const char* from, const char* to, uint32_t flags);
    // Listings: one READDIR reply per ReadDirectory call; *end is set once
    // the server said end of file.
    uint32_t (*OpenDirectory)(kv_handle resource, const char* path, uintptr_t* directory);
    uint32_t (*ReadDirectory)(kv_handle resource, uintptr_t directory, kv_posix_entry_fn entry, uintptr_t context,
                              uint32_t* end);
    uint32_t (*CloseDirectory)(kv_handle resource, uintptr_t directory);
    // Opens (O_CREAT: creates with mode) a file; the new file object comes
    // back as for CreateFile, its attributes in *out (out may be null
    // without O_CREAT: then no attributes are asked for).
    uint32_t (*OpenFile)(kv_handle resource, const char* path, uint32_t flags, uint32_t mode,
                         kv_object_result* result, kv_posix_attr* out);
    uint32_t (*Sync)(kv_handle resource, kv_cell* file);
    // Server-side copy of up to length bytes; *copied says how many.
    uint32_t (*CopyRange)(kv_handle resource, kv_cell* from, uint64_t from_offset, kv_cell* to,
                          uint64_t to_offset, uint64_t length, uint64_t* copied);
    uint32_t (*StatFs)(kv_handle resource, const char* path, kv_posix_statfs* out);
    // Lists count directories whole, their requests in flight together.
    // results[i] is 0 once the i-th listing reached its end, E2BIG when it
    // held more than max_entries entries (some were given), or the errno it
    // failed with; entries of a listing that did not end may have been
    // given too. Returns ENOTCONN when the connection is lost, else 0.
    uint32_t (*ListDirectories)(kv_handle resource, const char* const* paths, uint32_t count,
                                uint32_t max_entries, kv_posix_listing_fn entry, uintptr_t context,
                                uint32_t* results);
    // Interruption. Until cleared with a null flag, a wait of the calling
    // thread's operations for the server ends, and the entry fails, once
    // *flag is nonzero; the request is forgotten, the connection goes on.
    // Interrupt wakes the waits of the resource so that they look at their
    // flags (any thread may call it, after setting the flag).
    void (*WatchInterrupt)(const uint32_t* flag);
    void (*Interrupt)(kv_handle resource);
};

const kv_posix_table* PluginPosixTable();

}  // extern "C"
