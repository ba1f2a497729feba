// The POSIX extension table, the other half: listings streamed one READDIR
// reply at a time, opening with POSIX flags, sync, server-side copy and the
// file system's figures; and the table itself.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "plugin/posix_paths.h"

using namespace posix;

namespace {

// READDIRs kept in flight per listing: two at first (a small directory's
// entries and its end come back in one round trip), up to eight once it
// shows it is large (a batch of 50 names or more). The server answers a handle's READDIRs in the order
// sent, so batches are taken in that order and the first end of file ends
// the listing; the requests after it are abandoned.
constexpr size_t READDIRS_FIRST = 2, READDIRS_MAX = 8, READDIR_BIG_BATCH = 50;

// An open listing: the server's handle, the session it belongs to and the
// READDIRs on their way; and the names handed out so far, so that a listing
// opened again on a new connection goes on with the names not yet given, in
// whatever order the server gives them then.
struct posix_directory {
    sftp_handle_ptr handle;
    uint32_t session = 0;
    uint32_t epoch = 0;  // of the request table the pending records live in
    std::string path;
    sftp_listing_count listed;
    std::deque<sftp_request*> pending;
    size_t depth = READDIRS_FIRST;
    bool end = false;
    // After a failed batch the ones behind it would skip entries: the
    // listing stays failed.
    uint32_t failed = 0;
    std::unordered_set<std::string> given;
};

bool directory_live(SftpResource* r, const posix_directory* dir) {
    return dir->handle && dir->session == r->ctx.session && dir->epoch == r->ctx.sftp.epoch;
}

void send_readdirs(sftp_state* st, posix_directory* dir) {
    while (!dir->end && !dir->failed && dir->pending.size() < dir->depth) {
        sftp_request* q = sftp_request_readdir(st, dir->handle.get());
        if (!q) break;
        sftp_request_register(q);
        dir->pending.push_back(q);
    }
}

void abandon_readdirs(SftpResource* r, posix_directory* dir) {
    if (directory_live(r, dir))
        for (sftp_request* q : dir->pending) sftp_abandon_request(&r->ctx.sftp, q);
    dir->pending.clear();
}

SftpFile* file_in(kv_cell* cell) {
    if (!cell || !*cell) return nullptr;
    RMTSFile* f = reinterpret_cast<RMTSObject*>(*cell)->AsFile();
    return f ? static_cast<SftpFile*>(f) : nullptr;
}

// A name the kernel could not take as one path component.
bool unusable_name(const std::string& name) {
    return name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos;
}

// The server's handle for the OPENDIR request, or the errno it failed with.
uint32_t take_directory_handle(SftpResource* r, sftp_request* req, posix_directory* dir) {
    sftp_state* st = &r->ctx.sftp;
    sftp_reply rp = sftp_await(st, req);
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) {
        diag_log("Unable to open %s: %s\n", dir->path.c_str(), opened.text);
        return opened.type == SSH_FX_FAILURE && kind_of(st, dir->path) == kind::other ? ENOTDIR : error_of(opened);
    }
    dir->handle = std::move(opened.value);
    dir->session = r->ctx.session;
    dir->epoch = st->epoch;
    return 0;
}

uint32_t do_open_directory(SftpResource* r, const char* rel, uintptr_t* out) {
    sftp_state* st = &r->ctx.sftp;
    auto dir = std::make_unique<posix_directory>();
    dir->path = remote(r, rel);
    if (uint32_t e = take_directory_handle(r, sftp_request_opendir(st, dir->path.c_str()), dir.get())) return e;
    *out = reinterpret_cast<uintptr_t>(dir.release());
    return 0;
}

