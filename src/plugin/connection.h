// The connection context: one per resource, embedded in it, holding the one
// SSH connection with its SFTP session. It holds the front end the SSH layer
// calls and the stream the SFTP layer speaks over (ssh/frontend.h,
// sftp/sftp.h), both made of the front-end hooks (ui/frontend.h). A log-off
// frees everything of the
// connection but the credential cache and the time-out count (and the
// resource's resolved default directory).
#pragma once
#include <sys/select.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "crypto/random_pool.h"
#include "plugin/failure.h"
#include "plugin/file_pipeline.h"
#include "sftp/sftp.h"
#include "ssh/backend.h"
#include "ssh/frontend.h"
#include "ui/frontend.h"
#include "ui/prompt_source.h"

class SftpResource;
struct ssh_settings;
struct tree234;
struct fd_watch_registry;

// Bytes of the SFTP stream between frontend_deliver and frontend_receive.
struct sftp_receive_state {
    bool started = false;             // a receive has run on this connection
    unsigned char* target = nullptr;  // where the waiting receive wants bytes
    size_t wanted = 0;
    unsigned char* pending = nullptr;  // bytes that arrived while nobody waited
    size_t start = 0;                  // the first held byte in pending
    size_t held = 0;
    size_t capacity = 0;
    // The reply the owner fills in place: once its length has come, the
    // bytes held go into its own buffer and the rest is delivered straight
    // there (target and wanted), not through `pending`.
    sftp_buffer reply;
    size_t reply_length = 0;
};

// What the SSH layer calls: the connection's front-end hooks.
struct plugin_frontend final : ssh_frontend {
    connection_context* ctx;
    explicit plugin_frontend(connection_context* c) : ctx(c) {}
    int deliver(int is_stderr, const void* data, size_t len) override;
    int deliver_on(unsigned lane, int is_stderr, const void* data, size_t len) override;
    void log_event(const char* text) override;
    void connection_fatal(const char* text) override;
    void connection_failed(const char* cause, const char* detail, int final) override;
    void user_abandoned() override;
    void login_refusal(const char* cause) override;
    void host_key_refusal(const char* cause) override;
    int answer_prompts(prompt_list* list) override;
    char pop_up(const char* console_text, const char* dialog_text, const char* title,
                const char* accepted) override;
    entropy_pool* random_pool() override;
    fd_watch_registry* fd_watch() override;
    uint32_t tick_ms() override;
    uint32_t timer_schedule(int ticks, timer_fn fn, void* timer_ctx) override;
    void timer_forget_context(void* timer_ctx) override;
    void unlocked(void (*fn)(void* arg), void* arg) override;
    bool drains_elsewhere() override;
};

// What answers a question before the user: the resource's credential cache
// and mount options.
struct plugin_prompt_source final : prompt_source {
    connection_context* ctx;
    explicit plugin_prompt_source(connection_context* c) : ctx(c) {}
    bool has_resource() override;
    credential_cache* credentials() override;
    bool mount_option(const char* key, kv::secret_string& out) override;
};

// What the SFTP layer speaks over: frontend_send and frontend_receive.
struct plugin_sftp_stream final : sftp_stream {
    connection_context* ctx;
    unsigned lane = 0;  // the channel: 0 the session's, 1 and up a lane's
    explicit plugin_sftp_stream(connection_context* c = nullptr, unsigned on_lane = 0) : ctx(c), lane(on_lane) {}
    int send(const void* data, size_t len) override;
    int receive(void* buf, size_t len) override;
    bool stream_owned() override;
    int wait_reply() override;
};

// A further SFTP channel of the connection (a lane): its own server
// process, byte stream and request table.
struct sftp_lane {
    plugin_sftp_stream stream;
    sftp_state sftp;
    sftp_receive_state receive;
};

