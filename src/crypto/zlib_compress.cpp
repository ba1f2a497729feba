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
// match count, so the hash decides speed, not output. The three bytes are
// mixed by a bijection of 24-bit values: 15 bits pick the chain and the
// other 9, kept in the entry, tell a true match from a stranger.
constexpr int hash_bits = 15;
constexpr int hash_size = 1 << hash_bits;
constexpr int check_bits = 24 - hash_bits;
// Links hold positions modulo 65536. A sweep this often marks every link
// older than the window, so no link lives long enough to alias: a link is at
// most 32769 + 32766 positions old when the next sweep sees it.
constexpr int sweep_interval = 32766;
constexpr int max_candidates = 32;
constexpr int max_slice = 65535;
// The stream's recent bytes in one run, so matches compare plain memory; the
// last window's worth slides down when a slice would not fit.
constexpr int history_size = 4 * window_size;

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

constexpr auto dist_codes_reversed = [] {
    std::array<uint8_t, num_dist_codes> t{};
    for (int c = 0; c < num_dist_codes; c++) t[c] = uint8_t(reverse_bits(uint32_t(c), 5));
    return t;
}();

int dist_code(int d) { return d <= 256 ? near_dist_codes[d - 1] : far_dist_codes[(d - 1) >> 7]; }

inline uint32_t trigram(uint8_t x, uint8_t y, uint8_t z) { return uint32_t(x) << 16 | uint32_t(y) << 8 | z; }
inline uint32_t mix(uint32_t tri) { return (tri * 0x9E3779u) & 0xFFFFFF; }  // odd: invertible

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

struct chain_link {
    uint16_t prev;   // position of the next older entry of the chain
    uint16_t check;  // the mixed bytes' low bits
};

}  // namespace

struct compressor {
    chain_link link[window_size];
    uint16_t head[hash_size];
    uint8_t hist[history_size];
    int hlen = 0;        // stream bytes held in hist
    int fed = 0;         // hist bytes the match search has passed
    int npending = 0;    // the last of them, not yet entered: their groups are incomplete
    uint16_t pos16 = 0;  // bytes entered, modulo 65536
    int until_sweep = sweep_interval;

    uint64_t acc = 0;  // bits not yet written, least significant first
    int nacc = 0;
    uint8_t* op = nullptr;  // output cursor during a call
    bool firstblock = true;
    bool comp_disabled = false;

    compressor() {
        const uint16_t stale = stale_mark();
        for (auto& l : link) l = {stale, 0};
        for (auto& h : head) h = stale;
        std::memset(hist, 0, sizeof hist);
    }
    // A position just out of the window's reach.
    uint16_t stale_mark() const { return uint16_t(pos16 - window_size - 1); }
    int distance_of(uint16_t pos) const { return uint16_t(pos16 - pos); }
    void sweep() {
        const uint16_t stale = stale_mark();
        // Branch-free so the loops vectorise.
        auto fresh = [&](uint16_t v) { return distance_of(v) > window_size ? stale : v; };
        for (auto& h : head) h = fresh(h);
        for (auto& l : link) l.prev = fresh(l.prev);
        until_sweep = sweep_interval;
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
        outbits(dist_codes_reversed[dc], 5);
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

    // Links the three-byte group at hist[at] to the head of its chain.
    void enter(int at) {
        const uint32_t m = mix(trigram(hist[at], hist[at + 1], hist[at + 2]));
        uint16_t& h = head[m >> check_bits];
        link[pos16 & window_mask] = {h, uint16_t(m & ((1u << check_bits) - 1))};
        h = pos16++;
        if (--until_sweep == 0) sweep();
    }

    void lz77(const uint8_t* in, int len, bool matching);
    const uint8_t* append(const uint8_t* in, int len);
    void advance(int n);
    int find_match(const uint8_t* in, int len, int i, int floor, int* dist) const;
};

// Copies the slice behind the stream and enters the pending bytes whose
// groups it completes. Returns where the slice now starts.
const uint8_t* compressor::append(const uint8_t* in, int len) {
    if (hlen + len > history_size) {
        const int keep = std::min(hlen, window_size + npending);
        std::memmove(hist, hist + hlen - keep, size_t(keep));
        fed -= hlen - keep;
        hlen = keep;
    }
    std::memcpy(hist + hlen, in, size_t(len));
    hlen += len;
    for (; npending && fed - npending + 2 < hlen; npending--) enter(fed - npending);
    return hist + fed;
}

// Passes n bytes: each is entered once its group is complete; the last one
// or two of the stream (or all, behind bytes still pending) wait.
void compressor::advance(int n) {
    if (npending == 0) {
        const int full = std::min(n, hlen - 2 - fed);
        for (int k = 0; k < full; k++) enter(fed++);
        n -= std::max(full, 0);
    }
    npending += n;
    fed += n;
}

// The longest match at in[i] among the first 32 chain entries whose three
// bytes really match; the nearest wins a tie. 0 when none is longer than
// floor. The history holds the window right before the slice, so every
// candidate is plain memory.
int compressor::find_match(const uint8_t* in, int len, int i, int floor, int* dist) const {
    const uint8_t* here = in + i;
    const int maxlen = len - i;
    const uint32_t m = mix(trigram(here[0], here[1], here[2]));
    const uint16_t check = uint16_t(m & ((1u << check_bits) - 1));
    uint16_t q = head[m >> check_bits];
    int best = floor, ncand = 0;
    if (best >= maxlen) return 0;
    for (;;) {
        const unsigned d = uint16_t(pos16 - q);
        if (d - 1u >= unsigned(window_size)) break;  // none, or out of the window
        const chain_link e = link[q & window_mask];
        q = e.prev;
        if (e.check != check) continue;
        const uint8_t* src = here - d;
        // Only a longer match can win, and it must agree at the best length.
        if (src[best] == here[best]) {
            const int l = 3 + common_prefix(src + 3, here + 3, maxlen - 3);
            if (l > best) {
                best = l;
                *dist = int(d);
                if (best >= maxlen) break;
            }
        }
        if (++ncand == max_candidates) break;
    }
    return best > floor ? best : 0;
}

void compressor::lz77(const uint8_t* data, int len, bool matching) {
    const uint8_t* in = append(data, len);
    bool deferred = false;
    int dlen = 0, ddist = 0;
    uint8_t dbyte = 0;
    int i = 0;
    while (i < len) {
        int dist = 0;
        // With a match deferred only a longer one by 2 changes anything: a
        // shorter one is handled as none.
        int mlen = matching && len - i >= 3 ? find_match(in, len, i, deferred ? dlen + 1 : 0, &dist) : 0;
        if (mlen) {
            if (!deferred) {
                deferred = true;
                dlen = mlen, ddist = dist, dbyte = in[i];
                advance(1), i++;
            } else if (mlen > dlen + 1) {
                literal(dbyte);
                dlen = mlen, ddist = dist, dbyte = in[i];
                advance(1), i++;
            } else {
                match(dlen, ddist);
                deferred = false;
                advance(dlen - 1), i += dlen - 1;
            }
        } else if (deferred) {
            match(dlen, ddist);
            deferred = false;
            advance(dlen - 1), i += dlen - 1;
        } else {
            literal(in[i]);
            advance(1), i++;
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
    const size_t max_piece = max_slice;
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