// The next batch in request order, with more READDIRs sent before the
// caller goes through it. *end once the server said end of file.
uint32_t next_batch(SftpResource* r, posix_directory* dir, sftp_names_ptr& names, uint32_t* end) {
    sftp_state* st = &r->ctx.sftp;
    *end = 0;
    if (!directory_live(r, dir)) return EBADF;
    if (dir->failed) return dir->failed;
    if (dir->end) {
        *end = 1;
        return 0;
    }
    send_readdirs(st, dir);
    sftp_request* q = dir->pending.empty() ? nullptr : dir->pending.front();
    if (q) dir->pending.pop_front();
    sftp_reply rp = sftp_await_reply_kept(st, q);
    if (q && !rp.req && sftp_error_type(st) == SFTP_ERROR_INTERRUPTED && directory_live(r, dir)) {
        // Its batch is still to come: the next call takes it.
        dir->pending.push_front(q);
        return EINTR;
    }
    auto batch = sftp_reply_names(st, std::move(rp.pkt), std::move(rp.req));
    if (!batch) {
        if (batch.type == SSH_FX_EOF) {
            dir->end = true;
            *end = 1;
            abandon_readdirs(r, dir);
            return 0;
        }
        diag_log("Reading directory %s: %s\n", dir->path.c_str(), batch.text);
        dir->failed = error_of(batch);
        abandon_readdirs(r, dir);
        return dir->failed;
    }
    names = std::move(batch.value);
    if (!dir->listed.add(*names)) {
        diag_log("Reading directory %s: listing cut after %llu entries (%llu bytes): the server does not end it\n",
                 dir->path.c_str(), (unsigned long long)dir->listed.entries, (unsigned long long)dir->listed.bytes);
        dir->failed = EIO;
        abandon_readdirs(r, dir);
        return EIO;
    }
    if (names->names.empty() && !names->skipped) {
        dir->end = true;
        *end = 1;
        abandon_readdirs(r, dir);
        return 0;
    }
    // A batch of a few names was the whole directory on most servers.
    if (names->nnames() >= READDIR_BIG_BATCH) dir->depth = std::min(dir->depth * 2, READDIRS_MAX);
    send_readdirs(st, dir);
    return 0;
}

template <class Entry>
void deliver(const posix_directory* dir, const sftp_names& names, Entry entry) {
    for (const sftp_name& n : names.names) {
        if (unusable_name(n.filename)) {
            diag_log("Reading directory %s: refused the name \"%s\"\n", dir->path.c_str(), n.filename.c_str());
            continue;
        }
        kv_posix_attr a;
        to_posix(n.attrs, &a);
        entry(n.filename.c_str(), &a);
    }
}

// A listing whose handle died with an earlier connection is opened again.
uint32_t reopen_listing(SftpResource* r, posix_directory* dir) {
    if (!dir->handle || directory_live(r, dir) || dir->end || dir->failed) return 0;
    dir->handle.reset();  // never sent again: it names nothing on this connection
    dir->pending.clear();  // their records went with the old request table
    dir->depth = READDIRS_FIRST;
    sftp_state* st = &r->ctx.sftp;
    if (uint32_t e = take_directory_handle(r, sftp_request_opendir(st, dir->path.c_str()), dir)) return e;
    diag_log("Listing %s again on the new connection after %zu names\n", dir->path.c_str(), dir->given.size());
    return 0;
}

uint32_t do_read_directory(SftpResource* r, uintptr_t handle, kv_posix_entry_fn entry, uintptr_t context,
                           uint32_t* end) {
    auto* dir = reinterpret_cast<posix_directory*>(handle);
    if (uint32_t e = reopen_listing(r, dir)) return e;
    sftp_names_ptr names;
    if (uint32_t e = next_batch(r, dir, names, end)) return e;
    if (names)
        deliver(dir, *names, [&](const char* name, const kv_posix_attr* a) {
            if (dir->given.insert(name).second) entry(context, name, a);  // else given before the drop
        });
    return 0;
}

// CLOSE goes out and its answer is not awaited: nothing is left to lose.
void close_directory(SftpResource* r, posix_directory* dir) {
    abandon_readdirs(r, dir);
    sftp_state* st = &r->ctx.sftp;
    if (directory_live(r, dir)) sftp_abandon_request(st, sftp_request_close(st, std::move(dir->handle)));
}

uint32_t do_close_directory(SftpResource* r, uintptr_t handle) {
    std::unique_ptr<posix_directory> dir(reinterpret_cast<posix_directory*>(handle));
    close_directory(r, dir.get());
    return 0;
}

