/*
 * Runs the client against a scripted server built on Node's ssh2 package. A test describes the
 * server in start(), queues the answers to its prompts in ctx and then calls connect(); events,
 * recorded prompts and received bytes show what happened. start() has to come first because
 * connect() uses the port it fills in. The transfer tests end in round_trip(), which also closes
 * the session.
 */
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/ssh_settings.h"
#include "peers.h"
#include "sftp_mini.h"
#include "test_frontend.h"

namespace {

const char* const node_password = "n0de-pass";

class NodeServer : public ::testing::Test {
protected:
    void SetUp() override {
        home = temp_dir("home");
        setenv("HOME", home.c_str(), 1);
        set_popup_context(&ctx);
    }
    void TearDown() override {
        set_popup_context(nullptr);
        run_shell("rm -rf " + home);
    }
    bool start(const std::string& algorithms, const std::string& auth, const std::string& mode = "normal") {
        // algorithms is spliced in as raw JSON members, so it needs its own quotes:
        // "compress":["zlib"] becomes {"algorithms":{"compress":["zlib"]}, and so on. An empty
        // string gives an empty object.
        std::string json = "{\"algorithms\":{" + algorithms + "},\"auth\":\"" + auth + "\",\"password\":\"" +
                           node_password + "\",\"newPassword\":\"fresh-1\",\"mode\":\"" + mode + "\"}";
        return start_node_server(server, json);
    }
    bool connect(bool compression = false) {
        ssh_settings s;
        default_settings(s, "127.0.0.1", server.port, "tester");
        s.compression = compression;
        return connect_session(ctx, s);
    }
    // A small file through the fallback command's sftp-server.
    void round_trip() {
        sftp_mini sftp(ctx);
        ASSERT_TRUE(sftp.init());
        std::string path = home + "/f";
        std::string data(200000, '\0');
        // i * 31 alone would repeat every 256 bytes. Adding i / 977 shifts the pattern by one
        // every 977 bytes, so a block put in the wrong place shows up.
        for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 31 + i / 977);
        // SFTP's open flags: 2 | 8 | 16 is write, create and truncate, and the 1 further down is
        // read.
        std::string h = sftp.open(path, 2 | 8 | 16);
        ASSERT_TRUE(sftp.write_all(h, data));
        sftp.close(h);
        h = sftp.open(path, 1);
        std::string back;
        ASSERT_TRUE(sftp.read_all(h, data.size(), back));
        // Compared as a bool so that a failure does not print 200000 bytes twice.
        EXPECT_TRUE(back == data);
        close_session(ctx);
    }
    std::string home;
    server_process server;
    connection_context ctx;
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself.
#define START_OR_SKIP(...) \
    if (!start(__VA_ARGS__)) GTEST_SKIP() << "node or the ssh2 package is missing: " << read_file(server.log)

struct cipher_case {
    const char* cipher;
    const char* display;
};

// ctest names carry the printed parameter: keep it readable and stable.
void PrintTo(const cipher_case& c, std::ostream* os) { *os << c.cipher; }

// NodeServer is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class NodeCipher : public NodeServer, public ::testing::WithParamInterface<cipher_case> {};

TEST_P(NodeCipher, TransfersThroughTheFallbackCommand) {
    // The server offers this one cipher, so the client has to agree on it although it stands near
    // the end of its own list.
    START_OR_SKIP(std::string("\"cipher\":[\"") + GetParam().cipher + "\"]", "password");
    ctx.answers.push_back(node_password);
    ASSERT_TRUE(connect()) << ctx.event_log() << read_file(server.log);
    EXPECT_TRUE(ctx.has_event(std::string("Initialised ") + GetParam().display + " client->server encryption"))
        << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Primary command failed; attempting fallback"));
    round_trip();
}

INSTANTIATE_TEST_SUITE_P(Legacy, NodeCipher,
                         ::testing::Values(cipher_case{"blowfish-cbc", "Blowfish-128 CBC"},
                                           cipher_case{"arcfour128", "Arcfour-128"},
                                           cipher_case{"arcfour256", "Arcfour-256"}),
                         [](const auto& info) {
                             // Hyphens are not allowed in gtest names, so blowfish-cbc becomes
                             // blowfish_cbc.
                             std::string n = info.param.cipher;
                             for (auto& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST_F(NodeServer, ZlibBothWays) {
    START_OR_SKIP("\"compress\":[\"zlib\"]", "password");
    ctx.answers.push_back(node_password);
    ASSERT_TRUE(connect(true)) << ctx.event_log() << read_file(server.log);
    // Compression and decompression are logged apart, so both directions are checked.
    EXPECT_TRUE(ctx.has_event("Initialised zlib (RFC1950) compression"));
    EXPECT_TRUE(ctx.has_event("Initialised zlib (RFC1950) decompression"));
    round_trip();
}

TEST_F(NodeServer, KeyboardInteractiveOnePrompt) {
    START_OR_SKIP("", "kbd1");
    ctx.answers.push_back(node_password);
    ASSERT_TRUE(connect()) << ctx.event_log();
    EXPECT_EQ(ctx.list_sizes, std::vector<size_t>{1});
    EXPECT_EQ(ctx.asked, std::vector<std::string>{"Password: "});
    close_session(ctx);
}

TEST_F(NodeServer, KeyboardInteractiveTwoPromptsRefusedWithoutAsking) {
    START_OR_SKIP("", "kbd2");
    ctx.answers = {node_password, "x"};
    EXPECT_FALSE(connect());
    // Both answers are still queued, which shows that the client refused before it asked anything.
    EXPECT_EQ(ctx.answers.size(), 2u);
    EXPECT_TRUE(ctx.has_event("Disconnected: Unable to authenticate")) << ctx.event_log();
}

TEST_F(NodeServer, KeyboardInteractiveZeroPromptsAsksNothing) {
    START_OR_SKIP("", "kbd0");
    ASSERT_TRUE(connect()) << ctx.event_log() << read_file(server.log);
    EXPECT_TRUE(ctx.list_sizes.empty());
    close_session(ctx);
}

TEST_F(NodeServer, PasswordChange) {
    START_OR_SKIP("", "change");
    ctx.one_prompt_only = false;
    // Taken in the order of the questions. The last two are the new password and its repeat, and
    // match the newPassword that start() gives the server.
    ctx.answers = {node_password, "", "fresh-1", "fresh-1"};
    ASSERT_TRUE(connect()) << ctx.event_log() << read_file(server.log);
    EXPECT_TRUE(ctx.has_event("Server requested password change"));
    EXPECT_TRUE(ctx.has_event("Sent new password"));
    EXPECT_NE(read_file(server.log).find("new password as expected"), std::string::npos);
    close_session(ctx);
}

TEST_F(NodeServer, OversizedReplyReachesTheStreamUnbuffered) {
    START_OR_SKIP("", "password", "oversized");
    ctx.answers.push_back(node_password);
    ASSERT_TRUE(connect()) << ctx.event_log();
    // An SFTP INIT packet: length 5, type 1, version 3, nine bytes in all.
    const char init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    ctx.be->send(ctx.handle, init, sizeof init);
    ASSERT_TRUE(ctx.run_until([&] { return ctx.received.size() >= 13; }, 10000));
    // The channel passes the bytes on as they came; the SFTP layer refuses the length.
    EXPECT_EQ(kv::get_u32_be(reinterpret_cast<const uint8_t*>(ctx.received.data())), 0x7ffffff0u);
    // Thirteen bytes came although their length field claims 0x7ffffff0. The channel neither waits
    // for the rest nor drops what it has.
    EXPECT_EQ(ctx.received.size(), 13u);
    EXPECT_TRUE(ctx.be->connected(ctx.handle));
}

}  // namespace
