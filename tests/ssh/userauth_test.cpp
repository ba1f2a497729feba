#include <gtest/gtest.h>

#include <deque>

#include "conn_fixture.h"
#include "peers.h"

namespace {

// Past key exchange, with the service accepted and "none" sent.
struct auth_fixture : conn_fixture {
    // user null keeps the settings' name; answers are there before the login starts.
    explicit auth_fixture(const std::string& key_file = "", const char* user = nullptr,
                          std::deque<std::string> answers = {}) {
        snprintf(c->cfg.key_file, sizeof c->cfg.key_file, "%s", key_file.c_str());
        if (user) snprintf(c->cfg.user_name, sizeof c->cfg.user_name, "%s", user);
        ctx.answers = std::move(answers);
        attach_socket();
        version_seen = true;
        ssh2_install_dispatch(c.get());
        c->tp->first_kex_done = c->tp->auth_started = true;
        c->tp->kex = kex_stage::idle;
        c->state = SSH_STATE_BEFORE_SIZE;
        do_ssh2_authconn(c.get(), nullptr);
        pkt_builder accept(SSH2_MSG_SERVICE_ACCEPT);
        accept.put_string("ssh-userauth");
        deliver(accept);
    }
    void deliver(pkt_builder& b) {
        packet_ptr p = incoming(b);
        ssh2_dispatch(c.get(), p.get());
    }
    void failure(const char* methods, bool partial = false) {
        pkt_builder b(SSH2_MSG_USERAUTH_FAILURE);
        b.put_string(methods);
        b.put_bool(partial);
        deliver(b);
    }
    // The methods of the USERAUTH_REQUESTs sent since the last call.
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (auto& [type, payload] : sent()) {
            if (type == SSH2_MSG_DISCONNECT) {
                kv::wire_reader r(payload);
                uint32_t code = 0;
                std::string_view text;
                EXPECT_TRUE(r.get_u32(code));
                EXPECT_TRUE(r.get_string(text));
                out.push_back("DISCONNECT " + std::to_string(code) + " " + std::string(text));
            }
            if (type != SSH2_MSG_USERAUTH_REQUEST) continue;
            kv::wire_reader r(payload);
            std::string_view user, service, method;
            EXPECT_TRUE(r.get_string(user));
            EXPECT_TRUE(r.get_string(service));
            EXPECT_TRUE(r.get_string(method));
            out.emplace_back(method);
        }
        return out;
    }
};

using strings = std::vector<std::string>;

TEST(Userauth, OnlyPlainDenialsCountTowardThree) {
    auth_fixture f;
    f.ctx.answers = {"pw1", "pw2", "pw3", "pw4"};
    EXPECT_EQ(f.methods(), strings{"none"});
    f.failure("keyboard-interactive,password");
    EXPECT_EQ(f.methods(), strings{"keyboard-interactive"});
    f.failure("keyboard-interactive,password");  // refused before any question
    EXPECT_TRUE(f.ctx.has_event("Keyboard-interactive authentication refused"));
    EXPECT_EQ(f.methods(), strings{"password"});
    f.failure("password", true);  // partial success is no denial
    EXPECT_EQ(f.methods(), strings{"password"});
    EXPECT_NE(f.ctx.shown.find("Further authentication required\r\n"), std::string::npos);
    f.failure("password");
    f.failure("password");
    EXPECT_EQ(f.methods(), (strings{"password", "password"}));
    EXPECT_FALSE(ssh_closed(f.c.get()));
    f.failure("password");
    EXPECT_EQ(f.methods(), strings{"DISCONNECT 13 Unable to authenticate"});
    EXPECT_TRUE(ssh_closed(f.c.get()));
    EXPECT_TRUE(f.ctx.abandoned);
    EXPECT_EQ(f.ctx.asked.size(), 4u);
    EXPECT_EQ(f.ctx.asked[0], "u@box's password: ");
}

TEST(Userauth, UserNameAskedWhenTheSettingsHaveNone) {
    auth_fixture f("", "", {"alice"});
    EXPECT_EQ(f.ctx.asked, std::vector<std::string>{"login as: "});
    std::vector<std::string> users;
    for (auto& [type, payload] : f.sent()) {
        std::string_view user;
        kv::wire_reader r(payload);
        if (type == SSH2_MSG_USERAUTH_REQUEST && r.get_string(user)) users.emplace_back(user);
    }
    EXPECT_EQ(users, strings{"alice"});

    auth_fixture none("", "", {});
    EXPECT_TRUE(ssh_closed(none.c.get()));
    EXPECT_TRUE(none.ctx.has_event("Disconnected: No username provided")) << none.ctx.event_log();
    EXPECT_EQ(none.methods(), strings{});
}