// Several whole listings at once: every OPENDIR goes out before the first
// handle is awaited, and every listing keeps its READDIRs in flight, so the
// round trips of the directories overlap.
uint32_t do_list_directories(SftpResource* r, const char* const* paths, uint32_t count, uint32_t max_entries,
                             kv_posix_listing_fn entry, uintptr_t context, uint32_t* results) {
    sftp_state* st = &r->ctx.sftp;
    std::vector<posix_directory> dirs(count);
    std::vector<sftp_request*> opens(count);
    for (uint32_t i = 0; i < count; i++) {
        dirs[i].path = remote(r, paths[i]);
        opens[i] = sftp_request_opendir(st, dirs[i].path.c_str());
        if (opens[i]) sftp_request_register(opens[i]);
    }
    std::vector<uint64_t> delivered(count);
    // A wait that saw the connection dropped saw the records of the other
    // opens go with its table.
    const uint32_t epoch = st->epoch;
    for (uint32_t i = 0; i < count; i++) {
        if (st->epoch != epoch) {
            results[i] = ENOTCONN;
            continue;
        }
        results[i] = take_directory_handle(r, opens[i], &dirs[i]);
        if (!results[i]) send_readdirs(st, &dirs[i]);
    }
    for (bool active = true; active;) {
        active = false;
        for (uint32_t i = 0; i < count; i++) {
            posix_directory& d = dirs[i];
            if (results[i] || !d.handle || d.end) continue;
            sftp_names_ptr names;
            uint32_t end = 0;
            results[i] = next_batch(r, &d, names, &end);
            if (results[i] == ENOTCONN) {
                for (uint32_t j = 0; j < count; j++)
                    if (!results[j] && !dirs[j].end) results[j] = ENOTCONN;
                return ENOTCONN;
            }
            if (results[i] || end) continue;
            delivered[i] += names->names.size();
            if (delivered[i] > max_entries) {
                results[i] = E2BIG;
                continue;
            }
            deliver(&d, *names, [&](const char* name, const kv_posix_attr* a) { entry(context, i, name, a); });
            active = true;
        }
    }
    for (posix_directory& d : dirs) close_directory(r, &d);
    return 0;
}
uint32_t sftp_open_flags(uint32_t flags) {
    uint32_t p = 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: p = SSH_FXF_READ; break;
    case O_WRONLY: p = SSH_FXF_WRITE; break;
    default: p = SSH_FXF_READ | SSH_FXF_WRITE; break;
    }
    if (flags & O_APPEND) p |= SSH_FXF_APPEND;
    if (flags & O_CREAT) p |= SSH_FXF_CREAT;
    if (flags & O_TRUNC) p |= SSH_FXF_TRUNC;
    if (flags & O_EXCL) p |= SSH_FXF_EXCL;
    return p;
}

sftp_result fstat_handle(sftp_state* st, const sftp_handle* h, sftp_attrs* a) {
    sftp_reply rp = sftp_await(st, sftp_request_fstat(st, h));
    return sftp_reply_attrs(st, std::move(rp.pkt), std::move(rp.req), a);
}

uint32_t do_open_file(SftpResource* r, const char* rel, uint32_t flags, uint32_t mode, kv_object_result* result,
                      kv_posix_attr* out) {
    sftp_state* st = &r->ctx.sftp;
    std::string path = remote(r, rel);
    sftp_attrs a;
    if (flags & O_CREAT) {
        a.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
        a.permissions = mode & 07777;
    }
    sftp_reply rp = sftp_await(st, sftp_request_open(st, path.c_str(), sftp_open_flags(flags), a));
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) {
        if (opened.type != SSH_FX_FAILURE) return error_of(opened);
        kind k = kind_of(st, path);
        if (k == kind::directory) return EISDIR;
        if (k == kind::other && (flags & O_CREAT) && (flags & O_EXCL)) return EEXIST;
        return EIO;
    }
    sftp_handle_ptr h = std::move(opened.value);
    sftp_attrs now;
    // A caller that knows the attributes already asks for none: no FSTAT.
    bool want_attrs = out || (flags & O_CREAT);
    if (want_attrs) {
        sftp_result got = fstat_handle(st, h.get(), &now);
        if (got != 1) {
            // A broken stream took the handle with it: sent to the server of
            // a connection made meanwhile, the close would end one of its own
            // handles, and its status would replace the failure.
            // The FSTAT's failure is the answer, whatever the close says.
            if (!got.lost()) (void)status_request(st, sftp_request_close(st, std::move(h)));
            return error_of(got);
        }
    }
    // The server's umask narrowed a new file's mode: set the one asked for.
    if ((flags & O_CREAT) && (now.permissions & 0777) != (mode & 0777)) {
        sftp_attrs fix;
        fix.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
        fix.permissions = (now.permissions & 07000) | (mode & 07777);
        sftp_result set = status_request(st, sftp_request_fsetstat(st, h.get(), fix));
        if (set == 1) now.permissions = (now.permissions & ~07777u) | fix.permissions;
        else if (set.lost()) return error_of(set);  // the handle went with the connection
    }
    if (out) to_posix(now, out);
    const char* slash = std::strrchr(rel, '/');
    SftpFile* f = new (std::nothrow) SftpFile(slash ? slash + 1 : rel, h.get(), r->ctx.session);
    if (!f) {
        (void)status_request(st, sftp_request_close(st, std::move(h)));  // ENOMEM is the answer
        return ENOMEM;
    }
    h.release();
    f->Opened(r, path, sftp_open_flags(flags));
    result->object = reinterpret_cast<uintptr_t>(static_cast<RMTSObject*>(f));
    result->kind = KV_KIND_FILE;
    return 0;
}

