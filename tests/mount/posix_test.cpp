// The mount as a POSIX file system, against the real sftp-server behind
// sshd and behind dropbear: every case is checked on the server's side of
// the tree. Through dropbear the server runs as the test user, not root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mount_fixture.h"

namespace fs = std::filesystem;

namespace {

using kvtest::server_kind;
using kvtest::sh;

const std::string calls = std::string(KV_SOURCE_DIR) + "/tests/mount/posix_calls.py";

class Posix : public kvtest::MountSuite, public ::testing::WithParamInterface<server_kind> {
protected:
    // The server of the test's kind, started by the first test that needs it
    // (the kinds' tests may come in turns). The subsystem logs every request,
    // so a test can see what reached it.
    void SetUp() override {
        if (!started || kind != GetParam()) {
            stop_suite();
            started = true;
            start_suite("posix-" + ::testing::PrintToString(GetParam()),
                        "/usr/lib/openssh/sftp-server -e -l DEBUG3 2>>@WORK@/sftp.log", "", GetParam());
        }
        MountSuite::SetUp();
    }
    static void TearDownTestSuite() {
        stop_suite();
        started = false;
    }
    static inline bool started = false;

    // OpenSSH's sftp-server (behind sshd or dropbear) offers its extensions;
    // paramiko's offers none: there the table expects the fallbacks.
    bool openssh() const { return GetParam() != server_kind::paramiko; }
    // dropbear's login is the test user; the others serve as root.
    bool server_is_root() const { return GetParam() != server_kind::dropbear; }

    // Runs in the test's directory of the mount.
    kvtest::shell_result in_mount(const std::string& cmd) { return sh("cd " + remote.string() + " && " + cmd); }
    std::string call(const std::string& args) { return sh(calls + " " + args).out; }
    static std::string server_log() { return sh("cat " + (work / "sftp.log").string()).out; }
    mode_t server_mode(const std::string& name) { return server_stat(name).st_mode; }
    // Whose the server says a name is: what the mount makes is the login's.
    std::string server_owner(const std::string& name) {
        struct stat st = server_stat(name);
        return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    }
    struct stat server_stat(const std::string& name) {
        struct stat st {};
        lstat((local / name).c_str(), &st);
        return st;
    }
};

TEST_P(Posix, ListingsOfAnySizeAreComplete) {
    for (int count : {3000, 50000}) {
        SCOPED_TRACE(count);
        fs::path dir = local / std::to_string(count);
        fs::create_directories(dir);
        for (int i = 0; i < count; i++) std::ofstream(dir / ("n" + std::to_string(i)));
        owned_by_login(dir);
        fs::path through = remote / std::to_string(count);
        auto r = sh("ls -fa " + through.string());
        std::set<std::string> names;
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            names.insert(r.out.substr(at, nl - at));
        EXPECT_EQ(names.size(), size_t(count) + 2);
        EXPECT_TRUE(names.count(".") && names.count("..") && names.count("n0") &&
                    names.count("n" + std::to_string(count - 1)));
        EXPECT_EQ(sh("find " + through.string() + " -type f | wc -l").out, std::to_string(count) + "\n");
        if (count == 3000) {
            EXPECT_EQ(call("seekdir " + through.string()), "ok 3002\n");
        }
        r = sh("rm -rf " + through.string());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(fs::exists(dir));
    }
}

// Lines of the server's log since `from` that hold `what`.
size_t log_count(const std::string& log, size_t from, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what, from); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
}

