// Logging in with what the user already has, against the real sshd: the
// keys of a real ssh-agent, the default key files of a HOME set by the test,
// and host keys found in (or revoked by) ~/.ssh/known_hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/ssh_settings.h"
#include "../support/shell.h"
#include "peers.h"
#include "test_frontend.h"

namespace {

// Logs in to a real sshd with agent keys, default key files or the password, and checks the
// server's host key against known_hosts. The fixture gives a test its own HOME and key directory;
// authorize() fills the authorized_keys file that the server is pointed to, and settings() turns
// these paths into client settings. A test then starts sshd, registers a connection_context as the
// popup context, connects, and judges the result by the context's events, questions and refusal
// text. HOME and the popup context are process-wide: the context has to be registered before
// connecting, and TearDown clears it. Answers are queued beforehand, so an empty queue means that
// a prompt gets no answer.
class SshdIdentities : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ensure_test_user()) GTEST_SKIP() << "needs root for the test login";
        home = temp_dir("idhome");
        setenv("HOME", home.c_str(), 1);
        mkdir((home + "/.ssh").c_str(), 0700);
        keys = temp_dir("idkeys");
        chmod(keys.c_str(), 0755);  // sshd reads the keys as the user
        // A configuration line that tests hand to start_sshd; without it the server would look for
        // authorised keys in its usual place and not find those of authorize().
        authorized = "AuthorizedKeysFile " + keys + "/authorized_keys";
        kvkey = std::string(KV_BIN_DIR) + "/kvkey";
    }
    // Also runs after a skipped SetUp, when both names are empty and nothing is removed.
    void TearDown() override {
        set_popup_context(nullptr);
        run_shell("rm -rf " + home + " " + keys);
    }
    // Adds to the lines already there, so several keys can be authorised, also while sshd is
    // running. The mode lets the server read the file as the test user.
    void authorize(const std::string& public_line) {
        write_file(keys + "/authorized_keys", read_file(keys + "/authorized_keys") + public_line);
        chmod((keys + "/authorized_keys").c_str(), 0644);
    }
    // Settings as the plug-in makes them without keyfile=.
    ssh_settings settings(const server_process& p, const agent_process* agent = nullptr) {
        ssh_settings s;
        default_settings(s, "127.0.0.1", p.port, test_user);
        if (agent) {
            s.use_agent = 1;
            snprintf(s.agent_socket, sizeof s.agent_socket, "%s", agent->sock.c_str());
        }
        s.agent_timeout_ms = 10000;
        // The slot order is the order in which the files are tried, which
        // DefaultKeyFilesAreTriedInSshsOrder checks. The files need not exist: many tests create
        // one of them or none.
        const char* defaults[] = {"/.ssh/id_ed25519", "/.ssh/id_ecdsa", "/.ssh/id_rsa", "/.ssh/id_dsa"};
        for (int i = 0; i < 4; i++) snprintf(s.identity_files[i], SSH_PATH_MAX, "%s%s", home.c_str(), defaults[i]);
        snprintf(s.known_hosts_files[0], SSH_PATH_MAX, "%s/.ssh/known_hosts", home.c_str());
        return s;
    }
    // An RSA key in ~/.ssh/id_rsa in the key file format kvkey writes, its
    // public half authorised; false when kvkey is missing.
    bool make_id_rsa(const char* passphrase) {
        if (access(kvkey.c_str(), X_OK) != 0) return false;
        // The source key stays outside HOME, so the client can find just the converted file.
        std::string pem = keys + "/rsa_pem";
        run_shell("ssh-keygen -q -m PEM -t rsa -N '' -C home-rsa -f " + pem + " >/dev/null 2>&1");
        authorize(read_file(pem + ".pub"));
        std::string out = home + "/.ssh/id_rsa";
        std::string cmd = kvkey + " " + pem + " -o " + out;
        // The passphrase goes to kvkey's standard input twice, one line each time.
        if (passphrase)
            cmd = "printf '%s\\n%s\\n' '" + std::string(passphrase) + "' '" + passphrase + "' | " + kvkey + " " + pem +
                  " -P -o " + out;
        // The redirection and the exit status belong to the last command of the pipeline, so the
        // result is kvkey's, with or without a passphrase.
        return run_shell(cmd + " >/dev/null 2>&1") == 0;
    }
    std::string home, keys, authorized, kvkey;
};

