// File operations through the plug-in table against the real sftp-server on
// a temporary tree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "sftp/packet.h"
#include "sftp_fixture.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

// Runs file operations through the plug-in's tables and compares three views of each scenario
// where they matter: the result code, the packets recorded on the way to the server, and the files
// on disk. The fixture builds a small tree, mounts it as the default directory and clears the
// packet list, so a test starts with no set-up traffic in it. Objects come from a look-up, or from
// adopting the result of a create call, and are released before the mount goes. An open file has
// to be closed before it can be renamed, moved or removed.
const char* server = "/usr/lib/openssh/sftp-server";

// The scratch directory is declared before the mount, and TearDown drops the mount first, so the
// tree still exists while the session ends. When SetUp skips, the test body does not run and m
// stays null, which reset accepts.
struct tree_fixture : ::testing::Test {
    scratch_dir tmp{"plug"};
    std::string root;
    std::unique_ptr<mounted> m;

    void SetUp() override {
        if (access(server, X_OK) != 0) GTEST_SKIP() << "no " << server;
        root = tmp.path;
        write_file(root + "/ro.txt", "read only\n", 0444);
        // 27 bytes with the newline, the size the look-up table expects, and the first four
        // letters are what the truncation tests look for. Change them together.
        write_file(root + "/rw.txt", "read write, twenty-9 bytes\n", 0644);
        fs::create_directory(root + "/dir");
        write_file(root + "/dir/inner.txt", "inner", 0644);
        fs::create_symlink("rw.txt", root + "/link_file");
        fs::create_symlink("dir", root + "/link_dir");
        // The target does not exist, so following this link fails although the link itself is
        // there.
        fs::create_symlink("missing", root + "/broken");
        // Neither a file nor a directory, for the case where the server knows the name but the
        // plug-in has no kind for it.
        mkfifo((root + "/fifo").c_str(), 0644);
        backend_config c;
        c.mode = backend_mode::sftp_server;
        c.root = root;
        m = std::make_unique<mounted>(c, "u@localhost", std::vector<std::pair<std::string, std::string>>{
                                                             {"defaultdir", root}});
        ASSERT_EQ(m->root_result, 0u);
        record().clear_events();
    }
    void TearDown() override { m.reset(); }

    // Looks up a name directly under the root and checks the result code. A mismatch is reported
    // without ending the test, and after a failed look-up there is no object to use or release.
    object_ptr lookup(const std::string& name, uint32_t expect = KV_OK, kv_attributes* a = nullptr) {
        uint32_t rc;
        object_ptr o = m->lookup(nullptr, name, &rc, a);
        EXPECT_EQ(rc, expect) << name;
        return o;
    }
};

// One row of the look-up table. For a result other than KV_OK the last three fields are not
// compared and stay 0.
struct lookup_case {
    const char* name;
    uint32_t result;
    uint32_t kind;
    uint32_t readonly;
    uint64_t size;
};

TEST_F(tree_fixture, LookupKindsModesAndLinks) {
    // Links take kind and size from their target, so link_file is a file of 27 bytes like rw.txt,
    // and a link without a target gives the same result as a missing name. Mode 0444 counts as
    // read-only, 0644 does not.
    const lookup_case cases[] = {
        {"ro.txt", KV_OK, KV_KIND_FILE, 1, 10},      {"rw.txt", KV_OK, KV_KIND_FILE, 0, 27},
        {"dir", KV_OK, KV_KIND_DIRECTORY, 0, 0},     {"link_file", KV_OK, KV_KIND_FILE, 0, 27},
        {"link_dir", KV_OK, KV_KIND_DIRECTORY, 0, 0}, {"broken", KV_NOT_FOUND, 0, 0, 0},
        {"fifo", KV_NO_OBJECT, 0, 0, 0},             {"missing", KV_NOT_FOUND, 0, 0, 0},
    };
    for (const auto& c : cases) {
        kv_attributes a{};
        object_ptr o = lookup(c.name, c.result, &a);
        if (c.result != KV_OK) continue;
        EXPECT_EQ(o->kind, c.kind) << c.name;
        EXPECT_EQ(a.w[KV_ATTR_KIND], c.kind) << c.name;
        EXPECT_EQ(a.w[KV_ATTR_READONLY], c.readonly) << c.name;
        // A directory's size depends on the file system, so it is left out of the comparison.
        if (c.kind == KV_KIND_FILE) {
            EXPECT_EQ(host_u64(&a, KV_ATTR_SIZE), c.size) << c.name;
        }
        struct stat st {};
        // stat follows links, as SSH_FXP_STAT does, so both sides describe the target.
        stat((root + "/" + c.name).c_str(), &st);
        // The protocol carries whole seconds and the attributes hold nanoseconds, hence the factor
        // of 1000000000 and no fraction.
        EXPECT_EQ(host_u64(&a, KV_ATTR_MTIME), uint64_t(st.st_mtime) * 1000000000u) << c.name;
        // The server's attributes have no creation time, so the write time is given in its place.
        EXPECT_EQ(host_u64(&a, KV_ATTR_CTIME), host_u64(&a, KV_ATTR_MTIME)) << c.name;
        m->release(o);
    }
    auto stats = record().sent(SSH_FXP_STAT);
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats[0].path, root + "/ro.txt");
}

