// kv end to end: a real sshd on 127.0.0.1, a real FUSE mount, ordinary tools.
// Needs root (sshd logins) and /dev/fuse; skips with a message otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mount_fixture.h"

namespace fs = std::filesystem;

namespace {

using kvtest::sh;
using kvtest::shell_result;
using kvtest::bin;
using kvtest::peers;

class Mount : public kvtest::MountSuite {
protected:
    static void SetUpTestSuite() { start_suite("mount-test"); }
    static void TearDownTestSuite() { stop_suite(); }
};

TEST_F(Mount, CopyTreeInAndOut) {
    fs::path src = work / "tree-src";
    fs::create_directories(src / "sub/deeper");
    auto r = sh("cd " + src.string() +
                " && : > empty && printf x > one && head -c 32767 /dev/urandom > a32767"
                " && head -c 32768 /dev/urandom > sub/b32768 && head -c 32769 /dev/urandom > sub/deeper/c32769"
                " && head -c 5242880 /dev/urandom > big");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("cp -r " + src.string() + " " + (remote / "in").string());
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("diff -r " + src.string() + " " + (local / "in").string());
    EXPECT_EQ(r.status, 0) << r.out;
    r = sh("cp -r " + (remote / "in").string() + " " + (work / "tree-out").string() + " && diff -r " + src.string() +
           " " + (work / "tree-out").string());
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Mount, TarAndRsyncInto) {
    fs::path src = work / "tar-src";
    fs::create_directories(src / "d");
    auto r = sh("cd " + src.string() + " && for i in $(seq 50); do echo $i > d/f$i; done && tar cf ../t.tar d");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("mkdir " + (remote / "tar").string() + " && tar xf " + (work / "t.tar").string() + " -C " +
           (remote / "tar").string() + " && diff -r " + (src / "d").string() + " " + (local / "tar/d").string());
    EXPECT_EQ(r.status, 0) << r.out;
    r = sh("rsync -a " + (src / "d").string() + "/ " + (remote / "rsync").string() + "/ && diff -r " +
           (src / "d").string() + " " + (local / "rsync").string());
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Mount, RenameOntoExistingFileReplacesIt) {
    auto r = sh("cd " + remote.string() + " && echo new > a && echo old > b && mv a b && cat b && ls");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "new\nb\n");
    EXPECT_FALSE(fs::exists(local / "a"));
    // A directory moved onto a missing name is a plain rename.
    r = sh("cd " + remote.string() + " && mkdir d1 && echo x > d1/f && mv d1 d2 && cat d2/f");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "x\n");
}

