// What a connection buffers for its files: within the mount's limits while
// files transfer, and nothing left once they close or the session ends.
#include <random>

#include "common/tree234.h"
#include "plugin/resource.h"
#include "sftp/packet.h"
#include "sftp_fixture.h"

namespace {

using namespace kvtest;

const char* server = "/usr/lib/openssh/sftp-server";

connection_context& context_of(mounted& m) { return reinterpret_cast<SftpResource*>(m.res())->ctx; }

int outstanding_requests(connection_context& ctx) { return ctx.sftp.requests ? count234(ctx.sftp.requests) : 0; }

// Looks name up in the root and opens it (mode 0 reads, 2 writes).
object_ptr opened(mounted& m, const char* name, uint32_t mode) {
    uint32_t rc;
    object_ptr f = m.lookup(nullptr, name, &rc);
    EXPECT_TRUE(f) << name;
    if (f) {
        EXPECT_EQ(m.t()->g5->Open(m.res(), &f->cell, mode), 0u) << name;
    }
    return f;
}

uint32_t read_at(mounted& m, kv::host::host_object* f, uint64_t off, void* buf, uint32_t len, uint32_t* count) {
    return m.t()->g5->Read(m.res(), &f->cell, uint32_t(off), uint32_t(off >> 32), buf, len, count);
}

// A server whose every file exists and whose WRITE replies come late.
backend_config slow_writes() {
    backend_config c;
    c.mode = backend_mode::script;
    c.script = basic_script([](const request& r) -> script_reply {
        switch (r.type) {
        case SSH_FXP_STAT:
            return {{reply_attrs(r.id, attrs_bytes(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS, 0,
                                                   0100644, 0, 0))}};
        case SSH_FXP_OPEN: return {{reply_handle(r.id, "fh")}};
        case SSH_FXP_WRITE: return {{reply_status(r.id, SSH_FX_OK)}, 300};
        default: return {{reply_status(r.id, SSH_FX_OK)}};
        }
    });
    return c;
}

// One file's writes may not use up the mount's write-behind: a write of
// another file that would pass it goes out only after a reply.
TEST(Buffering, WriteBehindOfTheMountWaitsForAnyFilesReplies) {
    mounted m(slow_writes(), "u@localhost", {{"writebehind_mount", "64k"}});
    ASSERT_EQ(m.root_result, 0u);
    connection_context& ctx = context_of(m);
    object_ptr f1 = opened(m, "f1", 2), f2 = opened(m, "f2", 2);
    ASSERT_TRUE(f1 && f2);
    record().clear_events();
    std::string data(40000, 'w');
    uint32_t count = 0;
    ASSERT_EQ(m.t()->g5->Write(m.res(), &f1->cell, 0, 0, data.data(), 40000, &count), 0u);
    EXPECT_EQ(ctx.sftp.writes_unanswered, 40000u);
    ASSERT_EQ(m.t()->g5->Write(m.res(), &f2->cell, 0, 0, data.data(), 40000, &count), 0u);
    EXPECT_EQ(count, 40000u);
    EXPECT_LE(ctx.sftp.writes_unanswered, 65536u);
    // The events: the first WRITE, its reply, then the second WRITE.
    const auto& ev = record().events();
    int first = -1, answer = -1, second = -1;
    for (int i = 0; i < int(ev.size()); i++) {
        if (ev[i].sent && ev[i].type == SSH_FXP_WRITE) (first < 0 ? first : second) = i;
        if (!ev[i].sent && first >= 0 && ev[i].id == ev[first].id && answer < 0) answer = i;
    }
    ASSERT_GE(second, 0);
    ASSERT_GE(answer, 0);
    EXPECT_LT(answer, second);
    EXPECT_EQ(m.t()->g5->Close(m.res(), &f1->cell), 0u);
    EXPECT_EQ(m.t()->g5->Close(m.res(), &f2->cell), 0u);
    EXPECT_EQ(ctx.sftp.writes_unanswered, 0u);
    EXPECT_EQ(outstanding_requests(ctx), 0);
    m.release(f1);
    m.release(f2);
}

// A log-off with files open leaves nothing counted and no reply held, the
// files go on in the next session, and once they are closed nothing is
// counted or outstanding. A closed writer leaves nothing
// unanswered.
TEST(Buffering, CountsEndWithTheSessionAndTheFiles) {
    if (access(server, X_OK) != 0) GTEST_SKIP() << "no " << server;
    scratch_dir tmp{"plug"};
    std::string root = tmp.path;
    std::string data(4 << 20, '\0');
    std::mt19937 rng(3);
    for (char& c : data) c = char(rng());
    write_file(root + "/a", data, 0644);
    write_file(root + "/b", data, 0644);
    backend_config c;
    c.mode = backend_mode::sftp_server;
    c.root = root;
    mounted m(c, "u@localhost", {{"defaultdir", root}});
    ASSERT_EQ(m.root_result, 0u);
    connection_context& ctx = context_of(m);
    object_ptr a = opened(m, "a", 0), b = opened(m, "b", 0);
    ASSERT_TRUE(a && b);
    kv_object_result r{};
    ASSERT_EQ(m.t()->g4->CreateFile(m.res(), &m.root->cell, "out", 0, 0, 0x02, 0, 0, &r), 0u);
    object_ptr out = m.adopt(m.root.get(), "out", r);

    const uint32_t piece = 128 * 1024;
    std::string buf(piece, '\0');
    uint32_t count = 0;
    uint64_t at = 0;
    for (; at < 4 * piece; at += piece) {
        ASSERT_EQ(read_at(m, a.get(), at, buf.data(), piece, &count), 0u);
        ASSERT_EQ(read_at(m, b.get(), at, buf.data(), piece, &count), 0u);
    }
    EXPECT_GT(ctx.readahead_queued, 0u);
    ASSERT_EQ(m.t()->g5->Write(m.res(), &out->cell, 0, 0, data.data(), 1 << 20, &count), 0u);
    EXPECT_EQ(m.t()->g5->Close(m.res(), &out->cell), 0u);
    EXPECT_EQ(ctx.sftp.writes_unanswered, 0u);
    EXPECT_EQ(file_text(root + "/out"), data.substr(0, 1 << 20));

    EXPECT_GT(sftp_reply_pool().stats().out, 0u);
    ASSERT_EQ(m.t()->g0->Control(m.res(), nullptr, 1, 0, 0, 0), 0u);  // log off
    EXPECT_EQ(ctx.readahead_queued, 0u);
    EXPECT_EQ(sftp_reply_pool().stats().out, 0u);
    EXPECT_EQ(ctx.sftp.writes_unanswered, 0u);
    EXPECT_EQ(outstanding_requests(ctx), 0);

    // a goes on over a new connection; b stays idle until it is closed.
    ASSERT_EQ(read_at(m, a.get(), at, buf.data(), piece, &count), 0u);
    ASSERT_EQ(count, piece);
    EXPECT_TRUE(buf == data.substr(at, piece));
    EXPECT_GT(ctx.readahead_queued, 0u);
    EXPECT_LE(ctx.readahead_queued, ctx.limits.readahead_mount);
    EXPECT_EQ(m.t()->g5->Close(m.res(), &a->cell), 0u);
    EXPECT_EQ(m.t()->g5->Close(m.res(), &b->cell), 0u);
    EXPECT_EQ(ctx.readahead_queued, 0u);
    EXPECT_EQ(outstanding_requests(ctx), 0);
    m.release(a);
    m.release(b);
    m.release(out);
}

// The mount's limits hold for all its connections together: each of
// max_conns takes its share.
TEST(Buffering, ConnectionsOfAMountShareItsLimits) {
    struct {
        std::vector<std::pair<std::string, std::string>> params;
        uint64_t readahead, writes;
    } cases[] = {
        {{}, 64 << 20, 32 << 20},
        {{{"max_conns", "4"}}, 16 << 20, 8 << 20},
        {{{"max_conns", "3"}, {"readahead_mount", "6m"}, {"writebehind_mount", "3m"}}, 2 << 20, 1 << 20},
        {{{"max_conns", "32"}, {"readahead_mount", "64k"}}, 32 << 10, 1 << 20},
    };
    for (const auto& c : cases) {
        mounted m(slow_writes(), "u@localhost", c.params);
        ASSERT_EQ(m.root_result, 0u);
        connection_context& ctx = context_of(m);
        EXPECT_EQ(ctx.limits.readahead_mount, c.readahead) << c.params.size();
        EXPECT_EQ(ctx.limits.write_limit_mount, c.writes) << c.params.size();
    }
}

}  // namespace
