// The session channel (RFC 4254): opening it, starting the sftp subsystem or
// the fallback command, data both ways under the window rules, and refusing
// whatever the server asks for that nothing here offers.
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "ssh/ssh.h"
#include "ssh/frontend.h"

namespace {

// new_channel counts up from here to the first free number: with 256 and 257 in use the next
// channel gets 258, and the number of a removed channel is used again.
constexpr uint32_t first_local_id = 256;

void send_command(ssh_conn* c, ssh_channel* ch);

// Searches the list only. A channel still parked in pending_channel is not found, which is why
// new_channel checks that one separately. The pointer is borrowed and dies with remove_channel.
ssh_channel* find_channel(ssh_conn* c, uint32_t local_id) {
    for (auto& ch : c->channels)
        if (ch->local_id == local_id) return ch.get();
    return nullptr;
}

// id is written only when the packet holds a whole channel number, so callers preset it.
ssh_channel* channel_of(ssh_conn* c, ssh_packet* pkt, uint32_t* id = nullptr) {
    kv::wire_reader r = pkt->reader();
    uint32_t local = 0;
    if (!r.get_u32(local)) return nullptr;
    if (id) *id = local;
    return find_channel(c, local);
}

// Forgets mainchan before the erase destroys the channel, so no dangling pointer stays behind; ch
// is invalid on return.
void remove_channel(ssh_conn* c, ssh_channel* ch) {
    if (c->mainchan == ch) c->mainchan = nullptr;
    for (auto it = c->channels.begin(); it != c->channels.end(); ++it) {
        if (it->get() == ch) {
            bufchain_clear(&ch->output);
            c->channels.erase(it);
            return;
        }
    }
}

// Sends our CLOSE at most once, as the closing flag turns later calls into no-ops. The channel
// stays in the list until the server's own CLOSE reaches handle_close.
void close_channel(ssh_conn* c, ssh_channel* ch) {
    if (ch->closing) return;
    // Not open yet: closed when the server confirms it.
    if (ch->state == ssh_channel::stage::opening) {
        // There is no remote_id to address yet. handle_open_reply clears the flag and calls again
        // once it has one.
        ch->closing = true;
        return;
    }
    // What the channel holds goes before its CLOSE.
    ssh2_channel_drain(c, ch);
    // Set only after the drain, because next_packet returns 0 for a closing channel.
    ch->closing = true;
    pkt_builder b(SSH2_MSG_CHANNEL_CLOSE);
    b.put_uint32(ch->remote_id);
    ssh2_send(c, b.take());
}

// The session is over once no channel is left.
void check_all_closed(ssh_conn* c) {
    // With no_shell set, an empty channel list does not end the connection.
    if (c->channels.empty() && !c->cfg.no_shell) ssh_terminate(c, "All channels closed", nullptr, 0, true);
}

// ssh_channel_window is the floor; the configured size counts only when it is larger.
uint32_t receive_window(const ssh_conn* c) {
    return c->cfg.channel_window > ssh_channel_window ? c->cfg.channel_window : ssh_channel_window;
}

// Tops the window up only when less than half of newwin is left, so small reads don't each cost a
// packet. For newwin 1000, nothing is sent at 600 left, while at 400 left an adjustment of 600
// goes out. The test also implies newwin > local_window, so the subtraction cannot wrap.
void set_window(ssh_conn* c, ssh_channel* ch, uint32_t newwin) {
    if (ch->closing) return;
    if (newwin / 2 > ch->local_window) {
        pkt_builder b(SSH2_MSG_CHANNEL_WINDOW_ADJUST);
        b.put_uint32(ch->remote_id);
        b.put_uint32(newwin - ch->local_window);
        ssh2_send(c, b.take());
        ch->local_window = newwin;
    }
}

void handle_data(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t local = 0, ext = 0;
    if (!r.get_u32(local)) {
        ssh_logevent(c, "Malformed channel data from server ignored");
        return;
    }
    ssh_channel* ch = find_channel(c, local);
    if (!ch) return;
    bool is_stderr = pkt->type == SSH2_MSG_CHANNEL_EXTENDED_DATA;
    // Type 1 is stderr in RFC 4254, the only extended type delivered.
    if (is_stderr && (!r.get_u32(ext) || ext != 1)) return;
    std::span<const uint8_t> data;
    if (!r.get_string(data)) {
        ssh_logevent(c, "Malformed channel data from server ignored");
        return;
    }
    // Clamped at 0, so data larger than the window does not wrap the count; it is still delivered.
    ch->local_window = data.size() > ch->local_window ? 0 : ch->local_window - uint32_t(data.size());
    // Stays 0 for a channel that is neither the session nor a running lane: its data is dropped
    // and its window can refill completely.
    int held = 0;
    if (ch == c->mainchan) held = c->frontend->deliver(is_stderr, data.data(), data.size());
    else if (ch->lane && ch->state == ssh_channel::stage::running)
        held = c->frontend->deliver_on(ch->lane, is_stderr, data.data(), data.size());
    // The front end had control in between, so the channel is looked up again by number before ch
    // is used.
    if (ssh_closed(c) || !find_channel(c, local)) return;
    uint32_t window = receive_window(c);
    // Bytes the front end still holds are taken off the offer: with a window of 1000 and 300 held
    // the target is 700. A negative result, or one as large as the window, offers nothing.
    if (held >= 0 && uint32_t(held) < window) set_window(c, ch, window - uint32_t(held));
}

void handle_window_adjust(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t local = 0, add = 0;
    if (!r.get_u32(local) || !r.get_u32(add)) return;
    ssh_channel* ch = find_channel(c, local);
    if (!ch || ch->closing) return;
    // RFC 4254 caps a window at 2^32 - 1.
    ch->remote_window = add > UINT32_MAX - ch->remote_window ? UINT32_MAX : ch->remote_window + add;
    // The new room may free queued data, so the pump runs at once instead of waiting for the next
    // send.
    ssh2_channels_pump(c);
}

// An EOF alone changes nothing: the channel lives until its CLOSE arrives.
void handle_eof(ssh_conn*, ssh_packet*) {}

void handle_close(ssh_conn* c, ssh_packet* pkt) {
    uint32_t local = 0;
    ssh_channel* ch = channel_of(c, pkt, &local);
    if (!ch) {
        bombout(c, "Received CHANNEL_CLOSE for %s channel %d\n", "nonexistent", int(local));
        return;
    }
    if (ch->lane) ssh_logevent(c, "Channel of lane %u closed", unsigned(ch->lane));
    // The lanes serve the session: they end with it.
    bool session = ch == c->mainchan;
    // Answers with our CLOSE unless one was sent already; after that the channel can be dropped.
    // The session test had to come first, since remove_channel clears mainchan and destroys ch.
    close_channel(c, ch);
    remove_channel(c, ch);
    // The lanes are only asked to close here. Each leaves the list when the server replies, and
    // the last one to go lets check_all_closed end the connection.
    if (session)
        for (auto& other : c->channels) close_channel(c, other.get());
    check_all_closed(c);
}

// A lane's channel opened or refused. Forwarded channels do not exist
// here, so nothing else is confirmed.
void handle_open_reply(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t local = 0, remote = 0, window = 0, maxpkt = 0;
    if (!r.get_u32(local)) return;
    ssh_channel* ch = find_channel(c, local);
    // Only a lane still waiting for its reply is served; a stray or repeated one is ignored. The
    // session's own reply is handled by ssh2_channel_open_reply.
    if (!ch || !ch->lane || ch->state != ssh_channel::stage::opening) return;
    if (pkt->type == SSH2_MSG_CHANNEL_OPEN_FAILURE) {
        ssh_logevent(c, "Server refused the channel of lane %u", unsigned(ch->lane));
        remove_channel(c, ch);
        check_all_closed(c);
        return;
    }
    if (!r.get_u32(remote) || !r.get_u32(window) || !r.get_u32(maxpkt)) {
        bombout(c, "Server's channel confirmation is malformed");
        return;
    }
    ch->remote_id = remote;
    ch->remote_window = window;
    ch->remote_max_packet = maxpkt;
    ch->state = ssh_channel::stage::starting;
    // close_channel was called while the open was pending. The state is now past opening and
    // remote_id is known, so clearing the flag lets a second call send the CLOSE; the command is
    // never sent.
    if (ch->closing) {
        ch->closing = false;
        close_channel(c, ch);
        return;
    }
    send_command(c, ch);
}

// The answer to a lane's command; any other channel's is not asked for.
void handle_request_reply(ssh_conn* c, ssh_packet* pkt) {
    // Until the session's command is answered, replies count as the session's, whatever channel
    // they name. Lanes must therefore not send commands before that.
    if (c->auth == auth_stage::wait_command) return ssh2_channel_command_reply(c, pkt);
    ssh_channel* ch = channel_of(c, pkt);
    // A reply that crossed our CLOSE is dropped; it must not end the connection as a strange
    // packet.
    if (ch && ch->closing) return;
    if (!ch || ch->state != ssh_channel::stage::starting) {
        bombout(c, "Strange packet received: type %d", pkt->type);
        return;
    }
    if (pkt->type == SSH2_MSG_CHANNEL_SUCCESS) {
        ch->state = ssh_channel::stage::running;
        ssh_logevent(c, "Started lane %u: channel windows ours %u, the server's %u", unsigned(ch->lane),
                     unsigned(ch->local_window), unsigned(ch->remote_window));
        return;
    }
    ssh_logevent(c, "Server refused the command of lane %u", unsigned(ch->lane));
    // find_lane skips closing channels, so the lane reads as gone at once, although its channel
    // waits in the list for the server's CLOSE.
    close_channel(c, ch);
}

// True when the bytes hold exactly the fields of pattern: u uint32, b bool, s string.
bool fills_exactly(std::span<const uint8_t> rest, const char* pattern) {
    // Works on its own reader, so a trial parse leaves the caller's position alone.
    kv::wire_reader r(rest);
    for (const char* p = pattern; *p; p++) {
        uint32_t u;
        bool b;
        std::span<const uint8_t> s;
        bool ok = *p == 'u' ? r.get_u32(u) : *p == 'b' ? r.get_bool(b) : r.get_string(s);
        if (!ok) return false;
    }
    // Left-over bytes count as a mismatch, which helps exit_signal tell its two layouts apart.
    return r.at_end();
}

// A name outside the table gives 0, so exit_signal reports plain 128 for it.
int signal_number(std::string_view name) {
    static const struct { const char* name; int num; } table[] = {
        {"ABRT", 1}, {"FPE", 2}, {"ILL", 3}, {"INT", 4}, {"SEGV", 5}, {"TERM", 6}, {"USR1", 8}, {"USR2", 9},
    };
    for (auto& t : table)
        if (name == t.name) return t.num;
    return 0;
}

// Accepts the signal as a name or as a number by trying both layouts on the whole remainder. The
// exit code is 128 plus the signal: the name TERM gives 134, the number 9 gives 137.
void exit_signal(ssh_conn* c, kv::wire_reader& r) {
    std::span<const uint8_t> rest = r.rest();
    // The first field's length when it is a name, the signal when it is a number.
    uint32_t n = rest.size() >= 4 ? kv::get_u32_be(rest.data()) : 1;
    bool as_number = fills_exactly(rest, "ubss"), as_name = fills_exactly(rest, "sbss");
    std::string sig, core, msg;
    c->exitcode = 128;
    bool ok = true;
    // A layout is used when it alone fits. A zero first field is always taken as an empty name,
    // giving exit code 128. If both or neither fit, the signal is logged without detail and the
    // code stays 128.
    if (n != 0 && as_number && !as_name) {
        uint32_t num = 0;
        ok = r.get_u32(num);
        // The longest text is a space, eleven characters of a negative int and the terminator, 13
        // bytes in all.
        char text[16];
        snprintf(text, sizeof text, " %d", int(num));
        sig = text;
        c->exitcode = 128 + int(num);
    } else if (n == 0 || (as_name && !as_number)) {
        std::string_view name;
        ok = r.get_string(name);
        if (!name.empty()) {
            sig.assign(" \"");
            sig.append(name);
            sig.push_back('"');
        }
        c->exitcode = 128 + signal_number(name);
    } else {
        ssh_logevent(c, "Server exited on signal%s%s%s", "", "", "");
        return;
    }
    bool dumped = false;
    std::string_view text;
    // The zero-length name is accepted without a full fit, so these reads can still fail; the exit
    // is then logged with whatever was read.
    if (!ok || !r.get_bool(dumped) || !r.get_string(text)) ssh_logevent(c, "Server's exit-signal request is malformed");
    if (dumped) core = " (core dumped)";
    if (!text.empty()) {
        msg.assign(" (\"");
        msg.append(text);
        msg.append("\")");
    }
    ssh_logevent(c, "Server exited on signal%s%s%s", sig.c_str(), core.c_str(), msg.c_str());
}

void handle_channel_request(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    uint32_t local = 0;
    std::string_view type;
    bool want_reply = false;
    bool complete = r.get_u32(local) && r.get_string(type) && r.get_bool(want_reply);
    // Looked up before complete is tested: a packet too short for a channel number leaves local at
    // 0, below first_local_id, and ends the connection. One that breaks off later is only logged.
    ssh_channel* ch = find_channel(c, local);
    if (!ch) {
        char buf[80];
        snprintf(buf, sizeof buf, "Received channel request for nonexistent channel %d", int(local));
        ssh_terminate(c, nullptr, buf, SSH2_DISCONNECT_PROTOCOL_ERROR, false);
        return;
    }
    if (!complete) {
        ssh_logevent(c, "Malformed channel request from server ignored");
        return;
    }
    // Refusal is the default, so unknown request types get it, and so do exit reports on lanes:
    // only the session channel sets exitcode.
    int reply = SSH2_MSG_CHANNEL_FAILURE;
    if (ch == c->mainchan && type == "exit-status") {
        uint32_t status = 0;
        if (r.get_u32(status)) {
            c->exitcode = int(status);
            ssh_logevent(c, "Server sent command exit status %d", c->exitcode);
            reply = SSH2_MSG_CHANNEL_SUCCESS;
        } else {
            ssh_logevent(c, "Server's exit-status request is malformed");
        }
    } else if (ch == c->mainchan && type == "exit-signal") {
        exit_signal(c, r);
        // Accepted even when parts of the report could not be read.
        reply = SSH2_MSG_CHANNEL_SUCCESS;
    }
    if (want_reply) {
        pkt_builder b(reply);
        b.put_uint32(ch->remote_id);
        ssh2_send(c, b.take());
    }
}

void handle_global_request(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    std::string_view name;
    bool want_reply = false;
    if (!r.get_string(name) || !r.get_bool(want_reply)) {
        ssh_logevent(c, "Malformed global request from server ignored");
        return;
    }
    // No global request is supported, but one that wants a reply must get it, because such replies
    // carry no identifier and are matched by order.
    if (want_reply) ssh2_send(c, pkt_builder(SSH2_MSG_REQUEST_FAILURE).take());
}

// Refuses every channel the server tries to open; the type only selects the reason and the log
// line.
void handle_channel_open(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    std::string_view type;
    uint32_t sender = 0, window = 0, maxpkt = 0;
    if (!r.get_string(type) || !r.get_u32(sender) || !r.get_u32(window) || !r.get_u32(maxpkt)) {
        // No refusal goes out here, as the sender's channel number may not have been read.
        ssh_logevent(c, "Malformed channel open request from server ignored");
        return;
    }
    const char* refusal = "Unsupported channel type requested";
    if (type == "x11") {
        std::string_view addr;
        uint32_t port = 0;
        if (!r.get_string(addr) || !r.get_u32(port)) ssh_logevent(c, "Received a malformed X11 connect request");
        else ssh_logevent(c, "Received X11 connect request from %.*s:%d", int(addr.size()), addr.data(), int(port));
        refusal = "X11 forwarding is not enabled";
    } else if (type == "forwarded-tcpip") {
        std::string_view addr, orig;
        uint32_t port = 0, oport = 0;
        if (!r.get_string(addr) || !r.get_u32(port) || !r.get_string(orig) || !r.get_u32(oport))
            ssh_logevent(c, "Received a malformed remote port open request");
        else ssh_logevent(c, "Received remote port %d open request from %.*s:%d", int(port), int(orig.size()),
                     orig.data(), int(oport));
        refusal = "Remote port is not recognised";
    } else if (type == "auth-agent@openssh.com") {
        refusal = "Agent forwarding is not enabled";
    }
    pkt_builder b(SSH2_MSG_CHANNEL_OPEN_FAILURE);
    // The refusal names the channel by the server's number; none of ours was assigned.
    b.put_uint32(sender);
    b.put_uint32(2);  // SSH_OPEN_CONNECT_FAILED
    b.put_string(refusal);
    b.put_string("en");
    ssh2_send(c, b.take());
    ssh_logevent(c, "Rejected channel open: %s", refusal);
}

// The session's command, or the one it fell back to, on the channel.
void send_command(ssh_conn* c, ssh_channel* ch) {
    const char* cmd;
    bool subsystem;
    if (!c->fallback_in_use) {
        // The override replaces only the command text; command_is_subsystem still decides how it
        // is sent.
        cmd = c->cfg.command_override ? c->cfg.command_override : c->cfg.session_command;
        subsystem = c->cfg.command_is_subsystem != 0;
    } else {
        cmd = c->cfg.fallback_command;
        subsystem = c->cfg.fallback_is_subsystem != 0;
    }
    pkt_builder b(SSH2_MSG_CHANNEL_REQUEST);
    b.put_uint32(ch->remote_id);
    if (subsystem) {
        b.put_string("subsystem");
        // All three forms ask for a reply, since that reply moves the session or lane on to
        // running.
        b.put_bool(true);
        b.put_string(cmd);
    } else if (cmd && *cmd) {
        b.put_string("exec");
        b.put_bool(true);
        b.put_string(cmd);
    } else {
        // A missing or empty command asks for the login shell.
        b.put_string("shell");
        b.put_bool(true);
    }
    ssh2_send(c, b.take());
}

// Sends the OPEN and parks the channel in pending_channel, which owns it; the returned pointer is
// borrowed. pending_channel must be empty beforehand, or the channel in it would be destroyed by
// the assignment.
ssh_channel* new_channel(ssh_conn* c) {
    auto ch = std::make_unique<ssh_channel>();
    bufchain_init(&ch->output);
    uint32_t id = first_local_id;
    while (find_channel(c, id) || (c->pending_channel && c->pending_channel->local_id == id)) id++;
    ch->local_id = id;
    // The same figure is announced in the OPEN, so both sides start counting from one value.
    ch->local_window = receive_window(c);
    pkt_builder b(SSH2_MSG_CHANNEL_OPEN);
    b.put_string("session");
    b.put_uint32(id);
    b.put_uint32(ch->local_window);
    b.put_uint32(ssh_channel_max_packet);
    ssh2_send(c, b.take());
    ssh_channel* made = ch.get();
    c->pending_channel = std::move(ch);
    return made;
}

// Lane 0 marks the session channel, so it is never returned. A closing lane counts as absent,
// which lets its number be opened again while the old channel awaits the server's CLOSE.
ssh_channel* find_lane(const ssh_conn* c, int lane) {
    if (lane <= 0) return nullptr;
    for (auto& ch : c->channels)
        if (ch->lane == uint32_t(lane) && !ch->closing) return ch.get();
    return nullptr;
}

}  // namespace

