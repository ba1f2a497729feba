// The SSH-2 connection record and the calls the files of the SSH layer make
// of each other. Every resumable procedure keeps its resume point here.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bufchain.h"
#include "common/ssh_settings.h"
#include "common/wipe.h"
#include "keys/keyfile.h"
#include "ssh/identity.h"
#include "ssh/network.h"
#include "ssh/packet.h"

struct ssh_frontend;

namespace kv {
struct cipher_alg;
struct mac_alg;
struct comp_alg;
struct hash_alg;
struct kex_alg;
struct kex_family;
struct pubkey_alg;
struct key_format;
struct dh_ctx;
}
struct entropy_pool;
struct prompt_list;  // ui/prompts.h
struct ssh1_state;  // ssh/ssh1_state.h, SSH-1's own files only
struct ssh_transport;  // ssh/transport.h

// Compatibility flags (remote bugs).
enum : uint32_t {
    BUG_CHOKES_ON_SSH1_IGNORE = 0x01,
    BUG_SSH2_HMAC = 0x02,
    BUG_NEEDS_SSH1_PLAIN_PASSWORD = 0x04,
    BUG_CHOKES_ON_RSA = 0x08,
    BUG_SSH2_RSA_PADDING = 0x10,
    BUG_SSH2_DERIVEKEY = 0x20,
    BUG_SSH2_REKEY = 0x40,
    BUG_SSH2_PK_SESSIONID = 0x80,
};

// Connection states.
enum : int { SSH_STATE_PREPACKET = 0, SSH_STATE_BEFORE_SIZE = 1, SSH_STATE_INTERMED = 2,
             SSH_STATE_SESSION = 3, SSH_STATE_CLOSED = 4 };

// Message numbers.
enum : int {
    SSH2_MSG_DISCONNECT = 1, SSH2_MSG_IGNORE = 2, SSH2_MSG_UNIMPLEMENTED = 3, SSH2_MSG_DEBUG = 4,
    SSH2_MSG_SERVICE_REQUEST = 5, SSH2_MSG_SERVICE_ACCEPT = 6, SSH2_MSG_EXT_INFO = 7,
    SSH2_MSG_KEXINIT = 20, SSH2_MSG_NEWKEYS = 21,
    SSH2_MSG_KEXDH_INIT = 30, SSH2_MSG_KEXDH_REPLY = 31,
    SSH2_MSG_KEX_ECDH_INIT = 30, SSH2_MSG_KEX_ECDH_REPLY = 31,
    SSH2_MSG_KEX_DH_GEX_GROUP = 31, SSH2_MSG_KEX_DH_GEX_INIT = 32, SSH2_MSG_KEX_DH_GEX_REPLY = 33,
    SSH2_MSG_KEX_DH_GEX_REQUEST = 34,
    SSH2_MSG_USERAUTH_REQUEST = 50, SSH2_MSG_USERAUTH_FAILURE = 51, SSH2_MSG_USERAUTH_SUCCESS = 52,
    SSH2_MSG_USERAUTH_BANNER = 53, SSH2_MSG_USERAUTH_PK_OK = 60, SSH2_MSG_USERAUTH_INFO_REQUEST = 60,
    SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ = 60, SSH2_MSG_USERAUTH_INFO_RESPONSE = 61,
    SSH2_MSG_GLOBAL_REQUEST = 80, SSH2_MSG_REQUEST_SUCCESS = 81, SSH2_MSG_REQUEST_FAILURE = 82,
    SSH2_MSG_CHANNEL_OPEN = 90, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION = 91, SSH2_MSG_CHANNEL_OPEN_FAILURE = 92,
    SSH2_MSG_CHANNEL_WINDOW_ADJUST = 93, SSH2_MSG_CHANNEL_DATA = 94, SSH2_MSG_CHANNEL_EXTENDED_DATA = 95,
    SSH2_MSG_CHANNEL_EOF = 96, SSH2_MSG_CHANNEL_CLOSE = 97, SSH2_MSG_CHANNEL_REQUEST = 98,
    SSH2_MSG_CHANNEL_SUCCESS = 99, SSH2_MSG_CHANNEL_FAILURE = 100,
};

enum : int { SSH2_DISCONNECT_PROTOCOL_ERROR = 2, SSH2_DISCONNECT_AUTH_CANCELLED_BY_USER = 13,
             SSH2_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE = 14 };

// The session channel's receive window (the server may send this much
// ahead) where the settings name none, and the least one taken.
constexpr uint32_t ssh_channel_window = 2 * 1024 * 1024;
// The largest channel data packet either side sends: a whole READ reply of
// SFTP's largest size fits in one.
constexpr uint32_t ssh_channel_max_packet = 256 * 1024;
// Channel data waits in its channel's queue while the transport holds this
// much for the socket, so a small request of another channel goes out
// behind a packet or two, not behind a whole window of another's data.
constexpr size_t ssh_send_ahead = 64 * 1024;
// A channel holding no more than this (a request, a small reply) never waits
// for room.
constexpr size_t ssh_small_packet = 4096;
// Identification exchange bounds (RFC 4253 section 4.2).
constexpr size_t ssh_max_version_line = 255;
constexpr size_t ssh_max_preversion_bytes = 1024 * 1024;

