// The kvauth program itself: start and exit codes, its log, one client after
// the other, termination, and clients of another user. Without a display
// every question is answered "not shown".
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "../ui/popup_test_support.h"
#include "kvauth_test_support.h"
#include "ui/popup_client.h"
#include "ui/popup_protocol.h"

namespace {

using bytes = std::vector<uint8_t>;

// Every test starts the helpers it needs with its own environment and waits for them to exit; the
// fixture itself only supplies a fresh runtime directory, a log path in it and one client
// exchange.
class Kvauth : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kvtest::kvauth_program().c_str(), X_OK) != 0) GTEST_SKIP() << "kvauth not built";
    }
    kvtest::runtime_dir dir;
    // Initialised from dir, so it must stay declared after it.
    std::string log = dir.root() + "/pmpipe.log";

    // One exchange; returns the reply bytes.
    bytes exchange(const std::string& socket, const bytes& request) {
        // The same buffer carries the request out and the reply back, so it has the full message
        // size whatever the request's length.
        uint8_t b[popup_message_max] = {};
        std::memcpy(b, request.data(), request.size());
        size_t reply = 0;
        int rc = popup_transact_at({socket, "/nonexistent"}, b, request.size(), &reply, false);
        // A connection closed without a reply also counts as success here: the caller then gets an
        // empty vector, as for an unknown kind or quit.
        EXPECT_EQ(rc, 0);
        return bytes(b, b + reply);
    }
};

bytes get_string_request() {
    uint8_t b[popup_message_max];
    return bytes(b, b + popup_build_get_string(b, "SSH password", "", "Password: ", "T", 0, 100));
}

TEST_F(Kvauth, DisabledByEnvironment) {
    // start_kvauth keeps this one variable even when its value is empty, so the test shows that
    // its mere presence is enough.
    auto p = kvtest::start_kvauth(dir.root(), {{"SFTP_PM_POPUP_DISABLE", ""}});
    EXPECT_EQ(kvtest::wait_exit(p.pid, 5000), 4);
    EXPECT_NE(access(p.socket().c_str(), F_OK), 0);
}

TEST_F(Kvauth, ServesClientsInTurnUntilQuit) {
    auto p = kvtest::start_kvauth(dir.root(), {{"RMTS_LOG_PMPIPE", log}});
    ASSERT_TRUE(kvtest::wait_for_socket(p.socket(), 5000));

    // A second instance finds the first serving.
    auto second = kvtest::start_kvauth(dir.root(), {{"RMTS_LOG_PMPIPE", log + ".2"}});
    // The same exit code as when disabled; the log line below tells the two cases apart.
    EXPECT_EQ(kvtest::wait_exit(second.pid, 5000), 4);
    EXPECT_EQ(kvtest::read_file(log + ".2"), "DosCreateNPipe: return code = 11\n");

    // Not shown: kind 1, shown flag 0, then the length 0xffff in place of a real one, and no text
    // after the six bytes.
    EXPECT_EQ(exchange(p.socket(), get_string_request()), (bytes{1, 0, 0xff, 0xff, 4, 0}));
    uint8_t b[popup_message_max];
    size_t n = popup_build_yes_no(b, "T", "M");
    EXPECT_EQ(exchange(p.socket(), bytes(b, b + n)), (bytes{0, 0, 0}));
    EXPECT_EQ(exchange(p.socket(), bytes{7, 0}), bytes{});  // unknown kind: no reply
    EXPECT_EQ(exchange(p.socket(), bytes{POPUP_QUIT, 0}), bytes{});
    EXPECT_EQ(kvtest::wait_exit(p.pid, 5000), 0);
    EXPECT_NE(access(p.socket().c_str(), F_OK), 0);

    // Read only after the exit above, when the helper can add nothing more.
    std::string text = kvtest::read_file(log);
    std::string expect = "DosCreateNPipe: return code = 0\n";
    // The sizes of the two replies above, text (6 bytes) then yes/no (3). The unknown kind logs a
    // write of 0 with no "writen" line, and quit logs the read alone.
    for (const char* size : {"6", "3"}) {
        expect += "Reading data from pipe 0x%\ncbWrite " + std::string(size) + "\nwriten " + size + "\n";
    }
    expect += "Reading data from pipe 0x%\ncbWrite 0\n";
    expect += "Reading data from pipe 0x%\n";
    expect += "DosDisConnectNPipe rc = 0\nDosClose rc = 0\n";
    // The handle differs from run to run.
    std::string masked;
    // Each pass copies the text up to a handle and puts "%" for its digits. "pipe 0x" is 7
    // characters and the handle 8, so i lands on the dots; skipping those 3 leaves the newline for
    // the next pass. "pipe 0x0012abcd...\n" becomes "pipe 0x%\n".
    for (size_t i = 0; i < text.size();) {
        size_t at = text.find("pipe 0x", i);
        if (at == std::string::npos) {
            masked += text.substr(i);
            break;
        }
        masked += text.substr(i, at - i) + "pipe 0x%";
        i = at + 7 + 8;
        EXPECT_EQ(text.substr(i, 4), "...\n");
        i += 3;
    }
    EXPECT_EQ(masked, expect);
}

