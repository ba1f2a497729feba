// The plug-in as kv drives it, against a real sshd on 127.0.0.1: set-up time
// to a listed root (CreateResource, open the root, List it), then a 64 MiB
// sequential Write and Read through the plug-in table in 1 MiB host calls.
// Then the cipher and MAC the connection negotiated (read back from the
// diagnostic log) run alone in memory over 32 KiB packets, the ceiling the
// transfers are held against.
//
// bench/ssh_transfer.sh starts the server and calls this program:
//   bench_ssh_transfer PLUGIN PORT KEYFILE DIR [SERVER-PID]
// with RMTS_LOG and HOME (its known-hosts file) set. DIR is served as the
// default directory and holds the 64 MiB source "src.bin"; the program writes
// "ours.bin" beside it. With the listening server's pid it also prints the
// CPU share of its session processes. Output lines are "key value..." for the script.
// Without arguments (as `./run bench` starts every program) it says so and
// exits 0.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/cpu_accel.h"
#include "crypto/mac.h"
#include "host/host.h"

namespace {

// kv's read and write size; KV_BENCH_CALL_KIB changes it to show what the
// wait for each call's last reply costs.
uint32_t host_call = 1u << 20;
constexpr size_t packet = 32768;
constexpr int rounds = 5;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string slurp(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
    char buf[1 << 16];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

// CPU seconds of this process, user and system.
double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every process below pid (the server's sessions), from
// /proc/*/stat: fields after the command name are state, ppid, ... utime
// (14th field), stime (15th).
double descendants_cpu_s(long pid) {
    if (pid <= 0) return 0;
    std::map<long, std::pair<long, double>> procs;  // pid -> (ppid, seconds)
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        if (!end || *end || p <= 0) continue;
        std::string st = slurp("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = st.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        long ppid;
        unsigned long long utime, stime;
        if (sscanf(st.c_str() + close + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &ppid,
                   &utime, &stime) == 4)
            procs[p] = {ppid, double(utime + stime) / double(sysconf(_SC_CLK_TCK))};
    }
    closedir(d);
    double total = 0;
    for (auto& [p, info] : procs) {
        long up = info.first;
        for (int depth = 0; depth < 16 && up > 1 && up != pid; depth++) {
            auto it = procs.find(up);
            up = it == procs.end() ? 0 : it->second.first;
        }
        if (up == pid && p != pid) total += info.second;
    }
    return total;
}

// The machine is shared: the fastest round is the least disturbed one.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct session {
    kv_plugin_table* t = nullptr;
    kv_handle params = 0;
    kv_handle res = 0;
    std::unique_ptr<kv::host::host_object> root;

    ~session() {
        if (root) kv::host::release_object(res, root.get());
        if (res) t->g2->DestroyResource(res);
        if (params) kv::host::drop_parameter_set(params);
    }
};

// CreateResource, the root, and one List of it, as kv mounts and `ls` runs.
bool set_up(session& s, const std::string& port, const std::string& keyfile, const std::string& dir) {
    s.t = kv::host::plugin_table();
    s.params = kv::host::new_parameter_set("root@127.0.0.1:" + port);
    uint32_t rc = s.t->g1->ParseMountString(s.params);
    kv::host::set_parameter(s.params, "keyfile", keyfile);
    kv::host::set_parameter(s.params, "defaultdir", dir);
    if (rc == KV_OK) rc = s.t->g2->CreateResource(s.params, &s.res);
    kv_object_result r{};
    uint8_t found = 0;
    char name[4096] = "";
    kv_attributes a{};
    if (rc == KV_OK) rc = s.t->g4->Lookup(s.res, nullptr, "", &r, name, &found, &a);
    if (rc != KV_OK) {
        fprintf(stderr, "bench_ssh_transfer: no root (result %u)\n", rc);
        return false;
    }
    s.root = kv::host::adopt_object(s.res, r, {});
    size_t entries = 0;
    auto count = [](uintptr_t ctx, const kv_attributes*, const char*) { ++*reinterpret_cast<size_t*>(ctx); };
    rc = s.t->g4->List(s.res, &s.root->cell, "*", count, reinterpret_cast<uintptr_t>(&entries));
    if (rc != KV_OK || entries == 0) {
        fprintf(stderr, "bench_ssh_transfer: List of the root failed (result %u, %zu entries)\n", rc, entries);
        return false;
    }
    return true;
}

// Closes and releases the file; the seconds since t0 (Close included, as it
// waits for the last replies), or -1 when rc is not the expected end.
double finish(session& s, kv::host::host_object* f, double t0, uint32_t rc, uint32_t expected, const char* what) {
    uint32_t closed = s.t->g5->Close(s.res, &f->cell);
    double t = now_s() - t0;
    kv::host::release_object(s.res, f);
    if (rc != expected || closed != KV_OK) {
        fprintf(stderr, "bench_ssh_transfer: %s failed (result %u, Close %u)\n", what, rc, closed);
        return -1;
    }
    return t;
}

// Creates name in the root and writes data in host calls.
double write_file(session& s, const std::string& name, const std::string& data) {
    kv_object_result r{};
    double t0 = now_s();
    uint32_t rc = s.t->g4->CreateFile(s.res, &s.root->cell, name.c_str(), 0, 0, 0x02, 0, 0, &r);
    if (rc != KV_OK) return -1;
    auto f = kv::host::adopt_object(s.res, r, {name});
    for (size_t off = 0; off < data.size() && rc == KV_OK; off += host_call) {
        uint32_t n = uint32_t(std::min<size_t>(host_call, data.size() - off)), count = 0;
        rc = s.t->g5->Write(s.res, &f->cell, uint32_t(off), uint32_t(uint64_t(off) >> 32), data.data() + off, n,
                            &count);
        if (rc == KV_OK && count != n) rc = KV_FAILURE;
    }
    return finish(s, f.get(), t0, rc, KV_OK, "Write");
}

// Looks name up in the root, opens it and reads it to the end into out.
double read_file(session& s, const std::string& name, std::string& out) {
    kv_object_result r{};
    uint8_t found = 0;
    char buf[4096] = "";
    kv_attributes a{};
    double t0 = now_s();
    uint32_t rc = s.t->g4->Lookup(s.res, &s.root->cell, name.c_str(), &r, buf, &found, &a);
    if (rc != KV_OK) return -1;
    auto f = kv::host::adopt_object(s.res, r, {name});
    rc = s.t->g5->Open(s.res, &f->cell, 0);
    out.clear();
    std::vector<char> chunk(host_call);
    for (uint64_t off = 0; rc == KV_OK;) {
        uint32_t count = 0;
        rc = s.t->g5->Read(s.res, &f->cell, uint32_t(off), uint32_t(off >> 32), chunk.data(), host_call, &count);
        if (rc == KV_END_OF_FILE || (rc == KV_OK && count == 0)) {
            rc = KV_END_OF_FILE;
            break;
        }
        out.append(chunk.data(), count);
        off += count;
    }
    return finish(s, f.get(), t0, rc, KV_END_OF_FILE, "Read");
}

// The display name after "Initialised " on the last line of the log that
// ends in the given suffix, or "".
std::string initialised(const std::string& log, const std::string& suffix) {
    std::string found;
    const std::string head = "Initialised ";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            found = line.substr(0, line.size() - suffix.size());
    }
    return found;
}

const kv::cipher_alg* cipher_named(const std::string& display) {
    for (const kv::cipher_family* f : {&kv::ssh2_aes, &kv::ssh2_blowfish, &kv::ssh2_3des, &kv::ssh2_des, &kv::ssh2_arcfour})
        for (int i = 0; i < f->count; i++)
            if (display == f->list[i]->display_name) return f->list[i];
    return nullptr;
}

const kv::mac_alg* mac_named(const std::string& display) {
    for (const kv::mac_alg* m : {&kv::ssh_hmac_sha2_256, &kv::ssh_hmac_sha2_512, &kv::ssh_hmac_sha1, &kv::ssh_hmac_sha1_96,
                                 &kv::ssh_hmac_md5, &kv::ssh_hmac_sha1_buggy, &kv::ssh_hmac_sha1_96_buggy})
        if (display == m->display_name) return m;
    return nullptr;
}

// Seconds for the client's side of sending (encrypt + MAC) or receiving
// (verify + decrypt) total bytes in 32 KiB packets.
double crypto_time(const kv::cipher_alg* c, const kv::mac_alg* m, size_t total, bool sending) {
    std::vector<uint8_t> key(64), buf(packet + 64);
    for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 37 + 1);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(i * 131 + 7);
    void* cc = c->new_context();
    void* mc = m->new_context();
    c->setkey(cc, key.data());
    c->setiv(cc, key.data() + 32);
    m->setkey(mc, key.data());
    m->generate(mc, buf.data(), packet, 0);
    int good = 0;
    double t0 = now_s();
    for (size_t done = 0; done < total; done += packet) {
        uint32_t seq = uint32_t(done / packet);
        if (sending) {
            m->generate(mc, buf.data(), packet, seq);
            c->encrypt(cc, buf.data(), packet);
        } else {
            c->decrypt(cc, buf.data(), packet);
            good += m->verify(mc, buf.data(), packet, seq);
        }
    }
    double t = now_s() - t0;
    if (good < 0) printf("unreachable\n");  // keeps verify's result alive
    c->free_context(cc);
    m->free_context(mc);
    return t;
}

