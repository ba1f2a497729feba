#include "host/kv_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>

#include "host/kv_memory.h"

namespace kv {

namespace {

using clock = std::chrono::steady_clock;
constexpr size_t name_buffer_size = 4096;

host::object_path child_path(const host::object_path& parent, const std::string& name) {
    host::object_path p = parent;
    p.push_back(name);
    return p;
}

host::object_path parent_of(const host::object_path& path) { return {path.begin(), path.end() - 1}; }

bool starts_with(const host::object_path& path, const host::object_path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// SFTP v3 carries times as unsigned 32-bit seconds.
bool time_fits(const timespec& t) { return t.tv_sec >= 0 && uint64_t(t.tv_sec) <= UINT32_MAX; }

}  // namespace

int result_to_errno(uint32_t result) {
    switch (result) {
    case KV_OK: return 0;
    case KV_NO_MEMORY: return ENOMEM;
    case KV_NO_OBJECT:
    case KV_NOT_FOUND: return ENOENT;
    case KV_NOT_SUPPORTED: return ENOTSUP;
    case KV_NOT_OPEN: return EBADF;
    case KV_ACCESS_DENIED: return EACCES;
    case KV_NOT_CONNECTED: return ENOTCONN;
    default: return EIO;
    }
}

kv_filesystem::kv_filesystem(kv_plugin_table* table, const kv_posix_table* posix, kv_handle resource,
                             const fs_options& options)
    : table_(table), posix_(posix), resource_(resource), options_(options),
      uid_(options.uid >= 0 ? uid_t(options.uid) : getuid()), gid_(options.gid >= 0 ? gid_t(options.gid) : getgid()) {
    node& root = nodes_[FUSE_ROOT_ID];
    root.ino = FUSE_ROOT_ID;
    root.nlookup = 1;
    root.attr.st_mode = S_IFDIR | 0755;
    inode_of_[{}] = FUSE_ROOT_ID;
}

kv_filesystem::~kv_filesystem() {
    {
        std::lock_guard<std::mutex> g(watched_lock_);
        stop_caller_watch_ = true;
        watched_changed_.notify_all();
    }
    if (caller_watch_.joinable()) caller_watch_.join();
    release_all();
}

void kv_filesystem::release(std::unique_ptr<host::host_object> object) {
    if (object) host::release_object(resource_, object.get());
}

void kv_filesystem::release_all() {
    both_locks guard(this);
    release(std::move(root_));
}

uint32_t kv_filesystem::open_root() {
    both_locks guard(this);
    kv_object_result result{};
    char name[name_buffer_size] = "";
    uint8_t found = 0;
    kv_attributes attrs{};
    uint32_t rc = table_->g4->Lookup(resource_, nullptr, "", &result, name, &found, &attrs);
    if (rc != KV_OK) return rc;
    root_ = host::adopt_object(resource_, result, {});
    prefetch_ = options_.prefetch;
    if (posix_->size <= offsetof(kv_posix_table, ListDirectories)) {
        prefetch_ = 0;
    } else if (prefetch_ < 0) {
        // One STAT of the root is one round trip; the fastest of three
        // leaves out a busy moment of the machine.
        clock::duration best = clock::duration::max();
        for (int i = 0; i < 3; i++) {
            auto start = clock::now();
            kv_posix_attr a{};
            posix_->Stat(resource_, "", 0, &a);
            best = std::min(best, clock::now() - start);
        }
        prefetch_ = best > std::chrono::milliseconds(2) ? 16 : 1;
    }
    return KV_OK;
}

uint32_t kv_filesystem::control(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    // No lock of ours: a log-off must not wait for a request that waits on
    // the server; the plug-in ends those waits itself.
    uint32_t rc = table_->g0->Control(resource_, nullptr, code, p1, p2, p3);
    for (kv_handle r : file_resources_)
        if (r != resource_) table_->g0->Control(r, nullptr, code, p1, p2, p3);
    return rc;
}

kv_handle kv_filesystem::file_resource() {
    if (file_resources_.empty()) return resource_;
    return file_resources_[next_file_resource_++ % file_resources_.size()];
}

bool kv_filesystem::stop_watch(fuse_req_t req) {
    interruptible* w = interruptible::of(req);
    return w && w->end();
}

void kv_filesystem::reply_err(fuse_req_t req, int err) {
    if (stop_watch(req) && err) err = EINTR;
    fuse_reply_err(req, err);
}
void kv_filesystem::reply_entry(fuse_req_t req, const fuse_entry_param* e) {
    stop_watch(req);
    fuse_reply_entry(req, e);
}
void kv_filesystem::reply_attr(fuse_req_t req, const struct stat* attr, double timeout) {
    stop_watch(req);
    fuse_reply_attr(req, attr, timeout);
}
void kv_filesystem::reply_open(fuse_req_t req, const fuse_file_info* fi) {
    stop_watch(req);
    fuse_reply_open(req, fi);
}
void kv_filesystem::reply_create(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info* fi) {
    stop_watch(req);
    fuse_reply_create(req, e, fi);
}
void kv_filesystem::reply_buf(fuse_req_t req, const char* buf, size_t size) {
    stop_watch(req);
    fuse_reply_buf(req, buf, size);
}
void kv_filesystem::reply_write(fuse_req_t req, size_t count) {
    stop_watch(req);
    fuse_reply_write(req, count);
}
void kv_filesystem::reply_readlink(fuse_req_t req, const char* link) {
    stop_watch(req);
    fuse_reply_readlink(req, link);
}
void kv_filesystem::reply_statfs(fuse_req_t req, const struct statvfs* st) {
    stop_watch(req);
    fuse_reply_statfs(req, st);
}

std::string kv_filesystem::state() {
    // Type 0 needs no lock: kv list answers while a request or a reconnect
    // holds the plug-in.
    uint32_t value = 0, length = 0;
    if (table_->g2->QueryResource(resource_, 0, &value, sizeof value, &length) != KV_OK) return "unknown";
    return value == 13 ? "connected" : value == 14 ? "reconnecting" : "logged off";
}

kv_filesystem* kv_filesystem::self(fuse_req_t req) { return static_cast<kv_filesystem*>(fuse_req_userdata(req)); }

// getattr and setattr carry a handle only for a regular file (fstat,
// ftruncate); a directory's handle never reaches them.
kv_filesystem::open_file* kv_filesystem::file_handle(const fuse_file_info* fi) {
    return fi && fi->fh ? reinterpret_cast<open_file*>(fi->fh) : nullptr;
}

std::string kv_filesystem::joined(const host::object_path& path) {
    std::string s;
    for (const std::string& c : path) {
        if (!s.empty()) s += '/';
        s += c;
    }
    return s;
}

struct stat kv_filesystem::to_stat(const kv_posix_attr& a, fuse_ino_t ino) const {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = (a.valid & KV_PA_MODE) ? a.mode : S_IFREG | 0644;
    if (!(st.st_mode & S_IFMT)) st.st_mode |= S_IFREG;
    if (options_.umask >= 0) st.st_mode &= ~mode_t(options_.umask & 07777);
    st.st_nlink = S_ISDIR(st.st_mode) ? 2 : 1;
    bool server_ids = options_.idmap == id_map::none && (a.valid & KV_PA_OWNER);
    st.st_uid = server_ids ? a.uid : uid_;
    st.st_gid = server_ids ? a.gid : gid_;
    st.st_size = off_t(a.size);
    st.st_blksize = 131072;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atim.tv_sec = time_t(a.atime);
    st.st_mtim.tv_sec = st.st_ctim.tv_sec = time_t(a.mtime);
    return st;
}

kv_filesystem::node* kv_filesystem::node_for(fuse_ino_t ino) {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

kv_filesystem::node& kv_filesystem::remember(const host::object_path& path, const kv_posix_attr& attrs) {
    auto it = inode_of_.find(path);
    fuse_ino_t ino;
    if (it == inode_of_.end()) {
        ino = ino_of(path);
        if (!ino) ino = next_ino_++;
        inode_of_[path] = ino;
        node& n = nodes_[ino];
        n.ino = ino;
        n.path = path;
    } else {
        ino = it->second;
    }
    node& n = nodes_[ino];
    n.attr = to_stat(attrs, ino);
    n.attr_expiry = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(options_.attr_timeout));
    return n;
}

void kv_filesystem::fill_entry(node& n, fuse_entry_param& e) {
    std::memset(&e, 0, sizeof e);
    e.ino = n.ino;
    e.attr = n.attr;
    e.attr_timeout = options_.attr_timeout;
    e.entry_timeout = options_.entry_timeout;
    n.nlookup++;
}

void kv_filesystem::invalidate(fuse_ino_t ino) {
    if (node* n = node_for(ino)) n->attr_expiry = {};
}

uint32_t kv_filesystem::settle_writes(fuse_ino_t ino, state_guard& guard) {
    std::vector<open_file*> files;
    for (auto [it, end] = writers_.equal_range(ino); it != end; ++it) {
        files.push_back(it->second);
        it->second->settling++;  // its close waits for this flush
    }
    if (files.empty()) return 0;
    uint32_t rc = KV_OK;
    {
        round_trip unlocked(guard);
        for (open_file* f : files)
            if (rc == KV_OK) rc = table_->g5->Flush(f->resource, &f->object->cell);
    }
    for (open_file* f : files) f->settling--;
    settled_.notify_all();
    return rc == KV_OK ? 0 : uint32_t(result_to_errno(rc));
}

void kv_filesystem::note_change(const host::object_path& path) {
    recent_changes_.emplace_back(++change_seq_, path);
    if (recent_changes_.size() > recent_changes_max) recent_changes_.pop_front();
}

bool kv_filesystem::changed_since(uint64_t seq, const host::object_path& path) const {
    if (seq == change_seq_) return false;
    // Changes older than the ones kept may be any.
    if (recent_changes_.empty() || recent_changes_.front().first > seq + 1) return true;
    for (auto it = recent_changes_.rbegin(); it != recent_changes_.rend() && it->first > seq; ++it) {
        const host::object_path& p = it->second;
        if (starts_with(path, p) || (!p.empty() && p.size() == path.size() + 1 && starts_with(p, path))) return true;
    }
    return false;
}

void kv_filesystem::move_nodes(const host::object_path& from, const host::object_path& to) {
    // A node already at the target place is replaced by the moved one.
    std::vector<std::pair<host::object_path, fuse_ino_t>> moved;
    for (auto it = inode_of_.begin(); it != inode_of_.end();) {
        if (!it->first.empty() && (starts_with(it->first, to) || starts_with(it->first, from))) {
            if (starts_with(it->first, from)) {
                host::object_path p = to;
                p.insert(p.end(), it->first.begin() + long(from.size()), it->first.end());
                moved.emplace_back(std::move(p), it->second);
            }
            it = inode_of_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [p, ino] : moved) {
        nodes_[ino].path = p;
        inode_of_[p] = ino;
    }
}

// The node stays for the kernel's references, but no longer answers for
// the path.
void kv_filesystem::forget_path(const host::object_path& path) {
    auto it = inode_of_.find(path);
    if (it == inode_of_.end()) return;
    fuse_ino_t ino = it->second;
    invalidate(ino);
    inode_of_.erase(it);
    // A node with another name of its own answers under that one now.
    node* n = node_for(ino);
    if (!n) return;
    if (n->path == path && !n->aliases.empty()) {
        n->path = n->aliases.back();
        n->aliases.pop_back();
    } else {
        std::erase(n->aliases, path);
    }
}

void kv_filesystem::forget_one(fuse_ino_t ino, uint64_t nlookup) {
    node* n = node_for(ino);
    if (!n || ino == FUSE_ROOT_ID) return;
    n->nlookup = n->nlookup > nlookup ? n->nlookup - nlookup : 0;
    if (n->nlookup) return;
    n->aliases.push_back(n->path);
    for (const host::object_path& p : n->aliases) {
        auto it = inode_of_.find(p);
        if (it != inode_of_.end() && it->second == ino) inode_of_.erase(it);
    }
    nodes_.erase(ino);
}

size_t kv_filesystem::path_hash::operator()(const host::object_path& p) const {
    size_t h = 0;
    for (const std::string& c : p) h = (h ^ std::hash<std::string>{}(c)) * 0x100000001b3ull;
    return h;
}

// Numbers from the path's hash have the top bit set, the counter's never.
fuse_ino_t kv_filesystem::ino_of(const host::object_path& path) {
    if (auto it = inode_of_.find(path); it != inode_of_.end()) return it->second;
    fuse_ino_t ino = fuse_ino_t(path_hash{}(path)) | (fuse_ino_t(1) << 63);
    return nodes_.count(ino) ? 0 : ino;
}

void kv_filesystem::drop_listing(std::map<host::object_path, dir_listing>::iterator it) {
    cached_entries_ -= std::min(cached_entries_, it->second.entries.size());
    listings_.erase(it);
}

void kv_filesystem::start_listing(const host::object_path& dir) {
    // A tree walk of millions of names starts the cache afresh.
    if (cached_entries_ > cached_entries_max) {
        listings_.clear();
        cached_entries_ = 0;
    }
    if (auto it = listings_.find(dir); it != listings_.end()) drop_listing(it);
    listings_[dir];
}

void kv_filesystem::keep_listed(const host::object_path& dir, const std::string& name, const kv_posix_attr& attr) {
    auto it = listings_.find(dir);
    if (it == listings_.end() || it->second.too_big) return;
    dir_listing& l = it->second;
    if (l.entries.size() >= listing_entries_max) {
        cached_entries_ -= std::min(cached_entries_, l.entries.size());
        l.entries = {};
        l.too_big = true;
        return;
    }
    if (l.entries.insert_or_assign(name, attr).second) cached_entries_++;
}

void kv_filesystem::listing_complete(const host::object_path& dir) {
    auto it = listings_.find(dir);
    if (it == listings_.end() || it->second.too_big) return;
    it->second.expiry = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(options_.dir_timeout));
}

const kv_posix_attr* kv_filesystem::from_listing(const host::object_path& path, bool* absent) {
    *absent = false;
    if (path.empty()) return nullptr;
    auto dir = listings_.find(parent_of(path));
    if (dir == listings_.end() || clock::now() >= dir->second.expiry) return nullptr;
    auto it = dir->second.entries.find(path.back());
    if (it == dir->second.entries.end()) {
        // A listing made ahead of a walk is not taken as the word that a
        // name is missing: one made on the server since is found by its STAT.
        *absent = !dir->second.ahead;
        return nullptr;
    }
    return &it->second;
}

void kv_filesystem::forget_listing(const host::object_path& path) {
    note_change(path);
    if (!path.empty()) {
        host::object_path parent = parent_of(path);
        if (auto it = listings_.find(parent); it != listings_.end()) drop_listing(it);
        if (changed_.size() > 10000) changed_.clear();
        changed_[parent] = clock::now() + std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>(options_.dir_timeout));
    }
    for (auto it = listings_.lower_bound(path); it != listings_.end() && starts_with(it->first, path);)
        drop_listing(it++);
}

bool kv_filesystem::prefetch_listings(const host::object_path& dir, state_guard& guard) {
    auto fresh = [&](std::map<host::object_path, dir_listing>::const_iterator it) {
        return it != listings_.end() && clock::now() < it->second.expiry;
    };
    if (listing_now_.count(dir)) {
        // An interrupted caller stops waiting; its own request fails next.
        while (listing_now_.count(dir)) {
            if (caller_interrupted()) return false;
            listed_.wait_for(guard, std::chrono::milliseconds(20));
        }
        return fresh(listings_.find(dir));
    }
    std::vector<host::object_path> dirs{dir};
    // Unlisted directories named in a fresh listing.
    auto take_from = [&](std::map<host::object_path, dir_listing>::const_iterator up) {
        for (const auto& [name, attr] : up->second.entries) {
            if (dirs.size() >= size_t(prefetch_)) return;
            if (!(attr.valid & KV_PA_MODE) || !S_ISDIR(attr.mode) || attr.size > listing_size_max) continue;
            host::object_path d = child_path(up->first, name);
            if (!fresh(listings_.find(d)) && !listing_now_.count(d) && std::find(dirs.begin(), dirs.end(), d) == dirs.end())
                dirs.push_back(std::move(d));
        }
    };
    if (!dir.empty()) {
        host::object_path parent = parent_of(dir);
        if (auto up = listings_.find(parent); fresh(up)) take_from(up);
        // Then its cousins, nearest first: a walk goes on into the
        // subdirectories of its parent's siblings next.
        int scanned = 0;
        for (host::object_path above = parent; !above.empty() && dirs.size() < size_t(prefetch_) && scanned < 512;) {
            above.pop_back();
            for (auto it = listings_.lower_bound(above);
                 it != listings_.end() && starts_with(it->first, above) && dirs.size() < size_t(prefetch_) &&
                 scanned < 512;
                 ++it, ++scanned)
                if (it->first.size() == parent.size() && it->first != parent && fresh(it)) take_from(it);
        }
    }
    std::vector<std::string> texts;
    std::vector<const char*> paths;
    for (const host::object_path& d : dirs) texts.push_back(joined(d));
    for (const std::string& t : texts) paths.push_back(t.c_str());
    std::vector<uint32_t> results(dirs.size());
    // Gathered with the lock let go, taken in after.
    std::vector<std::vector<std::pair<std::string, kv_posix_attr>>> found(dirs.size());
    auto add = [](uintptr_t context, uint32_t index, const char* name, const kv_posix_attr* attr) {
        auto* f = reinterpret_cast<decltype(found)*>(context);
        if (index < f->size() && std::strcmp(name, ".") && std::strcmp(name, ".."))
            (*f)[index].emplace_back(name, *attr);
    };
    for (const host::object_path& d : dirs) listing_now_.insert(d);
    uint64_t seq = change_seq_;
    {
        round_trip unlocked(guard);
        posix_->ListDirectories(resource_, paths.data(), uint32_t(paths.size()), uint32_t(listing_entries_max), add,
                                reinterpret_cast<uintptr_t>(&found), results.data());
    }
    for (size_t i = 0; i < dirs.size(); i++) {
        listing_now_.erase(dirs[i]);
        // A listing the mount's own changes may have overtaken is not kept.
        if (results[i] || changed_since(seq, dirs[i])) {
            results[i] = results[i] ? results[i] : 1;
            continue;
        }
        start_listing(dirs[i]);
        listings_[dirs[i]].ahead = true;
        for (const auto& [name, attr] : found[i]) keep_listed(dirs[i], name, attr);
        listing_complete(dirs[i]);
    }
    listed_.notify_all();
    return !results[0];
}

const kv_posix_attr* kv_filesystem::from_walk(const host::object_path& path, bool* absent, state_guard& guard) {
    const kv_posix_attr* a = from_listing(path, absent);
    if (a || *absent || path.empty()) return a;
    // A tree walk asks for many names of one directory: its listing (and
    // its neighbours') answers them all.
    host::object_path dir = parent_of(path);
    if (!worth_listing(dir) || !prefetch_listings(dir, guard)) return nullptr;
    return from_listing(path, absent);
}

// A directory that holds many names (its size says so, where the server
// gives one that grows with it) is asked for the one name only.
bool kv_filesystem::worth_listing(const host::object_path& dir) {
    if (prefetch_ <= 0) return false;
    // Where this mount is making or removing names, each change would drop
    // the listing again: one STAT per name is cheaper.
    if (auto c = changed_.find(dir); c != changed_.end()) {
        if (clock::now() < c->second) return false;
        changed_.erase(c);
    }
    auto it = inode_of_.find(dir);
    node* n = it == inode_of_.end() ? nullptr : node_for(it->second);
    return !n || uint64_t(n->attr.st_size) <= listing_size_max;
}

void kv_filesystem::learn_name_max() {
    if (name_max_) return;
    kv_posix_statfs st{};
    uint32_t e = posix_->StatFs(resource_, "", &st);
    // A request that did not reach an answer asks again next time.
    if (e && (caller_interrupted() || e == ENOTCONN || e == EIO)) return;
    name_max_ = e == 0 && st.namemax ? st.namemax : 255;
}

bool kv_filesystem::name_too_long(const char* name) {
    return std::strlen(name) > (name_max_ ? name_max_.load() : 255);
}

bool kv_filesystem::place_for_change(fuse_req_t req, fuse_ino_t parent, const char* name, host::object_path& path) {
    if (options_.read_only) {
        reply_err(req, EROFS);
        return false;
    }
    node* p = node_for(parent);
    if (!p) {
        reply_err(req, ENOENT);
        return false;
    }
    if (name_too_long(name)) {
        reply_err(req, ENAMETOOLONG);
        return false;
    }
    path = child_path(p->path, name);
    forget_listing(path);
    return true;
}

// The entry reply for something just made at path.
void kv_filesystem::reply_entry(fuse_req_t req, const host::object_path& path, const kv_posix_attr& a, uint64_t seq) {
    bool kept = !changed_since(seq, path);
    node& n = remember(path, a);
    fuse_entry_param e;
    fill_entry(n, e);
    if (!kept) {
        n.attr_expiry = {};
        e.attr_timeout = e.entry_timeout = 0;
    }
    reply_entry(req, &e);
}

void kv_filesystem::reply_new_entry(fuse_req_t req, const host::object_path& path, fuse_ino_t parent, uint64_t seq,
                                    state_guard& guard) {
    invalidate(parent);
    kv_posix_attr a{};
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = posix_->Stat(resource_, joined(path).c_str(), 0, &a);
    }
    if (e) return (void)reply_err(req, int(e));
    reply_entry(req, path, a, seq);
}

