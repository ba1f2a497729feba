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

// Serves until POPUP_QUIT or until stop_fd becomes readable (a termination
// signal was caught).
serve_end kvauth_serve(const kv::popup_listener& listener, const kvauth_dialogs& dialogs,
                       int stop_fd, const pmpipe_log& log);