TEST_F(tree_fixture, GetAttributesOfRootSendsNothing) {
    kv_attributes a;
    // Filled with 0xff so that a word the call does not write fails the check for zero below.
    memset(&a, 0xff, sizeof a);
    ASSERT_EQ(m->t()->g3->GetAttributes(m->res(), &m->root->cell, &a), 0u);
    EXPECT_EQ(a.w[0], 2u);
    for (int i = 1; i < KV_ATTR_WORDS; i++) EXPECT_EQ(a.w[i], 0u);
    EXPECT_TRUE(record().events().empty());

    object_ptr d = lookup("dir");
    record().clear_events();
    ASSERT_EQ(m->t()->g3->GetAttributes(m->res(), &d->cell, &a), 0u);
    EXPECT_EQ(a.w[0], 2u);
    // Unlike the root, a directory below it is asked for at the server, with a single STAT.
    ASSERT_EQ(record().sent(SSH_FXP_STAT).size(), 1u);
    EXPECT_EQ(record().sent(SSH_FXP_STAT)[0].path, root + "/dir");
    m->release(d);
}

// Collects what List reports. The map makes the order of the entries irrelevant, and add is static
// so that it can be passed as a plain function, with the object's address travelling in ctx.
struct listing {
    std::map<std::string, uint32_t> kinds;
    static void add(uintptr_t ctx, const kv_attributes* a, const char* name) {
        reinterpret_cast<listing*>(ctx)->kinds[name] = a->w[KV_ATTR_KIND];
    }
};

TEST_F(tree_fixture, ListWithPatterns) {
    listing all;
    ASSERT_EQ(m->t()->g4->List(m->res(), &m->root->cell, "*", listing::add, reinterpret_cast<uintptr_t>(&all)), 0u);
    // 1 is a file and 2 a directory. Links appear with the kind of their target; broken and fifo
    // are left out, in line with their failing look-ups.
    std::map<std::string, uint32_t> want = {{".", 2},      {"..", 2},       {"ro.txt", 1}, {"rw.txt", 1},
                                            {"dir", 2},    {"link_file", 1}, {"link_dir", 2}};
    EXPECT_EQ(all.kinds, want);

    listing txt;
    ASSERT_EQ(m->t()->g4->List(m->res(), &m->root->cell, "*.txt", listing::add, reinterpret_cast<uintptr_t>(&txt)),
              0u);
    EXPECT_EQ(txt.kinds, (std::map<std::string, uint32_t>{{"ro.txt", 1}, {"rw.txt", 1}}));

    listing none;
    // A pattern that matches nothing is a success with no entries, not KV_NOT_FOUND.
    EXPECT_EQ(m->t()->g4->List(m->res(), &m->root->cell, "zz*", listing::add, reinterpret_cast<uintptr_t>(&none)),
              0u);
    EXPECT_TRUE(none.kinds.empty());
    EXPECT_FALSE(record().sent(SSH_FXP_CLOSE).empty());
}