bool kv_filesystem::outcome_unknown(fuse_req_t req, uint32_t e) {
    return e && (interrupted(req) || e == ENOTCONN || e == EIO);
}

void kv_filesystem::forget_name(const host::object_path& path) {
    forget_listing(path);
    if (auto it = inode_of_.find(path); it != inode_of_.end()) invalidate(it->second);
    if (path.empty()) return;
    if (auto it = inode_of_.find(parent_of(path)); it != inode_of_.end()) invalidate(it->second);
}

uint64_t kv_filesystem::own_change(const host::object_path& path, uint64_t seq) {
    bool overtaken = changed_since(seq, path);
    forget_listing(path);
    return overtaken ? seq : change_seq_;
}

// ---- FUSE requests

void kv_filesystem::op_init(void*, fuse_conn_info* conn) {
    // Reads and writes as large as the kernel and libfuse offer (max_pages
    // pages each; max_write is offered at its largest, max_read 0 is no
    // limit of ours); the kernel lowers the read-ahead to what it allows.
    conn->max_readahead = UINT_MAX;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // Lookups and listings of one directory go to the server side by side.
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    // Open with O_TRUNC goes to the server as one request.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Asynchronous reads: the kernel's read-ahead of a file goes out as
    // several reads at once, which the file's pipeline takes in any order.
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
}

