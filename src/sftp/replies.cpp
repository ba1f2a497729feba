// Reply parsers and the protocol start-up.
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "sftp/sftp.h"

namespace {

const char* const status_texts[] = {
    "unexpected OK response",   // SSH_FX_OK
    "end of file",              // SSH_FX_EOF
    "no such file or directory",// SSH_FX_NO_SUCH_FILE
    "permission denied",        // SSH_FX_PERMISSION_DENIED
    "failure",                  // SSH_FX_FAILURE
    "bad message",              // SSH_FX_BAD_MESSAGE
    "no connection",            // SSH_FX_NO_CONNECTION
    "connection lost",          // SSH_FX_CONNECTION_LOST
    "operation unsupported",    // SSH_FX_OP_UNSUPPORTED
};
constexpr uint32_t status_text_count = sizeof status_texts / sizeof status_texts[0];

// Name entries take at least a file name, a long name and attribute flags.
constexpr uint32_t min_name_entry = 12;
constexpr uint32_t max_name_count = 0x3333333;

// A reply whose packet arrived whole but whose body is wrong: the stream is
// still in step, so only this request fails (bad message), and the log says
// which reply it was.
void malformed(sftp_state* st, const sftp_packet* pkt, const sftp_request* req, const char* text) {
    // The identifier follows the type byte in every reply after VERSION.
    uint32_t id = pkt->data && pkt->length >= 5 ? kv::get_u32_be(pkt->data.get() + 1) : 0;
    int shown = int(std::strcspn(text, "\n"));
    diag_log("SFTP protocol error: %.*s: reply of type %d, %zu bytes, to request %u of type %d\n", shown, text,
             pkt->type, pkt->length, id, req ? req->type : 0);
    st->set_error(SSH_FX_BAD_MESSAGE, text);
}

// A name as the log shows it: control bytes (NUL among them) escaped.
std::string shown_name(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '"') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out;
}

// A parser met no packet: keep the text of the failure that caused it
// (receive or match), but make sure the connection sees -1, unless the
// caller stopped waiting (the connection is fine).
void no_packet(sftp_state* st) {
    int32_t why = sftp_error_type(st);
    if (why != -1 && why != SFTP_ERROR_INTERRUPTED)
        st->set_error(-1, "did not receive a valid SFTP packet\n");
}

// 1 for OK, 0 for end of file, -1 otherwise; error state from the status.
int check_status(sftp_state* st, sftp_packet* pkt) {
    if (pkt->type != SSH_FXP_STATUS) {
        st->set_error(-1, "expected FXP_STATUS packet");
        return -1;
    }
    uint32_t code;
    if (!sftp_pkt_getuint32(pkt, code)) {
        malformed(st, pkt, nullptr, "malformed FXP_STATUS packet");
        return -1;
    }
    // An out-of-range code is still the server's status, kept as received;
    // callers map it to a plain failure.
    if (code >= status_text_count) diag_log("SFTP: status code %u outside the table, taken as a failure\n", code);
    st->set_error(int32_t(code), code < status_text_count ? status_texts[code] : "unknown error code");
    if (code == SSH_FX_OK) return 1;
    if (code == SSH_FX_EOF) return 0;
    return -1;
}

// Whether the reply is a packet of the expected type; when it is not, the
// error state says why (no packet, or the server's status).
bool expect_reply(sftp_state* st, sftp_packet* pkt, uint8_t type) {
    if (!pkt) {
        no_packet(st);
        return false;
    }
    if (pkt->type != type) {
        check_status(st, pkt);
        return false;
    }
    return true;
}

}  // namespace

sftp_result sftp_reply_status(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr) {
    if (!pkt) {
        no_packet(st);
        return sftp_outcome(st, -1, false);
    }
    int rc = check_status(st, pkt.get()) == 1 ? 1 : 0;
    return sftp_outcome(st, rc, rc == 1);
}

sftp_result sftp_reply_write(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr) {
    if (!pkt) {
        no_packet(st);
        return sftp_outcome(st, -1, false);
    }
    check_status(st, pkt.get());
    int rc = sftp_error_type(st) == 0 ? 1 : 0;
    return sftp_outcome(st, rc, rc == 1);
}

sftp_result_of<sftp_handle_ptr> sftp_reply_handle(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req) {
    using result = sftp_handle_ptr;
    if (!expect_reply(st, pkt.get(), SSH_FXP_HANDLE)) return sftp_failed_of<result>(st, pkt != nullptr);
    std::string_view h;
    if (!sftp_pkt_getstring(pkt.get(), h)) {
        malformed(st, pkt.get(), req.get(),
                  req && req->type == SSH_FXP_OPENDIR ? "OPENDIR returned malformed FXP_HANDLE\n"
                                                      : "OPEN returned malformed FXP_HANDLE\n");
        return sftp_failed_of<result>(st, true);
    }
    auto handle = std::make_unique<sftp_handle>();
    handle->hstring.assign(h);
    return {{1, 0, ""}, std::move(handle)};
}

sftp_result sftp_reply_attrs(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req, sftp_attrs* attrs) {
    if (!expect_reply(st, pkt.get(), SSH_FXP_ATTRS)) return sftp_outcome(st, pkt ? 0 : -1, false);
    // Parse into a copy so a short record leaves the caller's untouched.
    sftp_attrs a = *attrs;
    if (!sftp_pkt_getattrs(pkt.get(), a)) {
        malformed(st, pkt.get(), req.get(), "malformed SSH_FXP_ATTRS packet");
        return sftp_outcome(st, 0, false);
    }
    *attrs = a;
    return sftp_outcome(st, 1, true);
}

