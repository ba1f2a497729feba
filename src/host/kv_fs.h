// The file system kv mounts: FUSE low-level requests carried out through the
// plug-in table on one resource. The plug-in is called from one thread at a
// time (the FUSE loop and the control socket share one lock).
#pragma once
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"

namespace kv {

struct fs_options {
    bool read_only = false;
    double attr_timeout = 20.0;
    double entry_timeout = 20.0;
    double dir_timeout = 20.0;  // how long a directory listing is kept
    int64_t uid = -1;  // owner and group shown for every file; -1: kv's own
    int64_t gid = -1;
    int umask = -1;    // taken from the modes shown; -1: none
};

// Result codes of the plug-in as errno values.
int result_to_errno(uint32_t result);

class kv_filesystem {
public:
    kv_filesystem(kv_plugin_table* table, kv_handle resource, const fs_options& options);
    ~kv_filesystem();
    kv_filesystem(const kv_filesystem&) = delete;
    kv_filesystem& operator=(const kv_filesystem&) = delete;

    // Opens the root object: the first connection to the server. 0 or the
    // plug-in's result.
    uint32_t open_root();

    // Control code from the control socket (log-off), under the plug-in lock.
    uint32_t control(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3);

    static const fuse_lowlevel_ops& operations();

    // Tears every object down; called once the session has ended.
    void release_all();

    // For kv list: bytes read and written through the mount, and whether the
    // plug-in holds a connection ("connected", "logged off", or "busy" while
    // a request holds the plug-in).
    uint64_t bytes_read() const { return bytes_read_; }
    uint64_t bytes_written() const { return bytes_written_; }
    std::string state();

private:
    struct node {
        fuse_ino_t ino = 0;
        host::object_path path;
        uint32_t kind = 0;
        uint64_t nlookup = 0;
        struct stat attr {};
        std::chrono::steady_clock::time_point attr_expiry{};
    };
    struct open_file {
        std::unique_ptr<host::host_object> object;
        bool writable = false;
    };
    struct dir_snapshot {
        struct entry {
            std::string name;
            kv_attributes attributes;
        };
        std::vector<entry> entries;
    };
    struct lookup_result {
        uint32_t result = 0;
        uint32_t kind = 0;
        kv_attributes attributes{};
        std::unique_ptr<host::host_object> object;
    };

    static kv_filesystem* self(fuse_req_t req);
    static open_file* file_handle(const fuse_file_info* fi);
    void reply_attributes(fuse_req_t req, node& n, fuse_file_info* fi);

    // Objects and nodes.
    host::host_object* directory_object(const host::object_path& path, uint32_t* result);
    lookup_result lookup_child(const host::object_path& parent, const std::string& name);
    node* node_for(fuse_ino_t ino);
    node& remember(const host::object_path& path, uint32_t kind, const kv_attributes& attrs);
    void fill_entry(node& n, fuse_entry_param& e);
    void forget_objects_below(const host::object_path& path);
    void move_nodes(const host::object_path& from, const host::object_path& to);
    void release(std::unique_ptr<host::host_object> object);
    void forget_one(fuse_ino_t ino, uint64_t nlookup);
    host::host_object* parent_for_change(fuse_req_t req, fuse_ino_t parent, host::object_path& path);
    struct stat to_stat(const kv_attributes& a, fuse_ino_t ino) const;
    uint32_t fresh_attributes(node& n, kv_attributes& out);
    uint32_t rename_replacing(const host::object_path& from, const host::object_path& to_parent,
                              const std::string& to_name);
    uint32_t move_object(const host::object_path& from, const host::object_path& to_parent,
                         const std::string& to_name);

    // FUSE requests.
    static void op_init(void* userdata, fuse_conn_info* conn);
    static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
    static void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
    static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
    static void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    static void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                          const char* newname, unsigned int flags);
    static void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
    static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                         fuse_file_info* fi);
    static void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
    static void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void op_statfs(fuse_req_t req, fuse_ino_t ino);

    void read_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus);
    void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
    uint32_t apply_setattr(node& n, const struct stat* attr, int to_set, fuse_file_info* fi);

    kv_plugin_table* table_;
    kv_handle resource_;
    fs_options options_;
    std::recursive_mutex lock_;
    std::unique_ptr<host::host_object> root_;
    std::map<fuse_ino_t, node> nodes_;
    std::map<host::object_path, fuse_ino_t> inode_of_;
    std::map<host::object_path, std::unique_ptr<host::host_object>> directories_;
    // Listings kept for dir_timeout: every entry's attributes by path, and
    // until when each directory's listing is whole. A lookup or getattr in a
    // fresh listing needs no round trip (a name it lacks does not exist);
    // this mount's own changes drop what they touch at once.
    struct listed_entry {
        uint32_t kind;
        kv_attributes attributes;
    };
    std::map<host::object_path, listed_entry> listed_;
    std::map<host::object_path, std::chrono::steady_clock::time_point> listed_dirs_;
    void keep_listing(const host::object_path& dir, const dir_snapshot& snapshot);
    // The entry at path in a fresh listing of its parent; none, with *absent
    // set when that listing is fresh and lacks the name.
    const listed_entry* from_listing(const host::object_path& path, bool* absent);
    // Drops the entry, its parent's listing and everything below the path.
    void forget_listing(const host::object_path& path);
    fuse_ino_t next_ino_ = FUSE_ROOT_ID + 1;
    std::unique_ptr<char[]> read_buffer_;
    size_t read_buffer_size_ = 0;
    uid_t uid_;
    gid_t gid_;
    time_t mounted_at_;
    std::atomic<uint64_t> bytes_read_{0}, bytes_written_{0};
};

}  // namespace kv
