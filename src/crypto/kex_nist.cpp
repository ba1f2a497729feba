// ecdh-sha2-nistp256, -nistp384, -nistp521 (RFC 5656 section 4): ephemeral
// keys on the curve, public values as uncompressed points, the server's
// point validated before use, K the shared X coordinate as an mpint, and
// the curve's own hash for the exchange.
#include "crypto/ecc.h"
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/random_pool.h"

namespace kv {

namespace {

// Provides ECDH over the three NIST curves with one set of functions driven by an ec_curve
// description. Buffers are sized for the largest curve: P-521 coordinates need 521 / 8 rounded up,
// 66 bytes. Each key remembers its curve, so everything after creation reads the real sizes from
// there and ignores the unused tail.
constexpr size_t max_bytes = 66;

struct ecdh_key {
    const ec_curve* curve;
    uint8_t d[max_bytes];
    // A format byte, then X and Y: 133 bytes for P-521, of which P-256 uses the first 65.
    uint8_t q[1 + 2 * max_bytes];
    ~ecdh_key() { smemclr(d, sizeof d); }
};

// The table's new_key receives only the pool, so the curve has to be fixed at compile time, one
// instantiation for each curve.
template <const ec_curve* C>
void* nist_new_key(entropy_pool* pool) {
    auto* k = new ecdh_key{C, {}, {}};
    ec_random_scalar(C, pool, k->d);
    // On failure the delete also wipes the scalar, and the caller sees nullptr, just as the table
    // allows for lack of memory.
    if (!C->public_point(k->q, k->d)) {
        delete k;
        return nullptr;
    }
    return k;
}

void nist_free_key(void* key) { delete static_cast<ecdh_key*>(key); }

std::vector<uint8_t> nist_public_value(const void* key) {
    auto* k = static_cast<const ecdh_key*>(key);
    return {k->q, k->q + k->curve->point_bytes};
}

bool nist_shared(const void* key, const uint8_t* remote, size_t len, secret_bytes& encoded_K) {
    auto* k = static_cast<const ecdh_key*>(key);
    uint8_t x[max_bytes];
    // No length test comes first here: len goes to the curve's own routine, and its false is
    // passed on as the refusal.
    bool ok = k->curve->shared_secret(x, k->d, remote, len);
    if (ok) {
        wire_writer w;
        // Only the curve's own byte count is encoded; the rest of x is never set on the smaller
        // curves.
        w.put_mpint(x, k->curve->bytes);
        encoded_K = std::move(w.buffer());
    }
    smemclr(x, sizeof x);
    return ok;
}

const ecdh_alg p256_ecdh = {nist_new_key<&ec_p256>, nist_free_key, nist_public_value, nist_shared, "NIST P-256"};
const ecdh_alg p384_ecdh = {nist_new_key<&ec_p384>, nist_free_key, nist_public_value, nist_shared, "NIST P-384"};
const ecdh_alg p521_ecdh = {nist_new_key<&ec_p521>, nist_free_key, nist_public_value, nist_shared, "NIST P-521"};

}  // namespace

const kex_alg ssh_ecdh_sha2_nistp256 = {
    "ecdh-sha2-nistp256", nullptr, nullptr, 0, nullptr, 0, &ssh_sha256, &p256_ecdh};
const kex_alg ssh_ecdh_sha2_nistp384 = {
    "ecdh-sha2-nistp384", nullptr, nullptr, 0, nullptr, 0, &ssh_sha384, &p384_ecdh};
const kex_alg ssh_ecdh_sha2_nistp521 = {
    "ecdh-sha2-nistp521", nullptr, nullptr, 0, nullptr, 0, &ssh_sha512, &p521_ecdh};

namespace {
const kex_alg* const nist_list[] = {&ssh_ecdh_sha2_nistp256, &ssh_ecdh_sha2_nistp384, &ssh_ecdh_sha2_nistp521};
}  // namespace

const kex_family ssh_ecdh_nist = {3, nist_list};

}  // namespace kv
