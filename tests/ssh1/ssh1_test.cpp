// The SSH-1 client end to end: the plug-in table against the SSH-1 test
// server, which checks our ciphers, CRC, RSA and zlib against its own.
#include <fcntl.h>

#include <random>

#include "../ui/popup_test_support.h"
#include "ui/popup_protocol.h"
#include "ssh1_fixture.h"

namespace {

using namespace ssh1test;

const std::string bin = KV_BIN_DIR;
constexpr char fallback_command[] =
    "test -x /usr/lib/sftp-server && exec /usr/lib/sftp-server\n"
    "test -x /usr/local/lib/sftp-server && exec /usr/local/lib/sftp-server\nexec sftp-server";

// A test name part from any text: letters and digits kept, the rest '_'.
std::string name_of(std::string s) {
    for (auto& ch : s)
        if (!isalnum(uint8_t(ch))) ch = '_';
    return s;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = char(gen());
    return s;
}

class SshOne : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = missing_prerequisite();
        if (!why.empty()) GTEST_SKIP() << why;
        fs::create_directories(dir / "home/.kvpsftp");
    }

    // Starts the server; by default its host key is already known.
    void start(const std::vector<std::string>& options, bool known = true) {
        srv = std::make_unique<server>(dir.path, options);
        ASSERT_TRUE(srv->ready()) << "the SSH-1 test server did not start";
        if (known) write_file(known_hosts(), srv->known_hosts_line());
    }

    fs::path known_hosts() const { return dir / "home/.kvpsftp/sshhostkeys"; }
    std::string log() const { return read_file(dir / "kvpsftp.log"); }
    std::string mount() const { return "u@127.0.0.1:" + srv->port(); }

    // Connects in a child; returns the host result of the connection, or
    // 100 + n when step n of body failed.
    int run(std::map<std::string, std::string> options, const std::function<int(client&)>& body = nullptr) {
        options.emplace("timeout", "5");
        options.emplace("defaultdir", srv->root().string());
        return in_child(dir.path, [&] {
            setsid();  // no terminal: no question can hang the test
            if (!popups) setenv("SFTP_PM_POPUP_DISABLE", "1", 1);
            client cl(mount(), options);
            uint32_t rc = cl.connect();
            if (rc != KV_OK || !body) return int(rc);
            return body(cl);
        });
    }

    kvtest::scratch_dir dir{"ssh1"};
    std::unique_ptr<server> srv;
    bool popups = false;  // questions reach the popup pipe
};

// Lists, reads and writes through the plug-in, checked against the server's
// disk.
int transfer(client& cl, const fs::path& root) {
    std::vector<std::string> names = cl.list();
    if (std::find(names.begin(), names.end(), "big.bin") == names.end()) return 101;
    auto big = cl.read("big.bin");
    if (!big || *big != read_file(root / "big.bin")) return 102;
    if (!cl.write("up.bin", random_bytes(300000, 7))) return 103;
    return 0;
}

struct cipher_case {
    const char* offered;
    int number;
    const char* log_line;
};

// ctest names carry the printed parameter: keep it readable and stable.
void PrintTo(const cipher_case& c, std::ostream* os) { *os << c.offered; }

class Ciphers : public SshOne, public ::testing::WithParamInterface<cipher_case> {};