void ssh2_start_session(ssh_conn* c) {
    // Only these two are needed before the channel exists; the channel handlers follow once the
    // open is confirmed.
    static const ssh_handler_entry before_open[] = {
        {SSH2_MSG_CHANNEL_WINDOW_ADJUST, handle_window_adjust},
        {SSH2_MSG_GLOBAL_REQUEST, handle_global_request},
    };
    ssh_install_handlers(c, before_open);
    c->send_room = ssh2_channels_pump;
    // The channel stays in pending_channel until ssh2_channel_open_reply moves it to the list.
    new_channel(c);
    c->auth = auth_stage::wait_open_confirm;
}

// Completes the session channel's opening. Any failure here ends the connection, unlike a refused
// lane, because nothing can run without this channel.
void ssh2_channel_open_reply(ssh_conn* c, ssh_packet* pkt) {
    if (pkt->type != SSH2_MSG_CHANNEL_OPEN_CONFIRMATION) {
        bombout(c, "Server refused to open a session");
        return;
    }
    kv::wire_reader r = pkt->reader();
    uint32_t local = 0, remote = 0, window = 0, maxpkt = 0;
    if (!r.get_u32(local) || !r.get_u32(remote) || !r.get_u32(window) || !r.get_u32(maxpkt)) {
        bombout(c, "Server's channel confirmation is malformed");
        return;
    }
    if (!c->pending_channel || local != c->pending_channel->local_id) {
        bombout(c, "Server's channel confirmation cited wrong channel");
        return;
    }
    // Taken before the move, which empties pending_channel but leaves the channel at the same
    // address.
    ssh_channel* ch = c->pending_channel.get();
    ch->remote_id = remote;
    ch->remote_window = window;
    ch->remote_max_packet = maxpkt;
    c->channels.push_back(std::move(c->pending_channel));
    c->mainchan = ch;
    ssh_logevent(c, "Opened channel for session");
    ssh_logevent(c, "Channel windows: ours %u bytes in packets of up to %u, the server's %u in packets of up to %u",
                 unsigned(ch->local_window), unsigned(ssh_channel_max_packet), unsigned(window), unsigned(maxpkt));
    ssh2_keepalive_start(c);
    static const ssh_handler_entry open[] = {
        {SSH2_MSG_CHANNEL_DATA, handle_data},
        {SSH2_MSG_CHANNEL_EXTENDED_DATA, handle_data},
        {SSH2_MSG_CHANNEL_EOF, handle_eof},
        {SSH2_MSG_CHANNEL_CLOSE, handle_close},
        {SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, handle_open_reply},
        {SSH2_MSG_CHANNEL_OPEN_FAILURE, handle_open_reply},
        {SSH2_MSG_CHANNEL_REQUEST, handle_channel_request},
        {SSH2_MSG_CHANNEL_OPEN, handle_channel_open},
        {SSH2_MSG_CHANNEL_SUCCESS, handle_request_reply},
        {SSH2_MSG_CHANNEL_FAILURE, handle_request_reply},
    };
    // Installed before the command goes out, so its reply and first data find their handlers. Open
    // replies from now on belong to lanes.
    ssh_install_handlers(c, open);
    send_command(c, ch);
    c->auth = auth_stage::wait_command;
}