void kv_filesystem::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    fs->learn_name_max();
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    node* p = fs->node_for(parent);
    if (!p) return (void)reply_err(req, ENOENT);
    if (fs->name_too_long(name)) return (void)reply_err(req, ENAMETOOLONG);
    host::object_path path = child_path(p->path, name);
    uint64_t seq = fs->change_seq_;
    kv_posix_attr a{};
    bool absent = false;
    uint32_t e = 0;
    const kv_posix_attr* listed = fs->from_listing(path, &absent);
    if (listed) {
        a = *listed;
    } else if (absent) {
        e = ENOENT;
    } else {
        listed = fs->from_walk(path, &absent, guard);
        if (listed) {
            a = *listed;
        } else if (absent) {
            e = ENOENT;
        } else {
            // Other requests go on while this one waits on the server.
            round_trip unlocked(guard);
            e = fs->posix_->Stat(fs->resource_, joined(path).c_str(), 0, &a);
        }
    }
    if (e == EINTR) return (void)reply_err(req, EINTR);
    if (e == ENOENT) {
        // A negative entry the kernel may cache, unless the name was
        // changed meanwhile.
        fuse_entry_param neg{};
        neg.entry_timeout = fs->changed_since(seq, path) ? 0 : fs->options_.entry_timeout;
        return (void)reply_entry(req, &neg);
    }
    if (e) return (void)reply_err(req, int(e));
    fs->reply_entry(req, path, a, seq);
}

