// Big integers: construction, encodings, queries and plain arithmetic.
#include "crypto/bignum.h"

#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "crypto/bignum_limbs.h"

namespace kv {

namespace {
// Word 0 is the digit count, so both constants hold one digit. Zero is kept as one zero digit, the
// same shape normalise leaves.
const uint16_t zero_words[2] = {1, 0};
const uint16_t one_words[2] = {1, 1};

// Digits past the count read as 0, which lets callers work on numbers of different lengths, or on
// leading zeros, without a bounds check of their own.
inline uint16_t digit(const_bignum a, size_t i) { return i < a[0] ? a[i + 1] : 0; }

// Digit count without leading zero digits (0 for zero).
size_t used_digits(const_bignum a) {
    size_t n = a[0];
    while (n > 0 && a[n] == 0) n--;
    return n;
}

// Lowers the count in place but keeps one digit, so zero stays {1, 0}. The words cut off are zero,
// so bn_free, which sizes its wipe by the count, leaves no digits behind.
void normalise(bignum a) {
    while (a[0] > 1 && a[a[0]] == 0) a[0]--;
}
}  // namespace

const const_bignum bn_zero = zero_words;
const const_bignum bn_one = one_words;

bignum bn_new(size_t digits) {
    // The count has to fit the 16 bits of word 0; a larger request is refused rather than
    // truncated.
    if (digits > bn_max_digits) return nullptr;
    auto* b = static_cast<uint16_t*>(safemalloc(digits + 1, sizeof(uint16_t)));
    if (!b) return nullptr;
    std::memset(b, 0, (digits + 1) * sizeof(uint16_t));
    b[0] = uint16_t(digits);
    return b;
}

// Keeps the digit count of a, leading zero digits included.
bignum bn_copy(const_bignum a) {
    bignum b = bn_new(a[0]);
    if (b) std::memcpy(b + 1, a + 1, a[0] * sizeof(uint16_t));
    return b;
}

void bn_free(bignum a) {
    if (!a) return;
    smemclr(a, (size_t(a[0]) + 1) * sizeof(uint16_t));
    safefree(a);
}

// Fills the digits from the big-endian bytes: 01 02 03 gives two digits, 0x0203 and then 0x0001.
// Empty input gives zero with one digit. The length check comes first so that the rounded-up digit
// count stays within bn_max_digits.
bignum bn_from_bytes(const uint8_t* data, size_t len) {
    if (len > bn_max_bytes) return nullptr;
    size_t n = (len + 1) / 2;
    bignum b = bn_new(n ? n : 1);
    if (!b) return nullptr;
    for (size_t i = 0; i < len; i++) {
        size_t k = len - 1 - i;  // byte index from the least significant
        b[1 + k / 2] |= uint16_t(data[i] << (8 * (k % 2)));
    }
    normalise(b);
    return b;
}

bignum bn_from_bytes(std::span<const uint8_t> s) { return bn_from_bytes(s.data(), s.size()); }

bignum bn_from_uint32(uint32_t v) {
    bignum b = bn_new(2);
    if (!b) return nullptr;
    b[1] = uint16_t(v);
    b[2] = uint16_t(v >> 16);
    normalise(b);
    return b;
}

// Bit 20 needs 20 / 16 + 1 = 2 digits, the upper one being 1 << 4 = 16. A bit beyond the digit
// limit comes back as nullptr from bn_new.
bignum bn_power_of_two(size_t bit) {
    bignum b = bn_new(bit / 16 + 1);
    if (b) b[1 + bit / 16] = uint16_t(1u << (bit % 16));
    return b;
}

int bn_read_ssh1(const uint8_t* data, size_t len, bignum* out) {
    if (out) *out = nullptr;
    if (len < 2) return -1;
    // The bit count serves only to find the length: 17 bits mean 3 bytes, and 5 are reported as
    // used.
    size_t bits = get_u16_be(data);
    size_t bytes = (bits + 7) / 8;
    if (len - 2 < bytes) return -1;
    if (out) {
        *out = bn_from_bytes(data + 2, bytes);
        if (!*out) return -1;
    }
    return int(bytes + 2);
}

size_t bn_write_ssh1(uint8_t* buf, const_bignum a) {
    size_t bits = bn_bit_count(a), bytes = (bits + 7) / 8;
    put_u16_be(buf, uint16_t(bits));
    bn_to_bytes(a, buf + 2, bytes);
    return bytes + 2;
}

size_t bn_ssh1_length(const_bignum a) { return (bn_bit_count(a) + 7) / 8 + 2; }
// The 8 in place of 7 leaves room for a zero byte ahead of a set top bit: 127 takes 1 + 4 bytes,
// 128 takes 2 + 4.
size_t bn_ssh2_length(const_bignum a) { return (bn_bit_count(a) + 8) / 8 + 4; }

bool bn_get_mpint(wire_reader& r, bignum* out) {
    *out = nullptr;
    std::span<const uint8_t> mag;
    if (!r.get_mpint(mag)) return false;
    *out = bn_from_bytes(mag);
    return *out != nullptr;
}

bool bn_get_mpint(wire_reader& r, bn_ptr& out) {
    bignum b;
    // b needs no initial value, since the other overload sets it to nullptr before it reads
    // anything. Whatever out held is freed even when the read fails.
    bool ok = bn_get_mpint(r, &b);
    out.reset(b);
    return ok;
}

void bn_put_mpint(wire_writer& w, const_bignum a) {
    // (bits + 8) / 8 bytes: a zero byte ahead of a set top bit, and zero as
    // a single zero byte.
    size_t n = (bn_bit_count(a) + 8) / 8;
    w.put_u32(uint32_t(n));
    // The top index may lie beyond the digits, where bn_get_byte gives the 0 that serves as the
    // sign byte.
    for (size_t i = n; i-- > 0;) w.put_u8(bn_get_byte(a, i));
}

void bn_put_packet_mpint(wire_writer& w, const_bignum a) {
    secret_bytes mag(bn_byte_count(a));
    bn_to_bytes(a, mag.data(), mag.size());
    w.put_mpint(mag.data(), mag.size());
}

bool bn_get_unsigned_string(wire_reader& r, bn_ptr& out) {
    // Cleared first, so a failed read leaves out empty and not holding an earlier number.
    out.reset();
    std::span<const uint8_t> s;
    if (!r.get_string(s)) return false;
    out.reset(bn_from_bytes(s));
    return out != nullptr;
}

uint8_t bn_get_byte(const_bignum a, size_t index) {
    return uint8_t(digit(a, index / 2) >> (8 * (index % 2)));
}

void bn_to_bytes(const_bignum a, uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; i++) out[len - 1 - i] = bn_get_byte(a, i);
}

