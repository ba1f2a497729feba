// The SFTP v3 client: requests, the table of outstanding requests, and the
// reply parsers.
//
// Every request is used in four steps: a builder sends it and returns its
// record (owned by the table while outstanding); the caller registers it;
// sftp_receive_packet + sftp_match_reply take the next reply off the stream
// and hand back the record it answers (ownership passes to the caller); the
// parser for the kind of request consumes both packet and record.
//
// Results follow the layer's rule: an sftp_result (or sftp_result_of, which
// carries the object a reply brings) of 1, 0 or -1, with the failure in it
// and in sftp_error_text/sftp_error_type: the status code of the
// caller's last status reply, or -1 for every failure that is not a status
// from the server (a lost stream, a malformed or unexpected reply), which the
// connection treats as broken. Many threads share one state, each under the
// connection's lock but letting it go while it waits: the error each reads
// is its own request's, never another caller's. Only a broken stream is the
// whole connection's (sftp_broken).
//
// The byte stream is reached only through the state's sftp_stream, which the
// owner of the connection sets up.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/extensions.h"
#include "sftp/flow.h"
#include "sftp/packet.h"
#include "sftp/wildcard.h"

struct tree234;

// The byte stream under the SFTP layer: the one way out of this layer. The
// plug-in's connection context implements it over the SSH channel
// (frontend_send, frontend_receive, ...); tests over pipes or a script.
struct sftp_stream {
    // Hands the bytes to the stream; 1, or 0 when it cannot take them.
    virtual int send(const void* data, size_t len) = 0;
    // Blocks until len bytes are in buf: 1, or 0 when the session ended or
    // the network failed.
    virtual int receive(void* buf, size_t len) = 0;
    // Whether another thread reads the stream and files every reply on its
    // request (sftp_file_reply); a request then waits in wait_reply instead
    // of receiving itself.
    virtual bool stream_owned() = 0;
    // Waits until more replies are filed: 1 to look again, 0 when the
    // connection is ending or gone, -1 when the waiting caller was interrupted.
    virtual int wait_reply() = 0;

protected:
    ~sftp_stream() = default;
};

// One outstanding request. `type` is the request's packet type, so a parser
// can tell an OPEN from an OPENDIR and the reader can refuse a reply of the
// wrong kind.
struct sftp_request {
    uint32_t id = 0;
    uint32_t registered = 0;
    uint8_t type = 0;
    void* userdata = nullptr;
    // A reply that arrived while another request was awaited, kept until its
    // own caller takes it.
    sftp_packet_ptr reply;
    // Nobody will take the reply: it is dropped with the record on arrival.
    bool abandoned = false;
    // A WRITE's data bytes, counted in the state's writes_unanswered until
    // its reply is in.
    uint32_t write_bytes = 0;
    // For the connection's measures (sftp/flow.h).
    sftp_flow::clock::time_point sent{};
    uint64_t delivered_at_send = 0;
    uint32_t read_length = 0;
};
using sftp_request_ptr = std::unique_ptr<sftp_request>;

// The error type of a request whose caller stopped waiting for it (the
// connection goes on; the reply is dropped when it comes).
constexpr int32_t SFTP_ERROR_INTERRUPTED = -2;

// Per connection: the connection context owns one and sets its stream.
struct sftp_state {
    sftp_stream* stream = nullptr;
    // Outstanding requests ordered by identifier; created on first use and
    // dropped with every connection, so identifiers restart at 256.
    tree234* requests = nullptr;
    // The next identifier to hand out. Identifiers run on rather than being
    // reused at once, so a late or repeated reply cannot be taken for the
    // answer to a newer request.
    uint32_t next_id = 256;
    // Raised whenever the table is dropped: a record kept by a caller is
    // valid only while the epoch it was made in lasts.
    uint32_t epoch = 0;
    // Data bytes of the WRITEs sent and not yet answered: what the
    // connection may still hold of them in its buffers.
    uint64_t writes_unanswered = 0;
    // The failure that broke the stream (error type -1), for every caller:
    // null while it is sound. Cleared when the table is dropped or a new
    // session starts. Set by callers and by the thread reading the stream.
    std::atomic<const char*> broken{nullptr};
    // What the server's VERSION announced; filled by sftp_start.
    sftp_extension_table extensions;
    // Round trip, delivery rate and READ bytes in flight.
    sftp_flow flow;

    sftp_state() = default;
    explicit sftp_state(sftp_stream* s) : stream(s) {}
    ~sftp_state();
    sftp_state(const sftp_state&) = delete;
    sftp_state& operator=(const sftp_state&) = delete;

    // The calling thread's result on this state; type -1 also marks the
    // stream broken.
    void set_error(int32_t type, const char* text);
    // The caller's result alone: a failure that says nothing of this stream
    // (its connection ended before, and another may be running now).
    void note_error(int32_t type, const char* text);
};

