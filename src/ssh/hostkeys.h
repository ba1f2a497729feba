// Known host keys: $HOME/.kvpsftp/sshhostkeys, one "%s@%d:%s %s" line per key
// (key type, port, host as the user typed it, key text), and the yes / no /
// cancel question for an unknown or changed key.
#pragma once
#include <cstddef>
#include <string>

struct ssh_frontend;

std::string known_hosts_path();
std::string known_hosts_tmp_path();
// 0 the first entry for (type, port, host) holds this key, 2 it holds another,
// 1 no entry (or no readable file).
[[nodiscard]] int known_host_lookup(const char* host, int port, const char* keytype, const char* key);
// Whether any entry for (type, port, host) exists.
bool known_host_has_entry(const char* host, int port, const char* keytype);
// Replaces every entry for (type, port, host) with one new line at the end.
// The old file stays whole when anything fails.
void known_host_store(const char* host, int port, const char* keytype, const char* key);
// 1 continue, 0 abandon (the user-abandoned mark is then set).
[[nodiscard]] int verify_host_key_interactive(ssh_frontend* frontend, const char* user, const char* host, int port,
                                              const char* keytype, const char* key, const char* fingerprint);
// Tells the front end why a host key was not accepted: unknown, or changed
// (with its SHA256 fingerprint, where the store is and how to remove the old key).
void known_host_refused(ssh_frontend* frontend, const char* host, int port, const char* keytype,
                        const char* key, const unsigned char* blob, size_t blob_len);
// The fingerprint of the key the store holds for (type, port, host), as
// stored_key_fingerprint gives it, or a note that the line holds no key.
std::string known_host_cached_fingerprint(const char* host, int port, const char* keytype);
// The question alone, for a key that is unknown (known 1) or changed (2).
// A changed key shows cached as the old key's fingerprint; without it, the
// fingerprint of the key our store holds.
[[nodiscard]] int host_key_question(ssh_frontend* frontend, int known, const char* user, const char* host,
                                    int port, const char* keytype, const char* key, const char* fingerprint,
                                    const char* cached = nullptr);
