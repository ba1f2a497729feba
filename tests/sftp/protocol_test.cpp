// The SFTP layer against scripted replies: identifiers, request encoding,
// and every malformed or unexpected reply a hostile server can send.
#include <gtest/gtest.h>

#include <cstring>

#include "common/tree234.h"
#include "sftp/sftp.h"
#include "test_stream.h"

namespace {

// The first identifier a connection hands out. Expected packets and replies below carry it right
// after the type byte.
const std::string id256 = be32(256);

// A connection whose server side is a byte string: replies are queued in s before they are read,
// and what the client sends gathers in s.sent. No start is made, so the first request goes out
// with no INIT before it and takes 256.
struct Scripted : ::testing::Test {
    scripted_stream s;
    sftp_state st{&s};

    // Reads the next packet and looks up its request. For an identifier not in the table both come
    // back empty: the request as the return value, pkt through the reference.
    sftp_request_ptr receive_match(sftp_packet_ptr& pkt) {
        pkt = sftp_receive_packet(&st);
        return sftp_match_reply(&st, pkt);
    }
    // The identifier of the last request sent (after its length and type).
    uint32_t last_sent_id(size_t packet_start) const {
        // Skips the four length bytes and the type byte.
        const auto* p = reinterpret_cast<const uint8_t*>(s.sent.data() + packet_start + 5);
        // The casts keep the top byte from being shifted into the sign bit of an int.
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    // The table holds the request once it is registered; count on the pointer only until the reply
    // is matched or the requests are dropped.
    sftp_request* stat_registered() {
        sftp_request* r = sftp_request_stat(&st, "/x");
        sftp_request_register(r);
        return r;
    }
    // Code 0 without the message and language strings, which the status parser does not need.
    void answer_ok(uint32_t id) { s.reply(std::string(1, char(SSH_FXP_STATUS)) + be32(id) + be32(0)); }
    // Takes whatever packet comes next, so replies must be queued in the order the test expects
    // them.
    int take_status() {
        sftp_packet_ptr pkt;
        sftp_request_ptr req = receive_match(pkt);
        return sftp_reply_status(&st, std::move(pkt), std::move(req));
    }
};

TEST_F(Scripted, IdentifiersRunOnFrom256AndRestartPerConnection) {
    sftp_request* a = stat_registered();
    // Where the second packet will begin in the bytes sent.
    size_t second = s.sent.size();
    sftp_request* b = stat_registered();
    EXPECT_EQ(a->id, 256u);
    EXPECT_EQ(b->id, 257u);
    EXPECT_EQ(last_sent_id(0), 256u);
    EXPECT_EQ(last_sent_id(second), 257u);

    answer_ok(256);
    EXPECT_EQ(take_status(), 1);
    // An answered identifier is not handed out again at once: a late copy of
    // its reply must not answer a newer request.
    EXPECT_EQ(stat_registered()->id, 258u);

    // Identifiers 257 and 258 are still outstanding here; dropping them empties the table, and the
    // count starts again at 256.
    sftp_drop_requests(&st);
    EXPECT_EQ(stat_registered()->id, 256u);
}

TEST_F(Scripted, IdentifiersWrapPastOutstandingOnes) {
    sftp_request* low = stat_registered();  // 256 stays outstanding
    // Puts the counter at its last value. The step after it goes back to 256, not 0, and passes
    // over 256 because low still holds it.
    st.next_id = UINT32_MAX;
    EXPECT_EQ(stat_registered()->id, UINT32_MAX);
    EXPECT_EQ(stat_registered()->id, 257u);  // 256 is still taken
    EXPECT_EQ(low->id, 256u);
}

TEST_F(Scripted, RepliesMatchTheirOwnRequestWhateverTheOrder) {
    sftp_handle h{"h"};
    sftp_request* r[3];
    for (auto& x : r) {
        // Three reads of the same range, told apart by their identifiers alone.
        x = sftp_request_read(&st, &h, 0, 8);
        sftp_request_register(x);
    }
    for (uint32_t id : {257u, 256u, 258u})
        s.reply(std::string(1, char(SSH_FXP_DATA)) + be32(id) + sstr(std::string(1, char('a' + id - 256))));
    // Replies are taken in the order of the stream, 257 first, and each must lead to its own
    // record: the letter is 'b' for 257, 'a' for 256 and 'c' for 258.
    for (uint32_t id : {257u, 256u, 258u}) {
        sftp_packet_ptr pkt;
        sftp_request_ptr req = receive_match(pkt);
        ASSERT_TRUE(req);
        EXPECT_EQ(req.get(), r[id - 256]);
        char buf[8];
        // The result of a read is the count of bytes, one here, not a mere success flag.
        ASSERT_EQ(sftp_reply_data(&st, std::move(pkt), std::move(req), buf, sizeof buf), 1);
        EXPECT_EQ(buf[0], char('a' + id - 256));
    }
}

TEST_F(Scripted, ReplyToUnregisteredRequestIsDiscarded) {
    // Sent but not put in the table, so the reply finds nothing to match although its identifier
    // was really used.
    sftp_request* r = sftp_request_stat(&st, "/x");
    answer_ok(r->id);
    sftp_packet_ptr pkt;
    EXPECT_FALSE(receive_match(pkt));
    // The packet is given up too, so it cannot be parsed as the answer to something else.
    EXPECT_FALSE(pkt);
    EXPECT_EQ(sftp_error_type(&st), -1);
    EXPECT_STREQ(sftp_error_text(&st), "request ID mismatch\n");
    EXPECT_EQ(stat_registered()->id, 257u);  // still outstanding
}

// Whole packets as they go on the wire, length first.
TEST_F(Scripted, RequestEncoding) {
    sftp_attrs all;
    // EXTENDED is set here but must be missing on the wire: the expected flags are 0x0f, the other
    // four alone.
    all.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
                SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_EXTENDED;
    // High word 5, low word 6, so swapped halves would show.
    all.set_size(0x0000000500000006ull);
    all.uid = 7, all.gid = 8, all.permissions = 0100644, all.atime = 9, all.mtime = 10;
    sftp_attrs size_only;
    size_only.flags = SSH_FILEXFER_ATTR_SIZE;
    size_only.set_size(1);
    // A handle is opaque bytes, not text. The NUL in the middle needs the explicit length 3, and a
    // builder that stopped at it would send a shorter handle.
    auto h = std::make_unique<sftp_handle>(sftp_handle{std::string("h\0x", 3)});
    const std::string hs = sstr(std::string("h\0x", 3));
    // Builds the whole expected packet; the length covers the type byte and the rest.
    auto body = [](uint8_t type, const std::string& rest) {
        std::string b = std::string(1, char(type)) + rest;
        return be32(uint32_t(b.size())) + b;
    };
    // Each builder is a lambda without captures, so it fits a plain function pointer; all share
    // one signature and leave unnamed what they do not use.
    struct {
        sftp_request* (*build)(sftp_state*, sftp_handle*, const sftp_attrs&, const sftp_attrs&);
        std::string wire;
    } cases[] = {
        {[](sftp_state* st, sftp_handle*, const sftp_attrs& a, const sftp_attrs&) {
             // The open flags READ and CREAT are 1 and 8, hence the 9 on the wire.
             return sftp_request_open(st, "/d/f", SSH_FXF_READ | SSH_FXF_CREAT, a);
         },
         // Extended attributes are never sent.
         body(SSH_FXP_OPEN, id256 + sstr("/d/f") + be32(9) + be32(0x0f) + be32(5) + be32(6) + be32(7) +
                                be32(8) + be32(0100644) + be32(9) + be32(10))},
        {[](sftp_state* st, sftp_handle* h, const sftp_attrs&, const sftp_attrs& a) {
             return sftp_request_fsetstat(st, h, a);
         },
         body(SSH_FXP_FSETSTAT, id256 + hs + be32(1) + be32(0) + be32(1))},
        {[](sftp_state* st, sftp_handle* h, const sftp_attrs&, const sftp_attrs&) {
             // The 64-bit offset splits into the words 1 and 0x23456789.
             return sftp_request_read(st, h, 0x123456789ull, 32768);
         },
         body(SSH_FXP_READ, id256 + hs + be32(1) + be32(0x23456789) + be32(32768))},
        {[](sftp_state* st, sftp_handle* h, const sftp_attrs&, const sftp_attrs&) {
             return sftp_request_write(st, h, 2, "abc", 3);
         },
         body(SSH_FXP_WRITE, id256 + hs + be32(0) + be32(2) + sstr("abc"))},
        {[](sftp_state* st, sftp_handle*, const sftp_attrs&, const sftp_attrs&) {
             // No attributes are passed, and the packet still needs its flags word, 0.
             return sftp_request_mkdir(st, "/n");
         },
         body(SSH_FXP_MKDIR, id256 + sstr("/n") + be32(0))},
        {[](sftp_state* st, sftp_handle*, const sftp_attrs&, const sftp_attrs&) {
             return sftp_request_rename(st, "/a", "/bb");
         },
         body(SSH_FXP_RENAME, id256 + sstr("/a") + sstr("/bb"))},
        {[](sftp_state* st, sftp_handle*, const sftp_attrs&, const sftp_attrs&) {
             // Even an empty path is sent as a string, with length 0.
             return sftp_request_realpath(st, "");
         },
         body(SSH_FXP_REALPATH, id256 + sstr(""))},
        {[](sftp_state* st, sftp_handle* h, const sftp_attrs&, const sftp_attrs&) {
             return sftp_request_readdir(st, h);
         },
         body(SSH_FXP_READDIR, id256 + hs)},
    };
    for (auto& c : cases) {
        s.sent.clear();
        sftp_request* r = c.build(&st, h.get(), all, size_only);
        EXPECT_EQ(r->id, 256u);
        // Byte 4 of the wire form is the type, right behind the length.
        EXPECT_EQ(s.sent, c.wire) << "request type " << int(uint8_t(c.wire[4]));
        // Empties the table so that the next case starts at 256 again, as its expected bytes
        // assume.
        sftp_drop_requests(&st);
    }
    s.sent.clear();
    // Comes after the table because CLOSE takes the handle away from h; hs was built beforehand.
    EXPECT_EQ(sftp_request_close(&st, std::move(h))->type, SSH_FXP_CLOSE);
    EXPECT_EQ(s.sent, body(SSH_FXP_CLOSE, id256 + hs));
}

TEST_F(Scripted, AttributesAreDecodedInOrderAndExtendedPairsSkipped) {
    sftp_request* r = stat_registered();
    // Flags 0x8000000f announce size, owner, permissions, times and extended pairs. The words
    // follow in that order: size 1 and 2, uid 3, gid 4, mode 040755, times 5 and 6, then a count
    // of two pairs.
    s.reply(std::string(1, char(SSH_FXP_ATTRS)) + be32(r->id) + be32(0x8000000f) + be32(1) + be32(2) +
            be32(3) + be32(4) + be32(040755) + be32(5) + be32(6) + be32(2) + sstr("a@x") + sstr("1") +
            sstr("b@x") + sstr(""));
    sftp_packet_ptr pkt;
    sftp_request_ptr req = receive_match(pkt);
    sftp_attrs a;
    ASSERT_EQ(sftp_reply_attrs(&st, std::move(pkt), std::move(req), &a), 1);
    // The extended bit stays in flags though the pairs themselves are passed over.
    EXPECT_EQ(a.flags, 0x8000000fu);
    // The high word comes first: 1 and 2 make 0x100000002.
    EXPECT_EQ(a.size(), 0x100000002ull);
    EXPECT_EQ(a.uid, 3u);
    EXPECT_EQ(a.gid, 4u);
    EXPECT_EQ(a.permissions, 040755u);
    EXPECT_EQ(a.atime, 5u);
    EXPECT_EQ(a.mtime, 6u);
}

TEST_F(Scripted, NameListKeepsEveryEntry) {
    sftp_handle h{"d"};
    sftp_request* r = sftp_request_readdir(&st, &h);
    sftp_request_register(r);
    // Each entry is a name, a long name and attributes. The second has an empty long name and no
    // attributes, so the entries differ in size and the parser must find the second where the
    // first really ends.
    s.reply(std::string(1, char(SSH_FXP_NAME)) + be32(r->id) + be32(2) + sstr("a") + sstr("-rw a") +
            be32(SSH_FILEXFER_ATTR_PERMISSIONS) + be32(0100600) + sstr("b") + sstr("") + be32(0));
    sftp_packet_ptr pkt;
    sftp_request_ptr req = receive_match(pkt);
    sftp_names_ptr names = sftp_reply_names(&st, std::move(pkt), std::move(req)).value;
    ASSERT_TRUE(names);
    ASSERT_EQ(names->nnames(), 2u);
    EXPECT_EQ(names->names[0].filename, "a");
    EXPECT_EQ(names->names[0].longname, "-rw a");
    EXPECT_EQ(names->names[0].attrs.permissions, 0100600u);
    EXPECT_EQ(names->names[1].filename, "b");
    // Attributes start fresh for each entry; the first one's permissions must not carry over.
    EXPECT_EQ(names->names[1].attrs.flags, 0u);
}

// One request of a kind and its parser's result (an object's as the rest:
// 1, 0 refused, -1 without a reply).
enum class kind { stat, read4, open, opendir, readdir, realpath, remove, write };

// Sends one request of the given kind, takes the next packet as its answer and returns the
// parser's result. data_out is written only after a successful read or realpath, so it stays as
// the caller left it on failure.
sftp_result run_request(sftp_state* st, kind k, std::string* data_out) {
    sftp_handle h{"h"};
    sftp_request* r = nullptr;
    switch (k) {
        case kind::stat: r = sftp_request_stat(st, "/f"); break;
        case kind::read4: r = sftp_request_read(st, &h, 0, 4); break;
        case kind::open: r = sftp_request_open(st, "/f", SSH_FXF_READ, sftp_attrs{}); break;
        case kind::opendir: r = sftp_request_opendir(st, "/d"); break;
        case kind::readdir: r = sftp_request_readdir(st, &h); break;
        case kind::realpath: r = sftp_request_realpath(st, "."); break;
        case kind::remove: r = sftp_request_remove(st, "/f"); break;
        case kind::write: r = sftp_request_write(st, &h, 0, "data", 4); break;
    }
    sftp_request_register(r);
    // pkt is null when the stream broke. The match and the parser still run, and the parser
    // reports the failure as -1 with the stream's error.
    sftp_packet_ptr pkt = sftp_receive_packet(st);
    sftp_request_ptr req = sftp_match_reply(st, pkt);
    switch (k) {
        case kind::stat: {
            sftp_attrs a;
            return sftp_reply_attrs(st, std::move(pkt), std::move(req), &a);
        }
        case kind::read4: {
            // Twice the room that is asked for, so it is the limit of 4 passed to the parser that
            // stops a longer reply.
            char buf[8] = {};
            sftp_result n = sftp_reply_data(st, std::move(pkt), std::move(req), buf, 4);
            // rc is -1 on failure and at end of file, which must not become a length.
            if (n > 0) data_out->assign(buf, size_t(n.rc));
            return n;
        }
        case kind::open:
        // Only the result is passed on; the handle itself goes away here.
        case kind::opendir: return sftp_reply_handle(st, std::move(pkt), std::move(req));
        case kind::readdir: return sftp_reply_names(st, std::move(pkt), std::move(req));
        case kind::realpath: {
            auto p = sftp_reply_realpath(st, std::move(pkt), std::move(req));
            // value is a path only on success.
            if (p) *data_out = p.value;
            return p;
        }
        case kind::remove: return sftp_reply_status(st, std::move(pkt), std::move(req));
        case kind::write: return sftp_reply_write(st, std::move(pkt), std::move(req));
    }
    // No case expects -99, so a kind left out of the switch would show up as a failure.
    return {-99};
}

// A full STATUS reply with message and language tag. The message never appears in the expected
// texts, because the client words its errors from the code.
std::string status(uint32_t code) { return std::string(1, char(SSH_FXP_STATUS)) + id256 + be32(code) + sstr("msg") + sstr(""); }
// Any other reply to request 256, which is the identifier run_request gets on a fresh connection.
std::string typed(uint8_t type, const std::string& rest) { return std::string(1, char(type)) + id256 + rest; }

// One reply stream and everything it must leave behind: the parser's result, the connection's
// error type and text, and the data handed out.
struct reply_case {
    const char* what;
    kind k;
    std::string stream;  // raw stream bytes, lengths included
    int result;
    // The server's status code, SSH_FX_BAD_MESSAGE for a body that does not parse, -1 for an
    // unexpected type or identifier or a lost stream, 0 for no error.
    int32_t type;
    const char* text;
    std::string data = {};
};

std::string pkt(const std::string& body) { return be32(uint32_t(body.size())) + body; }

// Shared by the faults in the framing: a length of zero, one above the limit, and a stream that
// ends too early.
const char* const invalid = "did not receive a valid SFTP packet\n";

// A read fails with -1, even at end of file; the other kinds fail with 0, and -1 from them means
// that no reply could be matched. Counts inside a packet are held against its bytes: the huge name
// count comes with 24 bytes, room for two empty entries of 12 bytes each, and must be refused as
// malformed.
std::vector<reply_case> reply_cases() {
    return {
        {"status OK to remove", kind::remove, pkt(status(0)), 1, 0, "unexpected OK response"},
        {"status OK to stat", kind::stat, pkt(status(0)), 0, 0, "unexpected OK response"},
        {"no such file", kind::stat, pkt(status(2)), 0, 2, "no such file or directory"},
        {"permission denied", kind::open, pkt(status(3)), 0, 3, "permission denied"},
        {"failure to write", kind::write, pkt(status(4)), 0, 4, "failure"},
        {"bad message", kind::remove, pkt(status(5)), 0, 5, "bad message"},
        {"no connection", kind::remove, pkt(status(6)), 0, 6, "no connection"},
        {"connection lost", kind::remove, pkt(status(7)), 0, 7, "connection lost"},
        {"unsupported", kind::remove, pkt(status(8)), 0, 8, "operation unsupported"},
        {"unknown status code", kind::remove, pkt(status(9)), 0, 9, "unknown error code"},
        {"end of file on read", kind::read4, pkt(status(1)), -1, 1, "end of file"},
        {"end of directory", kind::readdir, pkt(status(1)), 0, 1, "end of file"},
        {"status without code", kind::stat, pkt(typed(SSH_FXP_STATUS, "")), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_STATUS packet"},
        {"status code cut short", kind::remove, pkt(typed(SSH_FXP_STATUS, "\0\0")), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_STATUS packet"},
        {"DATA to remove", kind::remove, pkt(typed(SSH_FXP_DATA, sstr("x"))), 0, -1, "expected FXP_STATUS packet"},
        {"HANDLE to read", kind::read4, pkt(typed(SSH_FXP_HANDLE, sstr("h"))), -1, -1, "expected FXP_STATUS packet"},
        {"NAME to stat", kind::stat, pkt(typed(SSH_FXP_NAME, be32(0))), 0, -1, "expected FXP_STATUS packet"},
        {"read of exactly the length", kind::read4, pkt(typed(SSH_FXP_DATA, sstr("abcd"))), 4, 0, "", "abcd"},
        {"read longer than asked", kind::read4, pkt(typed(SSH_FXP_DATA, sstr("abcde"))), -1, SSH_FX_BAD_MESSAGE, "READ returned more bytes than requested"},
        {"read string past end", kind::read4, pkt(typed(SSH_FXP_DATA, be32(4) + "ab")), -1, SSH_FX_BAD_MESSAGE, "READ returned malformed SSH_FXP_DATA packet"},
        {"read negative length", kind::read4, pkt(typed(SSH_FXP_DATA, be32(0xfffffffc))), -1, SSH_FX_BAD_MESSAGE, "READ returned malformed SSH_FXP_DATA packet"},
        {"open handle missing", kind::open, pkt(typed(SSH_FXP_HANDLE, "\0")), 0, SSH_FX_BAD_MESSAGE, "OPEN returned malformed FXP_HANDLE\n"},
        {"opendir handle missing", kind::opendir, pkt(typed(SSH_FXP_HANDLE, "")), 0, SSH_FX_BAD_MESSAGE, "OPENDIR returned malformed FXP_HANDLE\n"},
        {"attrs cut short", kind::stat, pkt(typed(SSH_FXP_ATTRS, be32(SSH_FILEXFER_ATTR_SIZE) + be32(0))), 0, SSH_FX_BAD_MESSAGE, "malformed SSH_FXP_ATTRS packet"},
        {"extended count beyond data", kind::stat, pkt(typed(SSH_FXP_ATTRS, be32(SSH_FILEXFER_ATTR_EXTENDED) + be32(0xffffffff) + sstr("a") + sstr("b"))), 0, SSH_FX_BAD_MESSAGE, "malformed SSH_FXP_ATTRS packet"},
        {"name count without entries", kind::readdir, pkt(typed(SSH_FXP_NAME, be32(2) + sstr("a") + sstr("") + be32(0))), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_NAME packet"},
        {"name count huge", kind::readdir, pkt(typed(SSH_FXP_NAME, be32(0xffffffff) + std::string(24, '\0'))), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_NAME packet"},
        {"name count missing", kind::readdir, pkt(typed(SSH_FXP_NAME, "")), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_NAME packet"},
        {"name entry string past end", kind::readdir, pkt(typed(SSH_FXP_NAME, be32(1) + be32(100) + std::string(8, '\0'))), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_NAME packet"},
        {"name entry attrs short", kind::readdir, pkt(typed(SSH_FXP_NAME, be32(1) + sstr("") + sstr("") + be32(SSH_FILEXFER_ATTR_UIDGID) + be32(0))), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_NAME packet"},
        {"empty name list", kind::readdir, pkt(typed(SSH_FXP_NAME, be32(0))), 1, 0, ""},
        {"realpath of two names", kind::realpath, pkt(typed(SSH_FXP_NAME, be32(2) + sstr("/a") + sstr("") + be32(0) + sstr("/b") + sstr("") + be32(0))), 0, SSH_FX_BAD_MESSAGE, "REALPATH did not return name count of 1\n"},
        {"realpath name missing", kind::realpath, pkt(typed(SSH_FXP_NAME, be32(1) + be32(50))), 0, SSH_FX_BAD_MESSAGE, "REALPATH returned malformed FXP_NAME\n"},
        {"realpath", kind::realpath, pkt(typed(SSH_FXP_NAME, be32(1) + sstr("/home/u") + sstr("x") + be32(0))), 1, 0, "", "/home/u"},
        {"realpath no such file", kind::realpath, pkt(status(2)), 0, 2, "no such file or directory"},
        {"identifier not outstanding", kind::stat, pkt(std::string(1, char(SSH_FXP_STATUS)) + be32(999) + be32(0)), -1, -1, "request ID mismatch\n"},
        // The packet stays with the parser, which finds no status code either.
        {"no identifier", kind::remove, pkt(std::string(1, char(SSH_FXP_STATUS)) + "\1"), 0, SSH_FX_BAD_MESSAGE, "malformed FXP_STATUS packet"},
        {"zero length", kind::remove, be32(0) + status(0), -1, -1, invalid},
        {"stream ends in the length", kind::remove, "\0\0", -1, -1, invalid},
        {"stream ends in the packet", kind::remove, be32(13) + status(0).substr(0, 6), -1, -1, invalid},
        {"nothing at all", kind::read4, "", -1, -1, invalid},
        {"oversized length", kind::read4, be32(SFTP_MAX_PACKET_LENGTH + 1) + typed(SSH_FXP_DATA, sstr("ab")), -1, -1, invalid},
        {"length of 4 GiB", kind::readdir, be32(0xffffffff) + status(1), -1, -1, invalid},
        {"stream ends before a handle", kind::open, "", -1, -1, invalid},
        {"stream ends before a path", kind::realpath, be32(5) + status(0).substr(0, 3), -1, -1, invalid},
    };
}

TEST(Replies, EveryReplyGivesItsResultAndError) {
    for (const reply_case& c : reply_cases()) {
        SCOPED_TRACE(c.what);
        // A fresh connection for each case, so an error left by one cannot satisfy the next.
        scripted_stream s;
        // Assigned raw rather than through reply, since several cases spoil the length itself.
        s.input = c.stream;
        sftp_state st(&s);
        std::string data;
        sftp_result r = run_request(&st, c.k, &data);
        EXPECT_EQ(r.rc, c.result);
        EXPECT_EQ(sftp_error_type(&st), c.type);
        EXPECT_STREQ(sftp_error_text(&st), c.text);
        // The result carries the same error, the caller's own copy.
        if (c.type != 0) {
            EXPECT_EQ(r.type, c.type);
            EXPECT_STREQ(r.text, c.text);
        }
        // Failed cases expect empty data, so this also catches bytes handed out next to an error.
        EXPECT_EQ(data, c.data);
    }
}

TEST(Replies, OversizedLengthIsRefusedBeforeReadingOn) {
    scripted_stream s;
    // The 64 bytes behind the length are there to be left alone; reading on would shrink the
    // unread count.
    s.input = be32(SFTP_MAX_PACKET_LENGTH + 1) + std::string(64, 'x');
    sftp_state st(&s);
    EXPECT_FALSE(sftp_receive_packet(&st));
    EXPECT_EQ(s.unread(), 64u);  // only the length was taken off the stream
}

TEST(Replies, LargestAllowedPacketIsRead) {
    const uint32_t n = SFTP_MAX_PACKET_LENGTH - 9;  // type, identifier, string length
    scripted_stream s;
    // The body is one type byte, four of identifier, four of string length and n of data, exactly
    // SFTP_MAX_PACKET_LENGTH: the limit itself is allowed, one more is not.
    s.input = be32(SFTP_MAX_PACKET_LENGTH) + typed(SSH_FXP_DATA, sstr(std::string(n, 'z')));
    sftp_state st(&s);
    sftp_handle h{"h"};
    sftp_request_register(sftp_request_read(&st, &h, 0, n));
    sftp_packet_ptr pkt = sftp_receive_packet(&st);
    sftp_request_ptr req = sftp_match_reply(&st, pkt);
    std::vector<char> buf(n);
    EXPECT_EQ(sftp_reply_data(&st, std::move(pkt), std::move(req), buf.data(), n), int(n));
    // The last byte shows that the data arrived to its end.
    EXPECT_EQ(buf[n - 1], 'z');
}

// One opening reply, framed by the case itself, with the result and error text sftp_start must
// give.
struct start_case {
    const char* what;
    std::string stream;
    int result;
    const char* text;
};

// Versions below 3 are taken as well, even 0; version 4 is refused.
TEST(Start, VersionReplies) {
    const std::string version = std::string(1, char(SSH_FXP_VERSION));
    const start_case cases[] = {
        {"version 3", pkt(version + be32(3)), 1, ""},
        {"version 3 with extensions", pkt(version + be32(3) + sstr("posix-rename@openssh.com") + sstr("1")), 1, ""},
        {"version 2", pkt(version + be32(2)), 1, ""},
        {"version 0", pkt(version + be32(0)), 1, ""},
        {"version 4", pkt(version + be32(4)), 0, "remote protocol is more advanced than we support"},
        {"no version number", pkt(version + "\0\0\3"), 0, "malformed FXP_VERSION packet"},
        {"status instead", pkt(status(4).substr(0, 1) + be32(0) + be32(4)), 0, "did not receive FXP_VERSION"},
        {"session ended", "", 0, "could not connect"},
        {"oversized", be32(0x7fffffff), 0, "could not connect"},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_stream s;
        s.input = c.stream;
        sftp_state st(&s);
        EXPECT_EQ(sftp_start(&st), c.result);
        // Each failed start reports -1, a wrong reply type and a newer version included.
        EXPECT_EQ(sftp_error_type(&st), c.result ? 0 : -1);
        EXPECT_STREQ(sftp_error_text(&st), c.text);
        // INIT names version 3 and does not depend on what the server says, so it is there even
        // when the stream holds nothing.
        EXPECT_EQ(s.sent, pkt(std::string(1, char(SSH_FXP_INIT)) + be32(3)));
    }
}

}  // namespace

namespace {

// Every byte of these replies counts, so every shorter cut must fail as a
// protocol error, never read past the packet, never yield a partial result.
TEST(Replies, EveryTruncationFailsCleanly) {
    // All the optional fields and one extended pair, so cuts fall inside each kind of field.
    const std::string full_attrs = be32(0x8000000f) + be32(1) + be32(2) + be32(3) + be32(4) + be32(0100644) +
                                   be32(5) + be32(6) + be32(1) + sstr("k") + sstr("v");
    const struct {
        kind k;
        std::string body;
    } replies[] = {
        {kind::readdir, typed(SSH_FXP_NAME, be32(2) + sstr("a") + sstr("la") + full_attrs + sstr("bb") +
                                                sstr("") + full_attrs)},
        {kind::stat, typed(SSH_FXP_ATTRS, full_attrs)},
        {kind::read4, typed(SSH_FXP_DATA, sstr("abc"))},
        {kind::open, typed(SSH_FXP_HANDLE, sstr("hh"))},
        {kind::realpath, typed(SSH_FXP_NAME, be32(1) + sstr("/p"))},
    };
    for (const auto& r : replies) {
        // cut runs up to the full size, so the last round is the intact reply and shows that the
        // shorter ones failed for their length alone.
        for (size_t cut = 0; cut <= r.body.size(); cut++) {
            SCOPED_TRACE("type " + std::to_string(int(uint8_t(r.body[0]))) + " cut " + std::to_string(cut));
            scripted_stream s;
            // reply puts the length of the cut body in front, so the framing agrees and the parser
            // has to notice the missing bytes. Cut 0 is the exception: a length of zero is refused
            // as framing.
            s.reply(r.body.substr(0, cut));
            sftp_state st(&s);
            std::string data;
            int result = run_request(&st, r.k, &data);
            if (cut == r.body.size()) {
                // A read returns the count of its three bytes, the others 1.
                EXPECT_EQ(result, r.k == kind::read4 ? 3 : 1);
                EXPECT_EQ(sftp_error_type(&st), 0);
            } else {
                // A whole packet with a short body fails only its request;
                // a cut in the framing loses the stream.
                EXPECT_LE(result, 0);
                int32_t type = sftp_error_type(&st);
                EXPECT_TRUE(type == -1 || type == SSH_FX_BAD_MESSAGE) << type;
                // The first part of a cut string must not be handed out either.
                EXPECT_TRUE(data.empty());
            }
        }
    }
}

// Names no local file can have are left out, and a reply holding only such
// names is not the end of the listing.
TEST(Replies, NamesHoldingNulOrSlashAreSkipped) {
    // The smallest entry around a name: empty long name, attribute flags 0.
    auto entry = [](const std::string& n) { return sstr(n) + sstr("") + be32(0); };
    const struct {
        // The count word and the entries; typed adds the type and identifier in front.
        std::string body;
        // The name ".." is kept: only a NUL or a slash inside a name drops it here.
        std::vector<std::string> kept;
        // Kept and skipped names together make up the count in the reply, 1 and 2 of 3 in the
        // first case.
        uint32_t skipped;
    } cases[] = {
        {be32(3) + entry(std::string("a\0b", 3)) + entry("c/d") + entry("good"), {"good"}, 2},
        {be32(2) + entry(std::string("\0", 1)) + entry("/"), {}, 2},
        {be32(2) + entry("..") + entry("x y"), {"..", "x y"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.size());
        scripted_stream s;
        s.reply(typed(SSH_FXP_NAME, c.body));
        sftp_state st(&s);
        sftp_handle h{"h"};
        sftp_request* r = sftp_request_readdir(&st, &h);
        sftp_request_register(r);
        sftp_packet_ptr pkt = sftp_receive_packet(&st);
        sftp_request_ptr req = sftp_match_reply(&st, pkt);
        sftp_names_ptr names = sftp_reply_names(&st, std::move(pkt), std::move(req)).value;
        // In the second case both names are dropped, and the list must still exist, empty, with
        // skipped at 2.
        ASSERT_TRUE(names);
        std::vector<std::string> kept;
        for (const sftp_name& n : names->names) kept.push_back(n.filename);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(names->skipped, c.skipped);
    }
}

}  // namespace

namespace {

// The reader that waits for one request's own reply.
struct ById : Scripted {
    // Reads packets until the reply to r is in, filing those for other requests on their records.
    // The reply brings packet and request together, and the parser takes both over.
    int await_status(sftp_request* r) {
        sftp_reply rp = sftp_await_reply(&st, r);
        return sftp_reply_status(&st, std::move(rp.pkt), std::move(rp.req));
    }
    std::string data_reply(uint32_t id, const std::string& d) {
        return std::string(1, char(SSH_FXP_DATA)) + be32(id) + sstr(d);
    }
};

TEST_F(ById, EachRequestGetsItsOwnReplyInAnyOrder) {
    sftp_handle h{"h"};
    std::vector<sftp_request*> r;
    for (int i = 0; i < 5; i++) {
        r.push_back(sftp_request_read(&st, &h, uint64_t(i) * 8, 8));
        sftp_request_register(r.back());
    }
    // The letters go with the identifiers, 'a' for 256 up to 'e' for 260, and arrive as e, c, a,
    // d, b.
    for (uint32_t id : {260u, 258u, 256u, 259u, 257u}) s.reply(data_reply(id, std::string(1, char('a' + id - 256))));
    // Asks in the order of sending. The wait for 256 has to read past 260 and 258, the wait for
    // 257 past 259, and the last three find their replies already filed.
    for (int i = 0; i < 5; i++) {
        sftp_reply rp = sftp_await_reply(&st, r[size_t(i)]);
        ASSERT_TRUE(rp.req);
        EXPECT_EQ(rp.req.get(), r[size_t(i)]);
        char buf[8];
        ASSERT_EQ(sftp_reply_data(&st, std::move(rp.pkt), std::move(rp.req), buf, sizeof buf), 1);
        EXPECT_EQ(buf[0], char('a' + i));
    }
    EXPECT_EQ(s.unread(), 0u);
}

TEST_F(ById, BadRepliesFailOnlyTheirRequest) {
    sftp_handle h{"h"};
    struct {
        const char* what;
        std::string stream;  // before the good reply to the second request
        int first;           // the first request's status result
        int32_t first_type;
        bool answered = false;  // the stream holds the first request's reply
    } cases[] = {
        {"unknown identifier is skipped", pkt(data_reply(999, "zz")), 1, 0},
        {"wrong type for a REMOVE", pkt(data_reply(256, "x")), 0, SSH_FX_BAD_MESSAGE},
        // The first stands: a thread that files replies for their callers
        // meets both before the caller takes either.
        {"two replies to one request", pkt(std::string(1, char(SSH_FXP_STATUS)) + be32(256) + be32(0)) +
                                           pkt(std::string(1, char(SSH_FXP_STATUS)) + be32(256) + be32(2)),
         1, 0, true},
        {"no identifier", pkt(std::string(1, char(SSH_FXP_STATUS)) + "\1\2"), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's own connection is left aside: each case needs identifiers that start at
        // 256 again.
        scripted_stream s2;
        sftp_state st2(&s2);
        // The REMOVE gets 256 and the READ 257, which is what the case streams count on.
        sftp_request* first = sftp_request_remove(&st2, "/a");
        sftp_request* second = sftp_request_read(&st2, &h, 0, 8);
        // Only the first is registered by hand. The second goes to sftp_await_reply straight after
        // being sent, and its reply must be found all the same.
        sftp_request_register(first);
        s2.input = c.stream + pkt(data_reply(257, "ok"));
        // Cases that bring no usable reply to the REMOVE get a good one here, behind the READ's,
        // so it stays unread until the REMOVE is waited for.
        if (c.first == 1 && !c.answered) s2.reply(std::string(1, char(SSH_FXP_STATUS)) + be32(256) + be32(0));
        // Waits for the second request first, so the odd packets are met by a wait they do not
        // belong to. That wait must pass them and go on to 257.
        sftp_reply rp = sftp_await_reply(&st2, second);
        char buf[8];
        EXPECT_EQ(sftp_reply_data(&st2, std::move(rp.pkt), std::move(rp.req), buf, sizeof buf), 2);
        EXPECT_EQ(std::string(buf, 2), "ok");
        rp = sftp_await_reply(&st2, first);
        // DATA for the REMOVE ends as SSH_FX_BAD_MESSAGE on this path, while the same kind of
        // reply taken through sftp_match_reply in reply_cases gives -1. Of the two replies to one
        // request, code 0 came first and wins over code 2.
        EXPECT_EQ(sftp_reply_status(&st2, std::move(rp.pkt), std::move(rp.req)), c.first);
        EXPECT_EQ(sftp_error_type(&st2), c.first_type);  // the connection is not given up
        EXPECT_EQ(s2.unread(), 0u);
    }
}

TEST_F(ById, AbandonedRequestsLeaveWithTheirReply) {
    sftp_request* gone = stat_registered();
    sftp_request* kept = stat_registered();
    // The reply to 256 is still to come, so the record has to stay in the table until then for the
    // reply to find it.
    sftp_abandon_request(&st, gone);
    answer_ok(256);
    answer_ok(257);
    // This wait meets the reply to 256 first, drops it with its record and goes on to 257.
    EXPECT_EQ(await_status(kept), 1);
    // Both records are out of the table: the next start sees it empty.
    sftp_request* next = stat_registered();
    EXPECT_EQ(next->id, 258u);
    // Abandoned with its answer still to come; the wait for 259 clears it away.
    sftp_abandon_request(&st, next);
    answer_ok(258);
    sftp_request* last = stat_registered();
    answer_ok(259);
    EXPECT_EQ(await_status(last), 1);
    // The table may not exist at all, which counts as empty.
    EXPECT_EQ(st.requests ? count234(st.requests) : 0, 0);
}

TEST_F(ById, LostStreamFailsTheWaitAsBroken) {
    // No reply is queued, so the first read already finds the end of the stream.
    sftp_request* r = stat_registered();
    sftp_reply rp = sftp_await_reply(&st, r);
    EXPECT_FALSE(rp.pkt);
    EXPECT_FALSE(rp.req);
    EXPECT_EQ(sftp_error_type(&st), -1);
}

}  // namespace

namespace {

// A handle an abandoned OPEN or OPENDIR brings is closed at once, whether
// its reply comes after the caller gave up or had come before; no other
// reply leads to a CLOSE.
TEST_F(ById, AbandonedOpenHandlesAreClosed) {
    // Holds a NUL and a control byte, so a CLOSE that treated the handle as text would send it
    // short.
    const std::string handle("h\0\1z", 4);
    // 256 is the identifier of the first request in each round.
    const std::string handle_reply = std::string(1, char(SSH_FXP_HANDLE)) + be32(256) + sstr(handle);
    struct {
        const char* what;
        uint8_t type;
        std::string reply;
        // Whether one CLOSE must follow; if not, nothing at all may be sent.
        bool closed;
        bool answered_first;  // the reply was filed before the caller gave up
    } cases[] = {
        {"open answered late", SSH_FXP_OPEN, handle_reply, true, false},
        {"opendir answered late", SSH_FXP_OPENDIR, handle_reply, true, false},
        {"open answered before it was abandoned", SSH_FXP_OPEN, handle_reply, true, true},
        {"open refused", SSH_FXP_OPEN, std::string(1, char(SSH_FXP_STATUS)) + be32(256) + be32(3), false, false},
        {"malformed handle", SSH_FXP_OPEN, std::string(1, char(SSH_FXP_HANDLE)) + be32(256) + be32(9), false, false},
        {"stat", SSH_FXP_STAT, std::string(1, char(SSH_FXP_ATTRS)) + be32(256) + be32(0), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_stream s2;
        sftp_state st2(&s2);
        sftp_request* first = c.type == SSH_FXP_OPEN      ? sftp_request_open(&st2, "/f", SSH_FXF_READ, {})
                              : c.type == SSH_FXP_OPENDIR ? sftp_request_opendir(&st2, "/d")
                                                          : sftp_request_stat(&st2, "/f");
        sftp_request_register(first);
        // A second request, 257, whose wait drives the reading, since nobody waits for an
        // abandoned one.
        sftp_request* other = sftp_request_stat(&st2, "/x");
        s2.reply(c.reply);
        s2.reply(std::string(1, char(SSH_FXP_STATUS)) + be32(257) + be32(0));
        // Given up before its reply is read: the wait below meets the handle and has to send the
        // CLOSE on its way to 257.
        if (!c.answered_first) sftp_abandon_request(&st2, first);
        // The first request is in s2.sent by now, and so is the second; what comes after this mark
        // is the CLOSE or nothing.
        size_t before = s2.sent.size();
        sftp_reply rp = sftp_await_reply(&st2, other);
        EXPECT_EQ(sftp_reply_status(&st2, std::move(rp.pkt), std::move(rp.req)), 1);
        // Here the reply already sits on the record, so no later packet would set off the CLOSE;
        // this call has to send it.
        if (c.answered_first) sftp_abandon_request(&st2, first);
        // The CLOSE takes the next identifier, 258, and carries the handle's bytes unchanged.
        std::string close = std::string(1, char(SSH_FXP_CLOSE)) + be32(258) + sstr(handle);
        EXPECT_EQ(s2.sent.substr(before), c.closed ? pkt(close) : "");
        // The CLOSE's answer is dropped too: the table ends empty.
        if (c.closed) {
            // Request 259 gives the connection a reason to read on: its wait meets the reply to
            // the CLOSE, 258, first and must pass over it.
            sftp_request* last = sftp_request_stat(&st2, "/y");
            s2.reply(std::string(1, char(SSH_FXP_STATUS)) + be32(258) + be32(0));
            s2.reply(std::string(1, char(SSH_FXP_STATUS)) + be32(259) + be32(0));
            rp = sftp_await_reply(&st2, last);
            EXPECT_TRUE(rp.req);
        }
        // A record left over from the first request, the CLOSE or a stat would make this count
        // more than 0.
        EXPECT_EQ(st2.requests ? count234(st2.requests) : 0, 0);
        EXPECT_EQ(s2.unread(), 0u);
    }
}

}  // namespace
