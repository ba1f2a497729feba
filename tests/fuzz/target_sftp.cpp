// SFTP replies: the VERSION reply, then replies to one outstanding request
// of every kind, in any order, each handed to the parser of its request.
#include <cstring>

#include "fuzz_registry.h"
#include "sftp/sftp.h"
#include "sftp/test_stream.h"

namespace {

void reply_stream(const uint8_t* data, size_t size) {
    scripted_stream s;
    s.input.assign(reinterpret_cast<const char*>(data), size);
    sftp_state st{&s};
    if (sftp_start(&st) != 1) return;
    sftp_handle h;
    h.hstring = "h";
    sftp_attrs none{};
    const char payload[16] = "0123456789abcde";
    sftp_request* requests[] = {
        sftp_request_open(&st, "/f", 1, none),  sftp_request_opendir(&st, "/d"),
        sftp_request_read(&st, &h, 0, 4096),    sftp_request_readdir(&st, &h),
        sftp_request_stat(&st, "/f"),           sftp_request_fstat(&st, &h),
        sftp_request_realpath(&st, "."),        sftp_request_write(&st, &h, 0, payload, sizeof payload),
        sftp_request_remove(&st, "/f"),
    };
    for (sftp_request* r : requests) sftp_request_register(r);
    uint8_t buffer[4096];
    for (int i = 0; i < 32 && s.unread() > 0; i++) {
        sftp_packet_ptr pkt = sftp_receive_packet(&st);
        if (!pkt) return;
        sftp_request_ptr req = sftp_match_reply(&st, pkt);
        if (!req) continue;
        switch (req->type) {
        case SSH_FXP_OPEN:
        case SSH_FXP_OPENDIR: (void)sftp_reply_handle(&st, std::move(pkt), std::move(req)); break;
        case SSH_FXP_READ:
            (void)sftp_reply_data(&st, std::move(pkt), std::move(req), buffer, sizeof buffer);
            break;
        case SSH_FXP_READDIR: (void)sftp_reply_names(&st, std::move(pkt), std::move(req)); break;
        case SSH_FXP_STAT:
        case SSH_FXP_FSTAT: {
            sftp_attrs a{};
            (void)sftp_reply_attrs(&st, std::move(pkt), std::move(req), &a);
            break;
        }
        case SSH_FXP_REALPATH: (void)sftp_reply_realpath(&st, std::move(pkt), std::move(req)); break;
        case SSH_FXP_WRITE: (void)sftp_reply_write(&st, std::move(pkt), std::move(req)); break;
        default: (void)sftp_reply_status(&st, std::move(pkt), std::move(req)); break;
        }
    }
}

}  // namespace

KV_FUZZ_TARGET(sftp_replies) { reply_stream(data, size); }