using ssh_handler = void (*)(ssh_conn* c, ssh_packet* pkt);
// A row of a handler table: a message type and the handler that takes it.
struct ssh_handler_entry {
    int type;
    ssh_handler handler;
};

struct ssh_channel {
    uint32_t remote_id = 0;
    uint32_t local_id = 0;
    bool closing = false;  // we sent CHANNEL_CLOSE
    // 0 for the session channel; 1 and up for the extra channels that run
    // another instance of the same command (lanes), which carry data only
    // once the server has started it.
    uint32_t lane = 0;
    enum class stage : uint8_t { opening, starting, running } state = stage::running;
    bufchain output;
    uint32_t remote_window = 0;
    uint32_t remote_max_packet = 0;
    uint32_t local_window = 0;
};

// Authentication and connection resume points.
enum class auth_stage {
    none, wait_service, wait_connection_service, main_wait, wait_pk_ok, wait_ki, wait_password,
    wait_open_confirm, wait_command, session
};

// The connection record. Its transport part (`tp`, ssh/transport.h) is the
// socket, the identification parser, the packet layer, the key exchange and
// the keep-alive: only the transport's files see inside it, and the layers
// above reach it through the calls below ("The transport, for the layers
// above"). The rest belongs to the layers above the transport: user
// authentication, the channels and their windows, the session.
struct ssh_conn {
    ssh_conn();
    ~ssh_conn();
    ssh_conn(const ssh_conn&) = delete;
    ssh_conn& operator=(const ssh_conn&) = delete;

    // Read by every layer.
    ssh_frontend* frontend = nullptr;
    ssh_settings cfg{};
    int state = SSH_STATE_PREPACKET;
    int version = 0;  // 1 or 2 once the identification lines are through
    std::string host;  // as given by the user
    int port = 22;
    entropy_pool* pool = nullptr;

    const std::unique_ptr<ssh_transport> tp;

    // Authentication.
    auth_stage auth = auth_stage::none;
    std::string username;
    int attempt_type = 0;
    std::vector<uint8_t> publickey_blob;
    std::string publickey_algorithm, publickey_comment;
    bool publickey_encrypted = false;
    const kv::key_format* publickey_format = nullptr;
    // Formats that show no public half: the key, loaded before the offer.
    kv::user_key_ptr publickey_key;
    // Without a key file: the agent's keys and the identity files, offered
    // in turn; the current one is in the publickey_* fields.
    std::vector<ssh_identity> identities;
    size_t identity_next = 0;
    int identity_current = -1;
    bool key_offered = false;
    bool kbd_inter_refused = false;
    bool can_pubkey = false, can_passwd = false, can_keyb_inter = false;
    int access_denied = 0;
    int passphrase_attempts = 0;
    kv::secret_string password;
    bool password_change_seen = false;
    bool ki_responded = false;
    bufchain banner;

    // Channels and the session.
    std::vector<std::unique_ptr<ssh_channel>> channels;
    ssh_channel* mainchan = nullptr;
    std::unique_ptr<ssh_channel> pending_channel;  // opened, not yet confirmed
    size_t next_channel = 0;  // the channel whose data goes next (round robin)
    // Called by the transport when its send backlog may have room again.
    void (*send_room)(ssh_conn* c) = nullptr;
    int exitcode = -1;
    bool close_expected = false;
    bool clean_exit = false;
    bool send_ok = false;
    bool eof_needed = false;
    bool fallback_in_use = false;

    // SSH-1 only (its login and session, ssh/ssh1_state.h); null on an
    // SSH-2 connection.
    ssh1_state* v1 = nullptr;
};

