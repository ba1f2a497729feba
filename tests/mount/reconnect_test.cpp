// A kv mount when its connection fails under it: the sshd session process
// stopped with the TCP connection up, the connection cut, the server
// restarted, its host key changed. Every wait ends within keepalive x
// (max + 1) seconds plus a reconnect, the first access after a drop
// succeeds, open files go on where that is sound and fail with EIO where a
// write may be lost. Real sshd, real FUSE mount; needs root and /dev/fuse.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mount_fixture.h"

// Descriptors of the mount are opened O_CLOEXEC: a shell the test starts must
// not hold (and flush at its exit) a file of the mount.
namespace fs = std::filesystem;

namespace {

using kvtest::bin;
using kvtest::peers;
using kvtest::sh;
using clock_type = std::chrono::steady_clock;

// keepalive=1, keepalive_max=2: a silent server is given up after 3 s; a
// new connection and the repeated request take well under 3 s more.
constexpr auto bound = std::chrono::seconds(3 + 4);

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 23);
    }
    return s;
}

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Reads n bytes at off; "" on failure with errno kept.
std::string pread_all(int fd, size_t n, off_t off) {
    std::string s(n, 0);
    size_t got = 0;
    while (got < n) {
        ssize_t k = pread(fd, s.data() + got, n - got, off + off_t(got));
        if (k < 0) return {};
        if (k == 0) break;
        got += size_t(k);
    }
    s.resize(got);
    return s;
}

class Reconnect : public kvtest::MountSuite {
protected:
    // No caches: every access below reaches the server and meets the fault.
    static void SetUpTestSuite() {
        start_suite("reconnect-test", "internal-sftp",
                    ";keepalive=1;keepalive_max=2;dir_timeout=0;attr_timeout=0;entry_timeout=0");
    }
    static void TearDownTestSuite() {
        sessions("-CONT");
        stop_suite();
    }

    static std::string server() { return (work / "server").string(); }
    static std::string listener() {
        std::string pid = sh("cat " + server() + "/sshd.pid 2>/dev/null").out;
        return pid.substr(0, pid.find('\n'));
    }

    // Sends a signal to every process of the server's connections (not the
    // listener): the monitor of each connection and its session child.
    static std::string session_pids() {
        return sh("for c in $(pgrep -P $(cat " + server() + "/sshd.pid)); do echo $c; pgrep -P $c; done").out;
    }
    static void sessions(const std::string& signal, const std::string& pids = session_pids()) {
        if (work.empty()) return;
        std::string list = pids;
        for (char& c : list)
            if (c == '\n') c = ' ';
        if (list.find_first_not_of(' ') != std::string::npos) sh("kill " + signal + " " + list);
    }
    // Stopped processes are ended, so that the next case starts from a fresh
    // connection.
    static void end_stopped_sessions() {
        // Only the stopped ones: a connection made since stays (its owner
        // thread would notice the kill at once).
        std::string stopped = sh("for p in " + [] {
                         std::string l = session_pids();
                         for (char& c : l)
                             if (c == '\n') c = ' ';
                         return l;
                     }() + "; do case $(ps -o stat= -p $p) in T*) echo $p;; esac; done").out;
        sessions("-KILL", stopped);
        sh("sleep 0.2");
    }
    // The listener and every connection: a server that is gone.
    static void stop_server() {
        // The listener first: a reconnect in between must find nobody.
        std::string pids = session_pids();
        sh("kill " + listener() + "; rm -f " + server() + "/sshd.pid");
        sessions("-KILL", pids);
        sh("sleep 0.3");
    }
    static void drop_connection() {
        sessions("-KILL");
        // The mount notices the closed connection when it next reads it.
        sh("sleep 0.3");
    }
    std::string log() const { return sh("cat " + (work / "kvpsftp.log").string()).out; }
    std::string state() const {
        // Other mounts of the machine are listed too: this suite's own entry.
        auto r = sh(bin + "/kv list --json");
        size_t at = r.out.find("\"mount\": \"" + mnt.string() + "\"");
        if (at != std::string::npos) at = r.out.find("\"state\": \"", at);
        return at == std::string::npos ? r.out : r.out.substr(at + 10, r.out.find('"', at + 10) - at - 10);
    }

