// Every registered target over its seed corpus (tests/fuzz/corpus/NAME), the
// crash inputs saved from fuzzing (tests/fuzz/crashes/NAME), and a fixed
// number of mutations of the seeds, so a plain and a sanitizer build check
// what the fuzzer checks without a fuzzing run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "fuzz_registry.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

std::vector<bytes> inputs_in(const fs::path& dir) {
    std::vector<bytes> out;
    if (!fs::is_directory(dir)) return out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// libFuzzer's simplest moves: flip, overwrite with an interesting byte,
// insert, erase, cut short, repeat a piece.
bytes mutate(bytes b, std::mt19937& rng) {
    static const uint8_t interesting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, 0x10, 0x20};
    int moves = 1 + int(rng() % 4);
    for (int m = 0; m < moves; m++) {
        size_t at = b.empty() ? 0 : rng() % b.size();
        switch (rng() % 6) {
        case 0: if (!b.empty()) b[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: if (!b.empty()) b[at] = interesting[rng() % sizeof interesting]; break;
        case 2: b.insert(b.begin() + long(at), uint8_t(rng())); break;
        case 3: if (!b.empty()) b.erase(b.begin() + long(at)); break;
        case 4: b.resize(at); break;
        case 5:
            if (!b.empty()) {
                size_t len = 1 + rng() % std::min<size_t>(b.size() - at, 64);
                bytes piece(b.begin() + long(at), b.begin() + long(at + len));
                b.insert(b.begin() + long(rng() % (b.size() + 1)), piece.begin(), piece.end());
            }
            break;
        }
    }
    return b;
}

const fs::path fuzz_dir = fs::path(KV_SOURCE_DIR) / "tests/fuzz";

class Replay : public ::testing::TestWithParam<kvfuzz::fuzz_target> {};

TEST_P(Replay, SeedsCrashesAndMutations) {
    const kvfuzz::fuzz_target t = GetParam();
    std::vector<bytes> seeds = inputs_in(fuzz_dir / "corpus" / t.name);
    ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
    for (const bytes& b : inputs_in(fuzz_dir / "crashes" / t.name)) t.run(b.data(), b.size());
    for (const bytes& b : seeds) t.run(b.data(), b.size());
    std::mt19937 rng(20261225);
    for (int i = 0; i < 2000; i++) {
        bytes b = mutate(seeds[rng() % seeds.size()], rng);
        t.run(b.data(), b.size());
    }
}

std::string target_name(const ::testing::TestParamInfo<kvfuzz::fuzz_target>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kvfuzz::registry()), target_name);

}  // namespace