// A tree walk through a mount that lists sibling directories ahead: the
// same names, types, sizes and modes as on the server, every directory
// listed once, no STAT per file, no FSTAT after opening a file whose
// attributes are fresh; and the mount's own changes show at once in
// directories listed ahead but not yet visited.
TEST_P(Posix, TreeWalksListSiblingsAhead) {
    fs::path walk = work / "walk-mnt";
    fs::create_directories(walk);
    auto r = mount(walk, ";prefetch=16");
    ASSERT_EQ(r.status, 0) << r.out;
    struct unmount {
        fs::path at;
        ~unmount() { sh(kvtest::bin + "/kv unmount " + at.string()); }
    } guard{walk};
    r = sh("cd " + local.string() + " && for d in $(seq 40); do mkdir -p t/d$d/sub; for f in $(seq $d); do"
           " echo $f > t/d$d/f$f; done; done && chmod 700 t/d7 && ln -s ../d1 t/d2/up && mkdir t/big &&"
           " (cd t/big && seq 3000 | xargs touch)");
    ASSERT_EQ(r.status, 0) << r.out;
    owned_by_login(local / "t");
    const std::string listing = " -printf '%P %y %s %m\\n' | sort";
    std::string expected = sh("cd " + local.string() + "/t && find ." + listing).out;
    size_t before = server_log().size();
    fs::path through = walk / local.filename() / "t";
    std::string seen = sh("cd " + through.string() + " && find ." + listing).out;
    EXPECT_EQ(seen, expected);
    std::string log = server_log();
    EXPECT_EQ(log_count(log, before, "opendir \"" + (local / "t").string()), 1u + 40 * 2 + 1);
    // No STAT, LSTAT or FSTAT of anything in the tree.
    const std::string tree = (local / "t").string();
    auto stats = [&](const std::string& l, size_t from) {
        return log_count(l, from, "stat name \"" + tree) + log_count(l, from, "fstat \"" + tree);
    };
    EXPECT_EQ(stats(log, before), 0u) << log.substr(before);
    before = log.size();
    EXPECT_EQ(sh("cat " + (through / "d3/f2").string()).out, "2\n");
    EXPECT_EQ(stats(server_log(), before), 0u) << server_log().substr(before);
    r = sh("cd " + through.string() + " && touch d30/new && rm d31/f1 && mkdir d32/made && ls d30 d31 d32 | xargs");
    EXPECT_EQ(r.out.find("d30: f1") != std::string::npos && r.out.find(" new ") != std::string::npos &&
                  r.out.find("d31: f10 ") != std::string::npos && r.out.find("d32: f1 f10") != std::string::npos &&
                  r.out.find(" made ") != std::string::npos,
              true)
        << r.out;
}

// The READ requests the server saw for `path` since `from`: offset and length.
std::vector<std::pair<uint64_t, uint64_t>> logged_reads(const std::string& log, size_t from, const std::string& path) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const std::string what = "read \"" + path + "\"";
    for (size_t at = log.find(what, from); at != std::string::npos; at = log.find(what, at + 1)) {
        size_t off = log.find(" off ", at), len = log.find(" len ", at), end = log.find('\n', at);
        if (off > end || len > end) continue;
        out.emplace_back(std::stoull(log.substr(off + 5)), std::stoull(log.substr(len + 5)));
    }
    return out;
}

// Read-ahead follows sequential reads only. Direct reads of 64 KiB at
// scattered offsets of one descriptor ask the server for just their own
// ranges; reading the first megabyte from the start asks for more.
TEST_P(Posix, ReadAheadOnlyForSequentialReads) {
    auto r = sh("head -c 8388608 /dev/urandom > " + (local / "ra").string());
    ASSERT_EQ(r.status, 0) << r.out;
    owned_by_login(local / "ra");
    const std::string reader =
        "/usr/bin/python3 -c 'import mmap, os, sys; fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECT); "
        "b = mmap.mmap(-1, 65536); [os.preadv(fd, [b], int(o)) for o in sys.argv[2:]]' " +
        (remote / "ra").string();
    const std::vector<uint64_t> scattered = {5242880, 131072, 3145728, 1048576, 7340032, 2097152, 6291456};
    std::string offsets;
    for (uint64_t o : scattered) offsets += " " + std::to_string(o);
    size_t before = server_log().size();
    r = sh(reader + offsets);
    ASSERT_EQ(r.status, 0) << r.out;
    auto seen = logged_reads(server_log(), before, (local / "ra").string());
    // A server without limits@openssh.com gets them in READs of 32 KiB.
    const uint64_t piece = openssh() ? 65536 : 32768;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    for (uint64_t o : scattered)
        for (uint64_t at = o; at < o + 65536; at += piece) asked.emplace_back(at, piece);
    EXPECT_EQ(seen, asked);

    offsets.clear();
    for (uint64_t o = 0; o < (1u << 20); o += 65536) offsets += " " + std::to_string(o);
    before = server_log().size();
    r = sh(reader + offsets);
    ASSERT_EQ(r.status, 0) << r.out;
    // Read-ahead still in flight reaches the server's log a little later.
    uint64_t reach = 0;
    for (int i = 0; i < 50 && reach <= (1u << 20); i++, usleep(100000)) {
        seen = logged_reads(server_log(), before, (local / "ra").string());
        for (auto [o, n] : seen) reach = std::max(reach, o + n);
    }
    EXPECT_GT(reach, 1u << 20) << seen.size() << " requests";
}

