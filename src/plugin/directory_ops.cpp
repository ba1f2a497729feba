// Directory objects: attributes, rename, removal, moves, look-ups, listings,
// new directories and new files.
#include <cstring>
#include <new>
#include <vector>

#include "common/log.h"
#include "plugin/object_ops.h"
#include "plugin/remote_path.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

// dst must hold OBJECT_NAME_MAX bytes. A longer name is cut to leave room for the NUL, and a null
// src gives an empty name.
static void copy_name(char* dst, const char* src) {
    size_t n = src ? strnlen(src, OBJECT_NAME_MAX - 1) : 0;
    memcpy(dst, src, n);
    dst[n] = 0;
}

SftpDirectory::SftpDirectory(const char* n) { copy_name(name, n); }
// The file takes ownership of h and deletes it in its destructor; s is the session the handle was
// opened in, which CurrentHandle compares.
SftpFile::SftpFile(const char* n, sftp_handle* h, uint32_t s) : handle(h), session(s) { copy_name(name, n); }

SftpFile::~SftpFile() {
    // An OPEN still on its way on a lane: its reply is dropped on arrival.
    if (owner)
        for (int k = 1; k <= owner->ctx.lanes_up; k++)
            if (lanes[k - 1].opening && lanes[k - 1].session == owner->ctx.session)
                sftp_abandon_request(channel_sftp(&owner->ctx, k), lanes[k - 1].opening);
    if (owner) owner->open_files.erase(this);
    delete handle;
}

// A handle is good only for the session that issued it. A file opened in session 3 gets null here
// once a reconnect has raised the count to 4, and current_attrs then asks by path.
const sftp_handle* SftpFile::CurrentHandle(RMTSResource* r) const {
    auto* res = static_cast<SftpResource*>(r);
    return handle && res->connected && session == res->ctx.session ? handle : nullptr;
}

// Sends the request, waits for its reply and hands both to the parser. A result of 1 is success;
// callers use attrs only then and otherwise read the error from st.
sftp_result stat_path(sftp_state* st, const char* path, sftp_attrs* attrs) {
    sftp_reply rp = sftp_await(st, sftp_request_stat(st, path));
    return sftp_reply_attrs(st, std::move(rp.pkt), std::move(rp.req), attrs);
}

sftp_result current_attrs(sftp_state* st, const sftp_handle* h, const char* path, sftp_attrs* a) {
    // Asking through the handle reaches the open file even if its path has since been renamed;
    // without one the path has to do.
    if (!h) return stat_path(st, path, a);
    sftp_reply rp = sftp_await(st, sftp_request_fstat(st, h));
    return sftp_reply_attrs(st, std::move(rp.pkt), std::move(rp.req), a);
}

uint32_t object_attributes(SftpResource* r, RMTSObject* o, const sftp_handle* h, kv_attributes* out) {
    remote_path path;
    // The path is built even when a handle is given, so a path that cannot be built fails before
    // anything is sent.
    if (uint32_t rc = BuildRemotePath(r, o, nullptr, &path)) return rc;
    sftp_attrs a;
    if (current_attrs(&r->ctx.sftp, h, path.get(), &a) != 1) return FailureResult(&r->ctx.sftp);
    return ToHostAttributes(a, out);
}

sftp_result status_request(sftp_state* st, sftp_request* req) {
    sftp_reply rp = sftp_await(st, req);
    return sftp_reply_status(st, std::move(rp.pkt), std::move(rp.req));
}

uint32_t rename_paths(SftpResource* r, const char* from, const char* to) {
    sftp_state* st = &r->ctx.sftp;
    // Both paths go along with the request, so AwaitRename knows the names as well as the reply.
    // Here too only 1 means success.
    if (r->AwaitRename(sftp_request_rename(st, from, to), from, to, 0) == 1) return KV_OK;
    diag_log("rename: %s\n", sftp_error_text(st));
    return MapSftpError(sftp_error_type(st));
}