struct agent_case {
    const char* name;
    const char* type;
    std::string accepted;  // PubkeyAcceptedAlgorithms
    // Text expected in sshd's log, showing which key type or signature algorithm was used.
    const char* signed_with;
};
void PrintTo(const agent_case& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter alone, because SshdIdentities already derives from
// ::testing::Test.
class SshdAgent : public SshdIdentities, public ::testing::WithParamInterface<agent_case> {};

TEST_P(SshdAgent, LogsInWithTheAgentsKey) {
    const agent_case& t = GetParam();
    agent_process agent;
    ASSERT_TRUE(agent.start());
    // The private key lies in the agent's own directory, which settings() does not name, so the
    // login can succeed through the agent alone.
    std::string pub = agent.add(t.type);
    ASSERT_FALSE(pub.empty());
    authorize(pub);
    server_process p;
    // The server is narrowed to the row's algorithm, and DEBUG1 makes its log detailed enough to
    // search for signed_with.
    ASSERT_TRUE(start_sshd(p, {"PubkeyAcceptedAlgorithms " + t.accepted, "LogLevel DEBUG1", authorized}))
        << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    ASSERT_TRUE(connect_session(ctx, settings(p, &agent))) << ctx.event_log() << read_file(p.log);
    EXPECT_TRUE(ctx.has_event("Agent holds 1 key")) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Trying the agent's key \"" + std::string(t.type) + "-comment\"")) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Offer of public key accepted")) << ctx.event_log();
    EXPECT_TRUE(ctx.asked.empty());  // no password, no passphrase
    EXPECT_NE(read_file(p.log).find(std::string("Accepted publickey for kvtest")), std::string::npos);
    EXPECT_NE(read_file(p.log).find(t.signed_with), std::string::npos) << read_file(p.log);
    close_session(ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SshdAgent,
    ::testing::Values(agent_case{"ed25519", "ed25519", "ssh-ed25519", "ED25519"},
                      agent_case{"ecdsa", "ecdsa", "ecdsa-sha2-nistp256", "ECDSA"},
                      // sshd lists every algorithm in server-sig-algs: SHA-512 is chosen.
                      agent_case{"rsa_sha2_512", "rsa", "rsa-sha2-512", "rsa-sha2-512"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshdIdentities, RefusedAgentKeysGiveWayToTheNextKeyThenToThePassword) {
    agent_process agent;
    ASSERT_TRUE(agent.start());
    ASSERT_FALSE(agent.add("ecdsa").empty());
    // The public line is kept back for now: the first login must see this key refused, the second
    // one accepted.
    std::string second = agent.add("ed25519");
    server_process p;
    // ECDSA is not accepted at all, the ed25519 key is accepted but not
    // authorised: both are refused, then the password.
    ASSERT_TRUE(start_sshd(p, {"PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512", authorized})) << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.answers.push_back(test_password);
    ASSERT_TRUE(connect_session(ctx, settings(p, &agent))) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Agent holds 2 keys")) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Trying the agent's key \"ed25519-comment\"")) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Sent password")) << ctx.event_log();
    // The single question is the password; trying the agent's keys asks nothing.
    EXPECT_EQ(ctx.asked.size(), 1u);
    // refusal keeps the last key that was turned down even though the password then logged in.
    EXPECT_EQ(ctx.refusal, "the server refused the agent's key \"ed25519-comment\"");
    close_session(ctx);
    // Authorised, the second key logs in without the password.
    authorize(second);
    connection_context again;
    set_popup_context(&again);
    // The same sshd takes the key now, as it reads authorized_keys at each login. No answer is
    // queued, so the password cannot be what logs in.
    ASSERT_TRUE(connect_session(again, settings(p, &agent))) << again.event_log();
    EXPECT_TRUE(again.asked.empty()) << again.event_log();
    close_session(again);
}

TEST_F(SshdIdentities, AnAgentThatNeverAnswersIsABoundedWaitThenThePassword) {
    std::string sock = home + "/silent.sock";
    run_shell("python3 -c \"import socket,time;s=socket.socket(socket.AF_UNIX);s.bind('" + sock +
              "');s.listen(4);time.sleep(30)\" >/dev/null 2>&1 & echo $! >" + home + "/silent.pid");
    // The script runs in the background, so this waits for its socket to appear, at most 200 times
    // 10 ms, or about two seconds.
    for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; i++) usleep(10000);
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized})) << read_file(p.log);
    ssh_settings s = settings(p);
    s.use_agent = 1;
    snprintf(s.agent_socket, sizeof s.agent_socket, "%s", sock.c_str());
    // Replaces the 10000 from settings(), so that the time limit is reached quickly and the
    // password follows.
    s.agent_timeout_ms = 500;
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.answers.push_back(test_password);
    // EXPECT rather than ASSERT, so a failed login still reaches the kill below.
    EXPECT_TRUE(connect_session(ctx, s)) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Unable to use the agent (agent: no answer in time)")) << ctx.event_log();
    EXPECT_EQ(ctx.refusal, "the ssh-agent could not be used (agent: no answer in time)");
    close_session(ctx);
    run_shell("kill $(cat " + home + "/silent.pid) 2>/dev/null");
}

