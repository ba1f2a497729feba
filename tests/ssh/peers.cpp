/*
 * Runs the outside programs the SSH tests talk to: several servers, a proxy and an ssh-agent, each
 * in a scratch directory of its own. A server's start function picks a free loopback port, spawns
 * the program and polls until it takes connections; most repeat all of this on a new port if it
 * fails. server_process carries the pid, port, directory and log from start to stop(), which ends
 * the child and reaps it. Key pairs are made once and shared by all tests of the process.
 */
#include "peers.h"

#include "../support/files.h"
#include "../support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A monotonic clock keeps the timeouts right when the system time is changed.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts the program with its output appended to the log and its input from /dev/null. The parent
// gets the pid at once; whether the program could be run at all shows only later, when the child
// exits with 127.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        // The child leads its own process group, so stop() can reach the processes it forks for
        // connections too.
        setpgid(0, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit() skips the exit handlers and the buffered output copied from the test process.
        _exit(127);
    }
    return pid;
}

}  // namespace

// Returns the command's exit status, or -1 when the shell was ended by a signal or could not be
// started.
int run_shell(const std::string& cmd) {
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string temp_dir(const char* tag) {
    return kvtest::make_scratch_dir(std::string("ssh-") + tag);
}

// The keys are made on the first call. The results of ssh-keygen are not checked, so a path is set
// even where the installed version refuses the type, as newer ones do with DSA.
const test_keys& host_keys() {
    static test_keys keys = [] {
        test_keys k;
        k.dir = temp_dir("hostkeys");
        k.rsa = k.dir + "/rsa";
        k.dsa = k.dir + "/dsa";
        k.ed25519 = k.dir + "/ed25519";
        run_shell("ssh-keygen -q -t rsa -b 2048 -N '' -f " + k.rsa + " >/dev/null 2>&1");
        run_shell("ssh-keygen -q -t dsa -N '' -f " + k.dsa + " >/dev/null 2>&1");
        run_shell("ssh-keygen -q -t ed25519 -N '' -f " + k.ed25519 + " >/dev/null 2>&1");
        // The pairs point at the members of k, so the loop fills in the paths itself. Only the
        // first element has to name std::pair; the others follow its type.
        for (auto [path, bits] : {std::pair{&k.ecdsa256, "256"}, {&k.ecdsa384, "384"}, {&k.ecdsa521, "521"}}) {
            *path = k.dir + "/ecdsa" + bits;
            run_shell("ssh-keygen -q -t ecdsa -b " + std::string(bits) + " -N '' -f " + *path + " >/dev/null 2>&1");
        }
        return k;
    }();
    return keys;
}

int free_port() { return kvtest::free_port(); }

void server_process::stop() {
    // Guards the calls below: kill() with 0 or -1 would signal the test's own group or every
    // process it may reach.
    if (pid <= 0) return;
    // The group goes first, then the process itself, in case the child has not reached setpgid()
    // yet.
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    // 200 rounds of 10 ms give the server about two seconds to end by itself before SIGKILL.
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // With the pid reset, a second stop() does nothing and cannot hit a new process that got the
    // same number.
    pid = -1;
}

// Connects to the port every 20 ms until it succeeds. On a timeout the process keeps running with
// its pid set, and the caller has to stop it.
bool server_process::wait_listening(int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        // A child that has already exited, for example because the port was taken, ends the wait
        // early. It is reaped by this call, so its pid must not be used again.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The probe is a real connection that is closed at once, so the server sees one client
        // before the test's own.
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        close(fd);
        if (rc == 0) return true;
        usleep(20000);
    }
    return false;
}

namespace {

// A free port may be taken by a parallel test before the server binds it:
// try a few.
template <class F>
bool with_retries(server_process& p, F start) {
    for (int attempt = 0; attempt < 3; attempt++) {
        if (start()) return true;
        // A failed attempt may have left a running process; it must end before the next start
        // overwrites the pid.
        p.stop();
    }
    return false;
}

bool start_sshd_once(server_process& p, const std::vector<std::string>& extra, const std::string& hostkey);
bool start_dropbear_once(server_process& p, const std::string& hostkey, const std::vector<std::string>& args);
bool start_node_once(server_process& p, const std::string& json_config);

}  // namespace

