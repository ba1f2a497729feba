// Logging in to the real sshd with key files exactly as ssh-keygen writes
// them, and the refusals that name their cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "common/ssh_settings.h"
#include "peers.h"
#include "test_frontend.h"

namespace {

// A key file ssh-keygen makes, and its passphrase (nullptr: none).
struct key_case {
    // Serves as the file name in the key directory and as the label in failure output.
    const char* name;
    // Pasted into a shell command, so the quotes in it are taken by the shell: -N '' gives an
    // empty passphrase.
    const char* opts;
    const char* pass;
};

// Gives each test a home and a key directory of its own. The tests start sshd first and make keys
// afterwards, which works because sshd reads authorized_keys at each login.
class SshdKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns before home and keys are set, but TearDown still runs. That is why
        // it tests both for being empty before it deletes.
        if (!ensure_test_user()) GTEST_SKIP() << "needs root for the test login";
        home = temp_dir("home");
        setenv("HOME", home.c_str(), 1);
        keys = temp_dir("keyfiles");
        chmod(keys.c_str(), 0755);  // sshd reads the keys as the user
        // An sshd configuration line that each test hands to start_sshd, pointing the server at
        // the file make_key fills.
        authorized = "AuthorizedKeysFile " + keys + "/authorized_keys";
    }
    void TearDown() override {
        // The contexts are locals of the test bodies and gone by now, so the pointer must not stay
        // behind.
        set_popup_context(nullptr);
        if (!home.empty()) run_shell("rm -rf " + home);
        if (!keys.empty()) run_shell("rm -rf " + keys);
    }
    // ssh-keygen's key file, its public half authorised.
    std::string make_key(const std::string& name, const std::string& opts) {
        std::string file = keys + "/" + name;
        // An empty result means that ssh-keygen failed, for example on a type it does not support.
        // Callers check for it before they use the path.
        if (run_shell("ssh-keygen -q " + opts + " -f " + file + " >/dev/null 2>&1") != 0) return "";
        // Appends, so the keys of earlier cases stay authorised. A login is still tied to its own
        // key, as the client is given just that key file.
        run_shell("cat " + file + ".pub >> " + keys + "/authorized_keys && chmod 644 " + keys + "/authorized_keys");
        return file;
    }
    // Connects with the key file and the scripted answers; no password is given.
    bool connect(connection_context& ctx, const server_process& p, const std::string& key,
                 std::deque<std::string> answers) {
        // Has to come before connect_session, which may ask for a passphrase while it runs and
        // takes the replies from ctx.answers.
        set_popup_context(&ctx);
        ctx.answers = std::move(answers);
        ssh_settings s;
        default_settings(s, "127.0.0.1", p.port, test_user);
        // key_file is an array of fixed size; snprintf cuts a longer path and always ends it with
        // a NUL.
        snprintf(s.key_file, sizeof s.key_file, "%s", key.c_str());
        return connect_session(ctx, s);
    }
    // Logs in with the key file, answering its passphrase if it has one:
    // the server accepts the key's offer.
    void expect_key_login(connection_context& ctx, const server_process& p, const std::string& key,
                          const char* pass) {
        std::deque<std::string> answers;
        // Without a passphrase the queue stays empty, so a plain key has to get through with
        // nothing to answer.
        if (pass) answers.push_back(pass);
        // A failed ASSERT returns from this helper alone. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so that the test stops too.
        ASSERT_TRUE(connect(ctx, p, key, answers)) << ctx.event_log() << read_file(p.log);
        EXPECT_TRUE(ctx.has_event("Offer of public key accepted")) << ctx.event_log();
    }
    std::string home, keys, authorized;
};

