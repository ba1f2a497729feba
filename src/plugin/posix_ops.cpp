// The POSIX extension table, metadata half: attributes, links, directories,
// removal and renames by root-relative path. The server's status 4 says
// only "failure"; where POSIX has a precise errno, a look at the paths
// involved finds it.
#include <cstring>
#include <random>

#include "common/log.h"
#include "plugin/posix_paths.h"

namespace posix {

// The path is put together as text, with no look at the server. With a default directory of
// "/home/u", "a/b" becomes "/home/u/a/b" and "" or null becomes "/home/u"; with an empty default
// they become "/a/b" and "/".
std::string remote(SftpResource* r, const char* rel) {
    std::string d = r->settings.GetDefaultDir();
    if (!rel || !*rel) return d.empty() ? "/" : d;
    if (d.empty() || d.back() != '/') d += '/';
    return d + rel;
}

// SSH_FX_FAILURE has no case of its own and ends as EIO. Callers that can name a better errno
// therefore test for it before they come here, and look at the path with kind_of.
static uint32_t errno_of_type(int32_t type) {
    switch (type) {
    case -1:
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST: return ENOTCONN;
    case SSH_FX_NO_SUCH_FILE: return ENOENT;
    case SSH_FX_PERMISSION_DENIED: return EACCES;
    case SSH_FX_OP_UNSUPPORTED: return EOPNOTSUPP;
    default: return EIO;
    }
}

// The first form reads the state's latest error, which the next request may replace; the second
// reads a result's own copy. Use the second when another request, such as a CLOSE, ran after the
// failure.
uint32_t error_of(const sftp_state* st) { return errno_of_type(sftp_error_type(st)); }
uint32_t error_of(const sftp_result& r) { return errno_of_type(r.type); }

// Maps the KV_ codes that the file objects' own methods report (LiveHandle, Flush), which are a
// different set of numbers from the SFTP status types above.
uint32_t errno_of_result(uint32_t result) {
    switch (result) {
    case KV_OK: return 0;
    case KV_NOT_OPEN: return EBADF;
    case KV_NOT_CONNECTED: return ENOTCONN;
    case KV_NO_MEMORY: return ENOMEM;
    case KV_ACCESS_DENIED: return EACCES;
    default: return EIO;
    }
}

// A field the server did not send stays 0 with its valid bit clear, so a caller must test valid
// before it trusts a zero size, owner or mode.
void to_posix(const sftp_attrs& a, kv_posix_attr* out) {
    std::memset(out, 0, sizeof *out);
    if (a.flags & SSH_FILEXFER_ATTR_SIZE) {
        out->valid |= KV_PA_SIZE;
        out->size = a.size();
    }
    if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
        out->valid |= KV_PA_OWNER;
        out->uid = a.uid;
        out->gid = a.gid;
    }
    if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        out->valid |= KV_PA_MODE;
        // Copied whole, type bits included, since KV_PA_MODE promises the layout of st_mode.
        out->mode = a.permissions;
    }
    if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        // SFTP v3 has one flag for both times, so the two bits are set together or not at all.
        out->valid |= KV_PA_ATIME | KV_PA_MTIME;
        out->atime = a.atime;
        out->mtime = a.mtime;
    }
}

sftp_result lstat_remote(sftp_state* st, const std::string& path, sftp_attrs* a, bool follow) {
    sftp_request* req = follow ? sftp_request_stat(st, path.c_str()) : sftp_request_lstat(st, path.c_str());
    sftp_reply rp = sftp_await(st, req);
    return sftp_reply_attrs(st, std::move(rp.pkt), std::move(rp.req), a);
}

// Runs an LSTAT after a bare "failure" so that the caller can choose an errno. A symbolic link
// counts as other, even one that leads to a directory, because the link is not followed.
kind kind_of(sftp_state* st, const std::string& path) {
    // The failure being explained stays the operation's error state.
    int32_t type = sftp_error_type(st);
    const char* text = sftp_error_text(st);
    sftp_attrs a;
    int got = lstat_remote(st, path, &a);
    // 0xF000 masks the type bits of st_mode and 0x4000 is a directory: mode 040755 is 0x41ED,
    // which leaves 0x4000. A link (0xA000) or a regular file (0x8000) gives other. Only "no such
    // file" proves the path missing; a different error leaves it unknown.
    kind k = got == 1 ? ((a.permissions & 0xF000) == 0x4000 ? kind::directory : kind::other)
             : sftp_error_type(st) == SSH_FX_NO_SUCH_FILE ? kind::missing
                                                     : kind::unknown;
    // Put back even when the LSTAT succeeded, as callers go on to log and map the first failure. A
    // type of -1 stays instead, so that a connection lost during this look is still seen as lost.
    if (sftp_error_type(st) != -1) st->set_error(type, text);
    return k;
}

}  // namespace posix