int run(const std::string& plugin, const std::string& port, const std::string& keyfile, const std::string& dir,
        long server) {
    kv::host::loaded_module module;
    std::string error;
    if (kv::host::load_plugin_library(plugin, &module, &error) != KV_OK) {
        fprintf(stderr, "bench_ssh_transfer: cannot load %s: %s\n", plugin.c_str(), error.c_str());
        return 1;
    }
    if (const char* kib = getenv("KV_BENCH_CALL_KIB")) {
        long v = atol(kib);
        if (v < 32 || v > 65536) {
            fprintf(stderr, "bench_ssh_transfer: KV_BENCH_CALL_KIB must be 32..65536\n");
            return 1;
        }
        host_call = uint32_t(v) << 10;
    }
    const char* log_path = getenv("RMTS_LOG");
    std::string source = slurp(dir + "/src.bin");
    if (source.empty() || !log_path) {
        fprintf(stderr, "bench_ssh_transfer: needs %s/src.bin and RMTS_LOG\n", dir.c_str());
        return 1;
    }
    std::vector<double> setups, writes, reads, write_cpu, read_cpu, server_write_cpu, server_read_cpu;
    std::string back;
    for (int i = 0; i < rounds; i++) {
        session s;
        double t0 = now_s();
        if (!set_up(s, port, keyfile, dir)) return 1;
        setups.push_back(now_s() - t0);
        double c0 = cpu_s(), s0 = descendants_cpu_s(server);
        writes.push_back(write_file(s, "ours.bin", source));
        if (writes.back() < 0) return 1;
        write_cpu.push_back((cpu_s() - c0) / writes.back());
        server_write_cpu.push_back((descendants_cpu_s(server) - s0) / writes.back());
        if (slurp(dir + "/ours.bin") != source) {
            fprintf(stderr, "bench_ssh_transfer: the written file differs from the source\n");
            return 1;
        }
        c0 = cpu_s();
        s0 = descendants_cpu_s(server);
        reads.push_back(read_file(s, "src.bin", back));
        if (reads.back() < 0) return 1;
        read_cpu.push_back((cpu_s() - c0) / reads.back());
        server_read_cpu.push_back((descendants_cpu_s(server) - s0) / reads.back());
        if (back != source) {
            fprintf(stderr, "bench_ssh_transfer: the data read differs from the source\n");
            return 1;
        }
    }
    std::string log = slurp(log_path);
    std::string cname = initialised(log, " client->server encryption");
    std::string mname = initialised(log, " client->server MAC algorithm");
    const kv::cipher_alg* c = cipher_named(cname);
    const kv::mac_alg* m = mac_named(mname);
    if (!c || !m) {
        fprintf(stderr, "bench_ssh_transfer: no known cipher and MAC in the log ('%s', '%s')\n", cname.c_str(),
                mname.c_str());
        return 1;
    }
    std::vector<double> enc, dec;
    for (int i = 0; i < rounds; i++) {
        enc.push_back(crypto_time(c, m, source.size(), true));
        dec.push_back(crypto_time(c, m, source.size(), false));
    }
    double mb = double(source.size()) / 1e6;
    printf("negotiated %s %s %s + %s\n", c->name, m->name, c->display_name, m->display_name);
    kv::crypto_accel paths = kv::crypto_accel_active();
    printf("paths AES-%s,SHA-%s\n", paths.aes ? "NI" : "portable", paths.sha ? "NI" : "portable");
    printf("call_kib %u\n", host_call >> 10);
    printf("setup_s %.3f\n", fastest(setups));
    printf("write_mbs %.1f\n", mb / fastest(writes));
    printf("read_mbs %.1f\n", mb / fastest(reads));
    printf("write_cpu %.2f\n", median(write_cpu));
    printf("read_cpu %.2f\n", median(read_cpu));
    if (server > 0) {
        printf("server_write_cpu %.2f\n", median(server_write_cpu));
        printf("server_read_cpu %.2f\n", median(server_read_cpu));
    }
    printf("crypto_send_mbs %.1f\n", mb / fastest(enc));
    printf("crypto_receive_mbs %.1f\n", mb / fastest(dec));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        printf("bench_ssh_transfer: needs a server; bench/ssh_transfer.sh runs it\n");
        return argc == 1 ? 0 : 2;
    }
    return run(argv[1], argv[2], argv[3], argv[4], argc == 6 ? atol(argv[5]) : 0);
}
