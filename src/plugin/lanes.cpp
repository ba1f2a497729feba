// The further SFTP channels of a connection (lanes): each runs its own server
// process with its own request table, so one file's writes can spread over
// several channel windows, and the data of open files need not queue in
// the server that answers names and listings (the metadata channel). They start with the session, after it, and end
// with it: a lane that closes on its own ends the connection.
#include <algorithm>

#include "common/log.h"
#include "plugin/resource.h"

namespace {

// How many channels carry file data: the setting, or for `auto` several
// only where the round trip is long enough for one window to bound.
int data_channels_wanted(const connection_context* ctx) {
    if (ctx->limits.channels != channels_auto) return ctx->limits.channels;
    return ctx->round_trip_ms > channels_auto_ms ? channels_auto_count : 1;
}

}  // namespace

void start_lanes(connection_context* ctx) {
    ctx->lanes_up = 0;
    ctx->metadata_lane = false;
    // With a metadata channel the data channels come on top of the session's.
    int wanted = data_channels_wanted(ctx) + (ctx->limits.metadata_channel ? 1 : 0);
    int extra = std::min(wanted, max_channels) - 1;
    if (extra <= 0 || !ctx->backend || !ctx->backend->open_lanes) {
        diag_log("SFTP channels: 1 (round trip %.1f ms)\n", ctx->round_trip_ms);
        return;
    }
    const backend_alg* be = ctx->backend;
    void* h = ctx->backend_handle;
    int asked = be->open_lanes(h, extra);
    if (asked <= 0) {
        diag_log("No further SFTP channels: this connection cannot open them\n");
        return;
    }
    // Every lane's channel and command answered (network_pump gives up at
    // the set-up time-out).
    auto starting = [&] {
        for (int k = 1; k <= asked; k++)
            if (be->lane_state(h, k) == 0) return true;
        return false;
    };
    while (starting())
        if (be->exitcode(h) >= 0 || network_pump(ctx) < 0) return;
    int running = 0;
    while (running < asked && be->lane_state(h, running + 1) == 1) running++;
    for (int k = 1; k <= running; k++) {
        sftp_lane& lane = ctx->lanes[k - 1];
        // Its VERSION may come while another lane's is awaited: kept.
        lane.receive = sftp_receive_state{};
        lane.receive.started = true;
        sftp_send_init(&lane.sftp);
    }
    for (int k = 1; k <= running; k++) {
        sftp_state* st = &ctx->lanes[k - 1].sftp;
        if (!sftp_take_version(st)) {
            diag_log("SFTP channel %d did not start: %s\n", k + 1, sftp_error_text(st));
            break;
        }
        // The same server: the limits of the first session hold.
        st->extensions.limits = ctx->sftp.extensions.limits;
        ctx->lanes_up = k;
    }
    // Without a lane for the data the session channel carries everything.
    ctx->metadata_lane = ctx->limits.metadata_channel && ctx->lanes_up > 0;
    diag_log("SFTP channels: %d (round trip %.1f ms%s)\n", ctx->lanes_up + 1, ctx->round_trip_ms,
             ctx->metadata_lane ? "; the first for names and listings only" : "");
}

void lanes_drop(connection_context* ctx) {
    for (sftp_lane& lane : ctx->lanes) sftp_drop_requests(&lane.sftp);
    ctx->lanes_up = 0;
    ctx->metadata_lane = false;
}