using namespace posix;

namespace {

sftp_result status_of(sftp_state* st, sftp_request* req) { return status_request(st, req); }

// After a failure: EEXIST when something is at the path now.
uint32_t exists_or(sftp_state* st, const std::string& path, uint32_t otherwise) {
    // Other status types already have an exact errno, so the extra round trip is spent on the bare
    // failure alone. A path that is missing or cannot be examined gives the caller's fallback.
    if (sftp_error_type(st) != SSH_FX_FAILURE) return error_of(st);
    kind k = kind_of(st, path);
    return k == kind::directory || k == kind::other ? EEXIST : otherwise;
}

// FSTAT of the open handle, else LSTAT of the path.
sftp_result attrs_of(sftp_state* st, const std::string& path, const sftp_handle* h, sftp_attrs* a) {
    // With a handle the answer is about the open file itself, whatever name it has by now.
    if (!h) return lstat_remote(st, path, a);
    sftp_reply rp = sftp_await(st, sftp_request_fstat(st, h));
    return sftp_reply_attrs(st, std::move(rp.pkt), std::move(rp.req), a);
}

// The server applies its own umask to new files and directories; the mode
// the kernel asked for is set again when it came out otherwise.
void settle_mode(sftp_state* st, const std::string& path, const sftp_handle* h, uint32_t mode) {
    // Best effort: the object exists already, so a failure here is at most logged and the caller's
    // operation still succeeds.
    sftp_attrs a;
    int got = attrs_of(st, path, h, &a);
    if (got != 1 || (a.permissions & 0777) == (mode & 0777)) return;
    // Bits the server added itself (a set-group-ID inherited from the parent) stay.
    sftp_attrs fix;
    fix.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    // Asked for 0777 under a server umask of 022 in a set-group-ID parent, a directory comes out
    // as 02755. The fix is then 02000 | 0777 = 02777; sending plain 0777 would clear the inherited
    // bit.
    fix.permissions = (a.permissions & 07000) | (mode & 07777);
    sftp_result set = status_of(st, h ? sftp_request_fsetstat(st, h, fix) : sftp_request_setstat(st, path.c_str(), fix));
    if (set != 1) diag_log("mode of %s left at %o: %s\n", path.c_str(), a.permissions & 07777, set.text);
}

uint32_t do_stat(SftpResource* r, const char* rel, uint32_t follow, kv_posix_attr* out) {
    sftp_state* st = &r->ctx.sftp;
    sftp_attrs a;
    if (lstat_remote(st, remote(r, rel), &a, follow != 0) != 1) return error_of(st);
    to_posix(a, out);
    return 0;
}

// Times the caller left out keep the server's value.
uint32_t fill_times(sftp_state* st, const std::string& path, const sftp_handle* h, const kv_posix_attr* in,
                    sftp_attrs* next) {
    // The one flag makes the server set both times, so a caller that gave only one needs the other
    // read first. With only mtime 100 given and an atime of 50 on the server, 50 and 100 are sent.
    next->flags |= SSH_FILEXFER_ATTR_ACMODTIME;
    next->atime = in->atime;
    next->mtime = in->mtime;
    // With both times given there is nothing to read, which saves a round trip.
    if ((in->valid & KV_PA_ATIME) && (in->valid & KV_PA_MTIME)) return 0;
    sftp_attrs cur;
    if (attrs_of(st, path, h, &cur) != 1) return error_of(st);
    if (!(in->valid & KV_PA_ATIME)) next->atime = cur.atime;
    if (!(in->valid & KV_PA_MTIME)) next->mtime = cur.mtime;
    return 0;
}

uint32_t do_set_attributes(SftpResource* r, const char* rel, kv_cell* file, uint32_t nofollow,
                           const kv_posix_attr* in) {
    sftp_state* st = &r->ctx.sftp;
    std::string path = remote(r, rel);
    const sftp_handle* h = nullptr;
    // A null or empty cell means there is no open file, and the path is used. Otherwise the handle
    // decides what is changed, and the path serves the log.
    if (file && *file) {
        auto* f = reinterpret_cast<RMTSObject*>(*file)->AsFile();
        if (!f) return EBADF;
        uint32_t rc;
        h = static_cast<SftpFile*>(f)->LiveHandle(r, &rc);
        if (!h) return errno_of_result(rc);
    }
    sftp_attrs next;
    if (in->valid & KV_PA_SIZE) {
        next.flags |= SSH_FILEXFER_ATTR_SIZE;
        next.set_size(in->size);
    }
    if (in->valid & KV_PA_OWNER) {
        next.flags |= SSH_FILEXFER_ATTR_UIDGID;
        next.uid = in->uid;
        next.gid = in->gid;
    }
    if (in->valid & KV_PA_MODE) {
        next.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
        // The type bits cannot be changed, so 0100644 is sent as 0644.
        next.permissions = in->mode & 07777;
    }
    // Either bit is enough to come here; fill_times finds the missing half. It runs before the
    // request is built, because it may send one of its own and fail.
    if (in->valid & (KV_PA_ATIME | KV_PA_MTIME))
        if (uint32_t e = fill_times(st, path, h, in, &next)) return e;
    sftp_request* req;
    if (h) {
        req = sftp_request_fsetstat(st, h, next);
    } else if (nofollow) {
        // SETSTAT would change the link's target.
        if (!st->extensions.offered(SFTP_EXT_LSETSTAT)) return EOPNOTSUPP;
        req = sftp_request_lsetstat(st, path.c_str(), next);
    } else {
        req = sftp_request_setstat(st, path.c_str(), next);
    }
    if (status_of(st, req) == 1) return 0;
    diag_log("set attrs for %s: %s\n", path.c_str(), sftp_error_text(st));
    // The server turns EPERM into "permission denied".
    return sftp_error_type(st) == SSH_FX_PERMISSION_DENIED ? EPERM : error_of(st);
}

uint32_t do_read_link(SftpResource* r, const char* rel, char* buffer, uint32_t size, uint32_t* length) {
    sftp_state* st = &r->ctx.sftp;
    sftp_reply rp = sftp_await(st, sftp_request_readlink(st, remote(r, rel).c_str()));
    std::string target;
    if (!sftp_reply_readlink(st, std::move(rp.pkt), std::move(rp.req), &target)) {
        // READLINK of something that is no link.
        return sftp_error_type(st) == SSH_FX_FAILURE ? EINVAL : error_of(st);
    }
    // The target goes back as a C string, so one with a zero byte inside would reach the caller
    // cut short.
    if (target.empty() || target.find('\0') != std::string::npos) {
        diag_log("readlink %s: unusable target\n", remote(r, rel).c_str());
        return EIO;
    }
    *length = uint32_t(target.size());
    // The terminating zero needs room too: a target of 10 bytes takes a buffer of 11. The length
    // is stored before this test, so after ERANGE the caller knows how much to provide.
    if (target.size() >= size) return ERANGE;
    std::memcpy(buffer, target.c_str(), target.size() + 1);
    return 0;
}

// One SYMLINK in the table's order; true when the link now stands at path.
// A server that read the paths the other way made its link at `target` (as
// it resolves that) pointing at `path`, or refused because something is
// there: a stray link of ours is removed again.
bool symlink_in_order(sftp_state* st, const char* target, const std::string& path) {
    // A refusal ends the try at once; an accepted request is believed without a check only when
    // the server's order is known.
    if (status_of(st, sftp_request_symlink(st, target, path.c_str())) != 1) return false;
    if (st->extensions.symlink_order_known) return true;
    sftp_attrs a;
    // A server that takes the paths the other way round also reports success, so the status proves
    // nothing yet. Only a look at the path shows whether the link was made there.
    if (lstat_remote(st, path, &a) == 1) return true;
    sftp_reply rp = sftp_await(st, sftp_request_readlink(st, target));
    std::string stray;
    // The link at target is removed only when it points exactly at our path, so a link that leads
    // elsewhere is left alone.
    if (sftp_reply_readlink(st, std::move(rp.pkt), std::move(rp.req), &stray) && stray == path) {
        sftp_result removed = status_of(st, sftp_request_remove(st, target));
        if (removed != 1) diag_log("symlink: stray link %s left: %s\n", target, removed.text);
    }
    // The requests above replaced the error state. do_symlink tries the other order only after
    // SSH_FX_FAILURE, so that type is set here on purpose.
    st->set_error(SSH_FX_FAILURE, "failure");
    return false;
}

// Until a link has shown the server's order, a failed try is tried again
// in the other order (unless the name is taken).
uint32_t do_symlink(SftpResource* r, const char* target, const char* rel) {
    sftp_state* st = &r->ctx.sftp;
    sftp_extension_table& t = st->extensions;
    std::string path = remote(r, rel);
    bool ok = symlink_in_order(st, target, path);
    // The second try needs a bare failure and a free path. If something stands there, swapping the
    // order cannot help, and exists_or below answers EEXIST. kind_of keeps the error state, so the
    // log still shows the first failure.
    if (!ok && !t.symlink_order_known && sftp_error_type(st) == SSH_FX_FAILURE &&
        kind_of(st, path) == kind::missing) {
        // symlink_in_order sends the paths in the order this flag gives. It is turned back if the
        // second try fails as well, so two failures teach nothing and the next call starts from
        // the same guess.
        t.symlink_target_first = !t.symlink_target_first;
        ok = symlink_in_order(st, target, path);
        if (!ok) t.symlink_target_first = !t.symlink_target_first;
    }
    if (ok) {
        if (!t.symlink_order_known)
            diag_log("symlink: the server takes the %s first\n", t.symlink_target_first ? "target" : "link's path");
        // From here on, links made with this table skip both the check and the second try.
        t.symlink_order_known = true;
        return 0;
    }
    diag_log("symlink %s: %s\n", path.c_str(), sftp_error_text(st));
    return exists_or(st, path, EIO);
}

uint32_t do_link(SftpResource* r, const char* existing, const char* rel) {
    sftp_state* st = &r->ctx.sftp;
    // SFTP v3 has no hard link request of its own, so without the extension there is nothing to
    // fall back on.
    if (!st->extensions.offered(SFTP_EXT_HARDLINK)) return EOPNOTSUPP;
    std::string from = remote(r, existing), to = remote(r, rel);
    if (status_of(st, sftp_request_hardlink(st, from.c_str(), to.c_str())) == 1) return 0;
    diag_log("link %s: %s\n", to.c_str(), sftp_error_text(st));
    // POSIX answers EPERM for a hard link to a directory. This comes before exists_or, so it wins
    // even when the new name is taken too.
    if (sftp_error_type(st) == SSH_FX_FAILURE && kind_of(st, from) == kind::directory) return EPERM;
    return exists_or(st, to, EIO);
}

uint32_t do_make_directory(SftpResource* r, const char* rel, uint32_t mode) {
    sftp_state* st = &r->ctx.sftp;
    std::string path = remote(r, rel);
    sftp_attrs a;
    a.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    a.permissions = mode & 07777;
    if (status_of(st, sftp_request_mkdir_attrs(st, path.c_str(), a)) != 1) {
        diag_log("mkdir %s: %s\n", path.c_str(), sftp_error_text(st));
        return exists_or(st, path, EIO);
    }
    // The outcome is not passed on: the directory stands, and an error would lead the caller to
    // repeat a call that then ends in EEXIST.
    settle_mode(st, path, nullptr, mode);
    return 0;
}

uint32_t do_remove(SftpResource* r, const char* rel, uint32_t directory) {
    sftp_state* st = &r->ctx.sftp;
    std::string path = remote(r, rel);
    sftp_request* req = directory ? sftp_request_rmdir(st, path.c_str()) : sftp_request_remove(st, path.c_str());
    if (status_of(st, req) == 1) return 0;
    diag_log("%s %s: %s\n", directory ? "rmdir" : "remove", path.c_str(), sftp_error_text(st));
    if (sftp_error_type(st) != SSH_FX_FAILURE) return error_of(st);
    // One status covers several causes, and the kind of object at the path tells them apart: RMDIR
    // refused on a directory is taken as ENOTEMPTY, REMOVE refused on a directory as EISDIR.
    kind k = kind_of(st, path);
    if (k == kind::missing) return ENOENT;
    if (directory) return k == kind::directory ? ENOTEMPTY : ENOTDIR;
    return k == kind::directory ? EISDIR : EIO;
}

// Whether a directory holds anything but "." and "..": 1 yes, 0 no, -1
// unknown, with *why the failure (the CLOSE after it does not replace it).
int has_entries(sftp_state* st, const std::string& path, sftp_result* why) {
    // Reads batch by batch and stops at the first real name, so a large directory usually costs a
    // single READDIR.
    sftp_reply rp = sftp_await(st, sftp_request_opendir(st, path.c_str()));
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) {
        *why = opened;
        return -1;
    }
    sftp_handle_ptr dir = std::move(opened.value);
    int found = 0;
    sftp_listing_count listed;
    for (;;) {
        rp = sftp_await(st, sftp_request_readdir(st, dir.get()));
        auto batch = sftp_reply_names(st, std::move(rp.pkt), std::move(rp.req));
        if (!batch) {
            // Only end of file says the listing is complete.
            if (batch.type != SSH_FX_EOF) {
                *why = batch;
                found = -1;
            }
            break;
        }
        sftp_names_ptr names = std::move(batch.value);
        // An empty batch with nothing skipped counts as the end, like end of file; otherwise a
        // server that keeps sending them would hold the loop. If names were skipped, reading goes
        // on.
        if (names->names.empty() && !names->skipped) break;
        // The count bounds a listing that never ends. The answer is then unknown rather than
        // empty, so do_rename does not replace the directory.
        if (!listed.add(*names)) {
            diag_log("Reading directory %s: listing cut after %llu entries: the server does not end it\n",
                     path.c_str(), (unsigned long long)listed.entries);
            *why = {-1, SSH_FX_BAD_MESSAGE, "listing does not end"};
            found = -1;
            break;
        }
        for (const sftp_name& n : names->names)
            if (n.filename != "." && n.filename != "..") found = 1;
        if (found) break;
    }
    // The handle went with its connection, so a CLOSE has no place to go. In the other cases it
    // must be sent, after a failed read too, or the server would keep the handle open.
    if (found < 0 && why->lost()) return found;  // nothing left to close it on
    sftp_result closed = status_of(st, sftp_request_close(st, std::move(dir)));
    if (closed != 1) diag_log("Closing directory %s: %s\n", path.c_str(), closed.text);
    return found;
}