TEST_F(Mount, AttributesTruncateTouchChmod) {
    auto r = sh("cd " + remote.string() + " && head -c 100000 /dev/urandom > f && truncate -s 1000 f && stat -c %s f");
    EXPECT_EQ(r.out, "1000\n");
    EXPECT_EQ(fs::file_size(local / "f"), 1000u);
    r = sh("cd " + remote.string() + " && touch -d '2001-02-03 04:05:06 UTC' f && stat -c %Y f");
    EXPECT_EQ(r.out, "981173106\n");
    struct stat st;
    ASSERT_EQ(stat((local / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 981173106);
    r = sh("cd " + remote.string() + " && chmod a-w f && stat -c %a f");
    EXPECT_EQ(r.out, "444\n");
    ASSERT_EQ(stat((local / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    r = sh("cd " + remote.string() + " && chmod u+w f && stat -c %a f");
    EXPECT_EQ(r.out, "644\n");
}

// Times and modes set through a directory's descriptor (futimens, fchmod)
// reach the server like those set by path.
TEST_F(Mount, DirectoryChangedThroughItsDescriptor) {
    fs::create_directories(local / "d");
    auto r = sh("/usr/bin/python3 -c \"import os; fd = os.open('" + (remote / "d").string() +
                "', os.O_RDONLY); os.utime(fd, (981173106, 981173106)); os.fchmod(fd, 0o755); "
                "print(os.fstat(fd).st_mtime_ns // 10**9)\"");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "981173106\n");
    struct stat st;
    ASSERT_EQ(stat((local / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 981173106);
}

TEST_F(Mount, MakeAndRemoveTrees) {
    auto r = sh("cd " + remote.string() + " && mkdir -p x/y/z && mkdir -p x/y && echo 1 > x/y/z/f && ls x/y/z");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "f\n");
    EXPECT_TRUE(fs::exists(local / "x/y/z/f"));
    r = sh("cd " + remote.string() + " && rm -r x && ls");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(local / "x"));
    r = sh("rmdir " + remote.string() + "/missing");
    EXPECT_NE(r.status, 0);
}

TEST_F(Mount, ListsTwoThousandFiles) {
    for (int i = 0; i < 2000; i++) std::ofstream(local / ("file" + std::to_string(i))) << i;
    auto r = sh("ls -l " + remote.string() + " | grep -c '^-rw-r--r--'");
    EXPECT_EQ(r.out, "2000\n");
}

TEST_F(Mount, ReadOnlyMountRefusesWrites) {
    fs::path ro = work / "ro-mnt";
    fs::create_directories(ro);
    std::ofstream(local / "kept") << "kept";
    auto r = mount(ro, "", "r");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("cat " + (ro / "ReadOnlyMountRefusesWrites/kept").string());
    EXPECT_EQ(r.out, "kept");
    r = sh("touch " + (ro / "ReadOnlyMountRefusesWrites/new").string());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << r.out;
    sh(bin + "/kv unmount " + ro.string());
}

TEST_F(Mount, LogOffThenReconnect) {
    std::ofstream(local / "f") << "before";
    auto r = sh(bin + "/kvsftp logoff " + remote.string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "kvsftp: logged off successfully.\n");
    r = sh("cat " + (remote / "f").string());
    EXPECT_EQ(r.out, "before");
    r = sh(bin + "/kv list");
    EXPECT_NE(r.out.find(mnt.string()), std::string::npos) << r.out;
}

TEST_F(Mount, ServerStoppedThenBack) {
    std::ofstream(local / "f") << "data";
    // The listener and its sessions: a server that is gone, not just closed to new logins.
    std::string pidfile = (work / "server/sshd.pid").string();
    sh("pid=$(cat " + pidfile + ") && pkill -P $pid; kill $pid; rm -f " + pidfile + "; sleep 0.5");
    auto start = std::chrono::steady_clock::now();
    auto r = sh("cat " + (remote / "f").string() + " ; ls " + (remote / "nothing-cached").string());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.status, 0);
    EXPECT_LT(took, std::chrono::seconds(30));
    // The same port again: the next access reconnects.
    std::string server = (work / "server").string();
    r = sh("/usr/sbin/sshd -f " + server + "/sshd_config -E " + server + "/sshd.log");
    ASSERT_EQ(r.status, 0) << r.out;
    sh("sleep 0.5");
    r = sh("cat " + (remote / "f").string());
    EXPECT_EQ(r.out, "data");
}

TEST_F(Mount, RefusedLoginOrHostKeyFailsTheMount) {
    fs::path other = work / "refused-mnt";
    fs::create_directories(other);
    // No key and a password root may not use: the login is refused.
    auto r = sh("env " + env + " setsid -w " + bin + "/kv mount sftp " + other.string() + " 'root@127.0.0.1:" + port +
                ";password=wrong;timeout=3' w");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("kv: cannot mount"), std::string::npos) << r.out;
    // An unknown host key nobody can confirm.
    fs::create_directories(work / "empty-home");
    r = sh("env HOME=" + (work / "empty-home").string() + " SFTP_PM_POPUP_DISABLE=1 setsid -w " + bin +
           "/kv mount sftp " + other.string() + " '" + mount_string("") + "' w");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("kv: cannot mount"), std::string::npos) << r.out;
    r = sh("mountpoint -q " + other.string());
    EXPECT_NE(r.status, 0) << "nothing may be mounted";
}

// ssh-keygen's own file as keyfile=, its passphrase from password=; without
// a passphrase the mount's message says what was missing.
TEST_F(Mount, OpensshKeyFileWithItsPassphrase) {
    fs::path key = work / "id_openssh";
    auto r = sh("ssh-keygen -q -t rsa -b 2048 -N 'key phrase' -a 2 -f " + key.string() + " && cat " + key.string() +
                ".pub >> " + (work / "server/authorized_keys").string());
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path other = work / "openssh-mnt";
    fs::create_directories(other);
    std::string base = "root@127.0.0.1:" + port + ";directory=" + served.string() + ";keyfile=" + key.string() +
                       ";timeout=3";
    r = sh("env " + env + " setsid -w " + bin + "/kv mount sftp " + other.string() + " '" + base + "' w");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(": permission denied (key file is an encrypted OpenSSH key and no passphrase was given)"),
              std::string::npos)
        << r.out;
    r = sh("env " + env + " setsid -w " + bin + "/kv mount sftp " + other.string() + " '" + base +
           ";password=key phrase' w");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("ls " + other.string()).status, 0);
    sh(bin + "/kv unmount " + other.string());
}

