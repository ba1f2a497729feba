// kvauth: the login helper. Serves the popup pipe and shows the questions of
// the plug-in in dialogs, one client after the other, until POPUP_QUIT.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/dialogs_gtk.h"
#include "auth/pipe_server.h"
#include "kv_build_info.h"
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


// --help and --version answer at once, before any display or socket is
// touched; every other argument is ignored, as the plug-in starts kvauth
// with none.
bool answered_from_command_line(int argc, char** argv) {
    if (argc < 2) return false;
    if (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V")) {
        std::printf("kvauth %s (built %s) for Linux\n", KV_VERSION, KV_BUILD_DATE);
        return true;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs("usage: kvauth [--help | --version]\n"
                   "The login helper of kvpsftp: the plug-in starts it when it needs a password, a passphrase\n"
                   "or a decision about a host key, and kvauth asks in a GTK dialog on the display named by\n"
                   "DISPLAY or WAYLAND_DISPLAY. It serves $XDG_RUNTIME_DIR/kvpsftp/pipe (or\n"
                   "/tmp/kvpsftp-UID/pipe) for the same user only, and ends when the plug-in tells it to.\n"
                   "SFTP_PM_POPUP_DISABLE (any value) makes it end at once; RMTS_LOG_PMPIPE=FILE logs its steps.\n",
                   stdout);
        return true;
    }
    return false;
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
    // The answers it carries are passwords: no core, no ptrace by others.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (answered_from_command_line(argc, argv)) return 0;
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
