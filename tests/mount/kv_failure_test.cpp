// kv's failure messages against the real sshd and dropbear: each cause has
// its own line on standard error and its own exit status, soon after the
// server's answer, and no password in it. Needs root (logins) and /dev/fuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include "../support/ports.h"
#include "../support/files.h"
#include "../support/shell.h"
#include "../support/test_user.h"

namespace fs = std::filesystem;

namespace {

// Starts real servers once for the whole suite, runs the kv program against them, and checks exit
// status, output and time taken. The suite set-up prepares a work directory with a home for kv,
// keys, a file with a wrong password and a host key store, then starts sshd, dropbear and small
// python listeners on free ports. If something needed is absent, a reason is recorded and the
// tests are skipped. Each test passes its arguments to the kv helper, which runs the program with
// nobody to answer a question and unmounts afterwards. Tests that need other host keys use a home
// of their own, so the shared store stays right for the rest.
const std::string bin = KV_BIN_DIR;
const std::string peers_dir = std::string(KV_SOURCE_DIR) + "/tests/peers";
using kvtest::sh;

using kvtest::ensure_test_user;
using kvtest::test_password;
using kvtest::test_user;

using kvtest::free_port;

// The store line of an OpenSSH public key line (ssh-rsa only).
const char* const store_line_py =
    "import base64,sys\n"
    "blob=base64.b64decode(open(sys.argv[1]).read().split()[1])\n"
    "f,p=[],0\n"
    "while p<len(blob):\n"
    "  n=int.from_bytes(blob[p:p+4],'big'); f.append(blob[p+4:p+4+n]); p+=4+n\n"
    "e,n=(int.from_bytes(x,'big') for x in f[1:3])\n"
    "print('rsa2@%s:127.0.0.1 0x%x,0x%x'%(sys.argv[2],e,n))\n";

// The members are static because the servers are costly to start and are shared by the tests. An
// empty skip means that the set-up went through; an empty port string means that the server did
// not start.
class KvFailures : public ::testing::Test {
protected:
    static inline fs::path work;
    static inline std::string skip, sshd_port, nosftp_port, dropbear_port, dropbear_nosftp_port, closing_port,
        silent_port, closed_port;
    static inline std::vector<pid_t> helpers;

    static std::string start_dropbear(const std::string& name, const std::string& extra) {
        std::string dir = (work / name).string();
        std::string port = std::to_string(free_port());
        // Makes the key, keeps its public line, starts dropbear in the background, and waits up to
        // about 5 seconds (50 times 0.1) for the pid file to be filled. The last step turns the
        // public key into a store line, so that kv knows this host. $PY is expanded by the shell
        // from the environment, so it must be set before this runs.
        auto r = sh("mkdir -p " + dir + " && dropbearkey -t rsa -s 2048 -f " + dir + "/key >/dev/null && "
                    "dropbearkey -y -f " + dir + "/key | grep ^ssh-rsa > " + dir + "/key.pub && "
                    "(setsid dropbear -F -E -p 127.0.0.1:" + port + " -r " + dir + "/key -P " + dir +
                    "/pid " + extra + " > " + dir + "/log 2>&1 &) && "
                    "for i in $(seq 50); do [ -s " + dir + "/pid ] && break; sleep 0.1; done; "
                    "/usr/bin/python3 -c \"$PY\" " + dir + "/key.pub " + port + " >> " +
                    (work / "home/.kvpsftp/sshhostkeys").string());
        return r.status == 0 ? port : "";
    }

    // A listener run by python: "close" sends a banner and hangs up, "silent"
    // accepts and never answers.
    static std::string start_listener(const std::string& mode) {
        std::string port = std::to_string(free_port());
        // The silent listener handles one connection at a time and sleeps 60 seconds on each. The
        // probe in start_python already uses up the first, so kv's connection waits in the
        // backlog: it is established, yet no banner arrives, which is the wanted time-out.
        std::string code =
            "import socket,time\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind(('127.0.0.1'," + port + ")); s.listen(8)\n"
            "while True:\n"
            "  c,_=s.accept()\n" +
            (mode == "close" ? std::string("  c.sendall(b'SSH-2.0-closer\\r\\n'); time.sleep(0.2); c.close()\n")
                             : std::string("  time.sleep(60)\n"));
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before python opens it.
        std::ofstream(work / (mode + ".py")) << code;
        return start_python(port, {(work / (mode + ".py")).string()});
    }