// A version 3 SSH-2 key file (Argon2id) written by kvkey as keyfile=, its
// passphrase from password=.
TEST_F(Mount, Version3KeyFileWithItsPassphrase) {
    fs::path src = work / "id_for_v3", key = work / "id_v3.ppk";
    auto r = sh("ssh-keygen -q -t ed25519 -N '' -f " + src.string() + " && cat " + src.string() + ".pub >> " +
                (work / "server/authorized_keys").string() + " && printf 'v3 phrase\\nv3 phrase\\n' | " + bin +
                "/kvkey " + src.string() + " -o " + key.string() + " --ppk-version=3 -P");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(sh("head -1 " + key.string()).out, "PuTTY-User-Key-File-3: ssh-ed25519\n");
    fs::path other = work / "v3-mnt";
    fs::create_directories(other);
    std::string base = "root@127.0.0.1:" + port + ";directory=" + served.string() + ";keyfile=" + key.string() +
                       ";timeout=3";
    r = sh("env " + env + " setsid -w " + bin + "/kv mount sftp " + other.string() + " '" + base +
           ";password=v3 phrase' w");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("ls " + other.string()).status, 0);
    sh(bin + "/kv unmount " + other.string());
}

// No keyfile=, no store of our own: a ~/.ssh/config alias, ~/.ssh/id_rsa
// (or the agent) and ~/.ssh/known_hosts are all the mount needs.
TEST_F(Mount, WhatAnOpensshUserAlreadyHas) {
    std::string hostkey;
    std::getline(std::ifstream(work / "server/host_rsa.pub"), hostkey);
    struct {
        const char* name;
        bool id_file, agent;
    } cases[] = {{"id_rsa", true, false}, {"agent", false, true}};
    for (auto& t : cases) {
        fs::path home = work / (std::string("openssh-home-") + t.name), at = work / (std::string("openssh-mnt-") + t.name);
        fs::create_directories(home / ".ssh");
        fs::create_directories(at);
        std::ofstream(home / ".ssh/config") << "Host myserver\n  HostName 127.0.0.1\n  Port " << port
                                            << "\n  User root\n";
        std::ofstream(home / ".ssh/known_hosts") << "[127.0.0.1]:" << port << " " << hostkey << "\n";
        if (t.id_file) fs::copy_file(work / "id_rsa", home / ".ssh/id_rsa");  // as ssh-keygen wrote it
        std::string agent_env;
        if (t.agent) {
            std::string sock = (home / "agent.sock").string();
            ASSERT_EQ(sh("ssh-agent -a " + sock + " >" + (home / "agent.env").string() + " && SSH_AUTH_SOCK=" + sock +
                         " ssh-add " + (work / "id_rsa").string()).status, 0);
            agent_env = " SSH_AUTH_SOCK=" + sock;
        }
        auto r = sh("env HOME=" + home.string() + agent_env + " RMTS_LOG=" + (home / "log").string() +
                    " SFTP_PM_POPUP_DISABLE=1 setsid -w " + bin + "/kv mount sftp " + at.string() +
                    " 'myserver;directory=" + served.string() + ";timeout=5' w");
        EXPECT_EQ(r.status, 0) << t.name << ": " << r.out << sh("cat " + (home / "log").string()).out;
        if (r.status == 0) {
            EXPECT_EQ(sh("ls " + at.string()).status, 0) << t.name;
            std::string log = sh("cat " + (home / "log").string()).out;
            EXPECT_NE(log.find("Host key found in " + (home / ".ssh/known_hosts").string()), std::string::npos) << log;
            EXPECT_NE(log.find(t.agent ? "Trying the agent's key" : "Trying key file"), std::string::npos) << log;
            EXPECT_NE(log.find("Offer of public key accepted"), std::string::npos) << log;
            sh(bin + "/kv unmount " + at.string());
        }
        EXPECT_FALSE(fs::exists(home / ".kvpsftp/sshhostkeys")) << "trusted without a question: " << t.name;
        if (t.agent) sh(". " + (home / "agent.env").string() + " >/dev/null && ssh-agent -k >/dev/null");
    }
}

}  // namespace

