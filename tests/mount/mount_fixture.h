// One real server on 127.0.0.1 (OpenSSH's sshd, or dropbear) and one kv
// mount of a served directory for a whole suite; each test works in a
// directory of its own below the served tree (`local` on the server's side,
// `remote` through the mount). Needs root (logins) and /dev/fuse; skips with
// a message otherwise.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/files.h"
#include "../support/shell.h"
#include "../support/test_user.h"

namespace kvtest {

namespace fs = std::filesystem;

inline const std::string bin = KV_BIN_DIR;
inline const std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers";

inline std::string missing_mount_prerequisite() {
    if (geteuid() != 0) return "needs root for sshd logins";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/rsync"})
        if (access(p, X_OK) != 0) return std::string("needs ") + p;
    for (const char* p : {"kv", "kvkey", "kvsftp", "libkvpsftp.so"})
        if (access((bin + "/" + p).c_str(), R_OK) != 0) return std::string("needs build/bin/") + p;
    return {};
}

// The server a suite mounts. sshd: root logs in with a key. dropbear reads
// only the user's own ~/.ssh/authorized_keys, and root's is not the tests'
// to touch: the test user logs in with its password, so the served tree and
// what it holds belong to that user on the server's side. paramiko: the
// SFTP server of tests/peers/paramiko_sftp.py, run as root, which offers no
// extension and takes the test user's password.
enum class server_kind { sshd, dropbear, paramiko };
inline void PrintTo(server_kind k, std::ostream* os) {
    *os << (k == server_kind::sshd ? "sshd" : k == server_kind::dropbear ? "dropbear" : "paramiko");
}

// The suite's server and mount. `subsystem` is the sftp subsystem the
// server runs (through the user's shell); @WORK@ in it stands for the
// suite's directory, where the login may write sftp.log. dropbear runs it as
// its forced command; an empty one there is dropbear's own. paramiko's
// server has its own, which logs to @WORK@/sftp.log.
class MountSuite : public ::testing::Test {
protected:
    static inline fs::path work, served, mnt;
    static inline std::string skip_reason, port, env;
    static inline server_kind kind = server_kind::sshd;
    // More sshd_config lines of the suite's sshd, each quoted for the shell
    // ("'MaxSessions 1'"), set before start_suite.
    static inline std::string sshd_config;

    // `extra` holds mount options of the suite's mount (";name=value...").
    static void start_suite(const std::string& tag, const std::string& subsystem = "internal-sftp",
                            const std::string& extra = "", server_kind server = server_kind::sshd) {
        kind = server;
        skip_reason = missing_mount_prerequisite();
        if (skip_reason.empty() && kind == server_kind::dropbear) {
            if (access("/usr/sbin/dropbear", X_OK) != 0 || access("/usr/bin/dropbearkey", X_OK) != 0)
                skip_reason = "needs dropbear (Debian dropbear-bin)";
            else if (!ensure_test_user())
                skip_reason = "cannot make the test user";
        }
        if (skip_reason.empty() && kind == server_kind::paramiko &&
            sh("/usr/bin/python3 -c 'import paramiko'").status != 0)
            skip_reason = "needs python3-paramiko";
        if (!skip_reason.empty()) return;
        work = fs::temp_directory_path() / ("kv-" + tag + "-" + std::to_string(getpid()));
        served = work / "served";
        mnt = work / "mnt";
        fs::create_directories(served);
        fs::create_directories(mnt);
        fs::create_directories(work / "home/.kvpsftp");
        env = "HOME=" + (work / "home").string() + " RMTS_LOG=" + (work / "kvpsftp.log").string() +
              " SFTP_PM_POPUP_DISABLE=1";
        std::string command = subsystem;
        if (size_t at = command.find("@WORK@"); at != std::string::npos) command.replace(at, 6, work.string());
        auto r = kind == server_kind::sshd       ? start_sshd(command)
                 : kind == server_kind::dropbear ? start_dropbear(command)
                                                 : start_paramiko();
        if (r.status != 0) {
            skip_reason = r.out;
            return;
        }
        port = r.out.substr(0, r.out.find('\n'));
        sh(peers + "/sshd.sh known-host " + (work / "server").string() + " > " +
           (work / "home/.kvpsftp/sshhostkeys").string());
        r = mount(mnt, extra);
        if (r.status != 0) skip_reason = "kv mount failed: " + r.out;
    }