// The type bits of a file's attributes (0: not given).
uint32_t kind_bits(const sftp_attrs& a) {
    return (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? a.permissions & 0xF000 : 0;
}

// Each rename moves the open files it moves on the server (AwaitRename).
uint32_t rename_plain(SftpResource* r, const std::string& from, const std::string& to, uint32_t kind) {
    sftp_state* st = &r->ctx.sftp;
    // The type bits go along with both paths, with 0 standing for a type the server did not give.
    if (r->AwaitRename(sftp_request_rename(st, from.c_str(), to.c_str()), from, to, kind) == 1) return 0;
    diag_log("rename: %s\n", sftp_error_text(st));
    return error_of(st);
}

// Without posix-rename: the target goes aside under a fresh name, the source
// takes its place, then the old target is removed. Any failure puts the
// target back, so neither it nor the temporary name is left behind.
uint32_t rename_replacing(SftpResource* r, const std::string& from, const std::string& to, const sftp_attrs& src,
                          const sftp_attrs& dst) {
    sftp_state* st = &r->ctx.sftp;
    std::random_device rd;
    // The name is the target's own with a suffix, so it lies in the same directory and moving
    // there and back stays within it.
    std::string aside = to + ".kv-replaced-" + std::to_string(rd()) + std::to_string(rd());
    // If this first step fails, nothing has moved and there is nothing to undo.
    if (uint32_t e = rename_plain(r, to, aside, kind_bits(dst))) return e;
    if (uint32_t e = rename_plain(r, from, to, kind_bits(src))) {
        // The way back is tried only while the connection stands. Its own result is ignored, as e
        // already holds the failure the caller must see.
        if (sftp_error_type(st) != -1) rename_plain(r, aside, to, kind_bits(dst));
        return e;
    }
    // do_rename has found a directory target empty before coming here, so RMDIR is enough.
    bool directory = kind_bits(dst) == 0x4000;
    sftp_request* req = directory ? sftp_request_rmdir(st, aside.c_str()) : sftp_request_remove(st, aside.c_str());
    // The source already has its new name, so a leftover is logged and the rename still counts as
    // done.
    if (status_of(st, req) != 1) diag_log("rename: replaced %s left at %s: %s\n", to.c_str(), aside.c_str(),
                                          sftp_error_text(st));
    return 0;
}

uint32_t do_rename(SftpResource* r, const char* from_rel, const char* to_rel, uint32_t flags) {
    sftp_state* st = &r->ctx.sftp;
    std::string from = remote(r, from_rel), to = remote(r, to_rel);
    size_t fl = std::strlen(from_rel);
    // The character after the prefix decides: "a" to "a/b" is refused, while "a" to "ab" goes on.
    // Equal paths also go on, and are handled below once the source is known to exist.
    if (!std::strncmp(from_rel, to_rel, fl) && to_rel[fl] == '/') return EINVAL;  // into itself
    sftp_attrs src, dst;
    // LSTAT on both sides, since a rename acts on a symbolic link itself and not on what it points
    // to.
    if (lstat_remote(st, from, &src) != 1) return error_of(st);
    bool src_dir = (src.permissions & 0xF000) == 0x4000;
    int got = lstat_remote(st, to, &dst);
    // Only "no such file" means the target name is free; another error leaves that open, so the
    // rename is given up.
    if (got != 1 && sftp_error_type(st) != SSH_FX_NO_SUCH_FILE) return error_of(st);
    // Plain RENAME fits only this case, as in SFTP v3 it is an error when the new name exists.
    if (got != 1) return rename_plain(r, from, to, kind_bits(src));
    // Tested before the equal-path case, so renaming a name to itself with this flag gives EEXIST.
    if (flags & KV_RENAME_NOREPLACE) return EEXIST;
    // Without this, a directory with entries renamed to itself would end in ENOTEMPTY below.
    if (from == to) return 0;
    bool dst_dir = (dst.permissions & 0xF000) == 0x4000;
    if (src_dir && !dst_dir) return ENOTDIR;
    if (!src_dir && dst_dir) return EISDIR;
    if (dst_dir) {
        sftp_result why;
        // Checked ahead of either method, so that a full directory gives ENOTEMPTY instead of a
        // bare failure, and rename_replacing never moves one aside that RMDIR could not remove.
        int full = has_entries(st, to, &why);
        if (full < 0) return error_of(why);
        if (full) return ENOTEMPTY;
    }
    // posix-rename replaces the target in one request, so the three-step way is only for servers
    // that do not offer it.
    if (!st->extensions.offered(SFTP_EXT_POSIX_RENAME)) return rename_replacing(r, from, to, src, dst);
    if (r->AwaitRename(sftp_request_posix_rename(st, from.c_str(), to.c_str()), from, to, kind_bits(src)) == 1) return 0;
    diag_log("rename: %s\n", sftp_error_text(st));
    return error_of(st);
}

}  // namespace

