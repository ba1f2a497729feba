// The ECDSA pubkey_alg records (RFC 5656): "ecdsa-sha2-nistp256", "-nistp384"
// and "-nistp521", one per curve, each signing with the curve's own hash.
//
// Public blob: string name, string curve ("nistp256"), string Q (04||X||Y).
// Signature blob: string name, string (mpint r, mpint s).
#include <cstring>
#include <memory>

#include "crypto/ecc.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"
#include "crypto/random_pool.h"

namespace kv {

namespace {

// Room for the widest point, P-521: the 04 byte and two 66-byte coordinates, 133 bytes. P-256
// fills only the first 65, so lengths are taken from curve->point_bytes and not from the size of
// the array.
constexpr size_t max_point = 1 + 2 * 66;

// The curve pointer refers to one of the shared curve objects and is not owned. When d is present
// it is big-endian and padded in front to the curve's full width, and public_point has accepted it
// before the key reaches a caller.
struct ecdsa_key {
    const ec_curve* curve;
    uint8_t q[max_point];
    secret_bytes d;  // curve->bytes, or empty for a public key
};

const ecdsa_key* as_ecdsa(const void* key) { return static_cast<const ecdsa_key*>(key); }

// The curves in record order; each record's functions know theirs by index.
const ec_curve* const curves[] = {&ec_p256, &ec_p384, &ec_p521};
// Must stay in the same order as curves: the template argument C and the result of curve_index are
// used as an index into both.
const char* const record_names[] = {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};

// Reads the public blob for curve number C. The algorithm name and the curve name must both fit
// that curve, so a nistp384 blob given to the nistp256 record is refused even though its point may
// be good.
template <int C>
ecdsa_key* parse_public(wire_reader& r) {
    const ec_curve* curve = curves[C];
    std::string_view name, curve_name;
    std::span<const uint8_t> q;
    if (!r.get_string(name) || name != record_names[C] || !r.get_string(curve_name) || curve_name != curve->name ||
        !r.get_string(q) || !curve->valid_point(q.data(), q.size()))
        return nullptr;
    auto* key = new ecdsa_key{curve, {}, {}};
    // The copy relies on valid_point having accepted no length other than this curve's, which fits
    // in q.
    std::memcpy(key->q, q.data(), q.size());
    return key;
}

template <int C>
void* ecdsa_new_key(const uint8_t* blob, size_t len) {
    wire_reader r(blob, len);
    return parse_public<C>(r);
}

void ecdsa_free_key(void* key) { delete static_cast<ecdsa_key*>(key); }

std::span<const uint8_t> point_of(const ecdsa_key* key) { return {key->q, key->curve->point_bytes}; }

// "0x<x>,0x<y>": the curve is in the key type.
std::string ecdsa_format_key(const void* k) {
    const ecdsa_key* key = as_ecdsa(k);
    size_t n = key->curve->bytes;
    // Byte 0 is the 04 marker, so X starts at 1 and Y at 1 + n. For P-256 that is bytes 1 to 32
    // and 33 to 64.
    bn_ptr x(bn_from_bytes(key->q + 1, n)), y(bn_from_bytes(key->q + 1 + n, n));
    if (!x || !y) return {};
    return pk_format_numbers({x.get(), y.get()});
}

std::vector<uint8_t> blob_of(const ecdsa_key* key, const char* name) {
    wire_writer w;
    w.put_string(name);
    w.put_string(key->curve->name);
    w.put_string(point_of(key));
    return {w.data(), w.data() + w.size()};
}

template <int C>
std::vector<uint8_t> ecdsa_public_blob(const void* k) {
    return blob_of(as_ecdsa(k), record_names[C]);
}

secret_bytes ecdsa_private_blob(const void* k) {
    const ecdsa_key* key = as_ecdsa(k);
    // An empty d marks a public key, and the caller gets an empty buffer.
    if (key->d.empty()) return {};
    wire_writer w;
    // The mpint form drops leading zero bytes of d, which is why attach_private has to pad them
    // back.
    w.put_mpint(key->d.data(), key->d.size());
    return std::move(w.buffer());
}

// d from an mpint magnitude; kept only when it is in range and its public
// point is the key's.
bool attach_private(ecdsa_key* key, std::span<const uint8_t> magnitude) {
    const ec_curve* c = key->curve;
    if (magnitude.size() > c->bytes) return false;
    secret_bytes d(c->bytes, 0);
    // Aligns the number to the right: a 31-byte magnitude on P-256 is copied to offset 1 and byte
    // 0 stays zero.
    std::memcpy(d.data() + (c->bytes - magnitude.size()), magnitude.data(), magnitude.size());
    uint8_t q[max_point];
    // public_point fills q before the comparison reads it. key->d is assigned only after both
    // tests, so a refused scalar leaves the key public.
    if (!c->public_point(q, d.data()) || std::memcmp(q, key->q, c->point_bytes) != 0) return false;
    key->d = std::move(d);
    return true;
}

template <int C>
void* ecdsa_create_key(const uint8_t* pub, size_t publen, const uint8_t* priv, size_t privlen) {
    wire_reader pr(pub, publen);
    // Held by a unique_ptr so that a bad private part frees the half-built key; release hands it
    // to the caller only at the end.
    std::unique_ptr<ecdsa_key> key(parse_public<C>(pr));
    if (!key) return nullptr;
    wire_reader r(priv, privlen);
    std::span<const uint8_t> d;
    if (!r.get_mpint(d) || !attach_private(key.get(), d)) return nullptr;
    return key.release();
}

// OpenSSH's private key body after the key type: string curve, string Q,
// mpint d.
template <int C>
void* ecdsa_openssh_create_key(wire_reader& r) {
    const ec_curve* curve = curves[C];
    std::string_view curve_name;
    std::span<const uint8_t> q, d;
    // d is read before the point is checked, so the reader is already past all three fields when a
    // bad point is refused.
    if (!r.get_string(curve_name) || curve_name != curve->name || !r.get_string(q) || !r.get_mpint(d) ||
        !curve->valid_point(q.data(), q.size()))
        return nullptr;
    auto key = std::make_unique<ecdsa_key>(ecdsa_key{curve, {}, {}});
    std::memcpy(key->q, q.data(), q.size());
    if (!attach_private(key.get(), d)) return nullptr;
    return key.release();
}

size_t ecdsa_openssh_format_key(const void* k, uint8_t* buf, size_t size) {
    const ecdsa_key* key = as_ecdsa(k);
    // 0 tells the caller that there is no private key to write, as opposed to a size that did not
    // fit.
    if (key->d.empty()) return 0;
    wire_writer w;
    w.put_string(key->curve->name);
    w.put_string(point_of(key));
    w.put_mpint(key->d.data(), key->d.size());
    if (w.size() <= size) std::memcpy(buf, w.data(), w.size());
    return w.size();
}

template <int C>
int ecdsa_public_bits(const uint8_t* blob, size_t len) {
    // Parses the whole blob, so a blob with the right names but a point that valid_point refuses
    // also gives -1. The temporary key is freed on return.
    std::unique_ptr<ecdsa_key> key(static_cast<ecdsa_key*>(ecdsa_new_key<C>(blob, len)));
    return key ? curves[C]->bits : -1;
}

template <int C>
std::string ecdsa_fingerprint(const void* k) {
    return pk_md5_fingerprint(record_names[C], size_t(curves[C]->bits), ecdsa_public_blob<C>(k));
}

// Hashes the data with the curve's own hash. An empty vector means the hash could not be started;
// the signing and verifying functions both test for that before they use the digest.
std::vector<uint8_t> digest_of(const ec_curve* c, const uint8_t* data, size_t len) {
    std::vector<uint8_t> out(size_t(c->hash->hlen));
    void* h = c->hash->start();
    if (!h) return {};
    c->hash->update(h, data, len);
    c->hash->final(h, out.data());
    return out;
}

template <int C>
bool ecdsa_verify(const void* k, const uint8_t* sig, size_t siglen, const uint8_t* data, size_t datalen) {
    const ecdsa_key* key = as_ecdsa(k);
    wire_reader r(sig, siglen);
    std::string_view name;
    std::span<const uint8_t> inner, rr, ss;
    // The name has to be this record's own, so a signature labelled for another curve is turned
    // away before any arithmetic.
    if (!r.get_string(name) || name != record_names[C] || !r.get_string(inner)) return false;
    wire_reader ir(inner);
    // The inner string must hold r and s and nothing after them.
    if (!ir.get_mpint(rr) || !ir.get_mpint(ss) || !ir.at_end()) return false;
    std::vector<uint8_t> e = digest_of(key->curve, data, datalen);
    return !e.empty() && key->curve->verify(key->q, key->curve->point_bytes, rr.data(), rr.size(), ss.data(),
                                            ss.size(), e.data(), e.size());
}

template <int C>
std::vector<uint8_t> ecdsa_sign(const void* k, const uint8_t* data, size_t len) {
    const ecdsa_key* key = as_ecdsa(k);
    const ec_curve* c = key->curve;
    if (key->d.empty()) return {};
    std::vector<uint8_t> e = digest_of(c, data, len);
    // 66 bytes is the P-521 width; on the smaller curves just the first c->bytes of each are used.
    uint8_t r[66], s[66];
    if (e.empty() || !c->sign(r, s, key->d.data(), e.data(), e.size(), c->hash)) return {};
    wire_writer inner;
    // r and s have a fixed width here, but the mpint form does not: leading zeros go, and a zero
    // byte is put in front when the top bit is set. A 32-byte r that begins with 0x80 takes 33
    // bytes, so signature lengths vary.
    inner.put_mpint(r, c->bytes);
    inner.put_mpint(s, c->bytes);
    wire_writer w;
    w.put_string(record_names[C]);
    w.put_string(inner.bytes());
    return {w.data(), w.data() + w.size()};
}

// Fills the record by position, so the order here must follow the fields of pubkey_alg. The
// functions without <C> take the curve from the key itself. The three closing entries are equal
// because signature name, key type and blob name coincide for ECDSA.
template <int C>
constexpr pubkey_alg ecdsa_record() {
    return {ecdsa_new_key<C>,       ecdsa_free_key,          ecdsa_format_key,   ecdsa_public_blob<C>,
            ecdsa_private_blob,     ecdsa_create_key<C>,     ecdsa_openssh_create_key<C>,
            ecdsa_openssh_format_key, ecdsa_public_bits<C>, ecdsa_fingerprint<C>, ecdsa_verify<C>,
            ecdsa_sign<C>,          record_names[C],         record_names[C],    record_names[C]};
}

// Finds the index by the text of the name; records that are not ECDSA give -1, which both callers
// turn into nullptr.
int curve_index(const pubkey_alg* alg) {
    for (int i = 0; i < 3; i++)
        if (std::string_view(alg->name) == record_names[i]) return i;
    return -1;
}

}  // namespace

const pubkey_alg ssh_ecdsa_nistp256 = ecdsa_record<0>();
const pubkey_alg ssh_ecdsa_nistp384 = ecdsa_record<1>();
const pubkey_alg ssh_ecdsa_nistp521 = ecdsa_record<2>();

void* ecdsa_key_from_private(const pubkey_alg* alg, const uint8_t* d, size_t len) {
    int i = curve_index(alg);
    if (i < 0) return nullptr;
    const ec_curve* c = curves[i];
    while (len > c->bytes && !*d) d++, len--;
    // Leading zeros have been skipped only as far as needed to reach the curve's width, so on
    // P-256 a 33-byte scalar that begins with 00 becomes 32 bytes. Input still too long at this
    // point has a nonzero byte in front and cannot be in range.
    if (len > c->bytes) return nullptr;
    auto key = std::make_unique<ecdsa_key>(ecdsa_key{c, {}, secret_bytes(c->bytes, 0)});
    // A shorter scalar is aligned to the right over the zeros the buffer was created with.
    std::memcpy(key->d.data() + (c->bytes - len), d, len);
    // Computes the public point straight into the key and at the same time rejects an unusable
    // scalar.
    if (!c->public_point(key->q, key->d.data())) return nullptr;
    return key.release();
}

void* ecdsa_generate_key(const pubkey_alg* alg, entropy_pool* pool) {
    int i = curve_index(alg);
    if (i < 0) return nullptr;
    secret_bytes d(curves[i]->bytes);
    ec_random_scalar(curves[i], pool, d.data());
    // Takes the same path as an imported scalar, so the public point is derived in one place for
    // both.
    return ecdsa_key_from_private(alg, d.data(), d.size());
}

}  // namespace kv