// The path an object gets when renamed in place: its parent's path, "/" and
// the new name.
static uint32_t renamed_path(SftpResource* r, RMTSObject* o, const char* own_name, const char* new_name,
                             remote_path* out) {
    // Builds the path as if new_name were a child of the object, then writes new_name over the
    // object's own name. For /srv/a/old and "newer" this gives /srv/a/old/newer, 16 characters;
    // cut is 3 + 1 + 5 = 9, so the copy starts at offset 7 and leaves /srv/a/newer. The result is
    // shorter than what was built, so it fits the buffer.
    uint32_t rc = BuildRemotePath(r, o, new_name, out);
    if (rc) return rc;
    size_t total = strlen(out->get()), cut = strlen(own_name) + 1 + strlen(new_name);
    if (!*own_name || cut > total) return KV_FAILURE;  // the root has no parent to rename in
    strcpy(out->get() + total - cut, new_name);
    return KV_OK;
}

uint32_t rename_in_place(SftpResource* r, RMTSObject* o, const char* own_name, const char* new_name) {
    remote_path from, to;
    uint32_t rc = BuildRemotePath(r, o, nullptr, &from);
    // Both paths are ready before the request goes out, and the first failure is the one returned.
    if (!rc) rc = renamed_path(r, o, own_name, new_name, &to);
    if (rc) return rc;
    return rename_paths(r, from.get(), to.get());
}

// request picks the SFTP operation (Remove passes sftp_request_rmdir); verb serves the log line
// alone.
uint32_t remove_object(SftpResource* r, RMTSObject* o, sftp_request* (*request)(sftp_state*, const char*),
                       const char* verb) {
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, o, nullptr, &path)) return rc;
    if (status_request(st, request(st, path.get())) == 1) return KV_OK;
    diag_log("%s %s: %s\n", verb, path.get(), sftp_error_text(st));
    return MapSftpError(sftp_error_type(st));
}

uint32_t move_object(SftpResource* r, RMTSObject* o, RMTSResource* destination, RMTSDirectory* dir,
                     const char* new_name) {
    // An SFTP rename works within one server session, so a move to another resource is turned down
    // before any path is built.
    if (destination != r) return KV_NOT_SUPPORTED;
    if (!dir) return KV_NO_OBJECT;
    remote_path from, to;
    uint32_t rc = BuildRemotePath(r, o, nullptr, &from);
    if (!rc) rc = BuildRemotePath(r, dir, new_name, &to);
    if (rc) return rc;
    return rename_paths(r, from.get(), to.get());
}

uint32_t SftpDirectory::GetAttributes(RMTSResource* res, kv_attributes* out) {
    // An empty name is the root. It is answered without asking the server: a directory with its
    // other attributes zero.
    if (!*name) {
        memset(out, 0, sizeof *out);
        out->w[KV_ATTR_KIND] = KV_KIND_DIRECTORY;
        return KV_OK;
    }
    return object_attributes(sftp_resource(res), this, nullptr, out);
}

uint32_t SftpDirectory::SetAttributes(RMTSResource* res, uint32_t which, const kv_attributes* in) {
    SftpResource* r = sftp_resource(res);
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, nullptr, &path)) return rc;
    sftp_attrs cur;
    // The current attributes come first because ApplyHostTimes works from them: SFTP sends access
    // and modification time under one flag, so one cannot be set without giving the other.
    if (stat_path(st, path.get(), &cur) != 1) {
        diag_log("get attrs for %s: %s\n", path.get(), sftp_error_text(st));
        return FailureResult(st);
    }
    // Without permissions in the reply the change is refused before any setstat is sent.
    if (!(cur.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) {
        diag_log("get attrs for %s: %s\n", path.get(), "file permissions not provided");
        return KV_ACCESS_DENIED;
    }
    sftp_attrs next;
    ApplyHostTimes(which, in, cur, &next);
    if (status_request(st, sftp_request_setstat(st, path.get(), next)) == 1) return KV_OK;
    diag_log("set attrs for %s: %s\n", path.get(), sftp_error_text(st));
    return MapSftpError(sftp_error_type(st));
}

uint32_t SftpDirectory::Rename(RMTSResource* res, const char* new_name) {
    return rename_in_place(sftp_resource(res), this, name, new_name);
}

uint32_t SftpDirectory::Remove(RMTSResource* res) {
    return remove_object(sftp_resource(res), this, sftp_request_rmdir, "rmdir");
}

uint32_t SftpDirectory::MoveTo(RMTSResource* r, RMTSResource* destination, RMTSDirectory* dir,
                               const char* new_name) {
    return move_object(sftp_resource(r), this, destination, dir, new_name);
}