struct connection_context {
    SftpResource* resource = nullptr;
    // Handed to the back end's init and to the SFTP state.
    plugin_frontend frontend{this};
    plugin_prompt_source prompts{this};
    plugin_sftp_stream stream{this};
    // The SFTP layer's state; its error text and type are the connection's.
    sftp_state sftp;
    char* current_dir = nullptr;  // copy of the home directory
    char* home_dir = nullptr;     // what the server made of "."
    const backend_alg* backend = nullptr;  // none while not connected
    void* backend_handle = nullptr;
    ssh_settings* settings = nullptr;
    sftp_receive_state receive;
    // Lane k (1 and up) is lanes[k - 1]. lanes_up of them, from lane 1,
    // started with the session and take requests; they end with it.
    sftp_lane lanes[max_channels - 1];
    int lanes_up = 0;
    // The session channel is the metadata channel: names, attributes,
    // listings and small files; the data of open files past their first
    // stripe goes on the lanes (plugin/file_transfer.cpp).
    bool metadata_lane = false;
    // The round trip measured when the session started, in milliseconds.
    double round_trip_ms = 0;
    entropy_pool random_pool{};
    // Timer queue: due timers by time, live contexts by address, and the
    // queue's current time.
    tree234* timers = nullptr;
    tree234* timer_contexts = nullptr;
    uint32_t timer_now = 0;
    fd_watch_registry* socket_registry = nullptr;
    tree234* socket_list = nullptr;
    int32_t user_abandoned = 0;
    // Why the last login was refused (frontend_login_refusal); empty when
    // nothing was said.
    char refusal[320] = "";
    credential_cache credentials{};
    connection_failure_record failure;  // why the last set-up failed
    // The server could not resolve the default directory (the root then
    // stands for the server's "/"): its error text, empty otherwise.
    char default_dir_error[128] = "";
    char last_event[512] = "";          // the last event logged, so a fatal text is not logged twice
    int32_t timeout_count = 0;  // set-up time-outs so far, never reset
    // Raised by every successful connection: a file handle belongs to the
    // session it was opened in.
    uint32_t session = 0;
    // While LogOff waits for the server to end the session: the tick by
    // which it gives up.
    bool logoff_wait = false;
    uint32_t logoff_deadline = 0;
    // The transfer pipeline's limits (read at every connection) and the
    // bytes all files' read-ahead holds or asks for in this session.
    transfer_limits limits;
    uint64_t readahead_queued = 0;
    // Descriptor array of the pump, grown to the socket count + 16.
    int* pump_fds = nullptr;
    int pump_fds_size = 0;

    // The connection's lock. An operation holds it from PreOp to PostOp and
    // the owner thread while it works, but nobody holds it across a round
    // trip: an operation releases it while it waits for its reply, the owner
    // while it waits on the sockets.
    std::mutex lock;
    // Raised after every round of the owner (replies filed, the connection
    // gone) and by an interrupt: waiting operations look again.
    std::condition_variable changed;
    // The owner thread: once a connection is up (stream_owned) it alone runs
    // the pump, the timers and the SFTP reader, idle or not.
    std::thread owner;
    std::condition_variable owner_work;  // a connection is up, or the owner is to stop
    bool owner_stop = false;
    bool stream_owned = false;
    // A log-off is ending the connection: waits end at once.
    bool closing = false;
    // An operation is connecting (in its PreOp): it lets the lock go while
    // it waits on the sockets, and other operations wait for it. A log-off
    // ends that connect (connect_abort; connect_wake_fd breaks its wait) and counts
    // it in connects_ended, so the operations waiting for it fail too; the
    // caller's interrupt ends it as well.
    bool connecting = false;
    bool connect_abort = false;
    uint64_t connects_started = 0, connects_ended = 0;
    // The owner found the connection gone: waits end (replies filed before
    // are still taken) and the next operation frees what is left.
    bool dead = false;
    // Breaks the owner's select when an operation sent something or set a
    // timer (the descriptors and time-out it waits with are stale then).
    int wake_fd = -1;
    bool owner_selecting = false;
    bool wake_pending = false;
    // Breaks the select of an operation that connects. Not wake_fd: the
    // owner may still wait in a select of the ended connection, and only
    // its wake brings it to the new one.
    int connect_wake_fd = -1;
    uint64_t owner_rounds = 0;  // rounds of the owner so far
    // The owner is opening a received packet without the lock (the SSH
    // layer's unlocked step): the back end must not be freed meanwhile.
    bool owner_unlocked = false;
    bool unlocked_waited = false;  // somebody waits on `changed` for that to end

