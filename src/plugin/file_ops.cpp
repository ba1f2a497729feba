// File objects: attributes, rename, removal and moves.
#include <cstring>

#include "common/log.h"
#include "plugin/object_ops.h"
#include "plugin/remote_path.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

uint32_t SftpFile::GetAttributes(RMTSResource* res, kv_attributes* out) {
    SftpResource* r = sftp_resource(res);
    // Writes may be spread over several channels, so these are settled before the attributes are
    // asked for.
    if (CurrentHandle(r)) SettleLanes(r);
    return object_attributes(r, this, CurrentHandle(r), out);
}

uint32_t SftpFile::SetAttributes(RMTSResource* res, uint32_t which, const kv_attributes* in) {
    SftpResource* r = sftp_resource(res);
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, this, nullptr, &path)) return rc;
    sftp_attrs cur;
    const sftp_handle* h = CurrentHandle(r);
    if (h) SettleLanes(r);
    // The present attributes are needed first: the new permissions are worked out from them, and
    // ApplyHostTimes takes them too.
    if (current_attrs(st, h, path.get(), &cur) != 1) {
        diag_log("get attrs for %s: %s\n", path.get(), sftp_error_text(st));
        return FailureResult(st);
    }
    if (!(cur.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) cur.permissions = 0;
    sftp_attrs next;
    if (which & KV_SET_READONLY) {
        uint32_t perms = cur.permissions & 0777;
        // Setting read-only turns 0644 into 0444; clearing it turns 0444 into 0666, giving write
        // permission to group and others as well. Bits above 0777 are not sent.
        next.permissions = (in->w[KV_ATTR_READONLY] & 1) ? perms & ~0222u : perms | 0222u;
        next.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    }
    if (which & KV_SET_SIZE) {
        next.set_size(host_u64(in, KV_ATTR_SIZE));
        next.flags |= SSH_FILEXFER_ATTR_SIZE;
    }
    ApplyHostTimes(which, in, cur, &next);
    // An open file is changed through its handle, any other by its path.
    sftp_request* req = h ? sftp_request_fsetstat(st, h, next) : sftp_request_setstat(st, path.get(), next);
    if (status_request(st, req) == 1) return KV_OK;
    diag_log("set attrs for %s: %s\n", path.get(), sftp_error_text(st));
    // This one error is reported as success, so KV_OK does not prove that the server changed
    // anything.
    if (sftp_error_type(st) == SSH_FX_FAILURE) {
        diag_log("ignoring SSH_FX_FAILURE\n");
        return KV_OK;
    }
    return MapSftpError(sftp_error_type(st));
}

uint32_t SftpFile::Rename(RMTSResource* res, const char* new_name) {
    // An open file is refused before any request is sent; the same holds for Remove and MoveTo.
    if (handle) return KV_ACCESS_DENIED;
    return rename_in_place(sftp_resource(res), this, name, new_name);
}

uint32_t SftpFile::Remove(RMTSResource* res) {
    if (handle) return KV_ACCESS_DENIED;
    return remove_object(sftp_resource(res), this, sftp_request_remove, "remove");
}

uint32_t SftpFile::MoveTo(RMTSResource* r, RMTSResource* destination, RMTSDirectory* dir, const char* new_name) {
    // Compared by address: a move works only within one resource, and this is tested before the
    // open handle.
    if (destination != r) return KV_NOT_SUPPORTED;
    if (handle) return KV_ACCESS_DENIED;
    return move_object(sftp_resource(r), this, destination, dir, new_name);
}