bool start_sshd(server_process& p, const std::vector<std::string>& extra, const std::string& hostkey) {
    return with_retries(p, [&] { return start_sshd_once(p, extra, hostkey); });
}

bool start_dropbear(server_process& p, const std::string& hostkey, const std::vector<std::string>& args) {
    return with_retries(p, [&] { return start_dropbear_once(p, hostkey, args); });
}

bool start_tinysshd(server_process& p, const std::vector<std::string>& extra) {
    // False here means that the programs are not installed, which a retry would not change.
    if (access("/usr/sbin/tinysshd", X_OK) != 0 || access("/usr/bin/tcpserver", X_OK) != 0) return false;
    return with_retries(p, [&] {
        p.dir = temp_dir("tinysshd");
        p.port = free_port();
        p.log = p.dir + "/tinysshd.log";
        if (run_shell("/usr/sbin/tinysshd-makekey " + p.dir + "/keys >/dev/null 2>&1") != 0) return false;
        // tcpserver holds the port and runs tinysshd for each connection, so the pid to stop is
        // that of tcpserver.
        std::vector<std::string> argv = {"/usr/bin/tcpserver", "-HRDl0", "127.0.0.1", std::to_string(p.port),
                                         "/usr/sbin/tinysshd"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        for (const char* a : {"-v", "-x", "sftp=/usr/lib/openssh/sftp-server"}) argv.push_back(a);
        // The key directory is the last argument, after all options.
        argv.push_back(p.dir + "/keys");
        p.pid = spawn(argv, p.log);
        return p.wait_listening(5000);
    });
}

bool start_node_server(server_process& p, const std::string& json_config) {
    std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers";
    // The ssh2 module is installed separately; without it or node there is no server to start.
    if (access((peers + "/node_modules/ssh2").c_str(), F_OK) != 0 || access("/usr/bin/node", X_OK) != 0)
        return false;
    return with_retries(p, [&] { return start_node_once(p, json_config); });
}

namespace {

bool start_sshd_once(server_process& p, const std::vector<std::string>& extra, const std::string& hostkey) {
    // sshd refuses to start without this directory for privilege separation. The result is ignored
    // because it usually exists already.
    mkdir("/run/sshd", 0755);
    p.dir = temp_dir("sshd");
    p.port = free_port();
    p.log = p.dir + "/sshd.log";
    // sshd keeps the first value of an option: the test's lines come first.
    std::string conf;
    for (auto& l : extra) conf += l + "\n";
    conf += "Port " + std::to_string(p.port) + "\nListenAddress 127.0.0.1\n";
    conf += "HostKey " + (hostkey.empty() ? host_keys().rsa : hostkey) + "\n";
    conf += "PidFile " + p.dir + "/sshd.pid\nUsePAM no\nStrictModes no\nSubsystem sftp internal-sftp\n";
    conf += "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPermitRootLogin no\n";
    conf += "LogLevel VERBOSE\n";
    write_file(p.dir + "/sshd_config", conf);
    // With -D sshd stays in the foreground, so p.pid is the server itself and not a launcher that
    // exits. Its log goes to p.log; what it prints before that is open lands in the stderr file.
    p.pid = spawn({"/usr/sbin/sshd", "-D", "-f", p.dir + "/sshd_config", "-E", p.log}, p.dir + "/stderr");
    return p.wait_listening(5000);
}

bool start_dropbear_once(server_process& p, const std::string& hostkey, const std::vector<std::string>& args) {
    p.dir = temp_dir("dropbear");
    p.port = free_port();
    p.log = p.dir + "/dropbear.log";
    // -F keeps dropbear in the foreground and -E sends its messages to stderr, which spawn()
    // directs to the log.
    std::vector<std::string> argv = {"/usr/sbin/dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(p.port),
                                     "-r", hostkey, "-P", p.dir + "/dropbear.pid"};
    argv.insert(argv.end(), args.begin(), args.end());
    p.pid = spawn(argv, p.log);
    return p.wait_listening(5000);
}

bool start_node_once(server_process& p, const std::string& json_config) {
    std::string peers = std::string(KV_SOURCE_DIR) + "/tests/peers";
    p.dir = temp_dir("node");
    p.port = free_port();
    p.log = p.dir + "/node.log";
    write_file(p.dir + "/config.json", json_config);
    // The legacy provider gives node the old algorithms that OpenSSL 3 leaves out by default.
    p.pid = spawn({"/usr/bin/node", "--openssl-legacy-provider", peers + "/ssh2_server.js", std::to_string(p.port),
                   p.dir + "/config.json", host_keys().rsa},
                  p.log);
    return p.wait_listening(10000);
}

}  // namespace

namespace {

// Starts a Python peer that serves one connection (probing it would use that
// up): waits until its port is listed as listening.
bool start_one_shot_python(server_process& p, const char* tag, const std::string& script,
                           std::vector<std::string> args) {
    p.dir = temp_dir(tag);
    p.port = free_port();
    p.log = p.dir + "/" + tag + ".log";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/tests/peers/" + script,
                                     std::to_string(p.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    p.pid = spawn(argv, p.log);
    for (int i = 0; i < 250; i++) {
        // The space after the port keeps 2222 from matching 22220. On failure the process stays in
        // p for stop(); there is no second attempt.
        if (run_shell("ss -ltn 2>/dev/null | grep -q '127.0.0.1:" + std::to_string(p.port) + " '") == 0) return true;
        usleep(20000);
    }
    return false;
}

}  // namespace

bool start_proxy(server_process& p, int server_port, const std::string& mode) {
    return start_one_shot_python(p, "proxy", "corrupt_proxy.py", {std::to_string(server_port), mode});
}

// The script takes both switches as "1" or "0", strict first.
bool start_strict_kex_server(server_process& p, bool strict, bool inject) {
    return start_one_shot_python(p, "strictkex", "strict_kex_server.py", {strict ? "1" : "0", inject ? "1" : "0"});
}

bool start_python_ssh_server(server_process& p, const std::string& script, const std::string& root,
                             const std::string& hostkey, const std::vector<std::string>& args) {
    return with_retries(p, [&] {
        p.dir = temp_dir("pyssh");
        p.port = free_port();
        p.log = p.dir + "/server.log";
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/tests/peers/" + script,
                                         std::to_string(p.port), root, test_user, test_password, hostkey};
        argv.insert(argv.end(), args.begin(), args.end());
        p.pid = spawn(argv, p.log);
        // Python gets 15 seconds, three times what sshd has.
        return p.wait_listening(15000);
    });
}

// Starts an agent on a socket in its own directory. With -D it stays in the foreground, so the pid
// kept here is the agent's own, and the destructor can end it.
bool agent_process::start() {
    dir = temp_dir("agent");
    sock = dir + "/agent.sock";
    pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until it takes connections: the socket's name comes before its listen
    // (ssh-add -l says 2 while it cannot connect, 1 for an empty agent).
    int64_t until = now_ms() + 30000;
    // Status 1 stands for an agent without keys, so this works only before the first add().
    auto listening = [&] { return run_shell("SSH_AUTH_SOCK=" + sock + " ssh-add -l >/dev/null 2>&1") == 1; };
    while (!listening()) {
        // On a timeout the pid stays set, and the destructor still ends the process.
        if (now_ms() >= until) return false;
        usleep(20000);
    }
    return true;
}

// Makes a key with the comment "<type>-comment", loads it and returns its public line, or an empty
// string if the agent did not take it.
std::string agent_process::add(const char* type) {
    std::string f = dir + "/" + type;
    run_shell(std::string("ssh-keygen -q -t ") + type + " -N '' -C " + type + "-comment -f " + f + " >/dev/null 2>&1");
    if (run_shell("SSH_AUTH_SOCK=" + sock + " ssh-add " + f + " >/dev/null 2>&1") != 0) return "";
    return read_file(f + ".pub");
}

agent_process::~agent_process() {
    // The agent is ended and reaped before its directory goes, since its socket lives there. The
    // checks cover an object that was never started.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) run_shell("rm -rf " + dir);
}
