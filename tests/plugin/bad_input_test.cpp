// Servers that answer wrongly or fail: each reply gives the mapped result and
// its log line, never a crash or a short transfer reported as complete.
#include "common/bytes.h"
#include "sftp/packet.h"
#include "sftp_fixture.h"

namespace {

using namespace kvtest;

// The type bits in the permissions, 0100000 here and 040000 below, decide whether a name is taken
// as a file or a directory, so both constants have to send the permissions. The size of 10 does
// not bound the transfers: a read further down gets 65536 bytes from such a file.
const std::string file_attrs = attrs_bytes(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS, 10, 0100644, 0, 0);
const std::string dir_attrs = attrs_bytes(SSH_FILEXFER_ATTR_PERMISSIONS, 0, 040755, 0, 0);

// A server where every STAT finds "f" (a file) or "d" (a directory), OPEN
// and OPENDIR give handles, and the test decides the rest.
backend_config server(script_fn rest) {
    backend_config c;
    c.mode = backend_mode::script;
    c.script = basic_script([rest](const request& r) -> script_reply {
        if (rest) {
            // An empty script_reply means that the test leaves this request to the defaults below.
            // Silence therefore can't be scripted by returning no packets; it takes close or a
            // delay as well.
            script_reply special = rest(r);
            if (!special.packets.empty() || special.close || special.delay_ms) return special;
        }
        switch (r.type) {
        case SSH_FXP_STAT: {
            // The STAT payload ends with the path, so its last byte is the last character of the
            // name: "/d" arrives as four length bytes, then '/' and 'd'. The size check asks for
            // at least one character after the length.
            bool dir = r.payload.size() >= 5 && r.payload.back() == 'd';
            return {{reply_attrs(r.id, dir ? dir_attrs : file_attrs)}};
        }
        case SSH_FXP_OPEN: return {{reply_handle(r.id, "fh")}};
        case SSH_FXP_OPENDIR: return {{reply_handle(r.id, "dh")}};
        case SSH_FXP_READDIR: return {{reply_status(r.id, SSH_FX_EOF)}};
        // WRITE, CLOSE, SETSTAT and MKDIR end up here and succeed unless the test's script answers
        // them first.
        default: return {{reply_status(r.id, SSH_FX_OK)}};
        }
    });
    return c;
}

struct bad_fixture {
    mounted m;
    // The script is already in force while the mount is made. Checking the root result here keeps
    // a failed mount from passing for the failure a test wants to see.
    explicit bad_fixture(script_fn rest) : m(server(std::move(rest))) { EXPECT_EQ(m.root_result, 0u); }
    object_ptr get(const std::string& name, uint32_t* rc) { return m.lookup(nullptr, name, rc); }
};

struct stat_case {
    const char* what;
    // Builds the answer from the STAT's own id, because replies are matched to requests by id; the
    // "foreign id" row shifts it on purpose.
    std::function<std::string(uint32_t id)> reply;
    uint32_t result;
    // Whether the session ends as well, seen as one free in the record. Every row expects false: a
    // bad answer to one request must not cost the connection.
    bool logged_off;
};

// Joins the packets of one scripted answer.
const std::string next_packet = "\n--next packet--\n";

TEST(BadInput, LookupRepliesMapToResults) {
    const stat_case cases[] = {
        // A reply its request cannot have fails that request only.
        {"wrong type", [](uint32_t id) { return reply_handle(id, "x"); }, KV_FAILURE, false},
        {"plain OK", [](uint32_t id) { return reply_status(id, SSH_FX_OK); }, KV_FAILURE, false},
        {"unknown status", [](uint32_t id) { return reply_status(id, 9); }, KV_FAILURE, false},
        {"bad message", [](uint32_t id) { return reply_status(id, SSH_FX_BAD_MESSAGE); }, KV_FAILURE, false},
        {"permission", [](uint32_t id) { return reply_status(id, SSH_FX_PERMISSION_DENIED); }, KV_ACCESS_DENIED, false},
        {"no connection", [](uint32_t id) { return reply_status(id, SSH_FX_NO_CONNECTION); }, KV_NOT_CONNECTED, false},
        // A whole packet with a short body: the stream is still in step.
        {"short attrs", [](uint32_t id) { return reply_attrs(id, pkt_u32(SSH_FILEXFER_ATTR_SIZE)); },
         KV_FAILURE, false},
        // A reply nobody asked for is skipped; the request's own reply counts.
        {"foreign id", [](uint32_t id) { return reply_attrs(id + 1000, file_attrs) + next_packet + reply_status(id, 2); },
         KV_NOT_FOUND, false},
        {"no permissions", [](uint32_t id) { return reply_attrs(id, pkt_u32(0)); }, KV_NO_OBJECT, false},
        {"symlink type", [](uint32_t id) { return reply_attrs(id, attrs_bytes(4, 0, 0120777, 0, 0)); },
         KV_NO_OBJECT, false},
    };
    for (const auto& c : cases) {
        bad_fixture b([&c](const request& r) -> script_reply {
            // Requests other than STAT get the defaults, so the row's reply is the one thing that
            // differs from a well-behaved server.
            if (r.type != SSH_FXP_STAT) return {};
            script_reply out;
            std::string all = c.reply(r.id);
            // Cuts the text at each marker. For the last packet find returns npos, min turns that
            // into the end of the text, and the step past a marker moves at beyond the size, which
            // ends the loop. A packet must not contain the marker's bytes itself, or it would be
            // sent in two pieces.
            for (size_t at = 0, cut; at <= all.size(); at = cut + next_packet.size()) {
                cut = std::min(all.find(next_packet, at), all.size());
                out.packets.push_back(all.substr(at, cut - at));
            }
            return out;
        });
        uint32_t rc;
        object_ptr o = b.get("x", &rc);
        EXPECT_EQ(rc, c.result) << c.what;
        // No object may come back with an error, nor for the plain OK, which carries no attributes
        // to build one from.
        EXPECT_FALSE(o) << c.what;
        EXPECT_EQ(record().frees, c.logged_off ? 1 : 0) << c.what;
    }
}

TEST(BadInput, ListingFailuresAndMalformedEntries) {
    {
        // The directory never opens, so List can be given a null callback: there is no entry to
        // report.
        bad_fixture b([](const request& r) -> script_reply {
            if (r.type == SSH_FXP_OPENDIR) return {{reply_status(r.id, SSH_FX_PERMISSION_DENIED, "no")}};
            return {};
        });
        // The mark is taken after mounting, so the comparison covers just the lines that List
        // writes.
        log_mark mark;
        EXPECT_EQ(b.m.t()->g4->List(b.m.res(), &b.m.root->cell, "*", nullptr, 0), uint32_t(KV_ACCESS_DENIED));
        EXPECT_EQ(mark.since(), "Unable to open /: permission denied\n");
    }
    // Two good entries, then a reply whose count promises more than it holds.
    int readdirs = 0;
    bad_fixture b([&readdirs](const request& r) -> script_reply {
        if (r.type != SSH_FXP_READDIR) return {};
        // The third name is a character device (020644). It is neither file nor directory and is
        // expected to be left out without failing the listing.
        if (++readdirs == 1)
            return {{reply_name(r.id, {{"a", file_attrs}, {"b", dir_attrs}, {"dev", attrs_bytes(4, 0, 020644, 0, 0)}})}};
        // Promises five names but holds the start of one: type 1 + id 4 + count 4 + string 4 + 1 =
        // 14 bytes, the length quoted in the log line below.
        return {{std::string(1, char(SSH_FXP_NAME)) + pkt_u32(r.id) + pkt_u32(5) + pkt_string("c")}};
    });
    std::vector<std::string> names;
    log_mark mark;
    uint32_t rc = b.m.t()->g4->List(
        b.m.res(), &b.m.root->cell, "*",
        [](uintptr_t ctx, const kv_attributes*, const char* n) {
            // The host passes the context through as an integer, so the vector's address travels
            // in it and is cast back here.
            reinterpret_cast<std::vector<std::string>*>(ctx)->push_back(n);
        },
        reinterpret_cast<uintptr_t>(&names));
    EXPECT_EQ(rc, uint32_t(KV_FAILURE));
    // Entries of the good reply stay reported although the listing as a whole fails; "c" from the
    // broken reply must not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mark.since(),
              "SFTP protocol error: malformed FXP_NAME packet: reply of type 104, 14 bytes, to request 259 of type 12\n"
              "Reading directory /: malformed FXP_NAME packet\n");
    EXPECT_EQ(record().frees, 0);
}

