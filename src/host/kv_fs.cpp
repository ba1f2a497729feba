#include "host/kv_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kv {

namespace {

using clock = std::chrono::steady_clock;
constexpr size_t name_buffer_size = 4096;

uint64_t word64(const kv_attributes& a, int at) { return uint64_t(a.w[at]) | (uint64_t(a.w[at + 1]) << 32); }

void set_word64(kv_attributes& a, int at, uint64_t v) {
    a.w[at] = uint32_t(v);
    a.w[at + 1] = uint32_t(v >> 32);
}

timespec to_timespec(uint64_t ns) {
    timespec t;
    t.tv_sec = time_t(ns / 1000000000u);
    t.tv_nsec = long(ns % 1000000000u);
    return t;
}

uint64_t to_ns(const timespec& t) { return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec); }

host::object_path child_path(const host::object_path& parent, const std::string& name) {
    host::object_path p = parent;
    p.push_back(name);
    return p;
}

bool starts_with(const host::object_path& path, const host::object_path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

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

kv_filesystem::kv_filesystem(kv_plugin_table* table, kv_handle resource, const fs_options& options)
    : table_(table), resource_(resource), options_(options),
      uid_(options.uid >= 0 ? uid_t(options.uid) : getuid()), gid_(options.gid >= 0 ? gid_t(options.gid) : getgid()),
      mounted_at_(time(nullptr)) {
    node& root = nodes_[FUSE_ROOT_ID];
    root.ino = FUSE_ROOT_ID;
    root.kind = KV_KIND_DIRECTORY;
    root.nlookup = 1;
    inode_of_[{}] = FUSE_ROOT_ID;
}

kv_filesystem::~kv_filesystem() { release_all(); }

void kv_filesystem::release(std::unique_ptr<host::host_object> object) {
    if (object) host::release_object(resource_, object.get());
}

void kv_filesystem::release_all() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (auto& [path, obj] : directories_) release(std::move(obj));
    directories_.clear();
    release(std::move(root_));
}

uint32_t kv_filesystem::open_root() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    kv_object_result result{};
    char name[name_buffer_size] = "";
    uint8_t found = 0;
    kv_attributes attrs{};
    uint32_t rc = table_->g4->Lookup(resource_, nullptr, "", &result, name, &found, &attrs);
    if (rc != KV_OK) return rc;
    root_ = host::adopt_object(resource_, result, {});
    return KV_OK;
}

uint32_t kv_filesystem::control(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return table_->g0->Control(resource_, nullptr, code, p1, p2, p3);
}

std::string kv_filesystem::state() {
    // A request waiting on the server holds the lock: kv list must not wait for it.
    std::unique_lock<std::recursive_mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return "busy";
    uint32_t value = 0, length = 0;
    if (table_->g2->QueryResource(resource_, 0, &value, sizeof value, &length) != KV_OK) return "unknown";
    return value == 13 ? "connected" : "logged off";
}

kv_filesystem* kv_filesystem::self(fuse_req_t req) { return static_cast<kv_filesystem*>(fuse_req_userdata(req)); }

// getattr and setattr carry a handle only for a regular file (fstat,
// ftruncate); a directory's handle never reaches them.
kv_filesystem::open_file* kv_filesystem::file_handle(const fuse_file_info* fi) {
    return fi && fi->fh ? reinterpret_cast<open_file*>(fi->fh) : nullptr;
}

// Attributes from the open file when there is one, else from the server by
// path; kept for the getattr calls that follow.
void kv_filesystem::reply_attributes(fuse_req_t req, node& n, fuse_file_info* fi) {
    kv_attributes a{};
    open_file* file = file_handle(fi);
    uint32_t rc = file ? table_->g3->GetAttributes(resource_, &file->object->cell, &a) : fresh_attributes(n, a);
    if (rc != KV_OK) return (void)fuse_reply_err(req, result_to_errno(rc));
    host::object_path path = n.path;
    node& fresh = remember(path, a.w[KV_ATTR_KIND], a);
    fuse_reply_attr(req, &fresh.attr, options_.attr_timeout);
}

