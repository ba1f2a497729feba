// The host key store's key text ("0x<e>,0x<n>", "0x<x>,0x<y>", ...) read
// back, so that a changed-key question can show the fingerprint of the key
// the store holds beside the new one. The text comes from a file: every
// number is checked and a text that is not a key gives nothing.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The SSH-2 public blob of a stored key of this store type ("rsa2", "dss",
// "ssh-ed25519", "ecdsa-sha2-nistp256/384/521"); empty when the text is
// not one.
std::vector<uint8_t> stored_key_blob(const char* keytype, const std::string& text);

// OpenSSH's "<name> <bits> SHA256:<base64>" of an SSH-2 blob; empty when
// no algorithm here knows it.
std::string blob_sha256_fingerprint(std::span<const uint8_t> blob);

// The stored key's fingerprint as the question shows the new one: the
// SHA-256 form for SSH-2 keys, "<bits> xx:xx:..." for SSH-1 ("rsa");
// empty when the text is not a key.
std::string stored_key_fingerprint(const char* keytype, const std::string& text);
