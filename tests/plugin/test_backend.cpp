/*
 * Takes the place of the SSH back end, so that the plug-in's SFTP traffic meets a local
 * sftp-server process, a script function or a connection that fails. Requests enter through
 * be_send, are split into packets, recorded, and passed to the child's pipe or to the script.
 * Replies return through on_event, which may alter them with the filter, records them and hands
 * them to the plug-in's front end. use_backend must set the configuration before a connection
 * starts, because the callbacks read it from one shared global. The pkt_ and reply_ helpers build
 * the packet bodies that scripts return.
 */
#include "test_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/bytes.h"
#include "common/fd_watch.h"
#include "plugin/connection.h"
#include "sftp/packet.h"
#include "ui/frontend.h"

namespace kvtest {

namespace {

// Shared by each connection of the process; use_backend replaces it as a whole.
backend_config g_config;
backend_record g_record;

// State of one connection, made in be_init and deleted in be_free. With a child, the two
// descriptors are ends of separate pipes; in the other modes both hold the same socket, so code
// that closes or watches them must check for that.
struct test_conn {
    connection_context* ctx = nullptr;
    pid_t child = -1;
    int to_server = -1;    // we write requests here
    int from_server = -1;  // and read replies here
    int script_end = -1;   // script mode: the server's end of the socket pair
    std::string outq;      // requests not yet written
    // Bytes of a packet that has not fully arrived, one buffer for each direction, kept until the
    // rest comes.
    std::string out_parse, in_parse;
    bool ended = false;
    bool up = false;
    // Threads still waiting to send a delayed reply; be_free joins them.
    std::vector<std::thread> delayed;
};

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void watch(test_conn* c);

// Takes whole packets (length + body) off the front of buf.
std::vector<std::string> take_packets(std::string& buf) {
    std::vector<std::string> out;
    // An incomplete packet stays in the buffer for the next call. With a length of 5, then five
    // bytes and two more, one body of 5 comes out and the two bytes remain.
    while (buf.size() >= 4) {
        uint32_t len = kv::get_u32_be(reinterpret_cast<const uint8_t*>(buf.data()));
        if (buf.size() < 4 + size_t(len)) break;
        out.push_back(buf.substr(4, len));
        buf.erase(0, 4 + size_t(len));
    }
    return out;
}

// Breaks a packet body into the fields that tests look at. The type is byte 0 and the id is bytes
// 1 to 4, except that INIT and VERSION have no id and their payload starts at byte 1. In a request
// the first string has its length at 5 and its text at 9.
sftp_event describe(bool sent, const std::string& body) {
    sftp_event e;
    e.sent = sent;
    e.type = uint8_t(body.empty() ? 0 : body[0]);
    e.id = 0;
    auto u32 = [&](size_t at) -> uint32_t {
        // A body too short for the number gives 0, so a damaged packet can still be recorded.
        return body.size() >= at + 4 ? kv::get_u32_be(reinterpret_cast<const uint8_t*>(body.data() + at)) : 0;
    };
    bool has_id = e.type != SSH_FXP_INIT && e.type != SSH_FXP_VERSION;
    e.id = has_id ? u32(1) : 0;
    // The limit keeps the start within the body, since substr throws when it lies beyond the end.
    e.payload = body.substr(std::min(body.size(), size_t(has_id ? 5 : 1)));
    if (sent && has_id && body.size() >= 9) {
        uint32_t slen = u32(5);
        std::string first = body.substr(9, std::min<size_t>(slen, body.size() - 9));
        if (e.type == SSH_FXP_READ || e.type == SSH_FXP_WRITE) {
            // Offset and length follow the handle: with a 4-byte handle the offset is at 13 and
            // the length at 21.
            size_t at = 9 + slen;
            e.offset = (uint64_t(u32(at)) << 32) | u32(at + 4);
            e.length = u32(at + 8);
        } else if (e.type != SSH_FXP_CLOSE && e.type != SSH_FXP_FSTAT && e.type != SSH_FXP_FSETSTAT &&
                   e.type != SSH_FXP_READDIR) {
            // The types excluded above begin with a handle, which must not be recorded as a path.
            e.path = first;
        }
    }
    return e;
}

void flush_out(test_conn* c) {
    while (!c->outq.empty() && c->to_server >= 0) {
        ssize_t n = write(c->to_server, c->outq.data(), c->outq.size());
        // A full pipe ends the loop too. The rest stays queued, and the watch set below calls back
        // once there is room.
        if (n <= 0) break;
        c->outq.erase(0, size_t(n));
    }
    watch(c);
}

std::string framed(const std::string& body) { return pkt_u32(uint32_t(body.size())) + body; }

void run_script(test_conn* c, const std::string& body) {
    sftp_event e = describe(true, body);
    script_reply r = g_config.script(request{e.type, e.id, e.payload});
    std::string bytes;
    for (const auto& p : r.packets) bytes += framed(p);
    // The lambda copies the descriptor and the bytes, so a delayed thread does not touch the
    // connection while the main thread uses it.
    int fd = c->script_end;
    auto deliver = [fd, bytes, close_after = r.close]() {
        size_t done = 0;
        // A write may take just part of the data, so the loop goes on from where the last one
        // stopped.
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        // Closes the sending side after the replies, so the plug-in reads them first and then the
        // end of the stream.
        if (close_after) shutdown(fd, SHUT_WR);
    };
    if (r.delay_ms > 0) {
        // A delayed reply does not hold up later requests, so their replies can overtake it. This
        // lets a script send answers out of order.
        c->delayed.emplace_back([deliver, ms = r.delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            deliver();
        });
    } else {
        deliver();
    }
}

void on_event(void* owner, int fd, int event) {
    auto* c = static_cast<test_conn*>(owner);
    if (event == FD_WATCH_WRITE) {
        flush_out(c);
        return;
    }
    if (event != FD_WATCH_READ || fd != c->from_server) return;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        c->ended = true;
        // At the end of the stream a descriptor stays readable, so the watch is removed or this
        // callback would run again and again.
        fd_watch_remove(frontend_fd_watch(c->ctx), fd);
        return;
    }
    c->in_parse.append(buf, size_t(n));
    for (std::string& body : take_packets(c->in_parse)) {
        // The filter comes before the record and the framing, so the record shows what the plug-in
        // receives and the length fits the altered body.
        if (g_config.filter) body = g_config.filter(body);
        g_record.add(describe(false, body));
        std::string wire = framed(body);
        frontend_deliver(c->ctx, 0, wire.data(), wire.size());
    }
}

void watch(test_conn* c) {
    fd_watch_registry* reg = frontend_fd_watch(c->ctx);
    if (!reg) return;
    if (c->from_server >= 0 && !c->ended) fd_watch_set(reg, c->from_server, FD_WATCH_READ, on_event, c);
    // With a socket pair both names mean one descriptor, which is already watched for reading.
    if (c->to_server >= 0 && c->to_server != c->from_server) {
        // Writing is watched only while something is queued, because a pipe with room is always
        // ready and would wake the loop for nothing.
        fd_watch_set(reg, c->to_server, c->outq.empty() ? 0 : FD_WATCH_WRITE, on_event, c);
    }
}

// Runs the system's sftp-server with its standard input and output on two pipes, starting in the
// configured directory. Returns null on success or a message.
const char* start_child(test_conn* c) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        // The child must not keep copies of the parent's pipe ends. If it held the writing end of
        // its own input, it would never see that input end when the parent closes it.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        std::vector<std::string> args = {"/usr/lib/openssh/sftp-server", "-d", g_config.root};
        args.insert(args.end(), g_config.server_args.begin(), g_config.server_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffers inherited from
        // the test process.
        _exit(127);
    }
    // The parent drops the child's ends; while it held out[1], reading from the server could never
    // reach the end of the stream.
    close(in[0]);
    close(out[1]);
    c->child = pid;
    c->to_server = in[1];
    c->from_server = out[0];
    set_nonblocking(c->to_server);
    set_nonblocking(c->from_server);
    return nullptr;
}