void kv_filesystem::op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    kv_filesystem* fs = self(req);
    {
        std::lock_guard<state_mutex> guard(fs->state_lock_);
        fs->forget_one(ino, nlookup);
    }
    fuse_reply_none(req);
}

void kv_filesystem::op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    kv_filesystem* fs = self(req);
    std::lock_guard<state_mutex> guard(fs->state_lock_);
    for (size_t i = 0; i < count; i++) fs->forget_one(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void kv_filesystem::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    node* n = fs->node_for(ino);
    if (!n) return (void)reply_err(req, ENOENT);
    if (n->attr.st_ino && clock::now() < n->attr_expiry)
        return (void)reply_attr(req, &n->attr, fs->options_.attr_timeout);
    uint64_t seq = fs->change_seq_;
    if (uint32_t e = fs->settle_writes(ino, guard)) return (void)reply_err(req, int(e));
    kv_posix_attr a{};
    open_file* file = file_handle(fi);
    bool absent = false;
    if (!(n = fs->node_for(ino))) return (void)reply_err(req, ENOENT);
    host::object_path path = n->path;
    const kv_posix_attr* listed = file ? nullptr : fs->from_walk(path, &absent, guard);
    uint32_t e = 0;
    if (listed) {
        a = *listed;
    } else {
        // Other requests go on while this one waits on the server.
        round_trip unlocked(guard);
        kv_handle res = file ? file->resource : fs->resource_;
        e = file ? fs->posix_->FileStat(res, &file->object->cell, &a)
                 : fs->posix_->Stat(res, joined(path).c_str(), 0, &a);
    }
    if (e) return (void)reply_err(req, int(e));
    // The node may have moved meanwhile: it is remembered under its place now.
    node* now = fs->node_for(ino);
    if (!now) return (void)reply_err(req, ENOENT);
    bool kept = !fs->changed_since(seq, path) && !fs->changed_since(seq, now->path);
    host::object_path place = now->path;
    node& fresh = fs->remember(place, a);
    if (!kept) fresh.attr_expiry = {};
    reply_attr(req, &fresh.attr, kept ? fs->options_.attr_timeout : 0);
}