TEST_F(tree_fixture, SetAttributesPermissionsAndTimes) {
    write_file(root + "/g.txt", "x", 0664);
    object_ptr ro = lookup("ro.txt"), g = lookup("g.txt");
    kv_attributes a{};
    a.w[KV_ATTR_READONLY] = 0;
    ASSERT_EQ(m->t()->g3->SetAttributes(m->res(), &ro->cell, KV_SET_READONLY, &a), 0u);
    // Clearing read-only adds all three write bits: 0444 | 0222 = 0666.
    EXPECT_EQ(file_mode(root + "/ro.txt"), 0666u);
    a.w[KV_ATTR_READONLY] = 1;
    ASSERT_EQ(m->t()->g3->SetAttributes(m->res(), &g->cell, KV_SET_READONLY, &a), 0u);
    // Setting read-only removes all three write bits: 0664 & ~0222 = 0444.
    EXPECT_EQ(file_mode(root + "/g.txt"), 0444u);

    // Only the write time: the access time stays what the server reported.
    struct stat before {};
    stat((root + "/rw.txt").c_str(), &before);
    object_ptr rw = lookup("rw.txt");
    // The fraction of 999999999 ns is cut off, not rounded up, so the file gets second 1234567890.
    set_host_u64(&a, KV_ATTR_MTIME, 1000000000ull * 1234567890ull + 999999999ull);
    // Set without its flag, so it must be ignored. The protocol sends both times together, so a
    // change of one has to carry the current value of the other.
    set_host_u64(&a, KV_ATTR_ATIME, 5);
    ASSERT_EQ(m->t()->g3->SetAttributes(m->res(), &rw->cell, KV_SET_MTIME, &a), 0u);
    struct stat after {};
    stat((root + "/rw.txt").c_str(), &after);
    EXPECT_EQ(after.st_mtime, 1234567890);
    EXPECT_EQ(after.st_atime, before.st_atime);

    // A directory takes the times only.
    object_ptr d = lookup("dir");
    mode_t dir_mode = file_mode(root + "/dir");
    set_host_u64(&a, KV_ATTR_ATIME, 1000000000ull * 1111111111ull);
    // READONLY is still 1 in the attributes from the step above, so applying that flag would strip
    // the write bits. The call returns 0 and skips the flags that do not suit a directory.
    ASSERT_EQ(m->t()->g3->SetAttributes(m->res(), &d->cell, KV_SET_ATIME | KV_SET_READONLY | KV_SET_SIZE, &a), 0u);
    struct stat ds {};
    stat((root + "/dir").c_str(), &ds);
    EXPECT_EQ(ds.st_atime, 1111111111);
    EXPECT_EQ(file_mode(root + "/dir"), dir_mode);

    // Size through the attributes of a file.
    set_host_u64(&a, KV_ATTR_SIZE, 4);
    // Cuts the 27 bytes down to the first 4.
    ASSERT_EQ(m->t()->g3->SetAttributes(m->res(), &rw->cell, KV_SET_SIZE, &a), 0u);
    EXPECT_EQ(file_text(root + "/rw.txt"), "read");
    for (auto* o : {&ro, &g, &rw, &d}) m->release(*o);
}

