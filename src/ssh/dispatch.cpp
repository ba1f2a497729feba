// Routing of incoming SSH-2 packets and the fixed transport handlers.
#include <cstring>
#include <string>

#include "ssh/ssh.h"
#include "ssh/transport.h"

namespace {

const char* const disconnect_reasons[] = {
    "host not allowed to connect", "protocol error", "key exchange failed", "host authentication failed",
    "MAC error", "compression error", "service not available", "protocol version not supported",
    "host key not verifiable", "connection lost", "by application", "too many connections",
    "auth cancelled by user", "no more auth methods available", "illegal user name",
};

void handle_disconnect(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t code = 0;
    std::string_view msg;
    if (!r.get_u32(code) || !r.get_string(msg)) ssh_logevent(c, "Disconnect message from server is malformed");
    // The array holds 15 texts for codes 1 to 15, so code 2 reads entry 1, "protocol error". Code
    // 0 or 16 would index outside it and is reported as unknown.
    bool known = code >= 1 && code <= 15;
    if (known) ssh_logevent(c, "Received disconnect message (%s)", disconnect_reasons[code - 1]);
    else ssh_logevent(c, "Received disconnect message (unknown type %d)", int(code));
    // The view carries no terminating zero, which the %s conversions below need, hence the copy.
    std::string text(msg);
    ssh_logevent(c, "Disconnection message text: %s", text.c_str());
    bombout(c, "Server sent disconnect message\ntype %d (%s):\n\"%s\"", int(code),
            known ? disconnect_reasons[code - 1] : "unknown", text.c_str());
}

void handle_ignore(ssh_conn*, ssh_packet*) {}

void handle_debug(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    bool always = false;
    std::string_view msg;
    if (!r.get_bool(always) || !r.get_string(msg)) {
        ssh_logevent(c, "Malformed debug message from server ignored");
        return;
    }
    ssh_logevent(c, "Remote debug message: %.*s", int(msg.size()), msg.data());
}

// RFC 8308: only "server-sig-algs" matters here (which RSA signature to use).
void handle_ext_info(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t n = 0;
    if (!r.get_u32(n)) return;
    // n is only the server's claim: the first read that fails ends the loop, and a server-sig-algs
    // value found before that point stays in use.
    for (uint32_t i = 0; i < n; i++) {
        std::string_view name, value;
        if (!r.get_string(name) || !r.get_string(value)) return;
        if (name == "server-sig-algs") c->tp->server_sig_algs.assign(value);
    }
}

}  // namespace

void ssh2_unimplemented(ssh_conn* c, ssh_packet* pkt) {
    pkt_builder b(SSH2_MSG_UNIMPLEMENTED);
    // The sequence number tells the server which of its packets was not understood.
    b.put_uint32(pkt->sequence);
    ssh2_send(c, b.take());
}

void ssh_install_handlers(ssh_conn* c, std::span<const ssh_handler_entry> table) {
    for (const ssh_handler_entry& e : table) c->tp->dispatch[e.type & 0xFF] = e.handler;
}

// The order of the steps matters: every slot first gets the "unimplemented" reply, then the types
// that the upper layers handle are cleared to null, and the fixed handlers go in last. A null slot
// makes ssh2_dispatch pass the packet on instead of answering it here.
void ssh2_install_dispatch(ssh_conn* c) {
    for (auto& h : c->tp->dispatch) h = ssh2_unimplemented;
    static const int passed_on[] = {3, 5, 6, 20, 21, 30, 31, 32, 33, 50, 51, 52, 53, 60, 61, 80, 81, 82};
    // Type 3 is UNIMPLEMENTED itself; left at the default, it would be answered with another
    // message of its own kind.
    for (int t : passed_on) c->tp->dispatch[t] = nullptr;
    for (int t = 90; t <= 100; t++) c->tp->dispatch[t] = nullptr;
    static const ssh_handler_entry fixed[] = {
        {SSH2_MSG_DISCONNECT, handle_disconnect},
        {SSH2_MSG_IGNORE, handle_ignore},
        {SSH2_MSG_DEBUG, handle_debug},
        {SSH2_MSG_EXT_INFO, handle_ext_info},
    };
    ssh_install_handlers(c, fixed);
}

namespace {

// Messages of the key exchange itself (and DISCONNECT, which ends it anyway).
bool kex_message(int type) { return type == SSH2_MSG_DISCONNECT || (type >= 20 && type <= 49); }

}  // namespace

void ssh2_dispatch(ssh_conn* c, ssh_packet* pkt) {
    if (ssh_closed(c)) return;
    // Under strict key exchange, even IGNORE (2) or DEBUG (4) ends the connection until the first
    // exchange is done, while KEXINIT (20) passes. The test comes before the handler lookup, which
    // would otherwise accept them.
    if (c->tp->strict_kex && !c->tp->first_kex_done && !kex_message(pkt->type)) {
        bombout(c, "Strict key exchange violation: unexpected packet type %d (sequence number %u)", pkt->type,
                unsigned(pkt->sequence));
        return;
    }
    ssh2_keepalive_heard(c);
    c->tp->bytes_received += pkt->wire_length;
    // A max_data_size of 0 turns this limit off, and a running exchange is not started again. The
    // packet that crossed the limit is still handled below, unless starting the exchange closed
    // the connection.
    if (!c->tp->kex_in_progress && c->tp->max_data_size && c->tp->bytes_received > c->tp->max_data_size) {
        do_ssh2_transport(c, "too much data received", nullptr);
        if (ssh_closed(c)) return;
    }
    if (ssh_handler h = c->tp->dispatch[pkt->type & 0xFF]) {
        h(c, pkt);
        return;
    }
    // Until the first exchange is done, the transport layer sees every packet without a handler;
    // later only types 20 to 49, so a type 94 then goes to the authentication and connection
    // layer.
    if (!c->tp->first_kex_done || (pkt->type >= 20 && pkt->type <= 49)) {
        do_ssh2_transport(c, nullptr, pkt);
        // The packet just handled may have completed the first exchange. The null packet starts
        // authentication, and auth_started keeps later exchanges from starting it again.
        if (!ssh_closed(c) && c->tp->first_kex_done && !c->tp->auth_started) {
            c->tp->auth_started = true;
            do_ssh2_authconn(c, nullptr);
        }
        return;
    }
    do_ssh2_authconn(c, pkt);
}