    // python3 with args, kept in helpers; the port once it listens, "" if never.
    static std::string start_python(const std::string& port, std::vector<std::string> args) {
        args.insert(args.begin(), "python3");
        pid_t pid = fork();
        if (pid == 0) {
            // A session of its own also makes the child the leader of a process group, which lets
            // the tear-down kill it together with its children.
            setsid();
            int nul = open("/dev/null", O_WRONLY);
            dup2(nul, 1);
            // The pointers lead into the strings of args, which stay alive until execv replaces
            // the process; the list must end with a null pointer.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/usr/bin/python3", argv.data());
            // Reached only when execv fails. _exit leaves without running the exit handlers and
            // flushing the buffers inherited from the test program.
            _exit(127);
        }
        // Recorded before the wait, so a helper that never opens its port is killed at the end as
        // well.
        helpers.push_back(pid);
        for (int i = 0; i < 50; i++) {
            // Readiness is tested with a real connection, because a started process does not yet
            // mean a listening socket. The server sees this as a client that connects and leaves
            // at once.
            if (sh("/usr/bin/python3 -c \"import socket; socket.create_connection(('127.0.0.1'," + port +
                   "),1).close()\" 2>/dev/null")
                    .status == 0)
                return port;
            usleep(100000);
        }
        return "";
    }

    static void SetUpTestSuite() {
        // The first condition that fails gives the reason, and nothing is created in that case.
        if (geteuid() != 0) skip = "needs root for sshd logins";
        else if (access("/dev/fuse", R_OK | W_OK) != 0) skip = "needs /dev/fuse";
        else if (access("/usr/sbin/dropbear", X_OK) != 0) skip = "needs dropbear";
        else if (!ensure_test_user()) skip = "cannot make the test user";
        if (!skip.empty()) return;
        work = fs::temp_directory_path() / ("kv-failure-test-" + std::to_string(getpid()));
        // Process ids are reused, so a directory of the same name may be left from an earlier run.
        fs::remove_all(work);
        fs::create_directories(work / "home/.kvpsftp");
        fs::create_directories(work / "mnt");
        // Child shells inherit the variable, which spares the script a second layer of quoting.
        // The dropbear start-up and the tests' own store lines rely on it.
        setenv("PY", store_line_py, 1);
        std::ofstream(work / "wrong") << "not-the-password\n";
        fs::permissions(work / "wrong", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        // A second, genuine key pair with two uses: its .ppk form is the login key that the server
        // refuses, and its public half plays the outdated host key.
        auto r = sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + (work / "other_rsa").string() + " && " + bin +
                    "/kvkey -q " + (work / "other_rsa").string() + " -o " + (work / "other.ppk").string());
        if (r.status != 0) return void(skip = "key set-up failed: " + r.out);
        // Two sshd servers that differ only in the extra setting. ForceCommand replaces whatever
        // the client asks to run, so with /bin/false the login succeeds but no sftp session comes
        // up. The third member tells where to store the port.
        for (auto [name, extra, port] : {std::tuple<const char*, const char*, std::string*>{"sshd", "", &sshd_port},
                                         {"nosftp", "ForceCommand /bin/false", &nosftp_port}}) {
            std::string dir = (work / name).string();
            r = sh(peers_dir + "/sshd.sh start " + dir + (*extra ? std::string(" '") + extra + "'" : ""));
            if (r.status != 0) return void(skip = "sshd failed to start: " + r.out);
            *port = r.out.substr(0, r.out.find('\n'));
            // Adds the server's key to the shared store, so that cases about passwords and paths
            // are not stopped by an unknown host.
            sh(peers_dir + "/sshd.sh known-host " + dir + " >> " + (work / "home/.kvpsftp/sshhostkeys").string());
        }
        dropbear_port = start_dropbear("dropbear", "");
        dropbear_nosftp_port = start_dropbear("dropbear-nosftp", "-c /bin/false");
        closing_port = start_listener("close");
        silent_port = start_listener("silent");
        // A port picked as free on which nothing is started, so that connecting to it is refused.
        closed_port = std::to_string(free_port());
        if (dropbear_port.empty() || dropbear_nosftp_port.empty() || closing_port.empty() || silent_port.empty())
            skip = "a test server failed to start";
    }