struct stat kv_filesystem::to_stat(const kv_attributes& a, fuse_ino_t ino) const {
    struct stat st {};
    st.st_ino = ino;
    bool dir = a.w[KV_ATTR_KIND] == KV_KIND_DIRECTORY;
    st.st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | (a.w[KV_ATTR_READONLY] ? 0444 : 0644));
    if (options_.umask >= 0) st.st_mode &= ~mode_t(options_.umask);
    st.st_nlink = dir ? 2 : 1;
    st.st_uid = uid_;
    st.st_gid = gid_;
    st.st_size = off_t(word64(a, KV_ATTR_SIZE));
    st.st_blksize = 131072;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atim = to_timespec(word64(a, KV_ATTR_ATIME));
    st.st_mtim = to_timespec(word64(a, KV_ATTR_MTIME));
    st.st_ctim = to_timespec(word64(a, KV_ATTR_CTIME));
    if (ino == FUSE_ROOT_ID && !st.st_mtim.tv_sec) st.st_atim = st.st_mtim = st.st_ctim = {mounted_at_, 0};
    return st;
}

kv_filesystem::node* kv_filesystem::node_for(fuse_ino_t ino) {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
}

kv_filesystem::node& kv_filesystem::remember(const host::object_path& path, uint32_t kind,
                                             const kv_attributes& attrs) {
    auto it = inode_of_.find(path);
    fuse_ino_t ino;
    if (it == inode_of_.end()) {
        ino = next_ino_++;
        inode_of_[path] = ino;
        node& n = nodes_[ino];
        n.ino = ino;
        n.path = path;
    } else {
        ino = it->second;
    }
    node& n = nodes_[ino];
    n.kind = kind;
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

host::host_object* kv_filesystem::directory_object(const host::object_path& path, uint32_t* result) {
    *result = KV_OK;
    if (path.empty()) {
        if (!root_) *result = open_root();
        return root_.get();
    }
    auto it = directories_.find(path);
    if (it != directories_.end()) return it->second.get();
    host::object_path parent(path.begin(), path.end() - 1);
    lookup_result r = lookup_child(parent, path.back());
    if (r.result != KV_OK) {
        *result = r.result;
        return nullptr;
    }
    if (r.kind != KV_KIND_DIRECTORY) {
        release(std::move(r.object));
        *result = KV_NO_OBJECT;
        return nullptr;
    }
    host::host_object* dir = r.object.get();
    directories_[path] = std::move(r.object);
    return dir;
}

kv_filesystem::lookup_result kv_filesystem::lookup_child(const host::object_path& parent, const std::string& name) {
    lookup_result out;
    host::host_object* dir = directory_object(parent, &out.result);
    if (!dir) return out;
    kv_object_result result{};
    char buffer[name_buffer_size] = "";
    uint8_t found = 0;
    out.result = table_->g4->Lookup(resource_, &dir->cell, name.c_str(), &result, buffer, &found, &out.attributes);
    if (out.result != KV_OK) return out;
    if (!found || !result.object) {
        out.result = KV_NOT_FOUND;
        return out;
    }
    out.kind = result.kind;
    out.object = host::adopt_object(resource_, result, child_path(parent, name));
    return out;
}

// Objects keep only their name and find their place through their cookie, so
// after a rename or removal every object below the old place is dropped and
// made again when next needed.
void kv_filesystem::forget_objects_below(const host::object_path& path) {
    for (auto it = directories_.begin(); it != directories_.end();) {
        if (starts_with(it->first, path)) {
            release(std::move(it->second));
            it = directories_.erase(it);
        } else {
            ++it;
        }
    }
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

void kv_filesystem::keep_listing(const host::object_path& dir, const dir_snapshot& snapshot) {
    // Bounded: a tree walk of millions of names starts the cache afresh.
    if (listed_.size() > 200000) {
        listed_.clear();
        listed_dirs_.clear();
    }
    for (auto it = listed_.lower_bound(dir); it != listed_.end() && starts_with(it->first, dir);) {
        if (it->first.size() == dir.size() + 1)
            it = listed_.erase(it);
        else
            ++it;
    }
    for (const auto& e : snapshot.entries) {
        if (e.name == "." || e.name == "..") continue;
        listed_[child_path(dir, e.name)] = {e.attributes.w[KV_ATTR_KIND], e.attributes};
    }
    listed_dirs_[dir] = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(options_.dir_timeout));
}

const kv_filesystem::listed_entry* kv_filesystem::from_listing(const host::object_path& path, bool* absent) {
    *absent = false;
    if (path.empty()) return nullptr;
    auto dir = listed_dirs_.find(host::object_path(path.begin(), path.end() - 1));
    if (dir == listed_dirs_.end() || clock::now() >= dir->second) return nullptr;
    auto it = listed_.find(path);
    if (it == listed_.end()) {
        *absent = true;
        return nullptr;
    }
    return &it->second;
}

void kv_filesystem::forget_listing(const host::object_path& path) {
    if (!path.empty()) listed_dirs_.erase(host::object_path(path.begin(), path.end() - 1));
    for (auto it = listed_.lower_bound(path); it != listed_.end() && starts_with(it->first, path);)
        it = listed_.erase(it);
    for (auto it = listed_dirs_.lower_bound(path); it != listed_dirs_.end() && starts_with(it->first, path);)
        it = listed_dirs_.erase(it);
}

uint32_t kv_filesystem::fresh_attributes(node& n, kv_attributes& out) {
    if (n.path.empty()) {
        std::memset(&out, 0, sizeof out);
        out.w[KV_ATTR_KIND] = KV_KIND_DIRECTORY;
        return KV_OK;
    }
    host::object_path parent(n.path.begin(), n.path.end() - 1);
    lookup_result r = lookup_child(parent, n.path.back());
    if (r.result == KV_OK) {
        out = r.attributes;
        if (r.kind == KV_KIND_DIRECTORY && !directories_.count(n.path))
            directories_[n.path] = std::move(r.object);
        else
            release(std::move(r.object));
    }
    return r.result;
}

uint32_t kv_filesystem::move_object(const host::object_path& from, const host::object_path& to_parent,
                                    const std::string& to_name) {
    host::object_path from_parent(from.begin(), from.end() - 1);
    lookup_result src = lookup_child(from_parent, from.back());
    if (src.result != KV_OK) return src.result;
    uint32_t rc;
    host::host_object* dest = directory_object(to_parent, &rc);
    if (dest) rc = table_->g6->Move(resource_, &src.object->cell, resource_, &dest->cell, to_name.c_str());
    release(std::move(src.object));
    if (rc == KV_OK) forget_objects_below(from);
    return rc;
}

// SFTP's rename refuses an existing target, POSIX rename replaces it: move
// the target aside, rename, then remove it; on failure move it back, so the
// old file is never lost.
uint32_t kv_filesystem::rename_replacing(const host::object_path& from, const host::object_path& to_parent,
                                         const std::string& to_name) {
    uint32_t rc = move_object(from, to_parent, to_name);
    if (rc == KV_OK) return rc;
    lookup_result target = lookup_child(to_parent, to_name);
    if (target.result != KV_OK) return rc;  // the target does not exist: the first error stands
    release(std::move(target.object));
    std::random_device rd;
    std::string aside = ".kv-replaced-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    host::object_path target_path = child_path(to_parent, to_name);
    if (uint32_t r = move_object(target_path, to_parent, aside); r != KV_OK) return r;
    rc = move_object(from, to_parent, to_name);
    host::object_path aside_path = child_path(to_parent, aside);
    if (rc != KV_OK) {
        move_object(aside_path, to_parent, to_name);
        return rc;
    }
    lookup_result old = lookup_child(to_parent, aside);
    if (old.result == KV_OK) {
        table_->g3->Remove(resource_, &old.object->cell);
        release(std::move(old.object));
    }
    return KV_OK;
}

// ---- FUSE requests

void kv_filesystem::forget_one(fuse_ino_t ino, uint64_t nlookup) {
    node* n = node_for(ino);
    if (!n || ino == FUSE_ROOT_ID) return;
    n->nlookup = n->nlookup > nlookup ? n->nlookup - nlookup : 0;
    if (n->nlookup) return;
    auto it = inode_of_.find(n->path);
    if (it != inode_of_.end() && it->second == ino) inode_of_.erase(it);
    nodes_.erase(ino);
}

// The directory object a new entry goes into; replies with the error itself
// and returns null when there is none or the mount is read-only.
host::host_object* kv_filesystem::parent_for_change(fuse_req_t req, fuse_ino_t parent, host::object_path& path) {
    if (options_.read_only) {
        fuse_reply_err(req, EROFS);
        return nullptr;
    }
    node* p = node_for(parent);
    if (!p) {
        fuse_reply_err(req, ENOENT);
        return nullptr;
    }
    path = p->path;
    uint32_t rc;
    host::host_object* dir = directory_object(path, &rc);
    if (!dir) fuse_reply_err(req, result_to_errno(rc));
    return dir;
}

void kv_filesystem::op_init(void*, fuse_conn_info* conn) {
    conn->max_write = 1u << 20;
    conn->max_readahead = 1u << 20;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // One request at a time reaches the plug-in anyway.
    conn->want &= ~FUSE_CAP_ASYNC_READ;
}

void kv_filesystem::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    node* p = fs->node_for(parent);
    if (!p) return (void)fuse_reply_err(req, ENOENT);
    host::object_path parent_path = p->path;
    bool absent = false;
    if (const listed_entry* le = fs->from_listing(child_path(parent_path, name), &absent)) {
        node& n = fs->remember(child_path(parent_path, name), le->kind, le->attributes);
        fuse_entry_param e;
        fs->fill_entry(n, e);
        return (void)fuse_reply_entry(req, &e);
    }
    lookup_result r = absent ? lookup_result{} : fs->lookup_child(parent_path, name);
    if (absent) r.result = KV_NOT_FOUND;
    if (r.result != KV_OK) {
        if (r.result == KV_NOT_FOUND || r.result == KV_NO_OBJECT) {
            // A negative entry the kernel may cache.
            fuse_entry_param e{};
            e.entry_timeout = fs->options_.entry_timeout;
            return (void)fuse_reply_entry(req, &e);
        }
        return (void)fuse_reply_err(req, result_to_errno(r.result));
    }
    host::object_path path = child_path(parent_path, name);
    node& n = fs->remember(path, r.kind, r.attributes);
    if (r.kind == KV_KIND_DIRECTORY && !fs->directories_.count(path))
        fs->directories_[path] = std::move(r.object);
    else
        fs->release(std::move(r.object));
    fuse_entry_param e;
    fs->fill_entry(n, e);
    fuse_reply_entry(req, &e);
}