// What one request came to, for the caller that made it: the parser's
// result as each documents it (`rc`: 1, 0 or -1, or a byte count) and, when
// it did not succeed, the error type and text it met. Kept by value, it
// stays as it was whatever the caller or any other asks next; it reads as
// its `rc` where an int is wanted.
struct [[nodiscard]] sftp_result {
    int rc = -1;
    int32_t type = 0;
    const char* text = "";
    operator int() const { return rc; }
    bool lost() const { return type == -1; }
};
// A parser's result `rc` for this caller: success carries no error, any
// other the calling thread's last one on the state.
sftp_result sftp_outcome(const sftp_state* st, int rc, bool succeeded);

// The result of a reply that brings an object (a handle, names, a path):
// rc 1 with the object in `value`; else rc 0 (the server refused, or its
// reply made no sense) or -1 (no reply: the stream broke, or the caller
// stopped waiting), `value` empty and the error beside it. As a condition it
// asks whether the object came (never mistake -1 for success).
template <class T>
struct [[nodiscard]] sftp_result_of : sftp_result {
    T value{};
    bool ok() const { return rc == 1; }
    explicit operator bool() const { return ok(); }
};
// A failed object reply for this caller: rc -1 when no reply came or the
// stream broke, else 0, with the calling thread's last error.
template <class T>
sftp_result_of<T> sftp_failed_of(const sftp_state* st, bool got_reply) {
    sftp_result_of<T> r;
    static_cast<sftp_result&>(r) = sftp_outcome(st, 0, false);
    if (!got_reply || r.lost()) r.rc = -1;
    return r;
}

// A handle as the server gave it (any bytes; hstring.c_str() has the zero
// byte appended).
struct sftp_handle {
    std::string hstring;
    uint32_t hlen() const { return uint32_t(hstring.size()); }
};
using sftp_handle_ptr = std::unique_ptr<sftp_handle>;

// Entries of one NAME reply. Copying an entry copies both texts.
struct sftp_name {
    std::string filename;
    std::string longname;
    sftp_attrs attrs;
};
struct sftp_names {
    std::vector<sftp_name> names;
    // Entries left out for a name no local file can have; a reply of only
    // such entries is not the end of the listing.
    uint32_t skipped = 0;
    // The reply's length, for the listing limits.
    size_t bytes = 0;
    uint32_t nnames() const { return uint32_t(names.size()); }
};
using sftp_names_ptr = std::unique_ptr<sftp_names>;

// The calling thread's last result on this state: its error text and type
// (0 and "" before any failure, or after sftp_clear_error).
const char* sftp_error_text(const sftp_state* st);
int32_t sftp_error_type(const sftp_state* st);
// Forgets the calling thread's last result, as each operation starts.
void sftp_clear_error();
// Whether the stream broke (some caller met error type -1 on it), and why.
inline bool sftp_broken(const sftp_state* st) { return st->broken.load() != nullptr; }
inline const char* sftp_broken_text(const sftp_state* st) {
    const char* t = st->broken.load();
    return t ? t : "";
}

// Transport. Sending writes length and bytes in one frontend_send and always
// reports 1. Receiving gives none when the stream fails, for a length of 0,
// for a length above SFTP_MAX_PACKET_LENGTH (nothing is allocated) or when
// memory runs out.
int sftp_send_packet(sftp_state* st, sftp_packet_ptr pkt);
[[nodiscard]] sftp_packet_ptr sftp_receive_packet(sftp_state* st);

// The next free identifier from 256 up, wrapping back to 256 after 2^32 - 1.
// The record is in the table, not yet registered.
sftp_request* sftp_alloc_request(sftp_state* st);

// Builders: each allocates a record, sends the packet and returns the record.
sftp_request* sftp_request_open(sftp_state* st, const char* path, uint32_t flags,
                                const sftp_attrs& attrs);
sftp_request* sftp_request_opendir(sftp_state* st, const char* path);
// The handle is freed once the packet is sent.
sftp_request* sftp_request_close(sftp_state* st, sftp_handle_ptr handle);
sftp_request* sftp_request_read(sftp_state* st, const sftp_handle* handle, uint64_t offset,
                                uint32_t len);
sftp_request* sftp_request_write(sftp_state* st, const sftp_handle* handle, uint64_t offset,
                                 const void* data, uint32_t len);
sftp_request* sftp_request_fstat(sftp_state* st, const sftp_handle* handle);
sftp_request* sftp_request_setstat(sftp_state* st, const char* path, const sftp_attrs& attrs);
sftp_request* sftp_request_fsetstat(sftp_state* st, const sftp_handle* handle,
                                    const sftp_attrs& attrs);
sftp_request* sftp_request_readdir(sftp_state* st, const sftp_handle* handle);
sftp_request* sftp_request_remove(sftp_state* st, const char* path);
sftp_request* sftp_request_mkdir(sftp_state* st, const char* path);
sftp_request* sftp_request_rmdir(sftp_state* st, const char* path);
sftp_request* sftp_request_realpath(sftp_state* st, const char* path);
sftp_request* sftp_request_stat(sftp_state* st, const char* path);
sftp_request* sftp_request_rename(sftp_state* st, const char* oldpath, const char* newpath);

void sftp_request_register(sftp_request* req);

