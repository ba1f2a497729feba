// File objects: attributes, rename, removal and moves.
#include <cstring>

#include "common/log.h"
#include "plugin/object_ops.h"
#include "plugin/remote_path.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

static SftpResource* sftp_resource(RMTSResource* r) { return static_cast<SftpResource*>(r); }

// FSTAT on the handle when the file is open, else STAT of its path.
static int current_attrs(sftp_state* st, const sftp_handle* h, const char* path, sftp_attrs* a) {
    if (!h) return stat_path(st, path, a);
    sftp_reply rp = sftp_await(st, sftp_request_fstat(st, h));
    return sftp_reply_attrs(st, std::move(rp.pkt), std::move(rp.req), a);
}

uint32_t SftpFile::GetAttributes(RMTSResource* res, kv_attributes* out) {
    SftpResource* r = sftp_resource(res);
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, nullptr, &path)) return rc;
    sftp_attrs a;
    if (current_attrs(&r->ctx.sftp, CurrentHandle(r), path.get(), &a) != 1) return FailureResult(&r->ctx.sftp);
    return ToHostAttributes(a, out);
}

uint32_t SftpFile::SetAttributes(RMTSResource* res, uint32_t which, const kv_attributes* in) {
    SftpResource* r = sftp_resource(res);
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, nullptr, &path)) return rc;
    sftp_attrs cur;
    const sftp_handle* h = CurrentHandle(r);
    if (current_attrs(st, h, path.get(), &cur) != 1) {
        diag_log("get attrs for %s: %s\n", path.get(), sftp_error_text(st));
        return FailureResult(st);
    }
    if (!(cur.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) cur.permissions = 0;
    sftp_attrs next;
    if (which & KV_SET_READONLY) {
        uint32_t perms = cur.permissions & 0777;
        next.permissions = (in->w[KV_ATTR_READONLY] & 1) ? perms & ~0222u : perms | 0222u;
        next.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    }
    if (which & KV_SET_SIZE) {
        next.set_size(host_u64(in, KV_ATTR_SIZE));
        next.flags |= SSH_FILEXFER_ATTR_SIZE;
    }
    ApplyHostTimes(which, in, cur, &next);
    sftp_request* req = h ? sftp_request_fsetstat(st, h, next) : sftp_request_setstat(st, path.get(), next);
    if (status_request(st, req) == 1) return KV_OK;
    diag_log("set attrs for %s: %s\n", path.get(), sftp_error_text(st));
    if (sftp_error_type(st) == SSH_FX_FAILURE) {
        diag_log("ignoring SSH_FX_FAILURE\n");
        return KV_OK;
    }
    return MapSftpError(sftp_error_type(st));
}

uint32_t SftpFile::Rename(RMTSResource* res, const char* new_name) {
    if (handle) return KV_ACCESS_DENIED;
    SftpResource* r = sftp_resource(res);
    remote_path from, to;
    uint32_t rc = BuildRemotePath(r, this, nullptr, &from);
    if (!rc) rc = renamed_path(r, this, name, new_name, &to);
    if (rc) return rc;
    return rename_paths(&r->ctx.sftp, from.get(), to.get());
}

uint32_t SftpFile::Remove(RMTSResource* res) {
    if (handle) return KV_ACCESS_DENIED;
    SftpResource* r = sftp_resource(res);
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, nullptr, &path)) return rc;
    if (status_request(st, sftp_request_remove(st, path.get())) == 1) return KV_OK;
    diag_log("remove %s: %s\n", path.get(), sftp_error_text(st));
    return MapSftpError(sftp_error_type(st));
}

uint32_t SftpFile::MoveTo(RMTSResource* r, RMTSResource* destination, RMTSDirectory* dir, const char* new_name) {
    if (destination != r) return KV_NOT_SUPPORTED;
    if (handle) return KV_ACCESS_DENIED;
    return move_object(sftp_resource(r), this, destination, dir, new_name);
}