void kv_filesystem::op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    kv_filesystem* fs = self(req);
    {
        std::lock_guard<std::recursive_mutex> guard(fs->lock_);
        fs->forget_one(ino, nlookup);
    }
    fuse_reply_none(req);
}

void kv_filesystem::op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    for (size_t i = 0; i < count; i++) fs->forget_one(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void kv_filesystem::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    node* n = fs->node_for(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (n->attr.st_ino && clock::now() < n->attr_expiry)
        return (void)fuse_reply_attr(req, &n->attr, fs->options_.attr_timeout);
    bool absent = false;
    if (const listed_entry* le = file_handle(fi) ? nullptr : fs->from_listing(n->path, &absent)) {
        host::object_path path = n->path;
        node& fresh = fs->remember(path, le->kind, le->attributes);
        return (void)fuse_reply_attr(req, &fresh.attr, fs->options_.attr_timeout);
    }
    fs->reply_attributes(req, *n, fi);
}

uint32_t kv_filesystem::apply_setattr(node& n, const struct stat* attr, int to_set, fuse_file_info* fi) {
    std::unique_ptr<host::host_object> temporary;
    host::host_object* object = nullptr;
    uint32_t rc = KV_OK;
    open_file* file = file_handle(fi);
    if (file) {
        object = file->object.get();
    } else if (n.path.empty()) {
        object = directory_object({}, &rc);
    } else {
        host::object_path parent(n.path.begin(), n.path.end() - 1);
        lookup_result r = lookup_child(parent, n.path.back());
        if (r.result != KV_OK) return r.result;
        temporary = std::move(r.object);
        object = temporary.get();
    }
    if (!object) return rc;
    kv_attributes a{};
    uint32_t which = 0;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (file) {
            uint64_t size = uint64_t(attr->st_size);
            rc = table_->g5->SetSize(resource_, &object->cell, uint32_t(size), uint32_t(size >> 32));
            if (rc != KV_OK) goto done;
        } else {
            which |= KV_SET_SIZE;
            set_word64(a, KV_ATTR_SIZE, uint64_t(attr->st_size));
        }
    }
    if (to_set & FUSE_SET_ATTR_MODE) {
        which |= KV_SET_READONLY;
        a.w[KV_ATTR_READONLY] = (attr->st_mode & S_IWUSR) ? 0 : 1;
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        which |= KV_SET_ATIME;
        set_word64(a, KV_ATTR_ATIME, to_ns((to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim));
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        which |= KV_SET_MTIME;
        set_word64(a, KV_ATTR_MTIME, to_ns((to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim));
    }
    // Owners are not kept on the server side of this mount; chown is accepted as a no-op.
    if (which) rc = table_->g3->SetAttributes(resource_, &object->cell, which, &a);
done:
    release(std::move(temporary));
    return rc;
}

void kv_filesystem::op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    node* n = fs->node_for(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (fs->options_.read_only) return (void)fuse_reply_err(req, EROFS);
    fs->forget_listing(n->path);
    uint32_t rc = fs->apply_setattr(*n, attr, to_set, fi);
    if (rc != KV_OK) return (void)fuse_reply_err(req, result_to_errno(rc));
    fs->reply_attributes(req, *n, fi);
}

void kv_filesystem::op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    host::object_path parent_path;
    host::host_object* dir = fs->parent_for_change(req, parent, parent_path);
    if (!dir) return;
    fs->forget_listing(child_path(parent_path, name));
    uint32_t rc;
    kv_object_result result{};
    rc = fs->table_->g4->MakeDirectory(fs->resource_, &dir->cell, name, 0, &result);
    if (rc != KV_OK) {
        // mkdir -p relies on EEXIST for a name already there.
        lookup_result existing = fs->lookup_child(parent_path, name);
        bool exists = existing.result == KV_OK;
        fs->release(std::move(existing.object));
        return (void)fuse_reply_err(req, exists ? EEXIST : result_to_errno(rc));
    }
    host::object_path path = child_path(parent_path, name);
    auto object = host::adopt_object(fs->resource_, result, path);
    kv_attributes a{};
    rc = fs->table_->g3->GetAttributes(fs->resource_, &object->cell, &a);
    fs->directories_[path] = std::move(object);
    if (rc != KV_OK) return (void)fuse_reply_err(req, result_to_errno(rc));
    node& n = fs->remember(path, KV_KIND_DIRECTORY, a);
    fuse_entry_param e;
    fs->fill_entry(n, e);
    fuse_reply_entry(req, &e);
}

void kv_filesystem::remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (options_.read_only) return (void)fuse_reply_err(req, EROFS);
    node* p = node_for(parent);
    if (!p) return (void)fuse_reply_err(req, ENOENT);
    host::object_path path = child_path(p->path, name);
    lookup_result r = lookup_child(p->path, name);
    if (r.result != KV_OK) return (void)fuse_reply_err(req, result_to_errno(r.result));
    uint32_t rc;
    int err = 0;
    if (directory != (r.kind == KV_KIND_DIRECTORY)) {
        err = directory ? ENOTDIR : EISDIR;
    } else {
        rc = table_->g3->Remove(resource_, &r.object->cell);
        // A directory that still has entries: the server says only "failure".
        err = (rc == KV_SERVER_FAILURE && directory) ? ENOTEMPTY : result_to_errno(rc);
    }
    release(std::move(r.object));
    if (!err) {
        forget_listing(path);
        forget_objects_below(path);
        inode_of_.erase(path);
    }
    fuse_reply_err(req, err);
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
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    if (fs->options_.read_only) return (void)fuse_reply_err(req, EROFS);
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    node* p = fs->node_for(parent);
    node* np = fs->node_for(newparent);
    if (!p || !np) return (void)fuse_reply_err(req, ENOENT);
    host::object_path from = child_path(p->path, name);
    host::object_path to_parent = np->path;
    uint32_t rc = (flags & RENAME_NOREPLACE) ? fs->move_object(from, to_parent, newname)
                                             : fs->rename_replacing(from, to_parent, newname);
    if (rc != KV_OK) return (void)fuse_reply_err(req, result_to_errno(rc));
    host::object_path to = child_path(to_parent, newname);
    fs->forget_listing(from);
    fs->forget_listing(to);
    fs->forget_objects_below(to);
    fs->move_nodes(from, to);
    fuse_reply_err(req, 0);
}

