// SFTP replies: the VERSION reply, then replies to one outstanding request
// of every kind, in any order, each handed to the parser of its request.
// Every input goes both ways the client takes replies: matched straight off
// the stream, and filed on their records (the owner thread's way) for each
// caller to take, one caller having given up on its OPENDIR.
#include <cstring>
#include <vector>

#include "fuzz_registry.h"
#include "sftp/sftp.h"
#include "sftp/test_stream.h"

namespace {

// One request of every kind, in the order of their identifiers.
std::vector<sftp_request*> send_requests(sftp_state* st, const sftp_handle* h) {
    sftp_attrs none{};
    static const char payload[16] = "0123456789abcde";
    std::vector<sftp_request*> requests = {
        sftp_request_open(st, "/f", 1, none),  sftp_request_opendir(st, "/d"),
        sftp_request_read(st, h, 0, 4096),     sftp_request_readdir(st, h),
        sftp_request_stat(st, "/f"),           sftp_request_fstat(st, h),
        sftp_request_realpath(st, "."),        sftp_request_write(st, h, 0, payload, sizeof payload),
        sftp_request_remove(st, "/f"),         sftp_request_readlink(st, "/l"),
        sftp_request_statvfs(st, "/"),         sftp_request_lstat(st, "/l"),
    };
    for (sftp_request* r : requests) sftp_request_register(r);
    return requests;
}

void parse(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req) {
    switch (req->type) {
    case SSH_FXP_OPEN:
    case SSH_FXP_OPENDIR: (void)sftp_reply_handle(st, std::move(pkt), std::move(req)); break;
    case SSH_FXP_READ: {
        uint8_t buffer[4096];
        (void)sftp_reply_data(st, std::move(pkt), std::move(req), buffer, sizeof buffer);
        break;
    }
    case SSH_FXP_READDIR: (void)sftp_reply_names(st, std::move(pkt), std::move(req)); break;
    case SSH_FXP_STAT:
    case SSH_FXP_LSTAT:
    case SSH_FXP_FSTAT: {
        sftp_attrs a{};
        (void)sftp_reply_attrs(st, std::move(pkt), std::move(req), &a);
        break;
    }
    case SSH_FXP_REALPATH: (void)sftp_reply_realpath(st, std::move(pkt), std::move(req)); break;
    case SSH_FXP_READLINK: {
        std::string target;
        (void)sftp_reply_readlink(st, std::move(pkt), std::move(req), &target);
        break;
    }
    case SSH_FXP_EXTENDED: {
        sftp_statvfs v;
        (void)sftp_reply_statvfs(st, std::move(pkt), std::move(req), &v);
        break;
    }
    case SSH_FXP_WRITE: (void)sftp_reply_write(st, std::move(pkt), std::move(req)); break;
    default: (void)sftp_reply_status(st, std::move(pkt), std::move(req)); break;
    }
}

// The input as the server's side of a started session (VERSION taken,
// limits asked for when offered) with every request outstanding.
struct session {
    scripted_stream s;
    sftp_state st{&s};
    sftp_handle h;
    std::vector<sftp_request*> requests;
    session(const uint8_t* data, size_t size) {
        s.input.assign(reinterpret_cast<const char*>(data), size);
        h.hstring = "h";
    }
    bool start() {
        if (sftp_start(&st) != 1) return false;
        requests = send_requests(&st, &h);
        return true;
    }
};

void matched(const uint8_t* data, size_t size) {
    session x(data, size);
    if (!x.start()) return;
    for (int i = 0; i < 32 && x.s.unread() > 0; i++) {
        sftp_packet_ptr pkt = sftp_receive_packet(&x.st);
        if (!pkt) return;
        sftp_request_ptr req = sftp_match_reply(&x.st, pkt);
        if (req) parse(&x.st, std::move(pkt), std::move(req));
    }
}

void filed(const uint8_t* data, size_t size) {
    session x(data, size);
    if (!x.start()) return;
    sftp_abandon_request(&x.st, x.requests[1]);
    x.requests.erase(x.requests.begin() + 1);
    for (sftp_request* r : x.requests) {
        sftp_reply reply = sftp_await_reply(&x.st, r);
        // A lost stream leaves the rest in the table, which frees them.
        if (!reply.req) return;
        parse(&x.st, std::move(reply.pkt), std::move(reply.req));
    }
}

}  // namespace

KV_FUZZ_TARGET(sftp_replies) {
    matched(data, size);
    filed(data, size);
}
