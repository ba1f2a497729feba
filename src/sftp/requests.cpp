// Building requests and the table of outstanding requests.
#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/tree234.h"
#include "sftp/sftp.h"

namespace {

constexpr uint32_t first_request_id = 256;

int sftp_reqcmp(void* av, void* bv) {
    auto* a = static_cast<sftp_request*>(av);
    auto* b = static_cast<sftp_request*>(bv);
    return a->id < b->id ? -1 : a->id > b->id ? 1 : 0;
}

// A bare identifier against a record.
int sftp_reqfind(void* av, void* bv) {
    uint32_t id = *static_cast<uint32_t*>(av);
    auto* b = static_cast<sftp_request*>(bv);
    return id < b->id ? -1 : id > b->id ? 1 : 0;
}

// A reply is in: the request's data no longer waits anywhere.
void settle_write(sftp_state* st, sftp_request* req) {
    st->writes_unanswered -= std::min<uint64_t>(st->writes_unanswered, req->write_bytes);
    req->write_bytes = 0;
}

// Allocates a record for a request of this type and starts its packet with
// type and identifier.
sftp_packet_ptr start_request(sftp_state* st, uint8_t type, sftp_request*& req,
                              size_t payload_hint = 64, uint32_t read_length = 0) {
    req = sftp_alloc_request(st);
    req->type = type;
    sftp_flow_sent(st->flow, *req, read_length);
    sftp_packet_ptr pkt = sftp_pkt_init(type, payload_hint + 4);
    sftp_pkt_adduint32(pkt.get(), req->id);
    return pkt;
}

// A request whose body is one string (a path or a handle), then attributes
// when given.
sftp_request* send_string_request(sftp_state* st, uint8_t type, std::string_view s,
                                  const sftp_attrs* attrs = nullptr) {
    sftp_request* req;
    sftp_packet_ptr pkt = start_request(st, type, req, 4 + s.size() + (attrs ? 36 : 0));
    sftp_pkt_addstring(pkt.get(), s);
    if (attrs) sftp_pkt_addattrs(pkt.get(), *attrs);
    sftp_send_packet(st, std::move(pkt));
    return req;
}

}  // namespace

namespace {

// The calling thread's last result and the state it came from. Each caller
// runs one operation at a time on its own thread, so this is its own.
struct caller_result {
    const sftp_state* st = nullptr;
    int32_t type = 0;
    const char* text = "";
};
thread_local caller_result last_result;

}  // namespace

sftp_state::~sftp_state() {
    sftp_drop_requests(this);
    if (last_result.st == this) last_result = {};
}

void sftp_state::note_error(int32_t type, const char* text) { last_result = {this, type, text ? text : ""}; }

void sftp_state::set_error(int32_t type, const char* text) {
    note_error(type, text);
    if (type != -1) return;
    // The first cause stands: later ones are its consequences.
    const char* sound = nullptr;
    broken.compare_exchange_strong(sound, last_result.text);
}

const char* sftp_error_text(const sftp_state* st) { return last_result.st == st ? last_result.text : ""; }

int32_t sftp_error_type(const sftp_state* st) { return last_result.st == st ? last_result.type : 0; }

void sftp_clear_error() { last_result = {}; }

sftp_result sftp_outcome(const sftp_state* st, int rc, bool succeeded) {
    if (succeeded) return {rc, 0, ""};
    return {rc, sftp_error_type(st), sftp_error_text(st)};
}

sftp_request* sftp_alloc_request(sftp_state* st) {
    if (!st->requests) st->requests = newtree234(sftp_reqcmp);

    uint32_t i = st->next_id < first_request_id ? first_request_id : st->next_id;
    // Skip identifiers still outstanding after a wrap; the table cannot hold
    // all of them, so this ends.
    while (find234(st->requests, &i, sftp_reqfind)) i = i == UINT32_MAX ? first_request_id : i + 1;
    st->next_id = i == UINT32_MAX ? first_request_id : i + 1;

    auto req = std::make_unique<sftp_request>();
    req->id = i;
    // Without memory for the table the request still goes out; its reply then
    // fails as "request ID mismatch" and the connection is dropped, instead
    // of a wait for a reply nobody expects.
    add234(st->requests, req.get());
    return req.release();
}

