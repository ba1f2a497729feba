// zlib packet compression speed on text, packet by packet as the SSH layer
// calls it. Goals: compression at least 30 MB/s, decompression at least
// 150 MB/s (of output), on our own fixed-code stream and on one the real
// zlib makes with dynamic blocks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/compress.h"

namespace {

using bytes = std::vector<uint8_t>;
// Input bytes per packet. The 1 MiB corpus splits into 1048576 / 32768 = 32 packets, and
// peer_packets() passes the same size to Python, so both streams are cut at the same places.
constexpr size_t packet = 32768;
const kv::comp_alg& z = kv::ssh_zlib;

// Our own sources and docs: about a megabyte of real text.
const bytes& corpus() {
    // Filled on the first call and shared by later ones, so the disk is read once, before a timed
    // loop starts.
    static const bytes text = [] {
        bytes t;
        namespace fs = std::filesystem;
        // Two parent_path() calls lead from bench/bench_zlib.cpp to the directory that holds src
        // and tests. A relative __FILE__ is resolved against the working directory.
        const fs::path root = fs::path(__FILE__).parent_path().parent_path();
        for (const char* dir : {"src", "tests"}) {
            // With ec, a directory that cannot be opened gives an empty range instead of an
            // exception.
            std::error_code ec;
            for (auto& e : fs::recursive_directory_iterator(root / dir, ec)) {
                if (!e.is_regular_file()) continue;
                auto ext = e.path().extension();
                if (ext != ".cpp" && ext != ".h" && ext != ".md" && ext != ".py") continue;
                std::ifstream f(e.path(), std::ios::binary);
                t.insert(t.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            }
        }
        while (t.size() < (1u << 20)) t.insert(t.end(), t.begin(), t.begin() + long(std::min<size_t>(t.size() ? t.size() : 1, 1u << 20)));
        // Cuts the text to exactly 1 MiB, so the work per iteration does not depend on the size of
        // the source tree.
        t.resize(1u << 20);
        return t;
    }();
    return text;
}

std::vector<bytes> our_packets() {
    // One compressor takes the whole text, since a packet may refer back to earlier ones. The
    // packets must therefore be decompressed in this order by a single decompressor.
    void* c = z.new_compressor();
    std::vector<bytes> out;
    const bytes& t = corpus();
    kv::secret_bytes o;
    for (size_t off = 0; off < t.size(); off += packet) {
        z.compress(c, t.data() + off, std::min(packet, t.size() - off), o);
        out.emplace_back(o.begin(), o.end());
    }
    z.free_compressor(c);
    return out;
}

// The real zlib at level 6 with a sync flush per packet; empty without Python.
std::vector<bytes> peer_packets() {
    std::vector<bytes> out;
    const std::string in = "/tmp/kv-bench-zlib-in", outp = "/tmp/kv-bench-zlib-out";
    {
        // The inner scope closes and so flushes the file before Python opens it.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(corpus().data()), std::streamsize(corpus().size()));
    }
    std::string cmd = "/usr/bin/python3 -c \"import zlib,struct,sys\n"
                      "d=open('" + in + "','rb').read(); c=zlib.compressobj(6)\n"
                      "f=open('" + outp + "','wb')\n"
                      "for i in range(0,len(d)," + std::to_string(packet) + "):\n"
                      "  p=c.compress(d[i:i+" + std::to_string(packet) + "])+c.flush(zlib.Z_SYNC_FLUSH)\n"
                      "  f.write(struct.pack('>I',len(p))+p)\n\" 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(outp, std::ios::binary);
        bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (size_t pos = 0; pos + 4 <= all.size();) {
            // The script puts a four-byte big-endian length before each packet: 00 00 01 02 gives
            // n = 258, and the next length then starts at pos + 262.
            size_t n = size_t(all[pos]) << 24 | size_t(all[pos + 1]) << 16 | size_t(all[pos + 2]) << 8 | all[pos + 3];
            out.emplace_back(all.begin() + long(pos + 4), all.begin() + long(pos + 4 + n));
            pos += 4 + n;
        }
    }
    std::remove(in.c_str());
    std::remove(outp.c_str());
    return out;
}

void BM_zlib_compress_text(benchmark::State& state) {
    const bytes& t = corpus();
    kv::secret_bytes out;
    for (auto _ : state) {
        // A new compressor for each pass starts without history, so the passes do equal work.
        // Creating and freeing it is part of the measured time.
        void* c = z.new_compressor();
        for (size_t off = 0; off < t.size(); off += packet) {
            z.compress(c, t.data() + off, std::min(packet, t.size() - off), out);
            benchmark::DoNotOptimize(out.data());
        }
        z.free_compressor(c);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_zlib_compress_text)->Unit(benchmark::kMillisecond);

// The packets must stand for the whole corpus in order: the rate is computed from corpus().size(),
// the output size, not from the compressed bytes.
void decompress_all(benchmark::State& state, const std::vector<bytes>& packets) {
    if (packets.empty()) {
        state.SkipWithError("no stream (python3 missing?)");
        return;
    }
    kv::secret_bytes out;
    for (auto _ : state) {
        void* d = z.new_decompressor();
        for (const auto& p : packets) {
            if (!z.decompress(d, p.data(), p.size(), out)) state.SkipWithError("decompress failed");
            benchmark::DoNotOptimize(out.data());
        }
        z.free_decompressor(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus().size()));
}

void BM_zlib_decompress_ours(benchmark::State& state) {
    // Static, because the benchmark library may call this function several times while it looks
    // for an iteration count.
    static const auto packets = our_packets();
    decompress_all(state, packets);
}
BENCHMARK(BM_zlib_decompress_ours)->Unit(benchmark::kMillisecond);

void BM_zlib_decompress_zlib_level6(benchmark::State& state) {
    static const auto packets = peer_packets();
    decompress_all(state, packets);
}
BENCHMARK(BM_zlib_decompress_zlib_level6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
