// The mount password out of sight in memory: a core of a mounted kv taken
// with gcore (root may attach although kv is not dumpable), after a login
// from password_file and a reconnect from the credential cache, holds no
// clear copy of the password. Needs root (a login user with a password),
// /dev/fuse and gdb's gcore; skips with a message otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/files.h"
#include "../support/sanitizers.h"
#include "../support/shell.h"

namespace fs = std::filesystem;

namespace {

const std::string bin = KV_BIN_DIR;
const std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers";
const char* const user = "kvsecrettest";
// Long enough that no chance bytes of a core match it.
const char* const password = "Core-Dump-Secret-7f3a9c21e5";
using kvtest::sanitized;
using kvtest::read_file;
using kvtest::sh;

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give the login user a password";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
        if (sh("command -v gcore").status != 0) GTEST_SKIP() << "needs gdb's gcore";
        if (sanitized) GTEST_SKIP() << "a core of the sanitizer build would hold its whole shadow memory";
        auto r = sh(std::string("flock /tmp/kvsecrettest-user.lock sh -c 'id -u ") + user +
                    " >/dev/null 2>&1 || useradd -m " + user + "; echo " + user + ":" + password + " | chpasswd'");
        if (r.status != 0) GTEST_SKIP() << "cannot make the login user: " << r.out;
        work = fs::temp_directory_path() / ("kv-secrets-test-" + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "served");
        fs::create_directories(work / "mnt");
        fs::create_directories(work / "home/.kvpsftp");
        fs::permissions(work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::replace);
        fs::permissions(work / "served", fs::perms::all, fs::perm_options::replace);
        std::ofstream(work / "served/f") << "contents\n";
        std::ofstream(work / "pw") << password << "\n";
        fs::permissions(work / "pw", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        r = sh(peers + "/sshd.sh start " + (work / "server").string());
        ASSERT_EQ(r.status, 0) << r.out;
        port = r.out.substr(0, r.out.find('\n'));
        sh(peers + "/sshd.sh known-host " + (work / "server").string() + " > " +
           (work / "home/.kvpsftp/sshhostkeys").string());
    }
    void TearDown() override {
        if (work.empty()) return;
        sh("mountpoint -q " + (work / "mnt").string() + " && fusermount3 -u " + (work / "mnt").string());
        sh(peers + "/sshd.sh stop " + (work / "server").string());
        kvtest::remove_work_tree(work);
    }

    fs::path work;
    std::string port;
};

TEST_F(Secrets, NoClearPasswordInACoreOfKv) {
    std::string mnt = (work / "mnt").string();
    auto r = sh("env -u DISPLAY HOME=" + (work / "home").string() + " RMTS_LOG=" + (work / "log").string() +
                " SFTP_PM_POPUP_DISABLE=1 setsid -w " + bin + "/kv " + user + "@127.0.0.1:" +
                (work / "served").string() + " " + mnt + " -p " + port + " -o password_file=" +
                (work / "pw").string() + " < /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(work / "mnt/f"), "contents\n");
    // A reconnect logs in from the credential cache.
    r = sh(bin + "/kvsftp logoff " + mnt);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("cat " + mnt + "/f").out, "contents\n");
    EXPECT_NE(read_file(work / "log").find("Connecting again"), std::string::npos);

    std::string list = sh(bin + "/kv list --json").out;
    size_t at = list.find("\"mount\": \"" + mnt + "\"");
    ASSERT_NE(at, std::string::npos) << list;
    at = list.find("\"pid\": ", at);
    ASSERT_NE(at, std::string::npos) << list;
    std::string pid = list.substr(at + 7, list.find_first_not_of("0123456789", at + 7) - at - 7);
    ASSERT_FALSE(pid.empty()) << list;
    std::string core = (work / "core").string();
    r = sh("gcore -o " + core + " " + pid + " > /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    core += "." + pid;
    ASSERT_TRUE(fs::exists(core));
    EXPECT_GT(fs::file_size(core), 100000u);
    // The check reads the core: it finds what is there (the user name).
    EXPECT_EQ(sh("grep -c -a -F '" + std::string(user) + "' " + core + " > /dev/null").status, 0);
    EXPECT_NE(sh("grep -c -a -F '" + std::string(password) + "' " + core).status, 0)
        << "the password is in the core of kv";
    fs::remove(core);
}

}  // namespace