TEST_F(SshdIdentities, DefaultKeyFileOfHome) {
    if (!make_id_rsa(nullptr)) GTEST_SKIP() << "kvkey is not built";
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized})) << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    // Neither an agent nor a password is available here, and id_rsa is the one default file that
    // exists, so it must be the key that logs in.
    ASSERT_TRUE(connect_session(ctx, settings(p))) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Trying key file \"" + home + "/.ssh/id_rsa\"")) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Offer of public key accepted"));
    EXPECT_TRUE(ctx.asked.empty());
    close_session(ctx);
    // identities off (what identities=no leaves): the password is asked.
    ssh_settings off;
    // These settings skip settings(), so no identity file is filled in although id_rsa is still in
    // HOME.
    default_settings(off, "127.0.0.1", p.port, test_user);
    connection_context pw;
    set_popup_context(&pw);
    pw.answers.push_back(test_password);
    ASSERT_TRUE(connect_session(pw, off)) << pw.event_log();
    EXPECT_FALSE(pw.has_event("Offered public key"));
    close_session(pw);
}

TEST_F(SshdIdentities, EncryptedDefaultKeyAsksAndIsSkippedQuietlyWithoutAnAnswer) {
    if (!make_id_rsa("home-phrase")) GTEST_SKIP() << "kvkey could not set a passphrase";
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized})) << read_file(p.log);
    {
        connection_context ctx;
        set_popup_context(&ctx);
        ctx.answers.push_back("home-phrase");
        ASSERT_TRUE(connect_session(ctx, settings(p))) << ctx.event_log();
        ASSERT_EQ(ctx.asked.size(), 1u);
        EXPECT_EQ(ctx.asked[0].rfind("Passphrase for key \"", 0), 0u) << ctx.asked[0];
        close_session(ctx);
    }
    // No prompt can be shown: the key is skipped and the login goes on.
    connection_context ctx;
    set_popup_context(&ctx);
    // Guards the premise of the second half: with no answer queued, neither the passphrase nor a
    // password can be given.
    ASSERT_TRUE(ctx.answers.empty());
    // The login fails because nothing else is left to try; the checks below make sure that it ends
    // as a refusal naming the skipped key, not as a fatal error.
    EXPECT_FALSE(connect_session(ctx, settings(p)));
    EXPECT_TRUE(ctx.has_event("Skipped key file \"" + home + "/.ssh/id_rsa\" (no passphrase given)"))
        << ctx.event_log();
    EXPECT_TRUE(ctx.fatal.empty()) << ctx.event_log();
    EXPECT_NE(ctx.refusal.find("was skipped (no passphrase given)"), std::string::npos) << ctx.refusal;
}

