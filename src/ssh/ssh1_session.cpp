// The SSH-1 session: compression on request, the command (SSH-1 has no
// subsystems, so the SFTP server starts through the fallback command), the
// standard streams, the exit status, and refusals of forwarding requests.
#include <cstring>

#include "ssh/ssh1_state.h"
#include "ssh/frontend.h"

namespace {

// Serves both output streams; the first argument of deliver tells standard error from standard
// output.
void handle_output(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    std::span<const uint8_t> data;
    if (!r.get_string(data)) {
        bombout(c, "Incoming terminal data packet was badly formed");
        return;
    }
    c->frontend->deliver(pkt->type == SSH1_SMSG_STDERR_DATA, data.data(), data.size());
}

void handle_exit_status(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t status = 0;
    if (!r.get_u32(status)) ssh_logevent(c, "Exit status message from server is malformed");
    // The top bit is cleared so the code is never negative: 0xFFFFFFFF becomes 2147483647.
    c->exitcode = int(status & 0x7FFFFFFF);
    ssh_logevent(c, "Server sent command exit status %d", c->exitcode);
    // The confirmation must go out before ssh_terminate, since nothing can be sent once the
    // connection is closed.
    ssh1_send(c, pkt_builder(SSH1_CMSG_EXIT_CONFIRMATION).take());
    ssh_terminate(c, nullptr, nullptr, 0, true);
}

// No channels exist: open replies and data for them are dropped.
void handle_channel_ignored(ssh_conn*, ssh_packet*) {}

// This client opens no channels, so a close for one, or its confirmation, is a protocol error and
// ends the connection whatever the id.
void handle_channel_close(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t id = 0;
    if (!r.get_u32(id)) {
        bombout(c, "Received a malformed CHANNEL_CLOSE%s", pkt->type == SSH1_MSG_CHANNEL_CLOSE ? "" : "_CONFIRMATION");
        return;
    }
    bombout(c, "Received CHANNEL_CLOSE%s for %s channel %d\n",
            pkt->type == SSH1_MSG_CHANNEL_CLOSE ? "" : "_CONFIRMATION", "nonexistent", int(id));
}

// Each well-formed request is refused, with the server's own channel number in the reply so that
// it can match the two. A malformed one gets no reply, as its channel number can't be relied on.
void handle_port_open(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t channel = 0, port = 0;
    std::string_view host;
    if (!r.get_u32(channel) || !r.get_string(host) || !r.get_u32(port)) {
        ssh_logevent(c, "Malformed remote port open request ignored");
        return;
    }
    // Limits the log line; the refusal itself does not carry the host.
    if (host.size() > 255) host = host.substr(0, 255);
    std::string h(host);
    ssh_logevent(c, "Rejected remote port open request for %s:%d", h.c_str(), int(port));
    pkt_builder b(SSH1_MSG_CHANNEL_OPEN_FAILURE);
    b.put_uint32(channel);
    ssh1_send(c, b.take());
}

// Called once compression is settled, either way. A subsystem command is replaced by the fallback
// command, and fallback_in_use records that; otherwise the override goes before the session
// command.
void run_command(ssh_conn* c) {
    const char* cmd;
    if (c->cfg.command_is_subsystem && c->cfg.fallback_command) {
        cmd = c->cfg.fallback_command;
        c->fallback_in_use = true;
    } else {
        cmd = c->cfg.command_override ? c->cfg.command_override : c->cfg.session_command;
    }
    // An empty command asks for the login shell.
    if (*cmd) {
        pkt_builder b(SSH1_CMSG_EXEC_CMD);
        b.put_string(cmd);
        ssh1_send(c, b.take());
    } else {
        ssh1_send(c, pkt_builder(SSH1_CMSG_EXEC_SHELL).take());
    }
    ssh_logevent(c, "Started session");
    // Set before ssh_session_running, so the stage is already right for whatever that call sets
    // off.
    c->v1->stage = ssh1_stage::session;
    ssh_session_running(c);
}

}  // namespace

void ssh1_start_session(ssh_conn* c) {
    static const ssh_handler_entry session[] = {
        {SSH1_SMSG_STDOUT_DATA, handle_output},
        {SSH1_SMSG_STDERR_DATA, handle_output},
        {SSH1_SMSG_EXIT_STATUS, handle_exit_status},
        {SSH1_MSG_CHANNEL_OPEN_CONFIRMATION, handle_channel_ignored},
        {SSH1_MSG_CHANNEL_OPEN_FAILURE, handle_channel_ignored},
        {SSH1_MSG_CHANNEL_DATA, handle_channel_ignored},
        {SSH1_MSG_CHANNEL_CLOSE, handle_channel_close},
        {SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION, handle_channel_close},
        {SSH1_SMSG_PORT_OPEN, handle_port_open},
    };
    // Installed before the first request goes out, so output or an exit status is never taken for
    // the reply that do_ssh1_session waits for.
    ssh_install_handlers(c, session);
    if (c->cfg.compression) {
        pkt_builder b(SSH1_CMSG_REQUEST_COMPRESSION);
        b.put_uint32(6);  // zlib level
        ssh1_send(c, b.take());
        // The command has to wait for this reply, since it decides whether the command packet is
        // sent compressed.
        c->v1->stage = ssh1_stage::wait_compression_reply;
        return;
    }
    run_command(c);
}

// Sees only packets without a handler: the answer to the compression request and, later, stray
// replies.
void do_ssh1_session(ssh_conn* c, ssh_packet* pkt) {
    if (c->v1->stage == ssh1_stage::wait_compression_reply) {
        if (pkt->type == SSH1_SMSG_SUCCESS) {
            ssh_logevent(c, "Started compression");
            // Starts only after the server's yes. The request and the reply were uncompressed, and
            // the command sent below is the first packet to go out compressed.
            ssh1_start_compression(c);
            if (ssh_closed(c)) return;
        } else if (pkt->type == SSH1_SMSG_FAILURE) {
            // A refusal is not fatal; the session goes on without compression.
            ssh_show(c, "Server refused to compress\r\n");
        } else {
            bombout(c, "Protocol confusion");
            return;
        }
        run_command(c);
        return;
    }
    // Once the session runs no request is waiting for an answer, so stray success and failure
    // messages are dropped. Other types end the connection.
    if (pkt->type == SSH1_SMSG_SUCCESS || pkt->type == SSH1_SMSG_FAILURE) return;
    bombout(c, "Strange packet received: type %d", pkt->type);
}

void ssh1_send_data(ssh_conn* c, const void* data, size_t len) {
    // The front end sends only once send-ok is set.
    if (c->state != SSH_STATE_SESSION || ssh_closed(c)) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len) {
        // Long input is cut into packets of at most ssh1_stdin_piece bytes; all of them are
        // encoded first and leave in one write. With len 0 no packet is made.
        size_t n = std::min(len, ssh1_stdin_piece);
        pkt_builder b(SSH1_CMSG_STDIN_DATA);
        b.put_string(p, n);
        ssh1_defer(c, b.take());
        p += n;
        len -= n;
    }
    ssh1_flush_deferred(c);
}
