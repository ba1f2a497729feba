// Argon2 after RFC 9106 section 3: the pre-hash H0, the first two blocks of
// each lane, the segment-by-segment fill with the compression function G,
// and the final tag from the XOR of the lanes' last blocks.
#include "crypto/argon2.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/wipe.h"
#include "crypto/blake2b.h"

namespace kv {

namespace {

constexpr uint32_t argon2_version = 0x13;
constexpr uint32_t sync_points = 4;
constexpr size_t block_words = 128;
constexpr size_t block_bytes = 1024;

struct block {
    uint64_t v[block_words];
};

void put_le32(uint8_t* p, uint32_t x) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(x >> (8 * i));
}

void update_le32(blake2b_state& s, uint32_t x) {
    uint8_t b[4];
    put_le32(b, x);
    blake2b_update(s, b, 4);
}

// The length goes in first, so moving a byte from one field to its neighbour changes the hash. An
// empty field still adds its four zero bytes, and p is then not touched.
void update_field(blake2b_state& s, const uint8_t* p, size_t n) {
    update_le32(s, uint32_t(n));
    if (n) blake2b_update(s, p, n);
}

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// BLAKE2b's G with the multiplications that make Argon2's GB.
inline uint64_t fblamka(uint64_t x, uint64_t y) {
    // Only the low 32 bits of each operand are multiplied, and the sum wraps modulo 2^64. For x =
    // 3 and y = 5 this is 3 + 5 + 2 * 15 = 38.
    return x + y + 2 * (x & 0xffffffffULL) * (y & 0xffffffffULL);
}

inline void gb(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
    a = fblamka(a, b);
    d = rotr(d ^ a, 32);
    c = fblamka(c, d);
    b = rotr(b ^ c, 24);
    a = fblamka(a, b);
    d = rotr(d ^ a, 16);
    c = fblamka(c, d);
    b = rotr(b ^ c, 63);
}

// The permutation P over sixteen words given by their indices into v.
void permute(uint64_t* v, const size_t (&i)[16]) {
    // Taking the sixteen words as a 4x4 matrix, these four calls mix its columns and the next four
    // its diagonals.
    gb(v[i[0]], v[i[4]], v[i[8]], v[i[12]]);
    gb(v[i[1]], v[i[5]], v[i[9]], v[i[13]]);
    gb(v[i[2]], v[i[6]], v[i[10]], v[i[14]]);
    gb(v[i[3]], v[i[7]], v[i[11]], v[i[15]]);
    gb(v[i[0]], v[i[5]], v[i[10]], v[i[15]]);
    gb(v[i[1]], v[i[6]], v[i[11]], v[i[12]]);
    gb(v[i[2]], v[i[7]], v[i[8]], v[i[13]]);
    gb(v[i[3]], v[i[4]], v[i[9]], v[i[14]]);
}

// out = G(x, y), or out ^= G(x, y) for the passes after the first.
void compress(const block& x, const block& y, block& out, bool xor_into) {
    block r, keep;
    for (size_t k = 0; k < block_words; k++) r.v[k] = x.v[k] ^ y.v[k];
    // keep saves x ^ y before r is permuted, and takes in the old contents of out when xor_into is
    // set. The final XOR needs both, and out is not written until then.
    keep = r;
    if (xor_into)
        for (size_t k = 0; k < block_words; k++) keep.v[k] ^= out.v[k];
    // Rows: eight registers of two words each, consecutive.
    for (size_t row = 0; row < 8; row++) {
        size_t idx[16];
        for (size_t k = 0; k < 16; k++) idx[k] = 16 * row + k;
        permute(r.v, idx);
    }
    // Columns: register i of every row.
    for (size_t col = 0; col < 8; col++) {
        size_t idx[16];
        for (size_t k = 0; k < 8; k++) {
            // A register is two adjacent words and a row is 16 words, so column 1 gathers words 2,
            // 3, 18, 19 and so on up to 114, 115.
            idx[2 * k] = 2 * col + 16 * k;
            idx[2 * k + 1] = 2 * col + 16 * k + 1;
        }
        permute(r.v, idx);
    }
    for (size_t k = 0; k < block_words; k++) out.v[k] = keep.v[k] ^ r.v[k];
    smemclr(&r, sizeof r);
    smemclr(&keep, sizeof keep);
}

void load_block(block& b, const uint8_t* p) {
    for (size_t k = 0; k < block_words; k++) {
        uint64_t w = 0;
        for (int j = 7; j >= 0; j--) w = w << 8 | p[8 * k + j];
        b.v[k] = w;
    }
}

void store_block(uint8_t* p, const block& b) {
    for (size_t k = 0; k < block_words; k++)
        for (int j = 0; j < 8; j++) p[8 * k + j] = uint8_t(b.v[k] >> (8 * j));
}

// The lanes lie one after another in mem, each lane_length blocks long and cut into four segments.
// Every access through at() needs lane < lanes and col < lane_length.
struct argon2_run {
    argon2_type type;
    uint32_t passes, lanes, lane_length, segment_length, blocks;
    std::vector<block> mem;

