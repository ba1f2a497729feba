// kvauth: the login helper. Serves the popup pipe and shows the questions of
// the plug-in in dialogs, one client after the other, until POPUP_QUIT.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "auth/dialogs_gtk.h"
#include "auth/pipe_server.h"
#include "platform/env.h"
#include "platform/popup_socket.h"

namespace {

int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_signal = 0;

void on_terminate(int sig) {
    stop_signal = sig;
    char b = 1;
    ssize_t ignored = write(stop_pipe[1], &b, 1);
    (void)ignored;
}

bool install_signals() {
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace

// For sanitizer builds: what GTK and the libraries below it keep until exit
// is theirs to free, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\n"
           "leak:libharfbuzz.so\nleak:libatk\nleak:libX11.so\n";
}

int main(int argc, char** argv) {
    if (kv::env_get("SFTP_PM_POPUP_DISABLE")) return 4;
    if (!install_signals()) return 1;
    pmpipe_log log = pmpipe_log_from_env();
    kv::popup_listener listener;
    int rc = kv::popup_listen(kv::popup_socket_path(), listener);
    log.line("DosCreateNPipe: return code = %d\n", rc);
    if (rc != 0) return 4;

    kvauth_ui* ui = kvauth_ui_start(&argc, &argv, stop_pipe[0]);
    serve_end end = kvauth_serve(listener, kvauth_ui_dialogs(ui), stop_pipe[0], log, kvauth_ui_idle(ui));
    kvauth_ui_stop(ui);

    log.line("DosDisConnectNPipe rc = %d\n", 0);
    log.line("DosClose rc = %d\n", kv::popup_unlisten(listener));
    if (end == serve_end::terminated && stop_signal) {
        // Let the termination go on, now that the socket is gone.
        signal(stop_signal, SIG_DFL);
        raise(stop_signal);
    }
    return 0;
}
