/*
 * Shows a question full-screen on the controlling terminal and reads a line or a single key in
 * reply. Both read functions open a tty_session, which saves the terminal settings and switches to
 * the alternate screen, then draw the text, set their own input mode and read. The session's
 * destructor puts the terminal back on each way out. A signal handler does the same from
 * file-level copies of the session's state, so those must be set before it is installed. Titles
 * and bodies pass through tty_sanitize before they are written.
 */
#include "ui/tty_popup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kv {

namespace {

constexpr int rows = 25, cols = 80;
const int restore_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr char leave_screen[] = "\x1b[0m\x1b[?1049l";

// What a signal handler needs to put the terminal back: only one pop-up is
// open at a time in a process.
volatile sig_atomic_t active_fd = -1;
termios active_saved;
// Indexed like restore_signals: the disposition each signal had before the pop-up.
struct sigaction previous[sizeof restore_signals / sizeof restore_signals[0]];

// Uses only calls that POSIX allows in a signal handler. The signal stays blocked while its
// handler runs, so the raised one is delivered on return and meets the disposition just
// reinstated, for example the default that ends the process.
void restore_on_signal(int sig) {
    int fd = active_fd;
    if (fd >= 0) {
        tcsetattr(fd, TCSANOW, &active_saved);
        ssize_t ignored = write(fd, leave_screen, sizeof leave_screen - 1);
        (void)ignored;
        active_fd = -1;
    }
    for (size_t i = 0; i < sizeof restore_signals / sizeof restore_signals[0]; i++)
        if (restore_signals[i] == sig) sigaction(sig, &previous[i], nullptr);
    raise(sig);
}

// Continues after short writes and interruptions; any other error drops the rest silently.
void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t w = write(fd, s.data(), s.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(size_t(w));
    }
}

// CGA colour numbers to ANSI ones.
std::string sgr(uint8_t attr) {
    // CGA keeps blue in bit 0 and red in bit 2, ANSI the reverse. Attribute 0x1f has foreground 15
    // and background 1, which gives codes 97 and 44.
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int fg = attr & 0x0f, bg = attr >> 4;
    std::string s = "\x1b[0;";
    s += std::to_string((fg & 8 ? 90 : 30) + ansi[fg & 7]) + ";";
    s += std::to_string((bg & 8 ? 100 : 40) + ansi[bg & 7]) + "m";
    return s;
}

std::string move_to(int row, int col) {
    // Rows and columns count from 0 here but from 1 in the escape sequence.
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// Owns the terminal while a pop-up is shown; the destructor restores it.
class tty_session {
public:
    bool open_tty() {
        fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return false;
        if (tcgetattr(fd_, &saved_) != 0) {
            close(fd_);
            // Tells the destructor that there is nothing to restore.
            fd_ = -1;
            return false;
        }
        // Set before active_fd, because the handler uses the saved settings as soon as it sees a
        // valid descriptor.
        active_saved = saved_;
        active_fd = fd_;
        struct sigaction sa {};
        sa.sa_handler = restore_on_signal;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < sizeof restore_signals / sizeof restore_signals[0]; i++)
            sigaction(restore_signals[i], &sa, &previous[i]);
        write_all(fd_, "\x1b[?1049h");
        return true;
    }
    ~tty_session() {
        if (fd_ < 0) return;
        // TCSAFLUSH discards unread input, so surplus typing does not reach whatever reads the
        // terminal next.
        tcsetattr(fd_, TCSAFLUSH, &saved_);
        write_all(fd_, leave_screen);
        // Cleared only after the restore, so a signal arriving earlier still finds the state it
        // needs.
        active_fd = -1;
        for (size_t i = 0; i < sizeof restore_signals / sizeof restore_signals[0]; i++)
            sigaction(restore_signals[i], &previous[i], nullptr);
        close(fd_);
    }
    int fd() const { return fd_; }
    const termios& saved() const { return saved_; }

    void draw(const tty_screen_text& screen) {
        std::string out = "\x1b[H" + sgr(tty_attr_normal);
        std::string blank(cols, ' ');
        for (int r = 0; r < rows; r++) out += move_to(r, 0) + blank;
        std::string title = tty_sanitize(screen.title);
        // Cutting the title first keeps the centring subtraction from going below zero. A title of
        // 20 bytes starts at column 30.
        if (title.size() > size_t(cols)) title.resize(cols);
        out += move_to(0, 0) + sgr(screen.title_attr) + blank;
        out += move_to(0, int(cols - title.size()) / 2) + title;
        out += sgr(tty_attr_normal) + move_to(2, 0) + tty_sanitize(screen.body);
        write_all(fd_, out);
    }

    bool set_mode(const termios& t) { return tcsetattr(fd_, TCSAFLUSH, &t) == 0; }

private:
    int fd_ = -1;
    termios saved_{};
};