// Log helpers: the event log of the front end.
void ssh_logevent(ssh_conn* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The one fatal path: close, log, report to the front end.
void bombout(ssh_conn* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool ssh_closed(const ssh_conn* c);
void ssh_terminate(ssh_conn* c, const char* local_reason, const char* message, int code, bool clean);
void ssh_freeze(ssh_conn* c, bool frozen);
// Shows text to the user (the diagnostic log in this system).
void ssh_show(ssh_conn* c, const char* text);
uint8_t ssh_random_byte(ssh_conn* c);

// The transport, for the layers above (transport.cpp). Besides these: the
// packet sends and queue of ssh/packet.h, ssh_install_handlers, bombout,
// ssh_terminate, ssh_freeze and the settings in cfg.
//
// Connects the socket to addr (the owner's calls get its events); null on
// success, else the socket's error text.
[[nodiscard]] const char* ssh_transport_connect(ssh_conn* c, sk_address* addr, bool nodelay, bool keepalive,
                                                const sk_owner& owner);
// The socket is open.
bool ssh_socket_open(const ssh_conn* c);
// Closes the socket; false when there was none.
bool ssh_socket_close(ssh_conn* c);
// The server's compatibility flags (BUG_*), from its identification line.
uint32_t ssh_remote_bugs(const ssh_conn* c);
// The SSH-2 session identifier: empty before the first key exchange ends.
std::span<const uint8_t> ssh2_session_id(const ssh_conn* c);
// The server's signature algorithms (EXT_INFO "server-sig-algs"); empty when none came.
const std::string& ssh2_server_sig_algs(const ssh_conn* c);

// Version exchange (version.cpp).
int ssh_receive_bytes(ssh_conn* c, const uint8_t* data, size_t len);
int ssh_version_compare(const char* a, const char* b);
uint32_t ssh_detect_server_bugs(ssh_conn* c, const char* line);
void ssh_fix_verstring(std::string& line);
extern const char ssh_software_version[];

// Dispatch (dispatch.cpp).
void ssh_install_handlers(ssh_conn* c, std::span<const ssh_handler_entry> table);
void ssh2_install_dispatch(ssh_conn* c);
void ssh2_dispatch(ssh_conn* c, ssh_packet* pkt);
void ssh2_unimplemented(ssh_conn* c, ssh_packet* pkt);

// Key exchange (kex.cpp).
// Returns 1 when the packet is not the transport's; pkt null starts it.
int do_ssh2_transport(ssh_conn* c, const char* reason, ssh_packet* pkt);
void ssh2_rekey_timer(void* ctx, uint32_t now);

// Authentication and connection (userauth.cpp, channel.cpp).
void do_ssh2_authconn(ssh_conn* c, ssh_packet* pkt);
void ssh2_start_session(ssh_conn* c);
// Keep-alive (cfg.idle_ping_seconds, cfg.keepalive_max): started once the
// session is open, told of every packet from the server, stopped before the
// connection is freed.
void ssh2_keepalive_start(ssh_conn* c);
void ssh2_keepalive_heard(ssh_conn* c);
void ssh2_keepalive_stop(ssh_conn* c);
void ssh2_channel_command_reply(ssh_conn* c, ssh_packet* pkt);
void ssh2_channel_open_reply(ssh_conn* c, ssh_packet* pkt);
void ssh2_channel_send_data(ssh_conn* c, const void* data, size_t len);
// Packs the channels' queued data into packets, one packet per channel in
// turn, while the transport's backlog is below ssh_send_ahead; a channel
// holding up to ssh_small_packet goes at once. A front end that drains elsewhere
// (ssh_frontend::drains_elsewhere) leaves the rest to that thread.
void ssh2_channels_pump(ssh_conn* c);
// All the channel's data its window allows, backlog or not: before its EOF
// or CLOSE.
void ssh2_channel_drain(ssh_conn* c, ssh_channel* ch);
void ssh2_channels_free(ssh_conn* c);
// Lanes: `count` more session channels running the session's command, for
// lanes 1 to count; once the session runs.
void ssh2_open_lanes(ssh_conn* c, int count);
// 1 when the lane runs, 0 while it starts, -1 when there is none (refused,
// closed or never opened).
int ssh2_lane_state(const ssh_conn* c, int lane);
// Data for a running lane: false when there is none.
bool ssh2_lane_send(ssh_conn* c, int lane, const void* data, size_t len);

// Shared by both protocols (login_shared.cpp). The questions return false
// when the user gave no answer.
[[nodiscard]] bool ssh_ask(ssh_conn* c, prompt_list& list);
// The user name from the settings, else asked; false once the connection ended.
[[nodiscard]] bool ssh_get_username(ssh_conn* c);
[[nodiscard]] bool ssh_ask_passphrase(ssh_conn* c, const std::string& comment, size_t answer_size, kv::secret_string& out);
[[nodiscard]] bool ssh_ask_password(ssh_conn* c, size_t answer_size, kv::secret_string& out);
// Logs the key file being read; false (and said why) unless it is of wanted_type.
[[nodiscard]] bool ssh_key_file_usable(ssh_conn* c, int wanted_type);
// Logs and shows that the key file, of this key_file_type, cannot be used.
void ssh_key_file_refused(ssh_conn* c, int type);
// A cause of a refused login or host key, in words for the mount's error
// message: logged, shown, and handed to the front end.
void ssh_refusal(ssh_conn* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A message of at most 511 bytes.
std::string ssh_vformat(const char* fmt, va_list ap);
// The same, only kept for the message (what was logged already says it).
void ssh_login_refusal(ssh_conn* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Logs and shows why the key file's public part did not load.
void ssh_key_load_failed(ssh_conn* c, const char* error);
// True when name is an entry of the comma-separated list.
bool ssh_in_namelist(std::string_view name, std::string_view list);
// The command runs: data may flow, and an EOF asked for early leaves now.
void ssh_session_running(ssh_conn* c);
// End of input (back-end special 12): held until the session runs.
void ssh_send_eof(ssh_conn* c);

// Close sequence (backend.cpp).
bool ssh_do_close(ssh_conn* c, bool notify_exit);
