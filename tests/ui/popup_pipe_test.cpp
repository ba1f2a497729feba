// The client end of the popup pipe against a fake helper on a real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/bytes.h"
#include "platform/popup_socket.h"
#include "popup_test_support.h"
#include "ui/popup_client.h"
#include "ui/popup_protocol.h"

namespace {

using kvtest::fake_helper;
using bytes = std::vector<uint8_t>;

// Sends POPUP_QUIT so a fake helper that expects one more client finishes.
void release(const std::string& path) {
    // The same buffer carries the request out and would take a reply. The helper path names
    // nothing, so no new helper can be started merely to be told to quit.
    uint8_t b[popup_message_max];
    size_t reply = 0;
    // Ends the helper; whether it was still there does not matter.
    (void)popup_transact_at({path, "/nonexistent"}, b, popup_build_quit(b), &reply, false);
}

// The rmtsPopUp calls take no path, yet they reach a helper listening on this one, so it is also
// where they look by default. It is computed from dir, which must stay declared before it.
class PopupPipe : public ::testing::Test {
protected:
    kvtest::runtime_dir dir;
    std::string path = dir.socket_path();
};

TEST_F(PopupPipe, GetStringRequestAndAnswer) {
    fake_helper h(path, 1, [](const bytes&) { return kvtest::string_reply(1, 7, "secret"); });
    char result[100];
    // Filled with 'x' so that the string ends correctly only if the call writes the terminating
    // zero itself. The returned 7 is the six characters of "secret" plus that zero.
    std::memset(result, 'x', sizeof result);
    EXPECT_EQ(rmtsPopUpGetStringPM(result, 100, "SSH password", nullptr, "Password: ", 0, "T"), 7);
    EXPECT_STREQ(result, "secret");
    auto req = h.requests();
    ASSERT_EQ(req.size(), 1u);
    uint8_t expect[popup_message_max];
    // The null instruction is expected on the wire as an empty text. Note that the title comes
    // before the echo flag and the size here, unlike in the call above.
    size_t n = popup_build_get_string(expect, "SSH password", "", "Password: ", "T", 0, 100);
    EXPECT_EQ(req[0], bytes(expect, expect + n));
}

TEST_F(PopupPipe, MaximumAnswerIsTheResultSizeUpTo4090) {
    fake_helper h(path, 2, [](const bytes&) { return kvtest::string_reply(1, 0); });
    std::vector<char> big(5000);
    // What was asked for counts here, not the answers.
    (void)rmtsPopUpGetStringPM(big.data(), 100, "N", "I", "P", 1, "T");
    (void)rmtsPopUpGetStringPM(big.data(), 5000, "N", "I", "P", 1, "T");
    auto req = h.requests();
    ASSERT_EQ(req.size(), 2u);
    // Bytes 19 and 20 of the request hold the largest answer wanted, low byte first. A buffer of
    // 100 is passed on as 100, one of 5000 is cut to 4090.
    EXPECT_EQ(kv::get_u16_le(&req[0][19]), 100);
    EXPECT_EQ(kv::get_u16_le(&req[1][19]), 4090);
}

// A null answer means the result buffer is not looked at, only the returned value.
struct reply_case {
    const char* what;
    bytes reply;
    int expect;
    const char* answer;
};

// A positive value is the answer's length with its zero, 0 is a cancelled dialog and -1 any
// failure, including malformed replies. With a buffer of 10, "abc" returns 4, while 19 characters
// and a zero make 20 and are refused, not cut short.
TEST_F(PopupPipe, RepliesToAGetString) {
    const reply_case cases[] = {
        {"typed answer", kvtest::string_reply(1, 4, "abc"), 4, "abc"},
        {"Ok on an empty field", kvtest::string_reply(1, 1, ""), 1, ""},
        {"cancelled", kvtest::string_reply(1, 0), 0, nullptr},
        {"dialog not shown", kvtest::string_reply(0, -1), -1, nullptr},
        {"closed without a reply", {}, -1, nullptr},
        {"length past the bytes sent", bytes{1, 1, 50, 0, 4, 0, 'a', 0}, -1, nullptr},
        {"answer longer than asked", kvtest::string_reply(1, 20, std::string(19, 'a')), -1, nullptr},
        {"reply of another kind", kvtest::yes_no_reply(1, 'Y'), -1, nullptr},
    };
    for (const auto& c : cases) {
        fake_helper h(path, 1, [&](const bytes&) { return c.reply; });
        char result[10];
        std::memset(result, 'x', sizeof result);
        EXPECT_EQ(rmtsPopUpGetStringPM(result, 10, "N", nullptr, "P", 1, "T"), c.expect) << c.what;
        if (c.answer) {
            EXPECT_STREQ(result, c.answer) << c.what;
        }
    }
}

// Only a complete reply from a dialog that was shown yields its letter. A 'Y' with the shown flag
// at 0 gives 0, and so does a reply of two bytes, since a full one has three.
TEST_F(PopupPipe, YesNo) {
    const struct {
        bytes reply;
        char expect;
    } cases[] = {{kvtest::yes_no_reply(1, 'Y'), 'Y'},
                 {kvtest::yes_no_reply(1, 'C'), 'C'},
                 {kvtest::yes_no_reply(1, 0), 0},
                 {kvtest::yes_no_reply(0, 'Y'), 0},
                 {bytes{0, 1}, 0}};
    for (const auto& c : cases) {
        fake_helper h(path, 1, [&](const bytes&) { return c.reply; });
        EXPECT_EQ(rmtsPopUpPM("Trust it?", "Security Alert"), c.expect);
        auto req = h.requests();
        ASSERT_EQ(req.size(), 1u);
        uint8_t expect[popup_message_max];
        // The builder takes the title first, the call above takes the message first.
        size_t n = popup_build_yes_no(expect, "Security Alert", "Trust it?");
        EXPECT_EQ(req[0], bytes(expect, expect + n));
    }
}

TEST_F(PopupPipe, TextsTooLongAreNeverSent) {
    fake_helper h(path, 1, [](const bytes&) { return bytes{}; });
    std::string message(popup_yes_no_text_max, 'm');
    EXPECT_EQ(rmtsPopUpPM(message.c_str(), ""), 0);
    // Three characters below the limit and still refused: the prompt's own characters are not all
    // that counts against it.
    std::string prompt(popup_get_string_text_max - 3, 'p');
    char result[10];
    EXPECT_EQ(rmtsPopUpGetStringPM(result, 10, "", "", prompt.c_str(), 1, ""), -1);
    // The helper serves a single client. Had either long text been sent, it would be the recorded
    // request in place of this quit.
    release(path);
    auto req = h.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0], (bytes{POPUP_QUIT, 0}));
}

