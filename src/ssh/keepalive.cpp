// Keep-alive probes. When nothing has come from the server for the interval,
// a "keepalive@openssh.com" global request with want-reply goes out; any
// packet from the server counts as an answer (OpenSSH's servers send
// REQUEST_FAILURE). After keepalive_max probes in a row without one the
// server is taken as gone and the connection ends, so no operation waits on
// a stopped server longer than interval * (max + 1).
#include "ssh/packet.h"
#include "ssh/ssh.h"
#include "ssh/transport.h"
#include "ssh/frontend.h"

namespace {

void keepalive_timer(void* ctx, uint32_t now);

void schedule(ssh_conn* c, uint32_t ms) {
    c->tp->keepalive.next = c->frontend->timer_schedule(int(ms), keepalive_timer, &c->tp->keepalive);
}

void keepalive_timer(void* ctx, uint32_t now) {
    ssh_conn* c = static_cast<ssh_transport::keepalive_state*>(ctx)->conn;
    if (ssh_closed(c) || c->cfg.idle_ping_seconds <= 0) return;
    if (int32_t(now - c->tp->keepalive.next) < 0) return;  // a later timer took over
    const uint32_t interval = uint32_t(c->cfg.idle_ping_seconds) * 1000;
    const uint32_t quiet = now - c->tp->keepalive.last_heard;
    if (c->tp->keepalive.probes == 0 && quiet < interval) {
        schedule(c, interval - quiet);
        return;
    }
    if (c->tp->keepalive.probes >= c->cfg.keepalive_max) {
        bombout(c, "Server not responding: %d keep-alive requests unanswered in %u seconds", c->tp->keepalive.probes,
                unsigned(quiet / 1000));
        return;
    }
    pkt_builder b(SSH2_MSG_GLOBAL_REQUEST);
    b.put_string("keepalive@openssh.com");
    b.put_bool(true);
    ssh2_send(c, b.take());
    c->tp->keepalive.probes++;
    schedule(c, interval);
}

void handle_request_reply(ssh_conn*, ssh_packet*) {}  // heard already, in the dispatcher

}  // namespace

void ssh2_keepalive_start(ssh_conn* c) {
    static const ssh_handler_entry replies[] = {
        {SSH2_MSG_REQUEST_SUCCESS, handle_request_reply},
        {SSH2_MSG_REQUEST_FAILURE, handle_request_reply},
    };
    ssh_install_handlers(c, replies);
    c->tp->keepalive.conn = c;
    ssh2_keepalive_heard(c);
    if (c->cfg.idle_ping_seconds > 0) schedule(c, uint32_t(c->cfg.idle_ping_seconds) * 1000);
}

void ssh2_keepalive_heard(ssh_conn* c) {
    c->tp->keepalive.last_heard = c->frontend->tick_ms();
    c->tp->keepalive.probes = 0;
}

void ssh2_keepalive_stop(ssh_conn* c) { c->frontend->timer_forget_context(&c->tp->keepalive); }
