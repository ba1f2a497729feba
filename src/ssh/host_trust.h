// The host key decision over both sources of trust: our own store first,
// then the user's OpenSSH known_hosts files (read only). A key revoked there
// is refused; a key found there is trusted without a question; a key that
// differs from the one there is the changed-key question.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ssh_conn;

// Key types (blob names: "ssh-rsa", "ssh-ed25519") that the OpenSSH
// known_hosts files hold for the host, first seen first.
std::vector<std::string> ssh_openssh_known_key_types(const ssh_conn* c);

// 1 continue, 0 abandon (the caller ends the connection).
[[nodiscard]] int ssh_verify_host_key(ssh_conn* c, std::span<const uint8_t> blob, const char* keytype, const char* key_text,
                                      const char* fingerprint);