// A key file that cannot serve SSH-2 is said once; the login goes on
// without a key offer.
TEST(Userauth, UnusableKeyFileIsReportedAndPasswordFollows) {
    const std::string keys = std::string(KV_SOURCE_DIR) + "/tests/data/keys/";
    struct {
        std::string file;
        std::string shown;
    } cases[] = {
        {keys + "missing.ppk", "Unable to use key file \"" + keys + "missing.ppk\" (unable to open file)\r\n"},
        {keys + "bad-ssh1-truncated.key",
         "Unable to use key file \"" + keys + "bad-ssh1-truncated.key\" (SSH-1 private key)\r\n"},
        {keys + "bad-ppk-oversized-count.ppk", "Unable to load private key file \"" + keys + "bad-ppk-oversized-count.ppk\" ("},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.file);
        auth_fixture f(t.file);
        EXPECT_TRUE(f.ctx.has_event("Reading private key file \"" + t.file + "\""));
        EXPECT_EQ(f.ctx.shown.rfind(t.shown, 0), 0u) << f.ctx.shown;
        EXPECT_EQ(f.methods(), strings{"none"});
        f.ctx.answers = {"pw"};
        f.failure("publickey,password");
        EXPECT_EQ(f.methods(), strings{"password"});
        EXPECT_FALSE(ssh_closed(f.c.get()));
    }
}

TEST(Userauth, NoMethodLeftEndsWithCode14) {
    auth_fixture f;
    f.methods();
    f.failure("publickey,hostbased");  // no key file
    EXPECT_EQ(f.methods(), strings{"DISCONNECT 14 No supported authentication methods available"});
    ASSERT_EQ(f.ctx.fatal.size(), 1u);
}

TEST(Userauth, ZeroPromptInfoRequestAsksNothing) {
    auth_fixture f;
    f.methods();
    f.failure("keyboard-interactive");
    EXPECT_EQ(f.methods(), strings{"keyboard-interactive"});
    pkt_builder info(SSH2_MSG_USERAUTH_INFO_REQUEST);
    info.put_string("");
    info.put_string("");
    info.put_string("");
    info.put_uint32(0);
    f.deliver(info);
    auto pkts = f.sent();
    ASSERT_GE(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].first, SSH2_MSG_USERAUTH_INFO_RESPONSE);
    EXPECT_EQ(pkts[0].second.substr(0, 4), std::string("\0\0\0\0", 4));
    EXPECT_TRUE(f.ctx.list_sizes.empty());
    pkt_builder ok(SSH2_MSG_USERAUTH_SUCCESS);
    f.deliver(ok);
    EXPECT_TRUE(f.ctx.has_event("Access granted"));
}

TEST(Userauth, EmptyServerPromptIsNamedAndCountsAreBounded) {
    auth_fixture f;
    f.ctx.answers = {"x"};
    f.methods();
    f.failure("keyboard-interactive");
    pkt_builder info(SSH2_MSG_USERAUTH_INFO_REQUEST);
    info.put_string("");
    info.put_string("");
    info.put_string("");
    info.put_uint32(1);
    info.put_string("");
    info.put_bool(false);
    f.deliver(info);
    EXPECT_EQ(f.ctx.asked, strings{"<server failed to send prompt>: "});
    pkt_builder lying(SSH2_MSG_USERAUTH_INFO_REQUEST);
    lying.put_string("");
    lying.put_string("");
    lying.put_string("");
    lying.put_uint32(0x7fffffff);
    f.deliver(lying);
    EXPECT_TRUE(ssh_closed(f.c.get()));
}

TEST(Userauth, StrangePacketIsFatal) {
    auth_fixture f;
    pkt_builder b(SSH2_MSG_CHANNEL_DATA);
    b.put_uint32(0);
    f.deliver(b);
    ASSERT_EQ(f.ctx.fatal.size(), 1u);
    EXPECT_EQ(f.ctx.fatal[0], "Strange packet received during authentication: type 94");
}

}  // namespace

namespace {

// A refused key offer says whether the server's signature list ruled its
// type out, or the server turned down this key.
TEST(Userauth, RefusedKeyNamesTheCause) {
    std::string dir = temp_dir("authkey");
    std::string key = dir + "/id_dsa";
    if (run_shell("ssh-keygen -q -t dsa -N '' -f " + key + " >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ssh-keygen (openssh-client) missing";
    struct {
        const char* sig_algs;
        std::string cause;
    } cases[] = {
        {"ssh-ed25519,rsa-sha2-512", "key type ssh-dss is not accepted by the server"},
        {"ssh-dss,rsa-sha2-512", "the server refused the key in key file \"" + key + "\""},
        {"", "the server refused the key in key file \"" + key + "\""},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.sig_algs);
        auth_fixture f(key);
        f.c->tp->server_sig_algs = t.sig_algs;
        EXPECT_EQ(f.methods(), strings{"none"});
        f.failure("publickey");
        EXPECT_EQ(f.methods(), strings{"publickey"});
        f.failure("publickey");
        EXPECT_EQ(f.ctx.refusal, t.cause);
    }
    run_shell("rm -rf " + dir);
}

}  // namespace