// Entries of the table: the bracket around each operation.
namespace posix {

// Reading attributes changes nothing, so the operation may be repeated, which again::safe
// declares.
uint32_t entry_stat(kv_handle res, const char* path, uint32_t follow, kv_posix_attr* out) {
    return bracketed(res, [&](SftpResource* r) { return do_stat(r, path, follow, out); }, again::safe);
}
// Setting the same values twice ends in the same state, hence again::safe here too.
uint32_t entry_set_attributes(kv_handle res, const char* path, kv_cell* file, uint32_t nofollow,
                              const kv_posix_attr* in) {
    return bracketed(res, [&](SftpResource* r) { return do_set_attributes(r, path, file, nofollow, in); },
                     again::safe);
}
uint32_t entry_read_link(kv_handle res, const char* path, char* buffer, uint32_t size, uint32_t* length) {
    return bracketed(res, [&](SftpResource* r) { return do_read_link(r, path, buffer, size, length); },
                     again::safe);
}
// Not marked again::safe: if the first request had reached the server, a repeat would find its own
// link and answer EEXIST. The same holds for link and mkdir below.
uint32_t entry_symlink(kv_handle res, const char* target, const char* path) {
    return bracketed(res, [&](SftpResource* r) { return do_symlink(r, target, path); });
}
uint32_t entry_link(kv_handle res, const char* existing, const char* path) {
    return bracketed(res, [&](SftpResource* r) { return do_link(r, existing, path); });
}
uint32_t entry_make_directory(kv_handle res, const char* path, uint32_t mode) {
    return bracketed(res, [&](SftpResource* r) { return do_make_directory(r, path, mode); });
}
uint32_t entry_remove(kv_handle res, const char* path, uint32_t directory) {
    return bracketed(res, [&](SftpResource* r) {
        uint32_t e = do_remove(r, path, directory);
        // Reported only once the server has removed the name, and not for directories. The full
        // remote path is passed, as do_remove built it.
        if (!e && !directory) r->FilesRemoved(remote(r, path));
        return e;
    });
}
// Not marked again::safe: after a rename that took effect, a repeat would find the source gone and
// answer ENOENT.
uint32_t entry_rename(kv_handle res, const char* from, const char* to, uint32_t flags) {
    return bracketed(res, [&](SftpResource* r) { return do_rename(r, from, to, flags); });
}

}  // namespace posix
