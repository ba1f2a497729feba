// The text pop-up on a real terminal: a tmux pane of 80 x 25.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "../support/files.h"
#include "../support/shell.h"
#include "ui/tty_popup.h"

namespace {

using namespace std::chrono_literals;

using kvtest::read_file;
using kvtest::shell;

// Blank rows are kept as empty strings, so an index into the result is a screen row.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) v.push_back(l);
    return v;
}

class TtyPopup : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is missing";
        out = dir + "/out";
    }
    void TearDown() override {
        // The name is empty when the test was skipped before start(), and then there is no server
        // to end.
        if (!sock.empty()) tmux("kill-server");
    }
    std::string tmux(const std::string& args) {
        // A socket name of its own and an empty configuration keep the user's tmux sessions and
        // settings out of the test.
        return shell("tmux -L " + sock + " -f /dev/null " + args + " 2>/dev/null");
    }
    void start(const std::string& mode) {
        // A fresh server each time: a killed one may still be going away.
        static int serial = 0;
        sock = "kvtty" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        std::string driver = std::string(KV_BIN_DIR) + "/../tests/tty_popup_driver";
        // The trap lets the shell outlive Ctrl-C and still record the terminal settings, while the
        // driver gets the default action because trapped signals are reset in children. The final
        // sleep keeps the pane open for capture.
        std::string script = "trap : INT; stty -g > " + dir + "/before; " + driver + " " + mode + " " +
                             out + "; stty -g > " + dir + "/after; echo DONE; sleep 60";
        // The script sits inside single quotes within double quotes, so it must contain neither.
        tmux("new-session -d -x 80 -y 25 \"sh -c '" + script + "'\"");
    }
    std::string screen(bool colours = false) { return tmux(std::string("capture-pane -p") + (colours ? " -e" : "")); }
    // Waits (bounded) until the pane shows text.
    bool wait_screen(const std::string& text) {
        // 200 rounds of 25 ms give at least 5 seconds before giving up.
        for (int i = 0; i < 200; i++) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    std::string result() {
        // The file exists before its content is complete, so DONE, printed after the driver and
        // the last stty have ended, is awaited as well.
        for (int i = 0; i < 200 && access(out.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(25ms);
        wait_screen("DONE");
        return read_file(out);
    }
    void keys(const std::string& k) { tmux("send-keys -t 0 " + k); }
    bool terminal_restored() {
        // Two missing files would compare equal, hence the check for empty.
        return !read_file(dir + "/before").empty() && read_file(dir + "/before") == read_file(dir + "/after");
    }

    // Must stay ahead of dir, which refers to its path; members are initialised in order of
    // declaration.
    kvtest::scratch_dir scratch{"tty"};
    const std::string& dir = scratch.path;
    std::string sock, out;
};

TEST_F(TtyPopup, HiddenLineLayoutAndAnswer) {
    start("line-hidden");
    ASSERT_TRUE(wait_screen("Password:"));
    auto rows = lines(screen());
    ASSERT_GE(rows.size(), 9u);
    std::string title = "kvpsftp SFTP plugin";
    // The title has 19 characters, so it starts at column (80 - 19) / 2 = 30.
    EXPECT_EQ(rows[0].find(title), (80 - title.size()) / 2);
    EXPECT_EQ(rows[1], "");
    EXPECT_EQ(rows[2], "SSH server: Token");
    // Control characters from the server are shown as "?", never obeyed.
    EXPECT_EQ(rows[4], "Type ?[31mthe? code? here");
    EXPECT_EQ(rows[6], "The input will not be displayed.");
    // The prompt ends in a space, which tmux trims from the captured row.
    EXPECT_EQ(rows[8], "Password:");
    std::string coloured = lines(screen(true))[0];
    EXPECT_NE(coloured.find("44m"), std::string::npos) << "title row on blue";
    EXPECT_NE(coloured.find("32m"), std::string::npos) << "title text in green";

    keys("hunter2");
    // Absence cannot be polled for, so the echo gets a fixed time to appear.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(screen().find("hunter2"), std::string::npos);
    keys("Enter");
    // The result counts characters without the terminator.
    EXPECT_EQ(result(), "7 [hunter2] restored=1\n");
    EXPECT_TRUE(terminal_restored());
    std::string after = screen();
    EXPECT_NE(after.find("BEFORE"), std::string::npos) << after;
    EXPECT_NE(after.find("AFTER"), std::string::npos);
    EXPECT_EQ(after.find("kvpsftp SFTP"), std::string::npos) << "the pop-up screen is gone";
}

TEST_F(TtyPopup, ShownLineIsCutToTheResultSize) {
    start("line-shown");
    ASSERT_TRUE(wait_screen("login as:"));
    EXPECT_EQ(screen().find("will not be displayed"), std::string::npos);
    // The whole word is echoed, but a result size of 6 leaves room for 5 characters and the
    // terminator, hence "admin".
    keys("administrator");
    ASSERT_TRUE(wait_screen("administrator"));
    keys("Enter");
    EXPECT_EQ(result(), "5 [admin] restored=1\n");
}

TEST_F(TtyPopup, EmptyLineIsZero) {
    start("line-shown");
    ASSERT_TRUE(wait_screen("login as:"));
    keys("Enter");
    EXPECT_EQ(result(), "0 [] restored=1\n");
}

TEST_F(TtyPopup, SingleKeys) {
    const struct {
        const char* keys;
        int expect;
    } cases[] = {
        {"x q y", 'y'},     // letters outside the set are ignored
        {"N", 'N'},
        {"x F1", 0},        // a key without a character
        {"Escape n", 'n'},  // Escape alone is an ordinary key
        {"Enter", 0},
    };
    for (const auto& c : cases) {
        start("key");
        ASSERT_TRUE(wait_screen("Trust it?"));
        auto rows = lines(screen());
        EXPECT_EQ(rows[2], "The server's host key is not cached.");
        std::string coloured = lines(screen(true))[0];
        EXPECT_NE(coloured.find("42m"), std::string::npos) << "title row on green";
        for (std::string k : lines(std::string(c.keys) + "\n")) {
            std::stringstream ss(k);
            for (std::string key; ss >> key;) {
                keys(key);
                // The pause keeps Escape and the following n apart; sent together they could be
                // read as one Alt-n sequence.
                std::this_thread::sleep_for(150ms);
            }
        }
        EXPECT_EQ(result(), std::to_string(c.expect) + " restored=1\n") << c.keys;
        EXPECT_TRUE(terminal_restored()) << c.keys;
        // TearDown ends only the last server started, so each round ends its own.
        tmux("kill-server");
        // result() waits for this file to appear, and one left from the previous round would end
        // that wait at once.
        unlink(out.c_str());
    }
}

TEST_F(TtyPopup, TerminalRestoredWhenInterrupted) {
    for (const char* how : {"C-c", "TERM"}) {
        start("line-hidden");
        ASSERT_TRUE(wait_screen("Password:"));
        if (std::string(how) == "TERM") {
            // SIGTERM reaches the driver alone, whereas C-c is typed into the pane. The visible
            // prompt guarantees that the pid file is complete.
            kill(std::stoi(read_file(out + ".pid")), SIGTERM);
        } else {
            keys(how);
        }
        ASSERT_TRUE(wait_screen("DONE")) << how;
        EXPECT_EQ(access(out.c_str(), F_OK), -1) << "the driver was ended, not answered";
        EXPECT_TRUE(terminal_restored()) << how;
        EXPECT_EQ(screen().find("kvpsftp SFTP"), std::string::npos) << how;
        tmux("kill-server");
    }
}

TEST(TtySanitize, ControlCharactersBecomeQuestionMarks) {
    // A valid two-byte control character yields one question mark, but malformed UTF-8 yields one
    // per byte, as in the overlong and cut cases. Only the escape byte itself is replaced, so
    // "[2J" stays as plain text. Some literals are split because a hex escape would otherwise
    // swallow the digits after it.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"keep\r\n\ttabs", "keep\r\n\ttabs"},
        {"esc\x1b[2J bell\x07 del\x7f nul" + std::string(1, '\0'), "esc?[2J bell? del? nul?"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 passes
        {"csi\xc2\x9b" "31m", "csi?31m"},                           // C1 control
        {"raw\x9b" "31m", "raw?31m"},                                // lone byte
        {"over\xc0\xaf", "over??"},
        {"cut\xe2\x82", "cut??"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::tty_sanitize(c.in), c.out) << c.in;
}

}  // namespace