TEST_F(tree_fixture, RenameMoveAndRemove) {
    object_ptr rw = lookup("rw.txt");
    ASSERT_EQ(m->t()->g3->Rename(m->res(), &rw->cell, "renamed.txt"), 0u);
    auto renames = record().sent(SSH_FXP_RENAME);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].path, root + "/rw.txt");
    // path holds the first name in the packet, so the new name is looked for in the raw payload.
    EXPECT_NE(renames[0].payload.find(root + "/renamed.txt"), std::string::npos);
    EXPECT_TRUE(fs::exists(root + "/renamed.txt"));

    object_ptr d = lookup("dir");
    uint32_t rc;
    object_ptr inner = m->lookup(d.get(), "inner.txt", &rc);
    ASSERT_TRUE(inner);
    // Any address other than the mount's own counts as another resource, and a move between two
    // resources is refused.
    EXPECT_EQ(m->t()->g6->Move(m->res(), &inner->cell, m->res() + 8, &m->root->cell, "moved.txt"),
              uint32_t(KV_NOT_SUPPORTED));
    ASSERT_EQ(m->t()->g6->Move(m->res(), &inner->cell, m->res(), &m->root->cell, "moved.txt"), 0u);
    EXPECT_TRUE(fs::exists(root + "/moved.txt"));
    EXPECT_FALSE(fs::exists(root + "/dir/inner.txt"));

    // The spare move entries answer 3 whatever they are given.
    uint32_t value = 7;
    EXPECT_EQ(m->t()->g6->MoveSpare1(m->res(), &d->cell, 1, &value, 2), uint32_t(KV_NOT_SUPPORTED));
    EXPECT_EQ(m->t()->g6->MoveSpare2(m->res(), &d->cell, 1, &rw->cell), uint32_t(KV_NOT_SUPPORTED));

    log_mark mark;
    write_file(root + "/dir/keep", "", 0644);
    // The protocol has no code for a directory that is not empty, so the server's general failure
    // comes through. The log line names the operation and the path.
    EXPECT_EQ(m->t()->g3->Remove(m->res(), &d->cell), uint32_t(KV_SERVER_FAILURE));  // not empty
    EXPECT_NE(mark.since().find("rmdir " + root + "/dir: "), std::string::npos) << mark.since();
    fs::remove(root + "/dir/keep");
    EXPECT_EQ(m->t()->g3->Remove(m->res(), &d->cell), 0u);
    EXPECT_FALSE(fs::exists(root + "/dir"));
    object_ptr moved = lookup("moved.txt");
    EXPECT_EQ(m->t()->g3->Remove(m->res(), &moved->cell), 0u);
    // The object outlives the file it names: a second Remove reaches the server and reports the
    // name as gone, and the object still has to be released.
    EXPECT_EQ(m->t()->g3->Remove(m->res(), &moved->cell), uint32_t(KV_NOT_FOUND));
    EXPECT_NE(mark.since().find("remove " + root + "/moved.txt: no such file or directory\n"), std::string::npos) << mark.since();
    for (auto* o : {&rw, &d, &inner, &moved}) m->release(*o);
}

TEST_F(tree_fixture, OpenFilesRefuseRenameRemoveAndMove) {
    object_ptr rw = lookup("rw.txt");
    ASSERT_EQ(m->t()->g5->Open(m->res(), &rw->cell, 0), 0u);
    record().clear_events();
    EXPECT_EQ(m->t()->g3->Rename(m->res(), &rw->cell, "x"), uint32_t(KV_ACCESS_DENIED));
    EXPECT_EQ(m->t()->g3->Remove(m->res(), &rw->cell), uint32_t(KV_ACCESS_DENIED));
    EXPECT_EQ(m->t()->g6->Move(m->res(), &rw->cell, m->res(), &m->root->cell, "x"), uint32_t(KV_ACCESS_DENIED));
    // The refusals are decided from the object's open state, without asking the server.
    EXPECT_TRUE(record().events().empty());
    EXPECT_EQ(m->t()->g5->Close(m->res(), &rw->cell), 0u);
    m->release(rw);
}

