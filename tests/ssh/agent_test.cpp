// The agent client against the real ssh-agent (keys added with ssh-add) and
// against fake agent sockets that answer garbage, too much, or nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/wire.h"
#include "crypto/pubkey.h"
#include "peers.h"
#include "ssh/agent.h"

namespace {

// One fake agent: answers every connection with the reply its script makes.
class fake_agent {
public:
    using script = std::function<std::string(const std::string& request)>;
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once; the connection waits in the backlog until serve() accepts it. The thread starts last
    // because it uses fd_ and script_.
    fake_agent(const std::string& path, script s) : path_(path), script_(std::move(s)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_agent() {
        stop_ = true;
        // Wakes a blocked accept() with an error, which ends serve(). The descriptor is closed
        // only after the join, so the thread cannot use a number that has been reused.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    int connections() const { return connections_; }

private:
    // Handles one connection at a time and one request per connection. The length prefix is
    // stripped here, so the script sees only the payload, while the script's reply is sent as it
    // stands and must bring its own framing.
    void serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            connections_++;
            std::string req;
            uint8_t len[4];
            if (recv(c, len, 4, MSG_WAITALL) == 4) {
                uint32_t n = uint32_t(len[0]) << 24 | len[1] << 16 | len[2] << 8 | len[3];
                req.resize(n);
                if (n) recv(c, req.data(), n, MSG_WAITALL);
            }
            std::string reply = script_(req);
            if (reply == "hang") {
                // Holds the connection until the client gives up.
                char b;
                while (recv(c, &b, 1, 0) > 0) {
                }
            } else {
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    std::string path_;
    script script_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
};

// Puts the 32-bit length in front of a payload: a single byte 05 becomes 00 00 00 01 05.
std::string framed(const std::string& payload) {
    kv::wire_writer w;
    w.put_string(payload);
    return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

// The count is passed apart from the keys so that a test can announce more entries than it sends.
std::string identities_answer(const std::vector<std::pair<std::string, std::string>>& keys, uint32_t count) {
    kv::wire_writer w;
    w.put_u8(SSH_AGENT_IDENTITIES_ANSWER);
    w.put_u32(count);
    for (auto& [blob, comment] : keys) {
        w.put_string(blob);
        w.put_string(comment);
    }
    return framed(std::string(reinterpret_cast<const char*>(w.data()), w.size()));
}

// Only the leading algorithm name is realistic; the rest is filler, enough for listing, which
// needs no usable key.
std::string key_blob(const char* name) {
    kv::wire_writer w;
    w.put_string(name);
    w.put_string("body");
    return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

class FakeAgent : public ::testing::Test {
protected:
    void SetUp() override { dir = temp_dir("fakeagent"); }
    void TearDown() override { run_shell("rm -rf " + dir); }
    std::string dir;
};

// Runs each raw reply through a fresh fake agent. An empty error in the table means the call must
// succeed; otherwise the text must occur somewhere in the reported error. In "too long" the prefix
// 00 04 00 01 is 262145. "blob past the end" announces a 9-byte blob with only 6 bytes left in the
// message. "truncated" keeps the full length prefix but loses the last 3 bytes.
TEST_F(FakeAgent, BadRepliesAreErrorsNeverCrashesOrHangs) {
    const std::string good = identities_answer({{key_blob("ssh-ed25519"), "me"}}, 1);
    struct { const char* name; std::string reply; const char* error; size_t keys; } cases[] = {
        {"good", good, "", 1},
        {"failure", framed("\x05"), "the agent refused to list its keys", 0},
        {"wrong message", framed("\x0e"), "the agent answered the key list with message 14", 0},
        {"empty payload", std::string(4, '\0'), "bad length (0)", 0},
        {"too long", std::string("\x00\x04\x00\x01", 4) + std::string(100, 'x'), "bad length (262145)", 0},
        {"truncated", good.substr(0, good.size() - 3), "the agent closed the connection", 0},
        {"short length", std::string("\x00\x00", 2), "the agent closed the connection", 0},
        {"count past the end", identities_answer({{key_blob("ssh-ed25519"), "me"}}, 1000), "garbled", 0},
        {"blob past the end", framed(std::string("\x0c\x00\x00\x00\x01\x00\x00\x00\x09" "ab\x00\x00\x00\x00", 15)),
         "garbled", 0},
        {"nameless key skipped", identities_answer({{"", "x"}, {key_blob("ssh-rsa"), "r"}}, 2), "", 1},
        {"no answer", "hang", "no answer in time", 0},
    };
    for (auto& t : cases) {
        std::string sock = dir + "/s";
        // Destroyed at the end of each round, which unlinks the socket so that the next round can
        // bind the same path.
        fake_agent agent(sock, [&](const std::string&) { return t.reply; });
        std::vector<agent_identity> ids;
        std::string error;
        auto start = std::chrono::steady_clock::now();
        bool ok = agent_list_identities(sock, 300, ids, &error);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ok, *t.error == 0) << t.name << ": " << error;
        if (*t.error) {
            EXPECT_NE(error.find(t.error), std::string::npos) << t.name << ": " << error;
        }
        EXPECT_EQ(ids.size(), t.keys) << t.name;
        // Matters most for "hang", where the fake agent holds on until the client closes: the call
        // has to end through its own time limit.
        EXPECT_LT(took, std::chrono::seconds(2)) << t.name;
    }
    std::vector<agent_identity> ids;
    std::string error;
    EXPECT_FALSE(agent_list_identities(dir + "/nobody", 300, ids, &error));
    EXPECT_NE(error.find("cannot reach the agent"), std::string::npos) << error;
    // 200 characters do not fit in sun_path, so this path cannot be turned into a socket address.
    EXPECT_FALSE(agent_list_identities(std::string(200, 'x'), 300, ids, &error));
}

// Checks both directions byte for byte: the request as the agent receives it, and the signature as
// the caller gets it back. Afterwards come replies that must be refused.
TEST_F(FakeAgent, SignRequestCarriesKeyDataAndFlags) {
    std::string seen;
    kv::wire_writer sig;
    sig.put_string("rsa-sha2-512");
    sig.put_string("signature");
    kv::wire_writer reply;
    reply.put_u8(SSH_AGENT_SIGN_RESPONSE);
    // The signature, itself a name and a body, travels as one string inside the reply. The caller
    // should get that string's content without its outer length.
    reply.put_string(sig.bytes());
    std::string reply_text(reinterpret_cast<const char*>(reply.data()), reply.size());
    std::string sock = dir + "/s";
    {
        // The enclosing block ends this agent before the loop further down binds the same path
        // again.
        fake_agent agent(sock, [&](const std::string& req) {
            seen = req;
            return framed(reply_text);
        });
        std::vector<uint8_t> out;
        std::string error;
        std::string blob = key_blob("ssh-rsa");
        const uint8_t data[] = {1, 2, 3};
        ASSERT_TRUE(agent_sign(sock, 1000, {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()}, data,
                               agent_flags_for("rsa-sha2-512"), out, &error))
            << error;
        EXPECT_EQ(out, std::vector<uint8_t>(sig.data(), sig.data() + sig.size()));
        // The expected request is built by hand in wire order: message byte, key blob, data,
        // flags. It has no outer length because serve() has already removed it.
        kv::wire_writer want;
        want.put_u8(SSH_AGENTC_SIGN_REQUEST);
        want.put_string(blob);
        want.put_string(data);
        want.put_u32(SSH_AGENT_RSA_SHA2_512);
        EXPECT_EQ(seen, std::string(reinterpret_cast<const char*>(want.data()), want.size()));
    }
    EXPECT_EQ(agent_flags_for("rsa-sha2-256"), 2u);
    EXPECT_EQ(agent_flags_for("ssh-ed25519"), 0u);
    // In turn: a refusal, a signature string of 4 bytes that holds nothing but a zero-length name,
    // and a signature string that claims 9 bytes with none following.
    for (std::string bad : {framed("\x05"), framed(std::string("\x0e\x00\x00\x00\x04\x00\x00\x00\x00", 9)),
                            framed(std::string("\x0e\x00\x00\x00\x09", 5))}) {
        fake_agent agent(sock, [&](const std::string&) { return bad; });
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_FALSE(agent_sign(sock, 300, {}, {}, 0, out, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(RealAgent, ListsKeysAndSignsWithTheRsaFlags) {
    agent_process a;
    if (!a.start()) GTEST_SKIP() << "ssh-agent did not start";
    for (const char* t : {"rsa", "ed25519", "ecdsa"}) ASSERT_FALSE(a.add(t).empty()) << t;
    std::vector<agent_identity> ids;
    std::string error;
    ASSERT_TRUE(agent_list_identities(a.sock, 5000, ids, &error)) << error;
    // The checks below rely on the agent listing keys in the order they were added: rsa, ed25519,
    // ecdsa.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0].algorithm, "ssh-rsa");
    EXPECT_EQ(ids[0].comment, "rsa-comment");
    EXPECT_EQ(ids[1].algorithm, "ssh-ed25519");
    EXPECT_EQ(ids[2].algorithm, "ecdsa-sha2-nistp256");
    const uint8_t data[] = "data the server would have us sign";
    // Each RSA signature name verifies with our own RSA code.
    for (const kv::pubkey_alg* alg : {&kv::ssh_rsa, &kv::ssh_rsa_sha2_256, &kv::ssh_rsa_sha2_512}) {
        std::vector<uint8_t> sig;
        // The same RSA key is used in each round; only the flags derived from the algorithm name
        // tell the agent which hash to sign with.
        ASSERT_TRUE(agent_sign(a.sock, 5000, ids[0].blob, data, agent_flags_for(alg->name), sig, &error)) << error;
        void* key = alg->new_key(ids[0].blob.data(), ids[0].blob.size());
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(alg->verify_signature(key, sig.data(), sig.size(), data, sizeof data)) << alg->name;
        // The array's closing zero byte was signed too, so leaving it out changes the message and
        // the signature must no longer verify.
        EXPECT_FALSE(alg->verify_signature(key, sig.data(), sig.size(), data, sizeof data - 1)) << alg->name;
        alg->free_key(key);
    }
    std::vector<uint8_t> sig;
    ASSERT_TRUE(agent_sign(a.sock, 5000, ids[1].blob, data, 0, sig, &error)) << error;
    std::string_view name;
    // A signature blob starts with its algorithm name, so reading the first string is enough to
    // see which kind came back.
    EXPECT_TRUE(kv::wire_reader(sig.data(), sig.size()).get_string(name));
    EXPECT_EQ(name, "ssh-ed25519");
    // A key the agent does not hold.
    std::vector<uint8_t> other = ids[1].blob;
    // Flipping one bit in the last byte leaves the length and the algorithm name intact, so the
    // blob is still well formed but matches no key the agent holds.
    other.back() ^= 1;
    EXPECT_FALSE(agent_sign(a.sock, 5000, other, data, 0, sig, &error));
    EXPECT_EQ(error, "the agent refused to sign");
}

}  // namespace