    // Writes in flight when the server stops: fsync and close say EIO, the
    // failure stays, and the file holds what was answered before. `first`
    // passes the first stripe, so that the file is open on a data channel
    // too and `second` goes out at once, not waiting for an OPEN there.
    void writes_in_flight_fail(const std::string& name, const std::string& first, const std::string& second) {
        int u = open((remote / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(u, 0) << strerror(errno);
        ASSERT_EQ(write(u, first.data(), first.size()), ssize_t(first.size()));
        ASSERT_EQ(fsync(u), 0);
        sessions("-STOP");
        auto t = clock_type::now();
        ssize_t n = write(u, second.data(), second.size());  // queued: not yet on the server
        int fsync_rc = fsync(u);
        int fsync_errno = errno;
        EXPECT_LT(seconds_since(t), std::chrono::duration<double>(bound).count());
        if (n >= 0) {
            EXPECT_EQ(fsync_rc, -1);
            EXPECT_EQ(fsync_errno, EIO) << strerror(fsync_errno);
        } else {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(write(u, "x", 1), -1);  // the file's failure stays
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(close(u), -1);
        EXPECT_EQ(errno, EIO);
        end_stopped_sessions();
        EXPECT_EQ(read_local(name).substr(0, first.size()), first);
    }
    // Reads `name`, which holds `data`: its first `before` bytes, then the
    // rest with the server's sessions stopped. Every byte, and with `timed`
    // within the bound (for a rest that takes no time to read).
    void read_across_a_stop(const std::string& name, const std::string& data, size_t before, bool timed = true) {
        int fd = open((remote / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(pread_all(fd, before, 0), data.substr(0, before));
        sessions("-STOP");
        auto t = clock_type::now();
        std::string rest = pread_all(fd, data.size() - before, off_t(before));
        if (timed) EXPECT_LT(seconds_since(t), std::chrono::duration<double>(bound).count());
        EXPECT_TRUE(rest == data.substr(before)) << "read " << rest.size() << " bytes: " << strerror(errno);
        // A short read would have made the kernel take the file for shorter.
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, off_t(data.size()));
        close(fd);
    }
    void write_local(const std::string& name, const std::string& data) {
        std::ofstream(local / name, std::ios::binary) << data;
    }
    std::string read_local(const std::string& name) {
        std::ifstream in(local / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::set<std::string> list_names(DIR* d, size_t at_most, bool* duplicate) {
    std::set<std::string> names;
    for (size_t i = 0; i < at_most; i++) {
        dirent* e = readdir(d);
        if (!e) break;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!names.insert(e->d_name).second) *duplicate = true;
    }
    return names;
}

// The server's session stopped with the TCP connection up, in the middle of
// a read, of a listing and while idle: each wait ends within the bound and
// the request is answered on a new connection.
TEST_F(Reconnect, StoppedServerEndsEveryWaitInTime) {
    const std::string data = pattern(8 << 20, 1);
    write_local("big", data);
    fs::create_directories(local / "many");
    std::set<std::string> all;
    for (int i = 0; i < 1500; i++) {
        std::string n = "entry-" + std::to_string(i) + std::string(20, 'x');
        std::ofstream(local / "many" / n) << i;
        all.insert(n);
    }
    struct fault_case {
        const char* name;
        std::function<void()> run;
    };
    const fault_case cases[] = {
        {"during a read", [&] { read_across_a_stop("big", data, 1 << 20); }},
        {"during a listing",
         [&] {
             DIR* d = opendir((remote / "many").c_str());
             ASSERT_TRUE(d) << strerror(errno);
             bool duplicate = false;
             std::set<std::string> seen = list_names(d, 200, &duplicate);
             sessions("-STOP");
             auto t = clock_type::now();
             std::set<std::string> more = list_names(d, 100000, &duplicate);
             EXPECT_LT(seconds_since(t), std::chrono::duration<double>(bound).count());
             for (const std::string& n : more) duplicate |= !seen.insert(n).second;
             closedir(d);
             EXPECT_FALSE(duplicate);
             EXPECT_EQ(seen.size(), all.size());
             EXPECT_TRUE(seen == all);
         }},
        {"while idle",
         [&] {
             sessions("-STOP");
             sh("sleep 1");
             write_local("made-while-stopped", "fresh");
             auto t = clock_type::now();
             struct stat st;
             EXPECT_EQ(stat((remote / "made-while-stopped").c_str(), &st), 0) << strerror(errno);
             EXPECT_LT(seconds_since(t), std::chrono::duration<double>(bound).count());
             EXPECT_EQ(st.st_size, 5);
         }},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        end_stopped_sessions();
        EXPECT_EQ(state(), "connected");
    }
    EXPECT_NE(log().find("keep-alive requests unanswered"), std::string::npos) << log();
}

// A cut connection: the first access after it succeeds, each time, whatever
// it is.
TEST_F(Reconnect, FirstAccessAfterADropSucceeds) {
    write_local("f", "contents");
    // @F: a file the server holds; @N: a name the mount has not asked for
    // yet, so that no attribute cache answers in its place.
    const char* commands[] = {"cat @F", "stat -c %s @N", "ls @N.d", "head -c 3 @F", "cat @N", "ls -l @N.d"};
    // Made before the first access: a listing the mount keeps holds them.
    for (int i = 0; i < int(std::size(commands)); i++) {
        write_local("new-" + std::to_string(i), "x");
        fs::create_directories(local / ("new-" + std::to_string(i) + ".d"));
    }
    int round = 0;
    for (const char* c : commands) {
        SCOPED_TRACE(c);
        drop_connection();
        std::string fresh = "new-" + std::to_string(round++);
        std::string cmd = c;
        if (size_t at = cmd.find("@F"); at != std::string::npos) cmd.replace(at, 2, (remote / "f").string());
        if (size_t at = cmd.find("@N"); at != std::string::npos) cmd.replace(at, 2, (remote / fresh).string());
        auto t = clock_type::now();
        auto r = sh(cmd);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_LT(seconds_since(t), std::chrono::duration<double>(bound).count());
    }
}

// Files open across a cut connection: readers go on at their offsets with
// the right data, a writer whose writes were all answered goes on, a writer
// with writes in flight gets EIO (never a silent hole), a file removed
// meanwhile cannot be found again.
TEST_F(Reconnect, OpenFilesAcrossADrop) {
    const std::string a = pattern(3 << 20, 2), b = pattern(200000, 3);
    write_local("a", a);
    write_local("b", b);
    write_local("gone", "soon removed");
    int ra = open((remote / "a").c_str(), O_RDONLY | O_CLOEXEC), rb = open((remote / "b").c_str(), O_RDONLY | O_CLOEXEC);
    int gone = open((remote / "gone").c_str(), O_RDONLY | O_CLOEXEC);
    int w = open((remote / "w").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(ra >= 0 && rb >= 0 && gone >= 0 && w >= 0) << strerror(errno);
    ASSERT_EQ(pread_all(ra, 1 << 20, 0), a.substr(0, 1 << 20));
    ASSERT_EQ(pread_all(rb, 1000, 0), b.substr(0, 1000));
    const std::string first = pattern(1 << 20, 4), second = pattern(1 << 20, 5);
    ASSERT_EQ(write(w, first.data(), first.size()), ssize_t(first.size()));
    ASSERT_EQ(fsync(w), 0);  // every write answered
    ASSERT_EQ(unlink((remote / "gone").c_str()), 0);

    drop_connection();
    EXPECT_EQ(pread_all(ra, a.size() - (1 << 20), 1 << 20), a.substr(1 << 20));
    EXPECT_EQ(pread_all(rb, b.size() - 1000, 1000), b.substr(1000));
    EXPECT_EQ(pread_all(ra, 4096, 0), a.substr(0, 4096));  // and back to the start
    ASSERT_EQ(write(w, second.data(), second.size()), ssize_t(second.size()));
    EXPECT_EQ(fsync(w), 0) << strerror(errno);
    EXPECT_EQ(close(w), 0);
    EXPECT_TRUE(read_local("w") == first + second);
    char c;
    EXPECT_EQ(pread(gone, &c, 1, 0), -1);
    EXPECT_EQ(errno, EIO);
    close(gone);
    EXPECT_NE(log().find("cannot open it again on the new connection: it was removed"), std::string::npos);

    writes_in_flight_fail("u", first + second, second);
    // Readers go on after that as well.
    EXPECT_EQ(pread_all(ra, 4096, 8192), a.substr(8192, 4096));
    EXPECT_NE(log().find("unanswered when the connection ended"), std::string::npos);
    close(ra);
    close(rb);
}

// A log-off with files open: they go on at the next access, on the new
// connection.
TEST_F(Reconnect, LogOffWithOpenFiles) {
    const std::string a = pattern(500000, 6);
    write_local("a", a);
    int fd = open((remote / "a").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pread_all(fd, 1000, 0), a.substr(0, 1000));
    auto r = sh(bin + "/kvsftp logoff " + remote.string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(pread_all(fd, a.size() - 1000, 1000), a.substr(1000));
    EXPECT_EQ(pwrite(fd, "HEAD", 4, 0), 4);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_local("a"), "HEAD" + a.substr(4));
    EXPECT_EQ(state(), "connected");
}

// The server itself gone: an access fails at once, with ENOTCONN; once it is
// back the next access reconnects and open files go on. While a reconnect
// waits for a server that does not answer, kv list says so.
TEST_F(Reconnect, ServerRestartedAndReconnectingState) {
    // Large enough that the reads below are beyond any read-ahead, so the
    // kernel's cache cannot answer them.
    const std::string a = pattern(32 << 20, 7);
    write_local("a", a);
    int fd = open((remote / "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread_all(fd, 1000, 0), a.substr(0, 1000));
    stop_server();
    auto t = clock_type::now();
    char c;
    EXPECT_EQ(pread(fd, &c, 1, 30 << 20), -1);
    EXPECT_EQ(errno, ENOTCONN);
    struct stat st;
    EXPECT_NE(stat((remote / "absent").c_str(), &st), 0);
    EXPECT_LT(seconds_since(t), std::chrono::duration<double>(bound).count());
    EXPECT_EQ(state(), "logged off");

    std::string s = server();
    ASSERT_EQ(sh("/usr/sbin/sshd -f " + s + "/sshd_config -E " + s + "/sshd.log").status, 0);
    for (int i = 0; i < 50 && listener().empty(); i++) sh("sleep 0.1");
    EXPECT_TRUE(pread_all(fd, a.size() - 1000, 1000) == a.substr(1000));
    EXPECT_EQ(state(), "connected");

    // The listener stopped: the reconnect waits (up to the mount's time-out),
    // and kv list answers meanwhile.
    sh("kill -STOP " + listener());
    drop_connection();
    write_local("b", "second file");
    std::thread reader([&] {
        int b = open((remote / "b").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(b, 0) << strerror(errno);
        EXPECT_EQ(pread_all(b, 100, 0), "second file");
        close(b);
    });
    std::string seen;
    for (int i = 0; i < 100 && seen != "reconnecting"; i++, sh("sleep 0.05")) seen = state();
    EXPECT_EQ(seen, "reconnecting");
    sh("kill -CONT " + listener());
    reader.join();
    EXPECT_EQ(state(), "connected");
    close(fd);
}

// A server that shows another host key when the mount connects again: the
// reconnect stops at the changed-key question nobody can answer here, the
// operations fail with EACCES and the log says why; nothing is accepted.
TEST_F(Reconnect, ChangedHostKeyStopsTheReconnect) {
    write_local("f", "data");
    int fd = open((remote / "f").c_str(), O_RDONLY | O_CLOEXEC);  // not read: no cache answers for it
    ASSERT_GE(fd, 0);
    std::string s = server();
    std::string store = (work / "home/.kvpsftp/sshhostkeys").string();
    std::string stored = sh("cat " + store).out;
    stop_server();
    ASSERT_EQ(sh("cd " + s + " && mv host_rsa host_rsa.old && mv host_rsa.pub host_rsa.old.pub && " +
                 "ssh-keygen -q -t rsa -b 2048 -N '' -f host_rsa && /usr/sbin/sshd -f sshd_config -E sshd.log")
                  .status,
              0);
    for (int i = 0; i < 50 && listener().empty(); i++) sh("sleep 0.1");
    auto t = clock_type::now();
    char c;
    EXPECT_EQ(pread(fd, &c, 1, 0), -1);
    EXPECT_EQ(errno, EACCES);
    struct stat st;
    EXPECT_NE(stat((remote / "other").c_str(), &st), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(seconds_since(t), 10.0);
    EXPECT_EQ(state(), "logged off");
    std::string l = log();
    EXPECT_NE(l.find("Could not connect again (hostkey): the host key of 127.0.0.1 port " + port + " has changed"),
              std::string::npos)
        << l;
    EXPECT_EQ(sh("cat " + store).out, stored);  // the new key was not taken
    close(fd);
    // The old key back: the mount goes on.
    stop_server();
    sh("cd " + s + " && mv host_rsa.old host_rsa && mv host_rsa.old.pub host_rsa.pub");
    ASSERT_EQ(sh("/usr/sbin/sshd -f " + s + "/sshd_config -E " + s + "/sshd.log").status, 0);
    for (int i = 0; i < 50 && listener().empty(); i++) sh("sleep 0.1");
    EXPECT_EQ(sh("cat " + (remote / "f").string()).out, "data");
}

// The same with four SFTP channels for data (and the metadata channel), a
// file's writes spread over them: a writer whose writes were all answered
// goes on after a drop, its file opened again on every channel; one with
// writes in flight on any channel when the server stops gets EIO at fsync,
// write and close, and the server keeps what was answered.
class StripedReconnect : public Reconnect {
protected:
    static void SetUpTestSuite() {
        start_suite("striped-reconnect-test", "internal-sftp",
                    ";channels=4;keepalive=1;keepalive_max=2;dir_timeout=0;attr_timeout=0;entry_timeout=0");
    }
};

TEST_F(StripedReconnect, StripedWritersAcrossADrop) {
    const std::string first = pattern(6 << 20, 8), second = pattern(6 << 20, 9);
    int w = open((remote / "w").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0) << strerror(errno);
    ASSERT_EQ(write(w, first.data(), first.size()), ssize_t(first.size()));
    ASSERT_EQ(fsync(w), 0);
    drop_connection();
    ASSERT_EQ(write(w, second.data(), second.size()), ssize_t(second.size()));
    EXPECT_EQ(fsync(w), 0) << strerror(errno);
    EXPECT_EQ(close(w), 0);
    EXPECT_TRUE(read_local("w") == first + second);
    EXPECT_NE(log().find("SFTP channels: 5"), std::string::npos);

    writes_in_flight_fail("u", first, second);
}

// Files whose handles are open on every channel, closed while the server is
// stopped, with other callers waiting too: the connection ends under the
// closes, another caller drops it (and its request tables) and connects
// anew while a close still has requests on the other channels to collect.
// The mount lives on (it once used the dropped records).
TEST_F(StripedReconnect, ClosesOnEveryChannelWhenTheConnectionDrops) {
    constexpr int files = 4, waiters = 4;
    const std::string data = pattern(6 << 20, 10);
    write_local("r", data);
    std::vector<int> fds;
    for (int i = 0; i < files; i++) {
        std::string name = "c" + std::to_string(i);
        int w = open((remote / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int rd = open((remote / "r").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(w >= 0 && rd >= 0) << strerror(errno);
        ASSERT_EQ(write(w, data.data(), data.size()), ssize_t(data.size()));
        ASSERT_EQ(fsync(w), 0);
        // Read past the first stripes: the reader opens on the lanes too.
        ASSERT_EQ(pread_all(rd, data.size(), 0), data);
        fds.push_back(w);
        fds.push_back(rd);
    }
    sessions("-STOP");
    std::vector<std::thread> threads;
    for (int fd : fds) threads.emplace_back([fd] { close(fd); });
    for (int i = 0; i < waiters; i++)
        threads.emplace_back([this, i] {
            struct stat st;
            for (int k = 0; k < 3; k++) (void)stat((remote / ("n" + std::to_string(i))).c_str(), &st);
        });
    sh("sleep 0.5");
    sessions("-KILL");
    for (std::thread& t : threads) t.join();
    // The kernel hands kv the last closes on its own time.
    sh("sleep 1");
    int fd = open((remote / "r").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno) << "\n" << log();
    EXPECT_EQ(pread_all(fd, 4096, 8192), data.substr(8192, 4096));
    close(fd);
    EXPECT_EQ(read_local("c0"), data);
}

// The connection given up (keep-alive) while a caller waits on a data
// channel of a file (the metadata channel is on: the data past the first
// stripe goes on the others). A read waiting for its READ there is made
// again on the new connection, not handed back short (the kernel took that
// for the end of the file); a write waiting for the file's OPEN there, every
// write before it answered, is made on the new connection, not failed as
// lost.
class LaneReconnect : public Reconnect {
protected:
    // The kernel keeps attributes: a read or write reaches kv without a
    // GETATTR first, which would meet the drop in its place.
    static void SetUpTestSuite() { start_suite("lane-reconnect-test", "internal-sftp", ";keepalive=1;keepalive_max=2"); }
};

TEST_F(LaneReconnect, WaitOnADataChannelMeetsTheDrop) {
    const std::string data = pattern(48 << 20, 11);
    write_local("r", data);
    // Past 8 MiB its reads go on the data channel. Untimed: 40 MiB are
    // read after the wait, which a loaded machine makes slow.
    read_across_a_stop("r", data, 8 << 20, false);
    end_stopped_sessions();

    // The first stripe written and answered; the second opens the file on
    // a data channel, and that OPEN waits on the stopped server.
    const std::string first = pattern(1 << 20, 12), second = pattern(1 << 20, 13);
    int w = open((remote / "w").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0) << strerror(errno);
    ASSERT_EQ(write(w, first.data(), first.size()), ssize_t(first.size()));
    ASSERT_EQ(fsync(w), 0);
    const std::string lane_lost = "not opened on SFTP channel 2: the connection was lost";
    const size_t seen = occurrences(log(), lane_lost);
    sessions("-STOP");
    auto t = clock_type::now();
    EXPECT_EQ(write(w, second.data(), second.size()), ssize_t(second.size())) << strerror(errno);
    EXPECT_LT(seconds_since(t), std::chrono::duration<double>(bound).count());
    EXPECT_EQ(fsync(w), 0) << strerror(errno);
    EXPECT_EQ(close(w), 0) << strerror(errno);
    end_stopped_sessions();
    EXPECT_TRUE(read_local("w") == first + second) << read_local("w").size() << " bytes";
    EXPECT_GT(occurrences(log(), lane_lost), seen) << log();
}

}  // namespace