void sftp_request_register(sftp_request* req) { req->registered = 1; }

sftp_packet_ptr sftp_begin_request(sftp_state* st, uint8_t type, sftp_request*& req, size_t payload_hint) {
    return start_request(st, type, req, payload_hint);
}

sftp_request_ptr sftp_match_reply(sftp_state* st, sftp_packet_ptr& pkt) {
    uint32_t id;
    if (!pkt || !sftp_pkt_getuint32(pkt.get(), id)) {
        st->set_error(-1, "did not receive a valid SFTP packet\n");
        return nullptr;
    }
    auto* req = st->requests ? static_cast<sftp_request*>(find234(st->requests, &id, sftp_reqfind))
                             : nullptr;
    if (!req || !req->registered) {
        st->set_error(-1, "request ID mismatch\n");
        pkt.reset();
        return nullptr;
    }
    settle_write(st, req);
    del234(st->requests, req);
    return sftp_request_ptr(req);
}

namespace {

// The reply types a request can have besides a status.
bool reply_fits(uint8_t request_type, uint8_t reply_type) {
    if (reply_type == SSH_FXP_STATUS) return true;
    switch (request_type) {
    case SSH_FXP_OPEN:
    case SSH_FXP_OPENDIR: return reply_type == SSH_FXP_HANDLE;
    case SSH_FXP_READ: return reply_type == SSH_FXP_DATA;
    case SSH_FXP_READDIR:
    case SSH_FXP_READLINK:
    case SSH_FXP_REALPATH: return reply_type == SSH_FXP_NAME;
    case SSH_FXP_LSTAT:
    case SSH_FXP_FSTAT:
    case SSH_FXP_STAT: return reply_type == SSH_FXP_ATTRS;
    case SSH_FXP_EXTENDED: return reply_type == SSH_FXP_EXTENDED_REPLY;
    default: return false;
    }
}

// A status SSH_FX_BAD_MESSAGE for request `id`, read past its identifier as
// a received reply would be.
sftp_packet_ptr bad_message_status(uint32_t id) {
    constexpr size_t n = 9;
    sftp_buffer data(static_cast<uint8_t*>(kv::safemalloc(n, 1)));
    if (!data) return nullptr;
    data[0] = SSH_FXP_STATUS;
    kv::put_u32_be(data.get() + 1, id);
    kv::put_u32_be(data.get() + 5, uint32_t(SSH_FX_BAD_MESSAGE));
    sftp_packet_ptr pkt = sftp_pkt_from_bytes(std::move(data), n);
    uint32_t skip;
    if (pkt && !sftp_pkt_getuint32(pkt.get(), skip)) return nullptr;
    return pkt;
}

void forget_request(sftp_state* st, sftp_request* req) {
    del234(st->requests, req);
    delete req;
}

// The handle in a reply to an OPEN or OPENDIR nobody takes; none for any
// other reply.
sftp_handle_ptr unclaimed_handle(const sftp_request* req, sftp_packet* pkt) {
    if (!pkt || pkt->type != SSH_FXP_HANDLE || (req->type != SSH_FXP_OPEN && req->type != SSH_FXP_OPENDIR))
        return nullptr;
    std::string_view h;
    if (!sftp_pkt_getstring(pkt, h)) {
        diag_log("SFTP protocol error: malformed FXP_HANDLE, %zu bytes, to abandoned request %u\n", pkt->length,
                 req->id);
        return nullptr;
    }
    auto handle = std::make_unique<sftp_handle>();
    handle->hstring.assign(h);
    return handle;
}

// An abandoned request leaves with its reply; a handle in it would stay
// open on the server for the rest of the session, so it is closed (and
// that answer dropped in turn).
void forget_abandoned(sftp_state* st, sftp_request* req, sftp_packet* pkt) {
    sftp_handle_ptr h = unclaimed_handle(req, pkt);
    uint32_t id = req->id;
    forget_request(st, req);
    if (!h) return;
    diag_log("SFTP: closing the handle of request %u, whose caller gave up on it\n", id);
    sftp_abandon_request(st, sftp_request_close(st, std::move(h)));
}

// Files one received packet on the record it answers.
void file_reply(sftp_state* st, sftp_packet_ptr pkt) {
    uint32_t id;
    if (!sftp_pkt_getuint32(pkt.get(), id)) {
        diag_log("SFTP protocol error: reply of type %d without a request ID\n", pkt->type);
        return;
    }
    auto* req = st->requests ? static_cast<sftp_request*>(find234(st->requests, &id, sftp_reqfind))
                             : nullptr;
    if (!req || !req->registered) {
        diag_log("SFTP protocol error: request ID mismatch: reply of type %d, %zu bytes, to unknown request %u\n",
                 pkt->type, pkt->length, id);
        return;
    }
    settle_write(st, req);
    sftp_flow_answered(st->flow, *req, pkt->type == SSH_FXP_DATA ? pkt->length : 0);
    if (req->abandoned) return forget_abandoned(st, req, pkt.get());
    if (req->reply) {
        // The first answer stands, as it would had its caller taken it at
        // once (another thread files replies before their callers wake).
        diag_log("SFTP protocol error: second reply to request %u (type %d, %zu bytes) dropped\n", id, pkt->type,
                 pkt->length);
        return;
    }
    if (!reply_fits(req->type, pkt->type)) {
        diag_log("SFTP protocol error: reply of type %d, %zu bytes, to request %u of type %d\n", pkt->type,
                 pkt->length, id, req->type);
        req->reply = bad_message_status(id);
        return;
    }
    req->reply = std::move(pkt);
}

}  // namespace

