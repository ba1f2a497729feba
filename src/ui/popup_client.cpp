/*
 * Puts a question to the user through a separate helper process, or on the controlling terminal
 * when the helper gives no answer. A question is encoded into a stack buffer, exchanged in place
 * over a local socket, decoded from that same buffer, and the buffer is then cleared. The exchange
 * starts the helper when its socket is missing and retries until it answers or the attempts run
 * out. The combined functions at the end try the helper form first and turn to the terminal form
 * on the one return value that stands for no answer.
 */
#include "ui/popup_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/log.h"
#include "common/wipe.h"
#include "platform/env.h"
#include "platform/module_path.h"
#include "platform/popup_socket.h"
#include "ui/tty_popup.h"
#include "ui/frontend.h"
#include "ui/popup_protocol.h"

extern char** environ;

namespace {

// Shared by a missing and a busy socket: 30 attempts with a 500 ms pause after each bound the wait
// at about 15 seconds.
constexpr int max_attempts = 30;
constexpr int retry_ms = 500;
// A helper that cannot take POPUP_QUIT within this time is left alone.
constexpr int quit_read_ms = 15000;

void sleep_ms(int ms) {
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    // nanosleep stores the unslept remainder in ts, so a signal resumes the wait instead of
    // restarting it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string own_directory() {
    // The address of a function in this module tells module_dir which loaded module to look up.
    return kv::module_dir(reinterpret_cast<const void*>(&start_login_helper));
}

// Child side of the detached start: a new session, standard streams on
// /dev/null, exec failures reported through the pipe. Only calls that are
// safe after fork in a threaded process.
[[noreturn]] void exec_detached(const char* program, int report_fd) {
    setsid();
    // The host's own descriptors (mount, sockets) stay with the host.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // open returns the lowest free number, so it may itself yield 0, 1 or 2; closing that
        // would undo the redirection.
        if (null_fd > 2) close(null_fd);
    }
    char* argv[] = {const_cast<char*>(program), nullptr};
    // Descriptors were marked close-on-exec rather than closed, so report_fd still works if execve
    // fails. If it succeeds, the kernel closes report_fd and the parent reads end of file.
    execve(program, argv, environ);
    int err = errno;
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers inherited from the host, which must not run
    // twice.
    _exit(127);
}

// Needs length and result_size of at least 1, otherwise n - 1 wraps; the caller checks both. The
// last copied byte is overwritten with zero, so result is terminated even if the received bytes
// are not.
void copy_answer(char* result, int result_size, const uint8_t* answer, int length) {
    size_t n = std::min(size_t(length), size_t(result_size));
    std::memcpy(result, answer, n);
    result[n - 1] = 0;
}

const char* or_empty(const char* s) { return s ? s : ""; }

}  // namespace

popup_endpoint popup_default_endpoint() {
    return {kv::popup_socket_path(), own_directory() + "/kvauth"};
}

// Forks twice and learns the outcome of execve through a pipe: no bytes after a successful start,
// one int holding errno after a failed one. A return of 0 does not mean the helper is listening
// yet, so popup_transact_at keeps retrying after it.
int start_login_helper_at(const std::string& program) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t child = fork();
    if (child < 0) {
        // Saved first because close may change errno.
        int err = errno;
        close(report[0]);
        close(report[1]);
        return err;
    }
    if (child == 0) {
        // The middle process exits at once, so the helper is nobody's child
        // here and leaves no zombie behind.
        close(report[0]);
        if (fork() == 0) exec_detached(program.c_str(), report[1]);
        _exit(0);
    }
    // While the parent holds its own write end, the read below could never reach end of file.
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    return n == ssize_t(sizeof err) ? err : 0;
}

int start_login_helper() {
    std::string dir = own_directory();
    if (dir.empty()) return ENOENT;
    return start_login_helper_at(dir + "/kvauth");
}

// Loops over connection attempts. Once connected it makes a single exchange and returns; a failed
// send or read gives 4 without a retry, so a question is not put twice.
int popup_transact_at(const popup_endpoint& ep, uint8_t* buf, size_t request_size,
                      size_t* reply_size, bool may_start) {
    *reply_size = 0;
    if (kv::env_get("SFTP_PM_POPUP_DISABLE")) return 4;
    bool started = false;
    for (int attempt = 0; attempt < max_attempts; attempt++) {
        int fd = -1;
        switch (kv::popup_connect(ep.socket_path, &fd)) {
        case kv::popup_connect_result::ok: {
            // The kind must be taken before the reply overwrites buf. A quit reads at most 2 bytes
            // under the 15000 ms limit, other kinds up to 4096 bytes with -1 in place of the
            // limit.
            bool quit = request_size >= 1 && buf[0] == POPUP_QUIT;
            int wrc = kv::popup_send_request(fd, buf, request_size);
            long got = -1;
            if (wrc == 0)
                got = kv::popup_read_all(fd, buf, quit ? 2 : popup_message_max,
                                         quit ? quit_read_ms : -1);
            close(fd);
            if (wrc != 0 || got < 0) return 4;
            *reply_size = size_t(got);
            return 0;
        }
        case kv::popup_connect_result::not_found:
            if (!may_start) return 4;
            // Later rounds that still find no socket just wait for the helper started here to
            // create it.
            if (!started) {
                started = true;
                if (start_login_helper_at(ep.helper_path) != 0) return 4;
            }
            sleep_ms(retry_ms);
            break;
        case kv::popup_connect_result::busy:
            sleep_ms(retry_ms);
            break;
        default:
            return 4;
        }
    }
    return 4;
}