namespace {

// Writes are acknowledged before the server answers them; a server that
// runs out of room must still make the write, the fsync or the close fail,
// and whatever a tool reports as written must be there in full.
TEST_F(Mount, FullServerDiskFailsWriteFsyncOrClose) {
    fs::create_directories(local / "full");
    auto r = sh("mount -t tmpfs -o size=1m kvtest-full " + (local / "full").string());
    if (r.status != 0) GTEST_SKIP() << "cannot mount a tmpfs: " << r.out;
    const struct {
        const char* what;
        std::string cmd;
    } cases[] = {
        {"dd with fsync", "dd if=/dev/urandom of=@/a bs=64k count=64 conv=fsync"},
        {"dd without fsync", "dd if=/dev/urandom of=@/b bs=64k count=64"},
        {"cp", "head -c 4194304 /dev/urandom > " + (work / "4m").string() + " && cp " + (work / "4m").string() +
                   " @/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cmd = c.cmd;
        for (size_t at; (at = cmd.find('@')) != std::string::npos;) cmd.replace(at, 1, (remote / "full").string());
        r = sh(cmd);
        EXPECT_NE(r.status, 0) << r.out;
        sh("rm -f " + (local / "full").string() + "/*");
    }
    // Room again: the mount goes on working.
    r = copied_in_intact(300000, "full/ok");
    EXPECT_EQ(r.status, 0) << r.out;
    sh("umount " + (local / "full").string());
}

}  // namespace

namespace {

// Listings and attributes last (20 s by default), but what this mount
// changes shows at once, and what the server changes shows after the time-out.
TEST_F(Mount, CachesLastButOwnChangesShowAtOnce) {
    std::ofstream(local / "a") << "1";
    auto r = sh("ls " + remote.string() + " && stat -c %s " + (remote / "a").string());
    EXPECT_EQ(r.out, "a\n1\n");
    // Listed again from kv's listing, then from the names the kernel kept:
    // a file made through the mount shows at once all the same.
    r = sh("cd " + remote.string() + " && ls && ls && touch e && ls && rm e && ls");
    EXPECT_EQ(r.out, "a\na\na\ne\na\n");
    r = sh("cd " + remote.string() + " && echo 12345 > b && ls && stat -c %s b && rm a && ls && mkdir d && ls -F");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "a\nb\n6\nb\nb\nd/\n");
    r = sh("cd " + remote.string() + " && mv b d/c && ls d && stat -c %s d/c && ls");
    EXPECT_EQ(r.out, "c\n6\nd\n");

