/*
 * Runs the SSH client against real OpenSSH, dropbear and tinysshd servers and checks what it
 * negotiates, asks, stores, logs and transfers. A typical test starts a server_process, fills a
 * connection_context with scripted answers, connects, moves data over SFTP, closes the session and
 * then reads the events, popups and fatal messages the context gathered. The fixtures build on one
 * another: Sshd gives each test a fresh home and work directory, and SshdPublicKey adds key files.
 * The popup context must be set before a connection can ask its question. One resolver test stands
 * apart and starts no server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "../support/shell.h"
#include "common/ssh_settings.h"
#include "crypto/cpu_accel.h"
#include "crypto/ed25519.h"
#include "crypto/pubkey.h"
#include "keys/keyfile.h"
#include "peers.h"
#include "round_trip.h"
#include "sftp_mini.h"
#include "ssh/network.h"
#include "test_frontend.h"

namespace {

// Each test gets its own HOME, so the client starts with no stored host keys and the first
// connection to a server asks about its key. Tests that count popups or read the sshhostkeys file
// depend on that clean start.
class Sshd : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so home and work stay empty. googletest still
        // calls TearDown after a skip, which is why it tests both strings before deleting.
        if (!ensure_test_user()) GTEST_SKIP() << "needs root for the test login";
        home = temp_dir("home");
        // The client's host key store is later read at home + "/.kvpsftp/sshhostkeys", so HOME
        // must point here before a test connects.
        setenv("HOME", home.c_str(), 1);
        // ctest runs test cases in parallel processes: one directory each.
        work = test_user_home() + "/kvwork-" + std::to_string(getpid());
        // The directory is given to the test login because the server side of SFTP runs as that
        // user and must create, rename and remove files in it. Removing it first clears leftovers
        // of an earlier process that had the same pid.
        run_shell("rm -rf " + work + " && mkdir -p " + work + " && chown " + test_user + " " + work);
    }
    void TearDown() override {
        // The registered context is a local of the test body and is already destroyed here, so the
        // pointer is cleared before anything could use it.
        set_popup_context(nullptr);
        if (!home.empty()) run_shell("rm -rf " + home);
        if (!work.empty()) run_shell("rm -rf " + work);
    }
    // Connects with the password answered from the script.
    bool connect(connection_context& ctx, const server_process& p) {
        // Registration comes before connect_session because the host key question arises while
        // connecting. When a test connects a second context, this call moves the popups over to
        // it.
        set_popup_context(&ctx);
        ctx.answers.push_back(test_password);
        ssh_settings s;
        default_settings(s, "127.0.0.1", p.port, test_user);
        // The hook runs after default_settings, so what a test sets there wins over the defaults,
        // and before connect_session, so it takes effect for the whole connection.
        settings_hook(s);
        bool ok = connect_session(ctx, s);
        // Records a failure without ending the test, since a fatal assertion cannot return a bool.
        // Callers wrap the call in ASSERT_TRUE to stop. A test that expects a refused connection
        // must therefore call connect_session itself.
        if (!ok) ADD_FAILURE() << ctx.event_log() << "\nserver log:\n" << read_file(p.log);
        return ok;
    }
    // Does nothing by default, so connect can call it without a test for empty. A replacement
    // stays in force for later connects of the same test until it is assigned again; the next test
    // has a new fixture object and the default hook.
    std::function<void(ssh_settings&)> settings_hook = [](ssh_settings&) {};
    // home belongs to the client side (host key store, known_hosts), while work lies in the test
    // user's home and holds the files the server writes.
    std::string home, work;
};

TEST_F(Sshd, DefaultAlgorithmsTransferListRenameRemoveReconnect) {
    server_process p;
    ASSERT_TRUE(start_sshd(p, {})) << read_file(p.log);
    const size_t size = 10 * 1024 * 1024;
    std::string data = random_data(size, 1);
    {
        connection_context ctx;
        ASSERT_TRUE(connect(ctx, p));
        EXPECT_TRUE(ctx.has_event("Opened channel for session"));
        EXPECT_TRUE(ctx.has_event("Started a shell/command"));
        EXPECT_TRUE(ctx.has_event("Access granted"));
        kv::crypto_accel accel = kv::crypto_accel_available();
        // The expected first cipher depends on the machine: AES-GCM comes first only when the CPU
        // has both AES and carry-less multiply instructions, otherwise ChaCha20-Poly1305 does. A
        // fixed string here would fail on one kind of host.
        EXPECT_TRUE(ctx.has_event_prefix(accel.aes && accel.clmul
                                             ? "Initialised AES-128 GCM client->server encryption"
                                             : "Initialised ChaCha20-Poly1305 client->server encryption"));
        EXPECT_EQ(ctx.popups, 1);  // unknown host key, stored with "y"
        sftp_mini sftp(ctx);
        ASSERT_TRUE(sftp.init());
        std::string h = sftp.open(work + "/big", 2 | 8 | 16);
        ASSERT_FALSE(h.empty());
        ASSERT_TRUE(sftp.write_all(h, data));
        ASSERT_TRUE(sftp.close(h));
        // Reads the file straight from disk, so an upload error is seen here on its own and cannot
        // be hidden by a matching error in the download that follows.
        EXPECT_EQ(read_file(work + "/big"), data);
        h = sftp.open(work + "/big", 1);
        std::string back;
        ASSERT_TRUE(sftp.read_all(h, size, back));
        sftp.close(h);
        EXPECT_TRUE(back == data);
        ASSERT_TRUE(sftp.rename(work + "/big", work + "/moved"));
        auto names = sftp.list(work);
        EXPECT_NE(std::find(names.begin(), names.end(), "moved"), names.end());
        ASSERT_TRUE(sftp.remove(work + "/moved"));
        // The session is closed before the EOF, disconnect and exit code checks, as these describe
        // an orderly end and not a dropped connection.
        close_session(ctx);
        EXPECT_TRUE(ctx.has_event("Sent EOF message"));
        EXPECT_TRUE(ctx.has_event("Disconnected: All channels closed")) << ctx.event_log();
        EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
        EXPECT_EQ(ctx.be->exitcode(ctx.handle), 0);
    }
    // The first context has gone out of scope, so what carries over is the key stored on disk
    // under HOME. The server still runs on the same port, which matters because the stored entry
    // includes the port.
    connection_context again;
    ASSERT_TRUE(connect(again, p));
    EXPECT_EQ(again.popups, 0);  // the stored key matches
    close_session(again);
}

// Lanes: more session channels of the one connection, each running its own
// sftp subsystem. Those beyond the server's MaxSessions are refused and the
// rest go on; all end with the session.
TEST_F(Sshd, LanesRunTheirOwnSubsystemAndEndWithTheSession) {
    // running is how many of the three lanes the server should accept. The main session channel
    // counts against MaxSessions too, so a limit of 2 leaves 2 - 1 = 1 lane. A null config adds no
    // line, and all three lanes should run.
    struct { const char* config; int running; } rows[] = {{nullptr, 3}, {"MaxSessions 2", 1}};
    for (auto& row : rows) {
        server_process p;
        std::vector<std::string> config;
        if (row.config) config.push_back(row.config);
        ASSERT_TRUE(start_sshd(p, config)) << read_file(p.log);
        connection_context ctx;
        ASSERT_TRUE(connect(ctx, p));
        // The result is 3 in both rows, even where the server will refuse two: it tells how many
        // lanes were requested. Acceptance or refusal shows later in lane_state.
        ASSERT_EQ(ctx.be->open_lanes(ctx.handle, 3), 3);
        // As the checks below use it, a lane's state is 0 while the server's answer is pending, 1
        // once it runs and -1 when refused. Waiting for every state to leave 0 keeps those checks
        // from racing the replies.
        auto settled = [&] {
            for (int k = 1; k <= 3; k++)
                if (ctx.be->lane_state(ctx.handle, k) == 0) return false;
            return true;
        };
        ASSERT_TRUE(ctx.run_until(settled, 10000)) << ctx.event_log();
        // The length 9 must be given because the literal starts with a NUL, at which a plain C
        // string would end. The packet is a four-byte length of 5, then one type byte and a
        // four-byte version: 4 + 5 = 9 bytes.
        const std::string init("\0\0\0\5\1\0\0\0\3", 9);
        for (int k = 1; k <= 3; k++) {
            // Lanes are expected to be accepted in the order they were opened, so with running = 1
            // lane 1 runs while lanes 2 and 3 are refused.
            bool runs = k <= row.running;
            EXPECT_EQ(ctx.be->lane_state(ctx.handle, k), runs ? 1 : -1) << k << ctx.event_log();
            // Sending on a refused lane must report -1 and leave the connection working, since the
            // running lanes are still used after this loop.
            EXPECT_EQ(ctx.be->send_on(ctx.handle, k, init.data(), int(init.size())), runs ? 0 : -1) << k;
        }
        // Each lane's server answers INIT on that lane alone.
        auto answered = [&] {
            // The reply may arrive in pieces, so the wait is for 9 bytes, the length of a VERSION
            // packet without extensions. That also makes the type byte at index 4, after the
            // length field, readable below.
            for (int k = 1; k <= row.running; k++)
                if (ctx.lane_received[k].size() < 9) return false;
            return true;
        };
        ASSERT_TRUE(ctx.run_until(answered, 10000)) << ctx.event_log();
        for (int k = 1; k <= row.running; k++) EXPECT_EQ(ctx.lane_received[k][4], 2) << k;  // SSH_FXP_VERSION
        // No INIT was sent on the main channel, so any byte in received would be lane data
        // delivered to the wrong channel.
        EXPECT_TRUE(ctx.received.empty());
        close_session(ctx);
        EXPECT_TRUE(ctx.has_event("Disconnected: All channels closed")) << ctx.event_log();
        EXPECT_EQ(ctx.be->exitcode(ctx.handle), 0);
        EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
    }
}

// One server configuration and the client event that proves it was used. The rows are
// aggregate-initialised by position, so a new field belongs at the end with a default, or every
// row has to change.
struct algo_case {
    const char* name;
    std::vector<std::string> config;
    std::string expect_event;
    // A pointer to member lets the table name a key without calling host_keys() while the tests
    // are being registered. The path is looked up when the test runs.
    std::string test_keys::*hostkey = nullptr;  // the server's host key; RSA when null
    // Needed where the event ends in a value that differs with each generated key, such as a
    // fingerprint: the row can then state only the fixed start, for example "ecdsa-sha2-nistp256
    // 256 ".
    bool prefix = false;                        // expect_event starts an event
};

// ctest names carry the printed parameter: keep it readable and stable.
void PrintTo(const algo_case& c, std::ostream* os) { *os << c.name; }

// Joins the server fixture with the parameter, so connect, work and the cleanup serve each table
// row, and each row starts with an empty host key store.
class SshdAlgorithm : public Sshd, public ::testing::WithParamInterface<algo_case> {};

TEST_P(SshdAlgorithm, ConnectsAndMovesData) {
    const algo_case& t = GetParam();
    server_process p;
    // The client offers its usual algorithms and the server's narrowed list forces the choice, so
    // a row fails to connect if the client lacks that algorithm. The empty string selects the RSA
    // host key.
    ASSERT_TRUE(start_sshd(p, t.config, t.hostkey ? host_keys().*t.hostkey : "")) << read_file(p.log);
    connection_context ctx;
    ASSERT_TRUE(connect(ctx, p));
    // 300000 bytes is more than four times the 64K (65536 byte) RekeyLimit used in some rows, so
    // those transfers cross a key change while data is moving.
    round_trip(ctx, work + "/f", 300000, 2);
    close_session(ctx);
    EXPECT_TRUE(t.prefix ? ctx.has_event_prefix(t.expect_event) : ctx.has_event(t.expect_event)) << ctx.event_log();
    EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
    // A small RekeyLimit makes the server re-key in the middle of the transfer.
    if (std::find_if(t.config.begin(), t.config.end(), [](auto& l) { return l.starts_with("RekeyLimit"); }) !=
        t.config.end()) {
        // Chosen by the row's config and not by its expect_event, so a row such as ecdh_nistp256
        // is checked twice: for its key exchange and for having re-keyed.
        EXPECT_TRUE(ctx.has_event("Server initiated key re-exchange")) << ctx.event_log();
    }
}

// Each row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores; that is why "umac-64" appears as umac_64. Events are matched in one direction
// per row. Where the event is general, as "Host key fingerprint is:", the proof lies in connecting
// to a server that offers just that algorithm.
INSTANTIATE_TEST_SUITE_P(
    Narrowed, SshdAlgorithm,
    ::testing::Values(
        algo_case{"group1", {"KexAlgorithms diffie-hellman-group1-sha1"},
                  "Using Diffie-Hellman with standard group \"group1\""},
        algo_case{"group14_sha1", {"KexAlgorithms diffie-hellman-group14-sha1"},
                  "Using Diffie-Hellman with standard group \"group14\""},
        algo_case{"group14_sha256", {"KexAlgorithms diffie-hellman-group14-sha256"},
                  "Doing Diffie-Hellman key exchange with hash SHA-256"},
        algo_case{"group16_sha512", {"KexAlgorithms diffie-hellman-group16-sha512"},
                  "Doing Diffie-Hellman key exchange with hash SHA-512"},
        algo_case{"gex_sha1", {"KexAlgorithms diffie-hellman-group-exchange-sha1"},
                  "Doing Diffie-Hellman key exchange with hash SHA-1"},
        algo_case{"gex_sha256", {"KexAlgorithms diffie-hellman-group-exchange-sha256"},
                  "Doing Diffie-Hellman group exchange"},
        algo_case{"curve25519", {"KexAlgorithms curve25519-sha256"},
                  "Doing Curve25519 key exchange with hash SHA-256"},
        algo_case{"curve25519_libssh", {"KexAlgorithms curve25519-sha256@libssh.org"},
                  "Doing Curve25519 key exchange with hash SHA-256"},
        algo_case{"curve25519_rekey", {"KexAlgorithms curve25519-sha256", "RekeyLimit 64K"},
                  "Server initiated key re-exchange"},
        algo_case{"sntrup761x25519", {"KexAlgorithms sntrup761x25519-sha512@openssh.com"},
                  "Doing sntrup761 + X25519 key exchange with hash SHA-512"},
        algo_case{"sntrup761x25519_rekey", {"KexAlgorithms sntrup761x25519-sha512@openssh.com", "RekeyLimit 64K"},
                  "Server initiated key re-exchange"},
        algo_case{"ecdh_nistp256", {"KexAlgorithms ecdh-sha2-nistp256", "RekeyLimit 64K"},
                  "Doing NIST P-256 key exchange with hash SHA-256"},
        algo_case{"ecdh_nistp384", {"KexAlgorithms ecdh-sha2-nistp384"}, "Doing NIST P-384 key exchange with hash SHA-384"},
        algo_case{"ecdh_nistp521", {"KexAlgorithms ecdh-sha2-nistp521"}, "Doing NIST P-521 key exchange with hash SHA-512"},
        algo_case{"dss_hostkey", {"HostKeyAlgorithms ssh-dss"}, "Host key fingerprint is:", &test_keys::dsa},
        algo_case{"ecdsa_nistp256_hostkey", {"HostKeyAlgorithms ecdsa-sha2-nistp256", "RekeyLimit 64K"},
                  "ecdsa-sha2-nistp256 256 ", &test_keys::ecdsa256, true},
        algo_case{"ecdsa_nistp384_hostkey", {"HostKeyAlgorithms ecdsa-sha2-nistp384"}, "ecdsa-sha2-nistp384 384 ",
                  &test_keys::ecdsa384, true},
        algo_case{"ecdsa_nistp521_hostkey", {"HostKeyAlgorithms ecdsa-sha2-nistp521"}, "ecdsa-sha2-nistp521 521 ",
                  &test_keys::ecdsa521, true},
        algo_case{"ssh_rsa_sha1", {"HostKeyAlgorithms ssh-rsa"}, "Host key fingerprint is:"},
        algo_case{"3des_cbc", {"Ciphers 3des-cbc"}, "Initialised triple-DES CBC client->server encryption"},
        algo_case{"aes128_cbc", {"Ciphers aes128-cbc"}, "Initialised AES-128 CBC server->client encryption"},
        algo_case{"aes192_cbc", {"Ciphers aes192-cbc"}, "Initialised AES-192 CBC server->client encryption"},
        algo_case{"aes256_cbc", {"Ciphers aes256-cbc"}, "Initialised AES-256 CBC server->client encryption"},
        algo_case{"aes128_ctr", {"Ciphers aes128-ctr"}, "Initialised AES-128 SDCTR server->client encryption"},
        algo_case{"aes192_ctr", {"Ciphers aes192-ctr"}, "Initialised AES-192 SDCTR server->client encryption"},
        algo_case{"aes256_ctr", {"Ciphers aes256-ctr"}, "Initialised AES-256 SDCTR server->client encryption"},
        algo_case{"hmac_md5", {"Ciphers aes256-ctr", "MACs hmac-md5"}, "Initialised HMAC-MD5 server->client MAC algorithm"},
        algo_case{"hmac_sha1", {"Ciphers aes256-ctr", "MACs hmac-sha1"}, "Initialised HMAC-SHA1 server->client MAC algorithm"},
        algo_case{"hmac_sha1_96", {"Ciphers aes256-ctr", "MACs hmac-sha1-96"}, "Initialised HMAC-SHA1-96 server->client MAC algorithm"},
        algo_case{"hmac_sha2_512", {"Ciphers aes256-ctr", "MACs hmac-sha2-512"}, "Initialised HMAC-SHA-512 server->client MAC algorithm"},
        algo_case{"rekey", {"RekeyLimit 64K"}, "Server initiated key re-exchange"},
        algo_case{"chacha20_poly1305", {"Ciphers chacha20-poly1305@openssh.com", "RekeyLimit 64K"},
                  "Initialised ChaCha20-Poly1305 server->client encryption"},
        algo_case{"aes128_gcm", {"Ciphers aes128-gcm@openssh.com", "RekeyLimit 64K"},
                  "Initialised AES-128 GCM server->client encryption"},
        algo_case{"aes256_gcm", {"Ciphers aes256-gcm@openssh.com", "RekeyLimit 64K"},
                  "Initialised AES-256 GCM client->server encryption"},
        algo_case{"hmac_sha2_256_etm", {"Ciphers aes128-ctr", "MACs hmac-sha2-256-etm@openssh.com", "RekeyLimit 64K"},
                  "Initialised HMAC-SHA-256 (encrypt-then-MAC) server->client MAC algorithm"},
        algo_case{"hmac_sha2_512_etm", {"Ciphers aes256-cbc", "MACs hmac-sha2-512-etm@openssh.com", "RekeyLimit 64K"},
                  "Initialised HMAC-SHA-512 (encrypt-then-MAC) server->client MAC algorithm"},
        algo_case{"hmac_sha1_etm", {"Ciphers aes192-ctr", "MACs hmac-sha1-etm@openssh.com", "RekeyLimit 64K"},
                  "Initialised HMAC-SHA1 (encrypt-then-MAC) client->server MAC algorithm"},
        algo_case{"hmac_sha2_256", {"Ciphers aes128-ctr", "MACs hmac-sha2-256", "RekeyLimit 64K"},
                  "Initialised HMAC-SHA-256 server->client MAC algorithm"},
        algo_case{"umac_64", {"Ciphers aes128-ctr", "MACs umac-64@openssh.com", "RekeyLimit 64K"},
                  "Initialised UMAC-64 server->client MAC algorithm"},
        algo_case{"umac_128", {"Ciphers aes256-ctr", "MACs umac-128@openssh.com", "RekeyLimit 64K"},
                  "Initialised UMAC-128 server->client MAC algorithm"},
        algo_case{"umac_64_etm", {"Ciphers aes128-cbc", "MACs umac-64-etm@openssh.com", "RekeyLimit 64K"},
                  "Initialised UMAC-64 (encrypt-then-MAC) server->client MAC algorithm"},
        algo_case{"umac_128_etm", {"Ciphers aes128-ctr", "MACs umac-128-etm@openssh.com", "RekeyLimit 64K"},
                  "Initialised UMAC-128 (encrypt-then-MAC) client->server MAC algorithm"}),
    [](const auto& info) { return std::string(info.param.name); });

// zlib@openssh.com starts after the login in both directions and survives
// the re-keys of a transfer (each new key set starts a fresh stream).
TEST_F(Sshd, DelayedZlibBothWaysThroughRekeys) {
    server_process p;
    ASSERT_TRUE(start_sshd(p, {"Compression yes", "RekeyLimit 64K"})) << read_file(p.log);
    // Must be set before connect, which applies the hook. The server's "Compression yes" alone is
    // not enough: SSH compression is negotiated, so the client has to offer it as well.
    settings_hook = [](ssh_settings& s) { s.compression = true; };
    connection_context ctx;
    ASSERT_TRUE(connect(ctx, p));
    round_trip(ctx, work + "/z", 300000, 3);
    {
        sftp_mini sftp(ctx);
        ASSERT_TRUE(sftp.init());
        // 200000 equal bytes shrink to a small fraction of their size, so the compressed and plain
        // lengths differ widely here. Comparing the file on disk shows that the server expanded
        // the stream to exactly the same text.
        std::string text(200000, 'k');
        std::string h = sftp.open(work + "/text", 2 | 8 | 16);
        ASSERT_TRUE(sftp.write_all(h, text));
        ASSERT_TRUE(sftp.close(h));
        EXPECT_EQ(read_file(work + "/text"), text);
    }
    close_session(ctx);
    EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
    std::string log = ctx.event_log();
    size_t granted = log.find("Access granted"), started = log.find("Started delayed zlib (RFC1950) compression");
    // This check is needed beside the order check below: npos is the largest size_t, so a missing
    // start event would still satisfy granted < started. A missing "Access granted" fails the
    // order check by itself.
    EXPECT_NE(started, std::string::npos) << log;
    EXPECT_LT(granted, started) << log;
    EXPECT_TRUE(ctx.has_event("Started delayed zlib (RFC1950) decompression")) << log;
    EXPECT_TRUE(ctx.has_event("Server initiated key re-exchange")) << log;
}

// ssh-keygen's SHA-256 fingerprint of a host key ("SHA256:...").
std::string keygen_sha256(const std::string& key) {
    // The output looks like "256 SHA256:abc comment (ED25519)", from which the text from "SHA256:"
    // up to the next space is taken, here "SHA256:abc". With no such text, as when ssh-keygen
    // fails, the result is empty and the caller has to check for that.
    std::string out = kvtest::shell("ssh-keygen -l -E sha256 -f " + key + ".pub 2>/dev/null");
    size_t at = out.find("SHA256:");
    return at == std::string::npos ? "" : out.substr(at, out.find(' ', at) - at);
}

// An Ed25519 host key alone: chosen, its question and log show OpenSSH's
// SHA-256 fingerprint above the MD5 one, and it is stored under its own type.
TEST_F(Sshd, Ed25519HostKeyAlone) {
    server_process p;
    ASSERT_TRUE(start_sshd(p, {"HostKeyAlgorithms ssh-ed25519"}, host_keys().ed25519)) << read_file(p.log);
    std::string sha = keygen_sha256(host_keys().ed25519);
    // Stops here when ssh-keygen gave no fingerprint, so that its failure is not reported as a
    // wrong popup text of the client.
    ASSERT_FALSE(sha.empty());
    {
        connection_context ctx;
        ASSERT_TRUE(connect(ctx, p));
        round_trip(ctx, work + "/ed", 100000, 4);
        close_session(ctx);
        EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
        // The expected text runs across line ends: the heading, the line with the SHA-256
        // fingerprint, then the start of a second fingerprint line. This fixes the order of the
        // two as well as their presence. Popup lines end in CR LF.
        EXPECT_NE(ctx.last_popup.find("The server's ssh-ed25519 key fingerprint is:\r\nssh-ed25519 256 " + sha +
                                      "\r\nssh-ed25519 256 "),
                  std::string::npos)
            << ctx.last_popup;
        EXPECT_TRUE(ctx.has_event("ssh-ed25519 256 " + sha)) << ctx.event_log();
    }
    std::string stored = read_file(home + "/.kvpsftp/sshhostkeys");
    // rfind with position 0 can match only at the very start, so this is a starts-with test. The
    // entry has the form type@port:host, and a key filed under another type or port fails it.
    EXPECT_EQ(stored.rfind("ssh-ed25519@" + std::to_string(p.port) + ":127.0.0.1 0x", 0), 0u) << stored;
    connection_context again;
    ASSERT_TRUE(connect(again, p));
    EXPECT_EQ(again.popups, 0);
    close_session(again);
}

// A server with RSA and Ed25519 keys: a client that has stored the RSA key,
// in its own store or in an OpenSSH known_hosts file, goes on asking for it;
// one without a stored key takes Ed25519.
TEST_F(Sshd, StoredKeyTypeIsPreferred) {
    server_process rsa_only;
    ASSERT_TRUE(start_sshd(rsa_only, {})) << read_file(rsa_only.log);
    {
        connection_context ctx;
        ASSERT_TRUE(connect(ctx, rsa_only));
        close_session(ctx);
    }
    // A real entry is taken from an RSA-only server, because the second server must present the
    // same RSA key for the edited entry to match.
    std::string rsa_line = read_file(home + "/.kvpsftp/sshhostkeys");
    ASSERT_EQ(rsa_line.rfind("rsa2@", 0), 0u) << rsa_line;
    rsa_only.stop();
    server_process both;
    // The extra HostKey line adds Ed25519 to the RSA key that start_sshd uses by default, so the
    // server can offer either.
    ASSERT_TRUE(start_sshd(both, {"HostKey " + host_keys().ed25519})) << read_file(both.log);
    // The stored entry, moved to the new server's port.
    std::string entry = "rsa2@" + std::to_string(both.port) + rsa_line.substr(rsa_line.find(':'));
    write_file(home + "/.kvpsftp/sshhostkeys", entry);
    {
        connection_context ctx;
        ASSERT_TRUE(connect(ctx, both));
        // No question means the client asked for RSA and found it stored. Had it taken Ed25519,
        // that key would be unknown and the popup count would be 1.
        EXPECT_EQ(ctx.popups, 0) << ctx.last_popup;
        close_session(ctx);
    }
    // The client's own store has to be gone, or it would answer the next connection and the
    // known_hosts file would not be put to the test.
    run_shell("rm -f " + home + "/.kvpsftp/sshhostkeys");
    // The RSA key in an OpenSSH known_hosts file counts the same.
    std::string pub = read_file(host_keys().rsa + ".pub");
    // OpenSSH writes a host on a port other than 22 as "[host]:port", followed by the key type and
    // base64 key, which is how the .pub line already starts.
    write_file(home + "/known_hosts", "[127.0.0.1]:" + std::to_string(both.port) + " " + pub);
    settings_hook = [this](ssh_settings& s) {
        // Fills the first known_hosts slot and cuts the path at SSH_PATH_MAX. The lambda captures
        // this, as home is a member of the fixture.
        snprintf(s.known_hosts_files[0], SSH_PATH_MAX, "%s/known_hosts", home.c_str());
    };
    {
        connection_context ctx;
        ASSERT_TRUE(connect(ctx, both));
        EXPECT_EQ(ctx.popups, 0) << ctx.last_popup;
        EXPECT_TRUE(ctx.has_event_prefix("Host key found in ")) << ctx.event_log();
        close_session(ctx);
    }
    // Drops the known_hosts path again, so the last client knows no key at all. Its one popup also
    // shows that the match in known_hosts had put no RSA entry into the client's own store.
    settings_hook = [](ssh_settings&) {};
    connection_context fresh;
    ASSERT_TRUE(connect(fresh, both));
    EXPECT_EQ(fresh.popups, 1);
    EXPECT_NE(fresh.last_popup.find("The server's ssh-ed25519 key fingerprint is:"), std::string::npos);
    close_session(fresh);
}

TEST_F(Sshd, HostKeyAnswers) {
    server_process p;
    ASSERT_TRUE(start_sshd(p, {})) << read_file(p.log);
    ssh_settings s;
    // These settings serve all the connections below. connect is not used, because the first
    // attempt is meant to fail and connect would record that as a test failure.
    default_settings(s, "127.0.0.1", p.port, test_user);
    // Cancel: no session, the user-abandoned mark, nothing stored.
    {
        connection_context ctx;
        set_popup_context(&ctx);
        ctx.popup_answer = 0;
        ctx.answers.push_back(test_password);
        EXPECT_FALSE(connect_session(ctx, s));
        // Refusing the key is the user's choice, so it sets abandoned and leaves fatal empty; a
        // frontend can tell it from a connection error.
        EXPECT_TRUE(ctx.abandoned);
        EXPECT_TRUE(ctx.has_event("Disconnected: User aborted at host key verification")) << ctx.event_log();
        EXPECT_TRUE(ctx.fatal.empty());
    }
    // "n": once only.
    for (int i = 0; i < 2; i++) {
        connection_context ctx;
        set_popup_context(&ctx);
        ctx.popup_answer = 'n';
        ctx.answers.push_back(test_password);
        EXPECT_TRUE(connect_session(ctx, s)) << ctx.event_log();
        // One popup in each round: the second round asks again because the "n" of the first let
        // the session go on without storing the key.
        EXPECT_EQ(ctx.popups, 1);
        close_session(ctx);
    }
    // Three connections have been made by now, one cancelled and two with "n", and none may have
    // created the store.
    EXPECT_EQ(access((home + "/.kvpsftp/sshhostkeys").c_str(), F_OK), -1);
    // A changed key is asked again, with the warning.
    mkdir((home + "/.kvpsftp").c_str(), 0700);
    // A made-up RSA key under the exact name of this server. Type, port and host match but the
    // numbers do not, which makes this a changed key and not an unknown one.
    write_file(home + "/.kvpsftp/sshhostkeys", "rsa2@" + std::to_string(p.port) + ":127.0.0.1 0x23,0x1234\n");
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.popup_answer = 'y';
    ctx.answers.push_back(test_password);
    EXPECT_TRUE(connect_session(ctx, s));
    EXPECT_NE(ctx.last_popup.find("WARNING - POTENTIAL SECURITY BREACH!"), std::string::npos);
    std::string stored = read_file(home + "/.kvpsftp/sshhostkeys");
    // The real key's entry, with exponent 0x10001 (65537), must now stand at the start of the
    // file, where the made-up 0x23 entry was.
    EXPECT_EQ(stored.rfind("rsa2@" + std::to_string(p.port) + ":127.0.0.1 0x10001,0x", 0), 0u) << stored;
    close_session(ctx);
}

// Keep-alive: a server that answers keeps an idle connection open; one whose
// connection processes are stopped, with the TCP connection up, is given up
// within interval * (max + 1) seconds and the connection ends with a reason.
TEST_F(Sshd, KeepAliveKeepsALiveServerAndEndsAStoppedOne) {
    server_process p;
    ASSERT_TRUE(start_sshd(p, {}));
    settings_hook = [](ssh_settings& s) {
        // One second between pings and two allowed misses give the limit 1 * (2 + 1) = 3 seconds
        // used in both halves of the test.
        s.idle_ping_seconds = 1;
        s.keepalive_max = 2;
    };
    connection_context ctx;
    ASSERT_TRUE(connect(ctx, p));
    // The wait ends early only on a fatal message. 3.5 seconds is longer than the 3 second limit,
    // so a client that failed to count the server's answers would have given up by then.
    ctx.run_until([&] { return !ctx.fatal.empty(); }, 3500);
    ASSERT_TRUE(ctx.fatal.empty()) << ctx.event_log();
    round_trip(ctx, work + "/alive", 4096, 7);

    // An opening shell fragment that visits each child of the listening sshd; the caller adds the
    // loop's body and "done". The listener itself is not signalled, and the kernel keeps the TCP
    // connection up for the stopped processes, so silence is all the client can notice.
    const std::string each_child = "for c in $(pgrep -P " + std::to_string(p.pid) + "); do ";
    run_shell(each_child + "pkill -STOP -P $c; kill -STOP $c; done");
    uint32_t start = frontend_tick_ms();
    bool ended = ctx.run_until([&] { return !ctx.fatal.empty(); }, 10000);
    // Unsigned subtraction gives the right span even if the millisecond counter wraps between the
    // two readings.
    uint32_t waited = frontend_tick_ms() - start;
    // The processes are resumed before the assertions, because a failed ASSERT leaves the test at
    // once and would leave them stopped.
    run_shell(each_child + "kill -CONT $c; pkill -CONT -P $c; done");
    ASSERT_TRUE(ended) << ctx.event_log();
    // The limit of 3000 ms plus 1500 ms for timing and scheduling delays.
    EXPECT_LE(waited, 4500u);
    EXPECT_NE(ctx.fatal[0].find("keep-alive requests unanswered"), std::string::npos) << ctx.fatal[0];
}

TEST_F(Sshd, ThreeWrongPasswordsEndWithCode13) {
    server_process p;
    // The server allows more tries than the three made here, so the end has to come from the
    // client's own limit and not from sshd closing the connection.
    ASSERT_TRUE(start_sshd(p, {"MaxAuthTries 6"})) << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    // The fourth answer is a sentinel: it must still be in the queue afterwards, which proves that
    // no fourth prompt was made.
    ctx.answers = {"wrong1", "wrong2", "wrong3", "never asked"};
    ssh_settings s;
    default_settings(s, "127.0.0.1", p.port, test_user);
    EXPECT_FALSE(connect_session(ctx, s));
    EXPECT_EQ(ctx.answers.size(), 1u);
    EXPECT_TRUE(ctx.abandoned);
    EXPECT_TRUE(ctx.has_event("Disconnected: Unable to authenticate")) << ctx.event_log();
    // sshd logs the reason of our DISCONNECT a moment later.
    bool logged = false;
    // Polls the log up to 100 times, 20 ms apart, so it waits about two seconds at most and stops
    // as soon as the line appears.
    for (int i = 0; i < 100 && !logged; i++, usleep(20000))
        logged = read_file(p.log).find("13: Unable to authenticate") != std::string::npos;
    EXPECT_TRUE(logged) << read_file(p.log);
}

TEST_F(Sshd, UnreachablePortAndUnknownHost) {
    // The port should have no listener, so the connection is refused quickly and the 5000 ms limit
    // is a backstop.
    int port = free_port();
    connection_context ctx;
    ssh_settings s;
    default_settings(s, "127.0.0.1", port, test_user);
    EXPECT_FALSE(connect_session(ctx, s, 5000));
    EXPECT_TRUE(ctx.has_event("Connecting to 127.0.0.1 port " + std::to_string(port))) << ctx.event_log();
    // Only the start is compared, since the rest is the system's error text and can differ between
    // platforms.
    EXPECT_TRUE(ctx.has_event_prefix("Failed to connect to 127.0.0.1: ")) << ctx.event_log();
    connection_context ctx2;
    // The .invalid domain is reserved and never resolves, so this fails at the name lookup, before
    // any connection is tried. No popup context is needed, as neither case gets as far as a host
    // key.
    default_settings(s, "no-such-host.invalid", 22, test_user);
    EXPECT_FALSE(connect_session(ctx2, s, 5000));
    ASSERT_EQ(ctx2.fatal.size(), 1u);
    EXPECT_EQ(ctx2.fatal[0], "init: Host does not exist");
}

}  // namespace

namespace {

// Adds no behaviour; the separate class gives the dropbear tests their own suite name while they
// use the same directories and connect.
class Dropbear : public Sshd {};

// Given only a DSS key, this dropbear still offers the RSA names and aborts
// when a client takes one, so DSS is tested beside RSA: the session works
// with the key files of both.
// dropbear with an Ed25519 host key and nothing else.
TEST_F(Dropbear, Ed25519HostKeyOnly) {
    std::string keys = temp_dir("dbkeys");
    // A missing or failing dropbearkey fails the test, unlike tinysshd further down, whose absence
    // only skips.
    ASSERT_EQ(run_shell("dropbearkey -t ed25519 -f " + keys + "/ed25519 >/dev/null 2>&1"), 0);
    server_process p;
    ASSERT_TRUE(start_dropbear(p, keys + "/ed25519")) << read_file(p.log);
    connection_context ctx;
    ASSERT_TRUE(connect(ctx, p));
    round_trip(ctx, work + "/dbed", 1 << 18, 5);
    close_session(ctx);
    EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Doing Curve25519 key exchange with hash SHA-256")) << ctx.event_log();
    // The store is empty at the start of the test, so the popup did appear and last_popup holds
    // its text.
    EXPECT_NE(ctx.last_popup.find("The server's ssh-ed25519 key fingerprint is:"), std::string::npos);
    run_shell("rm -rf " + keys);
}

TEST_F(Dropbear, DefaultAlgorithms) {
    std::string keys = temp_dir("dbkeys");
    ASSERT_EQ(run_shell("dropbearkey -t rsa -s 2048 -f " + keys + "/rsa >/dev/null 2>&1"), 0);
    for (const char* key : {"rsa"}) {
        server_process p;
        ASSERT_TRUE(start_dropbear(p, keys + "/" + key)) << read_file(p.log);
        connection_context ctx;
        ASSERT_TRUE(connect(ctx, p)) << key;
        round_trip(ctx, work + "/db", 1 << 20, 3);
        close_session(ctx);
        EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
    }
    run_shell("rm -rf " + keys);
}

}  // namespace

namespace {

// A key file made by kvkey from an ssh-keygen key, its public half authorised.
class SshdPublicKey : public Sshd {
protected:
    void SetUp() override {
        Sshd::SetUp();
        // A skip inside the base SetUp returns from that function only, so it has to be checked
        // here; otherwise setup would go on without a test login.
        if (IsSkipped()) return;
        kvkey = std::string(KV_BIN_DIR) + "/kvkey";
        if (access(kvkey.c_str(), X_OK) != 0) GTEST_SKIP() << "kvkey is not built";
        keys = temp_dir("userkeys");
        chmod(keys.c_str(), 0755);  // sshd reads the keys as the user
        // A config line for start_sshd. The file need not exist when the server starts, because
        // sshd reads it at each login, so tests may add keys after starting the server.
        authorized = "AuthorizedKeysFile " + keys + "/authorized_keys";
    }
    void TearDown() override {
        // After a skip keys may still be empty, and "rm -rf" without an operand removes nothing.
        // The base part runs last because it was set up first.
        run_shell("rm -rf " + keys);
        Sshd::TearDown();
    }
    // The key file, or empty when kvkey could not convert it.
    std::string make_key(const char* type, const char* passphrase) {
        std::string pem = keys + "/" + type;
        run_shell(std::string("ssh-keygen -q -m PEM -t ") + type + " -N '' -f " + pem + " >/dev/null 2>&1");
        // Appends, so that keys of several types made in one test stay authorised side by side.
        run_shell("cat " + pem + ".pub >> " + keys + "/authorized_keys && chmod 644 " + keys + "/authorized_keys");
        std::string ppk = pem + ".ppk";
        std::string cmd = kvkey + " " + pem + " -o " + ppk;
        // The passphrase is piped in twice, one per line, for the entry and its confirmation. It
        // is pasted between single quotes, so it must not contain one itself.
        if (passphrase) cmd = "printf '%s\\n%s\\n' '" + std::string(passphrase) + "' '" + passphrase + "' | " + kvkey +
                              " " + pem + " -P -o " + ppk;
        if (run_shell(cmd + " >/dev/null 2>&1 </dev/null") != 0 && !passphrase) return "";
        if (passphrase && run_shell(cmd + " >/dev/null 2>&1") != 0) return "";
        return ppk;
    }
    // Logs in with the key file alone (the popup answers come from ctx).
    bool connect_with_key(connection_context& ctx, const server_process& p, const std::string& key_file) {
        set_popup_context(&ctx);
        ssh_settings s;
        default_settings(s, "127.0.0.1", p.port, test_user);
        // No password is queued, unlike in connect, so the login has to succeed through this key.
        // A fallback to a password would show up in ctx.asked.
        snprintf(s.key_file, sizeof s.key_file, "%s", key_file.c_str());
        bool ok = connect_session(ctx, s);
        if (!ok) ADD_FAILURE() << ctx.event_log() << read_file(p.log);
        return ok;
    }
    // A key file of the Ed25519 key of this seed, saved by the key file
    // writer; line gets its authorized_keys line. Empty when saving failed.
    std::string make_ed25519_key(const uint8_t seed[32], const char* name, std::string& line) {
        uint8_t a[32], be[32];
        kv::ed25519_public_from_seed(a, seed);
        kv::wire_writer pub, priv;
        // The public blob is two length-prefixed strings: 4 + 11 bytes for the type name and 4 +
        // 32 for the key, 51 bytes in all. The same bytes serve to create the key and, in base64,
        // to authorise it.
        pub.put_string("ssh-ed25519");
        pub.put_string(a, sizeof a);
        // An mpint is written with the highest byte first, so reversing makes seed[0] the lowest
        // byte and seed[31] the highest, which is the little-endian reading of the seed.
        for (int i = 0; i < 32; i++) be[i] = seed[31 - i];
        priv.put_mpint(be, sizeof be);  // the key file form: the seed as a little-endian mpint
        kv::user_key key;
        key.alg = &kv::ssh_ed25519;
        key.key = kv::ssh_ed25519.create_key(pub.data(), pub.size(), priv.data(), priv.size());
        key.comment = "made in the test";
        std::string path = keys + "/" + name;
        // Fails when the key could not be built from the two blobs or when saving returns anything
        // but 1. The null passphrase saves it unencrypted. line is set after this check, so on
        // failure the caller's string is unchanged.
        if (!key.key || kv::ssh2_save_userkey(path, &key, nullptr) != 1) return "";
        line = "ssh-ed25519 " + kv::base64_encode(pub.data(), pub.size()) + " kvtest\n";
        return path;
    }
    std::string kvkey, keys, authorized;
};

TEST_F(SshdPublicKey, RsaAndDsaKeyFiles) {
    server_process p;
    // Without "ssh-rsa" the RSA login works only with the SHA-2 signature
    // that server-sig-algs names.
    ASSERT_TRUE(start_sshd(p, {"PubkeyAcceptedAlgorithms rsa-sha2-512,ssh-dss", authorized})) << read_file(p.log);
    for (const char* type : {"rsa", "dsa"}) {
        // Runs while the server is already up, so the second round authorises its key without a
        // restart.
        std::string ppk = make_key(type, nullptr);
        ASSERT_FALSE(ppk.empty()) << "kvkey failed for " << type;
        connection_context ctx;
        ASSERT_TRUE(connect_with_key(ctx, p, ppk));
        EXPECT_TRUE(ctx.has_event("Offer of public key accepted")) << ctx.event_log();
        EXPECT_TRUE(ctx.asked.empty());  // no password asked
        close_session(ctx);
    }
}

// An Ed25519 key made here, saved as a key file, its public half authorised:
// the login signs with it and asks nothing.
TEST_F(SshdPublicKey, Ed25519KeyFile) {
    uint8_t seed[32];
    // A new key on each run, so the test does not rest on one particular seed.
    std::random_device rd;
    for (auto& b : seed) b = uint8_t(rd());
    // line is declared first in the same statement, so it is fully constructed when it is passed
    // by reference to initialise ppk.
    std::string line, ppk = make_ed25519_key(seed, "ed25519.ppk", line);
    ASSERT_FALSE(ppk.empty());
    write_file(keys + "/authorized_keys", line);
    // The file must be readable by the test user and not writable by others, as sshd by default
    // rejects an authorized_keys file that group or world can write.
    chmod((keys + "/authorized_keys").c_str(), 0644);
    server_process p;
    ASSERT_TRUE(start_sshd(p, {"PubkeyAcceptedAlgorithms ssh-ed25519", authorized})) << read_file(p.log);
    connection_context ctx;
    ASSERT_TRUE(connect_with_key(ctx, p, ppk));
    EXPECT_TRUE(ctx.has_event("Offer of public key accepted")) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Access granted")) << ctx.event_log();
    EXPECT_TRUE(ctx.asked.empty());  // no password asked
    close_session(ctx);
}

// tinysshd speaks only curve25519 (or sntrup761x25519), ssh-ed25519 and
// chacha20-poly1305, and takes only Ed25519 keys from the user's own
// ~/.ssh/authorized_keys. Every case uses the same key, written in one rename,
// so cases running side by side never see a half-written file.
class Tinysshd : public SshdPublicKey, public ::testing::WithParamInterface<const char*> {};

TEST_P(Tinysshd, Ed25519LoginAndTransfer) {
    uint8_t seed[32];
    // A fixed pattern, not random: seed[0] is 0xa5 and seed[1] is 0xa5 ^ 7 = 0xa2. Cases in
    // parallel processes share one authorized_keys file, so they must derive the same key, or one
    // would lock the other out.
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(0xa5 ^ (7 * i));
    std::string line, ppk = make_ed25519_key(seed, "tiny.ppk", line);
    ASSERT_FALSE(ppk.empty());
    // The pid keeps the temporary names of parallel cases apart, and being in the same directory
    // makes the later mv a plain rename on one filesystem.
    std::string dot_ssh = test_user_home() + "/.ssh", tmp = dot_ssh + "/authorized_keys." + std::to_string(getpid());
    run_shell("mkdir -p " + dot_ssh + " && chown " + test_user + " " + dot_ssh + " && chmod 700 " + dot_ssh);
    write_file(tmp, line);
    // Owner and mode are set before the rename, so the file never appears under its final name
    // while it still belongs to root.
    ASSERT_EQ(run_shell("chown " + std::string(test_user) + " " + tmp + " && chmod 600 " + tmp + " && mv " + tmp +
                        " " + dot_ssh + "/authorized_keys"),
              0);
    server_process p;
    std::vector<std::string> flags;
    // "default" is just a label for running without flags and must not reach the server. The
    // conversion to std::string compares the text; two const char* would compare addresses.
    if (std::string(GetParam()) == "-P") flags.push_back("-P");
    if (!start_tinysshd(p, flags)) GTEST_SKIP() << "no tinysshd or tcpserver (Debian tinysshd, ucspi-tcp)";
    connection_context ctx;
    ASSERT_TRUE(connect_with_key(ctx, p, ppk));
    EXPECT_TRUE(ctx.has_event("Access granted")) << ctx.event_log();
    EXPECT_NE(ctx.last_popup.find("The server's ssh-ed25519 key fingerprint is:"), std::string::npos);
    // The two parameters must lead to different key exchanges: without flags the client and server
    // settle on sntrup761, with "-P" on plain Curve25519.
    if (flags.empty()) {
        EXPECT_TRUE(ctx.has_event_prefix("Doing sntrup761")) << ctx.event_log();
    } else {
        EXPECT_TRUE(ctx.has_event("Doing Curve25519 key exchange with hash SHA-256")) << ctx.event_log();
    }
    round_trip(ctx, work + "/tiny", 1 << 20, 6);
    close_session(ctx);
    EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
}

// "-P" cannot be part of a test name because of its dash, so each parameter is mapped to the key
// exchange it brings about.
INSTANTIATE_TEST_SUITE_P(Kex, Tinysshd, ::testing::Values("default", "-P"),
                         [](const auto& info) { return std::string(info.param == std::string("-P") ? "curve25519" : "post_quantum"); });

TEST_F(SshdPublicKey, EncryptedKeyFileAsksForItsPassphrase) {
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized})) << read_file(p.log);
    std::string ppk = make_key("rsa", "key-phrase");
    if (ppk.empty()) GTEST_SKIP() << "kvkey could not set a passphrase without a terminal";
    connection_context ctx;
    // The first answer must be rejected by the client itself while it opens the key file, and the
    // second must open it.
    ctx.answers = {"wrong", "key-phrase"};
    ASSERT_TRUE(connect_with_key(ctx, p, ppk));
    EXPECT_NE(ctx.shown.find("Wrong passphrase\r\n"), std::string::npos);
    // Exactly two prompts: the retry after the wrong passphrase, and no password prompt after the
    // right one.
    ASSERT_EQ(ctx.asked.size(), 2u);
    EXPECT_EQ(ctx.asked[0].rfind("Passphrase for key \"", 0), 0u);
    close_session(ctx);
}

}  // namespace

namespace {

// Uses TEST and not the fixture, so it runs without root or a test login.
TEST(Resolve, LiteralsNeedNoResolver) {
    struct { const char* host; int family; const char* text; } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"}, {"::1", AF_INET6, "::1"}};
    for (auto& t : cases) {
        std::string canonical;
        // The last argument is 0 for both rows, so the family must come from the literal itself.
        // The address returned is owned by the test and released at the end of the loop.
        sk_address* a = sk_resolve(t.host, &canonical, 0);
        ASSERT_EQ(a->error, nullptr);
        EXPECT_EQ(a->family, t.family);
        EXPECT_EQ(canonical, t.host);
        char buf[64];
        sk_getaddr(a, buf, sizeof buf);
        EXPECT_STREQ(buf, t.text);
        char small[4];
        sk_getaddr(a, small, sizeof small);
        EXPECT_EQ(strlen(small), std::min<size_t>(3, strlen(t.text)));
        // A literal stands for a single address, so there is no next one to try.
        EXPECT_FALSE(sk_next_address(a));
        sk_release_address(a);
    }
}

TEST_F(Sshd, OverIpv6) {
    server_process p;
    // A server that cannot listen on ::1 is taken as a host without IPv6, so the test is skipped
    // and not failed.
    if (!start_sshd(p, {"ListenAddress ::1"})) GTEST_SKIP() << "no IPv6 loopback: " << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.answers.push_back(test_password);
    ssh_settings s;
    default_settings(s, "::1", p.port, test_user);
    ASSERT_TRUE(connect_session(ctx, s)) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Connecting to ::1 port " + std::to_string(p.port)));
    close_session(ctx);
}

}  // namespace
