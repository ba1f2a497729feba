// OpenSSH's known_hosts files (sshd(8) "SSH_KNOWN_HOSTS FILE FORMAT"), read
// only, as a second source of trust after our own store: plain names and
// patterns (* ? !, comma-separated), hashed names ("|1|salt|hash", HMAC-SHA1
// of the name), "[host]:port" for ports other than 22, and the markers
// "@revoked" (the key must never be accepted) and "@cert-authority" (not
// supported here: the line is ignored with a note).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class openssh_host_status {
    unknown,  // no line for this host and key type
    matched,  // a line for the host holds this key
    changed,  // lines for the host hold other keys of this type, none this one
    revoked,  // a "@revoked" line for the host holds this key
};

struct openssh_host_result {
    openssh_host_status status = openssh_host_status::unknown;
    std::string file;  // where the deciding line is
    size_t line = 0;
    std::vector<std::string> notes;  // for the log
    std::vector<std::string> types;  // key types of the host's unmarked lines, first seen first
    std::vector<uint8_t> other_key;  // changed: the blob the deciding line holds
};

// The name a host has in these files: "host", or "[host]:port" off port 22.
std::string openssh_host_name(std::string_view host, int port);

// Looks the server's key blob up in every file, in order. A revoked key
// wins over any match; a match over a changed key.
openssh_host_result openssh_known_hosts_check(const std::vector<std::string>& files, std::string_view host, int port,
                                              std::span<const uint8_t> blob);
// The same over one file's text (for tests).
void openssh_known_hosts_scan(const std::string& text, const std::string& file, const std::string& name,
                              std::span<const uint8_t> blob, openssh_host_result& result);