    block& at(uint32_t lane, uint32_t col) { return mem[size_t(lane) * lane_length + col]; }
};

// The reference block's column within its lane (RFC 9106 section 3.4.2).
uint32_t reference_column(const argon2_run& r, uint32_t pass, uint32_t slice, uint32_t index, uint32_t j1,
                          bool same_lane) {
    // The number of blocks that may be referenced. The block just before the current one is left
    // out, since it is already the other input of compress.
    uint32_t area;
    if (pass == 0) {
        // fill_segment starts this slice at index 2, so area is at least 1 here.
        if (slice == 0) area = index - 1;
        else if (same_lane) area = slice * r.segment_length + index - 1;
        else area = slice * r.segment_length - (index == 0 ? 1 : 0);
    } else {
        // Later passes may use the lane's other three segments, plus what this segment has already
        // redone if the lane is our own. uint32_t(-1) subtracts one by wrapping. With 4-block
        // segments, index 2 in the same lane gives 12 + 1 = 13, and index 0 in another lane gives
        // 11.
        area = r.lane_length - r.segment_length + (same_lane ? index - 1 : (index == 0 ? uint32_t(-1) : 0));
    }
    // Squaring j1 favours recent blocks. With area 16, j1 = 0 gives rel 15, the newest, and j1 =
    // 2^31 gives x = 2^30 and rel = 15 - 4 = 11. rel stays within 0 to area - 1.
    uint64_t x = (uint64_t(j1) * j1) >> 32;
    uint64_t rel = area - 1 - ((uint64_t(area) * x) >> 32);
    uint32_t start = 0;
    // The window opens at the oldest segment, the one after the current slice. For the last slice
    // that would be the end of the lane, which wraps to column 0, so start stays 0.
    if (pass != 0 && slice != sync_points - 1) start = (slice + 1) * r.segment_length;
    return uint32_t((start + rel) % r.lane_length);
}

// The next block of Argon2i addresses: G(0, G(0, input)) after counting up.
void next_addresses(block& address, block& input) {
    static const block zero{};
    // The counter rises before use, so the first address block of a segment is made with 1. One
    // call yields 128 addresses.
    input.v[6]++;
    block tmp;
    compress(zero, input, tmp, false);
    compress(zero, tmp, address, false);
    smemclr(&tmp, sizeof tmp);
}

void fill_segment(argon2_run& r, uint32_t pass, uint32_t slice, uint32_t lane) {
    // For Argon2id the first two slices of pass 0 take their addresses from the counter, and
    // everything after them from block contents.
    const bool independent =
        r.type == argon2_type::i || (r.type == argon2_type::id && pass == 0 && slice < sync_points / 2);
    block address{}, input{};
    if (independent) {
        input.v[0] = pass;
        input.v[1] = lane;
        input.v[2] = slice;
        input.v[3] = r.blocks;
        input.v[4] = r.passes;
        input.v[5] = uint64_t(r.type);
    }
    uint32_t first = (pass == 0 && slice == 0) ? 2 : 0;
    // The loop starts at index 2 here and would not reach a multiple of 128 until 128, so the
    // first addresses must be made beforehand.
    if (independent && first != 0) next_addresses(address, input);
    for (uint32_t index = first; index < r.segment_length; index++) {
        uint32_t col = slice * r.segment_length + index;
        // Column 0 follows on from the lane's last block, written in the previous pass. Pass 0
        // does not get here with column 0, as it starts at column 2.
        uint32_t prev = col == 0 ? r.lane_length - 1 : col - 1;
        uint64_t rnd;
        if (independent) {
            if (index % block_words == 0) next_addresses(address, input);
            rnd = address.v[index % block_words];
        } else {
            rnd = r.at(lane, prev).v[0];
        }
        // The high half of rnd picks the lane and the low half, passed on as j1, the column.
        uint32_t ref_lane = uint32_t((rnd >> 32) % r.lanes);
        // In the very first slice no other lane has a finished segment to refer to.
        if (pass == 0 && slice == 0) ref_lane = lane;
        uint32_t ref_col = reference_column(r, pass, slice, index, uint32_t(rnd), ref_lane == lane);
        compress(r.at(lane, prev), r.at(ref_lane, ref_col), r.at(lane, col), pass != 0);
    }
    smemclr(&address, sizeof address);
    smemclr(&input, sizeof input);
}

void wipe_blocks(std::vector<block>& mem) {
    if (!mem.empty()) smemclr(mem.data(), mem.size() * sizeof(block));
}

}  // namespace