void kv_filesystem::op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    node* n = fs->node_for(ino);
    if (!n || n->path.empty()) return (void)fuse_reply_err(req, n ? EISDIR : ENOENT);
    bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (writable && fs->options_.read_only) return (void)fuse_reply_err(req, EROFS);
    host::object_path parent(n->path.begin(), n->path.end() - 1);
    lookup_result r = fs->lookup_child(parent, n->path.back());
    if (r.result != KV_OK) return (void)fuse_reply_err(req, result_to_errno(r.result));
    if (r.kind != KV_KIND_FILE) {
        fs->release(std::move(r.object));
        return (void)fuse_reply_err(req, EISDIR);
    }
    uint32_t rc = fs->table_->g5->Open(fs->resource_, &r.object->cell, writable ? 0x02 : 0);
    if (rc == KV_OK && (fi->flags & O_TRUNC))
        rc = fs->table_->g5->SetSize(fs->resource_, &r.object->cell, 0, 0);
    if (rc != KV_OK) {
        fs->release(std::move(r.object));
        return (void)fuse_reply_err(req, result_to_errno(rc));
    }
    auto file = std::make_unique<open_file>();
    file->object = std::move(r.object);
    file->writable = writable;
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    fi->keep_cache = 0;
    n->attr_expiry = {};  // sizes and times change while it is open
    if (writable) fs->forget_listing(n->path);
    fuse_reply_open(req, fi);
}