sftp_result sftp_reply_data_view(sftp_state* st, sftp_packet* pkt, uint32_t len, std::string_view* data) {
    if (!expect_reply(st, pkt, SSH_FXP_DATA)) return sftp_outcome(st, -1, false);
    if (!sftp_pkt_getstring(pkt, *data)) {
        malformed(st, pkt, nullptr, "READ returned malformed SSH_FXP_DATA packet");
        return sftp_outcome(st, -1, false);
    }
    if (data->size() > len) {
        malformed(st, pkt, nullptr, "READ returned more bytes than requested");
        return sftp_outcome(st, -1, false);
    }
    return sftp_outcome(st, int(data->size()), true);
}

sftp_result sftp_reply_data(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr, void* buffer,
                            uint32_t len) {
    std::string_view data;
    sftp_result n = sftp_reply_data_view(st, pkt.get(), len, &data);
    if (n > 0) std::memcpy(buffer, data.data(), data.size());
    return n;
}

sftp_result_of<sftp_names_ptr> sftp_reply_names(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req) {
    using result = sftp_names_ptr;
    if (!expect_reply(st, pkt.get(), SSH_FXP_NAME)) return sftp_failed_of<result>(st, pkt != nullptr);
    uint32_t count;
    if (!sftp_pkt_getuint32(pkt.get(), count) || pkt->in.remaining() / min_name_entry < count) {
        malformed(st, pkt.get(), req.get(), "malformed FXP_NAME packet");
        return sftp_failed_of<result>(st, true);
    }
    if (count > max_name_count) {
        malformed(st, pkt.get(), req.get(), "unreasonably large FXP_NAME packet");
        return sftp_failed_of<result>(st, true);
    }
    auto names = std::make_unique<sftp_names>();
    names->names.reserve(count);
    names->bytes = pkt->length;
    for (uint32_t i = 0; i < count; i++) {
        std::string_view filename, longname;
        sftp_attrs attrs;
        if (!sftp_pkt_getstring(pkt.get(), filename) || !sftp_pkt_getstring(pkt.get(), longname) ||
            !sftp_pkt_getattrs(pkt.get(), attrs)) {
            malformed(st, pkt.get(), req.get(), "malformed FXP_NAME packet");
            return sftp_failed_of<result>(st, true);
        }
        if (filename.find('\0') != filename.npos || filename.find('/') != filename.npos) {
            // No local name can hold these; cutting or joining the name would
            // show a different file.
            diag_log("SFTP: skipped a directory entry whose name \"%s\" holds NUL or '/' (request %u)\n",
                     shown_name(filename).c_str(), req ? req->id : 0u);
            names->skipped++;
            continue;
        }
        names->names.push_back({std::string(filename), std::string(longname), attrs});
    }
    return {{1, 0, ""}, std::move(names)};
}

sftp_result_of<std::string> sftp_reply_realpath(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req) {
    using result = std::string;
    if (!expect_reply(st, pkt.get(), SSH_FXP_NAME)) return sftp_failed_of<result>(st, pkt != nullptr);
    uint32_t count;
    if (!sftp_pkt_getuint32(pkt.get(), count) || count != 1) {
        malformed(st, pkt.get(), req.get(), "REALPATH did not return name count of 1\n");
        return sftp_failed_of<result>(st, true);
    }
    std::string_view name;
    if (!sftp_pkt_getstring(pkt.get(), name)) {
        malformed(st, pkt.get(), req.get(), "REALPATH returned malformed FXP_NAME\n");
        return sftp_failed_of<result>(st, true);
    }
    return {{1, 0, ""}, std::string(name)};
}

void sftp_send_init(sftp_state* st) {
    // A new session on this state: whatever broke the last one is gone.
    st->broken = nullptr;
    sftp_packet_ptr init = sftp_pkt_init(SSH_FXP_INIT, 4);
    sftp_pkt_adduint32(init.get(), 3);
    sftp_send_packet(st, std::move(init));
}

sftp_result sftp_take_version(sftp_state* st) {
    auto refused = [st](const char* why) {
        st->set_error(-1, why);
        return sftp_outcome(st, 0, false);
    };
    sftp_packet_ptr pkt = sftp_receive_packet(st);
    if (!pkt) return refused("could not connect");
    if (pkt->type != SSH_FXP_VERSION) return refused("did not receive FXP_VERSION");
    uint32_t version;
    if (!sftp_pkt_getuint32(pkt.get(), version)) return refused("malformed FXP_VERSION packet");
    if (version > 3) return refused("remote protocol is more advanced than we support");
    st->extensions.clear();
    st->extensions.version = version;
    if (!sftp_parse_extensions(pkt.get(), &st->extensions))
        diag_log("SFTP: the server's VERSION ends in an extension pair cut short; the pairs before it stand\n");
    return sftp_outcome(st, 1, true);
}

sftp_result sftp_start(sftp_state* st) {
    sftp_send_init(st);
    sftp_result version = sftp_take_version(st);
    if (version != 1) return version;
    return sftp_query_limits(st);
}
