// SSH-2 ciphers against the NIST AES and TDES files, RFC 3686, Schneier's
// Blowfish vectors and RFC 6229, and the mode rules of the packet layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/arcfour.h"
#include "crypto/blowfish.h"
#include "crypto/cipher.h"
#include "crypto/des.h"
#include "crypto_paths.h"
#include "vectors.h"

using namespace kv;
using kvtest::to_hex;
using bytes = std::vector<uint8_t>;

namespace {

// Runs a record over data; key and iv are padded to what the record reads.
bytes run(const cipher_alg& c, bytes key, bytes iv, bytes data, bool encrypt) {
    // The resize only grows a buffer, with zero bytes: an empty iv for a stream record becomes one
    // zero byte, while a 32-byte key handed to a 16-byte record keeps its full length.
    key.resize(std::max(key.size(), size_t(c.keybytes)));
    iv.resize(std::max(iv.size(), size_t(c.blksize)));
    // Every call gets its own context, so no chaining value, counter or key stream position
    // carries over from an earlier run; callers rely on this when they compare two runs.
    void* ctx = c.new_context();
    c.setkey(ctx, key.data());
    c.setiv(ctx, iv.data());
    (encrypt ? c.encrypt : c.decrypt)(ctx, data.data(), data.size());
    c.free_context(ctx);
    // data came in by value and was transformed in place, so the caller still holds its input to
    // compare with or to run again.
    return data;
}

bytes cat(const bytes& a, const bytes& b, const bytes& c = {}) {
    bytes r(a);
    r.insert(r.end(), b.begin(), b.end());
    r.insert(r.end(), c.begin(), c.end());
    return r;
}

// keylen is in bytes. Any length other than 16 or 24 selects the AES-256 record.
const cipher_alg* aes_cbc_for(size_t keylen) {
    return keylen == 16 ? &ssh_aes128_cbc : keylen == 24 ? &ssh_aes192_cbc : &ssh_aes256_cbc;
}
const cipher_alg* aes_ctr_for(size_t keylen) {
    return keylen == 16 ? &ssh_aes128_ctr : keylen == 24 ? &ssh_aes192_ctr : &ssh_aes256_ctr;
}

// Checks one record both ways: ENCRYPT sections map plaintext to ciphertext,
// DECRYPT sections the reverse.
template <class Fn>
int check_file(const std::string& file, const std::vector<kvtest::vector_record>& recs, Fn&& crypt) {
    // Counts the records run, whether or not they matched, so that the caller can tell a file that
    // yielded nothing from one that passed.
    int n = 0;
    for (auto& r : recs) {
        // A record without a PLAINTEXT field is left out of the count as well as the check.
        if (!r.has("PLAINTEXT")) continue;
        // Any section name other than ENCRYPT is run as decryption.
        bool enc = r.section == "ENCRYPT";
        auto in = r.hex(enc ? "PLAINTEXT" : "CIPHERTEXT");
        auto want = r.get(enc ? "CIPHERTEXT" : "PLAINTEXT");
        // crypt receives the input by value and returns the result. A mismatch is reported with
        // the record's position and the loop goes on, so one run shows every failing record.
        EXPECT_TRUE(kvtest::same_key(to_hex(crypt(r, in, enc)), want)) << r.where(file);
        n++;
    }
    return n;
}

// Each kind is joined with the mode and the key size to form a file name, for example
// "ECBGFSbox128.rsp"; that makes 15 files for each mode.
const char* const aes_kinds[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};

// The fixture forces the portable or the accelerated path in SetUp and lifts the force in
// TearDown, so each TEST_P on it runs once per path with no path code of its own.
class AesVectors : public kvtest::on_paths<kvtest::accel_kind::aes> {};

TEST_P(AesVectors, Ecb) {
    for (const char* kind : aes_kinds) {
        for (int bits : {128, 192, 256}) {
            std::string file = "ciphers/AES/ECB/ECB" + std::string(kind) + std::to_string(bits) + ".rsp";
            KV_LOAD_VECTORS_OR_SKIP(recs, file);
            int n = check_file(file, recs, [](auto& r, bytes data, bool enc) {
                auto key = r.hex("KEY");
                aes_ctx ctx;
                aes_setup(ctx, 16, key.data(), int(key.size()));
                // ECB has no chaining, so a message of several blocks is just the block function
                // applied to each 16 bytes in place.
                for (size_t off = 0; off < data.size(); off += 16)
                    (enc ? aes_encrypt_block : aes_decrypt_block)(ctx, data.data() + off);
                aes_free(ctx);
                return data;
            });
            // Without this, a file whose records were all passed over would count as a success.
            EXPECT_GT(n, 0) << file;
        }
    }
}

TEST_P(AesVectors, CbcThroughTheRecords) {
    for (const char* kind : aes_kinds) {
        for (int bits : {128, 192, 256}) {
            std::string file = "ciphers/AES/CBC/CBC" + std::string(kind) + std::to_string(bits) + ".rsp";
            KV_LOAD_VECTORS_OR_SKIP(recs, file);
            int n = check_file(file, recs, [](auto& r, bytes data, bool enc) {
                // The record is chosen by the length of the key in the vector, not by the bits in
                // the file name.
                auto key = r.hex("KEY");
                return run(*aes_cbc_for(key.size()), key, r.hex("IV"), data, enc);
            });
            EXPECT_GT(n, 0) << file;
        }
    }
}

// RFC 3686 counter blocks are whole 16-byte counters, as SDCTR uses them; the
// 36-byte message is padded to whole blocks and compared on its length.
TEST_P(AesVectors, CtrRfc3686ThroughTheRecords) {
    for (int bits : {128, 192, 256}) {
        std::string file = "ciphers/AES/CTR/aes-" + std::to_string(bits) + "-ctr.txt";
        KV_LOAD_VECTORS_OR_SKIP(recs, file);
        int n = check_file(file, recs, [](auto& r, bytes data, bool enc) {
            auto key = r.hex("KEY");
            size_t len = data.size();
            // Rounds up to a multiple of 16: for 36 bytes, 51 with the low four bits cleared is
            // 48, so 12 zero bytes are added; 16 and 32 stay as they are. The padding cannot
            // disturb the first 36 bytes, because CTR only XORs each byte with its own key stream
            // byte.
            data.resize((len + 15) & ~size_t(15));
            auto out = run(*aes_ctr_for(key.size()), key, r.hex("IV"), data, enc);
            // Drops the encrypted padding, which the expected text does not contain.
            out.resize(len);
            return out;
        });
        EXPECT_EQ(n, 3) << file;
    }
}

KV_INSTANTIATE_ON_PATHS(AesVectors);

// The TCBC known-answer files use one key for all three ("KEYs"): they are
// the classic single-DES tests, so they also check "des-cbc".
TEST(TripleDesVectors, TcbcFiles) {
    const char* files[] = {"TCBCinvperm", "TCBCpermop", "TCBCsubtab", "TCBCvarkey",
                           "TCBCvartext", "TCBCMMT1", "TCBCMMT2", "TCBCMMT3"};
    // Captured by reference below, so it adds up over all the files the records that were also run
    // through single DES.
    int single = 0;
    for (const char* f : files) {
        std::string file = std::string("ciphers/3DES/CBC/") + f + ".rsp";
        KV_LOAD_VECTORS_OR_SKIP(recs, file);
        int n = check_file(file, recs, [&single](auto& r, bytes data, bool enc) {
            // Either way the result is the 24 bytes ssh_3des_cbc reads, in the order first,
            // second, third key.
            bytes key = r.has("KEYs") ? cat(r.hex("KEYs"), r.hex("KEYs"), r.hex("KEYs"))
                                      : cat(r.hex("KEY1"), r.hex("KEY2"), r.hex("KEY3"));
            auto iv = r.hex("IV");
            auto out = run(ssh_3des_cbc, key, iv, data, enc);
            // The PEM functions take the raw key and IV and work in place, so they get a copy of
            // the same input and must agree with the record.
            bytes pem(data);
            (enc ? des3_encrypt_pem : des3_decrypt_pem)(key.data(), iv.data(), pem.data(), pem.size());
            EXPECT_EQ(pem, out) << "PEM form, " << r.where("");
            if (r.has("KEYs")) {
                // With three equal keys the middle DES step undoes the first and leaves one DES
                // operation. ssh_des_cbc needs just 8 key bytes, and every third of this key is
                // the same.
                EXPECT_EQ(run(ssh_des_cbc, key, iv, data, enc), out) << "single DES, " << r.where("");
                single++;
            }
            return out;
        });
        EXPECT_GT(n, 0) << file;
    }
    // Guards the branch above: if no record were recognised as having KEYs, the single-DES
    // comparison would silently not run.
    EXPECT_GT(single, 400);
}

TEST(BlowfishVectors, EcbAndCbc) {
    {
        // The inner scope lets file and recs be declared again for the CBC part.
        const std::string file = "ciphers/Blowfish/bf-ecb.txt";
        KV_LOAD_VECTORS_OR_SKIP(recs, file);
        int n = check_file(file, recs, [](auto& r, bytes data, bool enc) {
            auto key = r.hex("KEY");
            blowfish_ctx ctx;
            // Set up directly with the vector's own key length, whereas run would pad a short key
            // with zeros and so change it.
            blowfish_setkey(ctx, key.data(), key.size());
            (enc ? blowfish_encrypt_block : blowfish_decrypt_block)(ctx, data.data());
            return data;
        });
        EXPECT_GE(n, 50);
    }
    const std::string file = "ciphers/Blowfish/bf-cbc.txt";
    KV_LOAD_VECTORS_OR_SKIP(recs, file);
    int n = check_file(file, recs, [](auto& r, bytes data, bool enc) {
        bytes out = run(ssh_blowfish_cbc, r.hex("KEY"), r.hex("IV"), data, enc);
        // The output goes back through the opposite direction in a fresh context with the same IV,
        // and must return the input.
        EXPECT_EQ(run(ssh_blowfish_cbc, r.hex("KEY"), r.hex("IV"), out, !enc), data);
        return out;
    });
    EXPECT_EQ(n, 1);
}

// RFC 6229 lists key stream at several offsets; the SSH records start at 1536.
TEST(ArcfourVectors, Rfc6229) {
    int records = 0;
    for (int bits : {40, 56, 64, 80, 128, 192, 256}) {
        std::string file = "ciphers/ARC4/rfc-6229-" + std::to_string(bits) + ".txt";
        KV_LOAD_VECTORS_OR_SKIP(recs, file);
        for (auto& r : recs) {
            auto key = r.hex("KEY");
            size_t off = size_t(r.num("OFFSET"));
            // Encrypting zeros leaves the bare key stream. The cipher cannot seek, so everything
            // up to the offset is generated too: for offset 1536 that is 1552 bytes, of which the
            // last 16 are compared.
            bytes stream(off + 16, 0);
            arcfour_ctx ctx;
            arcfour_setkey(ctx, key.data(), key.size());
            arcfour_block(ctx, stream.data(), stream.size());
            EXPECT_EQ(to_hex(stream.data() + off, 16), r.get("CIPHERTEXT")) << r.where(file);
            // Of the key sizes listed, just 128 and 256 bits have an SSH record; the others test
            // the plain cipher alone.
            const cipher_alg* rec = bits == 128 ? &ssh_arcfour128 : bits == 256 ? &ssh_arcfour256 : nullptr;
            if (rec && off == 1536) {
                // The record discards the first 1536 bytes of key stream when it is keyed, so its
                // first 16 bytes of output must equal the plain stream at that offset.
                EXPECT_EQ(to_hex(run(*rec, key, {}, bytes(16), true)), r.get("CIPHERTEXT")) << r.where(file);
                records++;
            }
        }
    }
    // Proves the record comparison really ran, since it depends on both the key size and the
    // offset found in the files.
    EXPECT_EQ(records, 4);
}

// Walks the families in a fixed order and each list in its own order; the Table test matches the
// result row by row, so the order here must follow its rows.
std::vector<const cipher_alg*> all_records() {
    std::vector<const cipher_alg*> v;
    for (const cipher_family* f : {&ssh2_aes, &ssh2_blowfish, &ssh2_3des, &ssh2_des, &ssh2_arcfour})
        for (int i = 0; i < f->count; i++) v.push_back(f->list[i]);
    return v;
}

// 32 bytes is the longest key any record takes; shorter-keyed records use the front of it. The
// bytes run 1, 8, 15 up to 218, all different, so a mix-up of key bytes would show.
const bytes key_material = [] { bytes k(32); for (size_t i = 0; i < 32; i++) k[i] = uint8_t(i * 7 + 1); return k; }();
const bytes iv_material = [] { bytes k(16); for (size_t i = 0; i < 16; i++) k[i] = uint8_t(0xf0 - i); return k; }();

// The mode rules on both AES paths (the other records run twice alike).
class CipherModes : public kvtest::on_paths<kvtest::accel_kind::aes> {};

// The packet layer encrypts a packet in pieces: the IV or counter has to
// carry over so that pieces give the same stream as one call.
TEST_P(CipherModes, PiecesGiveTheSameStreamAsOneCall) {
    // 96 bytes is a whole number of both 16-byte and 8-byte blocks, but not of the 5-byte pieces
    // used for stream ciphers.
    bytes plain(96);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i * 13);
    for (const cipher_alg* c : all_records()) {
        bytes whole = run(*c, key_material, iv_material, plain, true);
        // Rules out a record that leaves the data alone, which would pass both comparisons below.
        EXPECT_NE(whole, plain) << c->name;
        void* ctx = c->new_context();
        c->setkey(ctx, key_material.data());
        c->setiv(ctx, iv_material.data());
        bytes pieces(plain);
        // Block ciphers go one block at a time, giving 6 or 12 pieces. Stream ciphers, with
        // blksize 1, go 5 bytes at a time: 19 full pieces and a last one of 1 byte, which the min
        // below allows for.
        size_t step = size_t(c->blksize == 1 ? 5 : c->blksize);
        for (size_t off = 0; off < pieces.size(); off += step)
            c->encrypt(ctx, pieces.data() + off, std::min(step, pieces.size() - off));
        c->free_context(ctx);
        EXPECT_EQ(pieces, whole) << c->name;
        EXPECT_EQ(run(*c, key_material, iv_material, whole, false), plain) << c->name;
    }
}