// Starts a connection in the configured mode and returns null, or an error text when it fails. The
// refusal is counted as an init but leaves before a connection object is made.
const char* be_init(ssh_frontend* frontend, void** handle, const ssh_settings*, const char*, int, char** canonical,
                    int, int) {
    // The plug-in's own front end: the fake server talks to its context.
    connection_context* ctx = static_cast<plugin_frontend*>(frontend)->ctx;
    g_record.inits++;
    if (g_config.mode == backend_mode::refuse_init) return "Connection refused";
    auto* c = new test_conn;
    c->ctx = ctx;
    *handle = c;
    if (canonical) *canonical = strdup("localhost");
    if (g_config.mode == backend_mode::sftp_server) {
        if (const char* err = start_child(c)) return err;
        c->up = true;
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv)) return "socketpair failed";
        c->to_server = c->from_server = sv[0];
        c->script_end = sv[1];
        set_nonblocking(sv[0]);
        // In the remaining modes the connection exists but be_sendok keeps answering 0, as if the
        // login had never finished.
        c->up = g_config.mode == backend_mode::script;
        if (g_config.mode == backend_mode::abandon) {
            // The front end hears that the user gave up before the stream ends, so the abandonment
            // is already known when the end is read.
            frontend_user_abandoned(ctx);
            shutdown(sv[1], SHUT_WR);
        }
    }
    watch(c);
    return nullptr;
}

