// Real servers for the SSH tests, on 127.0.0.1 with free ports and temporary
// directories: OpenSSH's sshd, dropbear and the node ssh2 server.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "../support/files.h"
#include "../support/test_user.h"

// Host keys made once per test binary with ssh-keygen.
struct test_keys {
    std::string dir, rsa, dsa, ed25519;
    std::string ecdsa256, ecdsa384, ecdsa521;
};
const test_keys& host_keys();

int free_port();
std::string temp_dir(const char* tag);
// Runs a shell command; its exit status.
int run_shell(const std::string& cmd);
using kvtest::read_file;
using kvtest::write_file;

// The local login used against sshd and dropbear (root only).
using kvtest::ensure_test_user;
using kvtest::test_password;
using kvtest::test_user;
using kvtest::test_user_home;

struct server_process {
    pid_t pid = -1;
    int port = 0;
    std::string dir, log;
    ~server_process() { stop(); }
    void stop();
    // Waits until the port accepts connections.
    bool wait_listening(int timeout_ms);
};

// sshd with extra configuration lines (KexAlgorithms ..., Ciphers ...).
bool start_sshd(server_process& p, const std::vector<std::string>& extra, const std::string& hostkey = "");
bool start_dropbear(server_process& p, const std::string& hostkey, const std::vector<std::string>& args = {});
// tinysshd under tcpserver with a fresh key directory and the sftp
// subsystem; extra are tinysshd options ("-P": no post-quantum exchange).
// False when tinysshd or tcpserver is missing.
bool start_tinysshd(server_process& p, const std::vector<std::string>& extra = {});
// tests/peers/corrupt_proxy.py in front of a server; mode "length", "mac" or "kexinit".
bool start_proxy(server_process& p, int server_port, const std::string& mode);
// tests/peers/strict_kex_server.py: one connection; strict offers strict key
// exchange, inject sends an IGNORE before its NEWKEYS.
bool start_strict_kex_server(server_process& p, bool strict, bool inject);
// node tests/peers/ssh2_server.js with a JSON configuration; false when node
// or the npm package is missing.
bool start_node_server(server_process& p, const std::string& json_config);

// tests/peers/paramiko_server.py or asyncssh_server.py (script) on a fresh
// port: password login as test_user, SFTP serving root, this host key; args
// narrow the algorithms ("--kex", "curve25519-sha256", ...). False when it
// does not listen; its log then says "unsupported: NAME" when the library
// lacks an algorithm asked for.
bool start_python_ssh_server(server_process& p, const std::string& script, const std::string& root,
                             const std::string& hostkey, const std::vector<std::string>& args = {});

// The real ssh-agent on a private socket (ssh-agent -D -a), stopped with
// the object; keys are made with ssh-keygen and added with ssh-add.
struct agent_process {
    std::string dir, sock;
    pid_t pid = -1;
    bool start();
    // A new key of this ssh-keygen type, added; its public line ("" on
    // failure). The private key file is dir/type.
    std::string add(const char* type);
    ~agent_process();
};
