// The zlib method against the real zlib (Python's module, run as a peer):
// our packets decoded by it, its packets (every level and strategy, dynamic
// blocks included, split by sync and partial flushes) decoded by us.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/files.h"
#include "crypto/compress.h"

namespace {

using bytes = std::vector<uint8_t>;
// Packets pass through stateful compressor and decompressor wrappers, and what comes out must
// equal what went in. Compressed packets form one continuous stream per wrapper, so they must be
// decoded in the order they were made, by one decompressor. Tests with the Python peer exchange
// length-prefixed packet files with it and skip, or drop that part, when Python is missing. The
// others build Deflate bits by hand to pin down exact output, refusal of malformed streams, and
// limits on decoded size.
const kv::comp_alg& z = kv::ssh_zlib;

// Owns the compressor state. History and unfinished bits carry over between calls, so a packet may
// refer back to earlier ones.
struct compressor {
    void* c = z.new_compressor();
    ~compressor() { z.free_compressor(c); }
    bytes operator()(const bytes& in) {
        kv::secret_bytes out;
        EXPECT_TRUE(z.compress(c, in.data(), in.size(), out));
        return bytes(out.begin(), out.end());
    }
};

// Owns the decoding state, which must see the packets of one compressor in order and without gaps.
struct decompressor {
    void* d = z.new_decompressor();
    ~decompressor() { z.free_decompressor(d); }
    bool operator()(const uint8_t* p, size_t n, bytes& out) {
        kv::secret_bytes o;
        bool ok = z.decompress(d, p, n, o);
        // Replaces the caller's buffer on success and on failure alike, so callers that want the
        // whole stream must append after each call.
        out.assign(o.begin(), o.end());
        return ok;
    }
    bool operator()(const bytes& in, bytes& out) { return (*this)(in.data(), in.size(), out); }
};

uint32_t next_rand(uint32_t& s) {
    s = s * 1103515245u + 12345u;
    // The low bits of a generator modulo 2^32 repeat after short periods, the lowest one after two
    // steps, so they are dropped.
    return s >> 8;
}

// The seed is a copy, so equal arguments give equal bytes; tests call this again to get the
// expected plaintext. The last word is cut to reach exactly n bytes.
bytes text(uint32_t seed, size_t n) {
    static const char* words[] = {"the ", "file ", "handle ", "SSH_FXP_READ ", "offset ", "of ", "drive ",
                                  "remote\n", "directory ", "/home/user/", "data ", "attributes ", "0x1f ",
                                  "permissions ", "and ", "mounted "};
    bytes out;
    while (out.size() < n) {
        const char* w = words[next_rand(seed) % 16];
        while (*w && out.size() < n) out.push_back(uint8_t(*w++));
    }
    return out;
}

// Pseudo-random bytes with little for a compressor to find, unlike text.
bytes noise(uint32_t seed, size_t n) {
    bytes out(n);
    for (auto& b : out) b = uint8_t(next_rand(seed));
    return out;
}

// What an SFTP session sends: short requests, text, binary, runs, an empty
// payload, data repeated a full window back, and larger than a stored block.
std::vector<bytes> session_packets() {
    std::vector<bytes> p;
    p.push_back(text(1, 40));
    p.push_back({});
    // Lengths run from 1 to 704 in steps of 37.
    for (uint32_t i = 0; i < 20; i++) p.push_back(text(100 + i, 1 + i * 37));
    p.push_back(noise(7, 4000));
    p.push_back(bytes(300, 'a'));
    p.push_back(bytes(70000, 0));
    p.push_back(text(9, 100000));
    // Noise has few matches within itself, so the second copy compresses well only by reaching
    // back to the first.
    bytes r = noise(11, 32768);
    p.push_back(r);
    p.push_back(r);  // matches exactly 32768 back
    p.push_back(bytes(2, 'x'));
    p.push_back(bytes(1, 'y'));
    p.push_back(text(13, 33000));
    return p;
}

bool have_python() { return access("/usr/bin/python3", X_OK) == 0; }

// Each packet is preceded by its length as four big-endian bytes: 300 is written as 00 00 01 2C.
// An empty packet is a length of zero, so packet boundaries survive.
void write_packets(const std::string& path, const std::vector<bytes>& packets) {
    std::ofstream f(path, std::ios::binary);
    for (const auto& p : packets) {
        const uint8_t len[4] = {uint8_t(p.size() >> 24), uint8_t(p.size() >> 16), uint8_t(p.size() >> 8),
                                uint8_t(p.size())};
        f.write(reinterpret_cast<const char*>(len), 4);
        f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    }
}

std::vector<bytes> read_packets(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<bytes> out;
    for (size_t pos = 0; pos + 4 <= all.size();) {
        size_t n = size_t(all[pos]) << 24 | size_t(all[pos + 1]) << 16 | size_t(all[pos + 2]) << 8 | all[pos + 3];
        // A packet cut short at the end is dropped; the callers' packet counts then fail to match.
        // A missing file gives an empty list.
        if (pos + 4 + n > all.size()) break;
        out.emplace_back(all.begin() + long(pos + 4), all.begin() + long(pos + 4 + n));
        pos += 4 + n;
    }
    return out;
}

int run_peer(const std::string& args) {
    std::string cmd = std::string("/usr/bin/python3 ") + KV_SOURCE_DIR + "/tests/crypto/zlib_peer.py " + args;
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code must be extracted. A peer ended by a
    // signal gives -1, which can't be mistaken for success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bytes concat(const std::vector<bytes>& v) {
    bytes out;
    for (const auto& p : v) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ZlibPeer, RealZlibDecodesOurPacketsOneByOne) {
    if (!have_python()) GTEST_SKIP() << "no /usr/bin/python3";
    auto plain = session_packets();
    compressor comp;
    std::vector<bytes> packed;
    // Packets 3, 8, 13 and so on are stored. The size test, above 98302 bytes, adds the
    // 100000-byte text, which needs blocks of 65535 and 34465 bytes; the 70000 zeros stay
    // compressed.
    for (size_t i = 0; i < plain.size(); i++) {
        // Stored blocks mixed in, one packet needing two of them.
        if (i % 5 == 3 || plain[i].size() > 65535 * 3 / 2) z.disable_compression(comp.c);
        packed.push_back(comp(plain[i]));
    }
    kvtest::scratch_dir dir{"zlib"};
    write_packets(dir.file("ours"), packed);
    ASSERT_EQ(run_peer("decode " + dir.file("ours") + " " + dir.file("plain")), 0);
    auto decoded = read_packets(dir.file("plain"));
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(decoded.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(decoded[i], plain[i]) << "packet " << i;
}

// One way of running the peer's encoder: level, strategy and flush mode are passed on as words of
// its command line. The block type uses Deflate's numbers: 0 stored, 1 fixed codes, 2 dynamic
// codes.
struct peer_case {
    const char* name;
    int level;
    const char* strategy;
    const char* flush;
    bool finish;
    int first_block_type;  // -1: any
};
// Keeps ctest's names stable: they print the parameter.
void PrintTo(const peer_case& c, std::ostream* os) { *os << c.name; }

class ZlibFromPeer : public testing::TestWithParam<peer_case> {};

TEST_P(ZlibFromPeer, DecodesPacketByPacketAndByteByByte) {
    if (!have_python()) GTEST_SKIP() << "no /usr/bin/python3";
    const peer_case& c = GetParam();
    auto plain = session_packets();
    kvtest::scratch_dir dir{"zlib"};
    write_packets(dir.file("plain"), plain);
    std::string args = "encode " + dir.file("plain") + " " + dir.file("packed") + " " + std::to_string(c.level) +
                       " " + c.strategy + " " + c.flush + (c.finish ? " finish" : "");
    ASSERT_EQ(run_peer(args), 0);
    auto packed = read_packets(dir.file("packed"));
    ASSERT_EQ(packed.size(), plain.size());
    if (c.first_block_type >= 0) {
        // Bytes 0 and 1 are the zlib header. In byte 2 the lowest bit marks a final block and the
        // next two give its type: low bits 100 yield 2, a dynamic block.
        EXPECT_EQ((packed[0][2] >> 1) & 3, c.first_block_type);
    }

    // One decompressor takes the packets in turn, and each call must deliver that packet's full
    // plaintext, since a flush ends it.
    decompressor whole;
    for (size_t i = 0; i < packed.size(); i++) {
        bytes out;
        ASSERT_TRUE(whole(packed[i], out)) << "packet " << i << ": " << kv::zlib_last_error(whole.d);
        ASSERT_EQ(out, plain[i]) << "packet " << i;
    }

    // A second decompressor is needed because the first has already consumed the stream. Packet
    // edges are lost here, and many calls return nothing, so the pieces are gathered and compared
    // as a whole.
    decompressor bytewise;
    bytes stream = concat(packed), got, out;
    for (uint8_t b : stream) {
        ASSERT_TRUE(bytewise(&b, 1, out));
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, concat(plain));
}

// A block type is fixed where level or strategy settles it for the first packet; the other cases
// pass -1 and leave the choice to zlib.
INSTANTIATE_TEST_SUITE_P(
    Levels, ZlibFromPeer,
    testing::Values(peer_case{"stored", 0, "Z_DEFAULT_STRATEGY", "Z_SYNC_FLUSH", false, 0},
                    peer_case{"fast", 1, "Z_DEFAULT_STRATEGY", "Z_SYNC_FLUSH", false, -1},
                    peer_case{"default_partial", 6, "Z_DEFAULT_STRATEGY", "Z_PARTIAL_FLUSH", false, -1},
                    peer_case{"best", 9, "Z_DEFAULT_STRATEGY", "Z_SYNC_FLUSH", false, -1},
                    peer_case{"huffman_only", 6, "Z_HUFFMAN_ONLY", "Z_SYNC_FLUSH", false, 2},
                    peer_case{"rle", 6, "Z_RLE", "Z_PARTIAL_FLUSH", false, -1},
                    peer_case{"fixed", 6, "Z_FIXED", "Z_SYNC_FLUSH", false, 1},
                    peer_case{"finished", 6, "Z_DEFAULT_STRATEGY", "Z_SYNC_FLUSH", true, -1}),
    [](const testing::TestParamInfo<peer_case>& i) { return std::string(i.param.name); });

// Decoding must be able to pause inside a header, a code or a stored length and resume with the
// next byte. This needs no Python, so it runs everywhere.
TEST(ZlibCompress, OneBytePerDecodeCallMatchesWhole) {
    compressor comp;
    auto plain = session_packets();
    std::vector<bytes> packed;
    for (const auto& p : plain) packed.push_back(comp(p));
    decompressor d;
    bytes stream = concat(packed), got, out;
    for (uint8_t b : stream) {
        ASSERT_TRUE(d(&b, 1, out));
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, concat(plain));
}

TEST(ZlibCompress, HeaderOnlyOnTheFirstPacket) {
    compressor comp;
    // The three packets come from one stream, in this order: the second can refer to the identical
    // first, and the third carries nothing but flush bits.
    bytes first = comp(text(3, 100)), second = comp(text(3, 100)), empty = comp({});
    ASSERT_GE(first.size(), 2u);
    // 0x78 means Deflate with a 32 KiB window, and 0x9C makes the pair a multiple of 31: 0x789C is
    // 30876, or 31 * 996.
    EXPECT_EQ(first[0], 0x78);
    EXPECT_EQ(first[1], 0x9C);
    EXPECT_FALSE(second.size() >= 2 && second[0] == 0x78 && second[1] == 0x9C);
    EXPECT_GE(empty.size(), 2u);  // 20 bits of flush even with no data
    decompressor d;
    bytes out;
    ASSERT_TRUE(d(first, out));
    // Depends on the first packet having been decoded by the same object, since it may point back
    // into it.
    ASSERT_TRUE(d(second, out));
    EXPECT_EQ(out, text(3, 100));
    ASSERT_TRUE(d(empty, out));
    EXPECT_TRUE(out.empty());
}

// Least significant bit first, as Deflate packs them.
struct bit_writer {
    // Complete bytes collect here, while acc holds the n bits, 0 to 7 between calls, that do not
    // fill a byte yet.
    bytes out;
    uint32_t acc = 0;
    int n = 0;
    // Writes the low bits of v, lowest first: put(2, 3) emits 0, 1, 0.
    void put(uint32_t v, int bits) {
        for (int i = 0; i < bits; i++) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) out.push_back(uint8_t(acc)), acc = 0, n = 0;
        }
    }
    // Huffman codes go most significant bit first.
    void code(uint32_t c, int bits) {
        for (int i = bits - 1; i >= 0; i--) put((c >> i) & 1u, 1);
    }
    // The fixed code table of Deflate. 'a' is 97, so it gets 0x30 + 97 = 0x91 in 8 bits; 256, the
    // end of a block, is seven zero bits; 285 gets 0xC5 in 8 bits.
    void fixed_lit(int sym) {
        if (sym < 144) code(0x30 + sym, 8);
        else if (sym < 256) code(0x190 + sym - 144, 9);
        else if (sym < 280) code(sym - 256, 7);
        else code(0xC0 + sym - 280, 8);
    }
    // Fills the current byte with zero bits; at a byte edge it adds nothing.
    void align() { if (n) put(0, 8 - n); }
    // Pads the last partial byte in a copy, so the writer can go on afterwards. Reading out
    // directly leaves the partial byte off.
    bytes done() {
        bytes r = out;
        if (n) r.push_back(uint8_t(acc));
        return r;
    }
};