// Counter of all ones: the second block uses counter zero (and the carry
// crosses every word on the way).
TEST_P(CipherModes, SdctrCounterWrapsToZero) {
    struct { const cipher_alg* rec; } cases[] = {{&ssh_aes256_ctr}, {&ssh_aes128_ctr},
                                                 {&ssh_blowfish_ctr}, {&ssh_3des_ctr}};
    for (auto& c : cases) {
        size_t b = size_t(c.rec->blksize);
        bytes ones(b, 0xff), zero(b, 0);
        // The plaintext is all zeros, so the output is the encrypted counters themselves: block
        // one for ff..ff, block two for whatever the increment made of it.
        bytes two = run(*c.rec, key_material, ones, bytes(2 * b), true);
        bytes at_zero = run(*c.rec, key_material, zero, bytes(b), true);
        bytes at_ones = run(*c.rec, key_material, ones, bytes(b), true);
        EXPECT_EQ(bytes(two.begin(), two.begin() + long(b)), at_ones) << c.rec->name;
        EXPECT_EQ(bytes(two.begin() + long(b), two.end()), at_zero) << c.rec->name;
        // Carry out of the low word only: 00..00 ff ff ff ff -> 00..01 00 00 00 00.
        bytes low(b, 0), next(b, 0);
        // The counter is big-endian, so its low word is the last four bytes, and the carry lands
        // on the byte just before them: index 3 in an 8-byte block, index 11 in a 16-byte one.
        std::fill(low.end() - 4, low.end(), 0xff);
        next[b - 5] = 1;
        two = run(*c.rec, key_material, low, bytes(2 * b), true);
        EXPECT_EQ(bytes(two.begin() + long(b), two.end()), run(*c.rec, key_material, next, bytes(b), true))
            << c.rec->name;
    }
}

