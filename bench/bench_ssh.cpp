// The SSH client against OpenSSH's own sftp client on the same sshd on
// 127.0.0.1: set-up time to a listed root, then a 64 MiB sequential write and
// read in 32768-byte requests. Also prints what the negotiated cipher and MAC
// manage alone in memory, the ceiling for the transfers. Needs root (the test
// login); prints a note and exits 0 otherwise.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "common/ssh_settings.h"
#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "../tests/ssh/peers.h"
#include "../tests/ssh/sftp_mini.h"
#include "../tests/ssh/test_frontend.h"

// Runs the same set-up, 64 MiB write and read through this project's client and through the sftp
// command, both against one sshd started here, and prints times, rates and ratios. main prepares
// the login, directories, key and random source data, then calls ours before theirs; a failure in
// either ends the run with the server's log. Our client logs in with a password and checks the
// bytes it reads back, while sftp uses the key.
void set_popup_context(connection_context* ctx);

namespace {

double now_s() {
    timespec ts;
    // The monotonic clock does not jump when the system time is set, so differences stay valid.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr size_t file_size = 64u << 20;

// AES-256-CTR and HMAC-SHA-256 over 32 KiB packets, in memory.
double crypto_rate() {
    void* c = kv::ssh_aes256_ctr.new_context();
    uint8_t key[64] = {1, 2, 3};
    kv::ssh_aes256_ctr.setkey(c, key);
    kv::ssh_aes256_ctr.setiv(c, key);
    void* m = kv::ssh_hmac_sha2_256.new_context();
    kv::ssh_hmac_sha2_256.setkey(m, key);
    std::string buf(32768 + 64, 'x');
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    double t = now_s();
    for (size_t done = 0; done < file_size; done += 32768) {
        // The MAC is taken over the plaintext and encryption follows, the classic SSH order. The
        // byte offset stands in for the sequence number, as it only has to vary.
        kv::ssh_hmac_sha2_256.generate(m, p, 32768, uint32_t(done));
        kv::ssh_aes256_ctr.encrypt(c, p, 32768);
    }
    double rate = double(file_size) / (now_s() - t) / 1e6;
    kv::ssh_aes256_ctr.free_context(c);
    kv::ssh_hmac_sha2_256.free_context(m);
    return rate;
}

struct times {
    double setup = 0, write = 0, read = 0;
};

bool ours(const server_process& p, const std::string& dir, const std::string& data, times& t) {
    connection_context ctx;
    set_popup_context(&ctx);
    ctx.answers.push_back(test_password);
    ssh_settings s;
    default_settings(s, "127.0.0.1", p.port, test_user);
    double t0 = now_s();
    if (!connect_session(ctx, s)) {
        fprintf(stderr, "%s", ctx.event_log().c_str());
        return false;
    }
    sftp_mini sftp(ctx);
    if (!sftp.init()) return false;
    sftp.list("/");
    t.setup = now_s() - t0;
    t0 = now_s();
    std::string h = sftp.open(dir + "/ours", 2 | 8 | 16);
    // Close is inside the timed span, so the write time includes the server's answer to it.
    if (h.empty() || !sftp.write_all(h, data) || !sftp.close(h)) return false;
    t.write = now_s() - t0;
    t0 = now_s();
    h = sftp.open(dir + "/ours", 1);
    std::string back;
    if (!sftp.read_all(h, data.size(), back) || back != data) return false;
    t.read = now_s() - t0;
    close_session(ctx);
    set_popup_context(nullptr);
    return true;
}

// OpenSSH's sftp with a key; each phase is its own batch run, so each time
// includes one set-up, which the set-up figure is then subtracted from.
bool theirs(const server_process& p, const std::string& key, const std::string& dir, times& t) {
    std::string base = "sftp -q -i " + key + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -P " +
                       std::to_string(p.port) + " -b - " + test_user + "@127.0.0.1 >/dev/null 2>&1";
    // Returns seconds, or -1 if the shell reports failure. In batch mode sftp exits non-zero when
    // a transfer fails, and as the last command of the pipe it decides the result.
    auto run = [&](const std::string& batch) {
        double t0 = now_s();
        int rc = run_shell("printf '" + batch + "' | " + base);
        return rc == 0 ? now_s() - t0 : -1.0;
    };
    // The doubled backslash leaves \n for the shell's printf to turn into the newline that ends
    // the command.
    t.setup = run("ls /\\n");
    double w = run("put " + dir + "/src " + dir + "/theirs\\n");
    double r = run("get " + dir + "/theirs " + dir + "/back\\n");
    // Checked before the subtraction, which would hide the -1 marks. With 0.2 s of set-up, a put
    // run of 1.2 s counts as 1.0 s of writing.
    if (t.setup < 0 || w < 0 || r < 0) return false;
    t.write = w - t.setup;
    t.read = r - t.setup;
    return true;
}

}  // namespace

int main() {
    if (!ensure_test_user()) {
        printf("bench_ssh: needs root for the test login\n");
        return 0;
    }
    std::string home = temp_dir("benchhome");
    setenv("HOME", home.c_str(), 1);
    std::string dir = test_user_home() + "/kvbench";
    // The client logs in as the test user and creates its file here, so that user must own the
    // directory.
    run_shell("rm -rf " + dir + " && mkdir -p " + dir + " && chown " + test_user + " " + dir);
    std::string keys = temp_dir("benchkeys");
    // sshd reads the authorized keys with the login user's rights, so that user must be able to
    // enter this directory and read id.pub. The private key keeps the mode ssh-keygen gave it.
    chmod(keys.c_str(), 0755);
    run_shell("ssh-keygen -q -t rsa -N '' -f " + keys + "/id >/dev/null && chmod 644 " + keys + "/id.pub");
    server_process p;
    if (!start_sshd(p, {"AuthorizedKeysFile " + keys + "/id.pub"})) {
        printf("bench_ssh: sshd did not start\n");
        return 1;
    }
    std::string data(file_size, '\0');
    std::mt19937 rng(5);
    // The fixed seed gives the same bytes on each run, and random bytes leave compression nothing
    // to gain.
    for (auto& ch : data) ch = char(rng());
    write_file(dir + "/src", data);
    run_shell("chown " + std::string(test_user) + " " + dir + "/src");

    times a, b;
    if (!ours(p, dir, data, a) || !theirs(p, keys + "/id", dir, b)) {
        printf("bench_ssh: a transfer failed\n%s\n", read_file(p.log).c_str());
        return 1;
    }
    double mb = double(file_size) / 1e6;
    printf("cipher+MAC in memory (aes256-ctr + hmac-sha2-256): %.1f MB/s\n", crypto_rate());
    printf("%-10s %10s %12s %12s\n", "", "set-up s", "write MB/s", "read MB/s");
    printf("%-10s %10.3f %12.1f %12.1f\n", "kvpsftp", a.setup, mb / a.write, mb / a.read);
    printf("%-10s %10.3f %12.1f %12.1f\n", "sftp", b.setup, mb / b.write, mb / b.read);
    // Set-up is our time over theirs, so below 1 means we are faster. The transfer columns divide
    // their time by ours, so there above 1 is faster: 1.0 s against our 0.5 s prints 2.00.
    printf("ratio      %10.2f %12.2f %12.2f\n", a.setup / b.setup, b.write / a.write, b.read / a.read);
    run_shell("rm -rf " + dir + " " + keys + " " + home);
    return 0;
}