TEST(ZlibCompress, RunOf300IsALiteralThenMatchesOf258And41) {
    bit_writer w;
    // Lowest bits first, so the bytes come out as 78 9C.
    w.put(0x9C78, 16);
    // A block that is not final (bit 0) and uses fixed codes (type 1).
    w.put(2, 3);
    w.fixed_lit('a');
    w.fixed_lit(285);          // length 258
    w.code(0, 5);              // distance 1
    // Symbol 273 stands for lengths 35 to 42 with three extra bits, so 41 is sent as 6. The
    // lengths add up: 1 + 258 + 41 = 300.
    w.fixed_lit(273), w.put(41 - 35, 3);
    w.code(0, 5);
    w.fixed_lit(256);
    // Three header bits of an empty fixed block and its seven zero bits for end of block; together
    // with the previous end marker they push the data out to the receiver.
    w.put(2, 10);
    // Opens the next fixed block in advance. The total is 75 bits: nine full bytes and these
    // three.
    w.put(2, 3);
    bytes want = w.out;  // the last 3 bits stay in the compressor
    compressor comp;
    EXPECT_EQ(comp(bytes(300, 'a')), want);
}

TEST(ZlibCompress, StoredPacketIsVerbatimAndItsOverheadPredicted) {
    compressor comp;
    decompressor d;
    bytes out;
    const bytes secret = text(77, 500);
    int seen_offsets = 0;
    for (int round = 0; round < 24; round++) {
        // Returns the number of bytes that will precede the data in the next packet, and affects
        // that packet alone: the one after it is compressed again.
        const int predicted = z.disable_compression(comp.c);
        if (round == 0) {
            // Two bytes of zlib header, one for the block header padded to a byte edge, and four
            // for the length and its complement.
            EXPECT_EQ(predicted, 7);
        }
        bytes stored = comp(secret);
        ASSERT_EQ(stored.size(), size_t(predicted) + secret.size()) << "round " << round;
        EXPECT_TRUE(std::equal(secret.begin(), secret.end(), stored.begin() + predicted));
        // Collects the predictions as bits. Round 0 is left out because its 7 comes from the zlib
        // header. Later, ending the open block takes 7 bits and the new header 3: with up to 6
        // bits left over that fits in two bytes, plus four for the lengths.
        if (round > 0) seen_offsets |= 1 << predicted;
        ASSERT_TRUE(d(stored, out));
        EXPECT_EQ(out, secret);
        // The next packet compresses against the stored bytes.
        bytes again = comp(secret);
        // Under 50 bytes for 500 is possible only if stored data also enters the compressor's
        // history.
        EXPECT_LT(again.size(), secret.size() / 10);
        ASSERT_TRUE(d(again, out));
        EXPECT_EQ(out, secret);
        // Vary the bits left over before the next stored packet.
        bytes filler = comp(text(round, size_t(round) * 3 + 1));
        // The filler must be decoded too, or the decompressor would miss part of the stream before
        // the next round.
        ASSERT_TRUE(d(filler, out));
    }
    EXPECT_EQ(seen_offsets, 1 << 6 | 1 << 7);  // 7 bits left over cost a byte more
}

