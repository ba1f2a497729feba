// An open file's handles on the lanes of its connection (the further SFTP
// channels its writes, and with a metadata channel its reads, spread over). Each is opened on first use by the
// file's path with its flags, never creating, cutting or exclusive (the
// first open did that), and closed with the file.
#include "common/log.h"
#include "plugin/object_ops.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

namespace {

constexpr uint32_t lane_open_drops = SSH_FXF_CREAT | SSH_FXF_TRUNC | SSH_FXF_EXCL;

// Handles of an earlier session died with it; their records with its tables.
void forget_old(SftpFile::lane_open& l, uint32_t session) {
    if (l.session == session) return;
    l.handle.reset();
    l.opening = nullptr;
    l.refused = false;
    l.session = session;
}

// Lane k's entry, of the current session; null where there is no lane k.
SftpFile::lane_open* lane_entry(SftpFile* f, const connection_context& ctx, int lane) {
    if (lane < 1 || lane > ctx.lanes_up) return nullptr;
    SftpFile::lane_open& l = f->lanes[lane - 1];
    forget_old(l, ctx.session);
    return &l;
}

}  // namespace

bool SftpFile::Striped(const SftpResource* r) const {
    return r->ctx.lanes_up > 0 && (pflags & SSH_FXF_WRITE) && !(pflags & SSH_FXF_APPEND) && !path.empty();
}

const sftp_handle* SftpFile::LaneHandle(SftpResource* r, int lane) {
    lane_open* entry = lane_entry(this, r->ctx, lane);
    if (!entry) return nullptr;
    lane_open& l = *entry;
    if (l.handle || l.refused) return l.handle.get();
    if (!l.opening) OpenLanes(r);
    if (!l.opening) return nullptr;
    sftp_state* st = channel_sftp(&r->ctx, lane);
    sftp_reply rp = sftp_await(st, l.opening);
    l.opening = nullptr;
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) {
        // A connection that ended under the OPEN refused nothing: the caller
        // sees the loss (error type -1) and the file opens there on the next one.
        if (opened.lost()) {
            diag_log("%s: not opened on SFTP channel %d: the connection was lost\n", path.c_str(), lane + 1);
            return nullptr;
        }
        diag_log("%s: not opened on SFTP channel %d (%s): its data goes on the first\n", path.c_str(), lane + 1,
                 opened.text);
        l.refused = true;
        return nullptr;
    }
    l.handle = std::move(opened.value);
    return l.handle.get();
}

const sftp_handle* SftpFile::ReadyLaneHandle(SftpResource* r, int lane) {
    lane_open* entry = lane_entry(this, r->ctx, lane);
    if (!entry) return nullptr;
    lane_open& l = *entry;
    if (l.handle || l.refused) return l.handle.get();
    if (!l.opening) {
        OpenLanes(r);
        return nullptr;
    }
    // Its reply is in: taken without a wait.
    return sftp_reply_arrived(l.opening) ? LaneHandle(r, lane) : nullptr;
}

void SftpFile::OpenLanes(SftpResource* r) {
    connection_context& ctx = r->ctx;
    for (int k = 1; k <= ctx.lanes_up; k++) {
        lane_open& o = lanes[k - 1];
        forget_old(o, ctx.session);
        if (o.handle || o.opening || o.refused) continue;
        sftp_state* st = channel_sftp(&ctx, k);
        o.opening = sftp_request_open(st, path.c_str(), pflags & ~lane_open_drops, sftp_attrs{});
        if (o.opening) sftp_request_register(o.opening);
        else o.refused = true;
    }
}

uint32_t SftpFile::CloseLanes(SftpResource* r) {
    connection_context& ctx = r->ctx;
    uint32_t failed = 0;
    sftp_request* closing[max_channels - 1] = {};
    // The table each close went into: a wait for one of them may see the
    // connection dropped by another thread, and the rest go with it.
    uint32_t epochs[max_channels - 1] = {};
    for (int k = 1; k < max_channels; k++) {
        lane_open& l = lanes[k - 1];
        bool current = l.session == ctx.session && k <= ctx.lanes_up && r->connected;
        sftp_state* st = current ? channel_sftp(&ctx, k) : nullptr;
        if (current && l.opening) {
            // An open still on its way: its handle is closed like the rest.
            sftp_reply rp = sftp_await(st, l.opening);
            // A refused open leaves nothing to close; why is of no use here.
            l.handle = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req)).value;
        }
        l.opening = nullptr;
        l.refused = false;
        if (current && l.handle) {
            // Registered at once: its reply may come while another is awaited.
            closing[k - 1] = sftp_request_close(st, std::move(l.handle));
            if (closing[k - 1]) sftp_request_register(closing[k - 1]);
            epochs[k - 1] = st->epoch;
        }
        l.handle.reset();
    }
    for (int k = 1; k < max_channels; k++) {
        if (!closing[k - 1]) continue;
        sftp_state* st = channel_sftp(&ctx, k);
        if (st->epoch != epochs[k - 1]) {
            // Its handle died with that connection.
            if (!failed) failed = KV_NOT_CONNECTED;
            continue;
        }
        if (status_request(st, closing[k - 1]) == 1) continue;
        diag_log("close %s on SFTP channel %d: %s\n", path.c_str(), k + 1, sftp_error_text(st));
        if (!failed) failed = FailureResult(st);
    }
    return failed;
}
