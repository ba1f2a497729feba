#include "keys/key_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/hash.h"
#include "keytool/import.h"

namespace kvtest {

std::string vector_dir() {
    const std::string d =
        "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Traditional_OpenSSL_Serialization";
    return std::filesystem::exists(d + "/testrsa.pem") ? d : "";
}

kv::user_key_ptr vector_key(const std::string& name, const char* passphrase) {
    std::string d = vector_dir();
    if (d.empty()) return nullptr;
    const char* err = nullptr;
    kv::user_key_ptr k = kv::import_key(d + "/" + name, kv::key_type_openssh, passphrase, &err);
    if (k.get() == kv::wrong_passphrase_key) return nullptr;
    return k;
}

std::string older_format(const std::string& text, const kv::user_key& key) {
    kv::secret_bytes priv = key.alg->private_blob(key.key);
    uint8_t digest[20];
    kv::sha1_digest(priv.data(), priv.size(), digest);
    char hex[41];
    for (int i = 0; i < 20; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    const std::string v2 = "PuTTY-User-Key-File-2";
    std::string v1 = text;
    if (v1.compare(0, v2.size(), v2) == 0) v1[v2.size() - 1] = '1';
    return v1.substr(0, v1.find("Private-MAC: ")) + "Private-Hash: " + hex + "\n";
}

bool have_program(const std::string& name) {
    return run_program({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

std::string kvkey_path() {
    const char* bin = std::getenv("KV_BIN_DIR");
    return std::string(bin ? bin : KV_BIN_DIR) + "/kvkey";
}

run_result run_program(const std::vector<std::string>& argv, const std::string& input, int timeout_s) {
    run_result r;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        setsid();  // no controlling terminal: prompts read standard input
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i ? r.err : r.out).append(buf, size_t(n));
            }
        }
    }
    if (open_fds > 0) kill(pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string blob_of_line(const std::string& line) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    return blob;
}

}  // namespace kvtest
