// kvauth's dialogs on a real X server (Xvfb), driven with xdotool as a user
// would; screenshots of each dialog are kept under the build directory.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "../ui/popup_test_support.h"
#include "common/bytes.h"
#include "kvauth_test_support.h"
#include "ui/popup_client.h"
#include "ui/popup_protocol.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

bool have(const char* program) { return access(program, X_OK) == 0; }

struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class KvauthDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xwd", "/usr/bin/convert",
                              "/usr/bin/xclip"})
            if (!have(p)) GTEST_SKIP() << p << " is missing; the dialog tests need Xvfb and its tools";
        if (!have(kvtest::kvauth_program().c_str())) GTEST_SKIP() << "kvauth not built";
        if (!kvtest::start_xvfb(&xvfb, &display)) GTEST_SKIP() << "Xvfb cannot run here";
        helper = kvtest::start_kvauth(dir.root(), {{"DISPLAY", display}});
        ASSERT_TRUE(kvtest::wait_for_socket(helper.socket(), 5000));
    }
    void TearDown() override {
        if (helper.pid > 0) {
            exchange(bytes{POPUP_QUIT, 0});
            EXPECT_EQ(kvtest::wait_exit(helper.pid, 5000), 0);
        }
        kvtest::stop_xvfb(&xvfb);
    }

    std::string x(const std::string& cmd, int* status = nullptr) {
        return kvtest::shell("DISPLAY=" + display + " timeout 10 " + cmd + " 2>/dev/null", status);
    }

    bytes exchange(const bytes& request) {
        uint8_t b[popup_message_max] = {};
        std::memcpy(b, request.data(), request.size());
        size_t reply = 0;
        if (popup_transact_at({helper.socket(), "/nonexistent"}, b, request.size(), &reply, false) != 0)
            return {0xee};
        return bytes(b, b + reply);
    }
    std::future<bytes> ask(bytes request) {
        return std::async(std::launch::async, [this, request] { return exchange(request); });
    }

    // The visible window with this title, once it is shown and holds the
    // input focus: keys sent before that are lost on a busy machine. GTK
    // may take many seconds to show it there: the bound is generous.
    std::string window(const std::string& title) {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            std::string id = x("xdotool search --onlyvisible --name '^" + title + "$'");
            if (!id.empty()) {
                id = id.substr(0, id.find('\n'));
                for (int tries = 0; tries < 30; tries++) {
                    x("xdotool windowfocus --sync " + id);
                    std::string focus = x("xdotool getwindowfocus");
                    if (std::atol(focus.c_str()) == std::atol(id.c_str())) break;
                    std::this_thread::sleep_for(100ms);
                }
                std::this_thread::sleep_for(200ms);  // let it draw and take the focus in GTK
                return id;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no window " << title;
        return "0";
    }

    // The helper's reply, waited for with a bound: an answer that never
    // comes ends the helper (and so the exchange) instead of the test run.
    bytes answer(std::future<bytes>& reply) {
        if (reply.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "no reply within 20 s";
            if (helper.pid > 0) {
                kill(helper.pid, SIGKILL);
                kvtest::wait_exit(helper.pid, 5000);
                helper.pid = -1;
            }
        }
        return reply.get();
    }
    geometry where(const std::string& id) {
        geometry g;
        std::string out = x("xdotool getwindowgeometry --shell " + id);
        std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width,
                    &g.height);
        return g;
    }
    // Clicks the middle of a control placed at (x, y) in dialog units of a
    // template height_du high (origin bottom left).
    void click(const std::string& id, int height_du, int xdu, int ydu, int cxdu, int cydu) {
        geometry g = where(id);
        int px = g.x + xdu * 2 + cxdu, py = g.y + (height_du - ydu - cydu) * 2 + cydu;
        x("xdotool mousemove --sync " + std::to_string(px) + " " + std::to_string(py) + " click 1");
    }
    void keys(const std::string& k) { x("xdotool key --delay 20 " + k); }
    void type(const std::string& t) { x("xdotool type --delay 20 '" + t + "'"); }

    void screenshot(const std::string& name) {
        std::string dir_out = std::string(KV_BIN_DIR) + "/../dialog-shots";
        std::filesystem::create_directories(dir_out);
        std::string png = dir_out + "/" + name + ".png";
        // Written under a name of its own, then renamed: another run of the
        // same test (ctest --repeat, a second build) never reads it half written.
        std::string part = png + "." + std::to_string(getpid()) + ".part";
        // A mapped window is drawn a moment later, later still on a busy
        // machine: shots of a blank screen are taken again, within a bound.
        double spread = 0;
        for (int tries = 0; tries < 50 && spread <= 0.01; tries++) {
            if (tries) std::this_thread::sleep_for(100ms);
            x("sh -c 'xwd -root -silent | /usr/bin/convert xwd:- png:" + part + "'");
            ASSERT_TRUE(std::filesystem::exists(part)) << part;
            spread = std::atof(
                kvtest::shell("/usr/bin/convert " + part + " -format '%[fx:standard_deviation]' info:").c_str());
        }
        std::filesystem::rename(part, png);
        EXPECT_GT(spread, 0.01) << png << " is blank";
    }

    void clipboard_set(const std::string& text) {
        // xclip stays behind to serve the selection: it must not hold our pipe.
        x("sh -c 'printf \"" + text + "\" | xclip -selection clipboard -i >/dev/null 2>&1'");
    }
    std::string clipboard_get() { return x("xclip -selection clipboard -o"); }

    kvtest::runtime_dir dir;
    pid_t xvfb = -1;
    std::string display;
    kvtest::kvauth_process helper;
};