    static shell_result start_sshd(const std::string& command) {
        auto r = sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C test -f " + (work / "id_rsa").string() + " && " +
                    bin + "/kvkey -q " + (work / "id_rsa").string() + " -o " + (work / "id.ppk").string() +
                    " && mkdir -p " + (work / "server").string() + " && cp " + (work / "id_rsa.pub").string() +
                    " " + (work / "server/client.pub").string());
        if (r.status != 0) return {r.status, "key set-up failed: " + r.out};
        r = sh("SFTP_SUBSYSTEM='" + command + "' " + peers + "/sshd.sh start " + (work / "server").string() + " " +
               sshd_config);
        if (r.status != 0) r.out = "sshd failed to start: " + r.out;
        return r;
    }

    static void write_password_file() {
        std::ofstream(work / "password") << test_password << "\n";
        fs::permissions(work / "password", fs::perms(0600));
    }

    static shell_result start_dropbear(const std::string& command) {
        fs::permissions(work, fs::perms(0755));
        write_password_file();
        std::ofstream(work / "sftp.log").close();
        owned_by_login(served);
        owned_by_login(work / "sftp.log");
        auto r = sh((command.empty() ? std::string() : "SFTP_SUBSYSTEM='" + command + "' ") + peers +
                    "/sshd.sh start-dropbear " + (work / "server").string());
        if (r.status != 0) r.out = "dropbear failed to start: " + r.out;
        return r;
    }

    // Stopped like sshd, by the pid in server/sshd.pid.
    static shell_result start_paramiko() {
        write_password_file();
        const fs::path state = work / "server";
        fs::create_directories(state);
        sh("SFTP_LOG=" + (work / "sftp.log").string() + " setsid /usr/bin/python3 " + peers + "/paramiko_sftp.py " + state.string() + " " + served.string() + " " +
           test_password + " > " + (state / "paramiko.log").string() + " 2>&1 & echo $! > " +
           (state / "sshd.pid").string());
        for (int i = 0; i < 150 && !fs::exists(state / "port"); i++) usleep(100000);
        auto r = sh("cat " + (state / "port").string());
        if (r.status != 0) r.out = "paramiko's server did not start: " + sh("cat " + (state / "paramiko.log").string()).out;
        return r;
    }

    // What a test made on the server's side as root goes to the server's
    // login, as if that user had made it (sshd's login is root: nothing to do).
    static void owned_by_login(const fs::path& p) {
        if (kind == server_kind::dropbear) sh(std::string("chown -hR ") + test_user + ": " + p.string());
    }

    static void stop_suite() {
        if (work.empty()) return;
        sh(bin + "/kv unmount " + mnt.string());
        sh(peers + "/sshd.sh stop " + (work / "server").string());
        kvtest::remove_work_tree(work);
        work.clear();
    }

    static std::string mount_string(const std::string& extra) {
        std::string login = kind == server_kind::sshd
                                ? "root@127.0.0.1:" + port + ";keyfile=" + (work / "id.ppk").string()
                                : std::string(test_user) + "@127.0.0.1:" + port + ";password_file=" +
                                      (work / "password").string();
        return login + ";directory=" + served.string() + ";timeout=3" + extra;
    }

    // Without a controlling terminal: no question can hang the test.
    static shell_result mount(const fs::path& at, const std::string& extra, const std::string& mode = "w") {
        return sh("env " + env + " setsid -w " + bin + "/kv mount sftp " + at.string() + " '" + mount_string(extra) +
                  "' " + mode);
    }

    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        local = served / name;
        remote = mnt / name;
        fs::create_directories(local);
        owned_by_login(local);
    }

    // A new file of `bytes` random bytes copied in through the mount as
    // `name` (below `remote`), compared with what the server holds.
    shell_result copied_in_intact(size_t bytes, const std::string& name) const {
        std::string src = (work / ("copy-" + std::to_string(bytes))).string();
        return sh("head -c " + std::to_string(bytes) + " /dev/urandom > " + src + " && cp " + src + " " +
                  (remote / name).string() + " && cmp " + src + " " + (local / name).string());
    }

    fs::path local, remote;
};

}  // namespace kvtest
