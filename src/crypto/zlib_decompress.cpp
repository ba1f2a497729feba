// The zlib decompressor: a resumable state machine over one stream split at
// arbitrary points, with table-driven Huffman decoding (one lookup for codes
// up to the root width, a second for longer ones) and a fast loop while at
// least 8 input bytes remain.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "common/wipe.h"
#include "crypto/compress.h"
#include "crypto/zlib_internal.h"
#include "crypto/zlib_tables.h"

namespace kv::zlib_detail {

namespace {

// Entry ops. A length or distance base carries its extra-bit count in the
// low bits; a sub-table link carries the sub-table's index width.
constexpr uint8_t op_literal = 0;
// The kind sits in the high four bits, so masking with 0xF0 separates it from a count in the low
// four. Length symbol 265 gets op 17: op_base plus one extra bit.
constexpr uint8_t op_base = 16;
constexpr uint8_t op_end = 32;
constexpr uint8_t op_sub = 64;
constexpr uint8_t op_bad = 128;

struct entry {
    // A literal byte or code-length symbol, a length or distance base, or, in a link, the index in
    // table::e where the sub-table starts.
    uint16_t val;
    uint8_t op;
    uint8_t len;  // bits the whole code takes; for links and gaps the index width
};

// One vector holds the root table, 1 << root entries, followed by the sub-tables that its links
// point to.
struct table {
    std::vector<entry> e;
    int root = 1;
};

enum class code_kind { litlen, dist, clen };

constexpr int lit_root = 10;
constexpr int dist_root = 8;
// Code-length codes are sent as 3-bit numbers, so none is longer than 7 and this table never needs
// a sub-table.
constexpr int clen_root = 7;
constexpr int max_lit_codes = 286;
constexpr int max_dist_codes = 32;
constexpr uint8_t clen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Turns a symbol into what the decoding loops need, so they never go back to the base and extra
// tables. Symbols that can have a code but no meaning become op_bad entries and fail only when the
// input uses them.
entry symbol_entry(int sym, code_kind k, int len) {
    switch (k) {
    case code_kind::litlen:
        if (sym < 256) return {uint16_t(sym), op_literal, uint8_t(len)};
        if (sym == 256) return {0, op_end, uint8_t(len)};
        if (sym < 257 + num_length_codes)
            return {length_base[sym - 257], uint8_t(op_base | length_extra[sym - 257]), uint8_t(len)};
        return {0, op_bad, uint8_t(len)};  // 286, 287
    case code_kind::dist:
        if (sym < num_dist_codes) return {dist_base[sym], uint8_t(op_base | dist_extra[sym]), uint8_t(len)};
        return {0, op_bad, uint8_t(len)};  // 30, 31
    case code_kind::clen:
        break;
    }
    return {uint16_t(sym), op_literal, uint8_t(len)};
}

// Canonical Huffman decoding table (RFC 1951 3.2.2). An over-subscribed set
// is refused; an incomplete one leaves gaps that fail when they are hit.
bool build_table(table& t, const uint8_t* lens, int n, int root_max, code_kind k) {
    int count[16] = {};
    int maxlen = 0;
    for (int i = 0; i < n; i++) {
        count[lens[i]]++;
        maxlen = std::max<int>(maxlen, lens[i]);
    }
    count[0] = 0;
    // Codes still free at the current length. Three codes of length 1 give 2 - 3 = -1, which is
    // over-subscribed; anything left at the end is an incomplete set.
    int left = 1;
    for (int len = 1; len < 16; len++) {
        left = (left << 1) - count[len];
        if (left < 0) return false;
    }
    // Short sets get a smaller table. With no codes at all the root is still 1, which leaves two
    // gap entries to fail on.
    const int root = std::max(1, std::min(maxlen, root_max));
    const int rootsize = 1 << root;
    int next[16] = {};
    for (int len = 1, code = 0; len < 16; len++) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    uint16_t rev[max_lit_codes + max_dist_codes + 2];
    uint8_t subbits[1 << lit_root] = {};
    for (int i = 0; i < n; i++) {
        if (!lens[i]) continue;
        // Codes arrive with their first bit lowest in the bit buffer, so the reversed code can be
        // compared with the buffer's low bits directly.
        rev[i] = uint16_t(reverse_bits(uint32_t(next[lens[i]]++), lens[i]));
        if (lens[i] > root) {
            // Long codes that share their first root bits share one sub-table, sized for the
            // longest of them.
            uint8_t& sb = subbits[rev[i] & (rootsize - 1)];
            sb = uint8_t(std::max(int(sb), lens[i] - root));
        }
    }
    size_t size = rootsize;
    for (int p = 0; p < rootsize; p++)
        if (subbits[p]) size += size_t(1) << subbits[p];
    t.root = root;
    // Everything starts as a gap, so an index that no code claims is refused by the decoders.
    t.e.assign(size, entry{0, op_bad, uint8_t(root)});
    size_t off = rootsize;
    for (int p = 0; p < rootsize; p++) {
        if (!subbits[p]) continue;
        // The offset fits val's 16 bits: even if all 1024 root entries had a 5-bit sub-table, the
        // vector would end at 33792.
        t.e[p] = {uint16_t(off), uint8_t(op_sub | subbits[p]), uint8_t(root)};
        std::fill_n(t.e.begin() + off, size_t(1) << subbits[p], entry{0, op_bad, uint8_t(root + subbits[p])});
        off += size_t(1) << subbits[p];
    }
    for (int i = 0; i < n; i++) {
        const int len = lens[i];
        if (!len) continue;
        const entry ent = symbol_entry(i, k, len);
        if (len <= root) {
            // The bits above a short code belong to whatever follows it, so each of their values
            // must find the same entry.
            for (int idx = rev[i]; idx < rootsize; idx += 1 << len) t.e[idx] = ent;
        } else {
            const entry& link = t.e[rev[i] & (rootsize - 1)];
            const int sb = link.op & 15;
            // The same repetition inside the sub-table. A 12-bit code under root 10 in a 3-bit
            // sub-table is written at every fourth index, twice in all.
            for (int idx = rev[i] >> root; idx < (1 << sb); idx += 1 << (len - root)) t.e[link.val + idx] = ent;
        }
    }
    return true;
}

// Bits above the valid ones may be zero padding, so a caller that can run short must compare the
// entry's len with nb before trusting the result. A link is never returned, and len covers the
// root bits too, so one drop consumes the whole code.
inline const entry& lookup(const table& t, uint64_t bits) {
    const entry* e = &t.e[bits & ((1u << t.root) - 1)];
    if (e->op & op_sub) e = &t.e[e->val + ((bits >> t.root) & ((1u << (e->op & 15)) - 1))];
    return *e;
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Continues from an earlier result, so output can be summed in pieces; the sum of no bytes is 1.
uint32_t adler32_update(uint32_t adler, const uint8_t* p, size_t n) {
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (n) {
        size_t chunk = std::min<size_t>(n, 5552);  // no 32-bit overflow before the reduction
        n -= chunk;
        while (chunk--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

// From run(), more means that the input is used up and the state waits for the next call. From
// decode_fast() it only means that decode_slow() must take over. After next, run() dispatches on
// the new state.
enum class step { more, error, next };

// The fixed codes (RFC 1951 3.2.6) are the same for every stream: built once.
struct fixed_tables {
    table lit, dist;
    fixed_tables() {
        // All 288 and 32 symbols take part, although 286, 287 and distances 30 and 31 have no
        // meaning: without them the codes would be numbered the same but the sets would be
        // incomplete.
        uint8_t lens[288];
        for (int s = 0; s < 288; s++) lens[s] = uint8_t(fixed_lit_len(s));
        uint8_t dist_lens[32];
        std::fill_n(dist_lens, 32, uint8_t(5));
        build_table(lit, lens, 288, lit_root, code_kind::litlen);
        build_table(dist, dist_lens, 32, dist_root, code_kind::dist);
    }
};

const fixed_tables& fixed_codes() {
    // The language makes this initialisation happen once even when threads race for it, and the
    // tables are only read afterwards.
    static const fixed_tables t;
    return t;
}

}  // namespace

// Everything needed to stop between two input bytes and go on in the next call. lit and dist may
// point at this object's own dyn_lit and dyn_dist, so a copied or moved decompressor would point
// into the old one.
struct decompressor {
    enum state_t { header, block, dyn_header, clen_lens, code_lens, in_block, stored_len, stored_data, trailer, done };
    state_t state = header;
    uint64_t bb = 0;  // bits taken from the input, least significant first
    int nb = 0;
    table dyn_lit, dyn_dist, clen;
    const table* lit = nullptr;
    const table* dist = nullptr;
    bool final_block = false;
    // nread counts the lengths read so far, first in clens and then in lens, so an interrupted
    // header resumes where it stopped.
    int hlit = 0, hdist = 0, hclen = 0, nread = 0;
    uint8_t lens[max_lit_codes + max_dist_codes] = {};
    uint8_t clens[19] = {};
    uint32_t stored_left = 0;
    uint32_t adler = 1;
    size_t adler_done = 0;  // hist bytes already in adler

    // The last 32 KiB of output (the match window) followed by this call's.
    secret_bytes hist;
    // Bytes of hist in use; hist.size() is larger, since room() grows it ahead of need.
    size_t hlen = 0;
    // Where this call's output begins in hist. The limit counts from here, so it applies to each
    // decompress() call separately.
    size_t start = 0;
    size_t limit = zlib_default_output_limit;
    const char* error = "";
    bool broken = false;

    const uint8_t* in = nullptr;
    const uint8_t* in_end = nullptr;

    // Loads no more bytes than it needs. On false, the bits gathered stay in bb for the next call,
    // so callers must test it before they consume anything.
    bool need(int n) {
        while (nb < n && in < in_end) {
            bb |= uint64_t(*in++) << nb;
            nb += 8;
        }
        return nb >= n;
    }
    // Stops at 56 to 63 bits, since another byte would not fit in bb.
    void fill() {
        while (nb < 56 && in < in_end) {
            bb |= uint64_t(*in++) << nb;
            nb += 8;
        }
    }
    uint32_t peek(int n) const { return uint32_t(bb & ((uint64_t(1) << n) - 1)); }
    void drop(int n) {
        bb >>= n;
        nb -= n;
    }
    uint32_t bits(int n) {
        uint32_t v = peek(n);
        drop(n);
        return v;
    }
    step fail(const char* why) {
        error = why;
        return step::error;
    }
    // May move the buffer, so pointers into hist must be taken after this call. The 8 spare bytes
    // are for copy_match().
    void room(size_t n) {
        if (hist.size() < hlen + n + 8) hist.resize(std::max(hist.size() * 2, hlen + n + 8));
    }
    // Must run before the trailer is compared and before decompress() shifts the window, or bytes
    // would be missed or lost. Calling it again without new output changes nothing.
    void sum_output() {
        adler = adler32_update(adler, hist.data() + adler_done, hlen - adler_done);
        adler_done = hlen;
    }
    state_t after_block() const { return final_block ? trailer : block; }

    step run();
    step block_header();
    step read_code_lengths();
    step decode_fast();
    step decode_slow();
    step stored();
    bool copy_match(uint32_t length, uint32_t distance);
    bool literal(uint8_t c) {
        if (hlen - start >= limit) {
            error = "decompressed packet too large";
            return false;
        }
        room(1);
        hist[hlen++] = c;
        return true;
    }
};

// Checks the distance against all output still held, including the window from earlier calls, and
// the limit before anything is written.
bool decompressor::copy_match(uint32_t length, uint32_t distance) {
    if (distance > hlen) {
        error = "invalid distance too far back";
        return false;
    }
    if (hlen - start + length > limit) {
        error = "decompressed packet too large";
        return false;
    }
    room(length);
    uint8_t* o = hist.data() + hlen;
    const uint8_t* s = o - distance;
    // From distance 8 on, no 8-byte piece overlaps its own source, and later pieces may read what
    // earlier ones wrote. Length 20 takes three pieces, 4 bytes past the end, which the next
    // output overwrites.
    if (distance >= 8) {
        // 8 at a time may run up to 7 bytes past the end; room() leaves them.
        for (uint32_t k = 0; k < length; k += 8) std::memcpy(o + k, s + k, 8);
    } else if (distance == 1) {
        std::memset(o, *s, length);
    } else {
        // The source runs into the bytes being written, so order matters: distance 3 after "abc"
        // with length 7 yields "abcabca".
        for (uint32_t k = 0; k < length; k++) o[k] = s[k];
    }
    hlen += length;
    return true;
}

step decompressor::block_header() {
    if (!need(3)) return step::more;
    final_block = bits(1);
    switch (bits(2)) {
    case 0:
        // The buffer is filled by whole bytes, so nb % 8 is what remains of the current byte. The
        // stored lengths start at the next one.
        drop(nb % 8);
        state = stored_len;
        break;
    case 1:
        lit = &fixed_codes().lit;
        dist = &fixed_codes().dist;
        state = in_block;
        break;
    case 2:
        state = dyn_header;
        break;
    default:
        return fail("invalid block type");
    }
    return step::next;
}

// Passes through up to three states in one call and falls from one to the next; after a pause it
// enters at the state it left.
step decompressor::read_code_lengths() {
    if (state == dyn_header) {
        if (!need(14)) return step::more;
        hlit = int(bits(5)) + 257;
        hdist = int(bits(5)) + 1;
        hclen = int(bits(4)) + 4;
        // Keeps hlit + hdist within lens. hdist cannot exceed 32, which the array allows for.
        if (hlit > max_lit_codes) return fail("too many length or distance symbols");
        // Only hclen lengths are sent; the others must be zero, not left from the previous block.
        std::memset(clens, 0, sizeof clens);
        nread = 0;
        state = clen_lens;
    }
    if (state == clen_lens) {
        for (; nread < hclen; nread++) {
            if (!need(3)) return step::more;
            clens[clen_order[nread]] = uint8_t(bits(3));
        }
        if (std::all_of(clens, clens + 19, [](uint8_t l) { return l == 0; }) ||
            !build_table(clen, clens, 19, clen_root, code_kind::clen))
            return fail("invalid code lengths set");
        nread = 0;
        state = code_lens;
    }
    // Both alphabets are read as one run, so a repeat may start in the literal lengths and end in
    // the distance lengths.
    const int total = hlit + hdist;
    while (nread < total) {
        fill();
        const entry& e = lookup(clen, bb);
        // Nothing has been dropped yet, here or at the check for the extra bits, so the next call
        // decodes the same symbol again.
        if (e.len > nb) return step::more;
        if (e.op == op_bad) return fail("invalid code lengths set");
        if (e.val < 16) {
            drop(e.len);
            lens[nread++] = uint8_t(e.val);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
        // writes 11 to 138.
        static const int extra[3] = {2, 3, 7}, base[3] = {3, 3, 11};
        const int x = e.val - 16;
        if (e.len + extra[x] > nb) return step::more;
        if (e.val == 16 && nread == 0) return fail("invalid bit length repeat");
        drop(e.len);
        const int rep = base[x] + int(bits(extra[x]));
        // Tested before the memset, which would otherwise run past the lengths announced and
        // possibly past lens.
        if (nread + rep > total) return fail("invalid bit length repeat");
        const uint8_t v = e.val == 16 ? lens[nread - 1] : 0;
        std::memset(lens + nread, v, size_t(rep));
        nread += rep;
    }
    // Without a code for symbol 256 the block could never end.
    if (lens[256] == 0) return fail("invalid code -- missing end-of-block");
    // A distance set with no codes is accepted: its table is all gaps, so a block of literals
    // decodes and the first match fails.
    if (!build_table(dyn_lit, lens, hlit, lit_root, code_kind::litlen) ||
        !build_table(dyn_dist, lens + hlit, hdist, dist_root, code_kind::dist))
        return fail("invalid literal/lengths or distances set");
    lit = &dyn_lit;
    dist = &dyn_dist;
    state = in_block;
    return step::next;
}

// Whole symbols while at least 8 input bytes remain: one refill per symbol
// gives 56 bits, more than a length, a distance and their extra bits need.
step decompressor::decode_fast() {
    const table& lt = *lit;
    const table& dt = *dist;
    while (in_end - in >= 8) {
        // With nb = 13 the load puts bits in from position 13, in moves on (63 - 13) >> 3 = 6
        // bytes and nb becomes 13 | 56 = 61. The 3 bits above that are read again by the next
        // load, which ORs the same values into the same places.
        bb |= load_le64(in) << nb;
        in += (63 - nb) >> 3;
        nb |= 56;
        const entry& e = lookup(lt, bb);
        if (e.op == op_literal) {
            if (!literal(uint8_t(e.val))) return step::error;
            drop(e.len);
            continue;
        }
        if ((e.op & 0xF0) == op_base) {
            drop(e.len);
            const uint32_t length = e.val + bits(e.op & 15);
            // No length check is needed here: the worst case is 15 + 5 + 15 + 13 = 48 bits.
            const entry& d = lookup(dt, bb);
            if ((d.op & 0xF0) != op_base) return fail("invalid distance code");
            drop(d.len);
            const uint32_t distance = d.val + bits(d.op & 15);
            if (!copy_match(length, distance)) return step::error;
            continue;
        }
        if (e.op == op_end) {
            drop(e.len);
            state = after_block();
            break;
        }
        return fail("invalid literal/length code");
    }
    // The refill may have loaded bits past nb; the slow paths want them clear.
    bb &= (uint64_t(1) << nb) - 1;
    // Still in_block means that the loop ran short of input, not that the block ended.
    return state == in_block ? step::more : step::next;
}

// One symbol at a time with whatever bits are left; nothing is consumed
// until the whole symbol, with its distance, is there.
step decompressor::decode_slow() {
    for (;;) {
        fill();
        const entry& e = lookup(*lit, bb);
        // The bits above nb are zero, so the lookup may have used padding. Only an entry no longer
        // than nb was chosen by real input.
        if (e.len > nb) return step::more;
        if (e.op == op_literal) {
            if (!literal(uint8_t(e.val))) return step::error;
            drop(e.len);
            continue;
        }
        if (e.op == op_end) {
            drop(e.len);
            state = after_block();
            return step::next;
        }
        if ((e.op & 0xF0) != op_base) return fail("invalid literal/length code");
        const int lbits = e.len + (e.op & 15);
        if (lbits > nb) return step::more;
        // Looks past the length and its extra bits without dropping them, so a missing distance
        // leaves the whole symbol for the next call.
        const entry& d = lookup(*dist, bb >> lbits);
        if (lbits + d.len > nb) return step::more;
        if ((d.op & 0xF0) != op_base) return fail("invalid distance code");
        if (lbits + d.len + (d.op & 15) > nb) return step::more;
        drop(e.len);
        const uint32_t length = e.val + bits(e.op & 15);
        drop(d.len);
        const uint32_t distance = d.val + bits(d.op & 15);
        if (!copy_match(length, distance)) return step::error;
    }
}

step decompressor::stored() {
    if (state == stored_len) {
        if (!need(32)) return step::more;
        const uint32_t len = bits(16), nlen = bits(16);
        // The second number must be the complement of the first: length 5 needs 0xFFFA.
        if ((len ^ 0xFFFF) != nlen) return fail("invalid stored block lengths");
        stored_left = len;
        state = stored_data;
    }
    if (stored_left && hlen - start + stored_left > limit) return fail("decompressed packet too large");
    room(stored_left);
    // Bytes already in the bit buffer come before those at in, so they go first. nb is a multiple
    // of 8 here.
    while (stored_left && nb >= 8) {
        hist[hlen++] = uint8_t(bits(8));
        stored_left--;
    }
    const size_t n = std::min<size_t>(stored_left, size_t(in_end - in));
    std::memcpy(hist.data() + hlen, in, n);
    hlen += n;
    in += n;
    stored_left -= uint32_t(n);
    if (stored_left) return step::more;
    state = after_block();
    return step::next;
}

// Runs states until one needs more input or fails. By the time it returns more, all input has been
// taken into bb or hist, which lets decompress() forget the caller's buffer.
step decompressor::run() {
    for (;;) {
        step s = step::next;
        switch (state) {
        case header: {
            if (!need(16)) return step::more;
            const uint32_t cmf = bits(8), flg = bits(8);
            // Requires method 8, a window of at most 32 KiB, no preset dictionary and a valid
            // check: 0x78 0x9C passes, as 30876 is 31 * 996.
            if ((cmf & 0x0F) != 8 || (cmf & 0x80) || (flg & 0x20) || (cmf * 256 + flg) % 31 != 0)
                return fail("incorrect header");
            state = block;
            break;
        }
        case block:
            s = block_header();
            break;
        case dyn_header:
        case clen_lens:
        case code_lens:
            s = read_code_lengths();
            break;
        case in_block:
            s = decode_fast();
            if (s == step::more) s = decode_slow();
            break;
        case stored_len:
        case stored_data:
            s = stored();
            break;
        case trailer: {
            // Skips the rest of the last block's final byte. If the checksum is still incomplete,
            // only whole bytes are kept, so doing this again on the next call drops nothing.
            drop(nb % 8);
            if (!need(32)) return step::more;
            uint32_t want = 0;
            // The checksum is stored with its highest byte first, unlike the numbers in the
            // blocks.
            for (int k = 0; k < 4; k++) want = (want << 8) | bits(8);
            sum_output();
            if (want != adler) return fail("incorrect data check");
            state = done;
            break;
        }
        case done:
            if (nb || in < in_end) return fail("data after the end of the stream");
            return step::more;
        }
        if (s != step::next) return s;
    }
}

decompressor* new_decompressor() {
    auto* d = new (std::nothrow) decompressor;
    if (!d) return nullptr;
    // room() grows it as output comes; no zero fill of a window not yet used.
    d->hist.reserve(2 * window_size + 1024);
    return d;
}

void free_decompressor(decompressor* d) {
    if (!d) return;
    smemclr(&d->bb, sizeof d->bb);
    delete d;
}

void set_output_limit(decompressor* d, size_t limit) { d->limit = limit; }

// The text is a string literal, so it outlives the decompressor.
const char* last_error(const decompressor* d) { return d->error; }

// Takes the next piece of the stream and gives back the output it yields. A failure is final: out
// stays empty, even if some bytes were decoded, and later calls return false at once.
bool decompress(decompressor* d, const uint8_t* in, size_t len, secret_bytes& out) {
    out.clear();
    if (d->broken) return false;
    d->in = in;
    d->in_end = in + len;
    d->start = d->hlen;
    if (d->run() == step::error) {
        d->broken = true;
        d->in = d->in_end = nullptr;
        return false;
    }
    d->in = d->in_end = nullptr;
    out.assign(d->hist.begin() + ptrdiff_t(d->start), d->hist.begin() + ptrdiff_t(d->hlen));
    d->sum_output();
    // Waiting for more than two windows keeps the move rare. With hlen = 70000, bytes 37232 to
    // 69999 go to the front and hlen becomes 32768, still enough for the longest distance.
    if (d->hlen > 2 * size_t(window_size)) {
        std::memmove(d->hist.data(), d->hist.data() + d->hlen - window_size, window_size);
        d->hlen = d->adler_done = window_size;
    }
    return true;
}

}  // namespace kv::zlib_detail