uint32_t kv_filesystem::apply_setattr(const host::object_path& path, const struct stat& shown, const struct stat* attr,
                                      int to_set, fuse_file_info* fi) {
    kv_posix_attr a{};
    open_file* file = file_handle(fi);
    if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        bool uid = to_set & FUSE_SET_ATTR_UID, gid = to_set & FUSE_SET_ATTR_GID;
        if (options_.idmap == id_map::user) {
            // Owners shown are the mounting user's: only a chown to them is
            // possible, and it changes nothing.
            if ((uid && attr->st_uid != uid_) || (gid && attr->st_gid != gid_)) return EPERM;
        } else {
            a.valid |= KV_PA_OWNER;
            a.uid = uid ? attr->st_uid : shown.st_uid;
            a.gid = gid ? attr->st_gid : shown.st_gid;
        }
    }
    if (to_set & FUSE_SET_ATTR_MODE) {
        a.valid |= KV_PA_MODE;
        a.mode = attr->st_mode & 07777;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        timespec t = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
        if (!time_fits(t)) return EINVAL;
        a.valid |= KV_PA_ATIME;
        a.atime = uint32_t(t.tv_sec);
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        timespec t = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
        if (!time_fits(t)) return EINVAL;
        a.valid |= KV_PA_MTIME;
        a.mtime = uint32_t(t.tv_sec);
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (attr->st_size < 0) return EINVAL;
        if (file) {
            // Through the file's own path, so writes still queued for it
            // come first.
            uint64_t size = uint64_t(attr->st_size);
            uint32_t rc =
                table_->g5->SetSize(file->resource, &file->object->cell, uint32_t(size), uint32_t(size >> 32));
            if (rc != KV_OK) return uint32_t(result_to_errno(rc));
        } else {
            a.valid |= KV_PA_SIZE;
            a.size = uint64_t(attr->st_size);
        }
    }
    if (!a.valid) return 0;
    bool link = S_ISLNK(shown.st_mode);
    // A handle is known only to the connection it was opened in.
    return posix_->SetAttributes(file ? file->resource : resource_, joined(path).c_str(),
                                 file ? &file->object->cell : nullptr, link ? 1 : 0, &a);
}

void kv_filesystem::op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    {
        state_guard guard;
        if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
        node* n = fs->node_for(ino);
        if (!n) return (void)reply_err(req, ENOENT);
        if (fs->options_.read_only) return (void)reply_err(req, EROFS);
        fs->forget_listing(n->path);
        if (uint32_t e = fs->settle_writes(ino, guard)) return (void)reply_err(req, int(e));
        if (!(n = fs->node_for(ino))) return (void)reply_err(req, ENOENT);
        host::object_path path = n->path;
        struct stat shown = n->attr;
        uint32_t e;
        {
            round_trip unlocked(guard);
            e = fs->apply_setattr(path, shown, attr, to_set, fi);
        }
        if (node* now = fs->node_for(ino)) {
            now->attr_expiry = {};
            fs->forget_listing(now->path);
        }
        if (e) return (void)reply_err(req, int(e));
    }
    // The attributes as the server has them now.
    op_getattr(req, ino, fi);
}

void kv_filesystem::op_readlink(fuse_req_t req, fuse_ino_t ino) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    std::string path;
    {
        both_locks guard(fs, req);
        if (!guard.held) return (void)reply_err(req, EINTR);
        node* n = fs->node_for(ino);
        if (!n) return (void)reply_err(req, ENOENT);
        path = joined(n->path);
    }
    std::vector<char> buf(PATH_MAX + 1);
    uint32_t length = 0;
    uint32_t e = fs->posix_->ReadLink(fs->resource_, path.c_str(), buf.data(), uint32_t(buf.size()), &length);
    if (e == ERANGE) e = ENAMETOOLONG;
    if (e) return (void)reply_err(req, int(e));
    reply_readlink(req, buf.data());
}

// Changes of names: checked and placed with the state lock held, sent to
// the server with it let go, and applied to the nodes and listings once it
// is held again (the kernel keeps changes of one name apart).
void kv_filesystem::op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    fs->learn_name_max();
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    host::object_path path;
    if (!fs->place_for_change(req, parent, name, path)) return;
    uint64_t seq = fs->change_seq_;
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = fs->posix_->Symlink(fs->resource_, link, joined(path).c_str());
    }
    seq = fs->own_change(path, seq);
    if (e) return (void)reply_err(req, int(e));
    fs->reply_new_entry(req, path, parent, seq, guard);
}

void kv_filesystem::op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    fs->learn_name_max();
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    node* n = fs->node_for(ino);
    if (!n) return (void)reply_err(req, ENOENT);
    std::string existing = joined(n->path);
    host::object_path path;
    if (!fs->place_for_change(req, newparent, newname, path)) return;
    uint64_t seq = fs->change_seq_;
    kv_posix_attr a{};
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = fs->posix_->Link(fs->resource_, existing.c_str(), joined(path).c_str());
        if (!e) e = fs->posix_->Stat(fs->resource_, existing.c_str(), 0, &a);
    }
    bool kept = !fs->changed_since(seq, path);
    fs->forget_listing(path);
    fs->invalidate(newparent);
    if (e) return (void)reply_err(req, int(e));
    // The kernel holds the node while it links it.
    if (!(n = fs->node_for(ino))) return (void)reply_err(req, ENOENT);
    kept = kept && !fs->changed_since(seq, n->path);
    fs->forget_listing(n->path);
    // Both names are one inode, as programs that compare them (tar) expect.
    fs->forget_path(path);
    fs->inode_of_[path] = ino;
    n = fs->node_for(ino);
    n->aliases.push_back(path);
    host::object_path own = n->path;
    fuse_entry_param entry;
    node& linked = fs->remember(own, a);
    fs->fill_entry(linked, entry);
    if (!kept) {
        linked.attr_expiry = {};
        entry.attr_timeout = 0;
    }
    reply_entry(req, &entry);
}

void kv_filesystem::op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    fs->learn_name_max();
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    host::object_path path;
    if (!fs->place_for_change(req, parent, name, path)) return;
    uint64_t seq = fs->change_seq_;
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = fs->posix_->MakeDirectory(fs->resource_, joined(path).c_str(), uint32_t(mode & 07777));
    }
    seq = fs->own_change(path, seq);
    if (e) return (void)reply_err(req, int(e));
    fs->reply_new_entry(req, path, parent, seq, guard);
}

