// kv mount with kvauth answering: a server whose host key is unknown and whose
// password is not in the options. The plug-in starts kvauth itself; on Xvfb
// the test presses Yes in the host-key dialog and types the password, as a
// user would. Needs root (a local user with a password), /dev/fuse, Xvfb and
// xdotool; skips with a message otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../auth/kvauth_test_support.h"
#include "../support/shell.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string bin = KV_BIN_DIR;
const std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers";
const std::string user = "kvpsftp-e2e";
const std::string host_key_title = "kvpsftp SFTP client - Security Alert";
const std::string password_title = "kvpsftp SFTP plugin";
// The login user's password is set per run: two runs at once take turns.
const char* const user_lock = "/tmp/kvpsftp-e2e-user.lock";

using kvtest::read_file;
using kvtest::sh;

std::string missing_prerequisite() {
    if (geteuid() != 0) return "needs root to give the login user a password";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
    for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xwd", "/usr/bin/convert",
                          "/usr/sbin/sshd", "/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/sbin/usermod"})
        if (access(p, X_OK) != 0) return std::string("needs ") + p;
    for (const char* p : {"kv", "kvauth", "libkvpsftp.so"})
        if (access((bin + "/" + p).c_str(), R_OK) != 0) return std::string("needs build/bin/") + p;
    return {};
}

std::string random_password() {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string pw;
    for (int i = 0; i < 20; i++) pw += alphabet[pick(rd)];
    return pw;
}

// Through chpasswd's standard input, so the password is on no command line.
bool set_password(const std::string& password) {
    FILE* p = popen("chpasswd 2>/dev/null", "w");
    if (!p) return false;
    std::fprintf(p, "%s:%s\n", user.c_str(), password.c_str());
    int st = pclose(p);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Gone, or a zombie nobody reaps yet (kvauth is not our child).
bool process_gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "SFTP_PM_POPUP_DISABLE", "RMTS_LOG", "RMTS_LOG_DEBUG",
                          "RMTS_LOG_PMPIPE", "XDG_RUNTIME_DIR"})
        all.erase(k);
    for (const auto& [k, v] : set) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// Starts argv in a session of its own (no controlling terminal, so the
// plug-in's terminal fall-back cannot wait for keys), output to a file.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

constexpr int yes_x = 9, no_x = 59, cancel_x = 109;

struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class KvauthEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_prerequisite();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!take_user_lock()) GTEST_SKIP() << "another run holds " << user_lock << " for too long";
        if (!start_xvfb()) GTEST_SKIP() << "Xvfb cannot run here";
        work = fs::temp_directory_path() / ("kv-e2e-auth-" + std::to_string(getpid()));
        fs::remove_all(work);
        for (const char* d : {"home", "mnt", "served", "server"}) fs::create_directories(work / d);
        fs::create_directories(work / "run");
        fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
        auto r = sh("id -u " + user + " >/dev/null 2>&1 || useradd -m " + user);
        ASSERT_EQ(r.status, 0) << r.out;
        password = random_password();
        ASSERT_TRUE(set_password(password)) << "chpasswd failed";
        password_set = true;
        std::ofstream(work / "served/hello.txt") << "hello from the server\n";
        r = sh("chown -R " + user + " " + (work / "served").string());
        ASSERT_EQ(r.status, 0) << r.out;
        r = sh(peers + "/sshd.sh start " + (work / "server").string());
        ASSERT_EQ(r.status, 0) << "sshd failed to start: " << r.out;
        sshd_started = true;
        port = r.out.substr(0, r.out.find('\n'));
    }

    void TearDown() override {
        if (mount_pid > 0 && kvtest::wait_exit(mount_pid, 0) == -1) {
            kill(-mount_pid, SIGKILL);
            kvtest::wait_exit(mount_pid, 2000);
        }
        if (!work.empty()) {
            std::string mnt = (work / "mnt").string();
            if (sh("mountpoint -q " + mnt).status == 0)
                sh("timeout 10 env XDG_RUNTIME_DIR=" + (work / "run").string() + " " + bin + "/kv unmount " + mnt +
                   " || fusermount3 -u -z " + mnt);
            stop_kvauth();
        }
        stop_xvfb();
        if (sshd_started) sh(peers + "/sshd.sh stop " + (work / "server").string());
        if (password_set) sh("usermod -L " + user + " >/dev/null 2>&1");
        // Failures carry the logs in their messages; nothing stays behind.
        std::error_code ec;
        if (!work.empty()) fs::remove_all(work, ec);
        if (lock_fd >= 0) close(lock_fd);
    }

    void stop_xvfb() { kvtest::stop_xvfb(&xvfb); }

    bool take_user_lock() {
        lock_fd = open(user_lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd < 0) return false;
        for (int i = 0; i < 1200; i++) {
            if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool start_xvfb() { return kvtest::start_xvfb(&xvfb, &display); }

    // kvauth was started by the plug-in, detached: found by its program and
    // its runtime directory.
    std::vector<pid_t> kvauth_pids() {
        std::vector<pid_t> pids;
        std::error_code ec;
        fs::path program = fs::canonical(bin + "/kvauth", ec);
        std::string mark = "XDG_RUNTIME_DIR=" + (work / "run").string();
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (fs::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
            std::string env = read_file(entry.path() / "environ");
            std::stringstream vars(env);
            for (std::string var; std::getline(vars, var, '\0');)
                if (var == mark) pids.push_back(pid_t(std::stol(name)));
        }
        return pids;
    }

    // SIGTERM at once: a helper may still show a dialog and not read.
    void stop_kvauth() {
        for (pid_t pid : kvauth_pids()) {
            kill(pid, SIGTERM);
            if (!wait_gone(pid, 2000ms)) kill(pid, SIGKILL);
        }
    }

    std::string x(const std::string& cmd) { return sh("DISPLAY=" + display + " timeout 10 " + cmd).out; }

    // The window with this title once it is shown, focused and drawn.
    std::string window(const std::string& title) {
        if (!wait_for([&] { return questions() > answered; })) return {};
        // Polled rather than --sync: a search aborts when a window it walks
        // goes away (the previous helper ending). Generous: on a busy
        // machine GTK takes many seconds to show it.
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            std::string id = x("xdotool search --onlyvisible --name '^" + title + "$'");
            id = id.substr(0, id.find('\n'));
            if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) {
                x("xdotool windowfocus --sync " + id);
                std::this_thread::sleep_for(300ms);
                return id;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    geometry where(const std::string& id) {
        geometry g;
        std::string out = x("xdotool getwindowgeometry --shell " + id);
        std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.width, &g.height);
        return g;
    }

    // A screenshot of the whole screen under the build directory; it must
    // hold more than one colour.
    void screenshot(const std::string& name) {
        fs::path dir = fs::path(bin).parent_path() / "kvauth-e2e-shots";
        fs::create_directories(dir);
        std::string png = (dir / (name + ".png")).string();
        fs::remove(png);
        x("sh -c 'xwd -root -silent | /usr/bin/convert xwd:- png:" + png + "'");
        ASSERT_TRUE(fs::exists(png)) << png;
        auto colours = sh("/usr/bin/convert " + png + " -format %k info:");
        EXPECT_GT(std::atoi(colours.out.c_str()), 1) << png << " is blank";
    }

    std::string diagnostics() {
        return "\n--- kv mount:\n" + read_file(work / "kv-mount.out") +
               "--- RMTS_LOG:\n" + read_file(work / "kvpsftp.log") + "--- RMTS_LOG_PMPIPE:\n" +
               read_file(work / "pmpipe.log");
    }

    // kv mount in the background, with kvauth (not the terminal) to answer.
    void start_mount() {
        std::string mount_string =
            user + "@127.0.0.1:" + port + ";directory=" + (work / "served").string() + ";timeout=5";
        auto env = environment_with({{"HOME", (work / "home").string()},
                                     {"XDG_RUNTIME_DIR", (work / "run").string()},
                                     {"DISPLAY", display},
                                     {"RMTS_LOG", (work / "kvpsftp.log").string()},
                                     {"RMTS_LOG_PMPIPE", (work / "pmpipe.log").string()}});
        mount_pid = spawn({bin + "/kv", "mount", "sftp", (work / "mnt").string(), mount_string, "w"}, env,
                          work / "kv-mount.out");
    }

    int finish_mount() {
        int rc = kvtest::wait_exit(mount_pid, 30000);
        if (rc != -1) mount_pid = -1;
        return rc;
    }

    // Presses one of the host-key dialog's buttons: Yes at (9, 4), No at
    // (59, 4), Cancel at (109, 4), each 40 x 14 dialog units in a 250 x 116
    // template (origin bottom left), scaled by one factor.
    void answer_host_key(int button_x, const std::string& shot = {}) {
        std::string id = window(host_key_title);
        ASSERT_FALSE(id.empty()) << "no host-key dialog" << diagnostics();
        if (!shot.empty()) screenshot(shot);
        geometry g = where(id);
        double f = g.width / 250.0;
        ASSERT_GT(f, 0) << "no geometry for window " << id;
        int px = g.x + int((button_x + 20) * f), py = g.y + int((116 - 4 - 7) * f);
        x("xdotool mousemove --sync " + std::to_string(px) + " " + std::to_string(py) + " click 1");
        expect_answered();
    }

    void type_password(const std::string& typed, const std::string& shot = {}) {
        std::string id = window(password_title);
        ASSERT_FALSE(id.empty()) << "no password dialog" << diagnostics();
        if (!shot.empty()) screenshot(shot);
        // From standard input, so the password is on no command line.
        std::string type = "DISPLAY=" + display + " timeout 10 xdotool type --delay 20 --file - 2>/dev/null";
        FILE* p = popen(type.c_str(), "w");
        ASSERT_TRUE(p);
        std::fputs(typed.c_str(), p);
        pclose(p);
        x("xdotool key Return");
        expect_answered();
    }

    // Questions the plug-in sent and answers it got, from its log: the
    // dialogs are reused, so a window's visibility cannot tell one question
    // from the next.
    size_t questions() {
        std::string log = read_file(work / "kvpsftp.log");
        return count(log, "rmtsPopUpPM\n") + count(log, "rmtsPopUpGetStringPM\n");
    }
    size_t answers() {
        std::string log = read_file(work / "kvpsftp.log");
        return count(log, "rmtsPopUpPM return") + count(log, "rmtsPopUpGetStringPM return");
    }
    template <class Condition>
    static bool wait_for(Condition done) {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    void expect_answered() {
        EXPECT_TRUE(wait_for([&] { return answers() > answered; })) << "the dialog was not answered" << diagnostics();
        answered++;
    }

    std::string known_hosts() { return read_file(work / "home/.kvpsftp/sshhostkeys"); }

    fs::path work;
    std::string display, port, password;
    pid_t xvfb = -1, mount_pid = -1;
    size_t answered = 0;
    int lock_fd = -1;
    bool sshd_started = false, password_set = false;
};

TEST_F(KvauthEndToEnd, UnknownHostKeyAndPasswordAnsweredInDialogs) {
    fs::path mnt = work / "mnt", served = work / "served";
    start_mount();
    ASSERT_GT(mount_pid, 0);
    ASSERT_NO_FATAL_FAILURE(answer_host_key(yes_x, "host-key-dialog"));
    ASSERT_NO_FATAL_FAILURE(type_password(password, "password-dialog"));
    ASSERT_EQ(finish_mount(), 0) << "kv mount did not succeed" << diagnostics();

    auto r = sh("timeout 20 ls " + mnt.string());
    EXPECT_EQ(r.out, "hello.txt\n") << diagnostics();
    std::string sample = (work / "sample").string();
    r = sh("head -c 100000 /dev/urandom > " + sample + " && timeout 20 cp " + sample + " " +
           (mnt / "written.bin").string() + " && sync");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(served / "written.bin"), read_file(work / "sample"));

    // The key stored exactly as the server holds it, for host and port as given.
    r = sh(peers + "/sshd.sh known-host " + (work / "server").string());
    EXPECT_EQ(known_hosts(), r.out);

    // Typed answers never reach a log.
    EXPECT_EQ(read_file(work / "kvpsftp.log").find(password), std::string::npos);
    EXPECT_EQ(read_file(work / "pmpipe.log").find(password), std::string::npos);

    // After a log-off the next access logs in again from the remembered
    // password and the stored key: the plug-in asks nothing more.
    std::string run_env = "timeout 10 env XDG_RUNTIME_DIR=" + (work / "run").string() + " ";
    size_t asked = questions();
    r = sh(run_env + bin + "/kvsftp logoff " + mnt.string());
    EXPECT_EQ(r.status, 0) << r.out;
    r = sh("timeout 20 cat " + (mnt / "hello.txt").string());
    EXPECT_EQ(r.out, "hello from the server\n") << diagnostics();
    EXPECT_EQ(questions(), asked) << diagnostics();

    r = sh(run_env + bin + "/kv unmount " + mnt.string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(sh("mountpoint -q " + mnt.string()).status, 0);

    // The next plug-in load tells the helper to end.
    std::vector<pid_t> helpers = kvauth_pids();
    EXPECT_EQ(helpers.size(), 1u);
    r = sh(run_env + bin + "/kv help sftp");
    EXPECT_EQ(r.status, 0) << r.out;
    for (pid_t pid : helpers) EXPECT_TRUE(wait_gone(pid, 3000ms)) << "kvauth still runs after PluginLoad";
}

// "No" trusts the key for this connection only; a wrong password is asked
// again in the same, emptied dialog; "Cancel" abandons the mount.
TEST_F(KvauthEndToEnd, HostKeyNoOrCancelAndAWrongPassword) {
    start_mount();
    ASSERT_GT(mount_pid, 0);
    ASSERT_NO_FATAL_FAILURE(answer_host_key(cancel_x));
    EXPECT_NE(finish_mount(), 0) << diagnostics();
    EXPECT_NE(read_file(work / "kv-mount.out").find("kv: cannot mount"), std::string::npos) << diagnostics();
    EXPECT_NE(sh("mountpoint -q " + (work / "mnt").string()).status, 0);
    EXPECT_EQ(count(read_file(work / "kvpsftp.log"), "rmtsPopUpGetStringPM"), 0u) << "a password was asked";

    start_mount();
    ASSERT_GT(mount_pid, 0);
    ASSERT_NO_FATAL_FAILURE(answer_host_key(no_x));
    ASSERT_NO_FATAL_FAILURE(type_password("wrong" + password));
    ASSERT_NO_FATAL_FAILURE(type_password(password));
    ASSERT_EQ(finish_mount(), 0) << "kv mount did not succeed" << diagnostics();
    EXPECT_EQ(sh("timeout 20 ls " + (work / "mnt").string()).out, "hello.txt\n");
    EXPECT_EQ(known_hosts(), "");
}

}  // namespace
