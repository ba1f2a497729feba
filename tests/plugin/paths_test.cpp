// Remote paths rebuilt from the host's object paths, and the conversions.
#include "plugin/remote_path.h"
#include "plugin/resource.h"
#include "sftp_fixture.h"

namespace {

using namespace kvtest;

// The place lists the host's path components from the mount's root down, and a null name asks for
// the directory itself. The expected text has a single slash at each join, so a default directory
// of "/" with the name "c" gives "/c" and not "//c".
struct path_case {
    const char* default_dir;
    kv::host::object_path place;
    const char* name;
    const char* expect;
};

TEST(RemotePath, BuiltFromDefaultDirectoryHostPathAndName) {
    resource_fixture f("u@box");
    auto* r = reinterpret_cast<SftpResource*>(f.res);
    const path_case cases[] = {
        {"", {}, nullptr, "/"},
        {"", {"c"}, nullptr, "/c"},
        {"", {}, "c", "/c"},
        {"", {"a", "b"}, "c", "/a/b/c"},
        {"/home/u", {}, nullptr, "/home/u"},
        {"/home/u", {}, "c", "/home/u/c"},
        {"/home/u", {"a", "b"}, nullptr, "/home/u/a/b"},
        {"/", {}, "c", "/c"},
    };
    for (const auto& c : cases) {
        // One resource serves the whole table, so the default directory has to be set again for
        // each row before the path is built.
        r->settings.SetResolvedDefaultDir(c.default_dir);
        SftpDirectory d("x");
        d.cookie = kv::host::new_cookie(c.place);
        remote_path p;
        ASSERT_EQ(BuildRemotePath(r, &d, c.name, &p), 0u) << c.expect;
        EXPECT_STREQ(p.get(), c.expect);
        kv::host::drop_cookie(d.cookie);
    }
    SftpDirectory unknown("x");
    unknown.cookie = 999999;  // the host's failure comes back unchanged
    remote_path p;
    // The cast puts both sides in the same unsigned type as the function's result.
    EXPECT_EQ(BuildRemotePath(r, &unknown, nullptr, &p), uint32_t(KV_NO_OBJECT));
}

struct map_case {
    int32_t type;
    uint32_t result;
};

TEST(RemotePath, SftpErrorsMapToHostResults) {
    // The last row feeds a number that is neither a listed status nor -1. It must land on 4, the
    // same result as 5, 8 and 9, so an odd server code still gives the host an error and not
    // success.
    const map_case cases[] = {{-1, 19}, {0, 0}, {1, 20}, {2, 13}, {3, 10}, {4, 17},
                              {5, 4},   {6, 19}, {7, 19}, {8, 4},  {9, 4},  {-7, 4}};
    for (const auto& c : cases) EXPECT_EQ(MapSftpError(c.type), c.result) << c.type;
}

struct attr_case {
    uint32_t flags, perms, atime, mtime;
    uint64_t size;
    uint32_t result, kind, readonly;
};

// The permission word decides kind and read-only: 0100644 is a regular file its owner may write,
// giving kind 1 and readonly 0, while 040555 is a directory without write bits, giving kind 2 and
// readonly 1. Without permissions the kind is unknown and the conversion is refused.
TEST(RemotePath, ServerAttributesToHostRecord) {
    const uint32_t all = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
    const attr_case cases[] = {
        {all, 0100644, 1, 4294967295u, 1ull << 40, 0, 1, 0},
        {all, 0100444, 1, 2, 5, 0, 1, 1},
        {all, 040555, 1, 2, 0, 0, 2, 1},
        {all, 020666, 1, 2, 0, KV_NO_OBJECT, 0, 0},   // a device
        {all, 0120777, 1, 2, 0, KV_NO_OBJECT, 0, 0},  // a link that was not followed
        {SSH_FILEXFER_ATTR_SIZE, 0, 0, 0, 9, KV_NO_OBJECT, 0, 0},
        {SSH_FILEXFER_ATTR_PERMISSIONS, 0100600, 0, 0, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        sftp_attrs a;
        a.flags = c.flags;
        a.permissions = c.perms;
        a.atime = c.atime;
        a.mtime = c.mtime;
        a.set_size(c.size);
        kv_attributes h;
        // The record starts full of 0xee bytes, so a field the conversion forgets to write fails
        // its check below and cannot pass as a lucky zero.
        memset(&h, 0xee, sizeof h);
        EXPECT_EQ(ToHostAttributes(a, &h), c.result) << std::oct << c.perms;
        // The size is checked even in rows that expect a failure: the row with just a size of 9
        // returns KV_NO_OBJECT, yet 9 must be in the record.
        if (c.flags & SSH_FILEXFER_ATTR_SIZE) {
            EXPECT_EQ(host_u64(&h, KV_ATTR_SIZE), c.size);
        }
        if (c.result) continue;
        EXPECT_EQ(h.w[KV_ATTR_KIND], c.kind);
        EXPECT_EQ(h.w[KV_ATTR_READONLY], c.readonly);
        bool times = c.flags & SSH_FILEXFER_ATTR_ACMODTIME;
        // The host counts nanoseconds. The cast comes before the multiplication because 4294967295
        // seconds times 1000000000 needs 64 bits.
        EXPECT_EQ(host_u64(&h, KV_ATTR_ATIME), times ? uint64_t(c.atime) * 1000000000u : 0);
        EXPECT_EQ(host_u64(&h, KV_ATTR_MTIME), times ? uint64_t(c.mtime) * 1000000000u : 0);
        // The server attributes used here carry no change time, so the modification time is
        // expected in its place.
        EXPECT_EQ(host_u64(&h, KV_ATTR_CTIME), host_u64(&h, KV_ATTR_MTIME));
        EXPECT_EQ(h.w[KV_ATTR_RESERVED], 0u);
    }
}

struct time_case {
    uint32_t which;
    bool server_times;
    uint32_t atime, mtime;  // expected seconds sent
};

// SFTP sends both times under a single flag, so a host request to change one of them must still
// supply a value for the other.
TEST(RemotePath, HostTimesKeepTheOtherServerTime) {
    kv_attributes in{};
    set_host_u64(&in, KV_ATTR_ATIME, 1000000000ull * 100 + 999999999);  // truncated to 100
    set_host_u64(&in, KV_ATTR_MTIME, 1000000000ull * 200);
    sftp_attrs server;
    server.flags = SSH_FILEXFER_ATTR_ACMODTIME;
    server.atime = 7;
    server.mtime = 8;
    const time_case cases[] = {
        {KV_SET_ATIME, true, 100, 8},  {KV_SET_MTIME, true, 7, 200},   {KV_SET_ATIME | KV_SET_MTIME, true, 100, 200},
        {KV_SET_ATIME, false, 100, 100}, {KV_SET_MTIME, false, 200, 200},
    };
    for (const auto& c : cases) {
        // Without known server times the one given time is used for both: KV_SET_ATIME alone sends
        // 100 and 100, whereas with server times it sends 100 and the server's 8.
        sftp_attrs cur = c.server_times ? server : sftp_attrs{};
        sftp_attrs out;
        ApplyHostTimes(c.which, &in, cur, &out);
        EXPECT_EQ(out.flags, SSH_FILEXFER_ATTR_ACMODTIME);
        EXPECT_EQ(out.atime, c.atime) << c.which << c.server_times;
        EXPECT_EQ(out.mtime, c.mtime) << c.which << c.server_times;
    }
    sftp_attrs none;
    // A request with no time bit must leave the flag clear, or the server would be told to change
    // times the host never mentioned.
    ApplyHostTimes(KV_SET_SIZE, &in, server, &none);
    EXPECT_EQ(none.flags, 0u);
}

}  // namespace