TEST(BadInput, AttributeRefusals) {
    bad_fixture b([](const request& r) -> script_reply {
        // Attributes with no flags set: a well-formed reply that says nothing about the type.
        if (r.type == SSH_FXP_STAT && r.payload.back() == 'd') return {{reply_attrs(r.id, pkt_u32(0))}};
        if (r.type == SSH_FXP_SETSTAT) return {{reply_status(r.id, SSH_FX_FAILURE, "nope")}};
        return {};
    });
    uint32_t rc;
    object_ptr f = b.get("f", &rc);
    ASSERT_TRUE(f);
    kv_attributes a{};
    log_mark mark;
    // A plain SSH_FX_FAILURE to SETSTAT counts as success for the caller and leaves its trace in
    // the log alone.
    EXPECT_EQ(b.m.t()->g3->SetAttributes(b.m.res(), &f->cell, KV_SET_MTIME, &a), 0u);
    EXPECT_EQ(mark.since(), "set attrs for /f: failure\nignoring SSH_FX_FAILURE\n");

    // A directory whose reply carries no permissions (looked up as a
    // directory first, then its attributes vanish).
    kv_object_result r{};
    // The object has to come from MKDIR, which the defaults accept. A lookup of "d" would get the
    // reply without permissions and yield no object at all.
    ASSERT_EQ(b.m.t()->g4->MakeDirectory(b.m.res(), &b.m.root->cell, "d", 0, &r), 0u);
    object_ptr d = b.m.adopt(b.m.root.get(), "d", r);
    log_mark mark2;
    // The refusal stems from the STAT made first: a SETSTAT would have been answered with the
    // failure that is ignored above, and would have added its own log line.
    EXPECT_EQ(b.m.t()->g3->SetAttributes(b.m.res(), &d->cell, KV_SET_MTIME, &a), uint32_t(KV_ACCESS_DENIED));
    EXPECT_EQ(mark2.since(), "get attrs for /d: file permissions not provided\n");
    b.m.release(f);
    b.m.release(d);
}

