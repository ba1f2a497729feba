// The SFTP layer against the real OpenSSH sftp-server over pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "../support/files.h"
#include "sftp/sftp.h"
#include "test_stream.h"

namespace fs = std::filesystem;

namespace {

// Runs the SFTP client functions against a live server process started in a fresh scratch
// directory, then checks their results and, in many cases, the effect on disk. A request is built,
// registered, answered by a packet, matched to that packet and decoded by the function for the
// expected kind of answer. The helpers share one sftp_state, which also keeps the last error, so
// an error check belongs right after the call it concerns. Tests call start() themselves, since
// the server's arguments and wrapper command differ between them.
const char* const server_path = "/usr/lib/openssh/sftp-server";

// Member order matters: dir refers into scratch and st holds a pointer to srv, so each must come
// after what it uses. GoogleTest builds a new fixture for every test, so no server or error state
// carries over.
struct Server : ::testing::Test {
    // Removed after the server has stopped.
    kvtest::scratch_dir scratch{"sftp"};
    const std::string& dir = scratch.path;
    server_stream srv;
    sftp_state st{&srv};

    void SetUp() override {
        // Skipping here also skips the test body, but TearDown still runs, so stop() is called on
        // a stream that was never started.
        if (access(server_path, X_OK) != 0) GTEST_SKIP() << "no " << server_path;
        ASSERT_FALSE(dir.empty());
        // Other users need search permission here, so that the server running under another uid is
        // refused by the file's own mode and not by the directory's.
        fs::permissions(dir, fs::perms(0755));
    }
    void TearDown() override { srv.stop(); }
    void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& wrapper = {}) {
        ASSERT_TRUE(srv.start(dir, args, wrapper));
        ASSERT_EQ(sftp_start(&st), 1) << sftp_error_text(&st);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // The four steps of every request.
    sftp_request_ptr reply(sftp_request* r, sftp_packet_ptr& pkt) {
        // Registration comes before the wait because the match looks for the request among those
        // registered.
        sftp_request_register(r);
        pkt = sftp_receive_packet(&st);
        return sftp_match_reply(&st, pkt);
    }
    int status_of(sftp_request* r) {
        sftp_packet_ptr pkt;
        // Kept apart from the decoding call: pkt must be filled before it is moved, and the order
        // in which function arguments are evaluated is not fixed.
        sftp_request_ptr req = reply(r, pkt);
        return sftp_reply_status(&st, std::move(pkt), std::move(req));
    }
    // Returns an empty handle when the server refuses; the reason is then read from st. Within the
    // fixture and its tests, the names open, stat, fstat and close mean these members and hide the
    // POSIX functions.
    sftp_handle_ptr open(const std::string& p, uint32_t flags, const sftp_attrs& a = {}) {
        sftp_packet_ptr pkt;
        sftp_request_ptr req = reply(sftp_request_open(&st, p.c_str(), flags, a), pkt);
        return sftp_reply_handle(&st, std::move(pkt), std::move(req)).value;
    }
    int stat(const std::string& p, sftp_attrs& a) {
        sftp_packet_ptr pkt;
        sftp_request_ptr req = reply(sftp_request_stat(&st, p.c_str()), pkt);
        return sftp_reply_attrs(&st, std::move(pkt), std::move(req), &a);
    }
    int fstat(const sftp_handle* h, sftp_attrs& a) {
        sftp_packet_ptr pkt;
        sftp_request_ptr req = reply(sftp_request_fstat(&st, h), pkt);
        return sftp_reply_attrs(&st, std::move(pkt), std::move(req), &a);
    }
    // Takes the handle by value and passes it on to the request, so the caller's handle is spent
    // even if the server reports an error.
    int close(sftp_handle_ptr h) { return status_of(sftp_request_close(&st, std::move(h))); }
    void expect_error(int32_t type, const char* text) {
        EXPECT_EQ(sftp_error_type(&st), type);
        EXPECT_STREQ(sftp_error_text(&st), text);
    }
    // The temporary stream is destroyed at the end of the statement, so the data is flushed and
    // the file closed on return. Writing directly, not through the server, also works when the
    // server is read-only.
    static void write_file(const std::string& p, const std::string& data) { std::ofstream(p) << data; }
};

// The i * 7 term alone repeats every 256 bytes; i / 251 shifts it so that chunks differ. The bytes
// at offsets 0, 32768 and 65536 are 0, 130 and 5, so swapped chunks would be noticed.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + i / 251) & 0xff);
    return s;
}

