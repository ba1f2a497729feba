// The zlib compressor: LZ77 with hash chains and one deferred match, sent as
// fixed-code Deflate blocks, with a partial flush after every packet.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "common/wipe.h"
#include "crypto/compress.h"
#include "crypto/zlib_internal.h"
#include "crypto/zlib_tables.h"

namespace kv::zlib_detail {

namespace {

constexpr int window_mask = window_size - 1;
// Chains are walked nearest first and only entries whose three bytes really
// match count, so the hash decides speed, not output: 2^15 heads and a
// multiplicative hash keep the chains nearly free of strangers.
constexpr int hash_bits = 15;
constexpr int hash_size = 1 << hash_bits;
constexpr int max_candidates = 32;
constexpr int16_t none = -1;

struct fixed_code {
    uint16_t bits;  // already bit-reversed
    uint8_t len;
};

constexpr std::array<fixed_code, 288> make_fixed_codes() {
    std::array<fixed_code, 288> t{};
    for (int s = 0; s < 288; s++) {
        uint32_t code = s < 144 ? 0x30 + s : s < 256 ? 0x190 + (s - 144) : s < 280 ? s - 256 : 0xC0 + (s - 280);
        int n = fixed_lit_len(s);
        t[s] = {uint16_t(reverse_bits(code, n)), uint8_t(n)};
    }
    return t;
}

constexpr std::array<uint8_t, max_match + 1> make_length_codes() {
    std::array<uint8_t, max_match + 1> t{};
    for (int c = 0; c < num_length_codes; c++)
        for (int l = length_base[c]; l < length_base[c] + (1 << length_extra[c]) && l <= max_match; l++) t[l] = uint8_t(c);
    t[max_match] = num_length_codes - 1;  // 258 has its own code, not 284 with extra bits
    return t;
}

// Distances up to 256 index directly; above, every code's range is a run of
// whole 128-blocks, so (d - 1) >> 7 names the code.
constexpr std::array<uint8_t, 256> make_near_dist_codes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < num_dist_codes; c++)
        for (int d = dist_base[c]; d < dist_base[c] + (1 << dist_extra[c]) && d <= 256; d++) t[d - 1] = uint8_t(c);
    return t;
}
constexpr std::array<uint8_t, 256> make_far_dist_codes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < num_dist_codes; c++)
        for (int d = dist_base[c]; d < dist_base[c] + (1 << dist_extra[c]); d++)
            if (d > 256) t[(d - 1) >> 7] = uint8_t(c);
    return t;
}

constexpr auto fixed_codes = make_fixed_codes();
constexpr auto length_codes = make_length_codes();
constexpr auto near_dist_codes = make_near_dist_codes();
constexpr auto far_dist_codes = make_far_dist_codes();

int dist_code(int d) { return d <= 256 ? near_dist_codes[d - 1] : far_dist_codes[(d - 1) >> 7]; }

inline uint32_t trigram(uint8_t x, uint8_t y, uint8_t z) { return uint32_t(x) << 16 | uint32_t(y) << 8 | z; }
inline int hash_of(uint32_t tri) { return int((tri * 2654435761u) >> (32 - hash_bits)); }

int common_prefix(const uint8_t* a, const uint8_t* b, int n) {
    int k = 0;
    while (k + 8 <= n) {
        uint64_t va, vb;
        std::memcpy(&va, a + k, 8);
        std::memcpy(&vb, b + k, 8);
        if (va != vb) {
            if constexpr (std::endian::native == std::endian::little) return k + std::countr_zero(va ^ vb) / 8;
            break;
        }
        k += 8;
    }
    while (k < n && a[k] == b[k]) k++;
    return k;
}

// The three bytes sit beside the link so a chain step touches one line.
struct window_entry {
    uint32_t tri;  // the three bytes the entry was hashed on
    int16_t next, prev, hashval;
};

}  // namespace

struct compressor {
    window_entry win[window_size];
    uint8_t data[window_size];
    int16_t hashhead[hash_size];
    int winpos = 0;
    uint8_t pending[2];
    int npending = 0;

    uint64_t acc = 0;  // bits not yet written, least significant first
    int nacc = 0;
    uint8_t* op = nullptr;  // output cursor during a call
    bool firstblock = true;
    bool comp_disabled = false;