// The plug-in's order prefers Blowfish, then triple DES, then single DES.
TEST_P(Ciphers, MoveFilesIntactWithTheCipherChosenFromTheMask) {
    const cipher_case& c = GetParam();
    start({"--ciphers", c.offered, "--password", "pw"});
    write_file(srv->root() / "big.bin", random_bytes(200000, 3));
    fs::path root = srv->root();
    EXPECT_EQ(run({{"password", "pw"}}, [&](client& cl) { return transfer(cl, root); }), 0) << log();
    EXPECT_TRUE(read_file(root / "up.bin") == random_bytes(300000, 7)) << "uploaded file differs";
    EXPECT_EQ(srv->event_values("cipher"), std::vector<std::string>{std::to_string(c.number) + ", \"client_flags\": 1"});
    EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
    EXPECT_NE(log().find("Installing CRC compensation attack detector"), std::string::npos);
    // SSH-1 has no subsystems: the SFTP server starts through the fallback command.
    std::string json = "\"";
    for (char ch : std::string(fallback_command)) json += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    EXPECT_EQ(srv->event_values("command"), std::vector<std::string>{json + "\""});
    // Standard input leaves in pieces of at most 512 bytes.
    auto pieces = srv->event_values("stdin");
    ASSERT_FALSE(pieces.empty());
    for (auto& p : pieces) EXPECT_LE(std::stoi(p), 512);
    EXPECT_NE(std::find(pieces.begin(), pieces.end(), "512"), pieces.end());
    // Log-off: end of input, then the exit status is confirmed.
    for (int i = 0; i < 40 && srv->event_values("exit_confirmed").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(srv->event_values("eof"), std::vector<std::string>{"true"});
    EXPECT_EQ(srv->event_values("exit_confirmed"), std::vector<std::string>{"true"});
    EXPECT_NE(log().find("Server sent command exit status 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mask, Ciphers,
                         ::testing::Values(cipher_case{"3des", 3, "Using 3DES encryption"},
                                           cipher_case{"blowfish", 6, "Using Blowfish encryption"},
                                           cipher_case{"des", 2, "Using single-DES encryption"},
                                           cipher_case{"3des,blowfish,des", 6, "Using Blowfish encryption"},
                                           cipher_case{"3des,des", 3, "Using 3DES encryption"}),
                         [](const auto& info) { return name_of(info.param.offered); });

TEST_F(SshOne, CompressionOnAndRefused) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "on");
        std::vector<std::string> opts = {"--password", "pw"};
        if (refuse) opts.push_back("--refuse-compression");
        srv.reset();
        fs::remove(dir / "port");
        fs::remove(dir / "events");
        fs::remove(dir / "kvpsftp.log");
        start(opts);
        write_file(srv->root() / "big.bin", random_bytes(200000, 3));
        fs::path root = srv->root();
        EXPECT_EQ(run({{"password", "pw"}, {"compression", "1"}}, [&](client& cl) { return transfer(cl, root); }),
                  0)
            << log();
        EXPECT_TRUE(read_file(root / "up.bin") == random_bytes(300000, 7)) << "uploaded file differs";
        EXPECT_EQ(srv->event_values("compression"), std::vector<std::string>{refuse ? "\"refused\"" : "6"});
        EXPECT_EQ(log().find("Started compression") != std::string::npos, !refuse) << log();
        EXPECT_EQ(log().find("Server refused to compress") != std::string::npos, refuse) << log();
    }
}

struct password_case {
    const char* version;
    std::string password;
    std::vector<batch_entry> batch;
    const char* log_line;
};

// ctest names carry the printed parameter: keep it readable and stable.
void PrintTo(const password_case& c, std::ostream* os) { *os << c.version << ", " << c.password.size() << " characters"; }

std::vector<batch_entry> camouflage(int bottom, int top, int n) {
    std::vector<batch_entry> v;
    for (int l = bottom; l <= top; l++) v.push_back({l == n ? "password" : "ignore", l});
    return v;
}

class Passwords : public SshOne, public ::testing::WithParamInterface<password_case> {};

TEST_P(Passwords, SentInTheFormTheServerVersionNeeds) {
    const password_case& c = GetParam();
    start({"--version", c.version, "--password", c.password});
    EXPECT_EQ(run({{"password", c.password}}), 0) << log();
    auto batches = srv->event_values("password_batch");
    ASSERT_EQ(batches.size(), 1u) << srv->events();
    EXPECT_EQ(parse_batch(batches[0]), c.batch) << batches[0];
    EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
    EXPECT_EQ(srv->event_values("login"), std::vector<std::string>{"\"password\""});
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Passwords,
    ::testing::Values(
        password_case{"OpenSSH_1.2.3", "abcde", camouflage(0, 15, 5), "Sending password with camouflage packets"},
        password_case{"OpenSSH_1.2.3", "abcdefghijklmnopqrst", camouflage(16, 23, 20),
                      "Sending password with camouflage packets"},
        password_case{"1.2.22", "abcde", {{"password", 64}}, "Sending length-padded password"},
        password_case{"Cisco-1.25", "abcde", {{"password", 5}}, "Sending unpadded password"}),
    [](const auto& info) {
        return name_of(info.param.version) + "_" + std::to_string(info.param.password.size()) + "_characters";
    });

// A password the server refused is not sent again from the mount option:
// the user would be asked, and with nobody to ask the login ends at once.
TEST_F(SshOne, RefusedPasswordIsNotSentAgain) {
    start({"--password", "pw", "--refuse-passwords", "1"});
    EXPECT_EQ(run({{"password", "pw"}}), 10) << log();
    EXPECT_EQ(srv->event_values("password_batch").size(), 1u) << srv->events();
    EXPECT_NE(log().find("Authentication refused"), std::string::npos) << log();
    EXPECT_TRUE(srv->event_values("login").empty()) << srv->events();
}

