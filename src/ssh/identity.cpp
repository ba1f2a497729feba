/*
 * Builds the list of public keys a login can offer and steps through it one key at a time.
 * ssh_collect_identities fills c->identities from the key files and the agent and resets the
 * position; each successful ssh_next_identity call then copies one entry into the c->publickey_*
 * fields. identity_agent_sign signs with the key in those fields, so they must be set before it
 * runs. The public half of a key file comes from the file itself or from a one-line .pub file.
 */
#include "ssh/identity.h"

#include <filesystem>
#include <fstream>

#include "keys/keyfile.h"
#include "ssh/agent.h"
#include "ssh/ssh.h"
#include "ssh/userkey.h"

namespace {

// Key blobs and signatures both begin with a length-prefixed algorithm name, so this serves for
// either; a blob cut short gives an empty name.
std::string blob_name(const std::vector<uint8_t>& blob) {
    kv::wire_reader r(blob.data(), blob.size());
    std::string_view name;
    return r.get_string(name) ? std::string(name) : std::string();
}

bool read_first_line(const std::string& path, std::string& line) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A public key line is a few kilobytes at most; a huge file is not one.
    line.assign(16384, '\0');
    in.read(line.data(), std::streamsize(line.size()));
    line.resize(size_t(in.gcount()));
    size_t nl = line.find('\n');
    // A full buffer without a newline may hold only part of the line, so it is refused; a shorter
    // file needs no newline at its end.
    if (nl == std::string::npos && line.size() == 16384) return false;
    if (nl != std::string::npos) line.resize(nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void collect_agent_keys(ssh_conn* c, const std::vector<ssh_identity>& files) {
    std::vector<agent_identity> keys;
    std::string error;
    if (!agent_list_identities(c->cfg.agent_socket, c->cfg.agent_timeout_ms, keys, &error)) {
        ssh_logevent(c, "Unable to use the agent (%s)", error.c_str());
        ssh_login_refusal(c, "the ssh-agent could not be used (%.300s)", error.c_str());
        return;
    }
    ssh_logevent(c, "Agent holds %zu key%s", keys.size(), keys.size() == 1 ? "" : "s");
    for (auto& k : keys) {
        bool listed = false;
        // Blobs are compared here, before the move below empties k.blob.
        for (auto& f : files) listed = listed || f.blob == k.blob;
        if (c->cfg.identities_only && !listed) {
            ssh_logevent(c, "Agent key \"%.100s\" is not one of the identity files (IdentitiesOnly)", k.comment.c_str());
            continue;
        }
        ssh_identity id;
        id.from_agent = true;
        id.blob = std::move(k.blob);
        id.algorithm = std::move(k.algorithm);
        id.comment = std::move(k.comment);
        c->identities.push_back(std::move(id));
    }
}

}  // namespace

bool parse_openssh_public_line(std::string_view line, ssh_identity& out) {
    auto next_word = [&line]() {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::string_view();
        line.remove_prefix(start);
        size_t end = line.find_first_of(" \t");
        std::string_view w = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        return w;
    };
    // The type is taken before the data, as each call consumes a word of line; what remains
    // afterwards is the comment, spaces included.
    std::string_view type = next_word(), data = next_word();
    if (type.empty() || data.empty()) return false;
    std::vector<uint8_t> blob;
    // The type word must equal the name inside the blob, and out is written only after this check,
    // so a failed parse leaves it unchanged.
    if (!kv::base64_decode(data, blob) || blob_name(blob) != type) return false;
    size_t start = line.find_first_not_of(" \t");
    out.blob = std::move(blob);
    out.algorithm = std::string(type);
    out.comment = start == std::string_view::npos ? std::string() : std::string(line.substr(start));
    return true;
}

bool identity_file_public(const std::string& path, ssh_identity& out, std::string* error) {
    out.path = path;
    // Every key file format shows its public half, but encrypted PEM and
    // PKCS #8 keys: for those the ".pub" file beside it stands in.
    if (userkey_file_public(path, out.blob, out.algorithm, out.comment, out.encrypted, error)) return true;
    std::string line;
    return read_first_line(path + ".pub", line) && parse_openssh_public_line(line, out);
}

void ssh_collect_identities(ssh_conn* c) {
    c->identities.clear();
    c->identity_next = 0;
    c->identity_current = -1;
    std::vector<ssh_identity> files;
    for (const char* path : c->cfg.identity_files) {
        if (!path[0]) continue;
        // With ec a path that cannot be examined counts as missing instead of throwing.
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        ssh_identity id;
        std::string error;
        ssh_logevent(c, "Reading private key file \"%.150s\"", path);
        if (!identity_file_public(path, id, &error)) {
            ssh_logevent(c, "Unable to use this key file (%s)", error.c_str());
            continue;
        }
        files.push_back(std::move(id));
    }
    if (c->cfg.use_agent && c->cfg.agent_socket[0]) collect_agent_keys(c, files);
    for (auto& f : files) {
        bool in_agent = false;
        // The list grows as files are added, so a second file with the same key is dropped too,
        // not just one the agent holds.
        for (auto& a : c->identities) in_agent = in_agent || a.blob == f.blob;
        if (!in_agent) c->identities.push_back(std::move(f));
    }
}

bool ssh_next_identity(ssh_conn* c) {
    if (c->identity_next >= c->identities.size()) return false;
    // The position moves on after its old value is taken: the first call makes entry 0 current and
    // leaves identity_next at 1.
    c->identity_current = int(c->identity_next++);
    const ssh_identity& id = c->identities[size_t(c->identity_current)];
    c->publickey_blob = id.blob;
    c->publickey_algorithm = id.algorithm;
    c->publickey_comment = id.comment;
    c->publickey_encrypted = id.encrypted;
    return true;
}

const ssh_identity* ssh_current_identity(const ssh_conn* c) {
    if (c->identity_current < 0 || size_t(c->identity_current) >= c->identities.size()) return nullptr;
    return &c->identities[size_t(c->identity_current)];
}

bool identity_agent_sign(ssh_conn* c, const std::string& sigalg, const uint8_t* data, size_t len,
                         std::vector<uint8_t>& sig) {
    std::string error;
    if (!agent_sign(c->cfg.agent_socket, c->cfg.agent_timeout_ms, c->publickey_blob, {data, len},
                    agent_flags_for(sigalg), sig, &error)) {
        ssh_logevent(c, "Unable to sign with the agent's key (%s)", error.c_str());
        ssh_login_refusal(c, "the ssh-agent could not sign (%.300s)", error.c_str());
        return false;
    }
    std::string made = blob_name(sig);
    // An agent may answer with another algorithm than the one asked for, say ssh-rsa for
    // rsa-sha2-512; such a signature does not fit sigalg, so it is discarded.
    if (made != sigalg) {
        ssh_logevent(c, "Unable to sign with the agent's key (it signed with %s, not %s)", made.c_str(),
                     sigalg.c_str());
        sig.clear();
        return false;
    }
    return true;
}
