/*
 * Checks how a mount string and its options become a parameter set, and how SftpSettings and
 * FillSshSettings turn that set into an ssh_settings record. ParseMountString stores texts under
 * host, user, port and defaultdir, SftpSettings reads them through a pointer to the handle, and
 * FillSshSettings joins them with fixed values and the user's OpenSSH configuration. The host
 * table and the environment are process-wide, so tests that need the table call kvtest::load()
 * first, and the fixture changes HOME for its tests and sets it back. A parameter set belongs to
 * the test that made it, which drops it at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/ssh_settings.h"
#include "frame_fixture.h"
#include "plugin/settings.h"

namespace {

using params_map = std::map<std::string, std::string>;

// A key missing from stored must be absent after the parse, not merely empty.
struct mount_case {
    const char* mount;
    const char* host_option;  // nullptr: no "host" option
    params_map stored;        // what the parse adds
};

// The first "@" ends the user, so "u@x@box" gives the host "x@box", and an empty user as in "@box"
// is not stored. After that, whichever of ":" and "/" comes first decides: "box/srv/data" has a
// default directory, but in "u@box:2222/srv/data" the whole rest becomes the port text. With an
// empty mount string the host option is parsed instead, and its host part replaces the option.
TEST(MountString, SplitsIntoParameters) {
    kvtest::load();
    const mount_case cases[] = {
        {"u@box", nullptr, {{"host", "box"}, {"user", "u"}}},
        {"box:2200", nullptr, {{"host", "box"}, {"port", "2200"}}},
        {"box:70000", nullptr, {{"host", "box"}, {"port", "70000"}}},
        {"box/", nullptr, {{"host", "box"}}},
        {"box:", nullptr, {{"host", "box"}}},
        {"u@box:2222/srv/data", nullptr, {{"host", "box"}, {"user", "u"}, {"port", "2222/srv/data"}}},
        {"box/srv/data", nullptr, {{"host", "box"}, {"defaultdir", "/srv/data"}}},
        {"a:b@box", nullptr, {{"host", "box"}, {"user", "a:b"}}},
        {"", "u@box/srv", {{"host", "box"}, {"user", "u"}, {"defaultdir", "/srv"}}},
        {"u@x@box", nullptr, {{"host", "x@box"}, {"user", "u"}}},
        {"@box", nullptr, {{"host", "box"}}},
    };
    for (const auto& c : cases) {
        kv_handle p = kv::host::new_parameter_set(c.mount);
        if (c.host_option) kv::host::set_parameter(p, "host", c.host_option);
        EXPECT_EQ(kv::host::plugin_table()->g1->ParseMountString(p), 0u) << c.mount;
        for (const char* key : {"host", "user", "port", "defaultdir"}) {
            auto got = kv::host::get_parameter(p, key);
            auto want = c.stored.find(key);
            if (want == c.stored.end()) {
                // Only the host option given by the test may be there.
                if (std::string(key) != "host" || !c.host_option) {
                    EXPECT_FALSE(got) << c.mount << " " << key;
                }
            } else {
                // A key that was never stored shows up as "<absent>" in the failure message, which
                // tells it apart from an empty value.
                EXPECT_EQ(got.value_or("<absent>"), want->second) << c.mount << " " << key;
            }
        }
        kv::host::drop_parameter_set(p);
    }
}

// The two failures keep separate results: nothing to parse gives KV_NOT_FOUND, while a part too
// long for its buffer gives KV_FAILURE and is not cut short.
TEST(MountString, HostFailuresAreReturned) {
    kvtest::load();
    kv_handle p = kv::host::new_parameter_set("");  // empty, and no host option
    EXPECT_EQ(kv::host::plugin_table()->g1->ParseMountString(p), uint32_t(KV_NOT_FOUND));
    kv::host::drop_parameter_set(p);
    p = kv::host::new_parameter_set("box/" + std::string(1023, 'd'));  // "/" + 1023 does not fit 1024
    EXPECT_EQ(kv::host::plugin_table()->g1->ParseMountString(p), uint32_t(KV_FAILURE));
    kv::host::drop_parameter_set(p);
}

TEST(MountString, NoHostTableGivesSevenAndDefaults) {
    plugin_set_host_table(nullptr);
    EXPECT_EQ(ParseMountString(1), uint32_t(KV_NO_HOST_TABLE));
    // The number 1 was not handed out by new_parameter_set. With no host table to ask, the getters
    // must fall back to their defaults: numbers to fixed values, texts to an empty string and not
    // null.
    kv_handle cell = 1;
    SftpSettings s(&cell);
    EXPECT_EQ(s.GetPort(), 22);
    EXPECT_EQ(s.GetTimeout(), 10);
    EXPECT_EQ(s.GetCompression(), 0);
    EXPECT_STREQ(s.GetHost(), "");
    EXPECT_STREQ(s.GetDefaultDir(), "");
}

struct reading_case {
    const char* key;
    const char* value;
    int expect;
};

// The port takes the leading number, so "2222/srv/data" reads as 2222. Empty text or a number
// above 65535 gives 22, but "abc" reads as 0 and "-5" is kept. Compression is 1 for a nonzero
// number, hence "2" gives 1 and "yes" gives 0. A timeout that is zero, negative or empty becomes
// 10, and one too large for an int stops at 2147483647.
TEST(Settings, NumericReadings) {
    kvtest::load();
    const reading_case cases[] = {
        {"port", "2200", 2200}, {"port", "70000", 22},     {"port", "2222/srv/data", 2222}, {"port", "", 22},
        {"port", "abc", 0},     {"port", "  -5", -5},      {"port", "+23", 23},             {"port", "65535", 65535},
        {"compression", "yes", 0}, {"compression", "2", 1}, {"compression", "0", 0},   {"compression", "", 0},
        {"timeout", "0", 10},   {"timeout", "-5", 10},     {"timeout", "30", 30},           {"timeout", "", 10},
        {"timeout", "99999999999", 2147483647},
    };
    for (const auto& c : cases) {
        kv_handle p = kv::host::new_parameter_set("box");
        kv::host::set_parameter(p, c.key, c.value);
        // SftpSettings takes the address of a handle, so the handle needs a variable that outlives
        // the settings object.
        kv_handle cell = p;
        SftpSettings s(&cell);
        // The key picks the getter; a new row with a key other than port or compression would be
        // read as a timeout.
        int got = std::string(c.key) == "port"          ? s.GetPort()
                  : std::string(c.key) == "compression" ? s.GetCompression()
                                                        : s.GetTimeout();
        EXPECT_EQ(got, c.expect) << c.key << "=" << c.value;
        kv::host::drop_parameter_set(p);
    }
}

// The first GetTimeout call fixes the value for the life of the object, so later changes to the
// parameter go unseen. GetUser asks the host again on each call.
TEST(Settings, TimeoutIsReadOnceButTextsEveryTime) {
    kvtest::load();
    kv_handle p = kv::host::new_parameter_set("box");
    kv::host::set_parameter(p, "timeout", "30");
    kv::host::set_parameter(p, "user", "first");
    kv_handle cell = p;
    SftpSettings s(&cell);
    EXPECT_EQ(s.GetTimeout(), 30);
    EXPECT_STREQ(s.GetUser(), "first");
    kv::host::set_parameter(p, "timeout", "5");
    kv::host::set_parameter(p, "user", "second");
    EXPECT_EQ(s.GetTimeout(), 30);
    EXPECT_STREQ(s.GetUser(), "second");

    kv::host::set_parameter(p, "defaultdir", "docs");
    EXPECT_STREQ(s.GetDefaultDir(), "docs");
    // Once a resolved directory has been set it takes precedence, and the parameter is no longer
    // consulted: the later "other" has no effect.
    s.SetResolvedDefaultDir("/home/u/docs");
    kv::host::set_parameter(p, "defaultdir", "other");
    EXPECT_STREQ(s.GetDefaultDir(), "/home/u/docs");
    kv::host::drop_parameter_set(p);
}

TEST(Settings, FillSshSettingsFixesEveryValue) {
    kvtest::load();
    kv_handle p = kv::host::new_parameter_set("me@example.org:2022");
    ASSERT_EQ(ParseMountString(p), 0u);
    // The key file and compression have no place in the mount string, so they are stored as
    // options after the parse.
    kv::host::set_parameter(p, "keyfile", "/home/me/key.ppk");
    kv::host::set_parameter(p, "compression", "1");
    kv_handle cell = p;
    SftpSettings s(&cell);
    ssh_settings out;
    // Filling the record with 0x5a makes a field that FillSshSettings leaves untouched differ from
    // the zeros and empty strings expected below.
    memset(&out, 0x5a, sizeof out);
    const char* why = nullptr;
    ASSERT_TRUE(FillSshSettings(s, &out, &why));
    EXPECT_STREQ(out.host, "example.org");
    EXPECT_EQ(out.port, 2022);
    EXPECT_STREQ(out.user_name, "me");
    EXPECT_STREQ(out.key_file, "/home/me/key.ppk");
    EXPECT_EQ(out.compression, 1);
    EXPECT_EQ(out.address_family, 0);
    EXPECT_EQ(out.tcp_nodelay, 1);
    EXPECT_EQ(out.idle_ping_seconds, 15);
    EXPECT_EQ(out.keepalive_max, 3);
    EXPECT_EQ(out.tcp_keepalive, 0);
    EXPECT_STREQ(out.session_command, "sftp");
    EXPECT_EQ(out.command_override, nullptr);
    // The shell tries the lines in turn. An exec that succeeds replaces the shell, so a later line
    // runs only when the earlier paths are not executable, and the last one searches PATH.
    EXPECT_STREQ(out.fallback_command,
                 "test -x /usr/lib/sftp-server && exec /usr/lib/sftp-server\n"
                 "test -x /usr/local/lib/sftp-server && exec /usr/local/lib/sftp-server\n"
                 "exec sftp-server");
    EXPECT_EQ(out.suppress_pty, 1);
    EXPECT_EQ(std::vector<int>(out.kex_order, out.kex_order + 4), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(out.rekey_minutes, 60);
    EXPECT_STREQ(out.rekey_volume, "");
    EXPECT_EQ(out.use_agent, 0);
    EXPECT_EQ(out.forward_agent, 0);
    EXPECT_EQ(out.allow_user_change, 0);
    EXPECT_EQ(std::vector<int>(out.cipher_order, out.cipher_order + 6), (std::vector<int>{3, 2, 1, 4, 5, 0}));
    EXPECT_EQ(out.protocol_preference, 0);  // the connection step sets it
    EXPECT_EQ(out.allow_single_des, 0);
    EXPECT_EQ(out.skip_user_auth, 0);
    EXPECT_EQ(out.try_tis_auth, 0);
    EXPECT_EQ(out.try_keyboard_interactive, 1);
    // These two flags go with the two commands above: "sftp" is requested as a subsystem, while
    // the fallback is text for a shell to run.
    EXPECT_EQ(out.command_is_subsystem, 1);
    EXPECT_EQ(out.fallback_is_subsystem, 0);
    EXPECT_EQ(out.no_shell, 0);
    EXPECT_STREQ(out.tunnel_host, "");
    for (int m : out.server_bug_modes) EXPECT_EQ(m, 2);
    EXPECT_EQ(out.x11_forward, 0);
    EXPECT_EQ(out.port_forwarding, 0);

    // A name that does not fit its field is refused, not cut.
    kv::host::set_parameter(p, "user", std::string(100, 'u'));
    EXPECT_FALSE(FillSshSettings(s, &out, &why));
    EXPECT_STREQ(why, "user name too long");
    kv::host::drop_parameter_set(p);
}

// ~/.ssh/config and the user's keys as FillSshSettings reads them for a
// HOME set by the test; the mount's own values win over the config.
class OpensshSettings : public ::testing::Test {
protected:
    // The old values are copied into strings before setenv runs, since the pointers from getenv
    // need not stay valid after a change. The agent variable is cleared so that an agent on the
    // developer's machine cannot alter the results.
    void SetUp() override {
        kvtest::load();
        const char* h = getenv("HOME");
        old_home = h ? h : "";
        const char* a = getenv("SSH_AUTH_SOCK");
        old_agent = a ? a : "";
        setenv("HOME", home.c_str(), 1);
        unsetenv("SSH_AUTH_SOCK");
        mkdir((home + "/.ssh").c_str(), 0700);
        // The stream is a temporary that closes at the end of this statement, so the whole config
        // is on disk before a test reads it. The %r in the key path stands for the remote user
        // name.
        std::ofstream(home + "/.ssh/config") << "Host alias\n  HostName real.example.org\n  User cfguser\n"
                                                "  Port 2200\n  IdentityFile ~/.ssh/alias_%r\n"
                                                "  UserKnownHostsFile ~/kh1 ~/kh2\n  IdentitiesOnly yes\n";
    }
    void TearDown() override {
        setenv("HOME", old_home.c_str(), 1);
        if (!old_agent.empty()) setenv("SSH_AUTH_SOCK", old_agent.c_str(), 1);
    }
    // Options are stored after the parse and so can overwrite what the mount string gave. The
    // parameter set is already dropped when the caller looks at the returned record.
    ssh_settings fill(const std::string& mount, const params_map& options = {}) {
        kv_handle p = kv::host::new_parameter_set(mount);
        EXPECT_EQ(ParseMountString(p), 0u);
        for (auto& [k, v] : options) kv::host::set_parameter(p, k, v);
        kv_handle cell = p;
        SftpSettings s(&cell);
        ssh_settings out;
        const char* why = nullptr;
        EXPECT_TRUE(FillSshSettings(s, &out, &why)) << why;
        kv::host::drop_parameter_set(p);
        return out;
    }
    kvtest::scratch_dir scratch{"settings"};
    // This refers to the path inside scratch, which is why scratch is declared first. Both exist
    // by the time SetUp runs.
    const std::string& home = scratch.path;
    std::string old_home, old_agent;
};

// The mount's host is looked up as an alias: HostName replaces "alias", and User and Port fill in
// what the mount lacks. In the second half the mount names a user and a port, and these win.
TEST_F(OpensshSettings, ConfigGivesWhatTheMountLeavesOut) {
    ssh_settings out = fill("alias");
    EXPECT_STREQ(out.host, "real.example.org");
    EXPECT_STREQ(out.user_name, "cfguser");
    EXPECT_EQ(out.port, 2200);
    EXPECT_EQ(std::string(out.identity_files[0]), home + "/.ssh/alias_cfguser");
    // An IdentityFile in the config replaces the default key list and does not add to it, so the
    // next slot is empty.
    EXPECT_STREQ(out.identity_files[1], "");
    EXPECT_EQ(out.identities_only, 1);
    EXPECT_EQ(std::string(out.known_hosts_files[0]), home + "/kh1");
    EXPECT_EQ(std::string(out.known_hosts_files[1]), home + "/kh2");
    EXPECT_EQ(out.use_agent, 0);  // no SSH_AUTH_SOCK
    // No timeout was given, so the default of 10 seconds appears here as 10000 milliseconds.
    EXPECT_EQ(out.agent_timeout_ms, 10000);

    out = fill("me@alias:2022");
    EXPECT_STREQ(out.host, "real.example.org");
    EXPECT_STREQ(out.user_name, "me");
    EXPECT_EQ(out.port, 2022);
    // %r expands to the user finally chosen, not the one in the config, so the key path ends in
    // alias_me here and in alias_cfguser above.
    EXPECT_EQ(std::string(out.identity_files[0]), home + "/.ssh/alias_me");
}

// The host "other" matches no block in the config, so these are the values used when neither
// config nor mount has a say.
TEST_F(OpensshSettings, DefaultsAgentAndTheirSwitches) {
    setenv("SSH_AUTH_SOCK", "/run/agent.sock", 1);
    ssh_settings out = fill("other", {{"timeout", "3"}});
    EXPECT_STREQ(out.host, "other");
    EXPECT_EQ(out.port, 22);
    EXPECT_EQ(out.use_agent, 1);
    EXPECT_STREQ(out.agent_socket, "/run/agent.sock");
    EXPECT_EQ(out.agent_timeout_ms, 3000);
    // The order matters as well as the names, because each path is compared with the slot of the
    // same index.
    const char* defaults[] = {"/.ssh/id_ed25519", "/.ssh/id_ecdsa", "/.ssh/id_rsa", "/.ssh/id_dsa"};
    for (int i = 0; i < 4; i++) EXPECT_EQ(std::string(out.identity_files[i]), home + defaults[i]);
    EXPECT_EQ(out.identities_only, 0);
    EXPECT_EQ(std::string(out.known_hosts_files[0]), home + "/.ssh/known_hosts");
    EXPECT_EQ(std::string(out.known_hosts_files[1]), home + "/.ssh/known_hosts2");
    // The user's two files take slots 0 and 1, and the system-wide file takes slot 2. The
    // global_known_hosts option replaces that slot, and "none" empties it.
    EXPECT_STREQ(out.known_hosts_files[2], "/etc/ssh/ssh_known_hosts");
    EXPECT_STREQ(fill("other", {{"global_known_hosts", "/srv/known"}}).known_hosts_files[2], "/srv/known");
    EXPECT_STREQ(fill("other", {{"global_known_hosts", "none"}}).known_hosts_files[2], "");
    // keyfile= and identities=no each leave only the mount's own key.
    for (const params_map& off : {params_map{{"keyfile", "/k.ppk"}}, params_map{{"identities", "no"}}}) {
        out = fill("other", off);
        EXPECT_EQ(out.use_agent, 0);
        EXPECT_STREQ(out.agent_socket, "");
        EXPECT_STREQ(out.identity_files[0], "");
        EXPECT_EQ(std::string(out.known_hosts_files[0]), home + "/.ssh/known_hosts");  // trust is still read
    }
    setenv("SSH_AUTH_SOCK", std::string(200, 's').c_str(), 1);  // too long for a socket address
    // On Linux a socket address holds 108 bytes of path. The fill must still succeed, as the
    // helper checks, and merely go without the agent.
    EXPECT_EQ(fill("other").use_agent, 0);
}

}  // namespace
