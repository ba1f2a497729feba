// The configured key file as user authentication needs it: its public half
// up front, the signature once the server accepted the offer.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ssh_conn;

// Reads the public half of c->cfg.key_file into the connection's public key
// fields, logging and showing why when it cannot. False: no key.
[[nodiscard]] bool userkey_load_public(ssh_conn* c);

enum class userkey_result { signed_ok, wrong_passphrase, failed };
// Loads the private key with the passphrase (or none) and signs data with the
// signature algorithm sigalg. On failed, error says why.
userkey_result userkey_sign(ssh_conn* c, const char* passphrase, const std::string& sigalg,
                            std::span<const uint8_t> data, std::vector<uint8_t>& sig, std::string& error);

// The public half of any SSH-2 key file the formats can read without its
// passphrase; false with *error set (a file whose public half is encrypted
// too, or one that holds no SSH-2 private key).
[[nodiscard]] bool userkey_file_public(const std::string& path, std::vector<uint8_t>& blob, std::string& algorithm,
                                       std::string& comment, bool& encrypted, std::string* error);

// The refusals userauth reports when the passphrase question was declined or
// answered wrongly too often: logged and kept for the mount's error message.
void userkey_passphrase_declined(ssh_conn* c);
void userkey_passphrase_wrong(ssh_conn* c);
// The server turned down the offer of keyfile=, whose type it lists.
void userkey_refused(ssh_conn* c);