void blake2b_long(const uint8_t* in, size_t inlen, uint8_t* out, size_t outlen) {
    uint8_t len[4];
    put_le32(len, uint32_t(outlen));
    blake2b_state s;
    if (outlen <= blake2b_max_out) {
        blake2b_init(s, outlen);
        blake2b_update(s, len, 4);
        blake2b_update(s, in, inlen);
        blake2b_final(s, out);
        return;
    }
    uint8_t v[blake2b_max_out];
    blake2b_init(s, blake2b_max_out);
    blake2b_update(s, len, 4);
    blake2b_update(s, in, inlen);
    blake2b_final(s, v);
    std::memcpy(out, v, 32);
    size_t done = 32;
    // Each 64-byte digest gives its first 32 bytes and is hashed again for the next; the last one
    // is used whole. For 1024 bytes that is 30 pieces of 32 and a final 64. The loop leaves 33 to
    // 64 bytes for the last digest.
    while (outlen - done > blake2b_max_out) {
        blake2b_digest(v, sizeof v, v, blake2b_max_out);
        std::memcpy(out + done, v, 32);
        done += 32;
    }
    blake2b_digest(v, sizeof v, out + done, outlen - done);
    smemclr(v, sizeof v);
}

bool argon2(argon2_type type, uint32_t memory_kib, uint32_t passes, uint32_t lanes, const argon2_input& in,
            uint8_t* out, size_t outlen) {
    if (type != argon2_type::d && type != argon2_type::i && type != argon2_type::id) return false;
    if (lanes < 1 || lanes > 0xffffff || passes < 1 || outlen < 4 || outlen > 0xffffffffULL) return false;
    // Eight blocks per lane make segments of at least two, enough to hold the two starting blocks.
    if (uint64_t(memory_kib) < uint64_t(8) * lanes) return false;

    argon2_run r;
    r.type = type;
    r.passes = passes;
    r.lanes = lanes;
    // Rounds down: 100 KiB over 3 lanes gives segments of 8, lanes of 32 and 96 blocks in all. H0
    // below still takes memory_kib as given, 100.
    r.segment_length = memory_kib / (sync_points * lanes);
    r.lane_length = r.segment_length * sync_points;
    r.blocks = r.lane_length * lanes;
    try {
        r.mem.resize(r.blocks);
    } catch (const std::bad_alloc&) {
        return false;
    }

    // H0 and the lanes' first two blocks.
    uint8_t h0[blake2b_max_out + 8];
    blake2b_state s;
    blake2b_init(s, blake2b_max_out);
    for (uint32_t x : {lanes, uint32_t(outlen), memory_kib, passes, argon2_version, uint32_t(type)})
        update_le32(s, x);
    update_field(s, in.pass, in.passlen);
    update_field(s, in.salt, in.saltlen);
    update_field(s, in.secret, in.secretlen);
    update_field(s, in.ad, in.adlen);
    blake2b_final(s, h0);
    uint8_t bytes[block_bytes];
    for (uint32_t lane = 0; lane < lanes; lane++) {
        for (uint32_t col = 0; col < 2; col++) {
            // The eight spare bytes behind the digest carry column and lane, so every starting
            // block differs.
            put_le32(h0 + blake2b_max_out, col);
            put_le32(h0 + blake2b_max_out + 4, lane);
            blake2b_long(h0, sizeof h0, bytes, block_bytes);
            load_block(r.at(lane, col), bytes);
        }
    }
    smemclr(h0, sizeof h0);

    // The slice loop must stay outside the lane loop: a segment may refer to any lane's segments
    // from earlier slices, so all lanes have to finish a slice before the next begins.
    for (uint32_t pass = 0; pass < passes; pass++)
        for (uint32_t slice = 0; slice < sync_points; slice++)
            for (uint32_t lane = 0; lane < lanes; lane++) fill_segment(r, pass, slice, lane);

    block last = r.at(0, r.lane_length - 1);
    for (uint32_t lane = 1; lane < lanes; lane++)
        for (size_t k = 0; k < block_words; k++) last.v[k] ^= r.at(lane, r.lane_length - 1).v[k];
    store_block(bytes, last);
    blake2b_long(bytes, block_bytes, out, outlen);
    smemclr(bytes, sizeof bytes);
    smemclr(&last, sizeof last);
    wipe_blocks(r.mem);
    return true;
}

}  // namespace kv