void be_free(void* handle) {
    auto* c = static_cast<test_conn*>(handle);
    g_record.frees++;
    // The delayed threads write to script_end, so they must finish before it is closed; otherwise
    // they could write to a descriptor number reused elsewhere. Freeing can therefore take as long
    // as the longest delay left.
    for (auto& t : c->delayed) t.join();
    fd_watch_registry* reg = frontend_fd_watch(c->ctx);
    for (int fd : {c->to_server, c->from_server}) {
        if (fd < 0) continue;
        fd_watch_remove(reg, fd);
    }
    if (c->to_server >= 0) close(c->to_server);
    // A socket pair has the same number in both fields and must be closed just once.
    if (c->from_server >= 0 && c->from_server != c->to_server) close(c->from_server);
    if (c->script_end >= 0) close(c->script_end);
    if (c->child > 0) {
        kill(c->child, SIGTERM);
        // Waiting collects the child's exit state, so that no zombie process is left behind by
        // each test.
        waitpid(c->child, nullptr, 0);
    }
    delete c;
}

// The data may hold part of a packet or several, so recording and script calls happen once per
// complete packet. The result is the number of bytes still queued.
int be_send(void* handle, const char* data, int len) {
    auto* c = static_cast<test_conn*>(handle);
    c->out_parse.append(data, size_t(len));
    for (const std::string& body : take_packets(c->out_parse)) {
        g_record.add(describe(true, body));
        if (g_config.mode == backend_mode::script) run_script(c, body);
        else if (g_config.mode == backend_mode::sftp_server) c->outq += framed(body);
    }
    if (g_config.mode == backend_mode::sftp_server) flush_out(c);
    return int(c->outq.size());
}

// Only the end-of-input signal has an effect. With a child, its input pipe is closed and the field
// set to -1, so that later writes and be_free skip it.
void be_special(void* handle, int code) {
    auto* c = static_cast<test_conn*>(handle);
    if (code != TS_EOF) return;
    g_record.eofs_sent++;
    if (c->child > 0 && c->to_server >= 0) {
        fd_watch_remove(frontend_fd_watch(c->ctx), c->to_server);
        close(c->to_server);
        c->to_server = -1;
    } else if (c->script_end >= 0 && g_config.mode == backend_mode::script && !g_config.ignore_eof) {
        shutdown(c->script_end, SHUT_WR);  // the script's server hangs up at once
    }
}

int be_sendok(void* handle) { return static_cast<test_conn*>(handle)->up ? 1 : 0; }
// Gives -1 while the connection lasts and 0 once the end of the stream was read.
int be_exitcode(void* handle) { return static_cast<test_conn*>(handle)->ended ? 0 : -1; }
int be_sendbuffer(void* handle) { return int(static_cast<test_conn*>(handle)->outq.size()); }
void be_size(void*, int, int) {}
const void* be_get_specials(void*) { return nullptr; }
int be_connected(void* handle) { return !static_cast<test_conn*>(handle)->ended; }
void be_reconfig(void*, const ssh_settings*) {}
int be_ldisc(void*, int) { return 0; }
void be_provide_ldisc(void*, void*) {}
void be_provide_logctx(void*, void*) {}
void be_unthrottle(void*, int) {}
int be_cfg_info(void*) { return 2; }

// The entries are matched by position, so they must keep the order of the members of backend_alg.
const backend_alg the_backend = {be_init,    be_free,      be_reconfig,       be_send,
                                 be_sendbuffer, be_size,   be_special,        be_get_specials,
                                 be_connected, be_exitcode, be_sendok,        be_ldisc,
                                 be_provide_ldisc, be_provide_logctx, be_unthrottle, be_cfg_info,
                                 22};

}  // namespace