void ssh2_channel_command_reply(ssh_conn* c, ssh_packet* pkt) {
    if (pkt->type == SSH2_MSG_CHANNEL_SUCCESS) {
        ssh_logevent(c, "Started a shell/command");
    } else if (pkt->type == SSH2_MSG_CHANNEL_FAILURE) {
        // The fallback gets one try: a second refusal, or having none configured, ends the
        // connection.
        if (c->fallback_in_use || !c->cfg.fallback_command) {
            bombout(c, "Server refused to start a shell/command");
            return;
        }
        ssh_logevent(c, "Primary command failed; attempting fallback");
        c->fallback_in_use = true;
        // auth stays at wait_command, so the next reply comes back here. fallback_in_use stays
        // set, so lanes opened later start with the fallback too.
        send_command(c, c->mainchan);
        return;
    } else {
        bombout(c, "Unexpected response to shell/command request: packet type %d", pkt->type);
        return;
    }
    // From here on handle_request_reply treats command replies as answers to lanes.
    c->auth = auth_stage::session;
    ssh_session_running(c);
}

namespace {

// The size of the channel's next data packet: 0 when it has nothing it may send.
size_t next_packet(const ssh_channel* ch) {
    // The result is the smallest of the queue, the server's window and both packet limits. With
    // 5000 bytes queued, a window of 3000 and limits of 2000, the packets are 2000, then 1000,
    // then none until the window grows.
    if (ch->closing || ch->remote_window == 0 || ch->remote_max_packet == 0) return 0;
    size_t len = bufchain_size(&ch->output);
    if (len > ch->remote_window) len = ch->remote_window;
    if (len > ch->remote_max_packet) len = ch->remote_max_packet;
    if (len > ssh_channel_max_packet) len = ssh_channel_max_packet;
    return len;
}

// One packet of len bytes off the channel's queue. The channel is not
// touched once the packet is handed on: the seal may let the lock go.
void send_packet(ssh_conn* c, ssh_channel* ch, size_t len) {
    pkt_builder b(SSH2_MSG_CHANNEL_DATA);
    // Room for the data, padding and MAC, so the packet is never moved.
    b.w.buffer().reserve(len + 128);
    b.put_uint32(ch->remote_id);
    size_t mark = b.w.string_start();
    // The queue may hand out its data in several pieces. Each is copied before it is consumed, as
    // data points into the queue. len must not exceed what is queued, which next_packet ensures.
    for (size_t left = len; left;) {
        void* data;
        size_t n;
        bufchain_prefix(&ch->output, &data, &n);
        if (n > left) n = left;
        b.w.string_append(mark, data, n);
        bufchain_consume(&ch->output, n);
        left -= n;
    }
    // Charged before the send, so a pump that runs while the lock is released sees the true
    // window. len never exceeds the window, so this cannot wrap.
    ch->remote_window -= uint32_t(len);
    ssh2_send(c, b.take());
}

}  // namespace

