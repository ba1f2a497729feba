// The extension table: what a VERSION reply announces, hostile pairs, and
// the extended requests against the real sftp-server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../support/files.h"
#include "sftp/sftp.h"
#include "test_stream.h"

namespace fs = std::filesystem;

namespace {

// The length in front counts the body only, not its own four bytes.
std::string pkt(const std::string& body) { return be32(uint32_t(body.size())) + body; }
// A VERSION body has no identifier: the type byte, the version number, then extension pairs up to
// the end of the packet. The cases append their pairs right here.
const std::string version3 = std::string(1, char(SSH_FXP_VERSION)) + be32(3);

// One VERSION reply and the table it must leave. offered lists names announced in the version the
// client knows, named_not_offered names that came with another version, and others counts the
// complete pairs whose name is unknown.
struct table_case {
    const char* what;
    std::string pairs;
    std::vector<sftp_extension_id> offered;
    std::vector<sftp_extension_id> named_not_offered;
    bool order_known;
    size_t others;
};

// A list that breaks off keeps the pairs read before the break, and the start still succeeds.
TEST(ExtensionTable, VersionPairs) {
    const table_case cases[] = {
        {"none", "", {}, {}, false, 0},
        {"openssh's", sstr("posix-rename@openssh.com") + sstr("1") + sstr("statvfs@openssh.com") + sstr("2") +
                          sstr("copy-data") + sstr("1"),
         {SFTP_EXT_POSIX_RENAME, SFTP_EXT_STATVFS, SFTP_EXT_COPY_DATA}, {}, true, 0},
        {"another version is not ours", sstr("statvfs@openssh.com") + sstr("1") + sstr("copy-data") + sstr("2"),
         {}, {SFTP_EXT_STATVFS, SFTP_EXT_COPY_DATA}, true, 0},
        {"unknown pairs kept, no openssh name", sstr("check-file") + sstr("1") + sstr("space-available") + sstr("1"),
         {}, {}, false, 2},
        {"a pair cut short ends the list", sstr("copy-data") + sstr("1") + sstr("hardlink@openssh.com") + be32(9),
         {SFTP_EXT_COPY_DATA}, {}, false, 0},
        {"a hostile length", sstr("fsync@openssh.com") + sstr("1") + be32(0xffffffff) + "x",
         {SFTP_EXT_FSYNC}, {}, true, 0},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_stream s;
        s.input = pkt(version3 + c.pairs);
        sftp_state st(&s);
        ASSERT_EQ(sftp_start(&st), 1);
        const sftp_extension_table& t = st.extensions;
        // Walks every known extension, so one that a case does not list must be neither offered
        // nor named.
        for (int i = 0; i < SFTP_EXT_COUNT; i++) {
            auto id = sftp_extension_id(i);
            bool on = std::find(c.offered.begin(), c.offered.end(), id) != c.offered.end();
            bool named = on || std::find(c.named_not_offered.begin(), c.named_not_offered.end(), id) !=
                                   c.named_not_offered.end();
            EXPECT_EQ(t.offered(id), on) << sftp_extension_algs[i].name;
            EXPECT_EQ(t.known[i].named, named) << sftp_extension_algs[i].name;
        }
        // Target first holds in each case, also when nothing told the order: it is the default,
        // and symlink_order_known says whether the announced names bear it out.
        EXPECT_TRUE(t.symlink_target_first);
        EXPECT_EQ(t.symlink_order_known, c.order_known);
        EXPECT_EQ(t.others.size(), c.others);
        // Nothing stays behind even after a broken pair: the packet's length, not its pairs,
        // decides how much is taken off the stream.
        EXPECT_EQ(s.unread(), 0u);
    }
}

// limits@openssh.com is asked at start-up, and only when offered.
TEST(ExtensionTable, LimitsAskedWhenOffered) {
    scripted_stream s;
    s.input = pkt(version3 + sstr("limits@openssh.com") + sstr("1"));
    std::string limits = std::string(1, char(SSH_FXP_EXTENDED_REPLY)) + be32(256);
    // Each limit is 64 bits wide, written as a zero high word and the low word: packet 262144,
    // READ 261120, WRITE 32768, 64 handles.
    for (uint32_t v : {0u, 262144u, 0u, 261120u, 0u, 32768u, 0u, 64u}) limits += be32(v);
    s.reply(limits);
    sftp_state st(&s);
    ASSERT_EQ(sftp_start(&st), 1) << sftp_error_text(&st);
    EXPECT_EQ(st.extensions.limits.max_packet, 262144u);
    EXPECT_EQ(st.extensions.limits.max_read, 261120u);
    EXPECT_EQ(st.extensions.limits.max_write, 32768u);
    EXPECT_EQ(st.extensions.limits.max_handles, 64u);
    // INIT has no identifier, so the limits request is the first to take one, 256. Comparing all
    // the bytes sent also shows that the start asks nothing else.
    std::string asked = pkt(std::string(1, char(SSH_FXP_INIT)) + be32(3)) +
                        pkt(std::string(1, char(SSH_FXP_EXTENDED)) + be32(256) + sstr("limits@openssh.com"));
    EXPECT_EQ(s.sent, asked);

    // A short limits reply is a protocol failure of the start.
    scripted_stream bad;
    bad.input = pkt(version3 + sstr("limits@openssh.com") + sstr("1"));
    // Four bytes follow the identifier where four 64-bit limits, 32 bytes, belong.
    bad.reply(std::string(1, char(SSH_FXP_EXTENDED_REPLY)) + be32(256) + be32(0));
    sftp_state st2(&bad);
    EXPECT_EQ(sftp_start(&st2), 0);
    EXPECT_EQ(sftp_error_type(&st2), -1);
}

// READ and WRITE sizes: the server's limits within our own packet limit,
// 32 KiB where it gives none; a WRITE's header and handle within its packet.
TEST(ExtensionTable, RequestSizesFollowTheLimits) {
    // The first four fields go into the table by hand and handle is the length of the file handle;
    // the last two are the sizes that must come out. A limit of 0 means the server gave none.
    struct row {
        bool offered;
        uint64_t packet, read, write;
        size_t handle;
        uint32_t read_size, write_size;
    } rows[] = {
        {false, 0, 0, 0, 4, 32768, 32768},                       // no limits@openssh.com
        {false, 262144, 261120, 261120, 4, 32768, 32768},        // limits not offered: not used
        {true, 262144, 261120, 261120, 4, 261120, 261120},       // OpenSSH's sftp-server
        {true, 0, 0, 0, 4, 32768, 32768},                        // offered, none given
        {true, 0, uint64_t(1) << 40, uint64_t(1) << 40, 4, SFTP_MAX_IO_SIZE, SFTP_MAX_IO_SIZE},
        {true, 65536, 65536, 65536, 256, 65536, 65536 - 21 - 256},  // the packet bounds a WRITE
        {true, 100, 100, 100, 200, 100, 1},                       // a packet too small for a WRITE
        {true, 0, 1000, 0, 4, 1000, 32768},
    };
    for (const row& c : rows) {
        sftp_extension_table t;
        t.known[SFTP_EXT_LIMITS].offered = c.offered;
        t.limits.max_packet = c.packet;
        t.limits.max_read = c.read;
        t.limits.max_write = c.write;
        // In the row with 1 << 40 the server allows more than the client takes, so
        // SFTP_MAX_IO_SIZE decides.
        EXPECT_EQ(sftp_read_size(t), c.read_size) << c.read;
        // The 21 bytes around a WRITE's handle are type 1, identifier 4, handle length 4, offset 8
        // and data length 4. A 256-byte handle in a 65536-byte packet therefore leaves 65259 for
        // data. With packet 100 and handle 200 nothing is left, and the size stops at 1 rather
        // than 0 or a wrapped huge number.
        EXPECT_EQ(sftp_write_size(t, c.handle), c.write_size) << c.write << " " << c.packet;
    }
    // The largest READ's DATA reply fits our packet limit.
    EXPECT_LE(SFTP_MAX_IO_SIZE + 9, SFTP_MAX_PACKET_LENGTH);
}

// SYMLINK's order follows the table: OpenSSH's target first, the draft's
// link path first.
TEST(ExtensionTable, SymlinkOrderFollowsTheTable) {
    for (bool openssh : {true, false}) {
        scripted_stream s;
        s.input = pkt(version3);
        sftp_state st(&s);
        ASSERT_EQ(sftp_start(&st), 1);
        // The start leaves target first, so the other order has to be set by hand once the
        // connection is up.
        st.extensions.symlink_target_first = openssh;
        // Drops the INIT bytes, so that only the SYMLINK packet is compared.
        s.sent.clear();
        sftp_request_symlink(&st, "target", "/link");
        std::string body = std::string(1, char(SSH_FXP_SYMLINK)) + be32(256) +
                           (openssh ? sstr("target") + sstr("/link") : sstr("/link") + sstr("target"));
        EXPECT_EQ(s.sent, pkt(body)) << openssh;
    }
}

const char* const server_path = "/usr/lib/openssh/sftp-server";

// Runs requests against a real server working in a directory of its own, so results can be checked
// on the local file system. One request is outstanding at a time, which is what lets await take
// the next packet as its answer.
struct RealServer : ::testing::Test {
    // Removed after the server has stopped.
    kvtest::scratch_dir scratch{"ext"};
    // Refers into scratch, so it must stay declared after it.
    const std::string& dir = scratch.path;
    server_stream srv;
    sftp_state st{&srv};