    compressor() {
        for (auto& e : win) e = {0, none, none, none};
        for (auto& h : hashhead) h = none;
        std::memset(data, 0, sizeof data);
    }

    void outbits(uint32_t value, int n) {
        acc |= uint64_t(value) << nacc;
        nacc += n;
        if (nacc >= 32) {
            for (int k = 0; k < 4; k++) *op++ = uint8_t(acc >> (8 * k));
            acc >>= 32;
            nacc -= 32;
        }
    }
    // Writes whole bytes; fewer than 8 bits stay for the next call.
    void flush_bytes() {
        while (nacc >= 8) {
            *op++ = uint8_t(acc);
            acc >>= 8;
            nacc -= 8;
        }
    }
    void align_to_byte() { outbits(0, (8 - nacc % 8) % 8); }

    void literal(uint8_t c) {
        if (comp_disabled) {
            outbits(c, 8);
        } else {
            outbits(fixed_codes[c].bits, fixed_codes[c].len);
        }
    }
    void match_piece(int len, int dist) {
        int lc = length_codes[len];
        const fixed_code& f = fixed_codes[257 + lc];
        outbits(f.bits, f.len);
        if (length_extra[lc]) outbits(len - length_base[lc], length_extra[lc]);
        int dc = dist_code(dist);
        outbits(reverse_bits(dc, 5), 5);
        if (dist_extra[dc]) outbits(dist - dist_base[dc], dist_extra[dc]);
    }
    // No piece may be shorter than 3.
    void match(int len, int dist) {
        while (len > 0) {
            int piece = len >= max_match + 3 ? max_match : len > max_match ? len - 3 : len;
            match_piece(piece, dist);
            len -= piece;
        }
    }

    void enter(uint8_t byte, uint32_t group) {
        const int h = hash_of(group);
        window_entry& e = win[winpos];
        e.tri = group;
        if (e.hashval != none) {
            if (e.prev != none) win[e.prev].next = e.next; else hashhead[e.hashval] = e.next;
            if (e.next != none) win[e.next].prev = e.prev;
        }
        e.hashval = int16_t(h);
        e.prev = none;
        e.next = hashhead[h];
        if (e.next != none) win[e.next].prev = int16_t(winpos);
        hashhead[h] = int16_t(winpos);
        data[winpos] = byte;
        winpos = (winpos + 1) & window_mask;
    }

    void lz77(const uint8_t* in, int len, bool matching);
    void enter_pending(const uint8_t* in, int len);
    void advance(const uint8_t* in, int len, int i, int n);
    int find_match(const uint8_t* in, int len, int i, int* dist) const;
};

// Pending bytes go in once the data completes their three-byte groups.
void compressor::enter_pending(const uint8_t* in, int len) {
    if (npending == 0) return;
    // The pending bytes followed by what of the data their groups need.
    uint8_t g[4];
    const int have = npending + (len < 2 ? len : 2);
    for (int j = 0; j < have; j++) g[j] = j < npending ? pending[j] : in[j - npending];
    int k = 0;
    while (k < npending && k + 3 <= have) {
        enter(g[k], trigram(g[k], g[k + 1], g[k + 2]));
        k++;
    }
    npending -= k;
    if (k && npending) pending[0] = pending[1];
}

void compressor::advance(const uint8_t* in, int len, int i, int n) {
    for (int j = i; j < i + n; j++) {
        if (npending == 0 && j + 3 <= len) {
            enter(in[j], trigram(in[j], in[j + 1], in[j + 2]));
        } else {
            pending[npending++] = in[j];
        }
    }
}