void sftp_file_reply(sftp_state* st, sftp_packet_ptr pkt) { file_reply(st, std::move(pkt)); }

namespace {

sftp_reply await_reply(sftp_state* st, sftp_request* req, bool keep_when_interrupted) {
    sftp_reply r;
    if (!req) {
        // The builder could not even allocate its record.
        st->set_error(-1, "Out of memory!");
        return r;
    }
    sftp_request_register(req);
    const uint32_t epoch = st->epoch;
    while (!req->reply) {
        if (st->stream && st->stream->stream_owned()) {
            int more = st->stream->wait_reply();
            // The table and this record went with the connection.
            if (st->epoch != epoch) {
                st->note_error(-1, "connection lost\n");
                return r;
            }
            if (req->reply) break;
            if (more > 0) continue;
            if (more < 0) {
                if (!keep_when_interrupted) sftp_abandon_request(st, req);
                st->set_error(SFTP_ERROR_INTERRUPTED, "interrupted\n");
            } else {
                // The record stays until the connection drops the table.
                st->set_error(-1, "connection lost\n");
            }
            return r;
        }
        sftp_packet_ptr pkt = sftp_receive_packet(st);
        if (!pkt) {
            // The record stays in the table until the connection drops it.
            st->set_error(-1, "did not receive a valid SFTP packet\n");
            return r;
        }
        file_reply(st, std::move(pkt));
    }
    del234(st->requests, req);
    r.pkt = std::move(req->reply);
    r.req.reset(req);
    return r;
}

}  // namespace

sftp_reply sftp_await_reply(sftp_state* st, sftp_request* req) { return await_reply(st, req, false); }
sftp_reply sftp_await_reply_kept(sftp_state* st, sftp_request* req) { return await_reply(st, req, true); }

bool sftp_reply_arrived(const sftp_request* req) { return req && req->reply; }

void sftp_abandon_request(sftp_state* st, sftp_request* req) {
    if (!req) return;
    if (req->reply) return forget_abandoned(st, req, req->reply.get());
    req->registered = 1;
    req->abandoned = true;
}

void sftp_drop_requests(sftp_state* st) {
    // The stream the table was of is gone, and with it what broke it.
    st->broken = nullptr;
    if (!st->requests) return;
    while (void* r = delpos234(st->requests, 0)) delete static_cast<sftp_request*>(r);
    freetree234(st->requests);
    st->requests = nullptr;
    st->writes_unanswered = 0;
    st->next_id = first_request_id;
    st->epoch++;
    sftp_flow_dropped(st->flow);
}

