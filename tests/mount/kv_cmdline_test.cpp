// kv's command line parsed directly: every form, every option, the refusals
// and their messages, and the password kept out of the process's arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/kv_cmdline.h"
#include "host/kv_commands.h"
#include "host/kv_failure.h"

namespace {

using params = std::map<std::string, std::string>;

// Calls the parser in-process and compares the resulting command, or the refusal, with tables of
// expected values. A successful parse fills a kv_command whose mount part holds plug-in
// parameters, kv's own settings and options meant for FUSE; a refused one gives a status and a
// one-line message. Further tests cover what happens to a password in messages and in argv, the
// help text built from the option table, escaping, and the line made from a connection failure.
// This helper turns the request's parameters into a map, so that their order does not matter in a
// comparison.
params parameters_of(const kv::mount_request& r) {
    params out;
    for (auto& [k, v] : r.parameters) out[k] = v;
    return out;
}

TEST(KvCmdline, MountFormsGiveTheirParameters) {
    // The host:dir form fills in the local user when none is given, so the expected values are
    // built from whoever runs the test.
    const std::string me = kv::local_user_name();
    struct Case {
        std::vector<std::string> args;
        params expected;
        // The form shown to people: user@host:port:path, with the port left out when none was
        // given and a numeric IPv6 host kept in brackets. "box:rel/dir" with -p 2222 becomes
        // me@box:2222:rel/dir, while the default directory "." is shown as nothing after the
        // colon.
        std::string remote;
    } cases[] = {
        {{"u@box:/srv/data", "/mnt"}, {{"host", "box"}, {"user", "u"}, {"defaultdir", "/srv/data"}}, "u@box:/srv/data"},
        {{"box:", "/mnt"}, {{"host", "box"}, {"user", me}, {"defaultdir", "."}}, me + "@box:"},
        {{"box:rel/dir", "/mnt", "-p", "2222"}, {{"host", "box"}, {"user", me}, {"port", "2222"}, {"defaultdir", "rel/dir"}},
         me + "@box:2222:rel/dir"},
        {{"[::1]:/srv", "/mnt"}, {{"host", "::1"}, {"user", me}, {"defaultdir", "/srv"}}, me + "@[::1]:/srv"},
        {{"u@[::1]:", "/mnt", "-o", "port=2200"}, {{"host", "::1"}, {"user", "u"}, {"port", "2200"}, {"defaultdir", "."}},
         "u@[::1]:2200:"},
        {{"-o", "user=other", "box:/x", "/mnt"}, {{"host", "box"}, {"user", "other"}, {"defaultdir", "/x"}}, "other@box:/x"},
        {{"a@b@box:/x:y", "/mnt"}, {{"host", "box"}, {"user", "a@b"}, {"defaultdir", "/x:y"}}, "a@b@box:/x:y"},
        {{"box:/x", "/mnt", "-okeyfile=/k,compression=1,timeout=3"},
         {{"host", "box"}, {"user", me}, {"defaultdir", "/x"}, {"keyfile", "/k"}, {"compression", "1"}, {"timeout", "3"}},
         me + "@box:/x"},
        {{"box:/x", "/mnt", "-o", "password=a\\,b"}, {{"host", "box"}, {"user", me}, {"defaultdir", "/x"}, {"password", "a,b"}},
         me + "@box:/x"},
        {{"box:/x", "/mnt", "-C"}, {{"host", "box"}, {"user", me}, {"defaultdir", "/x"}, {"compression", "1"}}, me + "@box:/x"},
        // The mount-string form: no default user, the path never dropped.
        {{"mount", "sftp", "/mnt", "u@box:/some/dir"}, {{"host", "box"}, {"user", "u"}, {"defaultdir", "/some/dir"}},
         "u@box:/some/dir"},
        {{"mount", "sftp", "/mnt", "u@box:2222/srv/data"},
         {{"host", "box"}, {"user", "u"}, {"port", "2222"}, {"defaultdir", "/srv/data"}}, "u@box:2222:/srv/data"},
        {{"mount", "sftp", "/mnt", "box:2222:/srv"}, {{"host", "box"}, {"port", "2222"}, {"defaultdir", "/srv"}}, "box:2222:/srv"},
        {{"mount", "sftp", "/mnt", "[::1]:2222/srv"}, {{"host", "::1"}, {"port", "2222"}, {"defaultdir", "/srv"}}, "[::1]:2222:/srv"},
        {{"mount", "sftp", "/mnt", "[127.0.0.1]"}, {{"host", "127.0.0.1"}}, "127.0.0.1:"},
        {{"mount", "sftp", "/mnt", "box/"}, {{"host", "box"}}, "box:"},
        {{"mount", "sftp", "/mnt", "a:b@box"}, {{"host", "box"}, {"user", "a:b"}}, "a:b@box:"},
        {{"mount", "sftp", "/mnt", "box;password=a\\;b;directory=/d"},
         {{"host", "box"}, {"password", "a;b"}, {"defaultdir", "/d"}}, "box:/d"},
        {{"mount", "sftp", "/mnt", ";host=u@box/srv"}, {{"host", "box"}, {"user", "u"}, {"defaultdir", "/srv"}}, "u@box:/srv"},
        {{"mount", "-o", "port=2022", "sftp", "/mnt", "box"}, {{"host", "box"}, {"port", "2022"}}, "box:2022:"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        // A fresh command for each case, so that nothing a former case set can satisfy this one.
        kv::kv_command cmd;
        kv::parse_result r = kv::parse_command_line(c.args, cmd);
        // A failed parse ends the test here, since the fields checked below would mean nothing;
        // the cases after it do not run.
        ASSERT_EQ(r.status, kv::exit_ok) << shown << ": " << r.message;
        EXPECT_EQ(cmd.verb, kv::kv_verb::mount) << shown;
        EXPECT_EQ(cmd.mount.mount_point, "/mnt") << shown;
        EXPECT_EQ(parameters_of(cmd.mount), c.expected) << shown;
        EXPECT_EQ(cmd.mount.remote, c.remote) << shown;
    }
}

// These options belong to kv itself and must land in fields of the request. One it does not
// handle, allow_other, has to come out in fuse_options unchanged.
TEST(KvCmdline, KvOwnOptions) {
    kv::kv_command cmd;
    auto r = kv::parse_command_line({"box:/x", "/mnt", "-f", "-o",
                                     "ro,attr_timeout=2.5,entry_timeout=0,uid=1000,gid=100,umask=077,allow_other"},
                                    cmd);
    ASSERT_EQ(r.status, kv::exit_ok) << r.message;
    const kv::mount_request& m = cmd.mount;
    EXPECT_TRUE(m.foreground);
    // -f only keeps kv in the foreground. Debugging needs -d, which sets both flags, as checked
    // further down.
    EXPECT_FALSE(m.debug);
    EXPECT_TRUE(m.fs.read_only);
    EXPECT_EQ(m.fs.attr_timeout, 2.5);
    // Zero is a valid time-out here and must not be taken for "not given" or refused.
    EXPECT_EQ(m.fs.entry_timeout, 0.0);
    EXPECT_EQ(m.fs.uid, 1000);
    EXPECT_EQ(m.fs.gid, 100);
    // The text must be read as octal: 077 is 63, whereas a decimal reading would give 77.
    EXPECT_EQ(m.fs.umask, 077);
    EXPECT_EQ(m.fuse_options, std::vector<std::string>{"allow_other"});
    // -1 stands for automatic, which is also the value when the option is absent.
    EXPECT_EQ(m.fs.prefetch, -1);
    ASSERT_EQ(kv::parse_command_line({"box:/x", "/mnt", "-o", "prefetch=8"}, cmd).status, kv::exit_ok);
    EXPECT_EQ(cmd.mount.fs.prefetch, 8);
    ASSERT_EQ(kv::parse_command_line({"box:/x", "/mnt", "-o", "prefetch=auto"}, cmd).status, kv::exit_ok);
    // "auto" has to put -1 in place of the 8 left in the same command object by the parse before.
    EXPECT_EQ(cmd.mount.fs.prefetch, -1);

    ASSERT_EQ(kv::parse_command_line({"-d", "box:/x", "/mnt", "-o", "password_file=/p"}, cmd).status, kv::exit_ok);
    // -d implies the foreground, although this command line has no -f.
    EXPECT_TRUE(cmd.mount.debug && cmd.mount.foreground);
    EXPECT_EQ(cmd.mount.password_file, "/p");
    ASSERT_EQ(kv::parse_command_line({"box:/x", "/mnt", "-o", "password_stdin"}, cmd).status, kv::exit_ok);
    EXPECT_TRUE(cmd.mount.password_stdin);
    ASSERT_EQ(kv::parse_command_line({"mount", "sftp", "/mnt", "box", "r"}, cmd).status, kv::exit_ok);
    // A trailing access mode r in the mount form has the same effect as the option ro.
    EXPECT_TRUE(cmd.mount.fs.read_only);
}

// Covers the command lines that mount nothing. An empty command line counts as a request for help,
// and -h wins even when a complete host and mount point stand before it.
TEST(KvCmdline, OtherVerbs) {
    struct Case {
        std::vector<std::string> args;
        kv::kv_verb verb;
        // The word the verb acts on: the plug-in type for help, the mount point for unmount, and
        // empty for the others.
        std::string target;
        bool json;
    } cases[] = {
        {{}, kv::kv_verb::help, "", false},
        {{"--help"}, kv::kv_verb::help, "", false},
        {{"box:/x", "/mnt", "-h"}, kv::kv_verb::help, "", false},
        {{"--version"}, kv::kv_verb::version, "", false},
        {{"-V"}, kv::kv_verb::version, "", false},
        {{"help", "sftp"}, kv::kv_verb::help_type, "sftp", false},
        {{"unmount", "m"}, kv::kv_verb::unmount, "m", false},
        {{"umount", "m"}, kv::kv_verb::unmount, "m", false},
        {{"list"}, kv::kv_verb::list, "", false},
        {{"list", "--json"}, kv::kv_verb::list, "", true},
    };
    for (const auto& c : cases) {
        kv::kv_command cmd;
        ASSERT_EQ(kv::parse_command_line(c.args, cmd).status, kv::exit_ok);
        EXPECT_EQ(cmd.verb, c.verb);
        EXPECT_EQ(cmd.target, c.target);
        EXPECT_EQ(cmd.json, c.json);
    }
}

// Each refusal must return the usage status with one line that names the offending word or value.
// The table goes to the edges of the ranges: port 0 and 70000 lie outside 1 to 65535, prefetch 65
// is one above its limit of 64, and channels 9 is one above 8.
TEST(KvCmdline, RefusalsSayWhy) {
    struct Case {
        std::vector<std::string> args;
        // A part of the message, enough to tell this refusal from the others; the rest of the line
        // may change freely.
        std::string says;
    } cases[] = {
        {{"box", "/mnt"}, "unknown command 'box'"},
        {{"box:/x"}, "usage: kv [user@]host:[dir] MOUNTPOINT"},
        {{"box:/x", "/mnt", "extra"}, "unexpected argument 'extra'"},
        {{"box:/x", "/mnt", "-o", "bogus"}, "unknown option 'bogus' (kv help sftp lists them)"},
        {{"box:/x", "/mnt", "-o", "bogus=1"}, "unknown option 'bogus'"},
        {{"box:/x", "/mnt", "-o", "port=0"}, "the port must be a number from 1 to 65535, not '0'"},
        {{"box:/x", "/mnt", "-p", "70000"}, "the port must be a number from 1 to 65535, not '70000'"},
        {{"box:/x", "/mnt", "-p", "22x"}, "the port must be a number from 1 to 65535"},
        {{"box:/x", "/mnt", "-o", "ro=1"}, "option ro takes no value"},
        {{"box:/x", "/mnt", "-o", "keyfile"}, "option keyfile needs a value (keyfile=PATH)"},
        {{"box:/x", "/mnt", "-o"}, "option -o needs a value"},
        {{"box:/x", "/mnt", "-x"}, "unknown option -x"},
        {{"[::1:/x", "/mnt"}, "is not [user@]host:[dir]"},
        {{":/x", "/mnt"}, "names no host"},
        {{"box:/x", "/mnt", "-o", "password=a", "-o", "password_file=/p"},
         "give only one of password, password_file and password_stdin"},
        {{"box:/x", "/mnt", "-o", "umask=999"}, "umask needs an octal mask"},
        {{"box:/x", "/mnt", "-o", "uid=-1"}, "uid needs a numeric id"},
        {{"box:/x", "/mnt", "-o", "timeout=0"}, "timeout needs a whole number above 0"},
        {{"box:/x", "/mnt", "-o", "compression=yes"}, "compression is 0 or 1"},
        {{"box:/x", "/mnt", "-o", "attr_timeout=soon"}, "attr_timeout needs a number of seconds"},
        {{"box:/x", "/mnt", "-o", "prefetch=65"}, "prefetch is auto or 0 to 64"},
        {{"box:/x", "/mnt", "-o", "channels=9"}, "channels is auto or 1 to 8"},
        {{"box:/x", "/mnt", "-o", "metadata_channel=1"}, "metadata_channel is yes or no"},
        {{"mount", "sftp", "/mnt", "box:70000"}, "the port must be a number from 1 to 65535, not '70000'"},
        {{"mount", "sftp", "/mnt", "box", "x"}, "the access mode is r or w, not 'x'"},
        {{"mount", "sftp", "/mnt"}, "usage: kv mount"},
        {{"mount", "sftp", "/mnt", "box;nokey"}, "unknown option 'nokey'"},
        {{"mount", "sftp", "/mnt", "[::1"}, "has a '[' without its ']'"},
        {{"mount", "sftp", "/mnt", "u@/dir"}, "names no host"},
        {{"mount", "sftp", "/mnt", ";directory=/x"}, "the mount string names no host"},
        {{"mount", "-q", "sftp", "/mnt", "box"}, "unknown option -q"},
        {{"list", "-x"}, "usage: kv list [--json]"},
        {{"unmount"}, "usage: kv unmount MOUNTPOINT"},
        {{"help", "sftp", "more"}, "usage: kv help sftp"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        kv::kv_command cmd;
        kv::parse_result r = kv::parse_command_line(c.args, cmd);
        EXPECT_EQ(r.status, kv::exit_usage) << shown;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << shown << ": " << r.message;
        // The usage refusals are held to one line too, so a caller can print any of these messages
        // after a "kv: " prefix without breaking it up.
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << shown;
    }
}

// Each of these command lines is refused with the secret somewhere in it. In the first two another
// option is at fault; in the third the secret is the value of an unknown option, so a message may
// name that option but must not repeat its value.
TEST(KvCmdline, PasswordNeverInAMessage) {
    // The first element spells out its type so that the element type of the list can be deduced;
    // the others are converted to it.
    for (std::vector<std::string> args : {std::vector<std::string>{"mount", "sftp", "/m", "box;password=s3cret;bogus=1"},
                                          {"box:/x", "/m", "-o", "password=s3cret,ro=2"},
                                          {"box:/x", "/m", "-o", "bogus=s3cret"}}) {
        kv::kv_command cmd;
        kv::parse_result r = kv::parse_command_line(args, cmd);
        EXPECT_EQ(r.status, kv::exit_usage);
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    }
    kv::kv_command cmd;
    ASSERT_EQ(kv::parse_command_line({"u@box:/x", "/m", "-o", "password=s3cret"}, cmd).status, kv::exit_ok);
    // The remote string is made for display, so it must stay without the password even when the
    // parse succeeds.
    EXPECT_EQ(cmd.mount.remote.find("s3cret"), std::string::npos);
}

// The arguments are rewritten in place, in the memory argv points to, so that the value no longer
// stands in the process's own argument strings. The option name and its equals sign stay, and what
// follows the value moves up behind them.
TEST(KvCmdline, PasswordScrubbedFromArguments) {
    struct Case {
        // An escaped separator belongs to the value: in "password=se\,cret,keyfile=/k" the value
        // ends at the second comma, not the first. Names that merely begin or end with the word,
        // password_file and mypassword, are left alone.
        std::string arg, after;
    } cases[] = {
        {"ro,password=se\\,cret,keyfile=/k", "ro,password=,keyfile=/k"},
        {"-opassword=abc", "-opassword="},
        {"password=abc", "password="},
        {"host;password=a\\;b;directory=/x", "host;password=;directory=/x"},
        {"password_file=/p", "password_file=/p"},
        {"mypassword=abc", "mypassword=abc"},
        {"password=1,password=2", "password=,password="},
    };
    for (const auto& c : cases) {
        // A writable copy with its full original length known. "-opassword=abc" takes 15 bytes
        // with its terminator; afterwards the text ends at 11, so bytes 11 to 14 must all be zero.
        // A function that only moved the terminator would leave "bc" behind and fail the last
        // check.
        std::vector<char> arg(c.arg.begin(), c.arg.end());
        arg.push_back(0);
        char prog[] = "kv";
        // Laid out like the argv of main, with a null pointer after the last argument, which the
        // count of 2 leaves out.
        char* argv[] = {prog, arg.data(), nullptr};
        kv::scrub_password_arguments(2, argv);
        EXPECT_EQ(std::string(arg.data()), c.after) << c.arg;
        // Nothing of the value is left past the new end either.
        for (size_t i = std::strlen(arg.data()); i < arg.size(); i++) EXPECT_EQ(arg[i], 0) << c.arg;
    }
}

// Walks the option table rather than a list of names written here, so an option added without a
// help line, or without its default in brackets, fails this test.
TEST(KvCmdline, HelpListsEveryOptionOnItsOwnLine) {
    std::string help = kv::option_help_text();
    for (const kv::kv_option& o : kv::kv_options()) {
        // The line break and the two spaces tie the name to the start of a line, so a mention of
        // the option in another option's description does not count.
        std::string line_start = std::string("\n  ") + o.name;
        size_t at = help.find(line_start);
        ASSERT_NE(at, std::string::npos) << o.name;
        // When the last line has no line break, end is npos and the length below becomes very
        // large; substr then stops at the end of the text.
        size_t end = help.find('\n', at + 1);
        std::string line = help.substr(at + 1, end - at - 1);
        EXPECT_NE(line.find(" ["), std::string::npos) << "no default shown: " << line;
    }
    EXPECT_EQ(help.find("\\n"), std::string::npos);
}

TEST(KvCmdline, Unescape) {
    // Without the C++ escapes the input is a\;b\,c\\d: a backslash makes the next character plain,
    // be it a separator or another backslash.
    EXPECT_EQ(kv::unescape("a\\;b\\,c\\\\d"), "a;b,c\\d");
    // The opposite direction, for a string that goes into a comma-separated option list: the comma
    // and the backslash each gain a backslash, and the colon stays as it is.
    EXPECT_EQ(kv::fuse_option_escape("kvpsftp:a,b\\c"), "kvpsftp:a\\,b\\\\c");
}

// The failure line names what is known and leaves out what is not: never
// "for ;" or "host not found: ;".
TEST(KvFailureLine, UnknownPartsAreLeftOut) {
    // Here the whole line is compared, not a part of it, because a stray space, colon or "for"
    // where a value is missing is just what these cases look for.
    struct Case {
        const char* what;
        params request;
        // The initialisers give, in order, the cause, the login methods, a status code, the detail
        // text and the user name. The status decides the wording only when the cause is empty:
        // KV_ACCESS_DENIED gives "access denied", KV_FAILURE gives "could not connect".
        kv::connection_failure failure;
        std::string line;
    } cases[] = {
        {"all known", {{"user", "u"}, {"host", "box"}}, {"login", "password", 0, "", ""},
         "permission denied (password) for u@box; check the user name, the password (password_file=) or the key "
         "(keyfile=)"},
        {"user from the plug-in", {{"host", "box"}}, {"login", "password", 0, "", "typed"},
         "permission denied (password) for typed@box; check the user name, the password (password_file=) or the key "
         "(keyfile=)"},
        {"neither user nor host", {}, {"login", "", 0, "", ""},
         "permission denied; check the user name, the password (password_file=) or the key (keyfile=)"},
        {"user only", {}, {"login", "publickey", 0, "the server refused the key", "u"},
         "permission denied (publickey) for user u: the server refused the key; check the user name, the password "
         "(password_file=) or the key (keyfile=)"},
        {"no cause, access denied", {}, {"", "", KV_ACCESS_DENIED, "", ""}, "access denied (login or host key refused)"},
        {"no cause, no detail", {}, {"", "", KV_FAILURE, "", ""}, "could not connect"},
        {"default port", {{"host", "box"}}, {"refused", "", 0, "", ""},
         "connection refused by box port 22; is sshd running there, on that port (-p)?"},
        {"no host", {}, {"resolve", "", 0, "", ""}, "host not found; check the name or use an address"},
        {"no host, subject", {}, {"nosftp", "", 0, "", ""},
         "the server runs no sftp subsystem; ask its administrator to enable one (Subsystem sftp in sshd_config)"},
        {"host key, no detail", {{"host", "box"}}, {"hostkey", "", 0, "", ""}, "the host key was refused"},
        {"host as the subject", {{"host", "box"}}, {"closed", "", 0, "", ""},
         "box closed the connection during login; see the server's log"},
    };
    for (const auto& c : cases) {
        kv::mount_request req;
        // Only what the case knows is set, so a missing host or user is truly absent from the
        // request and not an empty string. With no user in the request, the name in the failure is
        // used instead, as in "typed@box".
        for (const auto& [k, v] : c.request) req.set_parameter(k, v);
        EXPECT_EQ(kv::failure_message(c.failure, req), c.line) << c.what;
    }
    // The plug-in's refusal text keeps to one line.
    kv::mount_request req;
    req.set_parameter("host", "box");
    // The detail may come from a server, so it can hold any characters; a carriage return or line
    // feed in it must not split kv's single line.
    kv::connection_failure f{"login", "password", 0, "bad\r\nline", ""};
    EXPECT_EQ(kv::failure_message(f, req).find_first_of("\r\n"), std::string::npos);
}

}  // namespace
