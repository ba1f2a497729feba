// One real sshd on 127.0.0.1 and one kv mount of a served directory for a
// whole suite; each test works in a directory of its own below the served
// tree (`local` on the server's side, `remote` through the mount). Needs
// root (sshd logins) and /dev/fuse; skips with a message otherwise.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "../support/shell.h"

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

// The suite's server and mount. `subsystem` is the sftp subsystem sshd runs
// (through the user's shell); @WORK@ in it stands for the suite's directory.
class MountSuite : public ::testing::Test {
protected:
    static inline fs::path work, served, mnt;
    static inline std::string skip_reason, port, env;

    // `extra` holds mount options of the suite's mount (";name=value...").
    static void start_suite(const std::string& tag, const std::string& subsystem = "internal-sftp",
                            const std::string& extra = "") {
        skip_reason = missing_mount_prerequisite();
        if (!skip_reason.empty()) return;
        work = fs::temp_directory_path() / ("kv-" + tag + "-" + std::to_string(getpid()));
        served = work / "served";
        mnt = work / "mnt";
        fs::create_directories(served);
        fs::create_directories(mnt);
        fs::create_directories(work / "home/.kvpsftp");
        env = "HOME=" + (work / "home").string() + " RMTS_LOG=" + (work / "kvpsftp.log").string() +
              " SFTP_PM_POPUP_DISABLE=1";
        auto r = sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C test -f " + (work / "id_rsa").string() + " && " +
                    bin + "/kvkey -q " + (work / "id_rsa").string() + " -o " + (work / "id.ppk").string() +
                    " && mkdir -p " + (work / "server").string() + " && cp " + (work / "id_rsa.pub").string() +
                    " " + (work / "server/client.pub").string());
        if (r.status != 0) {
            skip_reason = "key set-up failed: " + r.out;
            return;
        }
        std::string command = subsystem;
        if (size_t at = command.find("@WORK@"); at != std::string::npos) command.replace(at, 6, work.string());
        r = sh("SFTP_SUBSYSTEM='" + command + "' " + peers + "/sshd.sh start " + (work / "server").string());
        if (r.status != 0) {
            skip_reason = "sshd failed to start: " + r.out;
            return;
        }
        port = r.out.substr(0, r.out.find('\n'));
        sh(peers + "/sshd.sh known-host " + (work / "server").string() + " > " +
           (work / "home/.kvpsftp/sshhostkeys").string());
        r = mount(mnt, extra);
        if (r.status != 0) skip_reason = "kv mount failed: " + r.out;
    }

    static void stop_suite() {
        if (work.empty()) return;
        sh(bin + "/kv unmount " + mnt.string());
        sh(peers + "/sshd.sh stop " + (work / "server").string());
        fs::remove_all(work);
    }

    static std::string mount_string(const std::string& extra) {
        return "root@127.0.0.1:" + port + ";directory=" + served.string() + ";keyfile=" +
               (work / "id.ppk").string() + ";timeout=3" + extra;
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