void kv_filesystem::remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    interruptible watch(this, req);
    state_guard guard;
    if (!lock_state(req, guard)) return (void)reply_err(req, EINTR);
    if (options_.read_only) return (void)reply_err(req, EROFS);
    node* p = node_for(parent);
    if (!p) return (void)reply_err(req, ENOENT);
    host::object_path path = child_path(p->path, name);
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = posix_->Remove(resource_, joined(path).c_str(), directory ? 1 : 0);
    }
    if (!e) {
        // Lookups that raced the removal learnt nothing that stays.
        forget_listing(path);
        forget_path(path);
        invalidate(parent);
    } else if (outcome_unknown(req, e)) {
        forget_name(path);
    }
    reply_err(req, int(e));
}

void kv_filesystem::op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    self(req)->remove_entry(req, parent, name, false);
}

void kv_filesystem::op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    self(req)->remove_entry(req, parent, name, true);
}

void kv_filesystem::op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                              const char* newname, unsigned int flags) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    fs->learn_name_max();
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    // Swapping two names has no SFTP request.
    if (flags & RENAME_EXCHANGE) return (void)reply_err(req, EINVAL);
    if (flags & ~unsigned(RENAME_NOREPLACE)) return (void)reply_err(req, EINVAL);
    node* p = fs->node_for(parent);
    if (!p) return (void)reply_err(req, ENOENT);
    host::object_path from = child_path(p->path, name);
    host::object_path to;
    if (!fs->place_for_change(req, newparent, newname, to)) return;
    fs->forget_listing(from);
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = fs->posix_->Rename(fs->resource_, joined(from).c_str(), joined(to).c_str(),
                               (flags & RENAME_NOREPLACE) ? uint32_t(KV_RENAME_NOREPLACE) : 0u);
    }
    if (e && outcome_unknown(req, e)) {
        // Moved or not: neither name's entry is trusted, nor an old node at the target.
        fs->forget_name(from);
        fs->forget_name(to);
        fs->forget_path(to);
    }
    if (e) return (void)reply_err(req, int(e));
    // What lookups of either name learnt meanwhile is dropped with them: a
    // node made for the new name in the meantime gives way to the moved one.
    fs->forget_listing(from);
    fs->forget_listing(to);
    fs->forget_path(to);
    fs->move_nodes(from, to);
    if (auto it = fs->inode_of_.find(to); it != fs->inode_of_.end()) fs->invalidate(it->second);
    fs->invalidate(parent);
    fs->invalidate(newparent);
    reply_err(req, 0);
}

void kv_filesystem::open_path(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const host::object_path& path,
                              int flags, mode_t mode, fuse_file_info* fi, state_guard& guard) {
    bool writable = (flags & O_ACCMODE) != O_RDONLY;
    if ((writable || (flags & O_TRUNC)) && options_.read_only) return (void)reply_err(req, EROFS);
    uint32_t wanted = uint32_t(flags & (O_ACCMODE | O_APPEND | O_TRUNC | O_CREAT | O_EXCL));
    kv_object_result result{};
    kv_posix_attr a{};
    kv_handle res = file_resource();
    // Fresh attributes need no FSTAT after the OPEN.
    node* known = ino && !(flags & O_TRUNC) ? node_for(ino) : nullptr;
    bool fresh = known && known->attr.st_ino && clock::now() < known->attr_expiry;
    uint64_t seq = change_seq_;
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = posix_->OpenFile(res, joined(path).c_str(), wanted, uint32_t(mode & 07777), &result, fresh ? nullptr : &a);
    }
    bool kept = !changed_since(seq, path);
    // A created file is listed by its parent from now on.
    if (!ino) forget_listing(path);
    // A truncation may have happened.
    if ((flags & O_TRUNC) && outcome_unknown(req, e)) forget_name(path);
    if (e) return (void)reply_err(req, int(e));
    auto file = std::make_unique<open_file>();
    file->resource = res;
    file->object = host::adopt_object(res, result, path);
    file->writable = writable;
    file->append = flags & O_APPEND;
    // The kernel holds the node it opens; a created file's node is made
    // here (kept by the kernel unless a change of its name came in between).
    node* n = ino ? node_for(ino) : nullptr;
    if (!n && ino) {
        round_trip unlocked(guard);
        table_->g5->Close(res, &file->object->cell);
        host::release_object(res, file->object.get());
        return (void)reply_err(req, ENOENT);
    }
    if (!n) n = &remember(path, a);
    else if (!fresh && n->path == path) n = &remember(path, a);
    file->ino = n->ino;
    if (writable) writers_.emplace(n->ino, file.get());
    // Sizes and times change while it is open.
    n->attr_expiry = {};
    if (writable || (flags & O_TRUNC)) forget_listing(path);
    fi->keep_cache = 0;
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    if (ino) return (void)reply_open(req, fi);
    invalidate(parent);
    fuse_entry_param entry;
    fill_entry(*n, entry);
    if (!kept) entry.entry_timeout = 0;
    reply_create(req, &entry, fi);
}

void kv_filesystem::op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    node* n = fs->node_for(ino);
    if (!n || n->path.empty()) return (void)reply_err(req, n ? EISDIR : ENOENT);
    host::object_path path = n->path;
    fs->open_path(req, ino, 0, path, fi->flags & ~(O_CREAT | O_EXCL), 0, fi, guard);
}

void kv_filesystem::op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    fs->learn_name_max();
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    host::object_path path;
    if (!fs->place_for_change(req, parent, name, path)) return;
    fs->open_path(req, 0, parent, path, fi->flags | O_CREAT, mode, fi, guard);
}

void kv_filesystem::op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    // Nothing of the host's state: reads take no lock of ours.
    read_buffer buffer(size);
    if (!buffer.get()) return (void)reply_err(req, ENOMEM);
    auto* file = reinterpret_cast<open_file*>(fi->fh);
    uint32_t count = 0, rc;
    uint64_t o = uint64_t(off);
    rc = fs->table_->g5->Read(file->resource, &file->object->cell, uint32_t(o), uint32_t(o >> 32), buffer.get(),
                              uint32_t(size), &count);
    if (rc == KV_OK) fs->bytes_read_ += count;
    if (rc != KV_OK && rc != KV_END_OF_FILE) return (void)reply_err(req, result_to_errno(rc));
    reply_buf(req, buffer.get(), rc == KV_END_OF_FILE ? 0 : count);
}