// A dynamic block header whose code-length code gives all 19 symbols 5 bits
// (symbol s is code s), followed by the given code-length symbols.
void dynamic_header(bit_writer& w, int hlit, int hdist, const std::vector<std::pair<int, int>>& seq) {
    w.put(4, 3);  // not final, dynamic
    // The counts are sent less their minimum: 257 literal and length codes are written as 0, and
    // one distance code as 0.
    w.put(uint32_t(hlit - 257), 5);
    w.put(uint32_t(hdist - 1), 5);
    // Announces 15 + 4 = 19 code-length entries, the full set.
    w.put(15, 4);
    for (int i = 0; i < 19; i++) w.put(5, 3);
    // Symbols 16, 17 and 18 are repeats with 2, 3 and 7 extra bits. The caller passes the count
    // less its base, so 54 with symbol 18 means 54 + 11 = 65 zeros.
    static const int extra[3] = {2, 3, 7};
    for (auto [sym, x] : seq) {
        w.code(uint32_t(sym), 5);
        if (sym >= 16) w.put(uint32_t(x), extra[sym - 16]);
    }
}

bytes zlib_header() { return {0x78, 0x9C}; }

bytes with_header(const bytes& body) {
    bytes r = zlib_header();
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// Code lengths: 'A' and end-of-block 1 bit each, one 1-bit distance code.
std::vector<std::pair<int, int>> lens_a_eob(int a_len, int eob_len, int extra_len_sym = -1) {
    // The default entries cover 65 + 1 + 138 + 52 + 1 = 257 symbols, then one distance code.
    // Passing extra_len_sym adds symbol 257, so hlit must then be 258.
    std::vector<std::pair<int, int>> s;
    s.push_back({18, 65 - 11});        // 0..64
    s.push_back({a_len, 0});           // 65
    s.push_back({18, 138 - 11});       // 66..203
    s.push_back({18, 52 - 11});        // 204..255
    s.push_back({eob_len, 0});         // 256
    if (extra_len_sym >= 0) s.push_back({extra_len_sym, 0});  // 257
    s.push_back({1, 0});               // the distance code
    return s;
}

struct bad_case {
    const char* name;
    bytes stream;
};

std::vector<bad_case> bad_streams() {
    std::vector<bad_case> v;
    v.push_back({"method_not_deflate", {0x79, 0x5B}});
    v.push_back({"window_above_32k", {0x88, 0x1D}});
    v.push_back({"check_bits_wrong", {0x78, 0x9D}});
    // 0x78BB is 31 * 997, so the check bits hold and the dictionary flag, 0x20 in the second byte,
    // is what must be refused.
    v.push_back({"preset_dictionary", {0x78, 0xBB, 0, 0, 0, 1}});
    {
        bit_writer w;
        w.put(6, 3);  // type 3
        v.push_back({"block_type_3", with_header(w.done())});
    }
    {
        bit_writer w;
        // The length says 5, but the second field is the complement of 4, so the two disagree.
        w.put(0, 3), w.align(), w.put(5, 16), w.put(0xFFFF ^ 4, 16);
        v.push_back({"stored_complement_wrong", with_header(w.done())});
    }
    for (int sym : {286, 287}) {
        bit_writer w;
        // Both symbols have codes in the fixed table but no meaning as lengths. The zero bits at
        // the end give the decoder enough input to reach the bad symbol instead of waiting for
        // more.
        w.put(2, 3), w.fixed_lit(sym), w.fixed_lit(256), w.put(0, 16);
        v.push_back({sym == 286 ? "length_symbol_286" : "length_symbol_287", with_header(w.done())});
    }
    for (int dc : {30, 31}) {
        bit_writer w;
        // Symbol 257 is a match of length 3, so a distance code must follow; 30 and 31 fit in five
        // bits but are not valid distances.
        w.put(2, 3), w.fixed_lit('x'), w.fixed_lit(257), w.code(uint32_t(dc), 5), w.fixed_lit(256), w.put(0, 16);
        v.push_back({dc == 30 ? "distance_symbol_30" : "distance_symbol_31", with_header(w.done())});
    }
    {
        bit_writer w;
        // Distance code 1 means 2 bytes back, yet just the single 'x' has been produced.
        w.put(2, 3), w.fixed_lit('x'), w.fixed_lit(257), w.code(1, 5), w.fixed_lit(256), w.put(0, 16);
        v.push_back({"distance_before_start", with_header(w.done())});
    }
    {
        bit_writer w;
        // Deflate allows at most 286 literal and length codes, although the five-bit field can
        // express 287.
        dynamic_header(w, 287, 1, {});
        v.push_back({"too_many_length_codes", with_header(w.done())});
    }
    {
        bit_writer w;
        // Symbol 16 repeats the previous length, and here it comes first.
        dynamic_header(w, 257, 1, {{16, 0}});
        w.put(0, 16);
        v.push_back({"repeat_with_nothing_before", with_header(w.done())});
    }
    {
        bit_writer w;
        // Two runs of 138 zeros make 276 lengths where 257 + 1 = 258 were announced.
        dynamic_header(w, 257, 1, {{18, 127}, {18, 127}});
        w.put(0, 16);
        v.push_back({"repeat_past_the_end", with_header(w.done())});
    }
    {
        bit_writer w;
        dynamic_header(w, 258, 1, lens_a_eob(1, 1, 1));  // three 1-bit codes
        w.put(0, 16);
        v.push_back({"over_subscribed_lengths", with_header(w.done())});
    }
    {
        bit_writer w;
        // Length 0 leaves symbol 256 without a code, so such a block could never end.
        dynamic_header(w, 257, 1, lens_a_eob(1, 0));
        w.put(0, 16);
        v.push_back({"no_end_of_block", with_header(w.done())});
    }
    {
        bit_writer w;
        // The value 3 marks a final block with fixed codes, after which the Adler-32 is expected
        // at a byte edge.
        w.put(3, 3), w.fixed_lit('x'), w.fixed_lit(256), w.align(), w.put(0xDEADBEEF, 32);
        v.push_back({"check_value_wrong", with_header(w.done())});
    }
    {
        bit_writer w;  // "x" with its correct Adler-32, then one more byte
        w.put(3, 3), w.fixed_lit('x'), w.fixed_lit(256), w.align();
        for (uint8_t b : {0x00, 0x79, 0x00, 0x79, 0x00}) w.put(b, 8);
        v.push_back({"data_after_the_end", with_header(w.done())});
    }
    return v;
}

TEST(ZlibDecompress, DynamicBlockOfTheTestBuilderDecodes) {
    // Positive control for the malformed cases built the same way.
    bit_writer w;
    dynamic_header(w, 257, 1, lens_a_eob(1, 1));
    // Of two codes with equal length the lower symbol comes first, so 'A' is 0 and end of block is
    // 1.
    w.code(0, 1), w.code(0, 1), w.code(1, 1);  // "AA", end of block
    w.put(3, 3), w.fixed_lit(256), w.align();  // a final empty block
    // The low sum is 1 + 65 + 65 = 131 (0x83), and the high sum 66 + 131 = 197 (0xC5), sent with
    // the high half first.
    for (uint8_t b : {0x00, 0xC5, 0x00, 0x83}) w.put(b, 8);  // Adler-32 of "AA"
    decompressor d;
    bytes out;
    ASSERT_TRUE(d(with_header(w.done()), out)) << kv::zlib_last_error(d.d);
    EXPECT_EQ(out, bytes({'A', 'A'}));
}

TEST(ZlibDecompress, RefusesMalformedStreamsAndStaysBroken) {
    for (const auto& c : bad_streams()) {
        SCOPED_TRACE(c.name);
        decompressor d;
        // Starts non-empty, so the emptiness check below shows that the failed call cleared it.
        bytes out{1};
        EXPECT_FALSE(d(c.stream, out));
        EXPECT_TRUE(out.empty());
        EXPECT_STRNE(kv::zlib_last_error(d.d), "");
        // A valid header must be refused as well: after an error the decoder does not start over.
        EXPECT_FALSE(d(zlib_header(), out));
        // Fed byte by byte the fault is found just the same.
        decompressor bytewise;
        bool ok = true;
        // Stops at the first refusal, which may come before the last byte.
        for (size_t i = 0; i < c.stream.size() && ok; i++) ok = bytewise(&c.stream[i], 1, out);
        EXPECT_FALSE(ok);
    }
}

// Random damage to our fixed-code stream and to the real zlib's dynamic one:
// refused or not, nothing is read or written outside the buffers.
TEST(ZlibDecompress, CorruptedAndTruncatedInputStaysInBounds) {
    std::vector<bytes> streams;
    {
        compressor comp;
        bytes stream;
        for (const auto& p : session_packets()) {
            bytes c = comp(p);
            stream.insert(stream.end(), c.begin(), c.end());
            // Stops after the packet that takes the stream past 20000 bytes, which keeps 200
            // trials quick.
            if (stream.size() > 20000) break;
        }
        streams.push_back(stream);
    }
    if (have_python()) {
        kvtest::scratch_dir dir{"zlib"};
        write_packets(dir.file("plain"), {text(21, 30000), noise(22, 3000), text(23, 30000)});
        ASSERT_EQ(run_peer("encode " + dir.file("plain") + " " + dir.file("packed") + " 9 Z_DEFAULT_STRATEGY Z_SYNC_FLUSH"), 0);
        streams.push_back(concat(read_packets(dir.file("packed"))));
    }
    uint32_t seed = 5;
    for (const bytes& stream : streams) {
        int refused = 0;
        for (int trial = 0; trial < 200; trial++) {
            bytes bad = stream;
            // Offsets start at 2, so the zlib header stays intact and the damage reaches the block
            // decoder. The XOR value is 1 to 255, never 0, so a hit changes the byte it lands on.
            for (int k = 0; k < 3; k++) bad[2 + next_rand(seed) % (bad.size() - 2)] ^= uint8_t(1 + next_rand(seed) % 255);
            // Cuts off 0 to 63 bytes at the end.
            bad.resize(bad.size() - next_rand(seed) % 64);
            decompressor d;
            bytes out;
            if (!d(bad, out)) refused++;
        }
        // Not all trials have to be refused: a changed literal may decode to other text, and a cut
        // stream merely waits for more input. Still, more than a quarter of them must be.
        EXPECT_GT(refused, 50);
    }
}

TEST(ZlibDecompress, OutputOfOneCallIsBounded) {
    compressor comp;
    const bytes zeros(1 << 20, 0);
    const bytes packed = comp(zeros);
    // Confirms the premise: a small packet that expands to 1 MiB, over a hundred times its size.
    ASSERT_LT(packed.size(), 10000u);
    bytes out;
    {
        decompressor d;
        // No limit is set here, so the decoder's default must lie below 1 MiB.
        EXPECT_FALSE(d(packed, out));
        EXPECT_TRUE(out.empty());
    }
    // The limit is inclusive: output of exactly that size passes, while a limit one byte lower
    // refuses the same packet.
    for (size_t limit : {zeros.size(), zeros.size() - 1}) {
        decompressor d;
        kv::zlib_set_output_limit(d.d, limit);
        EXPECT_EQ(d(packed, out), limit == zeros.size());
    }
}

}  // namespace