// Longest match at in[i] among the first 32 chain entries whose three bytes
// really match; the nearest wins a tie. 0 when none.
int compressor::find_match(const uint8_t* in, int len, int i, int* dist) const {
    // Bytes before index 0 of this call are in the window; index 0 sits at
    // window position winpos - i.
    const int base = winpos - i;
    auto hist = [&](int x) { return x >= 0 ? in[x] : data[(base + x) & window_mask]; };
    const int maxlen = len - i;
    int best = 0, ncand = 0;
    const uint32_t key = trigram(in[i], in[i + 1], in[i + 2]);
    for (int off = hashhead[hash_of(key)]; off != none && ncand < max_candidates; off = win[off].next) {
        if (win[off].tri != key) continue;
        int d = window_size - ((off - winpos) & window_mask);
        int x = i - d;
        ncand++;
        // Only a longer match can win, and it must agree at the best length.
        if (best >= maxlen) break;
        if (best && hist(x + best) != in[i + best]) continue;
        int l = 3;
        // Through the window (it may wrap), then through this call's data.
        while (l < maxlen && x + l < 0) {
            const int wp = (base + x + l) & window_mask;
            const int run = std::min({maxlen - l, -(x + l), window_size - wp});
            const int same = common_prefix(data + wp, in + i + l, run);
            l += same;
            if (same < run) break;
        }
        if (l < maxlen && x + l >= 0) {
            const int run = maxlen - l;
            l += common_prefix(in + x + l, in + i + l, run);
        }
        if (l > best) {
            best = l;
            *dist = d;
        }
    }
    return best;
}

void compressor::lz77(const uint8_t* in, int len, bool matching) {
    enter_pending(in, len);
    bool deferred = false;
    int dlen = 0, ddist = 0;
    uint8_t dbyte = 0;
    int i = 0;
    while (i < len) {
        int dist = 0;
        int mlen = matching && len - i >= 3 ? find_match(in, len, i, &dist) : 0;
        if (mlen) {
            if (!deferred) {
                deferred = true;
                dlen = mlen, ddist = dist, dbyte = in[i];
                advance(in, len, i, 1), i++;
            } else if (mlen > dlen + 1) {
                literal(dbyte);
                dlen = mlen, ddist = dist, dbyte = in[i];
                advance(in, len, i, 1), i++;
            } else {
                match(dlen, ddist);
                deferred = false;
                advance(in, len, i, dlen - 1), i += dlen - 1;
            }
        } else if (deferred) {
            match(dlen, ddist);
            deferred = false;
            advance(in, len, i, dlen - 1), i += dlen - 1;
        } else {
            literal(in[i]);
            advance(in, len, i, 1), i++;
        }
    }
}

compressor* new_compressor() {
    return new (std::nothrow) compressor;
}

void free_compressor(compressor* c) {
    if (!c) return;
    smemclr(c, sizeof *c);
    delete c;
}

void compress(compressor* c, const uint8_t* in, size_t len, secret_bytes& out) {
    const size_t max_piece = 65535;
    out.clear();
    out.resize(len + len / 8 + 5 * (len / max_piece + 1) + 64);
    c->op = out.data();
    if (c->firstblock) c->outbits(0x9C78, 16);
    if (!c->comp_disabled) {
        if (c->firstblock) c->outbits(2, 3);
        // Slices keep the match code in int range; pending bytes and the
        // window carry across them, so the output is the same.
        for (size_t done = 0; done < len; done += max_piece)
            c->lz77(in + done, int(len - done < max_piece ? len - done : max_piece), true);
        c->outbits(0, 7);   // end of block
        c->outbits(2, 10);  // an empty fixed block
        c->outbits(2, 3);   // and the next block's header
    } else {
        if (!c->firstblock) c->outbits(0, 7);
        size_t done = 0;
        do {
            size_t n = len - done < max_piece ? len - done : max_piece;
            c->outbits(0, 3);
            c->align_to_byte();
            c->outbits(uint32_t(n), 16);
            c->outbits(uint32_t(n) ^ 0xFFFF, 16);
            c->lz77(in + done, int(n), false);
            done += n;
        } while (done < len);
        c->outbits(2, 3);
        c->comp_disabled = false;
    }
    c->firstblock = false;
    c->flush_bytes();
    out.resize(size_t(c->op - out.data()));
    c->op = nullptr;
}

int disable_compression(compressor* c) {
    c->comp_disabled = true;
    if (c->firstblock) return 7;  // header, stored-block header byte, LEN and NLEN
    // End of block and the stored header (10 bits) after the bits waiting,
    // rounded up to the byte boundary, then LEN and NLEN.
    return (c->nacc + 10 + 7) / 8 + 4;
}

}  // namespace kv::zlib_detail
