// The file system kv mounts: FUSE low-level requests carried out on one
// resource through the plug-in's POSIX extension table (metadata, links,
// listings, opening) and the plug-in table (the data of open files, the
// root object that connects). The plug-in is called from many threads at
// once; only the host's own state is behind a lock.
#pragma once
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace kv {

// Whose files the mount shows: `user` shows every file as the mounting
// user's (chown to that user succeeds and changes nothing, to anyone else
// it fails with EPERM); `none` shows the server's numbers.
enum class id_map { user, none };

struct fs_options {
    bool read_only = false;
    double attr_timeout = 20.0;
    double entry_timeout = 20.0;
    double dir_timeout = 20.0;  // how long a directory listing is kept
    id_map idmap = id_map::user;
    int64_t uid = -1;  // owner and group shown for every file; -1: kv's own
    int64_t gid = -1;
    int umask = -1;    // taken from the modes shown; -1: none
    // Directories listed at once when a tree walk needs one listing: the
    // one asked for and neighbours not listed yet. 0: a lookup is one STAT.
    // -1: 16 when the round trip measured at mount is above 2 ms, else 1.
    int prefetch = -1;
};

// Result codes of the plug-in as errno values.
int result_to_errno(uint32_t result);

class kv_filesystem {
public:
    kv_filesystem(kv_plugin_table* table, const kv_posix_table* posix, kv_handle resource, const fs_options& options);
    ~kv_filesystem();
    kv_filesystem(const kv_filesystem&) = delete;
    kv_filesystem& operator=(const kv_filesystem&) = delete;

    // Opens the root object: the first connection to the server. 0 or the
    // plug-in's result.
    uint32_t open_root();

    // Control code from the control socket (log-off), for every connection.
    uint32_t control(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3);

    // Open files spread over these connections (max_conns); metadata stays
    // on the first. Without a call, everything goes to the first.
    void set_file_resources(std::vector<kv_handle> resources) { file_resources_ = std::move(resources); }

    static const fuse_lowlevel_ops& operations();

    // Tears every object down; called once the session has ended.
    void release_all();

    // For kv list: bytes read and written through the mount, and whether the
    // plug-in holds a connection ("connected", "logged off", or
    // "reconnecting" while it connects again after a session).
    uint64_t bytes_read() const { return bytes_read_; }
    uint64_t bytes_written() const { return bytes_written_; }
    std::string state();

private:
    using state_mutex = std::recursive_timed_mutex;
    using state_guard = std::unique_lock<state_mutex>;
    struct node {
        fuse_ino_t ino = 0;
        host::object_path path;
        // Hard links made through the mount: the same node under more names.
        std::vector<host::object_path> aliases;
        uint64_t nlookup = 0;
        struct stat attr {};
        std::chrono::steady_clock::time_point attr_expiry{};
        // A directory's listing whose names the kernel keeps (known by its
        // expiry): while it stands the kernel reads them again itself.
        std::chrono::steady_clock::time_point kernel_listing{};
    };
    struct open_file {
        kv_handle resource = 0;  // the connection it was opened on
        std::unique_ptr<host::host_object> object;
        fuse_ino_t ino = 0;
        bool writable = false;
        bool append = false;
        int settling = 0;  // callers flushing it with the state lock released
    };
    // A listing as the kernel reads it: offset k is the k-th entry, "." and
    // ".." first; the server's entries arrive one READDIR reply at a time
    // and are kept only until the kernel has taken them.
    struct dir_stream {
        struct entry {
            std::string name;
            kv_posix_attr attr;
        };
        host::object_path path;
        uintptr_t handle = 0;
        bool end = false;
        std::deque<entry> window;
        off_t first = 2;  // offset of window.front()
        off_t next = 2;   // offset of the next entry the server gives
        bool whole = true;  // read from its start, so its end makes the listing complete
        uint64_t seq = 0;   // change_seq_ when its listing started
    };

    static kv_filesystem* self(fuse_req_t req);
    static open_file* file_handle(const fuse_file_info* fi);
    static std::string joined(const host::object_path& path);

    node* node_for(fuse_ino_t ino);
    node& remember(const host::object_path& path, const kv_posix_attr& attr);
    void fill_entry(node& n, fuse_entry_param& e);
    void move_nodes(const host::object_path& from, const host::object_path& to);
    void forget_path(const host::object_path& path);
    void forget_one(fuse_ino_t ino, uint64_t nlookup);
    void invalidate(fuse_ino_t ino);
    // Writes still queued for the node's open files reach the server, so
    // its size and times are what the server reports (and a time set now is
    // not overwritten by a late write).
    // Lets go of the state lock while they do.
    uint32_t settle_writes(fuse_ino_t ino, state_guard& guard);
    struct stat to_stat(const kv_posix_attr& a, fuse_ino_t ino) const;
    void release(std::unique_ptr<host::host_object> object);
    // The new entry's path below parent; replies with the error itself and
    // returns false when the mount is read-only, the parent is unknown or the
    // name too long.
    bool place_for_change(fuse_req_t req, fuse_ino_t parent, const char* name, host::object_path& path);
    bool name_too_long(const char* name);
    // A change failed without saying whether the server carried it out
    // (interrupted, or the connection went).
    static bool outcome_unknown(fuse_req_t req, uint32_t e);
    // Nothing cached of the name stays trusted: its parent's listing, its
    // attributes and its parent's.
    void forget_name(const host::object_path& path);
    // seq: change_seq_ when the change was sent. Stats it with the lock let
    // go.
    void reply_new_entry(fuse_req_t req, const host::object_path& path, fuse_ino_t parent, uint64_t seq,
                         state_guard& guard);
    // The entry reply for attributes asked for since seq; not kept (by the
    // kernel either) when a change touched the path meanwhile.
    void reply_entry(fuse_req_t req, const host::object_path& path, const kv_posix_attr& a, uint64_t seq);
    // Needs no lock: shown is what the node showed, path its place.
    uint32_t apply_setattr(const host::object_path& path, const struct stat& shown, const struct stat* attr,
                           int to_set, fuse_file_info* fi);
    // A fresh listing of d.path as a stream that is already whole, without
    // asking the server.
    bool cached_listing(dir_stream& d);
    // Lets go of the state lock during its round trips.
    uint32_t fill_directory(dir_stream& d, off_t off, state_guard& guard);
    // Lists dir together with up to prefetch_ - 1 directories a walk will
    // want soon and that have no fresh listing: its siblings, then its
    // cousins (from the fresh listings of its parent and of the parent's
    // siblings), in one plug-in call; whole listings go into the cache.
    // True when dir's own listing is fresh afterwards.
    // Lets go of the state lock while the server lists.
    bool prefetch_listings(const host::object_path& dir, state_guard& guard);
    // Whether a tree walk's lookup or opendir of the directory is better
    // answered by listing it (and its siblings): prefetch is on and the
    // directory's size, where the server gives one that grows with it, is
    // not that of thousands of names.
    bool worth_listing(const host::object_path& dir);
    static constexpr uint64_t listing_size_max = 256 * 1024;
    // from_listing, and failing that, when worth_listing says so, from
    // listing the parent (and its neighbours) now. Takes the plug-in.
    const kv_posix_attr* from_walk(const host::object_path& path, bool* absent, state_guard& guard);
    void read_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus);
    void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
    // ino: the node opened, or 0 for a create in parent.
    void open_path(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const host::object_path& path, int flags,
                   mode_t mode, fuse_file_info* fi, state_guard& guard);

    // FUSE requests.
    static void op_init(void* userdata, fuse_conn_info* conn);
    static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
    static void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
    static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);
    static void op_readlink(fuse_req_t req, fuse_ino_t ino);
    static void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
    static void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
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
    static void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
    static void op_statfs(fuse_req_t req, fuse_ino_t ino);
    static void op_copy_file_range(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, fuse_file_info* fi_in,
                                   fuse_ino_t ino_out, off_t off_out, fuse_file_info* fi_out, size_t len,
                                   int flags);

    kv_plugin_table* table_;
    const kv_posix_table* posix_;
    kv_handle resource_;
    fs_options options_;
    // state_lock_ guards the host's own state (nodes, open files, listings).
    // The plug-in takes any number of callers at once, each waiting only for
    // its own replies: reads, writes, flushes and closes hold no lock of
    // ours while they wait; lookups, getattr, opens, listings and changes
    // of names and attributes release it around their round trips and apply
    // the result after.
    state_mutex state_lock_;
    // Takes the state lock; for a watched request, only while it is wanted:
    // false once it was interrupted (the holder may wait on the server).
    bool lock_state(fuse_req_t req, state_guard& lk);
    struct both_locks {
        state_guard state;
        bool held = true;
        explicit both_locks(kv_filesystem* fs, fuse_req_t req = nullptr) { held = fs->lock_state(req, state); }
    };
    // The state lock let go for one round trip to the server, taken back
    // after it. The holder must hold it once: a nested hold stays locked.
    class round_trip {
    public:
        explicit round_trip(state_guard& guard) : guard_(guard) { guard_.unlock(); }
        ~round_trip() { guard_.lock(); }
        round_trip(const round_trip&) = delete;
        round_trip& operator=(const round_trip&) = delete;

    private:
        state_guard& guard_;
    };
    // Signalled when a flush done without the lock ends (a close waits for
    // those of its file) and when a listing in flight is taken in.
    std::condition_variable_any settled_, listed_;
    // Changes made through the mount, numbered: what a caller learnt from
    // the server with the lock released is not kept when a change touched
    // it meanwhile (a rename or removal of the name, of a directory above
    // it, or a change of a directory's entries), as it may predate it.
    uint64_t change_seq_ = 0;
    std::deque<std::pair<uint64_t, host::object_path>> recent_changes_;
    static constexpr size_t recent_changes_max = 4096;
    void note_change(const host::object_path& path);
    // Notes this mount's own change of path, made on the server since seq:
    // the number to check what is learnt next against (seq itself when
    // another change came in between).
    uint64_t own_change(const host::object_path& path, uint64_t seq);
    bool changed_since(uint64_t seq, const host::object_path& path) const;
    // Directories being listed with the lock released: a second caller
    // waits for that listing rather than asking again.
    std::set<host::object_path> listing_now_;
    // While the plug-in works for a FUSE request: a FUSE interrupt of it
    // ends the plug-in's waits for the server (on every connection) and the
    // request fails with EINTR; the connection goes on. One per request, made
    // as it starts (a nested one for the same request is no watch of its
    // own); the reply_* calls stop it before they answer, since the answer
    // frees the request.
    class interruptible {
    public:
        interruptible(kv_filesystem* fs, fuse_req_t req);
        ~interruptible() { end(); }
        interruptible(const interruptible&) = delete;
        interruptible& operator=(const interruptible&) = delete;
        // Stops watching: whether the request was interrupted.
        bool end();
        bool interrupted() const { return __atomic_load_n(&flag_, __ATOMIC_ACQUIRE) != 0; }
        // The watch of the calling thread's request, if any.
        static interruptible* of(fuse_req_t req);

    private:
        friend class kv_filesystem;
        static void on_interrupt(fuse_req_t req, void* self);
        // Sets the flag and wakes the plug-in's waits.
        void interrupt();
        kv_filesystem* fs_;
        fuse_req_t req_;
        pid_t caller_ = 0;
        std::chrono::steady_clock::time_point since_{};
        bool watching_ = false;
        uint32_t flag_ = 0;
        // The kernel sent an INTERRUPT for a signal the caller ignores.
        uint32_t asked_ = 0;
        static thread_local interruptible* current_;
    };
    // The kernel sends no INTERRUPT for its background requests (the reads
    // of its read-ahead: their caller waits on a page, not on the request,
    // and a fatal signal ends it there): a watched request whose caller is
    // gone or being killed counts as interrupted after a moment, so that
    // nothing waits on for a caller that has gone; so does one the kernel
    // sent an INTERRUPT for while no signal was yet to be seen pending.
    void watch_callers();
    // Wakes the plug-in's waits on every connection, to look at their flags.
    void wake_waits();
    std::mutex watched_lock_;
    std::condition_variable watched_changed_;
    std::vector<interruptible*> watched_;
    std::thread caller_watch_;
    bool stop_caller_watch_ = false;
    // Whether the request's watch has seen an interrupt; stopping it, the same.
    static bool interrupted(fuse_req_t req);
    // The same for the calling thread's request.
    static bool caller_interrupted();
    static bool stop_watch(fuse_req_t req);
    // Answers, each after the request's watch has stopped; a failure of an
    // interrupted request becomes EINTR.
    static void reply_err(fuse_req_t req, int err);
    static void reply_entry(fuse_req_t req, const fuse_entry_param* e);
    static void reply_attr(fuse_req_t req, const struct stat* attr, double timeout);
    static void reply_open(fuse_req_t req, const fuse_file_info* fi);
    static void reply_create(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info* fi);
    static void reply_buf(fuse_req_t req, const char* buf, size_t size);
    static void reply_write(fuse_req_t req, size_t count);
    static void reply_readlink(fuse_req_t req, const char* link);
    static void reply_statfs(fuse_req_t req, const struct statvfs* st);
    // The connection for a file opened now: the next of them in turn.
    kv_handle file_resource();
    std::vector<kv_handle> file_resources_;
    std::atomic<size_t> next_file_resource_{0};
    std::unique_ptr<host::host_object> root_;
    std::multimap<fuse_ino_t, open_file*> writers_;  // open files that can write, by node
    std::map<fuse_ino_t, node> nodes_;
    struct path_hash {
        size_t operator()(const host::object_path& p) const;
    };
    std::unordered_map<host::object_path, fuse_ino_t, path_hash> inode_of_;
    // Listings kept for dir_timeout, by directory: every entry's attributes
    // by name, and until when the listing is whole (none while it is still
    // being read). A lookup or getattr in a fresh listing needs no round
    // trip (a name it lacks does not exist); this mount's own changes drop
    // what they touch at once. Bounded: a listing past listing_entries_max
    // is not kept, and past cached_entries_max in all the cache starts
    // afresh.
    struct dir_listing {
        std::unordered_map<std::string, kv_posix_attr> entries;
        std::chrono::steady_clock::time_point expiry{};
        bool too_big = false;
        bool ahead = false;  // made by prefetch_listings, not by a readdir
    };
    static constexpr size_t listing_entries_max = 100000, cached_entries_max = 200000;
    std::map<host::object_path, dir_listing> listings_;
    size_t cached_entries_ = 0;
    // Directories this mount changed, until when they count as busy.
    std::map<host::object_path, std::chrono::steady_clock::time_point> changed_;
    // A listing of dir starts: its old entries go.
    void start_listing(const host::object_path& dir);
    void keep_listed(const host::object_path& dir, const std::string& name, const kv_posix_attr& attr);
    void listing_complete(const host::object_path& dir);
    void drop_listing(std::map<host::object_path, dir_listing>::iterator it);
    // A number for a name not (yet) known as a node: the one its node will
    // get, so a plain listing needs no node per name.
    fuse_ino_t ino_of(const host::object_path& path);
    // The entry at path in a fresh listing of its parent; none, with *absent
    // set when that listing is fresh and lacks the name.
    const kv_posix_attr* from_listing(const host::object_path& path, bool* absent);
    // Drops the entry, its parent's listing and everything below the path.
    void forget_listing(const host::object_path& path);
    fuse_ino_t next_ino_ = FUSE_ROOT_ID + 1;
    // From the server's statvfs, asked once; 0 until then (255 meanwhile).
    std::atomic<uint64_t> name_max_{0};
    // Asks for it with no lock of ours held: the server may be slow to answer.
    void learn_name_max();
    int prefetch_ = 0;       // options_.prefetch once the round trip is known
    uid_t uid_;
    gid_t gid_;
    std::atomic<uint64_t> bytes_read_{0}, bytes_written_{0};
};

}  // namespace kv
