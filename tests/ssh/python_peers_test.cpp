// End to end against the SSH servers of Debian's python3-paramiko and
// python3-asyncssh: each row narrows the server to one algorithm, connects
// with a password and moves a file through SFTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/ssh_settings.h"
#include "peers.h"
#include "round_trip.h"
#include "ssh/network.h"
#include "test_frontend.h"

namespace {

// Runs the client against Python SSH servers, one algorithm choice at a time, and checks both the
// data moved and the event that names the algorithm. A row supplies the server's arguments, its
// host key and the expected event; the fixture skips the test if the Python module cannot be
// imported and prepares HOME and the directory served over SFTP. The test starts the server,
// connects, makes a round trip and compares the file on disk. The popup context is a shared
// pointer to a local connection_context, so it is set before connecting and cleared afterwards. A
// separate test covers user key types the server does not list.
struct peer_case {
    const char* name;
    const char* script;             // in tests/peers
    std::vector<std::string> args;  // narrows what the server offers
    std::string expect_event;
    // A pointer to member names the key without calling host_keys() while the rows are being
    // built; the test resolves it with host_keys().*t.hostkey.
    std::string test_keys::*hostkey = &test_keys::rsa;
    bool prefix = false;  // expect_event starts an event
};

// GoogleTest finds this overload by its argument type and uses it to show the parameter in failure
// messages.
void PrintTo(const peer_case& c, std::ostream* os) { *os << c.script << ":" << c.name; }

// Imports the module in a child interpreter; a status other than 0, from a missing module or a
// missing python3, counts as not installed.
bool python_module(const char* name) {
    return run_shell(std::string("/usr/bin/python3 -W ignore -c 'import ") + name + "' >/dev/null 2>&1") == 0;
}

class PythonPeer : public ::testing::TestWithParam<peer_case> {
protected:
    void SetUp() override {
        const char* module = std::string(GetParam().script).starts_with("paramiko") ? "paramiko" : "asyncssh";
        if (!python_module(module)) GTEST_SKIP() << "python3-" << module << " is not installed";
        home = temp_dir("home");
        root = temp_dir("pyroot");
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        // The context registered by the test body was a local there and is gone by now, so the
        // pointer must not stay set for the next test.
        set_popup_context(nullptr);
        // Both names are still empty when SetUp skipped before making the directories.
        for (auto* d : {&home, &root})
            if (!d->empty()) run_shell("rm -rf " + *d);
    }
    std::string home, root;
};

TEST_P(PythonPeer, ConnectsAndMovesData) {
    const peer_case& t = GetParam();
    server_process p;
    // A failed start has two meanings: a logged "unsupported: " line skips the row, and anything
    // else fails it with the log.
    if (!start_python_ssh_server(p, t.script, root, host_keys().*t.hostkey, t.args)) {
        std::string log = read_file(p.log);
        // The name starts 13 characters on, past "unsupported: ", and runs to the line end. With
        // "unsupported: foo" at 0 the newline is at 16, so 16 - 0 - 13 = 3 characters are taken.
        size_t at = log.find("unsupported: ");
        if (at != std::string::npos)
            GTEST_SKIP() << t.script << " does not offer " << log.substr(at + 13, log.find('\n', at) - at - 13);
        FAIL() << "server did not start:\n" << log;
    }
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.answers.push_back(test_password);
    ssh_settings s;
    default_settings(s, "127.0.0.1", p.port, test_user);
    ASSERT_TRUE(connect_session(ctx, s)) << ctx.event_log() << "\nserver log:\n" << read_file(p.log);
    // 300000 bytes make ten SFTP chunks, nine of 32768 and a last one of 5088, so both full and
    // partial chunks are covered.
    round_trip(ctx, "/f", 300000, 5);
    // The same size and seed give the same bytes again, so the server's file is checked on disk,
    // independently of what SFTP read back.
    EXPECT_EQ(read_file(root + "/f"), random_data(300000, 5));
    close_session(ctx);
    // Host key rows give just the start of the event, since the fingerprint after it changes with
    // the generated key.
    EXPECT_TRUE(t.prefix ? ctx.has_event_prefix(t.expect_event) : ctx.has_event(t.expect_event)) << ctx.event_log();
    EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
}

// The same rows for both servers; a row a server cannot do is skipped.
std::vector<peer_case> rows_for(const char* script) {
    std::vector<peer_case> rows = {
        {"defaults", script, {}, "Access granted"},
        {"curve25519", script, {"--kex", "curve25519-sha256"}, "Doing Curve25519 key exchange with hash SHA-256"},
        {"curve25519_libssh", script, {"--kex", "curve25519-sha256@libssh.org"},
         "Doing Curve25519 key exchange with hash SHA-256"},
        {"ecdh_nistp256", script, {"--kex", "ecdh-sha2-nistp256"}, "Doing NIST P-256 key exchange with hash SHA-256"},
        {"chacha20_poly1305", script, {"--cipher", "chacha20-poly1305@openssh.com"},
         "Initialised ChaCha20-Poly1305 server->client encryption"},
        {"aes128_gcm", script, {"--cipher", "aes128-gcm@openssh.com"}, "Initialised AES-128 GCM server->client encryption"},
        {"aes256_ctr_hmac_sha2_256_etm", script, {"--cipher", "aes256-ctr", "--mac", "hmac-sha2-256-etm@openssh.com"},
         "Initialised HMAC-SHA-256 (encrypt-then-MAC) server->client MAC algorithm"},
        {"ed25519_hostkey", script, {"--hostkey-alg", "ssh-ed25519"}, "ssh-ed25519 256 ", &test_keys::ed25519, true},
        {"ecdsa_nistp256_hostkey", script, {"--hostkey-alg", "ecdsa-sha2-nistp256"}, "ecdsa-sha2-nistp256 256 ",
         &test_keys::ecdsa256, true},
        {"rsa_sha2_256_hostkey", script, {"--hostkey-alg", "rsa-sha2-256"}, "Host key fingerprint is:"},
    };
    return rows;
}

// The row name becomes the end of the test name, as in
// Paramiko/PythonPeer.ConnectsAndMovesData/aes128_gcm, so it must be unique in the list and made
// of letters, digits and underscores.
std::string row_name(const ::testing::TestParamInfo<peer_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Paramiko, PythonPeer, ::testing::ValuesIn(rows_for("paramiko_server.py")), row_name);
INSTANTIATE_TEST_SUITE_P(Asyncssh, PythonPeer, ::testing::ValuesIn(rows_for("asyncssh_server.py")), row_name);

// A server whose server-sig-algs leaves a key's type out (asyncssh narrowed
// to RSA signatures): the refusal names the type, and a listed type still
// logs in. sshd cannot show this: it lists every type it knows.
TEST(PythonPeerKeys, KeyTypeTheServerDoesNotListIsNamedAsTheCause) {
    if (!python_module("asyncssh")) GTEST_SKIP() << "python3-asyncssh is not installed";
    std::string home = temp_dir("home"), root = temp_dir("pyroot"), keys = temp_dir("pykeys");
    setenv("HOME", home.c_str(), 1);
    struct {
        const char* type;
        const char* gen;
        std::string refusal;  // empty: logs in
    } rows[] = {{"ed25519", "-t ed25519", "key type ssh-ed25519 is not accepted by the server"},
                {"ecdsa", "-t ecdsa -b 256", "key type ecdsa-sha2-nistp256 is not accepted by the server"},
                {"rsa", "-t rsa -b 2048", ""}};
    // All three public keys go into authorized_keys, so a refusal below comes from the key's type
    // and not from a missing authorisation.
    for (auto& r : rows) {
        ASSERT_EQ(run_shell("ssh-keygen -q " + std::string(r.gen) + " -N '' -f " + keys + "/" + r.type +
                            " && cat " + keys + "/" + r.type + ".pub >> " + keys + "/authorized_keys"), 0);
    }
    server_process p;
    ASSERT_TRUE(start_python_ssh_server(p, "asyncssh_server.py", root, host_keys().rsa,
                                        {"--hostkey-alg", "rsa-sha2-256,rsa-sha2-512", "--authorized-keys",
                                         keys + "/authorized_keys"}))
        << read_file(p.log);
    for (auto& r : rows) {
        SCOPED_TRACE(r.type);
        connection_context ctx;
        set_popup_context(&ctx);
        ssh_settings s;
        default_settings(s, "127.0.0.1", p.port, test_user);
        // No password is queued in ctx.answers, so a successful login has to come from this key
        // file.
        snprintf(s.key_file, sizeof s.key_file, "%s/%s", keys.c_str(), r.type);
        bool ok = connect_session(ctx, s);
        EXPECT_EQ(ok, r.refusal.empty()) << ctx.event_log() << read_file(p.log);
        if (ok) EXPECT_TRUE(ctx.has_event("Offer of public key accepted")) << ctx.event_log();
        else EXPECT_EQ(ctx.refusal, r.refusal) << ctx.event_log();
        close_session(ctx);
        // ctx ends with this pass of the loop, so the pointer to it is cleared first.
        set_popup_context(nullptr);
    }
    for (auto* d : {&home, &root, &keys}) run_shell("rm -rf " + *d);
}

}  // namespace