TEST(CipherRecords, TripleDesWithEqualKeysIsSingleDes) {
    bytes k8(key_material.begin(), key_material.begin() + 8);
    // Five 8-byte blocks, so the chaining between blocks has to agree as well as the cipher
    // itself.
    bytes plain(40, 0x5a);
    EXPECT_EQ(run(ssh_3des_cbc, cat(k8, k8, k8), iv_material, plain, true),
              run(ssh_des_cbc, k8, iv_material, plain, true));
}

TEST_P(CipherModes, KeyBlobUsesAZeroIvEveryCall) {
    bytes plain(48);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i);
    bytes a(plain), b(plain);
    aes256_encrypt_key_blob(key_material.data(), a.data(), a.size());
    aes256_encrypt_key_blob(key_material.data(), b.data(), b.size());
    // Equal results show that the first call left no chaining state behind for the second; the
    // comparison with the CBC record then shows that the starting IV is zero.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, run(ssh_aes256_cbc, key_material, bytes(16), plain, true));
    aes256_decrypt_key_blob(key_material.data(), a.data(), a.size());
    EXPECT_EQ(a, plain);
}

KV_INSTANTIATE_ON_PATHS(CipherModes);

TEST(CipherRecords, Table) {
    // keylen is in bits and keybytes in bytes, and they need not match: DES keys carry a parity
    // bit in each byte, so 8 bytes count as 56 bits and 24 bytes as 168. In the rows, flags is 1
    // for the CBC records and 0 for the others.
    struct row { const cipher_alg* c; const char* name; int blksize, keylen; uint32_t flags; const char* display; int keybytes; };
    const row rows[] = {
        {&ssh_aes256_ctr, "aes256-ctr", 16, 256, 0, "AES-256 SDCTR", 32},
        {&ssh_aes256_cbc, "aes256-cbc", 16, 256, 1, "AES-256 CBC", 32},
        {&ssh_rijndael_lysator, "rijndael-cbc@lysator.liu.se", 16, 256, 1, "AES-256 CBC", 32},
        {&ssh_aes192_ctr, "aes192-ctr", 16, 192, 0, "AES-192 SDCTR", 24},
        {&ssh_aes192_cbc, "aes192-cbc", 16, 192, 1, "AES-192 CBC", 24},
        {&ssh_aes128_ctr, "aes128-ctr", 16, 128, 0, "AES-128 SDCTR", 16},
        {&ssh_aes128_cbc, "aes128-cbc", 16, 128, 1, "AES-128 CBC", 16},
        {&ssh_blowfish_ctr, "blowfish-ctr", 8, 256, 0, "Blowfish-256 SDCTR", 32},
        {&ssh_blowfish_cbc, "blowfish-cbc", 8, 128, 1, "Blowfish-128 CBC", 16},
        {&ssh_3des_ctr, "3des-ctr", 8, 168, 0, "triple-DES SDCTR", 24},
        {&ssh_3des_cbc, "3des-cbc", 8, 168, 1, "triple-DES CBC", 24},
        {&ssh_des_cbc, "des-cbc", 8, 56, 1, "single-DES CBC", 8},
        {&ssh_des_sshcom_cbc, "des-cbc@ssh.com", 8, 56, 1, "single-DES CBC", 8},
        {&ssh_arcfour256, "arcfour256", 1, 256, 0, "Arcfour-256", 32},
        {&ssh_arcfour128, "arcfour128", 1, 128, 0, "Arcfour-128", 16},
    };
    auto recs = all_records();
    // Must stop the test on a mismatch, because the loop indexes rows by the position in recs.
    ASSERT_EQ(recs.size(), std::size(rows));
    for (size_t i = 0; i < recs.size(); i++) {
        const row& r = rows[i];
        // Compares addresses, so two records alike in all but name, such as the two des-cbc ones,
        // cannot stand in for each other.
        EXPECT_EQ(recs[i], r.c) << "family order at " << i;
        EXPECT_STREQ(r.c->name, r.name);
        EXPECT_EQ(r.c->blksize, r.blksize) << r.name;
        EXPECT_EQ(r.c->keylen, r.keylen) << r.name;
        EXPECT_EQ(r.c->flags, r.flags) << r.name;
        EXPECT_STREQ(r.c->display_name, r.display);
        EXPECT_EQ(r.c->keybytes, r.keybytes) << r.name;
    }
}