TEST_F(PopupPipe, DisabledByEnvironmentEvenWhenEmpty) {
    fake_helper h(path, 1, [](const bytes&) { return kvtest::string_reply(1, 2, "a"); });
    setenv("SFTP_PM_POPUP_DISABLE", "", 1);
    uint8_t b[popup_message_max];
    size_t reply = 0;
    // The variable's presence is what counts, not its value. The quit must not arrive, or the
    // helper's one client would be used up and the question below would find nobody.
    EXPECT_EQ(popup_transact_at({path, "/nonexistent"}, b, popup_build_quit(b), &reply, true), 4);
    // The environment belongs to the whole process, so a variable left set would disable the tests
    // that follow.
    unsetenv("SFTP_PM_POPUP_DISABLE");
    size_t n = popup_build_get_string(b, "N", "", "P", "T", 1, 10);
    EXPECT_EQ(popup_transact_at({path, "/nonexistent"}, b, n, &reply, false), 0);
    EXPECT_EQ(h.requests().size(), 1u);
    EXPECT_EQ(h.requests()[0][0], POPUP_GET_STRING);
}

// One client waits in the helper's queue; the next is told "busy" and
// retries until the helper is free again.
TEST_F(PopupPipe, BusyHelperIsRetried) {
    kv::popup_listener l;
    ASSERT_EQ(kv::popup_listen(path, l), 0);
    int waiting = -1;
    // Connected but not accepted yet, this client fills the queue, which is why the next attempt
    // is told "busy".
    ASSERT_EQ(kv::popup_connect(path, &waiting), kv::popup_connect_result::ok);
    int third = -1;
    ASSERT_EQ(kv::popup_connect(path, &third), kv::popup_connect_result::busy);
    // Accepts nothing for 700 ms, so the transaction below meets a full queue first. The first
    // client accepted is the waiting one, which sends nothing; the second is the retried request
    // and gets the 'N'.
    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        for (int i = 0; i < 2; i++) {
            int c = kv::popup_accept(l, 10000);
            ASSERT_GE(c, 0);
            uint8_t buf[popup_message_max];
            long n = kv::popup_read_all(c, buf, sizeof buf, i == 0 ? 100 : 5000);
            if (i == 1 && n > 0) {
                bytes r = kvtest::yes_no_reply(1, 'N');
                (void)!write(c, r.data(), r.size());
            }
            close(c);
        }
    });
    uint8_t b[popup_message_max];
    size_t n = popup_build_yes_no(b, "T", "M"), reply = 0;
    // Ends the waiting client's input at 300 ms, before it is accepted at 700 ms, so the server's
    // read of it finds the end at once.
    std::thread release_waiting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shutdown(waiting, SHUT_WR);
    });
    EXPECT_EQ(popup_transact_at({path, "/nonexistent"}, b, n, &reply, false), 0);
    EXPECT_EQ(reply, 3u);
    // The reply has overwritten the request in the same buffer; its third byte is the letter.
    EXPECT_EQ(b[2], 'N');
    release_waiting.join();
    server.join();
    close(waiting);
    kv::popup_unlisten(l);
}