sftp_request* sftp_request_open(sftp_state* st, const char* path, uint32_t flags,
                                const sftp_attrs& attrs) {
    sftp_request* req;
    sftp_packet_ptr pkt = start_request(st, SSH_FXP_OPEN, req, 4 + std::strlen(path) + 40);
    sftp_pkt_addstring(pkt.get(), path);
    sftp_pkt_adduint32(pkt.get(), flags);
    sftp_pkt_addattrs(pkt.get(), attrs);
    sftp_send_packet(st, std::move(pkt));
    return req;
}

sftp_request* sftp_request_opendir(sftp_state* st, const char* path) {
    return send_string_request(st, SSH_FXP_OPENDIR, path);
}

sftp_request* sftp_request_close(sftp_state* st, sftp_handle_ptr handle) {
    return send_string_request(st, SSH_FXP_CLOSE, handle->hstring);
}

sftp_request* sftp_request_read(sftp_state* st, const sftp_handle* handle, uint64_t offset,
                                uint32_t len) {
    sftp_request* req;
    sftp_packet_ptr pkt = start_request(st, SSH_FXP_READ, req, 4 + handle->hstring.size() + 12, len);
    sftp_pkt_addstring(pkt.get(), handle->hstring);
    sftp_pkt_adduint64(pkt.get(), offset);
    sftp_pkt_adduint32(pkt.get(), len);
    sftp_send_packet(st, std::move(pkt));
    return req;
}

sftp_request* sftp_request_write(sftp_state* st, const sftp_handle* handle, uint64_t offset,
                                 const void* data, uint32_t len) {
    sftp_request* req;
    sftp_packet_ptr pkt =
        start_request(st, SSH_FXP_WRITE, req, 4 + handle->hstring.size() + 12 + size_t(len));
    sftp_pkt_addstring(pkt.get(), handle->hstring);
    sftp_pkt_adduint64(pkt.get(), offset);
    sftp_pkt_addstring(pkt.get(), data, len);
    req->write_bytes = len;
    st->writes_unanswered += len;
    sftp_send_packet(st, std::move(pkt));
    return req;
}

sftp_request* sftp_request_fstat(sftp_state* st, const sftp_handle* handle) {
    return send_string_request(st, SSH_FXP_FSTAT, handle->hstring);
}

sftp_request* sftp_request_setstat(sftp_state* st, const char* path, const sftp_attrs& attrs) {
    return send_string_request(st, SSH_FXP_SETSTAT, path, &attrs);
}

sftp_request* sftp_request_fsetstat(sftp_state* st, const sftp_handle* handle,
                                    const sftp_attrs& attrs) {
    return send_string_request(st, SSH_FXP_FSETSTAT, handle->hstring, &attrs);
}

sftp_request* sftp_request_readdir(sftp_state* st, const sftp_handle* handle) {
    return send_string_request(st, SSH_FXP_READDIR, handle->hstring);
}

sftp_request* sftp_request_remove(sftp_state* st, const char* path) {
    return send_string_request(st, SSH_FXP_REMOVE, path);
}

sftp_request* sftp_request_mkdir(sftp_state* st, const char* path) {
    const sftp_attrs none;  // attributes with no fields
    return send_string_request(st, SSH_FXP_MKDIR, path, &none);
}

sftp_request* sftp_request_rmdir(sftp_state* st, const char* path) {
    return send_string_request(st, SSH_FXP_RMDIR, path);
}

sftp_request* sftp_request_realpath(sftp_state* st, const char* path) {
    return send_string_request(st, SSH_FXP_REALPATH, path);
}

sftp_request* sftp_request_stat(sftp_state* st, const char* path) {
    return send_string_request(st, SSH_FXP_STAT, path);
}

sftp_request* sftp_request_rename(sftp_state* st, const char* oldpath, const char* newpath) {
    sftp_request* req;
    sftp_packet_ptr pkt =
        start_request(st, SSH_FXP_RENAME, req, 8 + std::strlen(oldpath) + std::strlen(newpath));
    sftp_pkt_addstring(pkt.get(), oldpath);
    sftp_pkt_addstring(pkt.get(), newpath);
    sftp_send_packet(st, std::move(pkt));
    return req;
}