// The file's handle on this connection, opened again when it is of an
// earlier one; null with *err set when there is none.
const sftp_handle* live_handle(SftpResource* r, SftpFile* f, uint32_t* err) {
    uint32_t rc = KV_NOT_OPEN;
    const sftp_handle* h = f ? f->LiveHandle(r, &rc) : nullptr;
    *err = h ? 0 : errno_of_result(rc);
    return h;
}

uint32_t do_file_stat(SftpResource* r, kv_cell* cell, kv_posix_attr* out) {
    uint32_t err;
    const sftp_handle* h = live_handle(r, file_in(cell), &err);
    if (!h) return err;
    file_in(cell)->SettleLanes(r);
    sftp_attrs a;
    if (fstat_handle(&r->ctx.sftp, h, &a) != 1) return error_of(&r->ctx.sftp);
    to_posix(a, out);
    return 0;
}

// Without fsync@openssh.com every write has been acknowledged by the
// server already, which is as far as SFTP v3 can see.
uint32_t do_sync(SftpResource* r, kv_cell* cell) {
    SftpFile* f = file_in(cell);
    uint32_t err;
    const sftp_handle* h = live_handle(r, f, &err);
    if (!h) return err;
    sftp_state* st = &r->ctx.sftp;
    if (uint32_t rc = f->Flush(r); rc != KV_OK) return errno_of_result(rc);
    if (!st->extensions.offered(SFTP_EXT_FSYNC)) return 0;
    if (status_request(st, sftp_request_fsync(st, h)) == 1) return 0;
    diag_log("fsync %s: %s\n", f->name, sftp_error_text(st));
    return error_of(st);
}

uint32_t do_copy_range(SftpResource* r, kv_cell* from, uint64_t from_offset, kv_cell* to, uint64_t to_offset,
                       uint64_t length, uint64_t* copied) {
    *copied = 0;
    sftp_state* st = &r->ctx.sftp;
    if (!st->extensions.offered(SFTP_EXT_COPY_DATA)) return EOPNOTSUPP;
    SftpFile* in = file_in(from);
    SftpFile* out = file_in(to);
    uint32_t err;
    const sftp_handle* hi = live_handle(r, in, &err);
    if (!hi) return err;
    const sftp_handle* ho = live_handle(r, out, &err);
    if (!ho) return err;
    in->SettleLanes(r);
    out->SettleLanes(r);
    // copy-data says nothing of how much it copied: bound the range by the
    // source's size, so the count is known.
    sftp_attrs a;
    if (fstat_handle(st, hi, &a) != 1) return error_of(st);
    if (from_offset >= a.size() || !length) return 0;
    uint64_t n = a.size() - from_offset < length ? a.size() - from_offset : length;
    if (status_request(st, sftp_request_copy_data(st, hi, from_offset, n, ho, to_offset)) != 1) {
        diag_log("copy-data %s: %s\n", out->name, sftp_error_text(st));
        return error_of(st);
    }
    *copied = n;
    return 0;
}

uint32_t do_statfs(SftpResource* r, const char* rel, kv_posix_statfs* out) {
    sftp_state* st = &r->ctx.sftp;
    std::memset(out, 0, sizeof *out);
    if (!st->extensions.offered(SFTP_EXT_STATVFS)) {
        // Figures large enough that df and cp go ahead.
        out->bsize = out->frsize = 131072;
        out->blocks = out->bfree = out->bavail = uint64_t(1) << 30;
        out->files = out->ffree = out->favail = uint64_t(1) << 30;
        out->namemax = 255;
        return 0;
    }
    sftp_reply rp = sftp_await(st, sftp_request_statvfs(st, remote(r, rel).c_str()));
    sftp_statvfs v;
    if (sftp_reply_statvfs(st, std::move(rp.pkt), std::move(rp.req), &v) != 1) return error_of(st);
    *out = {v.bsize, v.frsize, v.blocks, v.bfree, v.bavail, v.files, v.ffree, v.favail, v.fsid, v.flag, v.namemax};
    return 0;
}

}  // namespace