TEST_F(PopupPipe, MissingHelperIsStartedOnce) {
    std::string helper = std::string(KV_BIN_DIR) + "/../tests/fake_kvauth";
    std::string starts = dir.root() + "/starts";
    setenv("FAKE_KVAUTH_LOG", starts.c_str(), 1);
    // Left open across the start on purpose: if the helper inherited descriptors, this one would
    // raise the count it logs above 0.
    int inheritable = open("/dev/null", O_RDONLY);  // no close-on-exec
    uint8_t b[popup_message_max];
    size_t reply = 0;
    // The first round has to start the helper, the second finds it running. The helper logs its
    // start before it listens, so by the time a reply arrives the line is in the file.
    for (int i = 0; i < 2; i++) {
        size_t n = popup_build_get_string(b, "N", "", "P", "T", 1, 50);
        ASSERT_EQ(popup_transact_at({path, helper}, b, n, &reply, true), 0) << i;
        popup_get_string_reply r;
        ASSERT_TRUE(popup_parse_get_string_reply(b, reply, 50, r));
        EXPECT_STREQ(reinterpret_cast<const char*>(r.answer), "started");
    }
    // Without the quit the started helper would stay for its 20 idle seconds.
    release(path);
    close(inheritable);
    std::ifstream in(starts);
    std::string line, last;
    int count = 0;
    while (std::getline(in, line)) count++, last = line;
    // The getline that meets the end of the file empties the string first, so the last full line
    // is put back from its copy.
    line = last;
    EXPECT_EQ(count, 1);
    // Started detached: a session of its own, standard streams on /dev/null,
    // none of our descriptors.
    EXPECT_NE(line.substr(0, line.find(' ')), std::to_string(getsid(0)));
    // The log line is session id, target of standard input and number of inherited descriptors;
    // what follows the id is compared as one piece.
    EXPECT_EQ(line.substr(line.find(' ')), " /dev/null 0");
}

// The expected directory is that of the running test binary. readlink writes no terminating zero,
// which the zeroed buffer and the size less one provide.
TEST(PopupHelper, StartedFromTheDirectoryOfItsOwnModule) {
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string dir(exe);
    dir.resize(dir.rfind('/'));
    EXPECT_EQ(popup_default_endpoint().helper_path, dir + "/kvauth");
}

TEST_F(PopupPipe, MissingHelperNotStartable) {
    uint8_t b[popup_message_max];
    size_t reply = 0, n = popup_build_yes_no(b, "T", "M");
    // One clock covers both calls, so the two together must stay under two seconds.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(popup_transact_at({path, "/nonexistent/kvauth"}, b, n, &reply, true), 4);
    EXPECT_EQ(popup_transact_at({path, "/nonexistent/kvauth"}, b, n, &reply, false), 4);
    // Neither waits for a pipe that cannot appear.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(PopupPipe, DirectoryThatIsNotPrivateIsRefused) {
    fake_helper h(path, 1, [](const bytes&) { return kvtest::yes_no_reply(1, 'Y'); });
    std::string d = dir.root() + "/kvpsftp";
    // The helper is listening and would say 'Y'; the directory's mode alone makes the client give
    // up with 0.
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    EXPECT_EQ(rmtsPopUpPM("M", "T"), 0);
    // Restored before the quit, which would otherwise be refused for the same reason and never
    // reach the helper.
    ASSERT_EQ(chmod(d.c_str(), 0700), 0);
    release(path);
    EXPECT_EQ(h.requests().size(), 1u);
}