TEST_F(tree_fixture, MakeDirectoryAndCreateFile) {
    kv_object_result r{};
    ASSERT_EQ(m->t()->g4->MakeDirectory(m->res(), &m->root->cell, "newdir", 0, &r), 0u);
    EXPECT_EQ(r.kind, 2u);
    // Turns the result of a create call into an object that is released like one from a look-up.
    object_ptr nd = m->adopt(m->root.get(), "newdir", r);
    EXPECT_TRUE(fs::is_directory(root + "/newdir"));
    log_mark mark;
    // An existing name also has no code of its own in the protocol and gives the general failure.
    EXPECT_EQ(m->t()->g4->MakeDirectory(m->res(), &m->root->cell, "newdir", 0, &r), uint32_t(KV_SERVER_FAILURE));
    EXPECT_NE(mark.since().find("mkdir " + root + "/newdir: "), std::string::npos);

    record().clear_events();
    ASSERT_EQ(m->t()->g4->CreateFile(m->res(), &nd->cell, "ro_new", 0, 0, 0, 0x01, 0, &r), 0u);
    object_ptr f = m->adopt(nd.get(), "ro_new", r);
    auto opens = record().sent(SSH_FXP_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, root + "/newdir/ro_new");
    // pflags 0x09, then attributes: flags 4 (permissions) and 0444.
    std::string tail = opens[0].payload.substr(opens[0].payload.size() - 12);
    // The tail is three 32-bit words, 12 bytes. 0x09 is READ (0x01) with CREAT (0x08); access 0
    // adds no write bit, and attribute 0x01 makes the mode 0444.
    EXPECT_EQ(tail, pkt_u32(0x09) + pkt_u32(4) + pkt_u32(0444));
    EXPECT_EQ(m->t()->g5->Open(m->res(), &f->cell, 0), uint32_t(KV_NOT_OPEN));  // it came back open
    EXPECT_EQ(m->t()->g5->Close(m->res(), &f->cell), 0u);
    EXPECT_EQ(file_mode(root + "/newdir/ro_new"), 0444u);

    // Access 0x02 and no read-only attribute, so the file comes back open for the Write below.
    ASSERT_EQ(m->t()->g4->CreateFile(m->res(), &nd->cell, "rw_new", 0, 0, 0x02, 0, 0, &r), 0u);
    object_ptr g = m->adopt(nd.get(), "rw_new", r);
    uint32_t count = 0;
    ASSERT_EQ(m->t()->g5->Write(m->res(), &g->cell, 0, 0, "hello", 5, &count), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(m->t()->g5->Close(m->res(), &g->cell), 0u);
    EXPECT_EQ(file_text(root + "/newdir/rw_new"), "hello");
    for (auto* o : {&nd, &f, &g}) m->release(*o);
}

TEST_F(tree_fixture, OpenReplaceCloseFlushSetSize) {
    object_ptr rw = lookup("rw.txt");
    EXPECT_EQ(m->t()->g5->Close(m->res(), &rw->cell), uint32_t(KV_NOT_OPEN));
    EXPECT_EQ(m->t()->g5->Flush(m->res(), &rw->cell), uint32_t(KV_NOT_OPEN));
    record().clear_events();
    // The size is passed as a low and a high word, here 3 and 0. On a closed file it is refused
    // before a packet is sent.
    EXPECT_EQ(m->t()->g5->SetSize(m->res(), &rw->cell, 3, 0), uint32_t(KV_NOT_OPEN));
    EXPECT_TRUE(record().events().empty());

    ASSERT_EQ(m->t()->g5->Open(m->res(), &rw->cell, 0x02), 0u);
    // KV_NOT_OPEN also answers the opposite case: opening or replacing a file that is already
    // open.
    EXPECT_EQ(m->t()->g5->Open(m->res(), &rw->cell, 0x02), uint32_t(KV_NOT_OPEN));
    EXPECT_EQ(m->t()->g5->Replace(m->res(), &rw->cell, 0, 0, 0x02, 0, 0), uint32_t(KV_NOT_OPEN));
    record().clear_events();
    // Flush on an open file succeeds without sending a packet.
    EXPECT_EQ(m->t()->g5->Flush(m->res(), &rw->cell), 0u);
    EXPECT_TRUE(record().events().empty());
    ASSERT_EQ(m->t()->g5->SetSize(m->res(), &rw->cell, 4, 0), 0u);
    EXPECT_EQ(file_text(root + "/rw.txt"), "read");
    ASSERT_EQ(m->t()->g5->Close(m->res(), &rw->cell), 0u);

    record().clear_events();
    ASSERT_EQ(m->t()->g5->Replace(m->res(), &rw->cell, 0, 0, 0x02, 0, 0), 0u);
    auto opens = record().sent(SSH_FXP_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    // 0x1B is READ (0x01), WRITE (0x02), CREAT (0x08) and TRUNC (0x10). Without the read-only
    // attribute the mode asked for is 0666.
    EXPECT_EQ(opens[0].payload.substr(opens[0].payload.size() - 12), pkt_u32(0x1B) + pkt_u32(4) + pkt_u32(0666));
    EXPECT_EQ(fs::file_size(root + "/rw.txt"), 0u);
    ASSERT_EQ(m->t()->g5->Close(m->res(), &rw->cell), 0u);

    object_ptr ro = lookup("ro.txt");
    log_mark mark;
    // Done after the look-up, so the object exists and it is the open that meets the missing
    // permissions.
    chmod((root + "/ro.txt").c_str(), 0);
    uint32_t rc = m->t()->g5->Open(m->res(), &ro->cell, 0x02);
    // Root passes the permission check, so there the open may succeed and has to be closed again.
    if (geteuid() != 0) {
        EXPECT_EQ(rc, uint32_t(KV_ACCESS_DENIED));
        EXPECT_NE(mark.since().find(root + "/ro.txt: replace: permission denied\n"), std::string::npos);
    } else if (rc == KV_OK) {
        m->t()->g5->Close(m->res(), &ro->cell);
    }
    m->release(rw);
    m->release(ro);
}

// Splits a 64-bit offset into the low and high words that Read takes: 0x100000005 becomes 5 and 1.
uint32_t read_at(mounted& m, kv::host::host_object* f, uint64_t off, void* buf, uint32_t len, uint32_t* count) {
    return m.t()->g5->Read(m.res(), &f->cell, uint32_t(off), uint32_t(off >> 32), buf, len, count);
}

// sftp-server answers limits@openssh.com: reads of 261120 bytes.
constexpr uint32_t read_chunk = 261120;

TEST_F(tree_fixture, ReadChunksArePipelined) {
    // Three full chunks and a rest: 3 * 261120 + 1696 = 785056 bytes, which takes four requests.
    const uint32_t size = 3 * read_chunk + 1696;
    std::string data(size, '\0');
    // The fixed seed gives the same bytes on each run, and random data shows a chunk that lands in
    // the wrong place.
    std::mt19937 rng(5);
    for (char& c : data) c = char(rng());
    write_file(root + "/big", data, 0644);
    write_file(root + "/forty", data.substr(0, 40000), 0644);
    object_ptr f = lookup("big");
    ASSERT_EQ(m->t()->g5->Open(m->res(), &f->cell, 0), 0u);
    record().clear_events();
    std::string buf(size, 'x');
    uint32_t count = 0;
    ASSERT_EQ(read_at(*m, f.get(), 0, buf.data(), size, &count), 0u);
    EXPECT_EQ(count, size);
    EXPECT_EQ(buf, data);
    const auto& ev = record().events();
    // Four requests and at least four replies. Stopping here also keeps the loop below inside the
    // list.
    ASSERT_GE(ev.size(), 8u);
    const uint64_t offsets[] = {0, read_chunk, 2 * read_chunk, 3 * read_chunk};
    const uint32_t lengths[] = {read_chunk, read_chunk, read_chunk, 1696};
    for (int i = 0; i < 4; i++) {  // every request before any reply
        EXPECT_TRUE(ev[i].sent);
        EXPECT_EQ(ev[i].type, SSH_FXP_READ);
        EXPECT_EQ(ev[i].offset, offsets[i]);
        EXPECT_EQ(ev[i].length, lengths[i]);
    }
    EXPECT_EQ(record().sent(SSH_FXP_READ).size(), 4u);

    // At the end, and past it.
    EXPECT_EQ(read_at(*m, f.get(), size, buf.data(), 10, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(read_at(*m, f.get(), 0, buf.data(), 0, &count), 0u);
    EXPECT_EQ(count, 0u);
    object_ptr forty = lookup("forty");
    ASSERT_EQ(m->t()->g5->Open(m->res(), &forty->cell, 0), 0u);
    ASSERT_EQ(read_at(*m, forty.get(), 0, buf.data(), 50000, &count), 0u);
    // A read that runs past the end is a success with a short count: 50000 asked for, 40000 there.
    EXPECT_EQ(count, 40000u);
    EXPECT_EQ(buf.substr(0, 40000), data.substr(0, 40000));
    m->t()->g5->Close(m->res(), &f->cell);
    m->t()->g5->Close(m->res(), &forty->cell);
    m->release(f);
    m->release(forty);
}

TEST_F(tree_fixture, ShortReplyIsContinuedInTheNextRound) {
    std::string data(3 * read_chunk, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 251);
    write_file(root + "/mid", data, 0644);
    object_ptr f = lookup("mid");
    ASSERT_EQ(m->t()->g5->Open(m->res(), &f->cell, 0), 0u);
    // Cut the second DATA reply of the stream to 1000 bytes.
    int datas = 0;
    backend_config c;
    c.mode = backend_mode::sftp_server;
    c.root = root;
    c.filter = [&datas](const std::string& p) {
        // The packet starts with its type byte. The type is tested first, so datas counts DATA
        // packets alone, and all but the second pass unchanged.
        if (uint8_t(p[0]) != SSH_FXP_DATA || ++datas != 2) return p;
        // Keeps the type and the 4-byte id, skips the 4-byte length, and packs the first 1000 data
        // bytes as a new string, so the packet stays well-formed.
        return p.substr(0, 5) + pkt_string(p.substr(9, 1000));
    };
    use_backend(c);
    record().clear_events();
    std::string buf(data.size(), 'x');
    uint32_t count = 0;
    ASSERT_EQ(read_at(*m, f.get(), read_chunk, buf.data(), 2 * read_chunk, &count), 0u);
    auto reads = record().sent(SSH_FXP_READ);
    ASSERT_EQ(reads.size(), 3u);
    // The second request covered 261120 bytes from 522240 and got 1000, so the third asks for the
    // missing 260120 from 523240. Without it the buffer would have a gap or the count would fall
    // short.
    EXPECT_EQ(reads[2].offset, 2u * read_chunk + 1000u);
    EXPECT_EQ(reads[2].length, read_chunk - 1000u);
    EXPECT_EQ(count, 2 * read_chunk);
    EXPECT_EQ(buf.substr(0, 2 * read_chunk), data.substr(read_chunk, 2 * read_chunk));
    m->t()->g5->Close(m->res(), &f->cell);
    m->release(f);
}

TEST_F(tree_fixture, WriteChunksAndLargeTransfersRoundTrip) {
    kv_object_result r{};
    ASSERT_EQ(m->t()->g4->CreateFile(m->res(), &m->root->cell, "out", 0, 0, 0x02, 0, 0, &r), 0u);
    object_ptr f = m->adopt(m->root.get(), "out", r);
    // Writes of sftp-server's limits@openssh.com, as reads.
    const uint32_t chunk = read_chunk, first = 2 * chunk + 4464;
    std::string data(first, '\0');
    std::mt19937 rng(11);
    for (char& c : data) c = char(rng());
    record().clear_events();
    uint32_t count = 0;
    ASSERT_EQ(m->t()->g5->Write(m->res(), &f->cell, 0, 0, data.data(), first, &count), 0u);
    EXPECT_EQ(count, first);
    auto writes = record().sent(SSH_FXP_WRITE);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].length, chunk);
    EXPECT_EQ(writes[1].length, chunk);
    EXPECT_EQ(writes[2].length, 4464u);
    EXPECT_EQ(writes[2].offset, 2u * chunk);
    // The first three events are all requests: no write waits for the reply to the one before.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(record().events()[i].sent);

    // 3 MiB at an offset beyond 32 bits of chunk arithmetic, then read back.
    std::string big(3 << 20, '\0');
    for (char& c : big) c = char(rng());
    // Starts where the first write ended, so the file must equal data followed by big, 526704 +
    // 3145728 bytes.
    ASSERT_EQ(m->t()->g5->Write(m->res(), &f->cell, first, 0, big.data(), uint32_t(big.size()), &count), 0u);
    EXPECT_EQ(count, big.size());
    ASSERT_EQ(m->t()->g5->Close(m->res(), &f->cell), 0u);
    EXPECT_EQ(file_text(root + "/out"), data + big);
    ASSERT_EQ(m->t()->g5->Open(m->res(), &f->cell, 0), 0u);
    std::string back(big.size() + first, '\0');
    ASSERT_EQ(read_at(*m, f.get(), 0, back.data(), uint32_t(back.size()), &count), 0u);
    EXPECT_EQ(count, back.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(back == data + big);
    m->t()->g5->Close(m->res(), &f->cell);
    m->release(f);
}

}  // namespace
