// Several callers on one SFTP connection, as the plug-in's threads are: each
// holds the connection's lock while it works and lets it go while it waits,
// and one reader thread files every reply on its request. The real
// sftp-server answers through the reordering relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support/files.h"
#include "sftp/sftp.h"
#include "test_stream.h"

namespace fs = std::filesystem;

namespace {

const char* const server_path = "/usr/lib/openssh/sftp-server";

// The server's stream with a reader of its own once `owned`.
struct shared_stream : server_stream {
    std::mutex lock;  // the connection's lock
    std::condition_variable changed;
    uint64_t filed = 0;
    bool owned = false;
    bool ended = false;

    bool stream_owned() override { return owned; }
    // Called with `lock` held, as the plug-in's waits are.
    int wait_reply() override {
        std::unique_lock<std::mutex> lk(lock, std::adopt_lock);
        uint64_t seen = filed;
        changed.wait(lk, [&] { return filed != seen || ended; });
        lk.release();
        return ended ? 0 : 1;
    }
};

struct Callers : ::testing::Test {
    // Removed after the server has stopped.
    kvtest::scratch_dir scratch{"callers"};
    const std::string& dir = scratch.path;
    shared_stream srv;
    sftp_state st{&srv};
    std::thread reader;

    void SetUp() override {
        if (access(server_path, X_OK) != 0) GTEST_SKIP() << "no " << server_path;
        ASSERT_FALSE(dir.empty());
        fs::permissions(dir, fs::perms(0755));
        std::ofstream(dir + "/secret") << "s";
        // Root reads everything: the server then runs as nobody.
        fs::permissions(dir + "/secret", geteuid() == 0 ? fs::perms(0600) : fs::perms::none);
        std::vector<std::string> wrapper;
        if (geteuid() == 0) {
            if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
            wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        // Replies are held until two are in, then let go in a shuffled order.
        for (const char* a : {"/usr/bin/python3", KV_SOURCE_DIR "/tests/peers/reorder_relay.py", "shuffle", "2", "2"})
            wrapper.push_back(a);
        ASSERT_TRUE(srv.start(dir, {}, wrapper));
        ASSERT_EQ(sftp_start(&st), 1) << sftp_error_text(&st);
        srv.owned = true;
        reader = std::thread([this] {
            for (;;) {
                sftp_packet_ptr pkt = sftp_receive_packet(&st);
                std::lock_guard<std::mutex> g(srv.lock);
                if (!pkt) {
                    srv.ended = true;
                    srv.changed.notify_all();
                    return;
                }
                sftp_file_reply(&st, std::move(pkt));
                srv.filed++;
                srv.changed.notify_all();
            }
        });
    }
    // The relay gone, the reader sees the stream end.
    void end_server() {
        if (srv.pid > 0) kill(srv.pid, SIGKILL);
        std::unique_lock<std::mutex> lk(srv.lock);
        srv.changed.wait(lk, [&] { return srv.ended; });
    }
    void TearDown() override {
        if (reader.joinable()) {
            end_server();
            reader.join();
        }
        srv.stop();
    }

    // Steps of a round, in the order the two callers take them.
    uint64_t step = 0;
    void wait_step(std::unique_lock<std::mutex>& lk, uint64_t s) {
        srv.changed.wait(lk, [&] { return step >= s || srv.ended; });
    }
    void set_step(uint64_t s) {
        step = s;
        srv.changed.notify_all();
    }
};

// Both requests are in flight together; one caller takes its failure,
// lets the lock go, and reads its error only after the other caller took
// a different one. Each must read its own.
TEST_F(Callers, EachCallerReadsItsOwnError) {
    constexpr int rounds = 100;
    const std::string missing = dir + "/missing", secret = dir + "/secret";
    int a_right = 0, b_right = 0;
    std::thread a([&] {
        for (int i = 0; i < rounds; i++) {
            const uint64_t base = uint64_t(i) * 5;
            std::unique_lock<std::mutex> lk(srv.lock);
            sftp_request* r = sftp_request_stat(&st, missing.c_str());
            sftp_request_register(r);
            set_step(base + 1);
            wait_step(lk, base + 2);
            sftp_reply rp = sftp_await_reply(&st, r);
            sftp_attrs attrs;
            EXPECT_EQ(sftp_reply_attrs(&st, std::move(rp.pkt), std::move(rp.req), &attrs), 0);
            set_step(base + 3);
            wait_step(lk, base + 4);
            if (sftp_error_type(&st) == SSH_FX_NO_SUCH_FILE &&
                std::string(sftp_error_text(&st)) == "no such file or directory")
                a_right++;
            set_step(base + 5);
        }
    });
    std::thread b([&] {
        for (int i = 0; i < rounds; i++) {
            const uint64_t base = uint64_t(i) * 5;
            std::unique_lock<std::mutex> lk(srv.lock);
            wait_step(lk, base + 1);
            sftp_request* r = sftp_request_open(&st, secret.c_str(), SSH_FXF_READ, sftp_attrs{});
            sftp_request_register(r);
            set_step(base + 2);
            wait_step(lk, base + 3);
            sftp_reply rp = sftp_await_reply(&st, r);
            auto opened = sftp_reply_handle(&st, std::move(rp.pkt), std::move(rp.req));
            EXPECT_FALSE(opened);
            if (opened.type == SSH_FX_PERMISSION_DENIED && sftp_error_type(&st) == SSH_FX_PERMISSION_DENIED)
                b_right++;
            set_step(base + 4);
            wait_step(lk, base + 5);
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(a_right, rounds);
    EXPECT_EQ(b_right, rounds);
    EXPECT_FALSE(sftp_broken(&st));
}

// A broken stream is the connection's, whichever caller met it.
TEST_F(Callers, BrokenStreamIsSeenByEveryCaller) {
    end_server();
    std::unique_lock<std::mutex> lk(srv.lock);
    sftp_request* r = sftp_request_stat(&st, (dir + "/missing").c_str());
    sftp_reply rp = sftp_await_reply(&st, r);
    EXPECT_FALSE(rp.pkt);
    EXPECT_EQ(sftp_error_type(&st), -1);
    lk.unlock();
    std::thread other([&] {
        std::lock_guard<std::mutex> g(srv.lock);
        EXPECT_EQ(sftp_error_type(&st), 0);  // it met nothing itself
        EXPECT_TRUE(sftp_broken(&st));
        EXPECT_STREQ(sftp_broken_text(&st), "connection lost\n");
    });
    other.join();
}

}  // namespace
