// kv as Linux users run it, against a real sshd: the sshfs-style form, the
// mount-string form with a path after the port, a password holding ';' and
// ',' from password_file, no password in /proc or the log, kv list, the
// install tree (man pages, completion, mount -t fuse.kv and an fstab line).
// Needs root (a login user with a password) and /dev/fuse.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/files.h"
#include "../support/shell.h"

namespace fs = std::filesystem;

namespace {

const std::string bin = KV_BIN_DIR;
const std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers";
const char* const user = "kvclitest";
// Every character a mount string or an option list would take apart.
const char* const password = "semi;colon,comma\\back";
using kvtest::read_file;
using kvtest::sh;

// The password goes to chpasswd through the pipe as "kvclitest:semi;colon,comma\back", so no shell
// parses its special characters. The result is known only after pclose, which closes the pipe,
// waits, and returns the command's exit status. The lock file is the one the useradd step takes,
// so concurrent runs do not change the account database together.
bool set_password() {
    FILE* p = popen("flock /tmp/kvclitest-user.lock chpasswd 2>/dev/null", "w");
    if (!p) return false;
    std::fprintf(p, "%s:%s\n", user, password);
    return pclose(p) == 0;
}

// One sshd, one served tree and one password file serve the whole suite, while each test gets its
// own mount point and log. Setup problems are collected in skip, which SetUp turns into a skipped
// test rather than a failed one.
class KvForms : public ::testing::Test {
protected:
    // An empty work means the suite setup stopped before creating anything on disk, and
    // TearDownTestSuite relies on that.
    static inline fs::path work, served;
    static inline std::string skip, port;

    static void SetUpTestSuite() {
        // Both checks come before any change to the system, so an unsuitable machine gets no user,
        // directory or server.
        if (geteuid() != 0) skip = "needs root to give the login user a password";
        else if (access("/dev/fuse", R_OK | W_OK) != 0) skip = "needs /dev/fuse";
        if (!skip.empty()) return;
        // The lookup and the useradd run under one lock, so two runs starting together cannot both
        // find the user absent and both try to create it.
        auto r = sh(std::string("flock /tmp/kvclitest-user.lock sh -c 'id -u ") + user + " >/dev/null 2>&1 || useradd -m " +
                    user + "'");
        // The void cast lets one statement record the reason and leave a function that returns
        // nothing.
        if (r.status != 0 || !set_password()) return void(skip = "cannot make the login user: " + r.out);
        // The process id keeps parallel runs apart; remove_all clears what an earlier process with
        // the same id may have left.
        work = fs::temp_directory_path() / ("kv-forms-test-" + std::to_string(getpid()));
        fs::remove_all(work);
        served = work / "served";
        fs::create_directories(served / "sub");
        fs::create_directories(work / "home/.kvpsftp");
        // Mode 0711: the login user can pass through to served, which sshd reads on its behalf,
        // but cannot list the directory.
        fs::permissions(work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::replace);
        std::ofstream(served / "top.txt") << "top\n";
        std::ofstream(served / "sub/inner.txt") << "inner\n";
        std::ofstream(work / "pw") << password << "\n";
        // Mode 0600 is needed for the mounts to work: PasswordFileRefusedUnlessPrivate shows that
        // a group-readable file is refused.
        fs::permissions(work / "pw", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        r = sh(peers + "/sshd.sh start " + (work / "server").string());
        if (r.status != 0) return void(skip = "sshd failed to start: " + r.out);
        // The first line of the script's output is the port; without a newline, find gives npos
        // and the whole output is taken.
        port = r.out.substr(0, r.out.find('\n'));
        // The host key is stored in advance under the HOME that env() hands to kv, which runs with
        // no terminal or display to ask on.
        sh(peers + "/sshd.sh known-host " + (work / "server").string() + " > " +
           (work / "home/.kvpsftp/sshhostkeys").string());
    }

    static void TearDownTestSuite() {
        if (work.empty()) return;
        // Leftover mounts go first, while the server still runs and before the tree is deleted,
        // since a recursive delete could otherwise descend into a live mount. The second field of
        // /proc/mounts is the mount point; -l detaches even a busy one.
        sh("for m in $(awk '$2 ~ \"^" + work.string() + "\" {print $2}' /proc/mounts); do umount -l $m; done");
        sh(peers + "/sshd.sh stop " + (work / "server").string());
        kvtest::remove_work_tree(work);
    }

    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mnt = work / ("mnt-" + name);
        fs::create_directories(mnt);
    }
    void TearDown() override {
        // TearDown runs even after SetUp has skipped, and mnt is then still empty.
        if (!skip.empty()) return;
        // Catches mounts left by a failed assertion or by a test that does not unmount; the
        // mountpoint check makes it a no-op for the others.
        sh("mountpoint -q " + mnt.string() + " && fusermount3 -u " + mnt.string());
    }

