#include "keytool/console.h"

#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "keytool/keygen.h"

namespace kv {

namespace {

// Control characters of a prompt text never reach the terminal.
void print_filtered(const std::string& text) {
    for (char c : text)
        if (c == '\n' || (c & 0x60)) std::fputc(c, stdout);
}

void print_line(const std::string& text) {
    print_filtered(text);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
}

// Switches the terminal's echo off for its lifetime (stdin being a terminal).
class echo_off {
public:
    echo_off() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios t = saved_;
            t.c_lflag &= tcflag_t(~ECHO);
            active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
        }
    }
    ~echo_off() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    echo_off(const echo_off&) = delete;
    echo_off& operator=(const echo_off&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// False when standard input ended before a line: no answer was given, which
// is not the same as an empty one.
bool read_answer(prompt& p) {
    auto& buf = p.result;
    if (buf.size() < 2) return true;
    char* s = reinterpret_cast<char*>(buf.data());
    if (!std::fgets(s, int(buf.size() > INT_MAX ? INT_MAX : buf.size()), stdin)) {
        smemclr(s, buf.size());
        return false;
    }
    // Carriage returns go, and the line feed that ended the line.
    size_t n = std::strlen(s), out = 0;
    for (size_t i = 0; i < n; i++)
        if (s[i] != '\r') s[out++] = s[i];
    if (out && s[out - 1] == '\n') out--;
    smemclr(s + out, buf.size() - out);
    return true;
}

}  // namespace

int console_get_userpass_input(prompt_list& list) {
    for (auto& p : list.prompts) smemclr(p.result.data(), p.result.size());
    if (list.has_name && list.name_reqd) print_line(list.name);
    if (list.has_instruction && !list.instruction.empty()) print_line(list.instruction);
    for (auto& p : list.prompts) {
        bool answered;
        if (p.echo) {
            print_filtered(p.text);
            std::fflush(stdout);
            answered = read_answer(p);
        } else {
            {
                // Echo goes off before the prompt shows, so an answer typed
                // or pasted the moment it appears is not echoed.
                echo_off guard;
                print_filtered(p.text);
                std::fflush(stdout);
                answered = read_answer(p);
            }
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (!answered) return 0;
    }
    return 1;
}

void progress_update(void* ctx, int kind, int phase, int value) {
    auto* d = static_cast<progress_display*>(ctx);
    if (kind != progress_progress) return;
    if (phase > d->phase) {
        if (d->phase >= 0) std::fputc('\n', stderr);
        d->phase = phase;
        d->nmarks = value < 0 ? value : value - 1;
    }
    while (d->nmarks < value) {
        std::fputc('+', stdout);
        d->nmarks++;
    }
    std::fflush(stdout);
}

}  // namespace kv