int popup_transact(uint8_t* buf, size_t request_size, size_t* reply_size, bool may_start) {
    return popup_transact_at(popup_default_endpoint(), buf, request_size, reply_size, may_start);
}

// A missing socket ends this at once, but a busy one is retried like any other request, so the
// call can block for several seconds.
void popup_send_quit() {
    uint8_t buf[popup_message_max];
    size_t reply = 0;
    // A helper that is not running has nothing to quit.
    (void)popup_transact(buf, popup_build_quit(buf), &reply, false);
}

// Returns 0 when the texts are too long, the exchange fails, the reply does not parse or its
// status is not 1. rmtsPopUp takes that 0 as the cue to ask on the terminal.
char rmtsPopUpPM(const char* dialog_text, const char* title) {
    diag_log("rmtsPopUpPM\n");
    uint8_t buf[popup_message_max];
    char answer = 0;
    size_t n = popup_build_yes_no(buf, or_empty(title), or_empty(dialog_text));
    size_t reply_size = 0;
    popup_yes_no_reply reply;
    if (n && popup_transact(buf, n, &reply_size, true) == 0 &&
        popup_parse_yes_no_reply(buf, reply_size, reply) && reply.status == 1)
        answer = reply.answer;
    kv::smemclr(buf, sizeof buf);
    diag_log("rmtsPopUpPM return %c\n", answer);
    return answer;
}

// Returns -1 when no answer was obtained, 0 when the dialog was cancelled, otherwise the length
// with its terminator: 5 for a four-character answer. result is written only in the last case.
int rmtsPopUpGetStringPM(char* result, int result_size, const char* name, const char* instruction,
                         const char* prompt_text, int echo, const char* title) {
    diag_log("rmtsPopUpGetStringPM\n");
    if (result_size < 1) return -1;
    uint8_t buf[popup_message_max];
    // Limits the answer to both the message and the caller's buffer: a result_size of 100 gives
    // 100, one of 10000 gives 4090.
    uint16_t max_answer = uint16_t(std::min<int>(int(popup_answer_max), result_size));
    size_t n = popup_build_get_string(buf, name, instruction, prompt_text, title, echo, max_answer);
    int length = -1;
    size_t reply_size = 0;
    popup_get_string_reply reply;
    if (n && popup_transact(buf, n, &reply_size, true) == 0 &&
        popup_parse_get_string_reply(buf, reply_size, max_answer, reply) && reply.status == 1) {
        length = reply.length;
        if (length > 0) copy_answer(result, result_size, reply.answer, length);
    }
    // Must follow copy_answer, because reply.answer points into buf.
    kv::smemclr(buf, sizeof buf);
    diag_log("rmtsPopUpGetStringPM return %d\n", length);
    return length;
}

int rmtsPopUpGetStringVio(char* result, int result_size, const char* name,
                          const char* instruction, const char* prompt_text, int echo,
                          const char* title) {
    if (result_size < 1) return -1;
    std::string body;
    if (name && *name) body += std::string(name) + "\r\n\r\n";
    if (instruction && *instruction) body += std::string(instruction) + "\r\n\r\n";
    if (!echo) body += "The input will not be displayed.\r\n\r\n";
    if (prompt_text && *prompt_text) body += std::string(prompt_text) + "\r\n";
    kv::tty_screen_text screen{or_empty(title), kv::tty_attr_title_string, body};
    kv::secret_string line;
    // Keeps one byte for the terminator: a result_size of 1 allows no characters, 100 allows 99,
    // and 1000 is capped at 254. The copy below relies on this bound.
    size_t max_chars = std::min<size_t>(254, size_t(result_size) - 1);
    int count = kv::tty_popup_read_line(screen, echo != 0, max_chars, line);
    if (count < 0) return 0;  // no terminal: nobody to ask
    std::memcpy(result, line.data(), line.size());
    result[line.size()] = 0;
    return int(line.size());
}

char rmtsPopUpVio(const char* console_text, const char* title, const char* accepted) {
    kv::tty_screen_text screen{or_empty(title), kv::tty_attr_title_yes_no, or_empty(console_text)};
    int key = kv::tty_popup_read_key(screen, or_empty(accepted));
    // Folds the -1 of a missing terminal into the same 0 as a key press that chose nothing.
    return key > 0 ? char(key) : 0;
}

char rmtsPopUp(const char* console_text, const char* dialog_text, const char* title,
               const char* accepted) {
    char answer = rmtsPopUpPM(dialog_text, title);
    return answer ? answer : rmtsPopUpVio(console_text, title, accepted);
}

int rmtsPopUpGetString(char* result, int result_size, const char* name, const char* instruction,
                       const char* prompt_text, int echo, const char* title) {
    int n = rmtsPopUpGetStringPM(result, result_size, name, instruction, prompt_text, echo, title);
    // Only -1 leads to the terminal; a 0 from a cancelled dialog is final, so the user is not
    // asked again.
    if (n != -1) return n;
    return rmtsPopUpGetStringVio(result, result_size, name, instruction, prompt_text, echo, title);
}