size_t bn_byte_count(const_bignum a) { return (bn_bit_count(a) + 7) / 8; }

size_t bn_decimal_buffer_size(const_bignum a) {
    size_t bits = bn_bit_count(a);
    // 28 / 93 is slightly more than log10(2), so the count never falls short: 8 bits give 316 / 93
    // = 3 digits, enough for 255.
    size_t digits = bits ? (bits * 28 + 92) / 93 : 1;
    return digits + 1;
}

std::string bn_to_decimal(const_bignum a) {
    // Digits come out least significant first into the end of the buffer;
    // nine at a time by dividing by 10^9.
    const size_t size = bn_decimal_buffer_size(a);
    secret_string buf(size, '\0');
    size_t pos = size - 1;
    limbs::vec v = limbs::from_bn(a);
    if (v.empty()) buf[--pos] = '0';
    while (!v.empty()) {
        uint64_t rem = 0;
        // One long-division pass from the top limb down: v becomes the quotient and rem the next
        // nine digits. rem stays below 10^9, so each quotient limb fits 32 bits.
        for (size_t i = v.size(); i-- > 0;) {
            uint64_t cur = (rem << 32) | v[i];
            v[i] = uint32_t(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        limbs::trim(v);
        // While higher limbs remain, all nine digits are written, zeros included; the last group
        // stops at its leading digit. 1000000005 first gives 000000005 and then 1.
        for (int k = 0; k < 9 && (rem || !v.empty()); k++) {
            buf[--pos] = char('0' + rem % 10);
            rem /= 10;
        }
    }
    return std::string(buf.data() + pos, size - 1 - pos);
}

std::string bn_to_hex(const_bignum a) {
    static const char hex[] = "0123456789abcdef";
    // One digit for each 4 bits, rounded up; zero has no bits and still gets its single 0.
    size_t digits = (bn_bit_count(a) + 3) / 4;
    if (digits == 0) digits = 1;
    std::string s(digits, '0');
    for (size_t i = 0; i < digits; i++) {
        uint8_t byte = bn_get_byte(a, i / 2);
        s[digits - 1 - i] = hex[(i % 2 ? byte >> 4 : byte) & 15];
    }
    return s;
}

// Counts full digits below the top non-zero one, then the bits of that one: digits {0, 5} give 16
// + 3 = 19. Leading zero digits do not change the result.
size_t bn_bit_count(const_bignum a) {
    size_t n = used_digits(a);
    if (n == 0) return 0;
    size_t bits = 16 * (n - 1);
    for (uint16_t top = a[n]; top; top >>= 1) bits++;
    return bits;
}

int bn_get_bit(const_bignum a, size_t index) { return (digit(a, index / 16) >> (index % 16)) & 1; }

int bn_compare(const_bignum a, const_bignum b) {
    // Runs over the longer of the two, with missing digits read as 0, so numbers that differ only
    // in leading zero digits compare equal.
    size_t n = std::max(a[0], b[0]);
    for (size_t i = n; i-- > 0;) {
        uint16_t x = digit(a, i), y = digit(b, i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool bn_is_zero(const_bignum a) { return used_digits(a) == 0; }

void bn_set_bit(bignum a, size_t index, int value) {
    // The block has a fixed size and is not grown here, so a bit beyond its digits stops the
    // program instead of writing past the end.
    if (index / 16 >= a[0]) std::abort();
    uint16_t mask = uint16_t(1u << (index % 16));
    if (value) a[1 + index / 16] |= mask;
    else a[1 + index / 16] &= uint16_t(~mask);
}

void bn_decrement(bignum a) {
    for (size_t i = 1; i <= a[0]; i++)
        if (a[i]--) break;
}

bignum bn_mul(const_bignum a, const_bignum b) { return limbs::to_bn(limbs::mul(limbs::from_bn(a), limbs::from_bn(b))); }

bignum bn_mul_add(const_bignum a, const_bignum b, const_bignum c) {
    limbs::vec r = limbs::mul(limbs::from_bn(a), limbs::from_bn(b));
    limbs::add_in_place(r, limbs::from_bn(c));
    return limbs::to_bn(r);
}

bignum bn_add(const_bignum a, const_bignum b) {
    limbs::vec r = limbs::from_bn(a);
    limbs::add_in_place(r, limbs::from_bn(b));
    return limbs::to_bn(r);
}

bignum bn_sub(const_bignum a, const_bignum b) {
    // sub_in_place requires a >= b, and this test guarantees it.
    if (bn_compare(a, b) < 0) return nullptr;
    limbs::vec r = limbs::from_bn(a);
    limbs::sub_in_place(r, limbs::from_bn(b));
    return limbs::to_bn(r);
}

bignum bn_add_uint32(const_bignum a, uint32_t v) {
    limbs::vec r = limbs::from_bn(a);
    // The added limb may be 0, which leaves an untrimmed sum when a is zero too; to_bn drops the
    // leading zeros.
    limbs::add_in_place(r, limbs::vec{v});
    return limbs::to_bn(r);
}

bignum bn_shift_right(const_bignum a, size_t count) {
    size_t n = used_digits(a), skip = count / 16, s = count % 16;
    // Every significant digit is shifted out, so the result is zero.
    if (skip >= n) return bn_new(1);
    bignum r = bn_new(n - skip);
    if (!r) return nullptr;
    for (size_t i = 0; i < n - skip; i++) {
        // Each result digit comes from two neighbouring ones: 0x12345 >> 4 joins hi 1 and lo
        // 0x2345 and keeps 0x1234. Above the top digit, hi is 0.
        uint32_t lo = a[1 + i + skip], hi = digit(a, i + skip + 1);
        r[1 + i] = uint16_t(((hi << 16) | lo) >> s);
    }
    normalise(r);
    return r;
}

bignum bn_low_mask(const_bignum a) {
    size_t bits = bn_bit_count(a);
    // When bits is a multiple of 16 this is one digit too many, and normalise removes it. For a =
    // 5, 3 bits are set, giving 7.
    bignum r = bn_new(bits / 16 + 1);
    if (!r) return nullptr;
    for (size_t i = 0; i < bits; i++) r[1 + i / 16] |= uint16_t(1u << (i % 16));
    normalise(r);
    return r;
}

uint16_t bn_mod_uint16(const_bignum a, uint16_t m) {
    if (m == 0) return 0;
    // Folds from the top: each step is r * 65536 + digit reduced mod m,
    // written so that every intermediate stays within 32 bits.
    uint32_t fold = 2 * (32768u % m), r = 0;
    // fold is congruent to 65536 mod m. For 65537 mod 10 it is 2 * 8 = 16: r goes from 1 to (1 +
    // 16) % 10 = 7.
    for (size_t i = a[0]; i > 0; i--) r = (a[i] % m + r * fold) % m;
    return uint16_t(r);
}

void bn_divmod(const_bignum a, const_bignum m, bignum remainder, bignum quotient) {
    limbs::vec q, r;
    if (bn_is_zero(m)) return;  // outputs keep what the caller put there
    limbs::divmod(limbs::from_bn(a), limbs::from_bn(m), quotient ? &q : nullptr, r);
    // Fills the whole width the caller allocated, with zeros above the value and no normalising.
    // Digits that do not fit are dropped, so the outputs need the sizes the header gives.
    auto store = [](bignum out, const limbs::vec& v) {
        for (size_t i = 0; i < out[0]; i++)
            out[i + 1] = i / 2 < v.size() ? uint16_t(v[i / 2] >> (16 * (i % 2))) : 0;
    };
    if (remainder) store(remainder, r);
    if (quotient) store(quotient, q);
}

bignum bn_div(const_bignum a, const_bignum m) {
    if (bn_is_zero(m)) return nullptr;
    limbs::vec q, r;
    limbs::divmod(limbs::from_bn(a), limbs::from_bn(m), &q, r);
    return limbs::to_bn(q);
}

bignum bn_mod(const_bignum a, const_bignum m) {
    if (bn_is_zero(m)) return nullptr;
    limbs::vec r;
    limbs::divmod(limbs::from_bn(a), limbs::from_bn(m), nullptr, r);
    return limbs::to_bn(r);
}

bignum bn_mod_mul(const_bignum a, const_bignum b, const_bignum m) {
    if (bn_is_zero(m)) return nullptr;
    limbs::vec r;
    // The full product is formed before the reduction, so a and b need not be below m.
    limbs::divmod(limbs::mul(limbs::from_bn(a), limbs::from_bn(b)), limbs::from_bn(m), nullptr, r);
    return limbs::to_bn(r);
}

// Euclid's algorithm; if a < b, the first step merely swaps them. When one input is zero the other
// is returned, and two zeros give zero.
bignum bn_gcd(const_bignum a, const_bignum b) {
    limbs::vec x = limbs::from_bn(a), y = limbs::from_bn(b), r;
    while (!y.empty()) {
        limbs::divmod(x, y, nullptr, r);
        x.swap(y);
        y.swap(r);
    }
    return limbs::to_bn(x);
}

bignum bn_mod_inverse(const_bignum a_in, const_bignum m_in) {
    // Extended Euclid tracking only the coefficient of a, with its sign
    // flipping each step.
    limbs::vec a = limbs::from_bn(m_in), b, q, r;
    limbs::vec mm = a;
    limbs::divmod(limbs::from_bn(a_in), mm, nullptr, b);
    // Throughout the loop, sign * x * a_in is congruent to b mod m, so x is the inverse, up to
    // sign, once b reaches 1.
    limbs::vec x_prev, x{1};
    int sign = 1;
    const limbs::vec one{1};
    // A zero modulus and an a that is a multiple of m both end here; the latter includes every a
    // when m is 1. The loop below would otherwise divide by zero.
    if (mm.empty() || b.empty()) return nullptr;
    while (limbs::compare(b, one) != 0) {
        limbs::divmod(a, b, &q, r);
        if (r.empty()) return nullptr;  // gcd(a, m) > 1
        a.swap(b);
        b.swap(r);
        // The magnitudes only add up because the signs alternate. For a = 3, m = 7: q = 2 and r =
        // 1, so x becomes 2 * 1 + 0 = 2 with sign -1.
        limbs::vec x_new = limbs::mul(q, x);
        limbs::add_in_place(x_new, x_prev);
        x_prev.swap(x);
        x.swap(x_new);
        sign = -sign;
    }
    if (sign < 0) {
        // A negative coefficient is brought into range by adding m: in the example 7 - 2 = 5, and
        // 3 * 5 = 15 is 1 mod 7.
        limbs::vec res = mm;
        limbs::sub_in_place(res, x);
        return limbs::to_bn(res);
    }
    return limbs::to_bn(x);
}

}  // namespace kv
