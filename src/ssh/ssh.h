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
struct ssh1_state;  // ssh/ssh1.h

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

// Key exchange resume points.
enum class kex_stage { none, wait_kexinit, skip_guess, wait_group, wait_reply, wait_newkeys, idle };
// Authentication and connection resume points.
enum class auth_stage {
    none, wait_service, wait_connection_service, main_wait, wait_pk_ok, wait_ki, wait_password,
    wait_open_confirm, wait_command, session
};

// A cipher, MAC or compressor context of one direction.
struct ssh_direction {
    const kv::cipher_alg* cipher = nullptr;
    void* cipher_ctx = nullptr;
    const kv::mac_alg* mac = nullptr;
    void* mac_ctx = nullptr;
    const kv::comp_alg* comp = nullptr;
    void* comp_ctx = nullptr;
    bool comp_is_decompressor = false;
    bool comp_waiting = false;  // delayed compression before user authentication
};

struct ssh_conn {
    ssh_frontend* frontend = nullptr;
    ssh_settings cfg{};
    sk_socket* s = nullptr;
    int state = SSH_STATE_PREPACKET;
    int version = 0;
    uint32_t remote_bugs = 0;
    std::string client_version, server_version;
    bool frozen = false;
    bufchain queued_input;
    std::string host;  // as given by the user
    int port = 22;
    entropy_pool* pool = nullptr;

    // Identification line parser.
    int vs_state = 0;
    std::string vs_line;
    std::string vs_proto;
    size_t vs_seen = 0;  // bytes before the line, for the pre-version bound
    bool vs_done = false;

    // Packet layer.
    ssh_direction out, in;
    uint32_t out_seq = 0, in_seq = 0;
    bool queueing = false;
    std::vector<packet_ptr> queue;
    kv::secret_bytes deferred;
    size_t deferred_wire = 0;
    uint64_t bytes_sent = 0, bytes_received = 0;
    bool authenticated = false;  // user authentication succeeded: delayed compression runs
    ssh_handler dispatch[256] = {};
    // Reader resume point.
    int rd_stage = 0;
    packet_ptr rd_pkt;
    size_t rd_have = 0, rd_need = 0, rd_block = 8, rd_maclen = 0;
    uint32_t rd_packet_len = 0;

    // Key exchange.
    kex_stage kex = kex_stage::none;
    bool kex_in_progress = false;
    std::vector<const kv::kex_family*> kex_prefs;
    std::vector<const kv::cipher_alg*> cipher_prefs;
    std::vector<const kv::mac_alg*> mac_prefs;
    std::vector<const kv::pubkey_alg*> hostkey_prefs;
    const kv::comp_alg* preferred_comp = nullptr;
    const kv::kex_alg* kex_alg = nullptr;
    const kv::pubkey_alg* hostkey_alg = nullptr;
    const kv::cipher_alg *cs_cipher = nullptr, *sc_cipher = nullptr;
    const kv::mac_alg *cs_mac = nullptr, *sc_mac = nullptr;
    const kv::comp_alg *cs_comp = nullptr, *sc_comp = nullptr;
    kv::secret_bytes client_kexinit;
    kv::wire_writer exhash;  // exchange hash input, hashed once complete
    uint8_t exchange_hash[64] = {};
    size_t exchange_hash_len = 0;
    uint8_t session_id[64] = {};
    size_t session_id_len = 0;
    int nbits = 0, pbits = 0;
    kv::dh_ctx* dh = nullptr;
    void* ecdh_key = nullptr;  // the kex_alg's ecdh_alg key of the running exchange
    // K as the exchange hash takes it (an mpint, or a string for hybrid KEMs),
    // until the new keys are in.
    kv::secret_bytes kex_K;
    int kex_init_msg = 0, kex_reply_msg = 0;
    bool ignore_next = false;
    bool first_kex_done = false;
    bool strict_kex = false;  // kex-strict-*-v00@openssh.com agreed in the first exchange
    bool auth_started = false;
    uint32_t next_rekey = 0;
    // Keep-alive: when the server was last heard from, the probes sent since,
    // and when the timer next looks. The record is the timer's context, so
    // clearing the rekey timer (whose context is the connection) leaves it.
    struct keepalive_state {
        ssh_conn* conn = nullptr;
        uint32_t last_heard = 0;
        int probes = 0;
        uint32_t next = 0;
    } keepalive;
    uint64_t max_data_size = 0;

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
    std::string server_sig_algs;  // from EXT_INFO; empty when none came

    // Session channel.
    std::vector<std::unique_ptr<ssh_channel>> channels;
    ssh_channel* mainchan = nullptr;
    std::unique_ptr<ssh_channel> pending_channel;  // opened, not yet confirmed
    int exitcode = -1;
    bool close_expected = false;
    bool clean_exit = false;
    bool send_ok = false;
    bool eof_needed = false;
    bool fallback_in_use = false;

    // SSH-1 only (ssh/ssh1.h); null on an SSH-2 connection.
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
void ssh2_kex_free(ssh_conn* c);
void ssh_direction_free(ssh_direction& d);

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
void ssh2_channel_try_send(ssh_conn* c, ssh_channel* ch);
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
