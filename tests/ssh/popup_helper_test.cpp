// The host-key question asked the way the plug-in asks it: through the popup
// client of the front end to a helper serving the popup pipe, with the
// password answered from the mount options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/ssh_settings.h"
#include "peers.h"
#include "platform/popup_socket.h"
#include "test_frontend.h"
#include "ui/popup_protocol.h"

namespace {

// Answers every yes/no request with `answer` and keeps the last message.
class fake_helper {
public:
    // The listener is opened before the thread starts, so serve() has a valid listener_ from its
    // first pass. If opening fails, ok_ stays false, no thread is started and the destructor has
    // nothing to join or unlisten.
    explicit fake_helper(char answer) : answer_(answer) {
        ok_ = kv::popup_listen(kv::popup_socket_path(), listener_) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    // The order matters: serve() uses listener_ until its loop ends, so the thread is stopped and
    // joined before the listener is taken down. The loop sees stop_ once its current accept or
    // request is done.
    ~fake_helper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (ok_) kv::popup_unlisten(listener_);
    }
    bool ok() const { return ok_; }
    int asked() const { return asked_; }
    std::string message() const { return message_; }

private:
    void serve() {
        while (!stop_) {
            int fd = kv::popup_accept(listener_, 100);
            if (fd < 0) continue;
            uint8_t buf[popup_message_max];
            long n = kv::popup_read_all(fd, buf, sizeof buf, 5000);
            popup_yes_no_request req;
            // n is tested first: an empty or failed read leaves buf unset, and a negative n must
            // not reach the size_t cast.
            if (n > 0 && buf[0] == POPUP_ASK_YES_NO && popup_parse_yes_no(buf, size_t(n), req)) {
                // The message is stored before the count rises and before the reply goes out, so a
                // client that has its answer finds both already updated.
                message_.assign(req.message);
                asked_++;
                size_t size = popup_build_yes_no_reply(buf, true, answer_);
                (void)!write(fd, buf, size);
            }
            close(fd);
        }
    }
    char answer_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::string message_;
    kv::popup_listener listener_;
    std::thread thread_;
};

class PopupHostKey : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ensure_test_user()) GTEST_SKIP() << "needs root for the test login";
        home = temp_dir("home");
        runtime = temp_dir("runtime");
        chmod(runtime.c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        unsetenv("SFTP_PM_POPUP_DISABLE");
        ASSERT_TRUE(start_sshd(sshd, {})) << read_file(sshd.log);
    }
    // GoogleTest runs this after a skipped SetUp too; both names are then empty and rm -rf has no
    // operand to remove.
    void TearDown() override { run_shell("rm -rf " + home + " " + runtime); }
    bool connect(connection_context& ctx) {
        ctx.mount_options["password"] = test_password;
        ssh_settings s;
        default_settings(s, "127.0.0.1", sshd.port, test_user);
        return connect_session(ctx, s);
    }
    std::string home, runtime;
    server_process sshd;
};

// Three logins to one sshd under one HOME: 'N' connects without storing the key, 'Y' stores it,
// and the third finds it there. The blocks end the earlier helpers before the next one listens on
// the same path.
TEST_F(PopupHostKey, YesStoresTheKeyAndNoAsksAgainNextTime) {
    std::string file = home + "/.kvpsftp/sshhostkeys";
    {
        fake_helper helper('N');
        ASSERT_TRUE(helper.ok());
        connection_context ctx;
        ASSERT_TRUE(connect(ctx)) << ctx.event_log();
        close_session(ctx);
        EXPECT_EQ(helper.asked(), 1);
        EXPECT_NE(helper.message().find("The server's host key is not yet cached."), std::string::npos);
        EXPECT_NE(helper.message().find("The server's rsa2 key fingerprint is:\r\nssh-rsa 2048 "), std::string::npos);
        EXPECT_EQ(access(file.c_str(), F_OK), -1);
    }
    {
        fake_helper helper('Y');
        connection_context ctx;
        ASSERT_TRUE(connect(ctx)) << ctx.event_log();
        close_session(ctx);
        EXPECT_EQ(helper.asked(), 1);
    }
    EXPECT_EQ(read_file(file).rfind("rsa2@" + std::to_string(sshd.port) + ":127.0.0.1 0x", 0), 0u);
    // A helper listens here as well, so a count of zero means that no question was put, not that
    // nobody was there to take it.
    fake_helper helper('Y');
    connection_context ctx;
    ASSERT_TRUE(connect(ctx));
    close_session(ctx);
    EXPECT_EQ(helper.asked(), 0);
}

}  // namespace