void kv_filesystem::op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    host::object_path parent_path;
    host::host_object* dir = fs->parent_for_change(req, parent, parent_path);
    if (!dir) return;
    fs->forget_listing(child_path(parent_path, name));
    uint32_t rc;
    kv_object_result result{};
    uint32_t attribute_flags = (mode & 0222) ? 0 : 1;
    rc = fs->table_->g4->CreateFile(fs->resource_, &dir->cell, name, 0, 0, 0x02, attribute_flags, 0, &result);
    if (rc != KV_OK) return (void)fuse_reply_err(req, result_to_errno(rc));
    host::object_path path = child_path(parent_path, name);
    auto file = std::make_unique<open_file>();
    file->object = host::adopt_object(fs->resource_, result, path);
    file->writable = true;
    kv_attributes a{};
    if (fi->flags & O_TRUNC) fs->table_->g5->SetSize(fs->resource_, &file->object->cell, 0, 0);
    rc = fs->table_->g3->GetAttributes(fs->resource_, &file->object->cell, &a);
    if (rc != KV_OK) {
        fs->table_->g5->Close(fs->resource_, &file->object->cell);
        fs->release(std::move(file->object));
        return (void)fuse_reply_err(req, result_to_errno(rc));
    }
    node& n = fs->remember(path, KV_KIND_FILE, a);
    n.attr_expiry = {};
    fuse_entry_param e;
    fs->fill_entry(n, e);
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    fuse_reply_create(req, &e, fi);
}