TEST_F(PopupPipe, ServerOfAnotherUidIsRefused) {
    if (!kvtest::is_root()) GTEST_SKIP() << "needs root to run a server as uid 65534";
    std::string d = dir.root() + "/kvpsftp";
    // No helper has listened here yet, so the private directory has to be made by hand.
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Bound by root in the private directory, listening as another user.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path.c_str());
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(1);
        // The group goes first, because after giving up root the process could no longer change
        // it. Both go before listen: on Linux a connecting client sees the credentials the server
        // had at that call.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        if (listen(s, 4) != 0) _exit(3);
        (void)!write(ready[1], "r", 1);
        sleep(10);
        _exit(0);
    }
    char c;
    // Blocks until the child is listening, so the connection below cannot come too early.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int fd = -1;
    // The child never accepts; a connection completes from the listen queue, which is enough for
    // the client to check its peer.
    EXPECT_EQ(kv::popup_connect(path, &fd), kv::popup_connect_result::refused_peer);
    EXPECT_EQ(rmtsPopUpPM("M", "T"), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(PopupPipe, ClientOfAnotherUidIsRefused) {
    if (!kvtest::is_root()) GTEST_SKIP() << "needs root to connect as uid 65534";
    fake_helper h(path, 2, [](const bytes&) { return kvtest::yes_no_reply(1, 'Y'); });
    // Open the way so only the peer check stands between them.
    ASSERT_EQ(chmod(dir.root().c_str(), 0711), 0);
    // Search permission on both directories and write permission on the socket are what another
    // user needs to connect.
    ASSERT_EQ(chmod((dir.root() + "/kvpsftp").c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // The exit status tells the outcomes apart: 10 when the connection itself failed, 1 when a
    // reply came, 0 when it was closed unanswered.
    int status = kvtest::run_as_nobody([&] {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 10;
        uint8_t b[popup_message_max];
        size_t n = popup_build_yes_no(b, "T", "M");
        (void)!send(s, b, n, MSG_NOSIGNAL);
        shutdown(s, SHUT_WR);
        // Closed unanswered: end of input or a reset, never a reply.
        return kv::popup_read_all(s, b, sizeof b, 5000) > 0 ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    // The client refuses a directory that is not private, so the mode must be back before the quit
    // is sent.
    chmod((dir.root() + "/kvpsftp").c_str(), 0700);
    release(path);
    EXPECT_EQ(h.refused(), 1);
    EXPECT_EQ(h.requests().size(), 1u);  // only the release
}

// The read time-out bounds the whole message, not each wait: a peer that
// drips a byte at a time is cut off, and one that sends at once is read.
TEST(PopupSocket, ReadTimeoutCoversTheWholeMessage) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Sends for about two seconds with gaps of 100 ms. A limit of 500 ms on each wait would never
    // run out and the read would return all 20 bytes; counted over the message it ends after
    // roughly five.
    std::thread drip([fd = sv[1]] {
        for (int i = 0; i < 20; i++) {
            // Once the reader has closed its end the send fails, and the flag turns the fatal
            // signal into an error, so the loop stops early.
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        shutdown(fd, SHUT_WR);
    });
    uint8_t buf[64];
    EXPECT_EQ(kv::popup_read_all(sv[0], buf, sizeof buf, 500), -ETIMEDOUT);
    close(sv[0]);
    // The thread still uses the other descriptor, so that one is closed after the join.
    drip.join();
    close(sv[1]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(send(sv[1], "hello", 5, MSG_NOSIGNAL), 5);
    // Marks the end of the message. Five bytes do not fill the buffer, so without it the read
    // would go on waiting until its time-out.
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(kv::popup_read_all(sv[0], buf, sizeof buf, 500), 5);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
