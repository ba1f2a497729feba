// The user's OpenSSH files as the login reads them: host patterns,
// known_hosts lines (hashed by ssh-keygen -H, the real thing) and the client
// config, whose resolved values are checked against ssh -G.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "keys/keyfile.h"
#include "peers.h"
#include "ssh/host_pattern.h"
#include "ssh/identity.h"
#include "ssh/openssh_known_hosts.h"
#include "ssh/ssh_config.h"

namespace {

// The matcher has three outcomes. A fitting negated pattern wins wherever it stands in the list,
// otherwise a fitting positive one counts, and a negation that does not fit is no match by itself,
// so "!secret.org" gives open.org pattern_none. A star spans dots and also the empty string, a
// question mark takes exactly one character, and an empty entry as in "other,,box" is passed over.
TEST(HostPattern, WildcardsNegationAndCase) {
    struct { const char* list; char sep; const char* name; int want; } cases[] = {
        {"box", ',', "box", pattern_matched},
        {"box", ',', "BOX", pattern_matched},
        {"box", ',', "boxy", pattern_none},
        {"*.example.org", ',', "a.b.example.org", pattern_matched},
        {"*.example.org", ',', "example.org", pattern_none},
        {"h?st", ',', "host", pattern_matched},
        {"h?st", ',', "hst", pattern_none},
        {"*", ',', "", pattern_matched},
        {"a*b*c", ',', "aXbYbZc", pattern_matched},
        {"a*b*c", ',', "aXbYbZ", pattern_none},
        {"*.org,!secret.org", ',', "secret.org", pattern_negated},
        {"!secret.org,*.org", ',', "secret.org", pattern_negated},
        {"*.org,!secret.org", ',', "open.org", pattern_matched},
        {"!secret.org", ',', "open.org", pattern_none},
        {"[box]:2222", ',', "[box]:2222", pattern_matched},
        {"[box]:*", ',', "[box]:2222", pattern_matched},
        {"other,,box", ',', "box", pattern_matched},
    };
    for (auto& t : cases)
        EXPECT_EQ(ssh_pattern_list_match(t.list, t.sep, t.name), t.want) << t.list << " / " << t.name;
    // Long runs of stars do not blow up.
    EXPECT_FALSE(ssh_wildcard_match(std::string(200, '*') + "b", std::string(5000, 'a')));
    // Case is ignored by default, as host names need it; passing false as the third argument makes
    // it count.
    EXPECT_TRUE(ssh_wildcard_match("ID_*", "id_rsa"));
    EXPECT_FALSE(ssh_wildcard_match("ID_*", "id_rsa", false));
}

// Public keys made by ssh-keygen once for the whole suite.
struct made_keys {
    std::string dir;
    std::map<std::string, std::string> line;  // type -> "type base64"
    // Both maps are keyed by the tag used in keys(), not by the key type: "ed25519b" is a second
    // ed25519 key, so tests can offer a different key of the same type. The blob is the decoded
    // key that the lookup compares.
    std::map<std::string, std::vector<uint8_t>> blob;
};

// The keys are made on the first call and kept in a function-local static, so later tests reuse
// the same lines and blobs. Tests get them by tag with at(), which throws on an unknown tag.
const made_keys& keys() {
    static made_keys k = [] {
        made_keys m;
        m.dir = temp_dir("ohkeys");
        for (const char* t : {"ed25519", "ecdsa", "ed25519b"}) {
            std::string f = m.dir + "/" + t;
            // Both ed25519 tags map to one key type here, while the file name keeps the tag, so
            // the second key does not collide with the first.
            std::string type = std::string(t) == "ecdsa" ? "ecdsa" : "ed25519";
            run_shell("ssh-keygen -q -t " + type + " -N '' -C '' -f " + f + " >/dev/null 2>&1");
            // The trailing newline and any space left by the empty comment must go, because the
            // tests append their own text and line ends to this line.
            std::string pub = read_file(f + ".pub");
            while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
            ssh_identity id;
            // The blob comes from the parser that OpensshPublicLine tests, so if parsing breaks,
            // the known_hosts tests fail along with it.
            bool parsed = parse_openssh_public_line(pub, id);
            EXPECT_TRUE(parsed) << pub;
            m.line[t] = pub;
            m.blob[t] = id.blob;
        }
        return m;
    }();
    return k;
}

// Each test gets its own directory, and check() rewrites the one known_hosts file in it for every
// case, so no entry carries over from one case to the next.
class OpensshKnownHosts : public ::testing::Test {
protected:
    void SetUp() override { dir = temp_dir("kh"); }
    void TearDown() override { run_shell("rm -rf " + dir); }
    // Writes the text, optionally has it hashed, and looks up the host with the blob stored under
    // the tag. The result's line number refers to the file as it is after hashing.
    openssh_host_result check(const std::string& text, const char* host, int port, const char* key,
                              bool hashed = false) {
        std::string f = dir + "/known_hosts";
        write_file(f, text);
        // ssh-keygen -H rewrites the file in place, so the lookup below reads the hashed names
        // under the same path.
        if (hashed) {
            EXPECT_EQ(run_shell("ssh-keygen -H -f " + f + " >/dev/null 2>&1"), 0);
        }
        // A file that does not exist comes first in the list: it must neither end the search nor
        // hide the entries of the file after it.
        return openssh_known_hosts_check({dir + "/missing", f}, host, port, keys().blob.at(key));
    }
    std::string dir;
};

TEST_F(OpensshKnownHosts, LookupTable) {
    const std::string ed = keys().line.at("ed25519"), ed2 = keys().line.at("ed25519b"), ec = keys().line.at("ecdsa");
    using S = openssh_host_status;
    struct { std::string text; const char* host; int port; const char* key; S want; size_t line; } cases[] = {
        {"box " + ed + "\n", "box", 22, "ed25519", S::matched, 1},
        {"# comment\n\nBOX " + ed + " a comment\n", "box", 22, "ed25519", S::matched, 3},
        {"box " + ed + "\n", "box", 2222, "ed25519", S::unknown, 0},
        {"[box]:2222 " + ed + "\n", "box", 2222, "ed25519", S::matched, 1},
        {"[box]:2222 " + ed + "\n", "box", 22, "ed25519", S::unknown, 0},
        {"other,box,third " + ed + "\r\n", "box", 22, "ed25519", S::matched, 1},
        {"*.example.org " + ed + "\n", "a.example.org", 22, "ed25519", S::matched, 1},
        {"*.example.org,!a.example.org " + ed + "\n", "a.example.org", 22, "ed25519", S::unknown, 0},
        {"b?x " + ed + "\n", "box", 22, "ed25519", S::matched, 1},
        // Another key of the same type is a changed key; of another type it is no entry.
        {"box " + ed2 + "\n", "box", 22, "ed25519", S::changed, 1},
        {"box " + ec + "\n", "box", 22, "ed25519", S::unknown, 0},
        // A matching line anywhere wins over an earlier different key.
        {"box " + ed2 + "\nbox " + ed + "\n", "box", 22, "ed25519", S::matched, 2},
        // Revoked beats every match, wherever it stands.
        {"box " + ed + "\n@revoked * " + ed + "\n", "box", 22, "ed25519", S::revoked, 2},
        {"@revoked * " + ed2 + "\nbox " + ed + "\n", "box", 22, "ed25519", S::matched, 2},
        {"@cert-authority *.org " + ed + "\n", "box.org", 22, "ed25519", S::unknown, 0},
        // Broken lines are skipped, not fatal.
        {"box ssh-ed25519 !!!notbase64\nbox ssh-rsa " + ed.substr(12) + "\nbox\n|1|bad|bad " + ed + "\n",
         "box", 22, "ed25519", S::unknown, 0},
    };
    for (auto& t : cases) {
        openssh_host_result r = check(t.text, t.host, t.port, t.key);
        // The casts make a failure print the status as a number.
        EXPECT_EQ(int(r.status), int(t.want)) << t.text;
        EXPECT_EQ(r.line, t.line) << t.text;
    }
    // The table only shows that a certificate authority line gives no match; this second look
    // checks that the user is also told why.
    openssh_host_result ca = check("@cert-authority *.org " + ed + "\n", "box.org", 22, "ed25519");
    // ASSERT ends the test here if the count is wrong, so notes[0] below is not read from an empty
    // vector.
    ASSERT_EQ(ca.notes.size(), 1u);
    EXPECT_NE(ca.notes[0].find("@cert-authority is not supported"), std::string::npos);
}

// The key types a host has, for the host key order: unmarked lines of this
// host only, each type once, first seen first.
TEST_F(OpensshKnownHosts, KeyTypesOfTheHost) {
    const std::string ed = keys().line.at("ed25519"), ed2 = keys().line.at("ed25519b"), ec = keys().line.at("ecdsa");
    // The ecdsa line comes first and so leads the result. The ed25519 line of "other" must not
    // count, and the two ed25519 keys of box give one entry, which leaves two types from five
    // lines.
    std::string text = "box " + ec + "\nother " + ed + "\nbox " + ed + "\nbox " + ed2 + "\n@revoked box " + ec + "\n";
    openssh_host_result r = check(text, "box", 22, "ed25519");
    // The type name is the first word of the public line, up to the space.
    std::string ec_type = ec.substr(0, ec.find(' '));
    EXPECT_EQ(r.types, (std::vector<std::string>{ec_type, "ssh-ed25519"}));
    EXPECT_TRUE(check(text, "elsewhere", 22, "ed25519").types.empty());
}

// ssh-keygen -H gives each name of a comma list its own hashed line, so "box,other" becomes two
// lines and the line numbers no longer follow the text. The table therefore holds only statuses. A
// hashed name has to be recomputed for the host asked about, with the port in its bracketed form.
TEST_F(OpensshKnownHosts, NamesHashedBySshKeygen) {
    const std::string ed = keys().line.at("ed25519"), ed2 = keys().line.at("ed25519b");
    using S = openssh_host_status;
    struct { std::string text; const char* host; int port; S want; } cases[] = {
        {"box,other " + ed + "\n", "box", 22, S::matched},
        {"box,other " + ed + "\n", "other", 22, S::matched},
        {"box " + ed + "\n", "bo", 22, S::unknown},
        {"[box]:2222 " + ed + "\n", "box", 2222, S::matched},
        {"[box]:2222 " + ed + "\n", "box", 22, S::unknown},
        {"box " + ed2 + "\n", "box", 22, S::changed},
    };
    for (auto& t : cases) {
        openssh_host_result r = check(t.text, t.host, t.port, "ed25519", true);
        EXPECT_EQ(int(r.status), int(t.want)) << t.text << " " << t.host;
    }
    // The names in this table would give the same statuses unhashed, so without this check the
    // test could pass without hashing anything. It reads the file left by the last case; rfind
    // from position 0 returns 0 only if the text starts with the marker.
    EXPECT_EQ(read_file(dir + "/known_hosts").rfind("|1|", 0), 0u);  // ssh-keygen did hash them
}

TEST(OpensshPublicLine, ParsesAndRefuses) {
    ssh_identity id;
    // Two spaces stand before the comment, and the comment itself holds one: the first run is
    // skipped, the rest is kept whole.
    ASSERT_TRUE(parse_openssh_public_line(keys().line.at("ecdsa") + "  me@box extra", id));
    EXPECT_EQ(id.algorithm, "ecdsa-sha2-nistp256");
    EXPECT_EQ(id.comment, "me@box extra");
    const std::string ed = keys().line.at("ed25519");
    // The refused lines are an empty one, a type without a key, a type that differs from the one
    // inside the blob, padding in the middle of the base64, and a cut key. An ed25519 blob takes
    // 51 bytes or 68 base64 characters; without the last two, at most 49 bytes are left.
    const std::string bads[] = {"", "ssh-ed25519", "ssh-rsa " + ed.substr(12), "ssh-ed25519 AAAA=AAA",
                                ed.substr(0, ed.size() - 2)};
    for (const std::string& bad : bads)
        EXPECT_FALSE(parse_openssh_public_line(bad, id)) << bad;
}

// Each test has a home directory of its own, and the context points there, so "~" and %d resolve
// inside it and the real user's config is not read by the code under test. %u becomes alice.
class SshConfig : public ::testing::Test {
protected:
    void SetUp() override {
        home = temp_dir("cfghome");
        mkdir((home + "/.ssh").c_str(), 0700);
        ctx = {home, "alice", ""};
    }
    void TearDown() override { run_shell("rm -rf " + home); }
    // Replaces the config on every call, so ssh_g() must come after read() to see the same text.
    ssh_config_values read(const std::string& text, const std::string& host) {
        write_file(home + "/.ssh/config", text);
        return ssh_config_read(home + "/.ssh/config", host, ctx);
    }
    // What ssh -G makes of the same file for the same host: keyword -> values.
    std::multimap<std::string, std::string> ssh_g(const std::string& host) {
        std::string out = home + "/g.out";
        // The exit status is not looked at: a failed run leaves no usable output, and the caller
        // notices the missing keywords.
        run_shell("HOME=" + home + " USER=alice ssh -G -F " + home + "/.ssh/config " + host + " >" + out +
                  " 2>/dev/null </dev/null");
        // A multimap is needed because ssh prints one identityfile line per file.
        std::multimap<std::string, std::string> m;
        std::istringstream in(read_file(out));
        std::string line;
        while (std::getline(in, line)) {
            // The split is at the first space only, so values keep their own spaces; lines without
            // a value are dropped.
            size_t sp = line.find(' ');
            if (sp != std::string::npos) m.emplace(line.substr(0, sp), line.substr(sp + 1));
        }
        return m;
    }
    std::string home;
    ssh_config_context ctx;
};

// Single values are taken from the first matching block that sets them, while IdentityFile adds up
// over all matching blocks. For "web" the port is 2201, not 2299, and there are three identities.
// %h in HostName is the name asked for, giving web.example.org; in IdentityFile it is that
// resolved name, and %r is the user deploy. bad.lan fits *.lan but is negated, so only "Host *"
// applies to it.
TEST_F(SshConfig, FirstMatchWinsPerKeywordAsSshDoes) {
    const std::string text =
        "# the user's config; ssh itself refuses unknown keywords unless told\n"
        "IgnoreUnknown UnknownKeyword\n"
        "Host web *.lan !bad.lan\n"
        "  HostName %h.example.org\n"
        "  User deploy\n"
        "  Port 2201\n"
        "  IdentityFile ~/.ssh/web_%r_%h\n"
        "Host web\n"
        "  HostName not-used\n"
        "  Port=2299\n"
        "  IdentityFile \"%d/with space\"\n"
        "  UnknownKeyword whatever\n"
        "Host *\n"
        "  User everyone\n"
        "  IdentityFile %d/.ssh/all_%u\n"
        "  IdentitiesOnly yes\n";
    // An empty hostname and port 0 mean that the config sets none; the caller has to supply the
    // defaults.
    struct { const char* host; std::string hostname, user; int port; std::vector<std::string> ids; int only; } cases[] = {
        {"web", "web.example.org", "deploy", 2201,
         {home + "/.ssh/web_deploy_web.example.org", home + "/with space", home + "/.ssh/all_alice"}, 1},
        {"box.lan", "box.lan.example.org", "deploy", 2201,
         {home + "/.ssh/web_deploy_box.lan.example.org", home + "/.ssh/all_alice"}, 1},
        {"bad.lan", "", "everyone", 0, {home + "/.ssh/all_alice"}, 1},
        {"plain", "", "everyone", 0, {home + "/.ssh/all_alice"}, 1},
    };
    for (auto& t : cases) {
        ssh_config_values v = read(text, t.host);
        EXPECT_EQ(v.hostname, t.hostname) << t.host;
        EXPECT_EQ(v.user, t.user) << t.host;
        EXPECT_EQ(v.port, t.port) << t.host;
        EXPECT_EQ(v.identity_files, t.ids) << t.host;
        EXPECT_EQ(v.identities_only, t.only) << t.host;
        // The same answers from ssh itself (which lists IdentityFile unexpanded).
        auto g = ssh_g(t.host);
        // This must be an ASSERT, since the find() results below are dereferenced without a check
        // for end().
        ASSERT_TRUE(g.count("hostname") && g.count("user") && g.count("port")) << "ssh -G failed for " << t.host;
        // ssh prints defaults for what is unset, so the expected value falls back to the host as
        // given, and the port below to 22.
        EXPECT_EQ(g.find("hostname")->second, t.hostname.empty() ? t.host : t.hostname) << t.host;
        EXPECT_EQ(g.find("user")->second, t.user) << t.host;
        EXPECT_EQ(g.find("port")->second, std::to_string(t.port ? t.port : 22)) << t.host;
        EXPECT_EQ(g.count("identityfile"), t.ids.size()) << t.host;
    }
}

// A mount user takes the place of the config's User when %r is expanded, but v.user still reports
// what the config says, carol. UserKnownHostsFile takes several paths on one line, and tokens and
// "~" are expanded in each.
TEST_F(SshConfig, MountUserIsTheRemoteUserOfTokens) {
    ctx.mount_user = "bob";
    ssh_config_values v = read("Host x\n User carol\n IdentityFile ~/id_%r\n UserKnownHostsFile ~/kh_%r %d/kh2\n", "x");
    EXPECT_EQ(v.user, "carol");
    EXPECT_EQ(v.identity_files, std::vector<std::string>{home + "/id_bob"});
    EXPECT_EQ(v.known_hosts_files, (std::vector<std::string>{home + "/kh_bob", home + "/kh2"}));
}

TEST_F(SshConfig, IncludeOneLevelGlobsAndMatch) {
    mkdir((home + "/.ssh/conf.d").c_str(), 0700);
    // The Include in this file is one level too deep: if it were followed, User would become
    // "deep".
    write_file(home + "/.ssh/conf.d/a.conf", "Host inc\n  HostName from-a\n  Include deeper\n");
    write_file(home + "/.ssh/conf.d/b.conf", "Host inc\n  Port 2022\n");
    // This name does not fit *.conf; the user "wrong" would show up if the glob took it.
    write_file(home + "/.ssh/conf.d/skip.txt", "Host inc\n  User wrong\n");
    write_file(home + "/.ssh/deeper", "Host *\n  User deep\n");
    // The included files are read where the Include stands, before the Host block, so HostName and
    // Port are already set when "Hostname = ignored" and "Port bad" come.
    ssh_config_values v = read(
        "Include conf.d/*.conf\n"
        "Match host inc\n  User from-match\n"
        "Match all\n  IdentitiesOnly no\n"
        "Host inc\n  Port bad\n  IdentityFile %x\n  Hostname = ignored\n",
        "inc");
    EXPECT_EQ(v.hostname, "from-a");
    EXPECT_EQ(v.port, 2022);
    EXPECT_EQ(v.user, "");  // neither the nested Include nor the Match host block
    EXPECT_EQ(v.identities_only, 0);
    // A path with an unknown token is dropped and noted, not used with the token left in.
    EXPECT_TRUE(v.identity_files.empty());
    // Joining the notes keeps the searches below independent of their number and order.
    std::string notes;
    for (auto& n : v.notes) notes += n + "\n";
    EXPECT_NE(notes.find("Include inside an included file is not followed"), std::string::npos) << notes;
    EXPECT_NE(notes.find("Match"), std::string::npos) << notes;
    EXPECT_NE(notes.find("IdentityFile \"%x\" has an unknown token"), std::string::npos) << notes;
}

TEST_F(SshConfig, TokenExpansion) {
    // The fields are, in order, what %d, %u, %h, %r, %n and %p expand to.
    ssh_config_tokens t{"/home/a", "alice", "real.host", "bob", "alias", "2222"};
    // A tilde stands for the home directory only at the start and only alone or before a slash:
    // "~bob/x" and "a~" stay as they are. A doubled percent sign gives one.
    struct { const char* raw; const char* want; } cases[] = {
        {"~", "/home/a"}, {"~/.ssh/id", "/home/a/.ssh/id"}, {"~bob/x", "~bob/x"},
        {"%d/%u/%h/%r/%n/%p", "/home/a/alice/real.host/bob/alias/2222"}, {"100%%", "100%"}, {"a~", "a~"},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_TRUE(ssh_config_expand(c.raw, t, out)) << c.raw;
        EXPECT_EQ(out, c.want) << c.raw;
    }
    std::string out;
    // A percent sign at the very end has no token letter, and an unknown letter is refused as
    // well.
    EXPECT_FALSE(ssh_config_expand("%", t, out));
    EXPECT_FALSE(ssh_config_expand("%z", t, out));
}

TEST_F(SshConfig, MissingAndBrokenFiles) {
    // A missing config is normal, so it leaves no note.
    EXPECT_TRUE(ssh_config_read(home + "/none", "x", ctx).notes.empty());
    // The unclosed quote and the port above 65535 each leave their value unset and add one note,
    // hence two.
    ssh_config_values v = read("Host x\n  User \"unclosed\n  Port 99999\n", "x");
    EXPECT_EQ(v.user, "");
    EXPECT_EQ(v.port, 0);
    EXPECT_EQ(v.notes.size(), 2u);
    // 2 << 20 is 2 MiB. The text is a single comment line, which would give no note if it were
    // read, so the one note comes from the size.
    v = read(std::string(2 << 20, '#'), "x");  // too big to be a config
    EXPECT_EQ(v.notes.size(), 1u);
}

}  // namespace