TEST_F(SshdIdentities, IdentitiesOnlyKeepsTheAgentsOtherKeysOut) {
    agent_process agent;
    ASSERT_TRUE(agent.start());
    // Both keys are authorised, so the server would take either one; that ecdsa is not tried has
    // to be the client's choice.
    authorize(agent.add("ecdsa"));
    authorize(agent.add("ed25519"));
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized})) << read_file(p.log);
    ssh_settings s = settings(p, &agent);
    // The file's public half is the ".pub" beside it; the agent signs.
    snprintf(s.identity_files[0], SSH_PATH_MAX, "%s/ed25519", agent.dir.c_str());
    // Keeps the agent's keys to those named by an identity file. Slot 0 now names the ed25519 key,
    // and the other slots point to files that do not exist in this HOME.
    s.identities_only = 1;
    connection_context ctx;
    set_popup_context(&ctx);
    ASSERT_TRUE(connect_session(ctx, s)) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Agent key \"ecdsa-comment\" is not one of the identity files (IdentitiesOnly)"))
        << ctx.event_log();
    EXPECT_FALSE(ctx.has_event("Trying the agent's key \"ecdsa-comment\""));
    EXPECT_TRUE(ctx.has_event("Trying the agent's key \"ed25519-comment\""));
    EXPECT_FALSE(ctx.has_event_prefix("Trying key file"));  // offered once, through the agent
    close_session(ctx);
}

