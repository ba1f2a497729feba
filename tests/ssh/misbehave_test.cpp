/*
 * Puts a proxy between the client and a real sshd, lets it spoil the connection in one way per
 * case, and checks that the client gives up with the one message that fits. sshd has to be up
 * first, because the proxy is started with its port.
 */
#include <gtest/gtest.h>

#include "common/ssh_settings.h"
#include "peers.h"
#include "test_frontend.h"

namespace {

struct misbehaviour {
    const char* mode;
    const char* message;
};

// ctest names carry the printed parameter: keep it readable and stable.
void PrintTo(const misbehaviour& c, std::ostream* os) { *os << c.mode; }

class Misbehaving : public ::testing::TestWithParam<misbehaviour> {};

// Each one ends with its message and a closed connection, never a hang.
TEST_P(Misbehaving, EndsWithItsMessage) {
    server_process sshd, proxy;
    ASSERT_TRUE(start_sshd(sshd, {})) << read_file(sshd.log);
    ASSERT_TRUE(start_proxy(proxy, sshd.port, GetParam().mode)) << read_file(proxy.log);
    std::string home = temp_dir("home");
    setenv("HOME", home.c_str(), 1);
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.popup_answer = 'n';
    ssh_settings s;
    default_settings(s, "127.0.0.1", proxy.port, "nobody");
    // The limit of 15000 turns a hang into a failed check, as the message below would then be
    // absent.
    EXPECT_FALSE(connect_session(ctx, s, 15000));
    EXPECT_FALSE(ctx.be->connected(ctx.handle)) << ctx.event_log();
    ASSERT_EQ(ctx.fatal.size(), 1u) << ctx.event_log();
    EXPECT_EQ(ctx.fatal[0], GetParam().message);
    EXPECT_TRUE(ctx.has_event(GetParam().message));
    set_popup_context(nullptr);
    run_shell("rm -rf " + home);
}

// The mode becomes part of the test name, where gtest allows just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Proxy, Misbehaving,
    ::testing::Values(misbehaviour{"length", "Incoming packet was garbled on decryption"},
                      misbehaviour{"mac", "Incorrect MAC received on packet"},
                      misbehaviour{"kexinit", "Server unexpectedly closed network connection"}),
    [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
