// The public-key records against OpenSSH: its signatures (ssh-keygen -Y
// sign, the SSHSIG format) verify here, and ours verify in ssh-keygen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "crypto/pk_digest.h"
#include "crypto/pubkey.h"
#include "pk_test_keys.h"
#include "pk_test_util.h"

using namespace kv;

namespace {

namespace sshsig {

// The namespace is part of the signed bytes and is also given to ssh-keygen with -n, so both sides
// have to use this one value.
const std::string ns = "kvtest";

// Builds the bytes an SSHSIG signature really covers: not the message but its SHA-512 hash,
// together with the namespace, an empty reserved string and the hash name. The magic is written as
// six plain bytes with no length before it, and unlike the envelope in armor there is no version
// number. Both halves of the test sign or verify this result.
std::vector<uint8_t> signed_data(const std::vector<uint8_t>& msg) {
    uint8_t h[64];
    pk_digest_of(pk_hash::sha512, msg.data(), msg.size(), h);
    wire_writer w;
    w.put_bytes("SSHSIG", 6);
    w.put_string(ns);
    w.put_string("");
    w.put_string("sha512");
    w.put_string(h, sizeof h);
    return pktest::bytes_of(w);
}

// Wraps a public key blob and a signature blob in the text file that ssh-keygen reads. The
// namespace and hash name must repeat those in signed_data, because ssh-keygen rebuilds the signed
// bytes from them.
std::string armor(const std::vector<uint8_t>& pub, const std::vector<uint8_t>& sig) {
    wire_writer w;
    w.put_bytes("SSHSIG", 6);
    w.put_u32(1);
    w.put_string(pub.data(), pub.size());
    w.put_string(ns);
    w.put_string("");
    w.put_string("sha512");
    w.put_string(sig.data(), sig.size());
    std::string b64 = pktest::base64(pktest::bytes_of(w)), out = "-----BEGIN SSH SIGNATURE-----\n";
    // Breaks the base64 text into lines of 70 characters; substr simply returns less for the last
    // one.
    for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    return out + "-----END SSH SIGNATURE-----\n";
}

struct parsed { std::vector<uint8_t> pub, sig; };

// Undoes armor for a file written by ssh-keygen: drops the BEGIN and END lines, decodes the rest
// and reads the fields in order. The fields between the key and the signature are read just to
// step over them. Returns false, with out untouched, when the magic differs or a field is cut
// short.
bool parse(const std::string& text, parsed& out) {
    std::string body;
    std::istringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    auto raw = pktest::unbase64(body);
    wire_reader r(raw.data(), raw.size());
    const uint8_t* magic;
    uint32_t version;
    std::span<const uint8_t> pub, name, reserved, hash, sig;
    if (!r.get_bytes(6, magic) || std::memcmp(magic, "SSHSIG", 6) || !r.get_u32(version) ||
        !r.get_string(pub) || !r.get_string(name) || !r.get_string(reserved) || !r.get_string(hash) ||
        !r.get_string(sig))
        return false;
    // The spans point into raw, which is gone after the return, so the bytes are copied out.
    out.pub.assign(pub.begin(), pub.end());
    out.sig.assign(sig.begin(), sig.end());
    return true;
}

// A file that cannot be opened gives an empty string, which parse then rejects at the magic.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace sshsig

// The first loop takes keys and signatures from ssh-keygen and verifies them with the records; the
// second signs with the records and lets ssh-keygen judge. An error made in the same way in our
// signing and verifying would therefore still show.
TEST(PubkeyOpenssh, SshsigBothWays) {
    if (!pktest::have_ssh_keygen()) GTEST_SKIP() << "ssh-keygen not available";
    kvtest::scratch_dir dir{"pk"};
    ASSERT_FALSE(dir.path.empty());
    const std::vector<uint8_t> msg = {'o', 'p', 'e', 'n', 's', 's', 'h', '\n'};
    {
        std::ofstream(dir.path + "/msg", std::ios::binary).write(reinterpret_cast<const char*>(msg.data()), msg.size());
    }
    // sig_name is the name inside the signature, which for RSA is not the key's own type: the key
    // blob says ssh-rsa while the signature says rsa-sha2-512.
    struct { const char* label; const char* type; const char* bits; const char* sig_name; } cases[] = {
        {"rsa", "rsa", " -b 1024", "rsa-sha2-512"},
        {"dsa", "dsa", " -b 1024", "ssh-dss"},
        {"ed25519", "ed25519", "", "ssh-ed25519"},
        {"p256", "ecdsa", " -b 256", "ecdsa-sha2-nistp256"},
        {"p384", "ecdsa", " -b 384", "ecdsa-sha2-nistp384"},
        {"p521", "ecdsa", " -b 521", "ecdsa-sha2-nistp521"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string key = dir.path + "/" + c.label;
        ASSERT_EQ(pktest::run(std::string("ssh-keygen -q -t ") + c.type + c.bits + " -N '' -f " + key), 0);
        ASSERT_EQ(pktest::run("ssh-keygen -Y sign -f " + key + " -n " + sshsig::ns + " " + dir.path + "/msg"), 0);
        sshsig::parsed theirs;
        ASSERT_TRUE(sshsig::parse(sshsig::slurp(dir.path + "/msg.sig"), theirs));
        wire_reader nr(theirs.sig.data(), theirs.sig.size());
        std::string_view name;
        ASSERT_TRUE(nr.get_string(name));
        EXPECT_EQ(name, c.sig_name);
        // The record is chosen by the signature's name and then has to accept the key blob from
        // the same file. name is a view into theirs.sig, so theirs must stay unchanged while it is
        // used.
        const pubkey_alg* alg = pubkey_alg_by_name(name);
        ASSERT_NE(alg, nullptr);
        void* k = alg->new_key(theirs.pub.data(), theirs.pub.size());
        ASSERT_NE(k, nullptr);
        auto data = sshsig::signed_data(msg);
        EXPECT_TRUE(alg->verify_signature(k, theirs.sig.data(), theirs.sig.size(), data.data(), data.size()));
        // The last byte of data belongs to the message hash, so this stands for a changed message
        // and the signature must fail.
        data.back() ^= 1;
        EXPECT_FALSE(alg->verify_signature(k, theirs.sig.data(), theirs.sig.size(), data.data(), data.size()));
        alg->free_key(k);
        // ssh-keygen writes to the same name for each key type, so a leftover file could be taken
        // for the next round's signature.
        std::remove((dir.path + "/msg.sig").c_str());
    }
    // Ours, checked by ssh-keygen (SSHSIG takes no SHA-1 RSA signatures).
    auto rsa = pktest::full_key(pktest::key1024);
    auto dsa = pktest::dsa_key();
    // An Ed25519 key from ssh-keygen's OpenSSH form: string A, string seed || A.
    void* ed = nullptr;
    {
        ASSERT_EQ(pktest::run("ssh-keygen -q -t ed25519 -N '' -f " + dir.path + "/ours_ed"), 0);
        ed = pktest::openssh_ed25519_key(dir.path + "/ours_ed");
        ASSERT_NE(ed, nullptr);
    }
    // Used as the private scalar on three curves. 12 bytes are at most 96 bits, far below the
    // order of even the smallest curve here, so the value is in range for each.
    const uint8_t d[] = {0x4a, 0x1f, 0x33, 0x90, 0x05, 0xee, 0x7c, 0x21, 0x88, 0x3d, 0x6b, 0x02};
    std::unique_ptr<void, void (*)(void*)> p256(ecdsa_key_from_private(&ssh_ecdsa_nistp256, d, sizeof d),
                                                ssh_ecdsa_nistp256.free_key),
        p384(ecdsa_key_from_private(&ssh_ecdsa_nistp384, d, sizeof d), ssh_ecdsa_nistp384.free_key),
        p521(ecdsa_key_from_private(&ssh_ecdsa_nistp521, d, sizeof d), ssh_ecdsa_nistp521.free_key);
    // The RSA key appears twice, once for each hash. The table holds plain pointers, so the owners
    // above have to outlive the loop.
    struct { const pubkey_alg* alg; const void* key; } ours[] = {
        {&ssh_rsa_sha2_512, rsa.get()}, {&ssh_rsa_sha2_256, rsa.get()}, {&ssh_dss, dsa.get()}, {&ssh_ed25519, ed},
        {&ssh_ecdsa_nistp256, p256.get()}, {&ssh_ecdsa_nistp384, p384.get()}, {&ssh_ecdsa_nistp521, p521.get()}};
    for (auto& o : ours) {
        auto data = sshsig::signed_data(msg);
        auto sig = o.alg->sign(o.key, data.data(), data.size());
        std::string path = dir.path + "/ours.sig";
        std::ofstream(path) << sshsig::armor(o.alg->public_blob(o.key), sig);
        // check-novalidate checks the signature and the namespace without needing a list of
        // allowed signers. It reads the message from standard input and exits with 0 when the
        // signature holds.
        EXPECT_EQ(pktest::run("ssh-keygen -Y check-novalidate -n " + sshsig::ns + " -s " + path + " < " + dir.path + "/msg"), 0)
            << o.alg->name;
    }
    // ed is a raw pointer, unlike the other keys, so it is freed by hand once the loop no longer
    // needs it.
    ssh_ed25519.free_key(ed);
}

}  // namespace