void kv_filesystem::op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                             fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    auto* file = reinterpret_cast<open_file*>(fi->fh);
    kv_handle res = file->resource;
    uint64_t o = uint64_t(off);
    if (file->append) {
        // The kernel's offset is the size it knew; another writer may have
        // grown the file since. A server that honours the append flag
        // ignores the offset anyway.
        // Writes of this file still queued land first.
        if (uint32_t rc = fs->table_->g5->Flush(res, &file->object->cell); rc != KV_OK)
            return (void)reply_err(req, result_to_errno(rc));
        kv_posix_attr a{};
        if (uint32_t e = fs->posix_->FileStat(res, &file->object->cell, &a))
            return (void)reply_err(req, int(e));
        o = a.size;
    }
    uint32_t count = 0;
    uint32_t rc = fs->table_->g5->Write(res, &file->object->cell, uint32_t(o), uint32_t(o >> 32), buf,
                                        uint32_t(size), &count);
    std::lock_guard<state_mutex> guard(fs->state_lock_);
    if (node* n = fs->node_for(ino)) {
        n->attr_expiry = {};
        fs->forget_listing(n->path);
    }
    if (rc != KV_OK) return (void)reply_err(req, result_to_errno(rc));
    fs->bytes_written_ += count;
    reply_write(req, count);
}

void kv_filesystem::op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    auto* file = reinterpret_cast<open_file*>(fi->fh);
    // A file opened for reading has nothing to flush: every close of a
    // copy of its descriptor (a child's exit) must not wait for a server.
    if (!file->writable) return (void)reply_err(req, 0);
    // Only the file's own writes: no lock of ours while they settle.
    uint32_t rc = fs->table_->g5->Flush(file->resource, &file->object->cell);
    reply_err(req, result_to_errno(rc));
}

void kv_filesystem::op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    auto* file = reinterpret_cast<open_file*>(fi->fh);
    uint32_t rc = fs->table_->g5->Flush(file->resource, &file->object->cell);
    if (rc != KV_OK) return (void)reply_err(req, result_to_errno(rc));
    reply_err(req, int(fs->posix_->Sync(file->resource, &file->object->cell)));
}

void kv_filesystem::op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::unique_ptr<open_file> file(reinterpret_cast<open_file*>(fi->fh));
    std::unique_lock<state_mutex> guard(fs->state_lock_);
    for (auto [it, end] = fs->writers_.equal_range(file->ino); it != end; ++it)
        if (it->second == file.get()) {
            fs->writers_.erase(it);
            break;
        }
    // Flushes of it that began before (a getattr's) end first.
    fs->settled_.wait(guard, [&] { return file->settling == 0; });
    // The close waits for the file's last writes: others go on meanwhile.
    guard.unlock();
    fs->table_->g5->Close(file->resource, &file->object->cell);
    host::release_object(file->resource, file->object.get());
    file->object.reset();
    guard.lock();
    if (node* n = fs->node_for(ino)) {
        n->attr_expiry = {};
        if (file->writable) fs->forget_listing(n->path);
    }
    reply_err(req, 0);
}

void kv_filesystem::op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    state_guard guard;
    if (!fs->lock_state(req, guard)) return (void)reply_err(req, EINTR);
    node* n = fs->node_for(ino);
    if (!n) return (void)reply_err(req, ENOENT);
    auto d = std::make_unique<dir_stream>();
    d->path = n->path;
    // Read from kv's listing: the kernel may keep the names it reads, and
    // reads them again itself at the next open while that listing stands;
    // a listing made anew (or none) drops what it kept.
    auto from_cache = [&] {
        node* dir = fs->node_for(ino);
        auto it = fs->listings_.find(d->path);
        if (dir && it != fs->listings_.end()) {
            fi->cache_readdir = 1;
            fi->keep_cache = dir->kernel_listing == it->second.expiry;
            dir->kernel_listing = it->second.expiry;
        }
        fi->fh = reinterpret_cast<uint64_t>(d.release());
        reply_open(req, fi);
    };
    if (fs->cached_listing(*d)) return from_cache();
    if (fs->worth_listing(d->path) && fs->prefetch_listings(d->path, guard) && fs->cached_listing(*d))
        return from_cache();
    // Looked up again: the listing made ahead let the lock go.
    if (node* dir = fs->node_for(ino)) dir->kernel_listing = {};
    uint32_t e;
    {
        round_trip unlocked(guard);
        e = fs->posix_->OpenDirectory(fs->resource_, joined(d->path).c_str(), &d->handle);
    }
    if (e) return (void)reply_err(req, int(e));
    fs->start_listing(d->path);
    d->seq = fs->change_seq_;
    fi->fh = reinterpret_cast<uint64_t>(d.release());
    reply_open(req, fi);
}

// Makes the window hold offset off (or reach the end): reading on, or
// starting the listing again for an offset already passed.
bool kv_filesystem::cached_listing(dir_stream& d) {
    auto fresh = listings_.find(d.path);
    if (fresh == listings_.end() || clock::now() >= fresh->second.expiry) return false;
    for (const auto& [name, attr] : fresh->second.entries) d.window.push_back({name, attr});
    d.next = d.first + off_t(d.window.size());
    d.end = true;
    return true;
}

uint32_t kv_filesystem::fill_directory(dir_stream& d, off_t off, state_guard& guard) {
    if (off < d.first) {
        // A stream made from the cache is made again in the same order, so
        // offsets told before still name the same entries.
        bool from_cache = !d.handle;
        uintptr_t old = d.handle;
        d.handle = 0;
        d.window.clear();
        d.first = d.next = 2;
        d.end = false;
        d.whole = true;
        if (!from_cache || !cached_listing(d)) {
            uint32_t e;
            {
                round_trip unlocked(guard);
                if (old) posix_->CloseDirectory(resource_, old);
                e = posix_->OpenDirectory(resource_, joined(d.path).c_str(), &d.handle);
            }
            if (e) return e;
            start_listing(d.path);
            d.seq = change_seq_;
        }
    }
    // Entries the kernel has taken are dropped.
    while (!d.window.empty() && d.first < off) {
        d.window.pop_front();
        d.first++;
    }
    while (!d.end && d.next <= off) {
        auto add = [](uintptr_t context, const char* name, const kv_posix_attr* attr) {
            auto* s = reinterpret_cast<dir_stream*>(context);
            if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) return;
            s->window.push_back({name, *attr});
            s->next++;
        };
        size_t before = d.window.size();
        uint32_t end = 0, e;
        {
            // The stream is this open directory's alone (the kernel reads
            // one at a time); the listing kept from it is not, once a change
            // of the mount's own came in.
            round_trip unlocked(guard);
            e = posix_->ReadDirectory(resource_, d.handle, add, reinterpret_cast<uintptr_t>(&d), &end);
        }
        if (e || changed_since(d.seq, d.path)) d.whole = false;
        if (e) return e;
        if (d.whole)
            for (size_t i = before; i < d.window.size(); i++) keep_listed(d.path, d.window[i].name, d.window[i].attr);
        d.end = end != 0;
        if (d.end && d.whole) listing_complete(d.path);
        while (!d.window.empty() && d.first < off) {
            d.window.pop_front();
            d.first++;
        }
    }
    return 0;
}