    // Ends in a space so that a command can follow directly. Both display variables are removed so
    // that no dialog can open on the desktop of whoever runs the tests, and the log is per test
    // because PasswordNeverInSight searches its own.
    std::string env() const {
        return "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + (work / "home").string() + " RMTS_LOG=" +
               (work / ("log-" + name)).string() + " SFTP_PM_POPUP_DISABLE=1 ";
    }
    // setsid starts kv in a session without a controlling terminal, so it cannot prompt there; -w
    // waits and passes on its exit status. The arguments reach the shell as they are, so callers
    // must quote characters such as ';'.
    kvtest::shell_result kv(const std::string& args, const std::string& in_dir = "") {
        return sh((in_dir.empty() ? "" : "cd " + in_dir + " && ") + env() + "setsid -w " + bin + "/kv " + args +
                  " < /dev/null");
    }
    std::string remote(const std::string& dir) const { return std::string(user) + "@127.0.0.1:" + dir; }
    // The spaces around the path make it match a whole field, not the start of a longer path. For
    // "a /x t\nb /y t\n" and /y, the match is at 8, the newline before it at 6, so the line starts
    // at 7 and "b /y t" is returned. On the first line rfind finds no newline and the start is 0.
    std::string mounts_line() const {
        std::string all = read_file("/proc/mounts"), found;
        size_t at = all.find(" " + mnt.string() + " ");
        if (at == std::string::npos) return "";
        size_t start = all.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return all.substr(start, all.find('\n', at) - start);
    }