void kv_filesystem::op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    auto* file = reinterpret_cast<open_file*>(fi->fh);
    // One buffer for every read: a fresh megabyte per request costs page faults.
    if (fs->read_buffer_size_ < size) {
        fs->read_buffer_.reset(new char[size]);
        fs->read_buffer_size_ = size;
    }
    char* buf = fs->read_buffer_.get();
    uint32_t count = 0;
    uint64_t o = uint64_t(off);
    uint32_t rc = fs->table_->g5->Read(fs->resource_, &file->object->cell, uint32_t(o), uint32_t(o >> 32), buf,
                                       uint32_t(size), &count);
    if (rc != KV_OK && rc != KV_END_OF_FILE) return (void)fuse_reply_err(req, result_to_errno(rc));
    fs->bytes_read_ += rc == KV_END_OF_FILE ? 0 : count;
    fuse_reply_buf(req, buf, rc == KV_END_OF_FILE ? 0 : count);
}

void kv_filesystem::op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                             fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    auto* file = reinterpret_cast<open_file*>(fi->fh);
    uint32_t count = 0;
    uint64_t o = uint64_t(off);
    uint32_t rc = fs->table_->g5->Write(fs->resource_, &file->object->cell, uint32_t(o), uint32_t(o >> 32), buf,
                                        uint32_t(size), &count);
    if (node* n = fs->node_for(ino)) {
        n->attr_expiry = {};
        fs->forget_listing(n->path);
    }
    if (rc != KV_OK) return (void)fuse_reply_err(req, result_to_errno(rc));
    fs->bytes_written_ += count;
    fuse_reply_write(req, count);
}

void kv_filesystem::op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    auto* file = reinterpret_cast<open_file*>(fi->fh);
    uint32_t rc = fs->table_->g5->Flush(fs->resource_, &file->object->cell);
    fuse_reply_err(req, result_to_errno(rc));
}

