// Many callers on one mount: requests of different callers in flight at
// once, log-off and interrupts that end waits on a stopped server, keep-alive
// while idle, and several connections for open files. A real sshd and kv
// mounts of their own per test (options differ); needs root and /dev/fuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mount_fixture.h"
#include "../support/files.h"
#include "../support/ports.h"
#include "../support/sanitizers.h"

namespace fs = std::filesystem;

namespace {

using kvtest::bin;
using kvtest::peers;
using kvtest::sh;
using steady = std::chrono::steady_clock;

class Concurrent : public kvtest::MountSuite {
protected:
    static void SetUpTestSuite() { start_suite("concurrency-test"); }
    static void TearDownTestSuite() { stop_suite(); }

    void TearDown() override {
        // Whatever a test stopped runs again, so that unmounting can finish.
        resume_sessions();
        for (const fs::path& m : mounts_) sh(bin + "/kv unmount " + m.string());
    }

    // A mount of its own with extra options (";key=value" each).
    fs::path own_mount(const std::string& extra) {
        fs::path at = work / ("mnt-" + std::to_string(mounts_.size()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(at);
        auto r = mount(at, extra);
        EXPECT_EQ(r.status, 0) << r.out;
        mounts_.push_back(at);
        return at / local.filename();
    }

    // Every session of the server stops (or goes on), with TCP up: a server
    // that has stopped answering.
    static std::string sessions_command(const char* sig) {
        return "l=$(cat " + (work / "server/sshd.pid").string() + "); for c in $(pgrep -P $l); do pkill -" + sig +
               " -P $c; kill -" + sig + " $c; done; ";
    }
    static void signal_sessions(const char* sig) { sh(sessions_command(sig)); }
    static void stop_sessions() { signal_sessions("STOP"); }
    static void resume_sessions() { signal_sessions("CONT"); }

    static std::string log_text() {
        std::ifstream in(work / "kvpsftp.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }

    std::vector<fs::path> mounts_;
};

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// Through a relay that adds 400 ms of round trip, eight callers stat eight
// files nobody listed (in eight directories): one at a time that is eight
// round trips and more, side by side about one. A read of a large file
// runs meanwhile.
TEST_F(Concurrent, CallersRequestsAreInFlightTogether) {
    std::string relay_port = std::to_string(kvtest::free_port());
    auto r = sh("/usr/bin/python3 " + std::string(KV_SOURCE_DIR) + "/bench/delay_relay.py " + relay_port + " " + port +
                " 400 > /dev/null 2>&1 & echo $! > " + (work / "relay.pid").string() + "; sleep 0.3; " + peers +
                "/sshd.sh known-host " + (work / "server").string() + " | sed 's/^rsa2@[0-9]*:/rsa2@" + relay_port +
                ":/' >> " + (work / "home/.kvpsftp/sshhostkeys").string());
    ASSERT_EQ(r.status, 0) << r.out;
    // One directory each: the kernel may send one lookup per directory at a time.
    for (int i = 0; i < 8; i++) {
        fs::create_directories(local / ("d" + std::to_string(i)));
        std::ofstream(local / ("d" + std::to_string(i)) / "f") << std::string(i + 1, 'x');
    }
    r = sh("head -c 64000000 /dev/urandom > " + (local / "big").string());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string saved_port = port;
    port = relay_port;
    fs::path slow = own_mount(";keepalive=0");
    port = saved_port;

    r = sh("cd " + slow.string() + " && stat -c %s d0 d1 d2 d3 d4 d5 d6 d7 > /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    sh("(cat " + (slow / "big").string() + " > /dev/null 2>&1 &)");
    sh("sleep 0.5");
    auto t0 = steady::now();
    r = sh("cd " + slow.string() + " && for i in 0 1 2 3 4 5 6 7; do stat -c %s d$i/f > " + work.string() +
           "/s$i.out & done; wait");
    double took = seconds_since(t0);
    EXPECT_LT(took, 2.4) << "eight stats of a round trip each took " << took << " s";
    r = sh("cd " + work.string() + " && for i in 0 1 2 3 4 5 6 7; do cat s$i.out; done | tr '\\n' ' '");
    EXPECT_EQ(r.out, "1 2 3 4 5 6 7 8 ");
    sh("kill $(cat " + (work / "relay.pid").string() + ")");
}

// A read waits on a server whose session is stopped: kvsftp logoff ends the
// wait within a second (the reader goes on over a new connection) and the
// next access connects again.
TEST_F(Concurrent, LogOffEndsWaitsOnAStoppedServer) {
    std::ofstream(local / "small") << "small";
    auto r = sh("head -c 200000000 /dev/zero > " + (local / "big").string());
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path m = own_mount("");
    r = sh("cat " + (m / "small").string() + " && stat -c %s " + (m / "big").string());
    ASSERT_EQ(r.out, "small200000000\n");
    std::string reader_pid = (work / "reader.pid").string();
    // Opened and read from first; the server stops before the rest is read,
    // which no read-ahead holds (on a quiet machine the whole file comes in
    // a moment).
    sh("(exec 3< " + (m / "big").string() + "; head -c 1 <&3 > /dev/null; " + sessions_command("STOP") +
       "exec cat <&3 > /dev/null 2> " + (work / "reader.err").string() + ") > /dev/null 2>&1 & echo $! > " +
       reader_pid);
    // Until cat (the server stopped before it) sleeps in a read (bounded).
    r = sh("p=$(cat " + reader_pid + "); for i in $(seq 200); do case $(ps -o comm=,stat= -p $p) in"
           " cat*[SD]*) exit 0;; ''|*Z*) exit 1;; esac; sleep 0.05; done; exit 1");
    ASSERT_EQ(r.status, 0) << "the read did not wait: " << sh("cat " + (work / "reader.err").string()).out;
    auto t0 = steady::now();
    r = sh(bin + "/kvsftp logoff " + m.parent_path().string());
    double took = seconds_since(t0);
    EXPECT_EQ(r.status, 0) << r.out;
    // A sanitizer build starts kvsftp and serves the log-off several times
    // slower; keep-alive alone would end the wait only after about a minute.
    EXPECT_LT(took, kvtest::sanitized ? 4.0 : 1.5) << "log-off took " << took << " s";
    // The reader's next read may log in again (to sessions not stopped): it
    // ends with the error once the log-off has given it.
    // Gone, or a zombie nobody has reaped yet.
    r = sh("p=$(cat " + reader_pid + "); for i in $(seq 200); do s=$(ps -o stat= -p $p); case \"$s\" in ''|Z*) exit 0;;"
           " esac; sleep 0.05; done; exit 1");
    EXPECT_EQ(r.status, 0) << "the reader still waits after the log-off";
    resume_sessions();
    r = sh("cat " + (m / "small").string());
    EXPECT_EQ(r.out, "small");
}

// A caller interrupted while it waits on a stopped server returns at once;
// the connection is not broken (no second login) and serves on.
TEST_F(Concurrent, InterruptedReadEndsAndTheConnectionGoesOn) {
    std::ofstream(local / "small") << "small";
    auto r = sh("head -c 200000000 /dev/zero > " + (local / "big").string());
    ASSERT_EQ(r.status, 0) << r.out;
    // Keep-alive bounds any wait on the stopped server; the test stays within it.
    fs::path m = own_mount(";keepalive=3;keepalive_max=2;prefetch=0");
    ASSERT_EQ(sh("cat " + (m / "small").string() + " && stat -c %s " + (m / "big").string()).out, "small200000000\n");
    size_t logins = count(log_text(), "Remote working directory is");
    std::string stop = "l=$(cat " + (work / "server/sshd.pid").string() +
                       "); for c in $(pgrep -P $l); do pkill -STOP -P $c; kill -STOP $c; done";
    // A read of the kernel's read-ahead goes out as a background request,
    // which only a fatal signal interrupts; a lookup is interrupted by any.
    struct interrupted_case {
        const char* sig;
        std::string command;
    } cases[] = {
        {"INT", "stat " + (m / "not-looked-up-yet").string()},
        {"KILL", "cat <&3 > /dev/null"},
    };
    for (const auto& c : cases) {
        // Opened first; the read or the lookup is what waits. Timed from
        // the call on (the steps before it are slow on a busy machine).
        r = sh("exec 3< " + (m / "big").string() + " && " + stop + " && t0=$(date +%s.%N) && timeout -s " + c.sig +
               " 1 " + c.command + "; s=$?; echo times $s $t0 $(date +%s.%N)");
        int status = 0;
        double t0 = 0, t1 = 0;
        size_t at = r.out.find("times ");
        ASSERT_NE(at, std::string::npos) << c.sig << ": " << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "times %d %lf %lf", &status, &t0, &t1), 3) << r.out;
        double took = t1 - t0;
        EXPECT_NE(status, 0) << c.sig;
        EXPECT_LT(took, 4.0) << c.sig << ": the interrupted call took " << took << " s";
        resume_sessions();
        r = sh("cat " + (m / "small").string());
        EXPECT_EQ(r.out, "small") << c.sig;
    }
    EXPECT_EQ(count(log_text(), "Remote working directory is"), logins) << log_text();
}

// The same, with the server's sftp-server logging every open and close of a
// handle (to @WORK@/sftp.log).
class Interrupts : public Concurrent {
protected:
    static void SetUpTestSuite() {
        start_suite("interrupt-test", "/usr/lib/openssh/sftp-server -e -l INFO 2>>@WORK@/sftp.log");
    }
    static std::string server_log() {
        std::ifstream in(work / "sftp.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Shell text: until process $p waits in the kernel for kv's answer (bounded).
    static inline const std::string until_waiting =
        "for i in $(seq 200); do case $(cat /proc/$p/wchan 2>/dev/null) in "
        "*request_wait_answer*|*fuse*) break;; esac; sleep 0.05; done; ";
    // A Python writer: opens `file` while the server answers and notes
    // "opened" on its standard error, then waits for the file `go` and runs
    // `then` (with the descriptor in fd). `handler` is its SIGUSR1 handler.
    static std::string writer_script(const fs::path& file, const std::string& go, const std::string& handler,
                                     const std::string& then) {
        return "import os, signal, sys, time; signal.signal(signal.SIGUSR1, " + handler + "); "
               "fd = os.open(\"" + file.string() + "\", os.O_WRONLY | os.O_CREAT, 0o644); "
               "os.write(2, b\"opened\\n\"); "
               "exec(\"while not os.path.exists(\\\"" + go + "\\\"): time.sleep(0.02)\"); " + then;
    }
    // Shell text: until `pid` has waited in the kernel for kv's answer for
    // half a second on end (each of its writes that is queued at once
    // waits a moment only); bounded.
    static std::string until_stalled(const std::string& pid) {
        return "n=0; for i in $(seq 200); do if grep -qs request_wait_answer /proc/" + pid +
               "/wchan; then n=$((n+1)); else n=0; fi; [ $n -ge 5 ] && break; sleep 0.1; done; ";
    }
};

// Open, opendir and readdir wait on a stopped server: a signal ends each at
// once (kv answers EINTR) and the connection serves on; so does an open that
// waits for kv's own lock, held by a listing that waits on the server. The
// OPEN and OPENDIR the server carries out once it runs again bring handles
// nobody takes; each is closed (the server's log shows a close for every
// open).
TEST_F(Interrupts, InterruptedOpenAndListingEndAndLeaveNoHandleOpen) {
    std::ofstream(local / "small") << "small";
    std::ofstream(local / "f") << "f";
    for (const char* d : {"d1", "d2", "d3"}) {
        fs::create_directories(local / d);
        std::ofstream(local / d / "x") << "x";
    }
    // Keep-alive would end the waits after 10 s at the soonest.
    fs::path m = own_mount(";keepalive=5;keepalive_max=2;prefetch=0");
    // Looked up first, so that the open or the listing is what waits.
    auto r = sh("cat " + (m / "small").string() + " && cd " + m.string() + " && stat -c %s f d1 d2 d3 > /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    size_t logins = count(log_text(), "Remote working directory is");
    std::string stop = sessions_command("STOP");
    const std::string python = "/usr/bin/python3 -c 'import os; ";
    struct interrupted_case {
        const char* what;
        std::string before;   // in the same shell first; the server stops after it unless it stops it
        std::string command;  // one simple command, run in the background
        const char* signal;
    } cases[] = {
        {"open", "", "cat " + (m / "f").string(), "TERM"},
        {"opendir", "", "ls " + (m / "d1").string(), "TERM"},
        // Opened before the server stops; the listing's READDIR is what waits.
        {"readdir", "exec 3< " + (m / "d2").string() + "; ", python + "os.listdir(3)'", "TERM"},
        // A READDIR waiting on the server holds kv's lock; the open waits for it.
        {"open behind a waiting listing",
         "exec 3< " + (m / "d3").string() + "; " + stop + python + "os.listdir(3)' > /dev/null 2>&1 & p=$!; " +
             until_waiting,
         "cat " + (m / "f").string(), "TERM"},
    };
    for (const auto& c : cases) {
        std::string before = c.before.find(stop) == std::string::npos ? c.before + stop : c.before;
        r = sh(before + c.command + " > /dev/null 2>&1 & p=$!; " + until_waiting +
               "t0=$(date +%s.%N); kill -" + c.signal + " $p; wait $p; echo $t0 $(date +%s.%N)");
        resume_sessions();
        double t0 = 0, t1 = 0;
        // The last line (the shell may say before it how the job ended).
        std::string times = r.out.substr(r.out.find_last_of('\n', r.out.size() - 2) + 1);
        ASSERT_EQ(std::sscanf(times.c_str(), "%lf %lf", &t0, &t1), 2) << c.what << ": " << r.out;
        EXPECT_LT(t1 - t0, 3.0) << c.what << ": the interrupted call took " << t1 - t0 << " s";
        EXPECT_EQ(sh("cat " + (m / "small").string()).out, "small") << c.what;
    }
    r = sh("cat " + (m / "f").string() + " && ls " + (m / "d1").string() + " " + (m / "d2").string());
    EXPECT_EQ(r.out, "f" + (m / "d1").string() + ":\nx\n\n" + (m / "d2").string() + ":\nx\n");
    EXPECT_EQ(count(log_text(), "Remote working directory is"), logins) << log_text();
    // Every handle the server opened for these names is closed again.
    auto balanced = [&](const std::string& text) {
        auto quoted = [&](const char* name) { return "\"" + (local / name).string() + "\""; };
        bool all = count(text, "open " + quoted("f")) == count(text, "close " + quoted("f"));
        for (const char* d : {"d1", "d2", "d3"})
            all = all && count(text, "opendir " + quoted(d)) == count(text, "closedir " + quoted(d));
        return all;
    };
    // The closes go out as the late replies come in; wait for them, within a bound.
    std::string text = server_log();
    for (int i = 0; i < 100 && !balanced(text); i++) {
        sh("sleep 0.1");
        text = server_log();
    }
    EXPECT_TRUE(balanced(text)) << text;
    EXPECT_GT(count(log_text(), "whose caller gave up on it"), 0u) << log_text();
}

// Writes queue while the server has stopped answering; the fsync (or a
// write, once the queue is full) waits for their answers. A signal ends
// that wait (EINTR) without giving up on them: asked again, it succeeds
// once the server goes on, and the data is all there.
TEST_F(Interrupts, InterruptedFsyncKeepsTheWritesItWaitedFor) {
    fs::path m = own_mount(";keepalive=5;keepalive_max=2");
    ASSERT_EQ(sh("ls " + m.string()).status, 0);
    std::string stop = sessions_command("STOP"), resume = sessions_command("CONT");
    std::string marks = (work / "fsync.marks").string(), go = (work / "fsync.go").string();
    auto until_marked = [&](const char* what) {
        return "for i in $(seq 200); do grep -qs " + std::string(what) + " " + marks + " && break; sleep 0.05; done; ";
    };
    // Opened while the server answers; written once it has stopped. The
    // handler only notes the signal: Python asks again after EINTR.
    std::string script = writer_script(m / "synced", go, "lambda *a: os.write(2, b\"interrupted\\n\")",
                                       "os.write(fd, b\"s\" * 4000000); os.fsync(fd); os.close(fd)");
    auto r = sh("/usr/bin/python3 -c '" + script + "' 2> " + marks + " & p=$!; " + until_marked("opened") + stop +
                "touch " + go + "; " + until_waiting + "kill -USR1 $p; " + until_marked("interrupted") +
                until_waiting + resume + "wait $p; echo status $?; cat " + marks);
    resume_sessions();
    EXPECT_EQ(r.out, "status 0\nopened\ninterrupted\n");
    EXPECT_EQ(fs::file_size(local / "synced"), 4000000u);
}

// Keep-alive runs while nothing is asked: an idle connection to a stopped
// server is found dead within keepalive x (keepalive_max + 1) seconds.
TEST_F(Concurrent, IdleDeadConnectionIsNoticed) {
    std::ofstream(local / "small") << "small";
    fs::path m = own_mount(";keepalive=1;keepalive_max=2");
    ASSERT_EQ(sh("cat " + (m / "small").string()).out, "small");
    size_t before = count(log_text(), "Server not responding");
    stop_sessions();
    auto t0 = steady::now();
    while (count(log_text(), "Server not responding") == before && seconds_since(t0) < 8) sh("sleep 0.1");
    double took = seconds_since(t0);
    EXPECT_GT(count(log_text(), "Server not responding"), before) << log_text();
    EXPECT_LT(took, 4.5);
    resume_sessions();
    EXPECT_EQ(sh("cat " + (m / "small").string()).out, "small");
}

// A signal the caller ignores ends none of its waits. A child of the main
// thread exits while that thread blocks SIGCHLD: the signal goes to the
// other thread, which waits in a stat on a stopped server, and the kernel
// asks kv to interrupt the stat; the thread drops the signal on its way
// out, so the stat must not fail with EINTR but answer once the server
// goes on.
TEST_F(Concurrent, IgnoredSignalEndsNoWait) {
    std::ofstream(local / "small") << "small";
    std::ofstream(local / "f") << "f";
    fs::path m = own_mount(";keepalive=0;prefetch=0");
    ASSERT_EQ(sh("cat " + (m / "small").string()).out, "small");
    sigset_t chld, before;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, &before), 0);
    stop_sessions();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int rc = -1, err = 0;
    std::thread waiter([&] {
        pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
        tid = gettid();
        struct stat st;
        rc = stat((m / "f").c_str(), &st);
        err = errno;
        done = true;
    });
    // Until the stat waits in the kernel for kv's answer (bounded).
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string wchan = tid ? kvtest::read_file("/proc/self/task/" + std::to_string(tid) + "/wchan") : "";
        waiting = wchan.find("request_wait_answer") != std::string::npos || wchan.find("fuse") != std::string::npos;
    }
    EXPECT_TRUE(waiting) << "the stat did not wait on the stopped server";
    pid_t child = fork();
    if (child == 0) _exit(0);
    EXPECT_TRUE(child > 0 && waitpid(child, nullptr, 0) == child);
    // The waiting thread has the signal (the process's pending set holds it).
    std::string status = kvtest::read_file("/proc/self/status");
    size_t at = status.find("ShdPnd:");
    unsigned long long shared = at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 16);
    EXPECT_TRUE(shared & (1ull << (SIGCHLD - 1))) << status;
    // A wrongly interrupted stat ends within moments; a sound one waits.
    for (int i = 0; i < 40 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the stat ended on the stopped server: " << strerror(err);
    resume_sessions();
    waiter.join();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(rc, 0) << strerror(err);
}

// A change of a name or of attributes waits on a server that has stopped
// answering: a stat of a file elsewhere, known from a listing, answers
// meanwhile, and the change completes, shown at once, once the server goes
// on. Names are looked up by kv each time; attributes and listings last.
TEST_F(Concurrent, ChangesWaitingOnTheServerHoldUpNoOtherCaller) {
    fs::create_directories(local / "quiet");
    std::ofstream(local / "quiet/seen") << "12345";
    fs::path m = own_mount(";keepalive=0;prefetch=0;entry_timeout=0;attr_timeout=600;dir_timeout=600");
    struct change_case {
        const char* name;
        const char* command;  // in the mount's busy/
        const char* check;    // after it, run in the mount's busy/ and in the server's
    } cases[] = {
        {"mkdir", "mkdir newdir", "test -d newdir"},
        {"create", "touch newfile", "test -f newfile"},
        {"symlink", "ln -s seen sym", "test \"$(readlink sym)\" = seen"},
        // (Not -ef: with entry_timeout=0 the kernel may forget the node,
        // and the two names' link, between the change and the check.)
        {"link", "ln target hard", "test \"$(cat hard)\" = target"},
        {"chmod", "chmod 600 target", "test \"$(stat -c %a target)\" = 600"},
        {"truncate", "truncate -s 3 target", "test \"$(stat -c %s target)\" = 3"},
        {"unlink", "rm gone", "! test -e gone"},
        {"rmdir", "rmdir emptydir", "! test -e emptydir"},
        {"rename", "mv old new", "! test -e old && test \"$(cat new)\" = old"},
    };
    fs::create_directories(local / "busy/emptydir");
    for (const char* f : {"target", "gone", "old"}) std::ofstream(local / "busy" / f) << f;
    std::string busy = (m / "busy").string(), done = (work / "change.done").string(),
                stat = (work / "stat.out").string();
    for (const auto& c : cases) {
        // Listed, so that neither the stat nor the change's own lookups need the server.
        auto r = sh("ls " + m.parent_path().string() + " " + m.string() + " " + (m / "quiet").string() + " " + busy +
                    " > /dev/null && stat -c %s " + (m / "quiet/seen").string());
        ASSERT_EQ(r.out, "5\n") << c.name;
        fs::remove(done);
        fs::remove(stat);
        stop_sessions();
        sh("(cd " + busy + " && " + c.command + "; echo $? > " + done + ") > /dev/null 2>&1 &");
        // Under way: the change's process waits in the kernel for kv's reply.
        sh("for i in $(seq 50); do p=$(pgrep -n -f '^" + std::string(c.command) +
           "$'); [ -n \"$p\" ] && grep -qE 'fuse|request_wait' /proc/$p/wchan 2>/dev/null && exit 0; sleep 0.1; done; exit 1");
        sh("(stat -c %s " + (m / "quiet/seen").string() + " > " + stat + ".part; mv " + stat + ".part " + stat +
           ") > /dev/null 2>&1 &");
        auto wait_for = [](const std::string& file) {
            return sh("for i in $(seq 200); do [ -s " + file + " ] && exec cat " + file + "; sleep 0.05; done; echo none")
                .out;
        };
        // The stat ends first: the change is still waiting when it has.
        std::string seen = wait_for(stat);
        bool pending = !fs::exists(done);
        resume_sessions();
        EXPECT_EQ(seen, "5\n") << c.name << ": the stat waited for the change";
        EXPECT_TRUE(pending) << c.name << ": the change did not wait on the stopped server";
        EXPECT_EQ(wait_for(done), "0\n") << c.name;
        EXPECT_EQ(wait_for(stat), "5\n") << c.name;
        EXPECT_EQ(sh("cd " + busy + " && " + c.check).status, 0) << c.name << " through the mount";
        EXPECT_EQ(sh("cd " + (local / "busy").string() + " && " + c.check).status, 0) << c.name << " on the server";
    }
}

// max_conns=4: four readers of four files at once, over four logins.
TEST_F(Concurrent, FourConnectionsForFourReaders) {
    auto r = sh("cd " + local.string() + " && for i in 1 2 3 4; do head -c $((20000000 + i * 4099)) /dev/urandom > r$i;"
                " done");
    ASSERT_EQ(r.status, 0) << r.out;
    size_t before = count(log_text(), "Remote working directory is");
    fs::path m = own_mount(";max_conns=4");
    r = sh("cd " + m.string() + " && for i in 1 2 3 4; do cat r$i > " + work.string() + "/copy$i & done; wait;"
           " for i in 1 2 3 4; do cmp r$i " + work.string() + "/copy$i || exit 1; done");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(log_text(), "Remote working directory is") - before, 4u) << log_text();
    // A log-off ends every connection; the next reads log in again.
    r = sh(bin + "/kvsftp logoff " + m.parent_path().string());
    EXPECT_EQ(r.status, 0) << r.out;
    r = sh("cmp " + (m / "r1").string() + " " + (local / "r1").string());
    EXPECT_EQ(r.status, 0) << r.out;
}

// kv's memory while many files move at once, over data channels, in waves
// that make FUSE start and end threads: the mount's read-ahead and
// write-behind limits and a bounded rest. A megabyte read buffer kept by
// every thread, and the heap arenas of threads that had ended, took kv past
// 118 MB here, growing with each wave.
TEST_F(Concurrent, ManyTransfersStayWithinTheMountsMemory) {
    if (kvtest::sanitized) GTEST_SKIP() << "a sanitizer's own memory is no measure of kv's";
    constexpr int readers = 24, writers = 12, waves = 4;
    auto r = sh("cd " + local.string() + " && for i in $(seq " + std::to_string(readers) +
                "); do head -c $((6 << 20)) /dev/urandom > r$i; done");
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path m = own_mount(";readahead_mount=8m;writebehind_mount=8m;channels=2");
    std::string kv_pid = sh("pgrep -f 'kv mount sftp " + m.parent_path().string() + " '").out;
    ASSERT_FALSE(kv_pid.empty());
    kv_pid.erase(kv_pid.find_first_of("\n"));
    for (int wave = 0; wave < waves; wave++) {
        std::string w = std::to_string(wave);
        r = sh("cd " + m.string() + " && for i in $(seq " + std::to_string(readers) +
               "); do (dd if=r$i bs=1M status=none | cmp -s - " + local.string() + "/r$i || echo differs r$i) & done; "
               "for i in $(seq " + std::to_string(writers) + "); do dd if=" + local.string() +
               "/r$i of=w" + w + "-$i bs=1M count=4 status=none & done; wait; "
               "for i in $(seq " + std::to_string(writers) + "); do cmp -n $((4 << 20)) " + local.string() +
               "/r$i w" + w + "-$i || exit 1; done");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "") << "wave " << wave;
    }
    // 8 MiB each way, and the rest: the reply and read-buffer pools, the
    // threads, the code.
    std::string hwm = sh("awk '/VmHWM/ {print $2}' /proc/" + kv_pid + "/status").out;
    ASSERT_FALSE(hwm.empty());
    EXPECT_LE(std::stol(hwm), 80 * 1024) << "kv's peak resident memory, KiB";
    EXPECT_NE(count(log_text(), "SFTP channels: 3"), 0u) << "the files' data went on no data channel";
}

}  // namespace

// Each request waiting on the server keeps a FUSE thread. Fourteen lookups
// wait on a stopped server (more than libfuse's own cap of ten threads):
// a listing kv answers from its cache still answers, and a caller with a
// handler for the signal that interrupts its lookup is answered EINTR, as
// the INTERRUPT is read at once.
TEST_F(Interrupts, ManyWaitingCallersLeaveTheMountServing) {
    constexpr int waiting = 14;
    for (int i = 0; i <= waiting; i++) {
        fs::create_directories(local / ("d" + std::to_string(i)));
        std::ofstream(local / ("d" + std::to_string(i)) / "f") << "f";
    }
    // Keep-alive would end the waits after 10 s at the soonest.
    fs::path m = own_mount(";keepalive=5;keepalive_max=2;prefetch=0;dir_timeout=600");
    auto r = sh("ls " + m.string() + " > /dev/null && cd " + m.string() + " && stat -c %n d* > /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string lookups;
    for (int i = 0; i < waiting; i++)
        lookups += "stat " + (m / ("d" + std::to_string(i)) / "f").string() + " > /dev/null 2>&1 & q=\"$q $!\"; ";
    // Its handler ends it: Python asks again after an EINTR otherwise.
    std::string victim = "/usr/bin/python3 -c 'import os, signal, sys; "
                         "signal.signal(signal.SIGUSR1, lambda *a: sys.exit(3)); os.stat(\"" +
                         (m / ("d" + std::to_string(waiting)) / "f").string() + "\")' > /dev/null 2>&1 & p=$!; ";
    r = sh(sessions_command("STOP") + lookups +
           "for i in $(seq 200); do n=0; for w in $q; do grep -qs request_wait_answer /proc/$w/wchan && n=$((n+1));"
           " done; [ $n -ge " + std::to_string(waiting) + " ] && break; sleep 0.05; done; "
           "t0=$(date +%s.%N); ls " + m.string() + " > /dev/null; t1=$(date +%s.%N); " + victim + until_waiting +
           "t2=$(date +%s.%N); kill -USR1 $p; wait $p; s=$?; echo times $s $t0 $t1 $t2 $(date +%s.%N); " +
           sessions_command("CONT") + "wait");
    resume_sessions();
    int status = -1;
    double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    size_t at = r.out.find("times ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "times %d %lf %lf %lf %lf", &status, &t0, &t1, &t2, &t3), 5) << r.out;
    EXPECT_LT(t1 - t0, 3.0) << "the listing from the cache took " << t1 - t0 << " s";
    EXPECT_EQ(status, 3) << "the interrupted lookup did not end by its handler";
    EXPECT_LT(t3 - t2, 3.0) << "the interrupted lookup took " << t3 - t2 << " s";
    EXPECT_EQ(sh("cat " + (m / "d0/f").string()).out, "f");
}

// A write waits for room on a stopped server and holds its file's pipeline
// meanwhile; a stat of the file waits behind it to settle the file's writes.
// A signal ends that wait (EINTR, the handler ends the caller), and the
// writer carries on once the server runs again, nothing of it lost.
TEST_F(Interrupts, WaitForABusyFileEndsOnASignal) {
    // Keep-alive must not end the stopped session while a loaded machine
    // runs the shell steps: the signal alone is to end the wait.
    fs::path m = own_mount(";keepalive=30;keepalive_max=2");
    ASSERT_EQ(sh("ls " + m.string()).status, 0);
    std::string file = (m / "busy").string();
    std::string victim = "/usr/bin/python3 -c 'import os, signal, sys; "
                         "signal.signal(signal.SIGUSR1, lambda *a: sys.exit(3)); os.stat(\"" + file + "\")' > /dev/null 2>&1 & p=$!; ";
    // Past the write-behind limit (8 MiB) the writer waits for replies.
    // Opened before the server stops.
    auto r = sh("exec 4> " + file + "; " + sessions_command("STOP") +
                "dd if=/dev/zero bs=1M count=48 >&4 2> /dev/null & w=$!; exec 4>&-; " +
                until_stalled("$w") +
                victim + until_waiting + "t0=$(date +%s.%N); kill -USR1 $p; wait $p; s=$?; "
                "echo times $s $t0 $(date +%s.%N); " + sessions_command("CONT") + "wait $w; echo writer $?");
    resume_sessions();
    int status = -1, writer = -1;
    double t0 = 0, t1 = 0;
    size_t at = r.out.find("times ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "times %d %lf %lf\nwriter %d", &status, &t0, &t1, &writer), 4) << r.out;
    EXPECT_EQ(status, 3) << "the stat did not end by its handler";
    EXPECT_LT(t1 - t0, 3.0) << "the interrupted stat took " << t1 - t0 << " s";
    EXPECT_EQ(writer, 0);
    EXPECT_EQ(fs::file_size(local / "busy"), 48u << 20);
}

// Past the mount's write-behind (writebehind_mount) a write waits for the
// replies of its file's earlier writes. Interrupted there, it ends (EINTR);
// kv does not spin on the wait that now ends at once, holding the lock the
// owner needs to take the replies in.
TEST_F(Interrupts, WriteWaitingForTheMountsWriteBehindEndsOnASignal) {
    fs::path m = own_mount(";keepalive=5;keepalive_max=2;writebehind_mount=4m");
    ASSERT_EQ(sh("ls " + m.string()).status, 0);
    // Asked now: once callers hang on the mount, so may a look through /proc.
    std::string kv_pid = sh("pgrep -f 'kv mount sftp " + m.parent_path().string() + " '").out;
    std::string go = (work / "write.go").string(), marks = (work / "write.marks").string();
    // Started (and the file opened) while the server answers: Python's own
    // start asks about its descriptors.
    // The handler notes that the write returned; the exit then waits for
    // the close to flush what was queued, until the server runs again.
    std::string script = writer_script(m / "w", go, "lambda *a: (os.write(2, b\"interrupted\\n\"), sys.exit(3))",
                                       "os.write(fd, b\"w\" * 16000000)");
    auto until_marked = [&](const char* what) {
        return "for i in $(seq 100); do grep -qs " + std::string(what) + " " + marks + " && break; sleep 0.05; done; ";
    };
    auto r = sh("/usr/bin/python3 -c '" + script + "' > /dev/null 2> " + marks + " & p=$!; " + until_marked("opened") +
                sessions_command("STOP") + "touch " + go + "; " + until_stalled("$p") +
                "t0=$(date +%s.%N); kill -USR1 $p; " + until_marked("interrupted") + "t1=$(date +%s.%N); " +
                "if grep -qs interrupted " + marks + "; then " + sessions_command("CONT") +
                "wait $p; echo times $? $t0 $t1; else echo still waiting; fi");
    resume_sessions();
    if (r.out.find("still waiting") != std::string::npos) {
        // Spinning kv: neither the writer nor the mount can end until it is gone.
        sh("kill -9 " + kv_pid);
        FAIL() << "the interrupted write did not end: " << r.out;
    }
    int status = -1;
    double t0 = 0, t1 = 0;
    size_t at = r.out.find("times ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "times %d %lf %lf", &status, &t0, &t1), 3) << r.out;
    EXPECT_EQ(status, 3) << "the write did not end by its handler";
    EXPECT_LT(t1 - t0, 3.0) << "the interrupted write took " << t1 - t0 << " s";
    std::ofstream(local / "after") << "after";
    EXPECT_EQ(sh("cat " + (m / "after").string()).out, "after");
}


// The server behind a proxy that holds each rename until the file
// rename.go of the suite's directory exists, rename.go.held meanwhile
// (tests/peers/hold_rename.py).
class HeldRenames : public Interrupts {
protected:
    static void SetUpTestSuite() {
        start_suite("held-rename-test",
                    "/usr/bin/python3 " + peers + "/hold_rename.py @WORK@/rename.go /usr/lib/openssh/sftp-server");
    }
};

// A rename whose caller is interrupted (EINTR) while the server holds it,
// and which the server carries out afterwards. A file open under the old
// name follows it, as after any rename: opened again by its path once the
// connection is gone, it reads on from the new name. Either the reply comes
// while the connection lasts, or the connection ends first (a log-off) and
// the server's two paths on the next one say what was done.
TEST_F(HeldRenames, RenameCarriedOutAfterItsCallerGaveUpMovesItsOpenFiles) {
    const std::string go = (work / "rename.go").string();
    std::string data;
    for (int i = 0; data.size() < 300000; i++) data += std::to_string(i) + ",";
    struct rename_case {
        const char* what;
        std::string given_up;  // once the caller gave up, before the server renames it
        std::string renamed;   // once it did
        const char* logged;
    };
    const rename_case cases[] = {
        // A round trip behind the rename's reply, then the connection cut.
        {"its reply comes", "", "stat " + remote.string() + " > /dev/null; " + sessions_command("KILL"),
         "the server carried out it after its caller gave up"},
        {"its connection ends first", bin + "/kvsftp logoff " + remote.string() + "; ", "",
         "its reply went with the connection; the server holds it renamed"},
    };
    for (size_t k = 0; k < std::size(cases); k++) {
        const rename_case& c = cases[k];
        SCOPED_TRACE(c.what);
        fs::remove(go);
        const std::string from = "a" + std::to_string(k), to = "b" + std::to_string(k);
        std::ofstream(local / from) << data;
        int fd = open((remote / from).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        std::string got(data.size(), 0);
        ASSERT_EQ(pread(fd, got.data(), 1000, 0), 1000);
        auto r = sh("/usr/bin/python3 -c 'import os, signal, sys; "
                    "signal.signal(signal.SIGUSR1, lambda *a: sys.exit(3)); os.rename(\"" + (remote / from).string() +
                    "\", \"" + (remote / to).string() + "\")' > /dev/null 2>&1 & p=$!; " +
                    "for i in $(seq 200); do [ -e " + go + ".held ] && break; sleep 0.05; done; " +
                    "kill -USR1 $p; wait $p; echo status $?; " + c.given_up + "touch " + go);
        EXPECT_NE(r.out.find("status 3"), std::string::npos) << "the rename did not end by its handler: " << r.out;
        for (int i = 0; i < 100 && fs::exists(local / from); i++) sh("sleep 0.1");
        ASSERT_TRUE(fs::exists(local / to) && !fs::exists(local / from)) << "the server did not rename it";
        if (!c.renamed.empty()) sh(c.renamed);
        size_t n = 1000;
        for (ssize_t more; n < data.size() && (more = pread(fd, got.data() + n, data.size() - n, off_t(n))) > 0;)
            n += size_t(more);
        EXPECT_EQ(n, data.size()) << strerror(errno);
        EXPECT_TRUE(got == data);
        close(fd);
        EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
}