// Returns 0 for bytes that cannot start a multi-byte character: continuation bytes, 0xc0 and 0xc1,
// and 0xf5 upwards.
int utf8_length(unsigned char lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

}  // namespace

// Replaces control characters other than CR, LF and tab, and malformed UTF-8, with '?'. Without
// this a text could carry escape sequences that move the cursor or change the terminal's state.
std::string tty_sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bool control = (c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f;
            out += control ? '?' : char(c);
            i++;
            continue;
        }
        size_t n = size_t(utf8_length(c));
        bool valid = n && i + n <= text.size();
        // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for 2, 3 or 4
        // bytes. For c3 a9 this gives 3, and the loop makes it 0xe9.
        uint32_t cp = n ? c & (0xff >> (n + 1)) : 0;
        for (size_t k = 1; valid && k < n; k++) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            valid = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong, surrogate and out-of-range forms are not UTF-8.
        if (valid && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                      (cp >= 0xd800 && cp <= 0xdfff)))
            valid = false;
        if (!valid) {
            out += '?';
            // Skips just one byte, so a valid character after a broken lead survives: e2 41
            // becomes "?A".
            i++;
            continue;
        }
        if (cp <= 0x9f) {  // a C1 control, one mark for the whole character
            out += '?';
            i += n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

int tty_popup_read_line(const tty_screen_text& screen, bool echo, size_t max_chars,
                        secret_string& line) {
    line.wipe();
    tty_session tty;
    if (!tty.open_tty()) return -1;
    tty.draw(screen);
    termios t = tty.saved();
    // ICANON leaves erasing and line editing to the terminal driver; ISIG lets Ctrl-C raise the
    // signal that restores the screen.
    t.c_lflag |= ICANON | ISIG;
    if (echo)
        t.c_lflag |= ECHO | ECHOE | ECHOK;
    else
        t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
    // Enter sends a carriage return; this turns it into the newline that ends the loop below.
    t.c_iflag |= ICRNL;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;  // a stopped pop-up would leave the screen switched
    if (!tty.set_mode(t)) return -1;
    secret_bytes chunk(256);
    for (;;) {
        ssize_t n = read(tty.fd(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the line with what has been typed so far.
        if (n <= 0) break;
        bool end = false;
        for (ssize_t i = 0; i < n && !end; i++) {
            char c = char(chunk[size_t(i)]);
            // Characters beyond max_chars are dropped, but reading goes on to the newline, so an
            // overlong line still ends normally.
            if (c == '\n') end = true;
            else if (line.size() < max_chars) line.push_back(c);
        }
        if (end) break;
    }
    return int(line.size());
}

// Returns an accepted key as a positive value, 0 for Enter, a function key or end of input, and -1
// when the terminal cannot be opened or set up.
int tty_popup_read_key(const tty_screen_text& screen, std::string_view accepted) {
    tty_session tty;
    if (!tty.open_tty()) return -1;
    tty.draw(screen);
    termios t = tty.saved();
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    t.c_lflag |= ISIG;
    t.c_iflag &= ~(ICRNL | INLCR | IGNCR);
    // With VMIN 1 and VTIME 0, read blocks until one byte arrives.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (!tty.set_mode(t)) return -1;
    write_all(tty.fd(), "\x1b[?25l");
    // Declared after tty and so destroyed before it, while the descriptor is still open.
    struct cursor_back {
        int fd;
        ~cursor_back() { write_all(fd, "\x1b[?25h"); }
    } cursor{tty.fd()};
    for (;;) {
        unsigned char c;
        ssize_t n = read(tty.fd(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        // Tested before the Enter check, so a caller can list Enter itself as an accepted key.
        if (c != 0 && accepted.find(char(c)) != std::string_view::npos) return c;
        if (c == '\r' || c == '\n' || c == 0) return 0;
        if (c != 0x1b) continue;
        // A function key arrives as ESC and more bytes at once; Escape alone
        // is an ordinary key and is ignored.
        pollfd p{tty.fd(), POLLIN, 0};
        // An arrow key sends ESC [ A, whose remaining bytes are already waiting, and ends the
        // pop-up with 0. A lone Escape times out after 50 ms and the loop goes on.
        if (poll(&p, 1, 50) <= 0) continue;
        unsigned char rest[32];
        // Drains the rest of the sequence, with at most 8 reads so that a steady stream of input
        // cannot hold the loop.
        for (int i = 0; i < 8 && poll(&p, 1, 20) > 0; i++)
            if (read(tty.fd(), rest, sizeof rest) <= 0) break;
        return 0;
    }
}

}  // namespace kv
