// The server's SFTP extensions: the name and version pairs of its
// SSH_FXP_VERSION, held per session in one table that every operation asks
// before it sends an extended request. An extension counts as offered only
// when the server named it with the version we speak; any other version is
// kept for the log but not used.
//
// The extended requests and replies themselves (SSH_FXP_EXTENDED and
// SSH_FXP_EXTENDED_REPLY, OpenSSH's PROTOCOL document) and the requests of
// draft-ietf-secsh-filexfer-02 that the drive model never needed (LSTAT,
// READLINK, SYMLINK) are built here too.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sftp/packet.h"

struct sftp_state;
struct sftp_request;
struct sftp_handle;
struct sftp_result;

enum : uint8_t {
    SSH_FXP_READLINK = 19,
    SSH_FXP_SYMLINK = 20,
};

// The extensions the plug-in knows, by index into sftp_extension_algs.
enum sftp_extension_id : int {
    SFTP_EXT_POSIX_RENAME,
    SFTP_EXT_STATVFS,
    SFTP_EXT_FSTATVFS,
    SFTP_EXT_HARDLINK,
    SFTP_EXT_FSYNC,
    SFTP_EXT_LSETSTAT,
    SFTP_EXT_LIMITS,
    SFTP_EXT_EXPAND_PATH,
    SFTP_EXT_COPY_DATA,
    SFTP_EXT_HOME_DIRECTORY,
    SFTP_EXT_USERS_GROUPS_BY_ID,
    SFTP_EXT_COUNT
};

// One known extension: its wire name and the version string we speak.
struct sftp_extension_alg {
    const char* name;
    const char* version;
};
extern const sftp_extension_alg sftp_extension_algs[SFTP_EXT_COUNT];

// What one session's server announced.
struct sftp_extension {
    bool offered = false;  // named, with our version
    bool named = false;    // named at all
    std::string version;   // as the server sent it
};

// Limits from limits@openssh.com; 0 where the server sets none.
struct sftp_limits {
    uint64_t max_packet = 0;
    uint64_t max_read = 0;
    uint64_t max_write = 0;
    uint64_t max_handles = 0;
};

struct sftp_extension_table {
    uint32_t version = 0;  // the server's protocol version
    sftp_extension known[SFTP_EXT_COUNT];
    // Pairs the plug-in does not know, kept as announced.
    std::vector<std::pair<std::string, std::string>> others;
    // OpenSSH's sftp-server takes SYMLINK's two paths in the opposite order
    // to the draft: target first. So do servers that follow OpenSSH's client
    // (paramiko's), without saying so; that order is the default. A server
    // announcing an @openssh.com extension is known to read it; for any
    // other the first link of the session confirms the order or finds the
    // draft's (symlink_order_known).
    bool symlink_target_first = true;
    bool symlink_order_known = false;
    sftp_limits limits;

    bool offered(sftp_extension_id id) const { return known[id].offered; }
    void clear() { *this = sftp_extension_table(); }
};

// Reads the extension pairs after the version number of a VERSION packet.
// Every pair is bounds-checked; a pair cut short ends the list (the pairs
// before it stand) and gives false.
[[nodiscard]] bool sftp_parse_extensions(sftp_packet* pkt, sftp_extension_table* table);

// Extended and newer requests, built and sent like the others.
sftp_request* sftp_request_lstat(sftp_state* st, const char* path);
sftp_request* sftp_request_readlink(sftp_state* st, const char* path);
// The link at linkpath pointing to target, in the order the server expects.
sftp_request* sftp_request_symlink(sftp_state* st, const char* target, const char* linkpath);
sftp_request* sftp_request_mkdir_attrs(sftp_state* st, const char* path, const sftp_attrs& attrs);
sftp_request* sftp_request_posix_rename(sftp_state* st, const char* oldpath, const char* newpath);
sftp_request* sftp_request_hardlink(sftp_state* st, const char* oldpath, const char* newpath);
sftp_request* sftp_request_fsync(sftp_state* st, const sftp_handle* handle);
sftp_request* sftp_request_statvfs(sftp_state* st, const char* path);
sftp_request* sftp_request_lsetstat(sftp_state* st, const char* path, const sftp_attrs& attrs);
sftp_request* sftp_request_limits(sftp_state* st);
// Server-side copy: length 0 copies to the source's end.
sftp_request* sftp_request_copy_data(sftp_state* st, const sftp_handle* from, uint64_t from_offset,
                                     uint64_t length, const sftp_handle* to, uint64_t to_offset);

// statvfs@openssh.com's reply, in the field order of struct statvfs.
struct sftp_statvfs {
    uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0, favail = 0,
             fsid = 0, flag = 0, namemax = 0;
};
// 1 with *out filled; 0 for a refusal (the status in the error state); -1
// when the stream failed or the reply was malformed.
sftp_result sftp_reply_statvfs(sftp_state* st, sftp_packet_ptr pkt, std::unique_ptr<sftp_request> req,
                                     sftp_statvfs* out);
sftp_result sftp_reply_limits(sftp_state* st, sftp_packet_ptr pkt, std::unique_ptr<sftp_request> req,
                                    sftp_limits* out);
// readlink: 1 with the single entry's file name (as REALPATH's reply), 0
// without.
sftp_result sftp_reply_readlink(sftp_state* st, sftp_packet_ptr pkt, std::unique_ptr<sftp_request> req,
                                       std::string* target);

// The data sizes of one READ and one WRITE request of the session. Where
// limits@openssh.com was answered, the server's own max-read-length and
// max-write-length (a WRITE's header and handle within its max-packet-length
// too), never above SFTP_MAX_IO_SIZE, which keeps a reply inside our packet
// limit; elsewhere SFTP_DEFAULT_IO_SIZE, the size every server takes.
constexpr uint32_t SFTP_DEFAULT_IO_SIZE = 32768;
constexpr uint32_t SFTP_MAX_IO_SIZE = 261120;
uint32_t sftp_read_size(const sftp_extension_table& table);
uint32_t sftp_write_size(const sftp_extension_table& table, size_t handle_length);

// At start-up: asks limits@openssh.com when offered and keeps the answer.
// 1, or 0 when the stream failed (error type -1); a refused query leaves
// the limits at 0.
sftp_result sftp_query_limits(sftp_state* st);