bytes text_request(const char* title, const char* instruction, int echo, uint16_t max = 100,
                   const char* name = "SSH password") {
    uint8_t b[popup_message_max];
    size_t n = popup_build_get_string(b, name, instruction, "root@127.0.0.1's password: ", title, echo, max);
    return bytes(b, b + n);
}

bytes yes_no_request(const char* title) {
    uint8_t b[popup_message_max];
    size_t n = popup_build_yes_no(b, title,
                                  "The server's host key is not cached.\r\n"
                                  "ssh-ed25519 255 aa:bb:cc:dd\r\n"
                                  "Do you want to add the key to the cache and carry on connecting?");
    return bytes(b, b + n);
}

bytes string_reply(int length, const std::string& answer = "") {
    return kvtest::string_reply(1, length, answer);
}

TEST_F(KvauthDialogs, TypedAnswerInTheHiddenFieldWithInstruction) {
    auto reply = ask(text_request("Kavrel 100", "Enter the code shown on your token.", 0));
    std::string w = window("Kavrel 100");
    type("s3cret");
    screenshot("dialog100");
    keys("Return");
    EXPECT_EQ(answer(reply), string_reply(7, "s3cret"));
}

TEST_F(KvauthDialogs, OkOnAnEmptyFieldIsLengthOne) {
    // Bytes that are not UTF-8 in the server's texts do not keep the dialog away.
    auto reply = ask(text_request("Kavrel 101", "Instructions \xff from the server.", 1, 100,
                                  "SSH server: \xc3("));
    std::string w = window("Kavrel 101");
    screenshot("dialog101");
    click(w, 116, 160, 55, 40, 14);  // Ok
    EXPECT_EQ(answer(reply), string_reply(1, ""));
}

TEST_F(KvauthDialogs, CancelIsLengthZero) {
    auto reply = ask(text_request("Kavrel 102", "", 0));
    std::string w = window("Kavrel 102");
    type("typed then cancelled");
    screenshot("dialog102");
    click(w, 58, 205, 5, 40, 14);  // Cancel
    EXPECT_EQ(answer(reply), string_reply(0));
}

TEST_F(KvauthDialogs, ShownFieldIsCentredAndEmptiedAfterUse) {
    auto reply = ask(text_request("Kavrel 103", "", 1));
    std::string w = window("Kavrel 103");
    type("bob");
    screenshot("dialog103");
    geometry g = where(w);
    EXPECT_NEAR(g.x, (1024 - g.width) / 2, 2);
    EXPECT_NEAR(g.y, (768 - g.height) / 2, 2);
    EXPECT_EQ(g.width, 500);
    click(w, 58, 160, 5, 40, 14);  // Ok
    EXPECT_EQ(answer(reply), string_reply(4, "bob"));
    // The same dialog again: nothing of the last answer is left in it.
    reply = ask(text_request("Kavrel 103 again", "", 1));
    window("Kavrel 103 again");
    keys("Return");
    EXPECT_EQ(answer(reply), string_reply(1, ""));
}

TEST_F(KvauthDialogs, TextLimitIsTheMaximumAnswerLength) {
    auto reply = ask(text_request("Kavrel limit", "", 1, 5));
    window("Kavrel limit");
    type("abcdefgh");
    keys("Return");
    EXPECT_EQ(answer(reply), string_reply(5, "abcd"));
}