// A caller passing a partial block is a bug; the routine names itself and stops.
TEST(CipherPreconditions, PartialBlocksAndBadKeySizesAbort) {
    // Makes each death test start the test program afresh for its child process instead of just
    // forking, which stays reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t buf[64] = {};
    aes_ctx a;
    // A valid setup first, so that the aborts below come from the length checks and not from an
    // unready context.
    aes_setup(a, 16, key_material.data(), 32);
    // The call runs in a child process, so the abort leaves buf and the context here unchanged for
    // the next check. The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(aes_encrypt_cbc(buf, 15, a), "aes_encrypt_cbc: assertion \"\\(len & 15\\) == 0\"");
    EXPECT_DEATH(aes_decrypt_cbc(buf, 17, a), "aes_decrypt_cbc");
    EXPECT_DEATH(aes_sdctr(buf, 8, a), "aes_sdctr");
    EXPECT_DEATH(aes_setup(a, 16, key_material.data(), 20), "keylen == 16 \\|\\| keylen == 24 \\|\\| keylen == 32");
    des_ctx d[3];
    // The three-key routines take all three schedules. The same key in each is enough, as just the
    // length is at fault.
    for (auto& c : d) des_setkey(c, key_material.data());
    EXPECT_DEATH(des_cbc_encrypt(buf, 7, d[0]), "des_cbc_encrypt: assertion \"\\(len & 7\\) == 0\"");
    EXPECT_DEATH(des_cbc3_decrypt(buf, 12, d), "des_cbc3_decrypt");
    EXPECT_DEATH(des_sdctr3(buf, 4, d), "des_sdctr3");
    blowfish_ctx b;
    blowfish_setkey(b, key_material.data(), 16);
    EXPECT_DEATH(blowfish_msb_sdctr(buf, 9, b), "blowfish_msb_sdctr");
    EXPECT_DEATH(blowfish_lsb_decrypt_cbc(buf, 3, b), "blowfish_lsb_decrypt_cbc");
    arcfour_ctx r;
    // One byte over the 256 that the key setup accepts.
    bytes big(257, 1);
    EXPECT_DEATH(arcfour_setkey(r, big.data(), big.size()), "arcfour_setkey: assertion \"keybytes <= 256\"");
}

}  // namespace