// For builders outside this file: allocates the record and starts the packet
// with type and identifier; the caller appends the body and sends it.
sftp_packet_ptr sftp_begin_request(sftp_state* st, uint8_t type, sftp_request*& req, size_t payload_hint);

// Takes the record the packet answers out of the table. None when there is
// no packet or no identifier in it ("did not receive a valid SFTP packet\n",
// the packet stays with the caller), or when the identifier is not an
// outstanding registered request ("request ID mismatch\n", the packet is
// discarded: pkt becomes none). Error type -1 in both cases.
[[nodiscard]] sftp_request_ptr sftp_match_reply(sftp_state* st, sftp_packet_ptr& pkt);

// A reply and the record it answers, as the parsers take them.
struct sftp_reply {
    sftp_packet_ptr pkt;
    sftp_request_ptr req;
};

// Registers the request and reads the stream until its own reply is there,
// in whatever order the server answers. Replies to other outstanding
// requests wait on their records. A reply with an unknown identifier, a
// second reply to one request, or a reply of a type its request cannot have
// is logged as a protocol error and discarded; a reply of the wrong type
// answers its request with status SSH_FX_BAD_MESSAGE, so only that request
// fails, and of two replies the first stands. A lost stream gives no packet
// and no record, with error type -1. Where the stream is owned by another
// thread (frontend_stream_owned) the wait is for that thread to file the
// reply: a connection that ends meanwhile is error type -1 too, an
// interrupted caller SFTP_ERROR_INTERRUPTED (its request abandoned).
[[nodiscard]] sftp_reply sftp_await_reply(sftp_state* st, sftp_request* req);
// The same, but an interrupted caller leaves the request outstanding: a
// later wait takes its reply (a write whose status must not be lost).
[[nodiscard]] sftp_reply sftp_await_reply_kept(sftp_state* st, sftp_request* req);
// Files one received packet on the record it answers (what
// sftp_await_reply does with each packet it reads itself).
void sftp_file_reply(sftp_state* st, sftp_packet_ptr pkt);
// Whether the request's reply has already arrived (taking it will not wait).
bool sftp_reply_arrived(const sftp_request* req);
// The caller will not take the reply: the record goes as soon as the reply
// is in (at once when it already is). A handle the reply of an abandoned
// OPEN or OPENDIR brings is closed.
void sftp_abandon_request(sftp_state* st, sftp_request* req);

// Parsers: each consumes the packet (none after a failed receive) and the
// request record (none allowed).
// close, mkdir, rmdir, remove, rename, setstat, fsetstat: 1 for status OK,
// 0 for any other reply, -1 without a packet.
sftp_result sftp_reply_status(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req);
// write: 1 when the error type afterwards is 0, 0 otherwise, -1 without a packet.
sftp_result sftp_reply_write(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req);
// open, opendir: the new handle.
sftp_result_of<sftp_handle_ptr> sftp_reply_handle(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req);
// stat, fstat: 1 with *attrs filled; 0 for any other reply (a status of 0
// too); -1 without a packet.
sftp_result sftp_reply_attrs(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req, sftp_attrs* attrs);
// read: bytes copied into buffer (at most len), or -1 on any failure, every
// status reply included (end of file is -1 with error type 1).
sftp_result sftp_reply_data(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req, void* buffer,
                                  uint32_t len);
// The same check without the copy: *data points into the packet, which the
// caller keeps for as long as it uses the bytes.
sftp_result sftp_reply_data_view(sftp_state* st, sftp_packet* pkt, uint32_t len, std::string_view* data);
// A listing that goes past either bound is cut (a server that never sends
// end of file must not fill memory).
constexpr uint64_t SFTP_MAX_LISTING_ENTRIES = 1000000;
constexpr uint64_t SFTP_MAX_LISTING_BYTES = uint64_t(256) << 20;
struct sftp_listing_count {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    // Counts one reply; false once the listing is past a bound.
    bool add(const sftp_names& n) {
        entries += n.nnames() + n.skipped;
        bytes += n.bytes;
        return entries <= SFTP_MAX_LISTING_ENTRIES && bytes <= SFTP_MAX_LISTING_BYTES;
    }
};

// readdir: the entries (end of file is rc 0 with error type 1). Names
// holding NUL or '/' are logged and counted in `skipped`, not returned.
sftp_result_of<sftp_names_ptr> sftp_reply_names(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req);
// realpath: the single entry's file name.
sftp_result_of<std::string> sftp_reply_realpath(sftp_state* st, sftp_packet_ptr pkt, sftp_request_ptr req);

// INIT with version 3, one VERSION reply: 1, or 0 with error type -1.
// Then the server's limits where it offers them.
sftp_result sftp_start(sftp_state* st);
// The two halves of the exchange, for starting several sessions at once:
// INIT sent; the VERSION reply read and its extensions kept (1, or 0 with
// error type -1). No limits asked for.
void sftp_send_init(sftp_state* st);
sftp_result sftp_take_version(sftp_state* st);

// Frees every outstanding record and the table; the next request starts a new
// table at 256.
void sftp_drop_requests(sftp_state* st);
