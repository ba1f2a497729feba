// UMAC against the test vectors of RFC 4418 Appendix (key "abcdefghijklmnop",
// nonce "bcdefghi"), and the SSH records: the sequence number is the nonce.
#include <gtest/gtest.h>

#include <string>

#include "common/bytes.h"
#include "crypto/mac.h"
#include "crypto/umac.h"
#include "vectors.h"

using namespace kv;

namespace {

// Two layers are checked: the bare UMAC functions against published tags, and the MAC records
// against those same functions. The first test computes an 8-byte and a 16-byte tag for each
// message, keying a new context for each length. The second keys a record and a direct context
// alike, then compares their tags over several sequence numbers. It also checks that verification
// refuses a neighbouring number and a damaged tag.
struct umac_case {
    const char* label;
    std::string (*message)();
    const char* umac64;
    const char* umac128;
};

// n counts repetitions, not bytes: "abc" 500 times is 1500 bytes.
std::string repeat(const char* s, size_t n) {
    std::string m;
    for (size_t i = 0; i < n; i++) m += s;
    return m;
}

// The empty message, one and several NH blocks, and past one L1 chunk (POLY64).
const umac_case rfc4418[] = {
    {"empty", [] { return std::string(); }, "6E155FAD26900BE1", "32FEDB100C79AD58F07FF7643CC60465"},
    {"a_x3", [] { return repeat("a", 3); }, "44B5CB542F220104", "185E4FE905CBA7BD85E4C2DC3D117D8D"},
    {"a_x1024", [] { return repeat("a", 1 << 10); }, "26BF2F5D60118BD9", "7A54ABE04AF82D60FB298C3CBD195BCB"},
    {"a_x32768", [] { return repeat("a", 1 << 15); }, "27F8EF643B0D118D", "7B136BD911E4B734286EF2BE501F2C3C"},
    {"a_x1048576", [] { return repeat("a", 1 << 20); }, "A4477E87E9F55853", "F8ACFA3AC31CFEEA047F7B115B03BEF5"},
    {"abc", [] { return repeat("abc", 1); }, "D4D7B9F6BD4FBFCF", "883C3D4B97A61976FFCF232308CBA5A5"},
    {"abc_x500", [] { return repeat("abc", 500); }, "D4CF26DDEFD5C01A", "8824A260C53C66A36C9260A62CB83AA1"},
};

class Umac : public ::testing::TestWithParam<umac_case> {};

TEST_P(Umac, Rfc4418Appendix) {
    const auto* key = reinterpret_cast<const uint8_t*>("abcdefghijklmnop");
    const auto* nonce = reinterpret_cast<const uint8_t*>("bcdefghi");
    std::string m = GetParam().message();
    for (int taglen : {8, 16}) {
        umac_ctx c;
        umac_setkey(c, key, taglen);
        uint8_t tag[16];
        umac_tag(c, reinterpret_cast<const uint8_t*>(m.data()), m.size(), nonce, tag);
        // The listed tags are in upper case and to_hex writes lower case, so the comparison has to
        // ignore case.
        EXPECT_TRUE(kvtest::same_key(kvtest::to_hex(tag, size_t(taglen)),
                                     taglen == 8 ? GetParam().umac64 : GetParam().umac128))
            << "UMAC-" << taglen * 8;
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Umac, ::testing::ValuesIn(rfc4418),
                         [](const auto& info) { return std::string(info.param.label); });

// The records MAC the packet under the nonce 00 00 00 00 (seq, big-endian),
// never the sequence number as data; verify takes the tag after the packet.
TEST(UmacRecord, SequenceNumberIsTheNonce) {
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = uint8_t(i + 1);
    for (const mac_alg* m : {&ssh_umac64, &ssh_umac128, &ssh_umac64_etm, &ssh_umac128_etm}) {
        umac_ctx direct;
        // The tag length comes from the record, so the direct context computes the same UMAC
        // variant.
        umac_setkey(direct, key, m->len);
        void* ctx = m->new_context();
        m->setkey(ctx, key);
        // For 8-byte tags, nonces 0 and 1 share one AES block and take different halves of it, so
        // neighbours test that choice. The largest value shows that the number is zero-extended to
        // 64 bits.
        for (uint32_t seq : {0u, 1u, 2u, 0xffffffffu}) {
            // The 16 spare bytes hold the longest tag, which generate writes right after the 64
            // packet bytes.
            uint8_t pkt[64 + 16] = {};
            for (int i = 0; i < 64; i++) pkt[i] = uint8_t(i * 5);
            m->generate(ctx, pkt, 64, seq);
            uint8_t nonce[8], want[16];
            put_u64_be(nonce, seq);
            umac_tag(direct, pkt, 64, nonce, want);
            EXPECT_EQ(kvtest::to_hex(pkt + 64, size_t(m->len)), kvtest::to_hex(want, size_t(m->len))) << m->name;
            EXPECT_EQ(m->verify(ctx, pkt, 64, seq), 1) << m->name;
            // Flipping the lowest bit gives the neighbouring nonce: a packet sent as 2 must fail
            // as 3.
            EXPECT_EQ(m->verify(ctx, pkt, 64, seq ^ 1), 0) << m->name;
            // Damages the last tag byte, index 71 for an 8-byte tag and 79 for a 16-byte one, so a
            // comparison that stops early would be noticed.
            pkt[64 + m->len - 1] ^= 1;
            EXPECT_EQ(m->verify(ctx, pkt, 64, seq), 0) << m->name;
        }
        m->free_context(ctx);
    }
}

}  // namespace