void ssh2_channels_pump(ssh_conn* c) {
    // When the front end drains elsewhere, this pump sends only from small queues and leaves bulk
    // data where it is.
    bool bulk_here = !c->frontend->drains_elsewhere();
    for (bool sent = true; sent && !ssh_closed(c);) {
        // Passes repeat until a whole one sends nothing.
        sent = false;
        // Channels may come or go while a seal has the lock released.
        for (size_t k = 0; k < c->channels.size() && !ssh_closed(c); k++) {
            // Starts after the channel served last, so one busy channel cannot starve the rest:
            // with three channels and next_channel at 2, an idle pass visits 2, 0, 1. The size is
            // read afresh because the list may have changed.
            size_t i = (c->next_channel + k) % c->channels.size();
            ssh_channel* ch = c->channels[i].get();
            size_t len = next_packet(ch);
            if (!len) continue;
            // Judged by the whole queue, not the packet, so short requests go out despite a full
            // backlog, as does the tail of a bulk transfer.
            bool small = bufchain_size(&ch->output) <= ssh_small_packet;
            if (!small && (!bulk_here || ssh2_send_backlog(c) >= ssh_send_ahead)) continue;
            // Moved on before the send, so a pump entered meanwhile starts with the next channel.
            c->next_channel = i + 1;
            send_packet(c, ch, len);
            sent = true;
        }
    }
}

