// Brings a socketless connection to a point of its life, so hostile input can
// be fed in there: the key exchange, user authentication or the open SFTP
// session of SSH-2, and SSH-1's public-key, login and session points.
#pragma once
#include "conn_fixture.h"
#include "ssh/ssh1_state.h"

enum class stage { key_exchange, authentication, session };

inline void prepare(conn_fixture& f, stage st) {
    ssh_conn* c = f.c.get();
    if (st == stage::key_exchange) {
        const char line[] = "SSH-2.0-hostile\r\n";
        ssh_receive_bytes(c, reinterpret_cast<const uint8_t*>(line), sizeof line - 1);
        return;
    }
    ssh2_install_dispatch(c);
    c->tp->first_kex_done = c->tp->auth_started = true;
    c->tp->kex = kex_stage::idle;
    c->state = SSH_STATE_BEFORE_SIZE;
    c->auth = auth_stage::main_wait;
    if (st == stage::session) {
        ssh2_start_session(c);
        pkt_builder conf(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        conf.put_uint32(256);
        conf.put_uint32(9);
        conf.put_uint32(1 << 20);
        conf.put_uint32(32768);
        packet_ptr p = conn_fixture::incoming(conf);
        ssh2_dispatch(c, p.get());
        pkt_builder ok(SSH2_MSG_CHANNEL_SUCCESS);
        ok.put_uint32(256);
        p = conn_fixture::incoming(ok);
        ssh2_dispatch(c, p.get());
    }
}

enum class ssh1_point { public_key, login, session };

// False when the SSH-1 version line was not taken.
inline bool prepare_ssh1(conn_fixture& f, ssh1_point at) {
    ssh_conn* c = f.c.get();
    const char line[] = "SSH-1.5-hostile\n";
    ssh_receive_bytes(c, reinterpret_cast<const uint8_t*>(line), sizeof line - 1);
    if (c->version != 1) return false;
    if (at == ssh1_point::public_key) return true;
    c->username = "u";
    c->v1->stage = ssh1_stage::wait_auth_reply;
    if (at == ssh1_point::session) {
        c->v1->logged_in = true;
        ssh1_start_session(c);
    }
    return true;
}