TEST_P(Posix, SymbolicAndHardLinks) {
    fs::create_directories(local / "tree/sub");
    std::ofstream(local / "keep") << "keep";
    std::ofstream(local / "tree/sub/file") << "data";
    owned_by_login(local);
    auto r = in_mount("ln -s ../keep tree/out && ln -s .. tree/up && ln -s sub tree/in && ln -s missing tree/broken"
                      " && ln -s /etc tree/abs");
    ASSERT_EQ(r.status, 0) << r.out;
    struct case_ {
        const char* link;
        const char* target;
    } const cases[] = {{"tree/out", "../keep"}, {"tree/up", ".."}, {"tree/in", "sub"}, {"tree/broken", "missing"},
                       {"tree/abs", "/etc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_TRUE(S_ISLNK(server_mode(c.link)));
        EXPECT_EQ(server_owner(c.link), server_owner("."));
        EXPECT_EQ(fs::read_symlink(local / c.link).string(), c.target);
        EXPECT_EQ(in_mount(std::string("readlink ") + c.link).out, std::string(c.target) + "\n");
        EXPECT_EQ(in_mount(std::string("stat -c %F ") + c.link).out, "symbolic link\n");
    }
    // Listed as links, and followed when asked to.
    EXPECT_EQ(in_mount("find tree -type l | wc -l").out, "5\n");
    EXPECT_EQ(in_mount("cat tree/in/file").out, "data");
    EXPECT_NE(in_mount("ln -s x tree/out").status, 0);  // EEXIST
    if (!openssh()) {  // no hardlink@openssh.com
        r = in_mount("ln keep hard");
        EXPECT_NE(r.out.find("Operation not supported"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(local / "hard"));
    } else {
        // Hard links share the server's inode, and one inode through the
        // mount while the kernel keeps it (held open here: SFTP shows no
        // inode numbers, so names of a forgotten inode are two).
        r = in_mount("exec 3<keep && ln keep hard && ln keep hard 2>&1; cat hard; stat -c %i keep hard | uniq | wc -l");
        EXPECT_NE(r.out.find("File exists"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("\nkeep1\n")) << r.out;  // ln's complaint, the data, one inode
        struct stat a {}, b {};
        ASSERT_EQ(stat((local / "keep").c_str(), &a), 0);
        ASSERT_EQ(stat((local / "hard").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    // rm -rf removes the links, never what they point to.
    r = in_mount("rm -rf tree");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(local / "tree"));
    EXPECT_TRUE(fs::exists(local / "keep"));
    EXPECT_TRUE(fs::exists(served));
}

TEST_P(Posix, ModesAreExact) {
    struct case_ {
        const char* command;
        const char* name;
        mode_t mode;
    } const cases[] = {
        {"(umask 022; echo x > f022)", "f022", S_IFREG | 0644},
        {"(umask 077; echo x > f077)", "f077", S_IFREG | 0600},
        {"(umask 002; echo x > f002)", "f002", S_IFREG | 0664},
        {"(umask 000; python3 -c 'import os; os.close(os.open(\"f777\", os.O_CREAT|os.O_WRONLY, 0o777))')", "f777",
         S_IFREG | 0777},
        {"mkdir -m 700 d700", "d700", S_IFDIR | 0700},
        {"(umask 002; mkdir d002)", "d002", S_IFDIR | 0775},
        {"(umask 000; mkdir -m 777 d777)", "d777", S_IFDIR | 0777},
        {"echo x > c600 && chmod 600 c600", "c600", S_IFREG | 0600},
        {"echo x > c4755 && chmod 4755 c4755", "c4755", S_IFREG | 04755},
        {"echo x > c2711 && chmod 2711 c2711", "c2711", S_IFREG | 02711},
        {"mkdir c1777 && chmod 1777 c1777", "c1777", S_IFDIR | 01777},
        {"echo x > c000 && chmod 000 c000", "c000", S_IFREG | 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = in_mount(c.command);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(server_mode(c.name), c.mode);
        EXPECT_EQ(server_owner(c.name), server_owner("."));
        char shown[32];
        snprintf(shown, sizeof shown, "%o\n", unsigned(c.mode & 07777));
        EXPECT_EQ(in_mount(std::string("stat -c %a ") + c.name).out, shown);
    }
    // An executable copied in runs.
    auto r = in_mount("cp /bin/echo ./e && chmod 755 e && ./e ran");
    EXPECT_EQ(r.out, "ran\n");
}

TEST_P(Posix, OwnersShownAsTheMountingUser) {
    std::ofstream(local / "theirs") << "x";
    ASSERT_EQ(chown((local / "theirs").c_str(), 12345, 23456), 0);
    EXPECT_EQ(in_mount("stat -c '%u %g' theirs").out, std::to_string(getuid()) + " " + std::to_string(getgid()) + "\n");
    auto r = in_mount("chown " + std::to_string(getuid()) + ":" + std::to_string(getgid()) + " theirs");
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((local / "theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);  // a no-op
    r = in_mount("chown 4321 theirs");
    EXPECT_NE(r.out.find("Operation not permitted"), std::string::npos) << r.out;

    // idmap=none shows the server's numbers, and chown reaches the server:
    // there only root gives a file away; the server's login may set its own
    // numbers on a file of its own.
    fs::path other = work / "idmap-none";
    fs::create_directories(other);
    r = mount(other, ";idmap=none");
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path through = other / local.filename();
    EXPECT_EQ(sh("stat -c '%u %g' " + (through / "theirs").string()).out, "12345 23456\n");
    r = sh("chown 4321:765 " + (through / "theirs").string());
    ASSERT_EQ(stat((local / "theirs").c_str(), &st), 0);
    if (server_is_root()) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 765u);
    } else {
        EXPECT_NE(r.out.find("Operation not permitted"), std::string::npos) << r.out;
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 23456u);
    }
    struct stat login {};
    ASSERT_EQ(stat(local.c_str(), &login), 0);
    const std::string own = std::to_string(login.st_uid) + ":" + std::to_string(login.st_gid);
    r = sh("echo x > " + (through / "mine").string() + " && chown " + own + " " + (through / "mine").string() +
           " && stat -c %u:%g " + (through / "mine").string());
    EXPECT_EQ(r.out, own + "\n");
    sh(kvtest::bin + "/kv unmount " + other.string());
}

TEST_P(Posix, AppendsLandAtTheServersEnd) {
    auto r = in_mount("echo one > f");
    ASSERT_EQ(r.status, 0) << r.out;
    // The mount's writer knows the size at its last look; another writer
    // grows the file meanwhile.
    EXPECT_EQ(in_mount("stat -c %s f").out, "4\n");
    std::ofstream(local / "f", std::ios::app) << "two\n";
    EXPECT_EQ(call("append " + (remote / "f").string() + " three\\\\n"), "ok\n");
    r = in_mount("echo four >> f");
    std::ifstream in(local / "f");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\nthree\\nfour\n");
}

TEST_P(Posix, RenamesFollowPosix) {
    struct case_ {
        const char* what;
        const char* from;
        const char* to;
        int flags;
        const char* result;
        const char* left;  // the server's directory afterwards
    } const cases[] = {
        {"file onto file replaces it", "f1", "f2", 0, "ok\n", "d1 d2 dfull f2"},
        {"file onto directory", "f1", "d1", 0, "EISDIR\n", "d1 d2 dfull f1 f2"},
        {"directory onto file", "d1", "f1", 0, "ENOTDIR\n", "d1 d2 dfull f1 f2"},
        {"directory onto non-empty directory", "d1", "dfull", 0, "ENOTEMPTY\n", "d1 d2 dfull f1 f2"},
        {"directory onto empty directory", "d1", "d2", 0, "ok\n", "d2 dfull f1 f2"},
        {"no replace onto a file", "f1", "f2", 1, "EEXIST\n", "d1 d2 dfull f1 f2"},
        {"no replace onto a missing name", "f1", "f3", 1, "ok\n", "d1 d2 dfull f2 f3"},
        {"exchange", "f1", "f2", 2, "EINVAL\n", "d1 d2 dfull f1 f2"},
        {"into itself", "d1", "d1/x", 0, "EINVAL\n", "d1 d2 dfull f1 f2"},
        {"missing source", "nothing", "f9", 0, "ENOENT\n", "d1 d2 dfull f1 f2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = local / std::to_string(++n);
        fs::create_directories(dir / "d1");
        fs::create_directories(dir / "d2");
        fs::create_directories(dir / "dfull");
        std::ofstream(dir / "dfull/x");
        std::ofstream(dir / "f1") << "1";
        std::ofstream(dir / "f2") << "2";
        owned_by_login(dir);
        fs::path through = remote / std::to_string(n);
        EXPECT_EQ(call("rename " + (through / c.from).string() + " " + (through / c.to).string() + " " +
                       std::to_string(c.flags)),
                  c.result);
        EXPECT_EQ(sh("ls " + dir.string() + " | xargs").out, std::string(c.left) + "\n");
    }
    // The replaced file holds the moved one's data: no window, no leftovers.
    std::ifstream in(local / "1/f2");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
    EXPECT_EQ(sh("ls -a " + local.string() + " | grep -c kv-replaced").out, "0\n");
}

TEST_P(Posix, StatfsIsTheServers) {
    struct statvfs mine {}, theirs {};
    ASSERT_EQ(statvfs(remote.c_str(), &mine), 0);
    ASSERT_EQ(statvfs(local.c_str(), &theirs), 0);
    if (!openssh()) {  // no statvfs@openssh.com: the fixed figures
        EXPECT_EQ(mine.f_blocks * mine.f_frsize, uint64_t(1) << 47);
        EXPECT_EQ(mine.f_bavail * mine.f_frsize, uint64_t(1) << 47);
        EXPECT_EQ(mine.f_files, uint64_t(1) << 30);
        EXPECT_EQ(mine.f_namemax, 255u);
        return;
    }
    EXPECT_EQ(mine.f_blocks * mine.f_frsize, theirs.f_blocks * theirs.f_frsize);
    EXPECT_EQ(mine.f_files, theirs.f_files);
    EXPECT_EQ(mine.f_namemax, theirs.f_namemax);
    // Free space moves with the server's own; allow for other writers.
    double free_mine = double(mine.f_bavail) * mine.f_frsize, free_theirs = double(theirs.f_bavail) * theirs.f_frsize;
    EXPECT_NEAR(free_mine, free_theirs, 1e9);
}

TEST_P(Posix, FsyncAndCopyHappenOnTheServer) {
    EXPECT_EQ(call("fsync " + (remote / "synced").string() + " hello"), "ok\n");
    EXPECT_EQ(sh("cat " + (local / "synced").string()).out, "hello");
    // Without fsync@openssh.com the acknowledged writes are all there is.
    if (openssh()) {
        EXPECT_NE(server_log().find("fsync \"" + (local / "synced").string()), std::string::npos);
    }

    std::string data(3 << 20, 'a');
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = char(i >> 12);
    std::ofstream(local / "src", std::ios::binary) << data;
    owned_by_login(local / "src");
    EXPECT_EQ(call("copy " + (remote / "src").string() + " " + (remote / "dst").string()),
              "ok " + std::to_string(data.size()) + "\n");
    std::ifstream in(local / "dst", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}) == data, true);
    // copy-data on the server, no read of the source through the client;
    // without it the kernel reads and writes.
    std::string log = server_log();
    if (openssh()) {
        EXPECT_NE(log.find("copy-data"), std::string::npos);
        EXPECT_EQ(log.find("read \"" + (local / "src").string()), std::string::npos);
    } else {
        EXPECT_NE(log.find("read \"" + (local / "src").string()), std::string::npos);
    }
    // ... where a plain read shows in the log.
    sh("cat " + (remote / "dst").string() + " > /dev/null");
    EXPECT_NE(server_log().find("read \"" + (local / "dst").string()), std::string::npos);
}

TEST_P(Posix, NamesAndTimesOutOfReach) {
    std::string long_name(256, 'n');
    auto r = in_mount("touch " + long_name);
    EXPECT_NE(r.out.find("File name too long"), std::string::npos) << r.out;
    std::ofstream(local / "t");
    owned_by_login(local / "t");
    EXPECT_EQ(call("utime " + (remote / "t").string() + " 4294967295"), "ok\n");
    EXPECT_EQ(call("utime " + (remote / "t").string() + " 4294967296"), "EINVAL\n");
    EXPECT_EQ(call("utime " + (remote / "t").string() + " -1"), "EINVAL\n");
    struct stat st {};
    ASSERT_EQ(stat((local / "t").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_mtime), 4294967295u);
    // A link's own times, its target's untouched; without lsetstat@openssh.com
    // EOPNOTSUPP, and nothing changes.
    fs::create_symlink("t", local / "l");
    owned_by_login(local / "l");
    EXPECT_EQ(call("lutime " + (remote / "l").string() + " 981173106"), openssh() ? "ok\n" : "ENOTSUP\n");
    ASSERT_EQ(lstat((local / "l").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime == 981173106, openssh());
    ASSERT_EQ(stat((local / "t").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_mtime), 4294967295u);
}

// Names a kernel cannot take as one path component, from a hostile server:
// left out of the listing, and logged.
TEST_P(Posix, NamesWithSlashOrNulAreRefused) {
    if (openssh()) GTEST_SKIP() << "only the test's paramiko server sends names no file system holds";
    std::ofstream(local / ".bad-names");
    std::ofstream(local / "good");
    EXPECT_EQ(in_mount("ls -a | xargs").out, ". .. .bad-names good\n");
    EXPECT_EQ(in_mount("find . | wc -l").out, "3\n");
    const std::string log = sh("cat " + (work / "kvpsftp.log").string()).out;
    EXPECT_NE(log.find("skipped a directory entry whose name \"bad/name\" holds NUL or '/'"), std::string::npos)
        << log;
    EXPECT_NE(log.find("skipped a directory entry whose name \"nul"), std::string::npos) << log;
}

TEST_P(Posix, ReadOnlyMountGivesErofs) {
    fs::create_directories(local / "d");
    std::ofstream(local / "f") << "f";
    fs::path ro = work / "ro";
    fs::create_directories(ro);
    auto r = mount(ro, "", "r");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string at = (ro / local.filename()).string();
    for (const char* cmd : {"touch new", "mkdir nd", "ln -s f l", "ln f h", "chmod 600 f", "rm f", "rmdir d",
                            "mv f g", "echo x >> f", "truncate -s 0 f"}) {
        SCOPED_TRACE(cmd);
        r = sh("cd " + at + " && " + cmd);
        EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << r.out;
    }
    EXPECT_EQ(sh("cat " + at + "/f").out, "f");
    EXPECT_EQ(sh("ls " + local.string() + " | xargs").out, "d f\n");
    sh(kvtest::bin + "/kv unmount " + ro.string());
}

// The lines of a tool's output other than its EOPNOTSUPP complaints.
std::string besides_unsupported(const std::string& out) {
    std::string rest;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = out.substr(at, nl + 1 - at);
        if (line.find("Operation not supported") == std::string::npos) rest += line;
    }
    return rest;
}

// Real work in the mount, compared with the same work on the server's side.
// paramiko's server has no hard links and no times of a link itself (their
// rows give EOPNOTSUPP): its tree has no hard link, rsync leaves link times
// out (-J), and cp -a may say only that it could not keep them.
TEST_P(Posix, TarRsyncAndCpKeepLinksAndModes) {
    fs::path src = work / "workload-src";
    auto r = sh("rm -rf " + src.string() + " && mkdir -p " + src.string() + "/d/e && cd " + src.string() +
                " && echo a > d/a && printf '#!/bin/sh\\necho run\\n' > d/run && chmod 4755 d/run"
                " && echo s > d/secret && chmod 600 d/secret && chmod 750 d/e && ln -s a d/link && ln -s ../d d/e/up" +
                std::string(openssh() ? " && ln d/a d/hard" : "") +
                " && touch -d '2001-02-03 04:05:06' d/a d/secret && tar cf ../workload.tar d");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string tarball = (work / "workload.tar").string();
    // The extracted hard link held open: its two names stay one inode.
    r = in_mount("mkdir t && tar xpf " + tarball + " -C t" + (openssh() ? " && exec 3<t/d/hard" : "") +
                 " && tar --compare -f " + tarball + " -C t");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(in_mount("t/d/run").out, "run\n");

    // rsync in and back: nothing left to do either way.
    const std::string rsync = openssh() ? "rsync -a" : "rsync -aJ";
    r = in_mount(rsync + " " + src.string() + "/ rs/ && " + rsync + "i --dry-run " + src.string() + "/ rs/");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    fs::path back = work / "workload-back";
    r = in_mount("rm -rf " + back.string() + " && rsync -a rs/ " + back.string() + "/ && rsync -ai --dry-run rs/ " +
                 back.string() + "/");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");

    // cp -a: the same names, types, modes, link targets and times.
    const std::string times = "%TY%Tm%Td%TH%TM%TS";
    const std::string listing = " && find . \\( -type l -printf '%p %y %m %l " + std::string(openssh() ? times : "") +
                                "\\n' \\) -o -printf '%p %y %m %l " + times + "\\n' | cut -d. -f1-2 | sort";
    r = in_mount("cp -a " + src.string() + " cpa");
    if (openssh()) {
        EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(besides_unsupported(r.out), "");
    EXPECT_EQ(sh("cd " + (local / "cpa").string() + listing).out, sh("cd " + src.string() + listing).out);
}

TEST_P(Posix, GitMakeAndEditorSaves) {
    auto r = in_mount("git init -q g && cd g && git config user.email t@e && git config user.name t"
                      " && printf 'int main(void){return 7;}\\n' > m.c && printf 'm: m.c\\n\\tcc -o m m.c\\n' > Makefile"
                      " && git add -A && git commit -qm one && git status --porcelain && git log --oneline | wc -l"
                      " && git fsck --no-progress 2>&1 | grep -c . ; make -s && ./m; echo $?");
    EXPECT_EQ(r.out, "1\n0\n7\n");
    EXPECT_TRUE(fs::exists(local / "g/.git/HEAD"));
    EXPECT_EQ(in_mount("cd g && git status --porcelain").out, "?? m\n");
    // An editor's save: readers never find the file missing. Without
    // posix-rename@openssh.com the old file is moved aside before the new
    // one takes its name, so they may; nothing is left behind either way.
    std::string saved = call("editsave " + (remote / "edited").string() + " 40");
    if (openssh()) {
        EXPECT_EQ(saved, "ok\n");
    } else {
        EXPECT_TRUE(saved == "ok\n" || saved.starts_with("missing ")) << saved;
    }
    std::ifstream in(local / "edited");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "40\n");
    EXPECT_FALSE(fs::exists(local / "edited.tmp"));
    EXPECT_EQ(sh("ls -a " + local.string() + " | grep -c kv-replaced").out, "0\n");
}

TEST_P(Posix, PythonVenvCreatedAndUsed) {
    auto r = in_mount("/usr/bin/python3 -m venv --without-pip v && v/bin/python -c 'import sys; print(sys.prefix)'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, (remote / "v").string() + "\n");
    EXPECT_TRUE(fs::is_symlink(local / "v/bin/python"));
}

// pip installs a wheel made here (no network) into a venv in the mount:
// the package imports, its console script runs, and pip sees what it sees
// in a venv on a local directory.
TEST_P(Posix, PipInstallsALocalWheel) {
    fs::path wheels = work / "wheels";
    fs::create_directories(wheels);
    auto r = sh("/usr/bin/python3 " + std::string(KV_SOURCE_DIR) + "/tests/mount/make_wheel.py " + wheels.string());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string work_in = "/usr/bin/python3 -m venv v && v/bin/pip install -q --no-index --no-cache-dir " +
                                (wheels / "kvdemo-1.0-py3-none-any.whl").string() +
                                " && v/bin/kvdemo && v/bin/python -c 'import kvdemo; print(kvdemo.VALUE)'"
                                " && v/bin/pip list --format=freeze --disable-pip-version-check";
    fs::path beside = work / "pip-local";
    fs::create_directories(beside);
    auto there = sh("cd " + beside.string() + " && " + work_in);
    ASSERT_EQ(there.status, 0) << there.out;
    r = in_mount(work_in);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, there.out);
    EXPECT_NE(r.out.find("kvdemo 42\n42\n"), std::string::npos) << r.out;
    EXPECT_EQ(server_mode("v/bin/kvdemo") & 0111, 0111u);
}

INSTANTIATE_TEST_SUITE_P(Servers, Posix, ::testing::Values(server_kind::sshd, server_kind::dropbear, server_kind::paramiko),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// dropbear's own sftp subsystem (the sftp-server it was built with, where
// the table's suite forces one that logs): the same extensions, and what a
// session does lands on the server as the login's.
class DropbearOwnSubsystem : public kvtest::MountSuite {
protected:
    static void SetUpTestSuite() { start_suite("dropbear-own", "", "", server_kind::dropbear); }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(DropbearOwnSubsystem, FilesLinksModesAndRenames) {
    auto r = sh("cd " + remote.string() + " && echo data > f && ln -s f l && ln f h && mkdir -m 750 d && chmod 4711 f"
                " && echo new > n && mv n f && cat l && readlink l && stat -c %a d");
    EXPECT_EQ(r.out, "new\nf\n750\n");
    const std::string u = kvtest::test_user;
    EXPECT_EQ(sh("cd " + local.string() + " && find . -mindepth 1 -printf '%P %y %m %u %n\\n' | LC_ALL=C sort").out,
              "d d 750 " + u + " 2\nf f 644 " + u + " 1\nh f 4711 " + u + " 1\nl l 777 " + u + " 1\n");
    const std::string log = sh("cat " + (work / "kvpsftp.log").string()).out;
    EXPECT_NE(log.find("posix-rename@openssh.com"), std::string::npos) << log;
    EXPECT_NE(log.find("hardlink@openssh.com"), std::string::npos) << log;
}

}  // namespace

namespace {

using kvtest::sh;

// The same mount against paramiko's SFTP server, which offers none of
// OpenSSH's extensions: the fallbacks. Started as root like sshd, though it
// needs no login of the machine's.
class OtherServer : public ::testing::TestWithParam<const char*> {
protected:
    fs::path work, root, mnt;
    std::string skip;

    void SetUp() override {
        skip = kvtest::missing_mount_prerequisite();
        if (skip.empty() && sh("/usr/bin/python3 -c 'import paramiko'").status != 0) skip = "needs python3-paramiko";
        if (!skip.empty()) GTEST_SKIP() << skip;
        work = fs::temp_directory_path() / ("kv-paramiko-" + std::to_string(getpid()) + "-" + GetParam());
        root = work / "root";
        mnt = work / "mnt";
        for (const fs::path& p : {root, mnt, work / "state", work / "home/.kvpsftp"}) fs::create_directories(p);
        std::string state = (work / "state").string();
        sh("setsid " + kvtest::peers + "/paramiko_sftp.py " + state + " " + root.string() + " pw " + GetParam() +
           " > " + (work / "server.log").string() + " 2>&1 & echo $! > " + state + "/pid");
        for (int i = 0; i < 100 && !fs::exists(work / "state/port"); i++) usleep(100000);
        auto r = sh(kvtest::peers + "/sshd.sh known-host " + state + " > " + (work / "home/.kvpsftp/sshhostkeys").string());
        ASSERT_EQ(r.status, 0) << r.out;
        std::string port = sh("cat " + state + "/port").out;
        port.pop_back();
        r = sh("env HOME=" + (work / "home").string() + " RMTS_LOG=" + (work / "kv.log").string() +
               " SFTP_PM_POPUP_DISABLE=1 setsid -w " + kvtest::bin + "/kv mount sftp " + mnt.string() +
               " 'u@127.0.0.1:" + port + ";password=pw;directory=" + root.string() + ";timeout=5' w");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        if (!skip.empty() || work.empty()) return;
        sh(kvtest::bin + "/kv unmount " + mnt.string());
        sh("kill $(cat " + (work / "state/pid").string() + ")");
        kvtest::remove_work_tree(work, 50);
    }
    kvtest::shell_result in_mount(const std::string& cmd) { return sh("cd " + mnt.string() + " && " + cmd); }
};

TEST_P(OtherServer, FallbacksAndLinkOrder) {
    // Both orders of SYMLINK make the link the program asked for.
    auto r = in_mount("echo data > f && ln -s f link && ln -s missing broken && cat link");
    EXPECT_EQ(r.out, "data\n");
    EXPECT_EQ(fs::read_symlink(root / "link"), "f");
    EXPECT_EQ(fs::read_symlink(root / "broken"), "missing");
    EXPECT_EQ(sh("ls " + root.string() + " | xargs").out, "broken f link\n");
    // Modes exact although the server's umask narrows them.
    r = in_mount("(umask 002; echo x > g; mkdir d) && chmod 4711 f && stat -c %a g d f");
    EXPECT_EQ(r.out, "664\n775\n4711\n");
    // Replacing rename without posix-rename: the target replaced, no
    // temporary name left.
    r = in_mount("echo new > n && mv n g && cat g && ls -a | grep -c kv-replaced");
    EXPECT_EQ(r.out, "new\n0\n");
    // No hard links, no server-side copy: clear errors, and the kernel copies.
    r = in_mount("ln f hard");
    EXPECT_NE(r.out.find("Operation not supported"), std::string::npos) << r.out;
    r = in_mount("head -c 300000 /dev/urandom > big && cp --reflink=auto big big2 && cmp big big2 && echo same");
    EXPECT_EQ(r.out, "same\n");
    // statfs has figures to show.
    EXPECT_EQ(in_mount("stat -f -c %l .").out, "255\n");
    for (int i = 0; i < 1000; i++) std::ofstream(root / ("n" + std::to_string(i)));
    EXPECT_EQ(in_mount("ls -f | wc -l").out, "1009\n");
}

// No limits@openssh.com: requests of 32 KiB, and large reads and writes
// still come out whole.
TEST_P(OtherServer, LargeTransfersWithoutLimits) {
    const std::string io = kvtest::peers + "/../mount/large_io.py";
    auto r = sh("head -c 3000017 /dev/urandom > " + (root / "in").string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh(io + " read " + (root / "in").string() + " " + (mnt / "in").string()).out, "ok\n");
    EXPECT_EQ(sh(io + " write " + (root / "out").string() + " " + (mnt / "out").string() + " 4000037").out, "ok\n");
    EXPECT_NE(sh("cat " + (work / "kv.log").string()).out.find("sets no limits; reads and writes of 32768 bytes"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paramiko, OtherServer, ::testing::Values("openssh-order", "draft"));

}  // namespace