void use_backend(const backend_config& config) {
    g_config = config;
    set_backend_for_tests(&the_backend);
}

const backend_alg* test_backend() { return &the_backend; }
backend_record& record() { return g_record; }

void backend_record::add(sftp_event e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(std::move(e));
}

// Returns a copy made under the lock, so a test can walk through it while more packets are being
// recorded.
std::vector<sftp_event> backend_record::events() const {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
}

std::vector<sftp_event> backend_record::sent(uint8_t type) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<sftp_event> out;
    for (const auto& e : events_)
        if (e.sent && e.type == type) out.push_back(e);
    return out;
}

void backend_record::clear_events() {
    std::lock_guard<std::mutex> g(lock_);
    events_.clear();
}

// Clears the counters as well as the events; clear_events alone leaves the counts standing, for a
// test that wants to ignore earlier traffic.
void backend_record::reset() {
    clear_events();
    inits = frees = eofs_sent = 0;
}

// The highest byte goes first, as SFTP requires: 258 becomes the bytes 0, 0, 1, 2.
std::string pkt_u32(uint32_t v) {
    uint8_t b[4];
    kv::put_u32_be(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}
std::string pkt_string(const std::string& s) { return pkt_u32(uint32_t(s.size())) + s; }
// A reply: its type byte, then the parts in turn. (Appended one by one: GCC 12
// at -O2 warns of a false overlap in std::string(1, t) + a + b.)
static std::string reply(uint8_t type, std::initializer_list<std::string> parts) {
    std::string r(1, char(type));
    for (const std::string& p : parts) r += p;
    return r;
}
std::string reply_status(uint32_t id, uint32_t code, const std::string& msg) {
    // The empty string at the end is the language tag that follows the message in a status reply.
    return reply(SSH_FXP_STATUS, {pkt_u32(id), pkt_u32(code), pkt_string(msg), pkt_string("")});
}
std::string reply_handle(uint32_t id, const std::string& h) { return reply(SSH_FXP_HANDLE, {pkt_u32(id), pkt_string(h)}); }
std::string reply_data(uint32_t id, const std::string& d) { return reply(SSH_FXP_DATA, {pkt_u32(id), pkt_string(d)}); }
std::string reply_version(uint32_t v) { return reply(SSH_FXP_VERSION, {pkt_u32(v)}); }
// A field is written only if its flag is set, in the fixed order of the protocol, because the
// reader uses the flags to know what follows. With just the permissions flag the result is 8
// bytes: the flags and the mode.
std::string attrs_bytes(uint32_t flags, uint64_t size, uint32_t perms, uint32_t atime, uint32_t mtime) {
    std::string s = pkt_u32(flags);
    if (flags & SSH_FILEXFER_ATTR_SIZE) s += pkt_u32(uint32_t(size >> 32)) + pkt_u32(uint32_t(size));
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) s += pkt_u32(perms);
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) s += pkt_u32(atime) + pkt_u32(mtime);
    return s;
}
std::string reply_attrs(uint32_t id, const std::string& a) { return reply(SSH_FXP_ATTRS, {pkt_u32(id), a}); }
std::string reply_name(uint32_t id, const std::vector<name_entry>& entries) {
    std::string s = reply(SSH_FXP_NAME, {pkt_u32(id), pkt_u32(uint32_t(entries.size()))});
    // Each entry carries a short and a long name; the same text serves for both. The attributes
    // must already be encoded, as attrs_bytes does.
    for (const auto& e : entries) s += pkt_string(e.name) + pkt_string(e.name) + e.attrs;
    return s;
}

// Answers the two requests needed to bring a connection up, version 3 for INIT and "/" for
// REALPATH, and passes the others to rest. rest never sees those two, so a script that must change
// them has to be written without this helper. With an empty rest the other requests get an
// "unsupported" status.
script_fn basic_script(script_fn rest) {
    return [rest](const request& r) -> script_reply {
        if (r.type == SSH_FXP_INIT) return {{reply_version(3)}};
        if (r.type == SSH_FXP_REALPATH) return {{reply_name(r.id, {{"/", pkt_u32(0)}})}};
        if (rest) return rest(r);
        return {{reply_status(r.id, SSH_FX_OP_UNSUPPORTED)}};
    };
}

}  // namespace kvtest