    std::string name;
    fs::path mnt;
};

TEST_F(KvForms, SshfsFormWithPasswordFile) {
    auto r = kv(remote(served.string()) + " " + mnt.string() + " -p " + port + " -o password_file=" +
                (work / "pw").string());
    ASSERT_EQ(r.status, 0) << r.out;
    // This read must come before kv list: the 6 bytes of "inner\n" are the "read": 6 expected
    // there.
    EXPECT_EQ(read_file(mnt / "sub/inner.txt"), "inner\n");
    std::string line = mounts_line();
    // The mount table shows user and host, never the password.
    EXPECT_EQ(line.rfind("kvpsftp:" + std::string(user) + "@127.0.0.1:" + port + ":" + served.string() + " " +
                             mnt.string() + " fuse.kvpsftp ",
                         0),
              0u)
        << line;
    // kv list: absolute mount point, server, user, state, bytes.
    r = sh(bin + "/kv list --json");
    EXPECT_NE(r.out.find("\"mount\": \"" + mnt.string() + "\", \"server\": \"127.0.0.1\", \"user\": \"" + user +
                         "\", \"state\": \"connected\", \"read\": 6"),
              std::string::npos)
        << r.out;
    r = sh(bin + "/kv list");
    EXPECT_NE(r.out.find(mnt.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("connected"), std::string::npos) << r.out;
    // fusermount3 -u unmounts as kv unmount does.
    r = sh("fusermount3 -u " + mnt.string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(sh("mountpoint -q " + mnt.string()).status, 0);
}

TEST_F(KvForms, PasswordNeverInSight) {
    // The password itself on the command line, its comma escaped.
    std::string escaped = "semi;colon\\,comma\\\\back";
    // Single quotes keep the shell away from ';' and the backslashes. kv receives
    // semi;colon\,comma\\back, which unescapes to the real password. The empty remote path selects
    // the login directory.
    auto r = kv(remote("") + " " + mnt.string() + " -p " + port + " -o 'password=" + escaped + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("mountpoint -q " + mnt.string()).status, 0) << "the home directory is mounted";
    r = sh(bin + "/kv list --json");
    size_t at = r.out.find("\"mount\": \"" + mnt.string() + "\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The search continues from this mount's entry, so a pid listed earlier for another mount is
    // not picked up. The 7 added below is the length of the key with its colon and space; atol
    // stops at the first non-digit.
    at = r.out.find("\"pid\": ", at);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string pid = std::to_string(std::atol(r.out.c_str() + at + 7));
    std::string cmdline = read_file("/proc/" + pid + "/cmdline");
    // Without this check an empty or unrelated command line would let the searches below pass
    // while proving nothing.
    EXPECT_NE(cmdline.find("127.0.0.1"), std::string::npos) << "the right process";
    // Two fragments are searched because the escaped form holds "colon\,comma": "semi;colon" finds
    // both the escaped and the plain password, "colon,comma" only the plain one.
    for (const std::string& where : {cmdline, read_file("/proc/mounts"), read_file(work / ("log-" + name)), r.out}) {
        EXPECT_EQ(where.find("semi;colon"), std::string::npos) << where;
        EXPECT_EQ(where.find("colon,comma"), std::string::npos) << where;
    }
    r = sh(bin + "/kv unmount " + mnt.string());
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(KvForms, MountStringFormsKeepThePath) {
    // served is absolute, so in the first and third forms its leading slash directly follows the
    // port digits; the second puts a colon between. The first also mounts sub itself, so inner.txt
    // at the top of the mount proves the full path was used.
    struct Case {
        std::string mount_string, file, content;
    } cases[] = {
        {std::string(user) + "@127.0.0.1:" + port + served.string() + "/sub", "inner.txt", "inner\n"},
        {std::string(user) + "@127.0.0.1:" + port + ":" + served.string(), "top.txt", "top\n"},
        {std::string(user) + "@[127.0.0.1]:" + port + served.string(), "top.txt", "top\n"},
    };
    for (const auto& c : cases) {
        auto r = kv("mount sftp " + mnt.string() + " '" + c.mount_string + ";password_file=" + (work / "pw").string() +
                    "' r");
        ASSERT_EQ(r.status, 0) << c.mount_string << "\n" << r.out;
        EXPECT_EQ(read_file(mnt / c.file), c.content) << c.mount_string;
        // The cases share one mount point, so each must release it before the next mounts.
        r = sh(bin + "/kv unmount " + mnt.string());
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// kv starts inside work and gets only the directory's name, which is the same directory as mnt;
// the list is then read from a different working directory.
TEST_F(KvForms, RelativeMountPointListedAbsolute) {
    auto r = kv(remote(served.string()) + " mnt-" + name + " -p " + port + " -o password_file=" + (work / "pw").string(),
                work.string());
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(bin + "/kv list --json");
    EXPECT_NE(r.out.find("\"mount\": \"" + mnt.string() + "\""), std::string::npos) << r.out;
}

TEST_F(KvForms, PasswordFileRefusedUnlessPrivate) {
    // Each file breaks one rule only: the first is root's but has mode 0640, the second has mode
    // 0600 but belongs to the login user while the test runs as root.
    fs::path open_pw = work / "pw-open", foreign_pw = work / "pw-foreign";
    std::ofstream(open_pw) << password << "\n";
    fs::permissions(open_pw, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    std::ofstream(foreign_pw) << password << "\n";
    fs::permissions(foreign_pw, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_EQ(sh(std::string("chown ") + user + " " + foreign_pw.string()).status, 0);
    struct Case {
        fs::path file;
        std::string says;
    } cases[] = {
        {open_pw, "is open to other users; chmod 600 " + open_pw.string()},
        {foreign_pw, "is not owned by you"},
        {work / "missing", "cannot open password_file"},
        {work, "is not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = kv(remote("/") + " " + mnt.string() + " -p " + port + " -o password_file=" + c.file.string());
        EXPECT_EQ(r.status, 2) << c.file;
        // The message must name the offending file as well as the reason, and the mount point must
        // stay unmounted.
        EXPECT_NE(r.out.find("password_file " + c.file.string()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(sh("mountpoint -q " + mnt.string()).status, 0);
    }
}

// The install tree in a temporary prefix: every page renders, completion
// loads, the installed kv finds its plug-in, and mount(8) mounts through
// mount.fuse.kv, from the command line and from an fstab line.
TEST_F(KvForms, InstallTree) {
    fs::path prefix = work / "prefix";
    // The build directory is the parent of bin. The prefix lies inside work, so the suite's
    // cleanup removes the installed tree too.
    auto r = sh(std::string(KV_CMAKE_COMMAND) + " --install " + bin + "/.. --prefix " + prefix.string());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* page : {"kv", "kvkey", "kvsftp", "kvauth"}) {
        // man's error output joins the text so that formatter warnings can be searched for, and
        // col -b removes the overstriking that would break up words such as NAME.
        r = sh("MANWIDTH=80 man -l " + (prefix / "share/man/man1" / (std::string(page) + ".1")).string() +
               " 2>&1 | col -b");
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_NE(r.out.find("NAME"), std::string::npos) << page << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string(page) + " - "), std::string::npos) << page << "\n" << r.out;
        EXPECT_EQ(r.out.find("warning"), std::string::npos) << page << "\n" << r.out;
    }
    r = sh("bash -c 'source " + (prefix / "share/bash-completion/completions/kv").string() +
           " && complete -p kv kvkey kvsftp'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("complete -F _kv kv"), std::string::npos) << r.out;
    // Calls the completion function as bash would: the words count from 0, so COMP_CWORD=4 points
    // at "pass", the word being completed after -o. The single quotes leave ${COMPREPLY[*]} for
    // bash to expand.
    r = sh("PATH=" + (prefix / "bin").string() + ":$PATH bash -c 'source " +
           (prefix / "share/bash-completion/completions/kv").string() +
           " && COMP_WORDS=(kv host: /mnt -o pass) COMP_CWORD=4; _kv; echo ${COMPREPLY[*]}'");
    EXPECT_NE(r.out.find("password_file="), std::string::npos) << r.out;
    r = sh(prefix.string() + "/bin/kv help sftp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(prefix / "lib/systemd/user/kv@.service"));
    // The prefix contains this process's id, so the unit can hold this path only if the install
    // step filled it in.
    EXPECT_NE(read_file(prefix / "lib/systemd/user/kv@.service").find("ExecStart=" + prefix.string() + "/bin/kv -f"),
              std::string::npos);

    // mount(8) looks for helpers in /sbin only: the installed one is linked
    // there for the test, unless a helper of that name is already there.
    const char* helper = "/sbin/mount.fuse.kv";
    // Remembers whether the link is the test's own, so that a helper already on the system is not
    // removed at the end.
    bool linked = false;
    if (access(helper, F_OK) != 0) {
        ASSERT_EQ(symlink((prefix / "sbin/mount.fuse.kv").c_str(), helper), 0);
        linked = true;
    }
    // Used for both mounts. The password itself contains a comma, which separates options here, so
    // it is passed by file.
    std::string options = "port=" + port + ",password_file=" + (work / "pw").string();
    fs::path fstab = work / "fstab";
    std::ofstream(fstab) << remote(served.string()) << " " << mnt.string() << " fuse.kv noauto,user,_netdev," << options
                         << " 0 0\n";
    // mount(8) gives helpers no HOME: kv takes root's from the password
    // database. Root's home is the test's own, in a mount namespace of its own.
    std::string steps = "mount --bind " + (work / "home").string() + " /root" +
                        " && mount -t fuse.kv -o " + options + " " + remote(served.string()) + " " + mnt.string() +
                        " && cat " + (mnt / "top.txt").string() + " && umount " + mnt.string() +
                        " && mount -T " + fstab.string() + " " + mnt.string() +
                        " && cat " + (mnt / "sub/inner.txt").string() + " && umount " + mnt.string();
    // The private mount namespace keeps the bind over /root and both mounts out of the rest of the
    // system. The steps sit inside single quotes, so they must not contain one.
    r = sh("setsid -w unshare --mount --propagation private sh -c '" + steps + "' < /dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    // The first line comes from the -t mount, the second from the fstab mount, which reads another
    // file so the two can be told apart.
    EXPECT_EQ(r.out, "top\ninner\n");
    // Reached even when a check fails, because only EXPECT is used after the link is made; an
    // ASSERT in between would leave the link in /sbin.
    if (linked) unlink(helper);
}

}  // namespace