    fs::path quick = work / "quick-mnt";
    fs::create_directories(quick);
    r = mount(quick, ";attr_timeout=1;entry_timeout=1;dir_timeout=1");
    ASSERT_EQ(r.status, 0) << r.out;
    fs::path seen = quick / "CachesLastButOwnChangesShowAtOnce/d";
    // Listed three times: the last from the names the kernel kept.
    r = sh("ls " + seen.string() + " && ls " + seen.string() + " && ls " + seen.string() + " && stat -c %s " +
           (seen / "c").string() + " && cat " + (seen / "nothing").string() + " 2>/dev/null; true");
    EXPECT_EQ(r.out, "c\nc\nc\n6\n");
    std::ofstream(local / "d/c") << "123456789";
    std::ofstream(local / "d/nothing") << "now";
    sh("sleep 1.5");
    r = sh("ls " + seen.string() + " && stat -c %s " + (seen / "c").string() + " && cat " + (seen / "nothing").string());
    EXPECT_EQ(r.out, "c\nnothing\n9\nnow");
    sh(bin + "/kv unmount " + quick.string());
}

// A key ~/.ssh/known_hosts revokes fails the mount, and kv says why.
TEST_F(Mount, RevokedHostKeyIsRefusedWithItsCause) {
    std::string hostkey;
    std::getline(std::ifstream(work / "server/host_rsa.pub"), hostkey);
    fs::path home = work / "revoked-home", at = work / "revoked-mnt";
    fs::create_directories(home / ".ssh");
    fs::create_directories(at);
    std::ofstream(home / ".ssh/known_hosts") << "@revoked * " << hostkey << "\n";
    auto r = sh("env HOME=" + home.string() + " SFTP_PM_POPUP_DISABLE=1 setsid -w " + bin + "/kv mount sftp " +
                at.string() + " '" + mount_string("") + "' w");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("the host key of 127.0.0.1 is marked @revoked in " + (home / ".ssh/known_hosts").string() +
                         " line 1; it must not be trusted"),
              std::string::npos)
        << r.out;
    EXPECT_NE(sh("mountpoint -q " + at.string()).status, 0) << "nothing may be mounted";
}

}  // namespace

namespace {

// Many callers at once: their files come out whole, a stat does not wait for
// a long read to end, and a reader killed part-way leaves the mount working.
TEST_F(Mount, ManyCallersAtOnce) {
    fs::path src = work / "many-src";
    fs::create_directories(src);
    auto r = sh("cd " + src.string() + " && for i in $(seq 32); do head -c $((100000 + i * 7919)) /dev/urandom > w$i;"
                " done && head -c 3000000 /dev/urandom > one && cp one " + local.string() + "/one");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("cd " + remote.string() + " && for i in $(seq 32); do cp " + src.string() + "/w$i w$i & done;"
           " for j in $(seq 8); do cat one > " + src.string() + "/r$j & done; wait;"
           " for i in $(seq 32); do cmp " + src.string() + "/w$i " + local.string() + "/w$i || exit 1; done;"
           " for j in $(seq 8); do cmp one " + src.string() + "/r$j || exit 1; done");
    EXPECT_EQ(r.status, 0) << r.out;

    r = sh("truncate -s 1G " + (local / "huge").string() + " && echo x > " + (local / "other").string());
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh("dd if=" + (remote / "huge").string() + " of=/dev/null bs=1M 2>/dev/null & reader=$!; sleep 0.3;"
           " stat -c %s " + (remote / "other").string() + " && kill -0 $reader && echo reading; kill $reader; wait");
    EXPECT_EQ(r.out, "2\nreading\n");

    r = sh("timeout -s KILL 0.3 dd if=" + (remote / "huge").string() + " of=/dev/null bs=64k 2>/dev/null;"
           " cmp " + (remote / "one").string() + " " + (local / "one").string() + " && ls " + remote.string() +
           " | wc -l");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "35\n");
}

}  // namespace

namespace {

using kvtest::sh;

// Reads and writes larger than one request, at offsets that straddle the
// request sizes, several at once on one descriptor (the kernel's read-ahead
// runs ahead of the reader): every byte as on the server.
TEST_F(Mount, LargeReadsAndWritesAtAnyOffset) {
    const std::string io = kvtest::peers + "/../mount/large_io.py";
    auto r = sh("head -c 9000001 /dev/urandom > " + (local / "in").string());
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(io + " read " + (local / "in").string() + " " + (remote / "in").string());
    EXPECT_EQ(r.out, "ok\n");
    r = sh(io + " write " + (local / "out").string() + " " + (remote / "out").string() + " 12000007");
    EXPECT_EQ(r.out, "ok\n");
    // The server's own request sizes are used.
    EXPECT_NE(sh("cat " + (work / "kvpsftp.log").string()).out.find("reads of 261120 bytes"), std::string::npos);
}

}  // namespace
