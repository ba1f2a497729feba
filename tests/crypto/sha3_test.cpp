// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 against NIST's CAVP files (as
// Debian's python3-cryptography-vectors ships them): short and long
// messages, and SHAKE's variable output lengths.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crypto/sha3.h"

namespace {

// Each vector file is paired with a digest function built by sponge, and run_file feeds its
// records through that function and compares the bytes. Parsing keeps the latest length and
// message, and the expected digest line triggers the check. run_file returns the number of cases
// checked, or -1 when the file can't be opened. The test turns -1 into a skip and a suspiciously
// low count into a failure.
const std::string vectors = "/usr/lib/python3/dist-packages/cryptography_vectors/hashes/";

// Pairs of digits become bytes; a lone last digit is dropped and an empty string gives no bytes.
// std::stoi throws if a pair does not start like a hex number.
std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

using digest_fn = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& msg, size_t outlen)>;

// Runs every case of a .rsp file; returns how many were checked.
int run_file(const std::string& path, const digest_fn& digest) {
    std::ifstream in(path);
    if (!in) return -1;
    std::string line, msg;
    // -1 means no Len line has been seen since the last checked case; the message then keeps the
    // length its hex digits give.
    long bits = -1;
    size_t outbits = 0;
    int n = 0;
    // Skips the equals sign and the space after it: "Len = 16" has '=' at index 4, so the value
    // starts at index 6.
    auto value = [](const std::string& l) { return l.substr(l.find('=') + 2); };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Len = ", 0) == 0) bits = std::stol(value(line));
        else if (line.rfind("Outputlen = ", 0) == 0) outbits = std::stoul(value(line));
        else if (line.rfind("Msg = ", 0) == 0) msg = value(line);
        else if (line.rfind("MD = ", 0) == 0 || line.rfind("Output = ", 0) == 0) {
            std::vector<uint8_t> want = unhex(value(line)), m = unhex(msg);
            // With Len = 0 and a message written as "00", this cuts the one decoded byte away, so
            // the empty message is hashed.
            if (bits >= 0) m.resize(size_t(bits) / 8);
            if (bits >= 0 && bits % 8) continue;  // bit-oriented cases
            // A bracketed "[Outputlen = 128]" header does not match the prefix test, so the length
            // of the expected digest is used. A plain "Outputlen = 1120" line asks for 140 bytes.
            EXPECT_EQ(digest(m, outbits ? outbits / 8 : want.size()), want) << path << " case " << n;
            n++;
            bits = -1;
        }
    }
    return n;
}

digest_fn sponge(size_t rate, bool shake, int which) {
    // Captured by value, because the closure outlives this call and its parameters.
    return [=](const std::vector<uint8_t>& m, size_t outlen) {
        std::vector<uint8_t> out(outlen);
        if (!shake && which == 256) kv::sha3_256(m.data(), m.size(), out.data());
        else if (!shake) kv::sha3_512(m.data(), m.size(), out.data());
        else {
            // In two squeezes, so a block edge falls inside the output.
            kv::keccak_sponge s;
            kv::keccak_init(s, rate, 0x1f);
            // Split absorbing must equal one call: 5 bytes go in as 2 and 3, and an empty message
            // as two empty calls.
            kv::keccak_absorb(s, m.data(), m.size() / 2);
            kv::keccak_absorb(s, m.data() + m.size() / 2, m.size() - m.size() / 2);
            kv::keccak_squeeze(s, out.data(), outlen / 3);
            // Has to continue where the first squeeze stopped: 16 bytes come out as 5 and then 11.
            kv::keccak_squeeze(s, out.data() + outlen / 3, outlen - outlen / 3);
        }
        return out;
    };
}

TEST(Sha3, NistVectors) {
    struct file_case {
        const char* file;
        digest_fn fn;
    } files[] = {
        {"SHA3/SHA3_256ShortMsg.rsp", sponge(136, false, 256)}, {"SHA3/SHA3_256LongMsg.rsp", sponge(136, false, 256)},
        {"SHA3/SHA3_512ShortMsg.rsp", sponge(72, false, 512)},  {"SHA3/SHA3_512LongMsg.rsp", sponge(72, false, 512)},
        {"SHAKE/SHAKE128ShortMsg.rsp", sponge(168, true, 0)},   {"SHAKE/SHAKE128VariableOut.rsp", sponge(168, true, 0)},
        {"SHAKE/SHAKE256ShortMsg.rsp", sponge(136, true, 0)},   {"SHAKE/SHAKE256VariableOut.rsp", sponge(136, true, 0)},
    };
    for (auto& f : files) {
        int n = run_file(vectors + f.file, f.fn);
        if (n < 0) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
        // Without this, a file whose lines match no known prefix would pass with nothing checked.
        EXPECT_GT(n, 10) << f.file;
    }
}

}  // namespace