void kv_filesystem::read_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                                   bool plus) {
    interruptible watch(this, req);
    both_locks guard(this, req);
    if (!guard.held) return (void)reply_err(req, EINTR);
    auto* d = reinterpret_cast<dir_stream*>(fi->fh);
    node* dir = node_for(ino);
    if (!dir) return (void)reply_err(req, ENOENT);
    // Not zeroed: only the part filled is sent.
    std::unique_ptr<char[]> buf(new char[size]);
    size_t used = 0;
    // "." and ".." come first, whatever the server sends.
    for (; off < 2; off++) {
        struct stat st {};
        st.st_mode = S_IFDIR;
        fuse_ino_t up = FUSE_ROOT_ID;
        if (!dir->path.empty())
            if (auto it = inode_of_.find(parent_of(dir->path)); it != inode_of_.end()) up = it->second;
        st.st_ino = off == 0 ? ino : up;
        const char* name = off == 0 ? "." : "..";
        size_t need;
        if (plus) {
            fuse_entry_param e{};
            e.attr = st;
            need = fuse_add_direntry_plus(req, buf.get() + used, size - used, name, &e, off + 1);
        } else {
            need = fuse_add_direntry(req, buf.get() + used, size - used, name, &st, off + 1);
        }
        if (need > size - used) return (void)reply_buf(req, buf.get(), used);
        used += need;
    }
    for (;; off++) {
        if (uint32_t e = fill_directory(*d, off, guard.state)) {
            if (used) break;
            return (void)reply_err(req, int(e));
        }
        // Held by the kernel while it is open; looked up again, as the lock
        // was let go.
        if (!(dir = node_for(ino))) return (void)reply_err(req, ENOENT);
        if (d->window.empty()) break;
        const dir_stream::entry& entry = d->window.front();
        size_t need;
        if (!plus) {
            // The kernel takes only the name, type and number: no node is
            // made for it, so a long listing leaves none behind.
            host::object_path path = child_path(dir->path, entry.name);
            fuse_ino_t ino = ino_of(path);
            struct stat st = to_stat(entry.attr, ino ? ino : remember(path, entry.attr).ino);
            need = fuse_add_direntry(req, buf.get() + used, size - used, entry.name.c_str(), &st, off + 1);
        } else {
            node& n = remember(child_path(dir->path, entry.name), entry.attr);
            fuse_entry_param e{};
            e.ino = n.ino;
            e.attr = n.attr;
            e.attr_timeout = options_.attr_timeout;
            e.entry_timeout = options_.entry_timeout;
            need = fuse_add_direntry_plus(req, buf.get() + used, size - used, entry.name.c_str(), &e, off + 1);
            if (need <= size - used) n.nlookup++;
        }
        if (need > size - used) break;
        used += need;
    }
    reply_buf(req, buf.get(), used);
}

void kv_filesystem::op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    self(req)->read_directory(req, ino, size, off, fi, false);
}

void kv_filesystem::op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    self(req)->read_directory(req, ino, size, off, fi, true);
}

void kv_filesystem::op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::unique_ptr<dir_stream> d(reinterpret_cast<dir_stream*>(fi->fh));
    if (d->handle) fs->posix_->CloseDirectory(fs->resource_, d->handle);
    reply_err(req, 0);
}

void kv_filesystem::op_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { reply_err(req, 0); }

void kv_filesystem::op_statfs(fuse_req_t req, fuse_ino_t) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    // Nothing of the host's state.
    kv_posix_statfs v{};
    if (uint32_t e = fs->posix_->StatFs(fs->resource_, "", &v)) return (void)reply_err(req, int(e));
    struct statvfs st {};
    st.f_bsize = v.bsize;
    st.f_frsize = v.frsize;
    st.f_blocks = v.blocks;
    st.f_bfree = v.bfree;
    st.f_bavail = v.bavail;
    st.f_files = v.files;
    st.f_ffree = v.ffree;
    st.f_favail = v.favail;
    st.f_namemax = v.namemax;
    reply_statfs(req, &st);
}

void kv_filesystem::op_copy_file_range(fuse_req_t req, fuse_ino_t, off_t off_in, fuse_file_info* fi_in,
                                       fuse_ino_t ino_out, off_t off_out, fuse_file_info* fi_out, size_t len,
                                       int flags) {
    kv_filesystem* fs = self(req);
    interruptible watch(fs, req);
    if (flags) return (void)reply_err(req, EINVAL);
    if (fs->options_.read_only) return (void)reply_err(req, EROFS);
    auto* in = reinterpret_cast<open_file*>(fi_in->fh);
    auto* out = reinterpret_cast<open_file*>(fi_out->fh);
    // Data still on its way to the server is copied too.
    for (open_file* f : {in, out})
        if (uint32_t rc = fs->table_->g5->Flush(f->resource, &f->object->cell); rc != KV_OK)
            return (void)reply_err(req, result_to_errno(rc));
    // Both handles must belong to one connection; else the kernel copies.
    if (in->resource != out->resource) return (void)reply_err(req, EOPNOTSUPP);
    uint64_t copied = 0;
    uint32_t e = fs->posix_->CopyRange(in->resource, &in->object->cell, uint64_t(off_in), &out->object->cell,
                                       uint64_t(off_out), len, &copied);
    if (e) return (void)reply_err(req, int(e));
    both_locks guard(fs);
    if (node* n = fs->node_for(ino_out)) {
        n->attr_expiry = {};
        fs->forget_listing(n->path);
    }
    reply_write(req, size_t(copied));
}

const fuse_lowlevel_ops& kv_filesystem::operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = op_init;
        o.lookup = op_lookup;
        o.forget = op_forget;
        o.forget_multi = op_forget_multi;
        o.getattr = op_getattr;
        o.setattr = op_setattr;
        o.readlink = op_readlink;
        o.symlink = op_symlink;
        o.link = op_link;
        o.mkdir = op_mkdir;
        o.unlink = op_unlink;
        o.rmdir = op_rmdir;
        o.rename = op_rename;
        o.open = op_open;
        o.create = op_create;
        o.read = op_read;
        o.write = op_write;
        o.flush = op_flush;
        o.fsync = op_fsync;
        o.release = op_release;
        o.opendir = op_opendir;
        o.readdir = op_readdir;
        o.readdirplus = op_readdirplus;
        o.releasedir = op_releasedir;
        o.fsyncdir = op_fsyncdir;
        o.statfs = op_statfs;
        o.copy_file_range = op_copy_file_range;
        return o;
    }();
    return ops;
}

}  // namespace kv