    static void TearDownTestSuite() {
        // An empty path means the set-up gave up before it made or started anything.
        if (work.empty()) return;
        // The negative number addresses the whole process group. The second call covers a child
        // that has not yet reached setsid and so leads no group.
        for (pid_t pid : helpers) kill(-pid, SIGKILL), kill(pid, SIGKILL);
        for (const char* name : {"sshd", "nosftp"}) sh(peers_dir + "/sshd.sh stop " + (work / name).string());
        for (const char* name : {"dropbear", "dropbear-nosftp"})
            sh("kill $(cat " + (work / name / "pid").string() + ") 2>/dev/null");
        kvtest::remove_work_tree(work);
    }

    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    struct outcome {
        int status;
        std::string out;
        double seconds;
    };
    // kv with no terminal and no display: nobody can answer a question.
    outcome kv(const std::string& args, const std::string& home = "") {
        auto start = std::chrono::steady_clock::now();
        // The mount point goes last, after whatever options the case gives. setsid -w removes the
        // terminal and still returns kv's own status, which the checks depend on.
        auto r = sh("env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + (home.empty() ? (work / "home").string() : home) +
                    " SFTP_PM_POPUP_DISABLE=1 setsid -w " + bin + "/kv " + args + " " + (work / "mnt").string() +
                    " < /dev/null");
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A mount that succeeded would be in the way of the next run, which uses the same
        // directory. Where nothing was mounted this fails, and its message is dropped. It comes
        // after the time is taken, so it does not count towards the limit.
        sh("fusermount3 -u " + (work / "mnt").string() + " 2>/dev/null");
        return {r.status, r.out, took};
    }
};

// Each case provokes one cause and names its exit status: 3 for a refused login, 4 for the host
// key, 5 for an unknown host, 6 for a refused connection, 7 for a time-out, 8 for a server without
// sftp, 9 for a connection closed early, and 11 for an unusable remote directory.
TEST_F(KvFailures, EachCauseItsMessageAndStatus) {
    std::string user = std::string(test_user) + "@127.0.0.1";
    std::string pw = " -o password_file=" + (work / "wrong").string() + ",timeout=3";
    // A store that holds another real key for the sshd's port: to kv, the
    // server's key has changed.
    fs::path changed_home = work / "changed-home";
    fs::create_directories(changed_home / ".kvpsftp");
    std::string changed_store = (changed_home / ".kvpsftp/sshhostkeys").string();
    // The key of other_rsa is stored under the sshd's port, in a home used by this one case.
    // Writing it to the shared store would spoil the other sshd cases.
    ASSERT_EQ(sh("/usr/bin/python3 -c \"$PY\" " + (work / "other_rsa.pub").string() + " " + sshd_port + " > " +
                 changed_store)
                  .status,
              0);
    // Cuts the fingerprint out of a line such as "2048 SHA256:abc name (RSA)": from "SHA256:" up
    // to the next space. Both fingerprints must appear in the message, so that a user can compare
    // old and new.
    auto sha256_of = [](const fs::path& pub) {
        std::string l = sh("ssh-keygen -l -E sha256 -f " + pub.string()).out;
        size_t at = l.find("SHA256:");
        return at == std::string::npos ? std::string("?") : l.substr(at, l.find(' ', at) - at);
    };
    std::string old_fp = sha256_of(work / "other_rsa.pub"), new_fp = sha256_of(work / "sshd/host_rsa.pub");
    // No store at all, so the server's key is unknown rather than changed. Both give status 4, but
    // the texts differ.
    fs::path empty_home = work / "empty-home";
    fs::create_directories(empty_home);
    struct Case {
        const char* what;
        // An empty home stands for the shared one, whose store knows the servers.
        std::string args, home;
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {"sshd wrong password", user + ":/ -p " + sshd_port + pw, "", 3,
         {"permission denied (publickey, password, keyboard-interactive) for " + user + ";", "password_file="}},
        {"sshd refused key", user + ":/ -p " + sshd_port + " -o keyfile=" + (work / "other.ppk").string(), "", 3,
         {"permission denied (", "for " + user}},
        {"dropbear wrong password", user + ":/ -p " + dropbear_port + pw, "", 3,
         {"permission denied (publickey, password) for " + user + ";"}},
        {"host not found", std::string(test_user) + "@nosuchhost.invalid:/ -o timeout=3", "", 5,
         {"host not found: nosuchhost.invalid"}},
        {"connection refused", user + ":/ -p " + closed_port + pw, "", 6,
         {"connection refused by 127.0.0.1 port " + closed_port}},
        {"timed out", user + ":/ -p " + silent_port + " -o timeout=1", "", 7,
         {"timed out connecting to 127.0.0.1 port " + silent_port}},
        {"host key changed", user + ":/ -p " + sshd_port + pw, changed_home.string(), 4,
         {"has changed (it now shows rsa2 " + new_fp + "; the cached key is " + old_fp + ")", changed_store,
          "sed -i '/^rsa2@" + sshd_port + ":127.0.0.1 /d'"}},
        {"host key unknown", user + ":/ -p " + sshd_port + pw, empty_home.string(), 4,
         {"is not known and was not accepted", "SHA256:"}},
        {"sshd without sftp", user + ":/ -p " + nosftp_port + " -o password=" + test_password, "", 8,
         {"runs no sftp subsystem"}},
        {"dropbear without sftp", user + ":/ -p " + dropbear_nosftp_port + " -o password=" + test_password, "", 8,
         {"runs no sftp subsystem"}},
        {"server closed during login", user + ":/ -p " + closing_port + pw, "", 9,
         {"closed the connection during login"}},
        // The server cannot resolve it: the root must not fall back to "/".
        {"no such remote directory", user + ":/no/such/dir -p " + sshd_port + " -o password=" + test_password, "",
         11, {"the remote directory /no/such/dir on 127.0.0.1 cannot be used (no such file", "after ':'"}},
        {"remote directory missing", user + ":nosuchdir -p " + sshd_port + " -o password=" + test_password, "", 11,
         {"the remote directory nosuchdir on 127.0.0.1 cannot be used (no such file"}},
        {"remote path is a file", user + ":/etc/passwd -p " + sshd_port + " -o password=" + test_password, "", 11,
         {"the remote directory /etc/passwd on 127.0.0.1 cannot be used (not a directory)"}},
    };
    for (const auto& c : cases) {
        outcome o = kv(c.args, c.home);
        EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.out;
        for (const auto& s : c.says) EXPECT_NE(o.out.find(s), std::string::npos) << c.what << ": " << s << "\n" << o.out;
        // rfind with position 0 looks only at the very start, so this checks a prefix.
        EXPECT_EQ(o.out.rfind("kv: cannot mount ", 0), 0u) << c.what << "\n" << o.out;
        // Exactly one line break means that the message is one complete line, with no leftover
        // prompt or trace beside it.
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << c.what << ": one line\n" << o.out;
        EXPECT_EQ(o.out.find(test_password), std::string::npos) << c.what;
        EXPECT_EQ(o.out.find("not-the-password"), std::string::npos) << c.what;
        // Generous against a loaded machine; a retried password or a wait for
        // an answer nobody gives takes far longer.
        EXPECT_LT(o.seconds, 5.0) << c.what;
    }
    // A mount string without a user name, and nobody to answer "login as:".
    auto r = sh("env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + (work / "home").string() +
                " SFTP_PM_POPUP_DISABLE=1 setsid -w " + bin + "/kv mount sftp " + (work / "mnt").string() +
                " '127.0.0.1:" + sshd_port + "/;password_file=" + (work / "wrong").string() + "' < /dev/null");
    // A missing user name counts as a failed login and shares its status.
    EXPECT_EQ(r.status, 3) << r.out;
    // The two colons in a row are right: the first ends the remote, shown as host:port: with an
    // empty path because a lone "/" is dropped, and the second starts the reason.
    EXPECT_EQ(r.out, "kv: cannot mount 127.0.0.1:" + sshd_port +
                         ":: no login name for 127.0.0.1 and nobody to ask for one (no terminal, no display); write "
                         "user@host or -o user=NAME\n");
}

// A server whose server-sig-algs leaves the key's type out, and refuses it
// (asyncssh narrowed to RSA signatures): kv's message names the type.
TEST_F(KvFailures, KeyTypeTheServerDoesNotAccept) {
    if (sh("/usr/bin/python3 -W ignore -c 'import asyncssh' 2>/dev/null").status != 0)
        GTEST_SKIP() << "python3-asyncssh is not installed";
    fs::path dir = work / "asyncssh", home = dir / "home";
    fs::create_directories(home / ".kvpsftp");
    fs::create_directories(dir / "root");
    // The client key is put into authorized_keys, so the server would accept it but for its type.
    // That leaves the narrowed list of signature types as the reason for the refusal.
    auto r = sh("ssh-keygen -q -t rsa -b 2048 -N '' -f " + (dir / "hostkey").string() + " && ssh-keygen -q -t ed25519 -N '' -f " +
                (dir / "id_ed25519").string() + " && cp " + (dir / "id_ed25519.pub").string() + " " +
                (dir / "authorized_keys").string());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string port = std::to_string(free_port());
    // The store is written before the server starts, under the port it is about to use, so the
    // host key check passes and the login is reached.
    ASSERT_EQ(sh("/usr/bin/python3 -c \"$PY\" " + (dir / "hostkey.pub").string() + " " + port + " > " +
                 (home / ".kvpsftp/sshhostkeys").string()).status, 0);
    // The host key is RSA, which fits the narrowed list; the ed25519 key of the client does not.
    ASSERT_FALSE(start_python(port, {peers_dir + "/asyncssh_server.py", port, (dir / "root").string(), test_user,
                                     test_password, (dir / "hostkey").string(), "--hostkey-alg",
                                     "rsa-sha2-256,rsa-sha2-512", "--authorized-keys",
                                     (dir / "authorized_keys").string()})
                     .empty());
    outcome o = kv(std::string(test_user) + "@127.0.0.1:/ -p " + port + " -o keyfile=" + (dir / "id_ed25519").string() +
                       ",identities=no,timeout=3",
                   home.string());
    EXPECT_EQ(o.status, 3) << o.out;
    EXPECT_NE(o.out.find("key type ssh-ed25519 is not accepted by the server"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.rfind("kv: cannot mount ", 0), 0u) << o.out;
}

// The system-wide known_hosts file (global_known_hosts= points the test at
// its own) is trusted like the user's: the mount needs no question; without
// it the host is unknown.
TEST_F(KvFailures, HostKnownOnlyToTheSystemFile) {
    // This home has no store of its own, so the host can be known only through the system-wide
    // file.
    fs::path home = work / "global-home", global = work / "ssh_known_hosts";
    fs::create_directories(home);
    std::string hostkey;
    std::getline(std::ifstream(work / "sshd/host_rsa.pub"), hostkey);
    ASSERT_FALSE(hostkey.empty());
    // The known_hosts format writes a host on a port other than 22 as [host]:port. The stream
    // closes with the statement, so the line is on disk before kv reads it.
    std::ofstream(global) << "[127.0.0.1]:" << sshd_port << " " << hostkey << "\n";
    std::string args = std::string(test_user) + "@127.0.0.1:/ -p " + sshd_port + " -o password=" + test_password +
                       ",identities=no,timeout=3,global_known_hosts=";
    outcome o = kv(args + global.string(), home.string());
    // Success also shows that no question was asked, since there is no terminal or display to
    // answer one.
    EXPECT_EQ(o.status, 0) << o.out;
    // The same command with only the last option changed, so the different outcome must come from
    // the system-wide file. The first run stored nothing that would make the host known here.
    o = kv(args + "none", home.string());
    EXPECT_EQ(o.status, 4) << o.out;
    EXPECT_NE(o.out.find("is not known and was not accepted"), std::string::npos) << o.out;
}

}  // namespace