TEST_F(SshdKeyFile, SshKeygenFilesLogInAsTheyAre) {
    server_process p;
    // The plus adds ssh-dss to the server's usual list instead of replacing it. With passwords and
    // keyboard-interactive off, the key is the one way in.
    ASSERT_TRUE(start_sshd(p, {authorized, "PubkeyAcceptedAlgorithms +ssh-dss", "PasswordAuthentication no",
                               "KbdInteractiveAuthentication no"}))
        << read_file(p.log);
    // The cases span OpenSSH's own format, PEM and PKCS #8, plain and encrypted. -Z picks the
    // cipher of the file and -a the rounds of its key derivation, where small numbers keep the
    // encrypted cases quick.
    key_case cases[] = {
        {"v1-rsa", "-t rsa -b 2048 -N ''", nullptr},
        {"v1-rsa-aes256-ctr", "-t rsa -b 2048 -N 'pass phrase' -a 4", "pass phrase"},
        {"v1-dsa-aes128-cbc", "-t dsa -N pw -Z aes128-cbc -a 2", "pw"},
        {"v1-ed25519", "-t ed25519 -N ''", nullptr},
        {"v1-ed25519-chacha20", "-t ed25519 -N pw -Z chacha20-poly1305@openssh.com -a 2", "pw"},
        {"v1-ecdsa-256-gcm", "-t ecdsa -b 256 -N pw -Z aes256-gcm@openssh.com -a 2", "pw"},
        {"v1-ecdsa-384", "-t ecdsa -b 384 -N ''", nullptr},
        {"v1-ecdsa-521", "-t ecdsa -b 521 -N ''", nullptr},
        {"pem-ecdsa", "-t ecdsa -m PEM -N ''", nullptr},
        {"pkcs8-ecdsa-encrypted", "-t ecdsa -b 384 -m PKCS8 -N pw-pkcs8", "pw-pkcs8"},
        {"pem-rsa", "-t rsa -b 2048 -m PEM -N ''", nullptr},
        {"pem-rsa-encrypted", "-t rsa -b 2048 -m PEM -N pw-pem", "pw-pem"},
        {"pem-dsa", "-t dsa -m PEM -N ''", nullptr},
        {"pkcs8-rsa", "-t rsa -b 2048 -m PKCS8 -N ''", nullptr},
        {"pkcs8-rsa-encrypted", "-t rsa -b 2048 -m PKCS8 -N pw-pkcs8", "pw-pkcs8"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = make_key(c.name, c.opts);
        ASSERT_FALSE(key.empty());
        connection_context ctx;
        ASSERT_NO_FATAL_FAILURE(expect_key_login(ctx, p, key, c.pass));
        // Exactly one question for an encrypted key, so the right passphrase is taken at the first
        // try, and none for a plain key.
        EXPECT_EQ(ctx.asked.size(), c.pass ? 1u : 0u);
        close_session(ctx);
    }
}

// ECDSA user keys on each curve sign the login (RFC 5656, RFC 6979 nonces),
// with sshd accepting nothing but ECDSA keys.
TEST_F(SshdKeyFile, EcdsaKeysSignTheLogin) {
    server_process p;
    // Without a plus the list replaces the server's own, so a login here cannot rest on another
    // key type.
    ASSERT_TRUE(start_sshd(p, {authorized, "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                               "PubkeyAcceptedAlgorithms ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521"}))
        << read_file(p.log);
    key_case cases[] = {
        {"ecdsa-256", "-t ecdsa -b 256 -N ''", nullptr},
        {"ecdsa-384", "-t ecdsa -b 384 -N ''", nullptr},
        {"ecdsa-521-encrypted", "-t ecdsa -b 521 -N 'p521 phrase' -a 2", "p521 phrase"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = make_key(c.name, c.opts);
        ASSERT_FALSE(key.empty());
        connection_context ctx;
        ASSERT_NO_FATAL_FAILURE(expect_key_login(ctx, p, key, c.pass));
        EXPECT_TRUE(ctx.has_event("Access granted")) << ctx.event_log();
        close_session(ctx);
    }
    // Read after the loop, so this shows that at least one login used a public key; the checks
    // inside the loop cover each case.
    EXPECT_NE(read_file(p.log).find("Accepted publickey"), std::string::npos);
}

// Every key type kvkey generates, in every private format it writes, logs
// in to sshd through OpenSSH's own ssh (the encrypted ones with the
// passphrase from SSH_ASKPASS), and through us as keyfile=. ssh 9.2 reads
// no Ed25519 PKCS #8, so those files are ours alone.
TEST_F(SshdKeyFile, KvkeyFilesLogInWithOpensshSsh) {
    if (run_shell("command -v ssh >/dev/null") != 0) GTEST_SKIP() << "no ssh (openssh-client)";
    server_process p;
    ASSERT_TRUE(start_sshd(p, {authorized, "PubkeyAcceptedAlgorithms +ssh-dss", "PasswordAuthentication no",
                               "KbdInteractiveAuthentication no"}))
        << read_file(p.log);
    const std::string kvkey = std::string(KV_BIN_DIR) + "/kvkey";
    const std::string askpass = keys + "/askpass";
    // ssh runs this program in place of asking on a terminal. It prints the same phrase that kvkey
    // is given below.
    write_file(askpass, "#!/bin/sh\necho 'ask phrase'\n");
    // ssh has to be able to execute it.
    chmod(askpass.c_str(), 0755);
    struct {
        const char* name;
        const char* gen;
    } types[] = {{"rsa", "-t rsa -b 2048"}, {"dsa", "-t dsa"},          {"ecdsa256", "-t ecdsa -b 256"},
                 {"ecdsa384", "-t ecdsa -b 384"}, {"ecdsa521", "-t ecdsa -b 521"}, {"ed25519", "-t ed25519"}};
    // One master key per type is converted to each of these. An entry with -P at the end makes
    // kvkey ask for a passphrase, and encrypted has to agree with that, as it decides whether the
    // login brings one.
    struct {
        const char* suffix;
        const char* args;  // kvkey's output options
        bool encrypted;
    } outputs[] = {
        {"openssh", "-O private-openssh-new", false},
        {"openssh-enc", "-O private-openssh-new -P", true},
        {"openssh-chacha", "-O private-openssh-new -Z chacha20-poly1305@openssh.com -a 4 -P", true},
        {"pem", "-O private-openssh", false},  // not for Ed25519: it has no traditional PEM
        {"pkcs8", "-O private-pkcs8", false},
        {"pkcs8-enc", "-O private-pkcs8 -P", true},
        {"ppk3-enc", "--ppk-version=3 -P", true},
    };
    for (auto& t : types) {
        std::string gen = keys + "/" + t.name + ".ppk";
        // The two empty lines answer the passphrase question and its repeat, so the master key is
        // stored without encryption and the conversions below need no phrase to open it.
        ASSERT_EQ(run_shell("printf '\\n\\n' | " + kvkey + " -q " + t.gen + " -o " + gen + " >/dev/null 2>&1"), 0);
        // -y prints the public half. It is authorised once per type, since all the converted files
        // hold the same key.
        ASSERT_EQ(run_shell(kvkey + " " + gen + " -y >> " + keys + "/authorized_keys && chmod 644 " + keys +
                            "/authorized_keys"), 0);
        for (auto& o : outputs) {
            std::string file = keys + "/" + t.name + "-" + o.suffix;
            SCOPED_TRACE(file);
            bool ed25519 = std::string(t.name) == "ed25519";
            if (ed25519 && std::string(o.suffix) == "pem") continue;
            // The phrase goes in twice, for the question and its repeat.
            ASSERT_EQ(run_shell("printf 'ask phrase\\nask phrase\\n' | " + kvkey + " " + gen + " " + o.args +
                                " -o " + file + " >/dev/null 2>&1"), 0);
            bool ours_only = ed25519 && std::string(o.suffix).starts_with("pkcs8");
            // OpenSSH's ssh is left out for ppk files, a format it does not read, and for the
            // Ed25519 PKCS #8 ones.
            if (!std::string(o.suffix).starts_with("ppk") && !ours_only) {
                // ssh is cut off from everything but the file under test: no configuration, no
                // agent, no other identities, no password methods. setsid -w takes away the
                // terminal but still hands back the exit status, and SSH_ASKPASS_REQUIRE=force
                // uses the askpass program without a display. BatchMode forbids questions, so it
                // is set just for the plain files; with an encrypted one it would block the
                // askpass as well.
                std::string cmd = "env HOME=" + home + " SSH_ASKPASS=" + askpass +
                                  " SSH_ASKPASS_REQUIRE=force DISPLAY= setsid -w ssh -F /dev/null -i " + file +
                                  " -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=no"
                                  " -o UserKnownHostsFile=/dev/null -o PasswordAuthentication=no"
                                  " -o KbdInteractiveAuthentication=no -o PubkeyAcceptedAlgorithms=+ssh-dss"
                                  " -o ConnectTimeout=10" +
                                  std::string(o.encrypted ? "" : " -o BatchMode=yes") + " -p " +
                                  std::to_string(p.port) + " " + test_user + "@127.0.0.1 echo logged-in < /dev/null > " +
                                  keys + "/ssh.out 2>&1";
                // timeout ends a hanging ssh with a failure status, so the test cannot wait
                // forever.
                EXPECT_EQ(run_shell("timeout 30 " + cmd), 0) << read_file(keys + "/ssh.out") << read_file(p.log);
                // The echoed word shows that a command ran in the session, not just that the login
                // passed.
                EXPECT_NE(read_file(keys + "/ssh.out").find("logged-in"), std::string::npos);
            }
            connection_context ctx;
            // The same file then has to work in our own client.
            ASSERT_NO_FATAL_FAILURE(expect_key_login(ctx, p, file, o.encrypted ? "ask phrase" : nullptr));
            close_session(ctx);
        }
    }
}

TEST_F(SshdKeyFile, RefusalsNameTheirCause) {
    server_process p;
    // Just RSA signatures are accepted, so the DSA key made below is authorised but still refused
    // for its type.
    ASSERT_TRUE(start_sshd(p, {authorized, "PubkeyAcceptedAlgorithms rsa-sha2-512,rsa-sha2-256",
                               "PasswordAuthentication no", "KbdInteractiveAuthentication no"}))
        << read_file(p.log);
    std::string enc = make_key("encrypted", "-t rsa -b 2048 -N secret -a 2");
    std::string dsa = make_key("dsa", "-t dsa -N ''");
    ASSERT_FALSE(enc.empty());
    ASSERT_FALSE(dsa.empty());
    // A public key file on its own, given to the client as if it were the private key.
    run_shell("cp " + enc + ".pub " + keys + "/only-public.pub");
    struct {
        const char* name;
        std::string key;
        // An empty queue stands for a user who gives no passphrase. Three wrong ones use up the
        // tries and lead to another cause.
        std::deque<std::string> answers;
        std::string cause;
    } cases[] = {
        {"no passphrase", enc, {}, "key file is an encrypted OpenSSH key and no passphrase was given"},
        {"three wrong passphrases", enc, {"a", "b", "c"}, "wrong passphrase for the key file"},
        // sshd lists every type it knows in server-sig-algs, accepted or not.
        {"type not accepted", dsa, {}, "the server refused the key in key file \"" + dsa + "\""},
        {"public key", keys + "/only-public.pub", {},
         "key file \"" + keys + "/only-public.pub\" cannot be used (public key, not a private key)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_context ctx;
        EXPECT_FALSE(connect(ctx, p, c.key, c.answers));
        // The text is compared whole, with the path of the key file where the message has one, so
        // the reasons cannot be mixed up.
        EXPECT_EQ(ctx.refusal, c.cause) << ctx.event_log();
        close_session(ctx);
    }
}

}  // namespace
