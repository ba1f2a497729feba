// The transport part's life and the calls the layers above make of it.
#include "ssh/transport.h"

#include "common/wipe.h"
#include "ssh/frontend.h"
#include "ssh/network.h"
#include "ssh/ssh1.h"

ssh_conn::ssh_conn() : tp(std::make_unique<ssh_transport>()) {}

ssh_conn::~ssh_conn() {
    ssh_direction_free(tp->out);
    ssh_direction_free(tp->in);
    // Keys replaced while a packet was being sealed may still be waiting here.
    for (ssh_direction& d : tp->retired) ssh_direction_free(d);
    ssh2_kex_free(this);
    ssh1_free(this);
    tp->rd_pkt.reset();
    bufchain_clear(&tp->queued_input);
    // These are plain arrays whose destruction would leave their bytes in memory, so they are
    // wiped by hand.
    kv::smemclr(tp->session_id, sizeof tp->session_id);
    kv::smemclr(tp->exchange_hash, sizeof tp->exchange_hash);
}

const char* ssh_transport_connect(ssh_conn* c, sk_address* addr, bool nodelay, bool keepalive,
                                  const sk_owner& owner) {
    c->tp->max_data_size = ssh_parse_data_limit(c->cfg.rekey_volume);
    c->tp->s = sk_connect(c->frontend->fd_watch(), addr, c->port, true, nodelay, keepalive, owner);
    // A failed connection still returns a socket, which must be closed. The error pointer is taken
    // before that and has to outlive it.
    if (c->tp->s->error) {
        const char* err = c->tp->s->error;
        sk_close(c->tp->s);
        c->tp->s = nullptr;
        return err;
    }
    return nullptr;
}

bool ssh_socket_open(const ssh_conn* c) { return c->tp->s != nullptr; }

// True only when this call closed the socket, so a repeated call does nothing and returns false.
bool ssh_socket_close(ssh_conn* c) {
    if (!c->tp->s) return false;
    sk_close(c->tp->s);
    c->tp->s = nullptr;
    return true;
}

void ssh_freeze(ssh_conn* c, bool frozen) {
    // The flag is kept even when there is no socket to freeze.
    c->tp->frozen = frozen;
    if (c->tp->s) sk_set_frozen(c->tp->s, frozen);
}

uint32_t ssh_remote_bugs(const ssh_conn* c) { return c->tp->remote_bugs; }

// A view into the connection's own buffer, empty until an identifier is stored.
std::span<const uint8_t> ssh2_session_id(const ssh_conn* c) { return {c->tp->session_id, c->tp->session_id_len}; }

const std::string& ssh2_server_sig_algs(const ssh_conn* c) { return c->tp->server_sig_algs; }
