// The keys a login offers when the mount names no key file: the agent's
// keys first, then the key files of the settings (~/.ssh/id_ed25519,
// id_ecdsa, id_rsa, id_dsa, or the config's IdentityFile), as OpenSSH
// orders them. A file whose key the agent already offered is not offered
// twice; a file that cannot be read is skipped with a log line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ssh_conn;

struct ssh_identity {
    bool from_agent = false;
    bool explicit_file = false;  // the mount's keyfile=: its failures end the login as before
    std::string path;            // the key file (empty for an agent key)
    std::vector<uint8_t> blob;
    std::string algorithm;  // the name inside the blob
    std::string comment;
    bool encrypted = false;
};

// Fills c->identities from the agent and the identity files of c->cfg.
void ssh_collect_identities(ssh_conn* c);
// Makes the next identity not yet offered the current one (c->publickey_*
// fields); false when none is left.
[[nodiscard]] bool ssh_next_identity(ssh_conn* c);
// The identity being offered now, or nullptr.
const ssh_identity* ssh_current_identity(const ssh_conn* c);

// The public half of a key file: the key reader's, else the ".pub" file
// beside it. False with *error set.
[[nodiscard]] bool identity_file_public(const std::string& path, ssh_identity& out, std::string* error);
// Parses an OpenSSH one-line public key ("type base64 [comment]").
[[nodiscard]] bool parse_openssh_public_line(std::string_view line, ssh_identity& out);

// The agent signs for the current agent identity; false (and logged) when
// it cannot.
[[nodiscard]] bool identity_agent_sign(ssh_conn* c, const std::string& sigalg, const uint8_t* data, size_t len,
                                       std::vector<uint8_t>& sig);