// attributes must not be null, while name_buffer and found may be. On success the caller gets a
// new object in *object; on failure *object and *found are untouched, though attributes and
// name_buffer may already have been written.
uint32_t SftpDirectory::Lookup(RMTSResource* res, const char* child, RMTSObject** object, char* name_buffer,
                               uint8_t* found, kv_attributes* attributes) {
    SftpResource* r = sftp_resource(res);
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, child, &path)) return rc;
    sftp_attrs a;
    if (stat_path(&r->ctx.sftp, path.get(), &a) != 1) return FailureResult(&r->ctx.sftp);
    if (uint32_t rc = ToHostAttributes(a, attributes)) return rc;
    if (name_buffer) copy_name(name_buffer, child);
    // The object takes the name as the host's buffer holds it, cut to length, so the two agree.
    const char* own = name_buffer ? name_buffer : child;
    RMTSObject* made = nullptr;
    if (attributes->w[KV_ATTR_KIND] == KV_KIND_DIRECTORY) made = new (std::nothrow) SftpDirectory(own);
    else if (attributes->w[KV_ATTR_KIND] == KV_KIND_FILE) made = new (std::nothrow) SftpFile(own);
    else return KV_FAILURE;
    if (!made) return KV_NO_MEMORY;
    if (found) *found = 1;
    *object = made;
    return KV_OK;
}

// Reads the whole listing; result as the listing's steps 1 and 2 give it.
static uint32_t read_listing(sftp_state* st, const char* path, const char* pattern, std::vector<sftp_name>* kept) {
    sftp_reply rp = sftp_await(st, sftp_request_opendir(st, path));
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) {
        diag_log("Unable to open %s: %s\n", path, opened.text);
        return FailureResult(opened);
    }
    sftp_handle_ptr dir = std::move(opened.value);
    uint32_t result = KV_OK;
    sftp_listing_count listed;
    for (;;) {
        rp = sftp_await(st, sftp_request_readdir(st, dir.get()));
        auto batch = sftp_reply_names(st, std::move(rp.pkt), std::move(rp.req));
        if (!batch) {
            // End of file is how the server ends a normal listing; another status is a failure,
            // and the names gathered before it stay in kept.
            if (batch.type != SSH_FX_EOF) {
                diag_log("Reading directory %s: %s\n", path, batch.text);
                result = FailureResult(batch);
            }
            break;
        }
        sftp_names_ptr names = std::move(batch.value);
        // Bounds what a server can make this loop collect; the bad-message error set below makes
        // List fail even though names were kept.
        if (!listed.add(*names)) {
            diag_log("Reading directory %s: listing cut after %llu entries (%llu bytes): the server does not end it\n",
                     path, (unsigned long long)listed.entries, (unsigned long long)listed.bytes);
            st->set_error(SSH_FX_BAD_MESSAGE, "listing does not end");
            result = KV_FAILURE;
            break;
        }
        // An empty batch ends the listing too, unless entries were skipped in it: then more may
        // follow.
        if (names->names.empty() && !names->skipped) break;
        for (sftp_name& n : names->names)
            if (wc_match(pattern, n.filename.c_str()) != 0) kept->push_back(std::move(n));
    }
    // A broken stream has nothing to close; the listing's failure outlives
    // the close.
    int32_t type = sftp_error_type(st);
    const char* text = sftp_error_text(st);
    if (type != -1) {
        // The handle goes with the close request and must not be used afterwards. A failed close
        // is logged and leaves the listing's result as it was.
        sftp_result closed = status_request(st, sftp_request_close(st, std::move(dir)));
        if (closed != 1) diag_log("Closing directory %s: %s\n", path, closed.text);
    }
    if (result != KV_OK && sftp_error_type(st) != -1) st->set_error(type, text);
    return result;
}

