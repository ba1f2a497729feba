// Opening, closing and the data of file objects. Reads and writes are cut
// into 32768-byte chunks whose requests all go out before the first reply is
// read, so a call waits one round trip for all of its chunks.
#include <cstring>
#include <vector>

#include "common/log.h"
#include "plugin/object_ops.h"
#include "plugin/remote_path.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

namespace {

constexpr uint32_t CHUNK = 32768;

struct chunk {
    sftp_request* request = nullptr;
    uint32_t length = 0;
    uint32_t received = 0;
    uint64_t offset = 0;
    unsigned char* buffer = nullptr;
    bool finished = false;
    uint32_t error = 0;
};

std::vector<chunk> cut_into_chunks(uint64_t offset, const void* buffer, uint32_t length) {
    std::vector<chunk> chunks((length + CHUNK - 1) / CHUNK);
    auto* p = static_cast<unsigned char*>(const_cast<void*>(buffer));
    for (size_t k = 0; k < chunks.size(); k++) {
        chunks[k].length = length - uint32_t(k) * CHUNK < CHUNK ? length - uint32_t(k) * CHUNK : CHUNK;
        chunks[k].offset = offset + uint64_t(k) * CHUNK;
        chunks[k].buffer = p + k * CHUNK;
    }
    return chunks;
}

// OPEN for Open and Replace.
uint32_t open_file(SftpResource* r, SftpFile* f, uint32_t flags, const sftp_attrs& attrs) {
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, f, nullptr, &path)) return rc;
    sftp_reply rp = sftp_await(st, sftp_request_open(st, path.get(), flags, attrs));
    sftp_handle_ptr h = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!h) {
        diag_log("%s: replace: %s\n", path.get(), sftp_error_text(st));
        return FailureResult(st);
    }
    f->handle = h.release();
    f->session = r->ctx.session;
    return KV_OK;
}

}  // namespace

// A handle of an earlier session: refused like an invalid handle (the
// server's status 4), without asking the server.
uint32_t SftpFile::StaleHandle(const char* log_format) const {
    diag_log(log_format, name, "handle of an earlier connection");
    return KV_SERVER_FAILURE;
}

uint32_t SftpFile::Open(RMTSResource* res, uint32_t mode) {
    if (handle) return KV_NOT_OPEN;
    uint32_t flags = (mode & 0x02) ? SSH_FXF_READ | SSH_FXF_WRITE : SSH_FXF_READ;
    return open_file(sftp_resource(res), this, flags, sftp_attrs{});
}

uint32_t SftpFile::Replace(RMTSResource* res, uint32_t size_low, uint32_t size_high, uint32_t attribute_flags,
                           uint32_t open_flags, uint32_t) {
    if (handle) return KV_NOT_OPEN;
    uint32_t flags = SSH_FXF_READ | SSH_FXF_CREAT | SSH_FXF_TRUNC;
    if (open_flags & 0x02) flags |= SSH_FXF_WRITE;
    return open_file(sftp_resource(res), this, flags,
                     creation_attrs(attribute_flags, (uint64_t(size_high) << 32) | size_low));
}

uint32_t SftpFile::Close(RMTSResource* res) {
    if (!handle) return KV_NOT_OPEN;
    sftp_state* st = &sftp_resource(res)->ctx.sftp;
    bool current = CurrentHandle(res) != nullptr;
    sftp_handle_ptr h(handle);
    handle = nullptr;
    // The status does not matter; a handle of an earlier session died with it.
    if (current) status_request(st, sftp_request_close(st, std::move(h)));
    return KV_OK;
}

uint32_t SftpFile::Flush() { return handle ? KV_OK : KV_NOT_OPEN; }

uint32_t SftpFile::SetSize(RMTSResource* res, uint32_t size_low, uint32_t size_high) {
    if (!handle) return KV_NOT_OPEN;
    if (!CurrentHandle(res)) return StaleHandle("set size for %s: %s\n");
    sftp_state* st = &sftp_resource(res)->ctx.sftp;
    sftp_attrs a;
    a.flags = SSH_FILEXFER_ATTR_SIZE;
    a.size_low = size_low;
    a.size_high = size_high;
    if (status_request(st, sftp_request_fsetstat(st, handle, a)) == 1) return KV_OK;
    diag_log("set size for %s: %s\n", name, sftp_error_text(st));
    return MapSftpError(sftp_error_type(st));
}

uint32_t SftpFile::Read(RMTSResource* res, uint32_t offset_low, uint32_t offset_high, void* buffer, uint32_t length,
                        uint32_t* count) {
    if (!handle) return KV_NOT_OPEN;
    *count = 0;
    if (!CurrentHandle(res)) return StaleHandle("read for %s: 4: %s\n");
    sftp_state* st = &sftp_resource(res)->ctx.sftp;
    std::vector<chunk> chunks = cut_into_chunks((uint64_t(offset_high) << 32) | offset_low, buffer, length);
    for (bool again = true; again;) {
        again = false;
        for (chunk& c : chunks)
            if (!c.finished) c.request = sftp_request_read(st, handle, c.offset, c.length - c.received);
        for (chunk& c : chunks) {
            if (c.finished) continue;
            sftp_reply rp = sftp_await(st, c.request);
            int n = sftp_reply_data(st, std::move(rp.pkt), std::move(rp.req), c.buffer, c.length - c.received);
            c.request = nullptr;
            if (n < 0) {
                if (sftp_error_type(st) != SSH_FX_EOF) {
                    diag_log("read for %s: %d: %s\n", name, sftp_error_type(st), sftp_error_text(st));
                    c.error = FailureResult(st);
                }
                c.finished = true;
            } else if (n == 0) {
                c.finished = true;
            } else {
                c.received += uint32_t(n);
                c.offset += uint32_t(n);
                c.buffer += n;
                if (c.received == c.length) c.finished = true;
                else again = true;
            }
        }
        // A broken stream answers nothing more; do not ask it again.
        if (sftp_error_type(st) == -1) break;
    }
    uint32_t total = 0;
    for (const chunk& c : chunks) {
        if (c.error) break;
        total += c.received;
        if (c.received < c.length) break;
    }
    *count = total;
    if (total || chunks.empty()) return KV_OK;
    return chunks[0].error;
}

uint32_t SftpFile::Write(RMTSResource* res, uint32_t offset_low, uint32_t offset_high, const void* buffer,
                         uint32_t length, uint32_t* count) {
    if (!handle) return KV_NOT_OPEN;
    *count = 0;
    if (!CurrentHandle(res)) return StaleHandle("write for %s: 4: %s\n");
    sftp_state* st = &sftp_resource(res)->ctx.sftp;
    std::vector<chunk> chunks = cut_into_chunks((uint64_t(offset_high) << 32) | offset_low, buffer, length);
    for (chunk& c : chunks) c.request = sftp_request_write(st, handle, c.offset, c.buffer, c.length);
    for (chunk& c : chunks) {
        sftp_reply rp = sftp_await(st, c.request);
        if (sftp_reply_write(st, std::move(rp.pkt), std::move(rp.req)) <= 0) {
            diag_log("write for %s: %d: %s\n", name, sftp_error_type(st), sftp_error_text(st));
            c.error = FailureResult(st);
        }
    }
    uint32_t total = 0;
    for (const chunk& c : chunks) {
        if (c.error) break;
        total += c.length;
    }
    *count = total;
    if (total || chunks.empty()) return KV_OK;
    return chunks[0].error;
}