TEST_F(KvauthDialogs, YesNoAnswers) {
    const struct {
        const char* what;
        int button_x;  // dialog units; 0: press a key instead
        const char* key;
        bytes reply;
    } cases[] = {
        {"Yes", 9, nullptr, {0, 1, 'Y'}},
        {"No", 59, nullptr, {0, 1, 'N'}},
        {"Cancel", 109, nullptr, {0, 1, 'C'}},
        {"Escape", 0, "Escape", {0, 1, 0}},
        {"Return on the focused Cancel", 0, "Return", {0, 1, 'C'}},
    };
    bool shot = false;
    for (const auto& c : cases) {
        std::string title = std::string("Security Alert ") + c.what;
        auto reply = ask(yes_no_request(title.c_str()));
        std::string w = window(title);
        if (!shot) screenshot("dialog104"), shot = true;
        if (c.button_x)
            click(w, 116, c.button_x, 4, 40, 14);
        else
            keys(c.key);
        EXPECT_EQ(answer(reply), c.reply) << c.what;
    }
}

TEST_F(KvauthDialogs, HiddenFieldNeverReachesTheClipboard) {
    clipboard_set("before");
    auto reply = ask(text_request("Kavrel hidden", "", 0));
    window("Kavrel hidden");
    type("topsecret");
    keys("ctrl+a ctrl+c ctrl+x");
    keys("Return");
    EXPECT_EQ(answer(reply), string_reply(10, "topsecret"));  // the cut took nothing away
    EXPECT_EQ(clipboard_get(), "before");
}

TEST_F(KvauthDialogs, CopyFromAShownFieldAndPasteTheFirstLine) {
    auto reply = ask(text_request("Kavrel copy", "", 1));
    window("Kavrel copy");
    type("visible");
    keys("ctrl+a ctrl+c Return");
    EXPECT_EQ(answer(reply), string_reply(8, "visible"));
    EXPECT_EQ(clipboard_get(), "visible");

    clipboard_set("first\\nsecond");
    for (int echo : {1, 0}) {
        std::string title = "Kavrel paste " + std::to_string(echo);
        reply = ask(text_request(title.c_str(), "", echo));
        window(title);
        keys("ctrl+v Return");
        EXPECT_EQ(answer(reply), string_reply(6, "first")) << echo;
    }
}

// Under a window manager: the dialog asks to be modal and kept above the
// other windows, and carries the question's title in its frame.
TEST_F(KvauthDialogs, ModalAndKeptAboveUnderAWindowManager) {
    if (!have("/usr/bin/openbox") || !have("/usr/bin/xprop")) GTEST_SKIP() << "needs openbox and xprop";
    // Ended however the test ends.
    struct child {
        pid_t pid;
        ~child() {
            if (pid <= 0) return;
            kill(pid, SIGTERM);
            if (kvtest::wait_exit(pid, 3000) == -1) {
                kill(pid, SIGKILL);
                kvtest::wait_exit(pid, 2000);
            }
        }
    } wm{fork()};
    ASSERT_GE(wm.pid, 0);
    if (wm.pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl("/usr/bin/openbox", "openbox", "--sm-disable", (char*)nullptr);
        _exit(127);
    }
    // Wait until the window manager owns the screen, within a bound.
    bool managed = false;
    for (int i = 0; i < 300 && !managed; i++) {
        managed = x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        if (!managed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(managed) << "openbox did not take the screen";
    auto reply = ask(yes_no_request("Security Alert managed"));
    std::string w = window("Security Alert managed");
    // The window manager writes the state once it has taken the window on.
    std::string state;
    for (int i = 0; i < 100; i++) {
        state = x("xprop -id " + w + " _NET_WM_STATE");
        if (state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
            state.find("_NET_WM_STATE_MODAL") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_MODAL"), std::string::npos) << state;
    screenshot("dialog104-managed");
    x("xdotool windowactivate --sync " + w);
    keys("Return");  // the focus starts on Cancel
    EXPECT_EQ(answer(reply), (bytes{0, 1, 'C'}));
}

TEST_F(KvauthDialogs, TerminationWhileADialogIsShown) {
    auto reply = ask(text_request("Kavrel term", "", 0));
    window("Kavrel term");
    type("half typed");
    kill(helper.pid, SIGTERM);
    EXPECT_EQ(kvtest::wait_exit(helper.pid, 5000), 128 + SIGTERM);
    helper.pid = -1;
    EXPECT_EQ(answer(reply), bytes{});  // closed unanswered
    EXPECT_NE(access(helper.socket().c_str(), F_OK), 0);
}

}  // namespace