// Each row writes its own known_hosts and logs in to the same sshd, then checks the outcome, the
// number of popups and the event. The rows cover names that match, names that do not, a different
// key and the @ markers.
TEST_F(SshdIdentities, KnownHostsTrustsWarnsAndRevokes) {
    server_process p;
    ASSERT_TRUE(start_sshd(p, {})) << read_file(p.log);
    std::string hostkey = read_file(host_keys().rsa + ".pub");
    // known_hosts writes a port other than 22 as "[host]:port"; the "other port" row leaves this
    // out and therefore does not match.
    std::string name = "[127.0.0.1]:" + std::to_string(p.port);
    // A second RSA key of the same size stands for a host key that has changed, so type and length
    // agree and the fingerprint alone differs.
    std::string other = temp_dir("otherkey");
    run_shell("ssh-keygen -q -t rsa -b 2048 -N '' -f " + other + "/k >/dev/null 2>&1");
    std::string other_key = read_file(other + "/k.pub");
    // ssh-keygen's own words for both keys: "2048 SHA256:... comment (RSA)".
    auto sha256_of = [](const std::string& pub) {
        std::string l = kvtest::shell("ssh-keygen -l -E sha256 -f " + pub);
        // Cuts from "SHA256:" up to the next space. In "2048 SHA256:abc me (RSA)" it starts at 5,
        // the space is at 15, and 10 characters remain: "SHA256:abc".
        return l.substr(l.find("SHA256:"), l.find(' ', l.find("SHA256:")) - l.find("SHA256:"));
    };
    // Both fingerprints are taken before the directory with the other key is removed.
    std::string other_fp = sha256_of(other + "/k.pub"), host_fp = sha256_of(host_keys().rsa + ".pub");
    run_shell("rm -rf " + other);
    struct {
        const char* name;
        std::string known_hosts;
        bool connects;
        // How many host key questions the login may raise: none when the key is found or revoked,
        // one in the other rows.
        int popups;
        const char* event;
    } cases[] = {
        {"found", "# mine\n" + name + " " + hostkey, true, 0, "Host key found in "},
        {"hashed", name + " " + hostkey, true, 0, "Host key found in "},
        {"pattern", "[127.0.0.?]:* " + hostkey, true, 0, "Host key found in "},
        {"other port", "127.0.0.1 " + hostkey, true, 1, nullptr},
        {"changed", name + " " + other_key, true, 1, "Host key differs from the one in "},
        {"changed, cancelled", name + " " + other_key, false, 1, "was not accepted"},
        {"revoked", name + " " + hostkey + "@revoked * " + hostkey, false, 0, nullptr},
        {"cert authority", "@cert-authority * " + hostkey, true, 1, "@cert-authority is not supported"},
    };
    for (auto& t : cases) {
        write_file(home + "/.ssh/known_hosts", t.known_hosts);
        // ssh-keygen -H rewrites the file with hashed host names, so the entry can be matched only
        // by hashing the name looked for.
        if (std::string(t.name) == "hashed") run_shell("ssh-keygen -H -f " + home + "/.ssh/known_hosts >/dev/null 2>&1");
        connection_context ctx;
        set_popup_context(&ctx);
        // Asked: carry on once, store nothing; or cancel.
        ctx.popup_answer = std::string(t.name) == "changed, cancelled" ? 0 : 'n';
        // Queued for every row; where the host key is refused, the login ends before the password
        // matters.
        ctx.answers.push_back(test_password);
        EXPECT_EQ(connect_session(ctx, settings(p)), t.connects) << t.name << "\n" << ctx.event_log();
        EXPECT_EQ(ctx.popups, t.popups) << t.name;
        if (t.event) {
            // The whole log is searched, since these texts are fragments that a file name or other
            // details may surround.
            EXPECT_NE(ctx.event_log().find(t.event), std::string::npos) << t.name << "\n" << ctx.event_log();
        }
        if (std::string(t.name) == "changed, cancelled") {
            EXPECT_EQ(ctx.refusal.rfind("hostkey: the host key of 127.0.0.1 differs from the one in " + home +
                                            "/.ssh/known_hosts line 1 (ssh-rsa 2048 " + other_fp +
                                            ") and the new one (ssh-rsa 2048 " + host_fp + ") was not accepted",
                                        0),
                      0u)
                << ctx.refusal;
        }
        if (std::string(t.name) == "changed") {
            EXPECT_NE(ctx.last_popup.find("WARNING - POTENTIAL SECURITY BREACH!"), std::string::npos);
            // Both keys' fingerprints, the old one as the file holds it.
            EXPECT_NE(ctx.last_popup.find("ssh-rsa 2048 " + host_fp + "\r\n"), std::string::npos) << ctx.last_popup;
            EXPECT_NE(ctx.last_popup.find("The fingerprint of the cached key is:\r\nssh-rsa 2048 " + other_fp + "\r\n"),
                      std::string::npos)
                << ctx.last_popup;
        }
        if (std::string(t.name) == "revoked") {
            EXPECT_EQ(ctx.refusal, "hostkey: the host key of 127.0.0.1 is marked @revoked in " + home +
                                       "/.ssh/known_hosts line 2; it must not be trusted");
            EXPECT_TRUE(ctx.abandoned);
        }
        if (t.connects) close_session(ctx);
        // ~/.ssh/known_hosts is only read.
        EXPECT_EQ(access((home + "/.kvpsftp/sshhostkeys").c_str(), F_OK), -1) << t.name;
    }
}

struct keygen_case {
    const char* name;
    const char* keygen;  // ssh-keygen arguments
    const char* file;    // in ~/.ssh
    // nullptr means an unencrypted key: ssh-keygen gets an empty -N and no question is expected.
    const char* passphrase;
    // Passed to start_sshd as a line of its own; the default adds an empty line, which sshd
    // ignores.
    const char* sshd_line = "";  // what the server needs to take the key
};
void PrintTo(const keygen_case& c, std::ostream* os) { *os << c.name; }