struct transfer_case {
    const char* what;
    bool write;
    std::vector<uint32_t> statuses;  // per chunk, in order; 0 = success
    uint32_t result;
    // Bytes reported by the Write or Read call itself. Both write rows have the full 70000, since
    // their error shows up later.
    uint32_t count;
    const char* log;
};

// A read stops at its first failed chunk. A write is acknowledged when
// queued; the failure of any of its chunks comes back at the flush, the next
// write and the close.
TEST(BadInput, FailedChunksCutTheCount) {
    const transfer_case cases[] = {
        {"write, second chunk fails", true, {0, 4, 0}, KV_SERVER_FAILURE, 70000, "write for f: 4: failure\n"},
        {"write, first chunk refused", true, {3, 0, 0}, KV_ACCESS_DENIED, 70000,
         "write for f: 3: permission denied\n"},
        {"read, first chunk fails", false, {4, 0, 0}, KV_SERVER_FAILURE, 0, "read for f: 4: failure\n"},
        {"read, third chunk fails", false, {0, 0, 4}, 0, 65536, "read for f: 4: failure\n"},
    };
    for (const auto& c : cases) {
        // Numbers the READ and WRITE requests of one row in order of arrival. Requests beyond the
        // end of statuses succeed.
        size_t chunk = 0;
        bad_fixture b([&](const request& r) -> script_reply {
            if (r.type != SSH_FXP_READ && r.type != SSH_FXP_WRITE) return {};
            uint32_t st = chunk < c.statuses.size() ? c.statuses[chunk] : 0;
            chunk++;
            if (st) return {{reply_status(r.id, st)}};
            if (r.type == SSH_FXP_WRITE) return {{reply_status(r.id, SSH_FX_OK)}};
            // A READ payload ends with the wanted length in big-endian order. Answering with
            // exactly that many bytes keeps a short or overlong reply from disturbing the count.
            uint32_t asked = kv::get_u32_be(reinterpret_cast<const uint8_t*>(r.payload.data() + r.payload.size() - 4));
            return {{reply_data(r.id, std::string(asked, 'z'))}};
        });
        uint32_t rc;
        object_ptr f = b.get("f", &rc);
        ASSERT_TRUE(f);
        ASSERT_EQ(b.m.t()->g5->Open(b.m.res(), &f->cell, 2), 0u);
        std::string buf(70000, 'q');
        // Starts at a value no row expects, so a call that leaves the count unset is noticed.
        uint32_t count = 99;
        log_mark mark;
        if (c.write) {
            // Returns success even when the server refuses a chunk; the Flush below waits for the
            // replies and brings the error out.
            EXPECT_EQ(b.m.t()->g5->Write(b.m.res(), &f->cell, 0, 0, buf.data(), 70000, &count), 0u) << c.what;
            rc = b.m.t()->g5->Flush(b.m.res(), &f->cell);
        } else {
            rc = b.m.t()->g5->Read(b.m.res(), &f->cell, 0, 0, buf.data(), 70000, &count);
        }
        EXPECT_EQ(rc, c.result) << c.what;
        // With the third chunk failing, the first two have brought 65536 bytes, and the read
        // returns success with that count instead of the error.
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(mark.since(), c.log) << c.what;
        if (c.write) {
            uint32_t more = 99;
            // The error sticks to the open file: a later write is turned down with the same result
            // and accepts 0 bytes, and Flush having reported it does not clear it for Close.
            EXPECT_EQ(b.m.t()->g5->Write(b.m.res(), &f->cell, 0, 0, buf.data(), 10, &more), c.result) << c.what;
            EXPECT_EQ(more, 0u) << c.what;
            EXPECT_EQ(b.m.t()->g5->Close(b.m.res(), &f->cell), c.result) << c.what;
        }
        b.m.release(f);
    }
}