TEST_F(Server, StartAndRealpath) {
    start();
    sftp_packet_ptr pkt;
    sftp_request_ptr req = reply(sftp_request_realpath(&st, "."), pkt);
    EXPECT_EQ(sftp_reply_realpath(&st, std::move(pkt), std::move(req)).value, dir);
    // The directory sub does not exist, so a server that resolves it fails before the ".." could
    // cancel it; purely textual cleanup would have given dir.
    req = reply(sftp_request_realpath(&st, "sub/../."), pkt);
    // Realpath of a missing directory is refused by the server.
    auto missing = sftp_reply_realpath(&st, std::move(pkt), std::move(req));
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.type, SSH_FX_NO_SUCH_FILE);
    expect_error(SSH_FX_NO_SUCH_FILE, "no such file or directory");
}

// Writes and reads pipelined as the file operations do: every chunk's
// request goes out before the first reply is read.
TEST_F(Server, PipelinedWriteAndReadRoundTrip) {
    start();
    const std::string data = pattern(70000);
    sftp_attrs mode;
    mode.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    mode.permissions = 0600;
    sftp_handle_ptr h = open(path("f"), SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC, mode);
    ASSERT_TRUE(h) << sftp_error_text(&st);

    std::vector<sftp_request*> sent;
    // 70000 bytes make three requests at offsets 0, 32768 and 65536, the last with 4464 bytes.
    for (size_t off = 0; off < data.size(); off += 32768) {
        uint32_t n = uint32_t(std::min<size_t>(32768, data.size() - off));
        sent.push_back(sftp_request_write(&st, h.get(), off, data.data() + off, n));
        sftp_request_register(sent.back());
    }
    // Compared before any reply is decoded, because the requests are given away to the decoder
    // afterwards.
    EXPECT_EQ(sent[2]->id, sent[0]->id + 2);
    for (sftp_request* r : sent) {
        sftp_packet_ptr pkt = sftp_receive_packet(&st);
        sftp_request_ptr req = sftp_match_reply(&st, pkt);
        EXPECT_EQ(req.get(), r);  // the server answers in order
        EXPECT_EQ(sftp_reply_write(&st, std::move(pkt), std::move(req)), 1);
    }
    sftp_attrs a;
    ASSERT_EQ(fstat(h.get(), a), 1);
    EXPECT_EQ(a.size(), 70000u);
    // The server's permissions include the file type, 0100600 here, so the mask keeps only the
    // mode bits.
    EXPECT_EQ(a.permissions & 07777, 0600u);
    EXPECT_EQ(close(std::move(h)), 1);

    std::ifstream in(path("f"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);

    h = open(path("f"), SSH_FXF_READ);
    ASSERT_TRUE(h);
    std::string back(100000, '\0');
    std::vector<sftp_request*> reads;
    for (size_t off = 0; off < back.size(); off += 32768) {
        reads.push_back(sftp_request_read(&st, h.get(), off, 32768));
        sftp_request_register(reads.back());
    }
    std::vector<int> got;
    for (size_t i = 0; i < reads.size(); i++) {
        sftp_packet_ptr pkt = sftp_receive_packet(&st);
        sftp_request_ptr req = sftp_match_reply(&st, pkt);
        got.push_back(sftp_reply_data(&st, std::move(pkt), std::move(req), &back[i * 32768], 32768));
    }
    // The third read starts at 65536 and comes back short with 4464 bytes. The fourth starts at
    // 98304, past the end, and gives -1; as the last reply, it leaves its error in st for the next
    // check.
    EXPECT_EQ(got, (std::vector<int>{32768, 32768, 70000 - 65536, -1}));
    expect_error(SSH_FX_EOF, "end of file");
    EXPECT_EQ(back.substr(0, 70000), data);
    EXPECT_EQ(close(std::move(h)), 1);
}

TEST_F(Server, StatSetstatFsetstat) {
    start();
    write_file(path("f"), "hello world");
    ASSERT_EQ(symlink("f", path("l").c_str()), 0);

    sftp_attrs set;
    // The flags select which fields are sent; one flag covers both times.
    set.flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
    set.permissions = 0640;
    set.atime = 1000000;
    set.mtime = 2000000;
    EXPECT_EQ(status_of(sftp_request_setstat(&st, path("f").c_str(), set)), 1);

    sftp_attrs a;
    ASSERT_EQ(stat(path("l"), a), 1);  // follows the link
    // The four low bits stand for size, owner ids, permissions and times, so the server has to
    // report all of them.
    EXPECT_EQ(a.flags & 0xf, 0xfu);
    EXPECT_EQ(a.size(), 11u);
    // 0100000 marks a regular file; a link's own attributes would show 0120000.
    EXPECT_EQ(a.permissions, 0100640u);
    EXPECT_EQ(a.atime, 1000000u);
    EXPECT_EQ(a.mtime, 2000000u);
    EXPECT_EQ(a.uid, getuid());

    sftp_handle_ptr h = open(path("f"), SSH_FXF_READ | SSH_FXF_WRITE);
    ASSERT_TRUE(h);
    sftp_attrs size;
    size.flags = SSH_FILEXFER_ATTR_SIZE;
    size.set_size(5);
    // Cuts the file from 11 bytes to 5, confirmed below through the handle and on disk.
    EXPECT_EQ(status_of(sftp_request_fsetstat(&st, h.get(), size)), 1);
    ASSERT_EQ(fstat(h.get(), a), 1);
    EXPECT_EQ(a.size(), 5u);
    EXPECT_EQ(fs::file_size(path("f")), 5u);

    sftp_attrs d;
    ASSERT_EQ(stat(dir, d), 1);
    EXPECT_EQ(d.permissions & 0170000, 040000u);
    EXPECT_EQ(close(std::move(h)), 1);
}

TEST_F(Server, DirectoriesAndNames) {
    start();
    EXPECT_EQ(status_of(sftp_request_mkdir(&st, path("d").c_str())), 1);
    EXPECT_TRUE(fs::is_directory(path("d")));
    write_file(path("d/a"), "1");
    write_file(path("d/b"), "22");

    sftp_packet_ptr pkt;
    sftp_request_ptr req = reply(sftp_request_opendir(&st, path("d").c_str()), pkt);
    sftp_handle_ptr h = sftp_reply_handle(&st, std::move(pkt), std::move(req)).value;
    ASSERT_TRUE(h);
    std::set<std::string> names;
    // Names arrive in batches until an end-of-file status yields an empty list. The limit of 10
    // keeps a server that never reports the end from hanging the test.
    for (int i = 0; i < 10; i++) {
        req = reply(sftp_request_readdir(&st, h.get()), pkt);
        sftp_names_ptr list = sftp_reply_names(&st, std::move(pkt), std::move(req)).value;
        if (!list) break;
        for (const sftp_name& n : list->names) {
            names.insert(n.filename);
            if (n.filename == "b") {
                EXPECT_EQ(n.attrs.size(), 2u);
                EXPECT_NE(n.longname.find(" b"), std::string::npos);
            }
        }
    }
    expect_error(SSH_FX_EOF, "end of file");
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
    EXPECT_EQ(close(std::move(h)), 1);

    EXPECT_EQ(status_of(sftp_request_rename(&st, path("d/a").c_str(), path("d/c").c_str())), 1);
    EXPECT_TRUE(fs::exists(path("d/c")));
    EXPECT_EQ(status_of(sftp_request_remove(&st, path("d/c").c_str())), 1);
    EXPECT_FALSE(fs::exists(path("d/c")));
    EXPECT_EQ(status_of(sftp_request_rmdir(&st, path("d").c_str())), 0);  // b is still there
    // This protocol version has no code for a directory that is not empty, so the general failure
    // is expected.
    expect_error(SSH_FX_FAILURE, "failure");
    EXPECT_EQ(status_of(sftp_request_remove(&st, path("d/b").c_str())), 1);
    EXPECT_EQ(status_of(sftp_request_rmdir(&st, path("d").c_str())), 1);
    EXPECT_FALSE(fs::exists(path("d")));
}

TEST_F(Server, StatusRepliesOfMissingObjects) {
    start();
    sftp_attrs a;
    EXPECT_EQ(stat(path("none"), a), 0);
    expect_error(SSH_FX_NO_SUCH_FILE, "no such file or directory");
    EXPECT_FALSE(open(path("none"), SSH_FXF_READ));
    expect_error(SSH_FX_NO_SUCH_FILE, "no such file or directory");
    EXPECT_EQ(status_of(sftp_request_remove(&st, path("none").c_str())), 0);
    expect_error(SSH_FX_NO_SUCH_FILE, "no such file or directory");
    EXPECT_EQ(status_of(sftp_request_rename(&st, path("none").c_str(), path("x").c_str())), 0);
    expect_error(SSH_FX_NO_SUCH_FILE, "no such file or directory");

    // A file that exists already cannot become a directory.
    write_file(path("f"), "");
    EXPECT_EQ(status_of(sftp_request_mkdir(&st, path("f").c_str())), 0);
    expect_error(SSH_FX_FAILURE, "failure");

    // Reading at the end of a file.
    sftp_handle_ptr h = open(path("f"), SSH_FXF_READ);
    ASSERT_TRUE(h);
    sftp_packet_ptr pkt;
    sftp_request_ptr req = reply(sftp_request_read(&st, h.get(), 0, 100), pkt);
    char buf[100];
    // The file is empty, so even offset 0 is at its end, reported as -1 and not as a count of 0.
    EXPECT_EQ(sftp_reply_data(&st, std::move(pkt), std::move(req), buf, sizeof buf), -1);
    expect_error(SSH_FX_EOF, "end of file");
    EXPECT_EQ(close(std::move(h)), 1);
}

TEST_F(Server, ReadOnlyServerDeniesChanges) {
    start({"-R"});
    write_file(path("f"), "x");
    EXPECT_FALSE(open(path("f"), SSH_FXF_WRITE));
    expect_error(SSH_FX_PERMISSION_DENIED, "permission denied");
    EXPECT_EQ(status_of(sftp_request_mkdir(&st, path("d").c_str())), 0);
    expect_error(SSH_FX_PERMISSION_DENIED, "permission denied");
    EXPECT_EQ(status_of(sftp_request_remove(&st, path("f").c_str())), 0);
    expect_error(SSH_FX_PERMISSION_DENIED, "permission denied");
    EXPECT_TRUE(fs::exists(path("f")));
    sftp_handle_ptr h = open(path("f"), SSH_FXF_READ);  // reading is still allowed
    EXPECT_TRUE(h);
    EXPECT_EQ(close(std::move(h)), 1);
}

TEST_F(Server, UnprivilegedServerIsDeniedAccess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // The wrapper drops user, group and supplementary groups before the server runs; leftover
    // groups could still grant access.
    start({}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    write_file(path("secret"), "s");
    fs::permissions(path("secret"), fs::perms(0600));
    EXPECT_FALSE(open(path("secret"), SSH_FXF_READ));
    expect_error(SSH_FX_PERMISSION_DENIED, "permission denied");
    // The directory's mode 0755 lets other users look inside but not create entries.
    EXPECT_EQ(status_of(sftp_request_mkdir(&st, path("d").c_str())), 0);
    expect_error(SSH_FX_PERMISSION_DENIED, "permission denied");
}

TEST_F(Server, ServerThatDiesLeavesNoPacket) {
    start();
    kill(srv.pid, SIGKILL);
    // Waiting ensures the process is gone before the read below, and collects it.
    waitpid(srv.pid, nullptr, 0);
    // The system may reuse a collected pid, and TearDown still calls stop(), so the old number
    // must not remain.
    srv.pid = -1;
    EXPECT_FALSE(sftp_receive_packet(&st));
    sftp_packet_ptr none;
    // Matching an empty packet must fail cleanly and record an error. Its type -1 is not a status
    // code from the server, and its text ends in a newline, unlike the status texts.
    EXPECT_FALSE(sftp_match_reply(&st, none));
    expect_error(-1, "did not receive a valid SFTP packet\n");
}

}  // namespace