void kv_filesystem::op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) { op_flush(req, ino, fi); }

void kv_filesystem::op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    std::unique_ptr<open_file> file(reinterpret_cast<open_file*>(fi->fh));
    fs->table_->g5->Close(fs->resource_, &file->object->cell);
    fs->release(std::move(file->object));
    if (node* n = fs->node_for(ino)) {
        n->attr_expiry = {};
        fs->forget_listing(n->path);
    }
    fuse_reply_err(req, 0);
}

void kv_filesystem::op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    kv_filesystem* fs = self(req);
    std::lock_guard<std::recursive_mutex> guard(fs->lock_);
    node* n = fs->node_for(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    host::object_path path = n->path;
    uint32_t rc;
    host::host_object* dir = fs->directory_object(path, &rc);
    if (!dir) return (void)fuse_reply_err(req, result_to_errno(rc));
    auto snapshot = std::make_unique<dir_snapshot>();
    auto collect = [](uintptr_t context, const kv_attributes* attributes, const char* name) {
        // A server name with a slash cannot be a name here; leave it out.
        if (!*name || std::strchr(name, '/')) return;
        reinterpret_cast<dir_snapshot*>(context)->entries.push_back({name, *attributes});
    };
    rc = fs->table_->g4->List(fs->resource_, &dir->cell, "*", collect, reinterpret_cast<uintptr_t>(snapshot.get()));
    if (rc != KV_OK && snapshot->entries.empty()) return (void)fuse_reply_err(req, result_to_errno(rc));
    // Keep the listing's attributes for the lookups and getattr calls that follow it.
    if (rc == KV_OK) fs->keep_listing(path, *snapshot);
    for (auto& e : snapshot->entries) {
        if (e.name == "." || e.name == "..") continue;
        host::object_path child = child_path(path, e.name);
        auto it = fs->inode_of_.find(child);
        if (it != fs->inode_of_.end()) fs->remember(child, e.attributes.w[KV_ATTR_KIND], e.attributes);
    }
    fi->fh = reinterpret_cast<uint64_t>(snapshot.release());
    fuse_reply_open(req, fi);
}

void kv_filesystem::read_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                                   bool plus) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto* snapshot = reinterpret_cast<dir_snapshot*>(fi->fh);
    node* dir = node_for(ino);
    if (!dir) return (void)fuse_reply_err(req, ENOENT);
    host::object_path path = dir->path;
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = size_t(off); i < snapshot->entries.size(); i++) {
        auto& entry = snapshot->entries[i];
        bool dots = entry.name == "." || entry.name == "..";
        size_t need;
        if (plus) {
            fuse_entry_param e{};
            if (dots) {
                e.attr = to_stat(entry.attributes, 0);
            } else {
                node& n = remember(child_path(path, entry.name), entry.attributes.w[KV_ATTR_KIND], entry.attributes);
                e.ino = n.ino;
                e.attr = n.attr;
                e.attr_timeout = options_.attr_timeout;
                e.entry_timeout = options_.entry_timeout;
            }
            need = fuse_add_direntry_plus(req, buf.data() + used, size - used, entry.name.c_str(), &e, off_t(i + 1));
            if (need > size - used) break;
            if (!dots) node_for(e.ino)->nlookup++;
        } else {
            struct stat st = to_stat(entry.attributes, 0);
            need = fuse_add_direntry(req, buf.data() + used, size - used, entry.name.c_str(), &st, off_t(i + 1));
            if (need > size - used) break;
        }
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void kv_filesystem::op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    self(req)->read_directory(req, ino, size, off, fi, false);
}

void kv_filesystem::op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    self(req)->read_directory(req, ino, size, off, fi, true);
}

void kv_filesystem::op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<dir_snapshot*>(fi->fh);
    fuse_reply_err(req, 0);
}

void kv_filesystem::op_statfs(fuse_req_t req, fuse_ino_t) {
    // SFTP v3 cannot ask the server; these fixed values keep df and cp content.
    struct statvfs st {};
    st.f_bsize = 131072;
    st.f_frsize = 131072;
    st.f_blocks = st.f_bfree = st.f_bavail = uint64_t(1) << 30;
    st.f_files = st.f_ffree = st.f_favail = uint64_t(1) << 30;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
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
        o.statfs = op_statfs;
        return o;
    }();
    return ops;
}

}  // namespace kv