// Ignores the backlog and drains_elsewhere limits of the pump. Only the server's window stops it,
// and what lies beyond that stays queued.
void ssh2_channel_drain(ssh_conn* c, ssh_channel* ch) {
    for (size_t len; !ssh_closed(c) && (len = next_packet(ch)) != 0;) send_packet(c, ch, len);
}

// Without a session channel the data is dropped silently.
void ssh2_channel_send_data(ssh_conn* c, const void* data, size_t len) {
    if (!c->mainchan || ssh_closed(c)) return;
    // Data lost would put the SFTP stream out of step.
    if (!bufchain_add(&c->mainchan->output, data, len)) {
        bombout(c, "Out of memory!");
        return;
    }
    // Sends what may go now; the rest stays queued for a later pump, such as after a window
    // adjustment.
    ssh2_channels_pump(c);
}

void ssh2_open_lanes(ssh_conn* c, int count) {
    for (int lane = 1; lane <= count && !ssh_closed(c); lane++) {
        // Makes repeated calls harmless: asking for 4 while lanes 1 and 2 live opens only 3 and 4.
        if (find_lane(c, lane)) continue;
        ssh_channel* ch = new_channel(c);
        ch->lane = uint32_t(lane);
        ch->state = ssh_channel::stage::opening;
        // Unlike the session channel, a lane joins the list before it is confirmed. That frees
        // pending_channel for the next one, and replies to several opens are matched by local
        // number.
        c->channels.push_back(std::move(c->pending_channel));
    }
}

int ssh2_lane_state(const ssh_conn* c, int lane) {
    const ssh_channel* ch = find_lane(c, lane);
    if (!ch) return -1;
    // Both opening and starting count as not yet running.
    return ch->state == ssh_channel::stage::running ? 1 : 0;
}

// True means queued, not sent: the window or backlog may hold the data back.
bool ssh2_lane_send(ssh_conn* c, int lane, const void* data, size_t len) {
    ssh_channel* ch = find_lane(c, lane);
    if (!ch || ch->state != ssh_channel::stage::running || ssh_closed(c)) return false;
    // Data lost would put the lane's stream out of step.
    if (!bufchain_add(&ch->output, data, len)) {
        bombout(c, "Out of memory!");
        return false;
    }
    ssh2_channels_pump(c);
    return true;
}

// Drops everything unsent and sends no CLOSE. Clearing mainchan makes a later
// ssh2_channel_send_data do nothing.
void ssh2_channels_free(ssh_conn* c) {
    for (auto& ch : c->channels) bufchain_clear(&ch->output);
    c->channels.clear();
    if (c->pending_channel) bufchain_clear(&c->pending_channel->output);
    c->pending_channel.reset();
    c->mainchan = nullptr;
}