uint32_t SftpDirectory::List(RMTSResource* res, const char* pattern, kv_list_callback callback, uintptr_t context) {
    SftpResource* r = sftp_resource(res);
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, nullptr, &path)) return rc;
    std::vector<sftp_name> kept;
    // The whole listing is read and its handle closed before the first callback runs. A null
    // pattern matches as "*".
    uint32_t result = read_listing(st, path.get(), pattern ? pattern : "*", &kept);
    // Saved before the loop, since a stat of a broken link below would replace the error the
    // listing left in st.
    int32_t listing_error = sftp_error_type(st);
    for (const sftp_name& e : kept) {
        kv_attributes rec;
        // The top four mode bits give the file type: 0x4000 directory, 0x8000 regular file, 0xA000
        // symbolic link. Mode 040755 is 0x41ED, which masks to 0x4000. An entry without
        // permissions gets 0 and is left out, as are devices, pipes and sockets.
        uint32_t type = (e.attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? e.attrs.permissions & 0xF000 : 0;
        uint32_t rc;
        if (type == 0x4000 || type == 0x8000) {
            rc = ToHostAttributes(e.attrs, &rec);
        } else if (type == 0xA000) {
            if (sftp_error_type(st) == -1) continue;  // no stream left to ask
            remote_path link;
            if (BuildRemotePath(r, this, e.filename.c_str(), &link)) continue;
            sftp_attrs target;
            if (stat_path(st, link.get(), &target) != 1) continue;  // a broken link is left out
            // A link is reported under its own name with its target's attributes, so a link to a
            // directory shows as a directory.
            rc = ToHostAttributes(target, &rec);
        } else {
            continue;
        }
        if (rc == KV_OK && callback) callback(context, &rec, e.filename.c_str());
    }
    // Entries before a server's failure status are kept; a reply that made
    // no sense (or a listing without end) fails the listing.
    if (!kept.empty() && listing_error != -1 && listing_error != SSH_FX_BAD_MESSAGE) return KV_OK;
    // With nothing kept, read_listing's result stands: KV_OK when no name matched, a failure when
    // the directory could not be opened.
    return result;
}

uint32_t SftpDirectory::MakeDirectory(RMTSResource* res, const char* child, uint32_t, RMTSObject** object) {
    SftpResource* r = sftp_resource(res);
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, child, &path)) return rc;
    if (status_request(st, sftp_request_mkdir(st, path.get())) != 1) {
        diag_log("mkdir %s: %s\n", path.get(), sftp_error_text(st));
        return MapSftpError(sftp_error_type(st));
    }
    RMTSObject* made = new (std::nothrow) SftpDirectory(child);
    // The directory exists on the server by now, even when this returns KV_NO_MEMORY.
    if (!made) return KV_NO_MEMORY;
    *object = made;
    return KV_OK;
}

sftp_attrs creation_attrs(uint32_t attribute_flags, uint64_t size) {
    sftp_attrs a;
    a.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    // Bit 0x01 asks for a read-only file: 0444 in place of 0666.
    a.permissions = (attribute_flags & 0x01) ? 0444 : 0666;
    // A size of 0 is left out of the request, so no size is asked for.
    if (size) {
        a.flags |= SSH_FILEXFER_ATTR_SIZE;
        a.set_size(size);
    }
    return a;
}

uint32_t SftpDirectory::CreateFile(RMTSResource* res, const char* child, uint32_t size_low, uint32_t size_high,
                                   uint32_t open_flags, uint32_t attribute_flags, uint32_t, RMTSObject** object) {
    SftpResource* r = sftp_resource(res);
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, child, &path)) return rc;
    // Bit 0x02 adds write access. Neither SSH_FXF_EXCL nor SSH_FXF_TRUNC is given, so an existing
    // file is opened with its contents and not refused.
    uint32_t flags = (open_flags & 0x02) ? SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_CREAT : SSH_FXF_READ | SSH_FXF_CREAT;
    // The high half is widened before the shift: high 1 and low 0 make 4294967296.
    sftp_attrs a = creation_attrs(attribute_flags, (uint64_t(size_high) << 32) | size_low);
    sftp_reply rp = sftp_await(st, sftp_request_open(st, path.get(), flags, a));
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) return FailureResult(opened);
    // Until the release below, opened.value still owns the handle, so a failed allocation frees it
    // on return. Once the file exists, ownership must pass over, or the handle would be deleted
    // twice.
    SftpFile* f = new (std::nothrow) SftpFile(child, opened.value.get(), r->ctx.session);
    if (!f) return KV_NO_MEMORY;
    (void)opened.value.release();  // the file owns it now
    *object = f;
    return KV_OK;
}
