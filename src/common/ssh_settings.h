// The SSH settings record: everything the SSH layer is told about a
// connection. The plug-in frame zero-fills it and sets the values below before
// every connection attempt (FillSshSettings); the SSH layer copies it at init
// and reads nothing else. Texts are zero-terminated in fixed-size fields. A
// zero field means switched off or absent.
#pragma once
#include <cstdint>

// kex_order entries
enum : int32_t { KEX_WARN = 0, KEX_DHGROUP1 = 1, KEX_DHGROUP14 = 2, KEX_DHGEX = 3 };
// cipher_order entries
enum : int32_t { CIPHER_WARN = 0, CIPHER_3DES = 1, CIPHER_BLOWFISH = 2, CIPHER_AES = 3, CIPHER_DES = 4,
                 CIPHER_ARCFOUR = 5 };
constexpr int KEX_MAX = 4;
constexpr int CIPHER_MAX = 6;
// server_bug_modes entries: detect from the version text, force on, force off.
enum : int32_t { BUG_FORCE_ON = 0, BUG_FORCE_OFF = 1, BUG_AUTO = 2 };
constexpr int SERVER_BUG_MODES = 8;
// Key files tried after the agent's keys, and OpenSSH known_hosts files read
// after our own store.
constexpr int SSH_IDENTITY_FILES = 8;
constexpr int SSH_KNOWN_HOSTS_FILES = 4;
constexpr int SSH_PATH_MAX = 260;

// The shell command tried when the sftp subsystem is refused (and that an
// SSH-1 session runs).
extern const char SFTP_FALLBACK_COMMAND[];

struct ssh_settings {
    char host[512];
    int32_t port;
    int32_t address_family;     // 0: any
    int32_t tcp_nodelay;
    int32_t idle_ping_seconds;  // keep-alive interval; 0: no keep-alive probes
    int32_t keepalive_max;      // unanswered probes before the server counts as gone
    int32_t tcp_keepalive;
    char session_command[512];  // "sftp"
    const char* command_override;  // never set by the plug-in
    const char* fallback_command;  // SFTP_FALLBACK_COMMAND
    int32_t suppress_pty;
    int32_t compression;
    int32_t kex_order[KEX_MAX];
    int32_t rekey_minutes;
    char rekey_volume[16];  // "" or a number with an optional k/m/g suffix
    int32_t use_agent;
    int32_t forward_agent;
    int32_t allow_user_change;
    int32_t cipher_order[CIPHER_MAX];
    char key_file[260];
    int32_t protocol_preference;  // 2: SSH-2, SSH-1 only with an SSH-1-only server
    int32_t allow_single_des;
    int32_t skip_user_auth;
    int32_t try_tis_auth;
    int32_t try_keyboard_interactive;
    int32_t command_is_subsystem;
    int32_t fallback_is_subsystem;
    int32_t no_shell;
    char tunnel_host[512];  // empty: no direct TCP channel
    char user_name[100];
    int32_t server_bug_modes[SERVER_BUG_MODES];
    // Off in this system and never set; kept so the SSH layer reads a named 0.
    int32_t x11_forward;
    int32_t port_forwarding;
    // What the user already has: with use_agent set, the keys of the agent at
    // agent_socket, each request bounded by agent_timeout_ms; then the key
    // files in identity_files (only when key_file is empty). identities_only
    // keeps agent keys that are not one of those files out.
    char agent_socket[108];
    int32_t agent_timeout_ms;
    char identity_files[SSH_IDENTITY_FILES][SSH_PATH_MAX];
    int32_t identities_only;
    char known_hosts_files[SSH_KNOWN_HOSTS_FILES][SSH_PATH_MAX];
    // The session channel's receive window: what the server may send ahead
    // of us, sized to the read-ahead it must carry; 0: the SSH layer's own.
    uint32_t channel_window;
};