    connection_context();
    ~connection_context();
    connection_context(const connection_context&) = delete;
    connection_context& operator=(const connection_context&) = delete;
};

// One wait for network events and their dispatch: negative on failure,
// 1 when descriptor 0 was readable, otherwise 0.
int network_pump(connection_context* ctx);
// Breaks the wait of an operation that connects (or of the owner).
void pump_wake(connection_context* ctx);
// The connect under way was given up: a log-off ended it, or the
// connecting caller was interrupted.
bool connect_given_up(const connection_context* ctx);

// Runs the due timers at now: 1 with *next set when one is still pending,
// 0 when none is.
int timer_run_due(connection_context* ctx, uint32_t now, uint32_t* next);
// Frees the timer queue.
void timer_free_all(connection_context* ctx);
// The timer queue of the connection (wrapping 32-bit millisecond ticks).
uint32_t timer_schedule(connection_context* ctx, int ticks, timer_fn fn, void* timer_ctx);
void timer_forget_context(connection_context* ctx, void* timer_ctx);

// The back end the frame connects with: ssh_backend, unless a test chose
// another (process-wide; nullptr restores the default).
void set_backend_for_tests(const backend_alg* backend);
const backend_alg* plugin_backend();

// The owner thread of the resource's connection (plugin/owner.cpp).
void owner_start(connection_context* ctx);
void owner_stop(connection_context* ctx);
// A connection is up: the owner takes the stream over. Called with the lock held.
void owner_take_stream(connection_context* ctx);
// Breaks the owner's wait on the sockets; called with the lock held.
void owner_wake(connection_context* ctx);
// Waits for the owner's next round, a log-off or an interrupt, with the
// lock held on entry and on return and released meanwhile; false once the
// deadline has passed.
bool owner_wait_round(connection_context* ctx, std::chrono::steady_clock::time_point deadline);
// Whether the caller of the calling thread's operation has given up on it
// (plugin/resource.cpp).
bool operation_interrupted();

// Descriptors and readiness the pump waits for: negative when select cannot
// watch them, else their count, in ctx->pump_fds.
int pump_collect(connection_context* ctx, fd_set* rset, fd_set* wset, fd_set* xset, int* maxfd);
// Hands the events of one select round to the descriptors' owners; true
// when descriptor 0 was readable.
bool pump_dispatch(connection_context* ctx, const int* fds, int n, fd_set* rset, fd_set* wset, fd_set* xset);

// Empties the SFTP receive states so that the next connection starts afresh.
void receive_state_clear(connection_context* ctx);
// Takes n held bytes off the front of the pending buffer.
void pending_consume(sftp_receive_state& rs, size_t n);
// The SFTP session of channel `lane` (0: the session channel; 1 and up: a
// lane, which must be below lanes_up + 1).
inline sftp_state* channel_sftp(connection_context* ctx, int lane) {
    return lane ? &ctx->lanes[lane - 1].sftp : &ctx->sftp;
}
inline sftp_receive_state* channel_receive(connection_context* ctx, int lane) {
    return lane ? &ctx->lanes[lane - 1].receive : &ctx->receive;
}
// Starts the lanes the `channels` and `metadata_channel` limits ask for, on
// a connection whose session has started; those that do not start are left
// out (logged), and without any the session channel carries everything.
void start_lanes(connection_context* ctx);
// Every lane's requests dropped and its stream emptied.
void lanes_drop(connection_context* ctx);
