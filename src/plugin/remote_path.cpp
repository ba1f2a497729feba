/*
 * Turns host object paths into remote path strings, SFTP status codes into host result codes, and
 * file attributes and times from one form to the other. The functions keep no state of their own.
 * The path builder asks the host for the path twice, first for its length and then for its bytes,
 * and hands over a malloc'ed string only on success.
 */
#include "plugin/remote_path.h"

#include <cstring>

#include "plugin/resource.h"

uint32_t BuildRemotePath(SftpResource* r, RMTSObject* object, const char* name, remote_path* out) {
    const char* dir = r->settings.GetDefaultDir();
    size_t d = strlen(dir);
    uint32_t n = 0;
    uint32_t rc = host_get_object_path(object->cookie, nullptr, 0, &n);
    // With no buffer given, "too small" is the expected answer here and still delivers n.
    if (rc != KV_OK && rc != KV_BUFFER_TOO_SMALL) return rc;
    size_t name_len = name ? strlen(name) : 0;
    // d + n bytes as the host lays them out, room for "/" + name, and one
    // byte more so the text is always terminated.
    size_t size = d + n + (name ? name_len + 1 : 0) + 1;
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) return KV_NO_MEMORY;
    memcpy(buf, dir, d + 1);
    uint32_t got = n;
    rc = host_get_object_path(object->cookie, buf + d, n, &got);
    if (rc != KV_OK) {
        free(buf);
        return rc;
    }
    char* p = buf + d;
    if (n < 2) {
        p[n] = 0;
    } else if (n == 2) {
        // Two bytes mean the root itself: "/" without a default directory, else that directory
        // alone.
        if (d == 0) strcpy(p, "/");
        else *p = 0;
    } else {
        // NUL bytes separate the components, and the last two bytes end the path: NUL a NUL b NUL
        // NUL (n = 6) becomes "/a/b".
        for (uint32_t i = 0; i < n - 2; i++)
            if (p[i] == 0) p[i] = '/';
        p[n - 2] = 0;
    }
    if (name) {
        // A bare "/" already ends in the separator, so the child becomes "/name", not "//name".
        if (strcmp(buf, "/") != 0) strcat(buf, "/");
        strcat(buf, name);
    }
    out->reset(buf);
    return KV_OK;
}

uint32_t MapSftpError(int32_t error_type) {
    switch (error_type) {
    case -1: return KV_NOT_CONNECTED;
    case SSH_FX_OK: return KV_OK;
    case SSH_FX_EOF: return KV_END_OF_FILE;
    case SSH_FX_NO_SUCH_FILE: return KV_NOT_FOUND;
    case SSH_FX_PERMISSION_DENIED: return KV_ACCESS_DENIED;
    case SSH_FX_FAILURE: return KV_SERVER_FAILURE;
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST: return KV_NOT_CONNECTED;
    default: return KV_FAILURE;  // bad message, unsupported, unknown codes
    }
}

static uint32_t failure_of_type(int32_t type) {
    return type == SSH_FX_OK ? uint32_t(KV_FAILURE) : MapSftpError(type);
}

uint32_t FailureResult(const sftp_state* st) { return failure_of_type(sftp_error_type(st)); }
uint32_t FailureResult(const sftp_result& r) { return failure_of_type(r.type); }

uint32_t ToHostAttributes(const sftp_attrs& a, kv_attributes* out) {
    memset(out, 0, sizeof *out);
    // Stored before the type checks, so the size is filled in even when KV_NO_OBJECT is returned.
    if (a.flags & SSH_FILEXFER_ATTR_SIZE) set_host_u64(out, KV_ATTR_SIZE, a.size());
    if (!(a.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) return KV_NO_OBJECT;
    switch (a.permissions & 0xF000) {
    case 0x8000: out->w[KV_ATTR_KIND] = KV_KIND_FILE; break;
    case 0x4000: out->w[KV_ATTR_KIND] = KV_KIND_DIRECTORY; break;
    default: return KV_NO_OBJECT;
    }
    // Only the owner's write bit counts: 0444 is read-only, 0644 is not.
    out->w[KV_ATTR_READONLY] = (a.permissions & 0200) ? 0 : 1;
    if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        // Seconds become nanoseconds; widening first keeps the product from overflowing 32 bits.
        uint64_t at = uint64_t(a.atime) * 1000000000u, mt = uint64_t(a.mtime) * 1000000000u;
        set_host_u64(out, KV_ATTR_ATIME, at);
        set_host_u64(out, KV_ATTR_MTIME, mt);
        set_host_u64(out, KV_ATTR_CTIME, mt);
    }
    return KV_OK;
}

void ApplyHostTimes(uint32_t which, const kv_attributes* in, const sftp_attrs& current, sftp_attrs* out) {
    if (!(which & (KV_SET_ATIME | KV_SET_MTIME))) return;
    bool had = current.flags & SSH_FILEXFER_ATTR_ACMODTIME;
    uint32_t at = uint32_t(host_u64(in, KV_ATTR_ATIME) / 1000000000u);
    uint32_t mt = uint32_t(host_u64(in, KV_ATTR_MTIME) / 1000000000u);
    out->atime = had ? current.atime : 0;
    out->mtime = had ? current.mtime : 0;
    if (which & KV_SET_ATIME) {
        out->atime = at;
        // One flag covers both times, so the unset one needs a value too: without server times it
        // copies the new one rather than going out as 0.
        if (!had && !(which & KV_SET_MTIME)) out->mtime = at;
    }
    if (which & KV_SET_MTIME) {
        out->mtime = mt;
        if (!had && !(which & KV_SET_ATIME)) out->atime = mt;
    }
    out->flags |= SSH_FILEXFER_ATTR_ACMODTIME;
}