// An encrypted SSH-1 key made by the key tool; false when it cannot be made.
bool make_rsa1_key(const fs::path& dir, const std::string& passphrase) {
    if (access((bin + "/kvkey").c_str(), X_OK) != 0) return false;
    std::string key = (dir / "id.rsa1").string(), pub = (dir / "id.rsa1.pub").string();
    std::string feed = "printf '%s\\n%s\\n' " + passphrase + " " + passphrase + " | ";
    return system((feed + bin + "/kvkey -q -t rsa1 -b 1024 -C testkey -o " + key + " >/dev/null 2>&1").c_str()) ==
               0 &&
           system((feed + bin + "/kvkey " + key + " -O public -o " + pub + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(SshOne, RsaLoginWithEncryptedKeyFile) {
    if (!make_rsa1_key(dir.path, "sesame")) GTEST_SKIP() << "needs build/bin/kvkey";
    start({"--rsa-pubkey", (dir / "id.rsa1.pub").string()});
    EXPECT_EQ(run({{"keyfile", (dir / "id.rsa1").string()}, {"password", "sesame"}}), 0) << log();
    EXPECT_EQ(srv->event_values("login"), std::vector<std::string>{"\"rsa\""}) << srv->events();
    EXPECT_NE(log().find("Trying public key \"" + (dir / "id.rsa1").string() + "\""), std::string::npos);
}

// An SSH-2 key file cannot serve SSH-1: said once, then the password.
TEST_F(SshOne, SshTwoKeyFileIsRefusedAndPasswordFollows) {
    std::string key = std::string(KV_SOURCE_DIR) + "/tests/data/keys/bad-ppk-wrong-mac.ppk";
    start({"--password", "pw"});
    EXPECT_EQ(run({{"keyfile", key}, {"password", "pw"}}), 0) << log();
    EXPECT_NE(log().find("Unable to use key file \"" + key + "\" (PuTTY SSH-2 private key)"), std::string::npos)
        << log();
    EXPECT_EQ(log().find("Trying public key"), std::string::npos);
    EXPECT_EQ(srv->event_values("login"), std::vector<std::string>{"\"password\""}) << srv->events();
}

TEST_F(SshOne, ThirdWrongPassphraseGivesUp) {
    if (!make_rsa1_key(dir.path, "sesame")) GTEST_SKIP() << "needs build/bin/kvkey";
    start({"--rsa-pubkey", (dir / "id.rsa1.pub").string()});
    EXPECT_EQ(run({{"keyfile", (dir / "id.rsa1").string()}, {"password", "wrong"}}), 10) << log();
    std::string text = log();
    size_t wrong = 0;
    for (size_t at = 0; (at = text.find("Wrong passphrase.", at)) != std::string::npos; at++) wrong++;
    EXPECT_EQ(wrong, 3u) << text;
    EXPECT_NE(text.find("Unable to authenticate"), std::string::npos);
    EXPECT_TRUE(srv->event_values("rsa_offer").empty());
}

TEST_F(SshOne, CiscoGetsNoRsaAttempt) {
    if (!make_rsa1_key(dir.path, "sesame")) GTEST_SKIP() << "needs build/bin/kvkey";
    start({"--version", "Cisco-1.25", "--rsa-pubkey", (dir / "id.rsa1.pub").string(), "--password", "sesame"});
    EXPECT_EQ(run({{"keyfile", (dir / "id.rsa1").string()}, {"password", "sesame"}}), 0) << log();
    EXPECT_TRUE(srv->event_values("rsa_offer").empty()) << srv->events();
    EXPECT_EQ(srv->event_values("login"), std::vector<std::string>{"\"password\""});
}

// The host-key questions go to a helper on the popup pipe. The plug-in's
// load first tells any helper to quit: that request gets no reply.
std::vector<uint8_t> answer(const std::vector<uint8_t>& request, char key) {
    if (request.empty() || request[0] != POPUP_ASK_YES_NO) return {};
    return kvtest::yes_no_reply(1, key);
}

class HostKeys : public SshOne {
protected:
    std::string asked(kvtest::fake_helper& helper) {
        std::string all;
        for (auto& r : helper.requests()) all.append(r.begin(), r.end());
        return all;
    }
    void SetUp() override {
        SshOne::SetUp();
        popups = true;
    }
    kvtest::runtime_dir runtime;
};

TEST_F(HostKeys, UnknownKeyAcceptedIsStoredAsRsa) {
    start({"--password", "pw"}, false);
    kvtest::fake_helper helper(runtime.socket_path(), 2, [](auto& r) { return answer(r, 'Y'); });
    EXPECT_EQ(run({{"password", "pw"}}), 0) << log();
    std::string q = asked(helper);
    EXPECT_NE(q.find("The server's host key is not yet cached"), std::string::npos) << q;
    EXPECT_NE(q.find("The server's rsa key fingerprint is:"), std::string::npos) << q;
    EXPECT_EQ(read_file(known_hosts()), srv->known_hosts_line());
}

TEST_F(HostKeys, ChangedKeyCancelledEndsTheConnection) {
    start({"--password", "pw"});
    std::string old = "rsa@" + srv->port() + ":127.0.0.1 0x23,0xc0ffee\n";
    write_file(known_hosts(), old);
    kvtest::fake_helper helper(runtime.socket_path(), 2, [](auto& r) { return answer(r, 'C'); });
    EXPECT_EQ(run({{"password", "pw"}}), 10) << log();
    std::string q = asked(helper);
    EXPECT_NE(q.find("WARNING - POTENTIAL SECURITY BREACH!"), std::string::npos) << q;
    EXPECT_NE(log().find("User aborted at host key verification"), std::string::npos) << log();
    EXPECT_EQ(read_file(known_hosts()), old);
    EXPECT_TRUE(srv->event_values("user").empty());
}

// Forwarding requests are refused and the session goes on.
TEST_F(SshOne, PortOpenRefusedAndDebugLogged) {
    start({"--password", "pw", "--misbehave", "portopen"});
    write_file(srv->root() / "big.bin", random_bytes(1000, 3));
    fs::path root = srv->root();
    EXPECT_EQ(run({{"password", "pw"}}, [&](client& cl) { return transfer(cl, root); }), 0) << log();
    EXPECT_NE(log().find("Remote debug message: hello from the test"), std::string::npos) << log();
    EXPECT_NE(log().find("Rejected remote port open request for evil.example:80"), std::string::npos);
    EXPECT_EQ(srv->event_values("open_failure"), std::vector<std::string>{"7"});
}

struct version_case {
    const char* announced;
    const char* claimed;
};

TEST_F(SshOne, ClientClaimsTheServersVersionUpTo15) {
    for (version_case v : {version_case{"1.3", "SSH-1.3-"}, version_case{"1.51", "SSH-1.5-"}}) {
        SCOPED_TRACE(v.announced);
        srv.reset();
        fs::remove(dir / "port");
        fs::remove(dir / "events");
        start({"--password", "pw", "--protocol", v.announced});
        EXPECT_EQ(run({{"password", "pw"}}), 0) << log();
        auto lines = srv->event_values("client_version");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(std::string("\"") + v.claimed + "Kavrel_Local:_kvpsftp_", 0), 0u) << lines[0];
    }
}

TEST_F(SshOne, LargestPacketIsTaken) {
    start({"--password", "pw", "--misbehave", "largest"});
    EXPECT_EQ(run({{"password", "pw"}}), 0) << log();
}

struct bad_case {
    const char* misbehave;
    const char* message;
};

// ctest names carry the printed parameter: keep it readable and stable.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.misbehave; }

class HostileServer : public SshOne, public ::testing::WithParamInterface<bad_case> {};

TEST_P(HostileServer, EndsTheConnectionWithItsMessage) {
    start({"--password", "pw", "--misbehave", GetParam().misbehave});
    EXPECT_EQ(run({{"password", "pw"}}), 19) << log();
    EXPECT_NE(log().find(GetParam().message), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaving, HostileServer,
    ::testing::Values(bad_case{"nocookie", "SSH-1 public key packet stopped before random cookie"},
                      bad_case{"shortkeys", "Failed to read SSH-1 public keys from public key packet"},
                      bad_case{"bitcount", "SSH-1 public keys were badly formatted"},
                      bad_case{"nociphers", "Server violates SSH-1 protocol by not supporting 3DES encryption"},
                      bad_case{"badcrc", "Incorrect CRC received on packet"},
                      bad_case{"hugelen", "Extremely large packet length from server suggests data stream corruption"},
                      bad_case{"overlimit",
                               "Extremely large packet length from server suggests data stream corruption"},
                      bad_case{"attack", "Network attack (CRC compensation) detected!"},
                      bad_case{"disconnect", "Server sent disconnect message:\n\"Go away, test says\""},
                      bad_case{"strange", "Strange packet received: type 50"},
                      bad_case{"chanclose", "Received CHANNEL_CLOSE for nonexistent channel 5\n"}),
    [](const auto& info) { return name_of(info.param.misbehave); });

}  // namespace
