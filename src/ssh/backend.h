// The back-end operation table: all the plug-in frame sees of the SSH layer.
// The frame calls init, set_log_context, then pumps the network until sendok
// is 1; then send for every SFTP request; special(12) for end of input; free.
#pragma once
#include <cstddef>

struct ssh_frontend;
struct ssh_settings;

struct backend_alg {
    // Creates the connection and starts connecting. Returns null on success
    // (handle stored) or a constant error text.
    const char* (*init)(ssh_frontend* frontend, void** handle, const ssh_settings* settings,
                        const char* host, int port, char** canonical_host, int nodelay, int keepalive);
    void (*free)(void* handle);
    void (*reconfig)(void* handle, const ssh_settings* settings);
    int (*send)(void* handle, const char* data, int len);  // returns bytes buffered
    int (*sendbuffer)(void* handle);
    void (*size)(void* handle, int width, int height);
    void (*special)(void* handle, int code);  // 12 = end of input
    const void* (*get_specials)(void* handle);
    int (*connected)(void* handle);
    int (*exitcode)(void* handle);  // -1 while the socket exists
    int (*sendok)(void* handle);
    int (*ldisc)(void* handle, int option);
    void (*provide_ldisc)(void* handle, void* ldisc);
    void (*provide_logctx)(void* handle, void* logctx);
    void (*unthrottle)(void* handle, int backlog);
    int (*cfg_info)(void* handle);  // protocol version, 1 or 2
    int default_port;
    // Lanes: more channels of the same connection, each running its own
    // instance of the session's command (SSH-2 only; null where a back end
    // has none). open_lanes asks for lanes 1 to count once the session runs
    // and returns how many it asked for; lane_state is 1 once a lane runs, 0
    // while it starts, -1 for none (refused or closed); send_on queues data
    // on a running lane and returns -1 for any other.
    int (*open_lanes)(void* handle, int count) = nullptr;
    int (*lane_state)(void* handle, int lane) = nullptr;
    int (*send_on)(void* handle, int lane, const char* data, int len) = nullptr;
    // Packs the data the channels hold into the socket as far as their
    // windows and the send backlog allow: the thread that owns the
    // connection calls it every round (null where a back end has none).
    void (*flush)(void* handle) = nullptr;
};

constexpr int TS_EOF = 12;

// The SSH back end (SSH-2, falling back to SSH-1 for servers that speak only that).
extern const backend_alg ssh_backend;