// The server's refusal to close a file it was writing may mean its data did
// not reach the disk: the close says so. A file only read closes whatever
// the status.
TEST(BadInput, RefusedCloseFailsOnlyAWrittenFile) {
    // The rows differ in the open mode and the CLOSE status alone, so the first and last show that
    // the same refusal matters after writing and not after reading.
    const struct {
        const char* what;
        uint32_t mode;    // Open's mode: 2 for writing
        uint32_t status;  // of the CLOSE
        uint32_t result;
    } cases[] = {
        {"written, refused", 2, SSH_FX_FAILURE, KV_SERVER_FAILURE},
        {"written, denied", 2, SSH_FX_PERMISSION_DENIED, KV_ACCESS_DENIED},
        {"written, closed", 2, SSH_FX_OK, KV_OK},
        {"read, refused", 0, SSH_FX_FAILURE, KV_OK},
    };
    for (const auto& c : cases) {
        bad_fixture b([&c](const request& r) -> script_reply {
            if (r.type == SSH_FXP_CLOSE) return {{reply_status(r.id, c.status)}};
            return {};
        });
        uint32_t rc;
        object_ptr f = b.get("f", &rc);
        ASSERT_TRUE(f);
        ASSERT_EQ(b.m.t()->g5->Open(b.m.res(), &f->cell, c.mode), 0u) << c.what;
        if (c.mode == 2) {
            uint32_t count = 0;
            // The WRITE itself is answered with OK, so an error from Close can come from nothing
            // but the CLOSE reply.
            ASSERT_EQ(b.m.t()->g5->Write(b.m.res(), &f->cell, 0, 0, "data", 4, &count), 0u) << c.what;
        }
        EXPECT_EQ(b.m.t()->g5->Close(b.m.res(), &f->cell), c.result) << c.what;
        // One CLOSE even when refused: the handle is not closed a second time.
        EXPECT_EQ(record().sent(SSH_FXP_CLOSE).size(), 1u) << c.what;
        b.m.release(f);
    }
}

TEST(BadInput, OverlongDataReplyFailsTheRead) {
    bad_fixture b([](const request& r) -> script_reply {
        // Twice what the caller asks for. The whole reply is type 1 + id 4 + length 4 + data 20 =
        // 29 bytes, as the log line says.
        if (r.type == SSH_FXP_READ) return {{reply_data(r.id, std::string(20, 'z'))}};
        return {};
    });
    uint32_t rc;
    object_ptr f = b.get("f", &rc);
    ASSERT_EQ(b.m.t()->g5->Open(b.m.res(), &f->cell, 0), 0u);
    char buf[10];
    uint32_t count = 99;
    log_mark mark;
    EXPECT_EQ(b.m.t()->g5->Read(b.m.res(), &f->cell, 0, 0, buf, 10, &count), uint32_t(KV_FAILURE));
    // Nothing of the overlong reply is counted, not even the 10 bytes that would have fitted.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(mark.since(),
              "SFTP protocol error: READ returned more bytes than requested: reply of type 103, 29 bytes, to request "
              "259 of type 0\n"
              "read for f: 5: READ returned more bytes than requested\n");
    EXPECT_EQ(record().frees, 0);
    b.m.release(f);
}

}  // namespace