namespace {

uint32_t entry_file_stat(kv_handle res, kv_cell* file, kv_posix_attr* out) {
    return bracketed(res, [&](SftpResource* r) { return do_file_stat(r, file, out); }, again::safe);
}
uint32_t entry_open_directory(kv_handle res, const char* path, uintptr_t* dir) {
    return bracketed(res, [&](SftpResource* r) { return do_open_directory(r, path, dir); }, again::safe);
}
uint32_t entry_read_directory(kv_handle res, uintptr_t dir, kv_posix_entry_fn entry, uintptr_t context,
                              uint32_t* end) {
    return bracketed(res, [&](SftpResource* r) { return do_read_directory(r, dir, entry, context, end); },
                     again::safe);
}
// Frees the listing even when the connection is gone.
uint32_t entry_list_directories(kv_handle res, const char* const* paths, uint32_t count, uint32_t max_entries,
                                kv_posix_listing_fn entry, uintptr_t context, uint32_t* results) {
    return bracketed(res, [&](SftpResource* r) {
        return do_list_directories(r, paths, count, max_entries, entry, context, results);
    });
}
uint32_t entry_close_directory(kv_handle res, uintptr_t dir) {
    if (!dir) return 0;
    auto* r = reinterpret_cast<SftpResource*>(res);
    if (!r || !r->connected) {
        delete reinterpret_cast<posix_directory*>(dir);
        return 0;
    }
    return bracketed(res, [&](SftpResource* rr) { return do_close_directory(rr, dir); });
}
uint32_t entry_open_file(kv_handle res, const char* path, uint32_t flags, uint32_t mode, kv_object_result* result,
                         kv_posix_attr* out) {
    // OPEN with O_EXCL that reached the server would fail when repeated.
    return bracketed(res, [&](SftpResource* r) { return do_open_file(r, path, flags, mode, result, out); },
                     (flags & O_EXCL) ? again::no : again::safe);
}
uint32_t entry_sync(kv_handle res, kv_cell* file) {
    return bracketed(res, [&](SftpResource* r) { return do_sync(r, file); }, again::safe);
}
uint32_t entry_copy_range(kv_handle res, kv_cell* from, uint64_t from_offset, kv_cell* to, uint64_t to_offset,
                          uint64_t length, uint64_t* copied) {
    return bracketed(
        res, [&](SftpResource* r) { return do_copy_range(r, from, from_offset, to, to_offset, length, copied); },
        again::safe);
}
uint32_t entry_statfs(kv_handle res, const char* path, kv_posix_statfs* out) {
    return bracketed(res, [&](SftpResource* r) { return do_statfs(r, path, out); }, again::safe);
}

void entry_watch_interrupt(const uint32_t* flag) { operation_watch_interrupt(flag); }
void entry_interrupt(kv_handle res) {
    auto* r = reinterpret_cast<SftpResource*>(res);
    if (!r) return;
    // Under the lock, so that no waiter is between its look at the flag and its wait.
    connection_guard guard(r);
    r->ctx.changed.notify_all();
    // Those waiting for a file's pipeline wait on the file; one that
    // connects, on the sockets.
    for (SftpFile* f : r->open_files) f->turn_free.notify_all();
    if (r->ctx.connecting) pump_wake(&r->ctx);
}

const kv_posix_table posix_table = {
    sizeof(kv_posix_table), entry_stat,           entry_file_stat,       entry_set_attributes,
    entry_read_link,        entry_symlink,        entry_link,            entry_make_directory,
    entry_remove,           entry_rename,         entry_open_directory,  entry_read_directory,
    entry_close_directory,  entry_open_file,      entry_sync,            entry_copy_range,
    entry_statfs,           entry_list_directories, entry_watch_interrupt, entry_interrupt,
};

}  // namespace

extern "C" const kv_posix_table* PluginPosixTable() { return &posix_table; }