TEST_F(Kvauth, TerminationRemovesTheSocket) {
    for (int sig : {SIGTERM, SIGINT}) {
        auto p = kvtest::start_kvauth(dir.root(), {});
        ASSERT_TRUE(kvtest::wait_for_socket(p.socket(), 5000));
        kill(p.pid, sig);
        // 143 for SIGTERM and 130 for SIGINT. wait_exit gives the same number for a process killed
        // by the signal, so it is the missing socket file that shows the clean-up ran.
        EXPECT_EQ(kvtest::wait_exit(p.pid, 5000), 128 + sig);
        EXPECT_NE(access(p.socket().c_str(), F_OK), 0) << sig;
    }
}

TEST_F(Kvauth, StaleSocketOfADeadInstanceIsReplaced) {
    auto p = kvtest::start_kvauth(dir.root(), {});
    ASSERT_TRUE(kvtest::wait_for_socket(p.socket(), 5000));
    // SIGKILL cannot be caught, so the helper has no chance to remove its socket; the assertion
    // below makes sure the stale file is really there.
    kill(p.pid, SIGKILL);
    kvtest::wait_exit(p.pid, 5000);
    ASSERT_EQ(access(p.socket().c_str(), F_OK), 0);
    auto q = kvtest::start_kvauth(dir.root(), {});
    // Wait until the new instance answers.
    bytes reply;
    // wait_for_socket would be content with the stale file at once, so only a real exchange shows
    // that the new instance serves. At most 100 tries with 50 ms pauses; the request is built anew
    // each time because the buffer is shared with the reply.
    for (int i = 0; i < 100 && reply.empty(); i++) {
        uint8_t b[popup_message_max];
        size_t n = popup_build_yes_no(b, "T", "M"), got = 0;
        if (popup_transact_at({q.socket(), "/nonexistent"}, b, n, &got, false) == 0)
            reply.assign(b, b + got);
        else
            usleep(50000);
    }
    EXPECT_EQ(reply, (bytes{0, 0, 0}));
    kill(q.pid, SIGTERM);
    kvtest::wait_exit(q.pid, 5000);
}

TEST_F(Kvauth, ClientOfAnotherUidIsRefused) {
    if (!kvtest::is_root()) GTEST_SKIP() << "needs root to connect as uid 65534";
    auto p = kvtest::start_kvauth(dir.root(), {});
    ASSERT_TRUE(kvtest::wait_for_socket(p.socket(), 5000));
    // Open the way so that only kvauth's own peer check refuses the client.
    chmod(dir.root().c_str(), 0711);
    // Mode 0711 lets others pass through a directory without listing it, and connecting to a Unix
    // socket needs write permission on its file.
    chmod((dir.root() + "/kvpsftp").c_str(), 0711);
    chmod(p.socket().c_str(), 0666);
    bytes req = get_string_request();
    // 10 means the connection failed, 1 that a reply came, 0 that the client connected but got
    // nothing. Only 0 passes, so closed file permissions cannot pass for a refusal by kvauth.
    int got = kvtest::run_as_nobody([&] {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, p.socket().c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 10;
        (void)!send(s, req.data(), req.size(), MSG_NOSIGNAL);
        // Marks the end of the request while the reply can still be read.
        shutdown(s, SHUT_WR);
        uint8_t b[popup_message_max];
        return kv::popup_read_all(s, b, sizeof b, 5000) > 0 ? 1 : 0;
    });
    EXPECT_EQ(got, 0);
    chmod((dir.root() + "/kvpsftp").c_str(), 0700);
    EXPECT_EQ(exchange(p.socket(), req).size(), 6u);  // its own user still served
    exchange(p.socket(), bytes{POPUP_QUIT, 0});
    EXPECT_EQ(kvtest::wait_exit(p.pid, 5000), 0);
}

}  // namespace