class SshdDefaultKeyFiles : public SshdIdentities, public ::testing::WithParamInterface<keygen_case> {};

// Keys as today's ssh-keygen writes them, found where ssh looks for them.
TEST_P(SshdDefaultKeyFiles, LogIn) {
    const keygen_case& t = GetParam();
    std::string f = home + "/.ssh/" + t.file;
    // The key is written straight to the default place under HOME, so the client has to find it
    // there without being told its name.
    ASSERT_EQ(run_shell(std::string("ssh-keygen -q ") + t.keygen + " -N '" + (t.passphrase ? t.passphrase : "") +
                        "' -C mine -f " + f + " >/dev/null 2>&1"),
              0);
    authorize(read_file(f + ".pub"));
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized, t.sshd_line})) << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    if (t.passphrase) ctx.answers.push_back(t.passphrase);
    // For rows without a passphrase no answer is queued, so there is no password to fall back on.
    ASSERT_TRUE(connect_session(ctx, settings(p))) << ctx.event_log() << ctx.shown;
    EXPECT_TRUE(ctx.has_event("Trying key file \"" + f + "\"")) << ctx.event_log();
    EXPECT_TRUE(ctx.has_event("Offer of public key accepted")) << ctx.event_log();
    // One question for an encrypted key and none otherwise, which also shows that the password was
    // not asked for.
    EXPECT_EQ(ctx.asked.size(), t.passphrase ? 1u : 0u);
    close_session(ctx);
}

// The rows vary key type, container (OpenSSH or PEM) and encryption. The dsa row carries an extra
// server line because sshd does not accept ssh-dss by default.
INSTANTIATE_TEST_SUITE_P(
    SshKeygen, SshdDefaultKeyFiles,
    ::testing::Values(keygen_case{"ed25519", "-t ed25519", "id_ed25519", nullptr},
                      keygen_case{"ed25519_bcrypt", "-t ed25519 -a 4", "id_ed25519", "phrase-1"},
                      keygen_case{"ecdsa", "-t ecdsa", "id_ecdsa", nullptr},
                      keygen_case{"rsa_openssh", "-t rsa -b 2048", "id_rsa", nullptr},
                      keygen_case{"rsa_pem", "-t rsa -b 2048 -m PEM", "id_rsa", nullptr},
                      keygen_case{"dsa", "-t dsa", "id_dsa", nullptr, "PubkeyAcceptedAlgorithms +ssh-dss"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshdIdentities, DefaultKeyFilesAreTriedInSshsOrder) {
    // The files are made in the reverse of the expected order, so creation time cannot produce the
    // right result by accident.
    for (const char* t : {"rsa", "ecdsa", "ed25519"})
        run_shell(std::string("ssh-keygen -q -t ") + t + " -N '' -f " + home + "/.ssh/id_" + t + " >/dev/null 2>&1");
    // Just the last key in the order is authorised: the two before it are refused, and all three
    // attempts show up in the events.
    authorize(read_file(home + "/.ssh/id_rsa.pub"));
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized})) << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    ASSERT_TRUE(connect_session(ctx, settings(p))) << ctx.event_log();
    std::vector<std::string> tried;
    // Keeps what follows the last slash, closing quote included: an event ending in /.ssh/id_rsa"
    // gives id_rsa", which is why the expected names end in a quote.
    for (auto& e : ctx.events)
        if (e.rfind("Trying key file", 0) == 0) tried.push_back(e.substr(e.rfind('/') + 1));
    EXPECT_EQ(tried, (std::vector<std::string>{"id_ed25519\"", "id_ecdsa\"", "id_rsa\""})) << ctx.event_log();
    EXPECT_TRUE(ctx.asked.empty());
    close_session(ctx);
}

}  // namespace