    void SetUp() override {
        if (access(server_path, X_OK) != 0) GTEST_SKIP() << "no " << server_path;
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(srv.start(dir, {}));
        ASSERT_EQ(sftp_start(&st), 1) << sftp_error_text(&st);
    }
    // Google Test calls this after a skipped SetUp too, so stop also runs on a stream that was
    // never started.
    void TearDown() override { srv.stop(); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The request must be in the table before its reply is matched, hence register first. pkt is
    // taken by reference because the match may clear it.
    sftp_request_ptr await(sftp_request* r, sftp_packet_ptr& pkt) {
        sftp_request_register(r);
        pkt = sftp_receive_packet(&st);
        return sftp_match_reply(&st, pkt);
    }
    // 1 when the server answered OK, 0 when it refused; the reason then stays in st.
    int status_of(sftp_request* r) {
        sftp_packet_ptr pkt;
        sftp_request_ptr req = await(r, pkt);
        return sftp_reply_status(&st, std::move(pkt), std::move(req));
    }
    sftp_handle_ptr open(const std::string& p, uint32_t flags) {
        sftp_packet_ptr pkt;
        sftp_request_ptr req = await(sftp_request_open(&st, p.c_str(), flags, {}), pkt);
        return sftp_reply_handle(&st, std::move(pkt), std::move(req)).value;
    }
    // Reads the file directly, past the SFTP connection, to see what the server really wrote.
    static std::string contents(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(RealServer, OpenSshOffersWhatTheMountUses) {
    for (auto id : {SFTP_EXT_POSIX_RENAME, SFTP_EXT_STATVFS, SFTP_EXT_FSTATVFS, SFTP_EXT_HARDLINK, SFTP_EXT_FSYNC,
                    SFTP_EXT_LSETSTAT, SFTP_EXT_LIMITS, SFTP_EXT_EXPAND_PATH, SFTP_EXT_COPY_DATA})
        EXPECT_TRUE(st.extensions.offered(id)) << sftp_extension_algs[id].name;
    EXPECT_TRUE(st.extensions.symlink_target_first && st.extensions.symlink_order_known);
    EXPECT_GT(st.extensions.limits.max_read, 0u);
    EXPECT_GT(st.extensions.limits.max_packet, 0u);
}

TEST_F(RealServer, LinksRenamesAndStatvfs) {
    // The unnamed streams are destroyed at the end of each statement, so the data is in the files
    // before the server looks.
    std::ofstream(path("a")) << "aaa";
    std::ofstream(path("b")) << "bbb";
    // SYMLINK in the order the server expects: the link points at "a".
    ASSERT_EQ(status_of(sftp_request_symlink(&st, "a", path("l").c_str())), 1) << sftp_error_text(&st);
    EXPECT_EQ(fs::read_symlink(path("l")), "a");
    sftp_packet_ptr pkt;
    sftp_request_ptr req = await(sftp_request_readlink(&st, path("l").c_str()), pkt);
    std::string target;
    ASSERT_TRUE(sftp_reply_readlink(&st, std::move(pkt), std::move(req), &target));
    // The link's text comes back as stored, not resolved against the directory.
    EXPECT_EQ(target, "a");
    // LSTAT sees the link, STAT its target.
    sftp_attrs a;
    req = await(sftp_request_lstat(&st, path("l").c_str()), pkt);
    ASSERT_EQ(sftp_reply_attrs(&st, std::move(pkt), std::move(req), &a), 1);
    // 0xF000 masks the file type bits of the mode, and 0xA000 among them is a symbolic link.
    EXPECT_EQ(a.permissions & 0xF000, 0xA000u);

    ASSERT_EQ(status_of(sftp_request_hardlink(&st, path("a").c_str(), path("h").c_str())), 1);
    EXPECT_EQ(fs::hard_link_count(path("a")), 2u);
    // posix-rename replaces; plain RENAME refuses an existing file.
    EXPECT_EQ(status_of(sftp_request_rename(&st, path("a").c_str(), path("b").c_str())), 0);
    ASSERT_EQ(status_of(sftp_request_posix_rename(&st, path("a").c_str(), path("b").c_str())), 1);
    EXPECT_EQ(contents(path("b")), "aaa");
    EXPECT_FALSE(fs::exists(path("a")));

    req = await(sftp_request_statvfs(&st, dir.c_str()), pkt);
    sftp_statvfs v;
    ASSERT_EQ(sftp_reply_statvfs(&st, std::move(pkt), std::move(req), &v), 1);
    // The struct keyword is needed: the function statvfs hides the type's plain name.
    struct statvfs local;
    ASSERT_EQ(statvfs(dir.c_str(), &local), 0);
    // Only values that stay the same between the two calls are compared; the free counts may move
    // meanwhile.
    EXPECT_EQ(v.frsize, local.f_frsize);
    EXPECT_EQ(v.blocks, local.f_blocks);
    EXPECT_EQ(v.namemax, local.f_namemax);
    // statvfs of a missing path is the server's status, not a broken stream.
    req = await(sftp_request_statvfs(&st, path("missing").c_str()), pkt);
    EXPECT_EQ(sftp_reply_statvfs(&st, std::move(pkt), std::move(req), &v), 0);
    EXPECT_EQ(sftp_error_type(&st), SSH_FX_NO_SUCH_FILE);
}

TEST_F(RealServer, CopyDataFsyncAndLsetstat) {
    std::string data(100000, 'x');
    // The low byte of i * 13 runs through all 256 values before it repeats, so a copy shifted by
    // fewer than 256 bytes does not compare equal.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 13);
    std::ofstream(path("src"), std::ios::binary) << data;
    sftp_handle_ptr in = open(path("src"), SSH_FXF_READ);
    sftp_handle_ptr out = open(path("dst"), SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
    ASSERT_TRUE(in && out);
    ASSERT_EQ(status_of(sftp_request_copy_data(&st, in.get(), 1000, 50000, out.get(), 10)), 1)
        << sftp_error_text(&st);
    EXPECT_EQ(status_of(sftp_request_fsync(&st, out.get())), 1);
    // dst was empty, so the ten bytes before the copy are a gap that reads as zeros; the whole
    // file is 50010 bytes.
    EXPECT_EQ(contents(path("dst")), std::string(10, '\0') + data.substr(1000, 50000));
    // CLOSE takes the handle over, so neither can be used from here on.
    status_of(sftp_request_close(&st, std::move(in)));
    status_of(sftp_request_close(&st, std::move(out)));

    // lsetstat changes the link's own times, not its target's.
    fs::create_symlink("src", path("l"));
    sftp_attrs t;
    t.flags = SSH_FILEXFER_ATTR_ACMODTIME;
    // A fixed time long past; src was written a moment ago, so its own time differs.
    t.atime = t.mtime = 981173106;
    ASSERT_EQ(status_of(sftp_request_lsetstat(&st, path("l").c_str(), t)), 1) << sftp_error_text(&st);
    struct stat link, target;
    // lstat looks at the link itself, stat follows it to src.
    ASSERT_EQ(lstat(path("l").c_str(), &link), 0);
    ASSERT_EQ(stat(path("src").c_str(), &target), 0);
    EXPECT_EQ(link.st_mtime, 981173106);
    EXPECT_NE(target.st_mtime, 981173106);
}

}  // namespace
