// kvauth's pipe server: one client after the other until POPUP_QUIT or a
// termination signal, every step logged to RMTS_LOG_PMPIPE.
#pragma once
#include <string>

#include "auth/request_handler.h"
#include "platform/popup_socket.h"

// The RMTS_LOG_PMPIPE file, read once at start; empty: nothing is logged.
struct pmpipe_log {
    std::string path;
    void line(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
};
pmpipe_log pmpipe_log_from_env();

enum class serve_end { quit, terminated };

// Waiting between clients. The dialogs' toolkit runs its events here, so a
// text copied in a dialog can still be pasted elsewhere. Returns when either
// descriptor is readable. Null: a plain poll.
struct kvauth_idle {
    void* ctx = nullptr;
    void (*wait)(void* ctx, int listen_fd, int stop_fd) = nullptr;
};

// Serves until POPUP_QUIT or until stop_fd becomes readable (a termination
// signal was caught).
serve_end kvauth_serve(const kv::popup_listener& listener, const kvauth_dialogs& dialogs,
                       int stop_fd, const pmpipe_log& log, kvauth_idle idle = {});
