/*
 * Looks up a server's key in known_hosts files and tells whether it is matched, changed, revoked
 * or unknown. The check builds the name as the files write it, then scans file after file into one
 * shared result, so a later line can still change what an earlier one decided. Revoked is final
 * and ends the search, matched replaces changed, and changed replaces unknown. Lines for this host
 * that cannot be used leave a note and do not affect the status.
 */
#include "ssh/openssh_known_hosts.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/wire.h"
#include "crypto/mac.h"
#include "keys/keyfile.h"
#include "ssh/host_pattern.h"

namespace {

// Takes the word off the front of line, so repeated calls walk through the fields: "  a b" returns
// "a" and leaves " b". An empty result means no word was left.
std::string_view next_word(std::string_view& line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t");
    std::string_view w = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return w;
}

// The first string in a key blob names its type. The view points into blob, which must outlive it.
std::string_view blob_name(std::span<const uint8_t> blob) {
    kv::wire_reader r(blob);
    std::string_view name;
    return r.get_string(name) ? name : std::string_view();
}

// "|1|salt|hash": the HMAC-SHA1 of name under salt equals hash.
bool hashed_name_matches(std::string_view field, const std::string& name) {
    // names_match has checked for the "|1|" prefix, so three characters can be removed.
    field.remove_prefix(3);
    size_t bar = field.find('|');
    if (bar == std::string_view::npos) return false;
    std::vector<uint8_t> salt, hash;
    // The length check must come before the comparison, which reads 20 bytes from hash.
    if (!kv::base64_decode(field.substr(0, bar), salt) || !kv::base64_decode(field.substr(bar + 1), hash) ||
        hash.size() != 20)
        return false;
    uint8_t mac[20];
    kv::hmac_sha1_digest(salt.data(), salt.size(), name.data(), name.size(), mac);
    return std::equal(mac, mac + 20, hash.begin());
}

bool names_match(std::string_view field, const std::string& name) {
    if (field.substr(0, 3) == "|1|") return hashed_name_matches(field, name);
    return ssh_pattern_list_match(field, ',', name) == pattern_matched;
}

}  // namespace

// Port 22 gives the bare host; port 2222 on "example" gives "[example]:2222".
std::string openssh_host_name(std::string_view host, int port) {
    if (port == 22) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

void openssh_known_hosts_scan(const std::string& text, const std::string& file, const std::string& name,
                              std::span<const uint8_t> blob, openssh_host_result& result) {
    std::string_view type = blob_name(blob);
    std::istringstream in(text);
    std::string raw;
    size_t number = 0;
    auto decide = [&](openssh_host_status s) {
        result.status = s;
        result.file = file;
        result.line = number;
    };
    while (std::getline(in, raw)) {
        number++;
        std::string_view line(raw);
        // getline leaves the carriage return of a CRLF ending, which would otherwise stick to the
        // last field.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view first = next_word(line);
        if (first.empty() || first[0] == '#') continue;
        std::string_view marker;
        // A marker comes before the host names, so the names are then the next word.
        if (first[0] == '@') {
            marker = first;
            first = next_word(line);
        }
        std::string_view keytype = next_word(line), data = next_word(line);
        if (first.empty() || keytype.empty() || data.empty()) continue;
        // Tested before the marker and the key, so notes concern just the lines that name this
        // host.
        if (!names_match(first, name)) continue;
        if (marker == "@cert-authority") {
            result.notes.push_back(file + " line " + std::to_string(number) +
                                   ": @cert-authority is not supported; line ignored");
            continue;
        }
        if (!marker.empty() && marker != "@revoked") {
            result.notes.push_back(file + " line " + std::to_string(number) + ": unknown marker " +
                                   std::string(marker) + "; line ignored");
            continue;
        }
        std::vector<uint8_t> key;
        // The type written on the line must agree with the one inside the key, or the line is
        // ignored with a note.
        if (!kv::base64_decode(data, key) || blob_name(key) != keytype) {
            result.notes.push_back(file + " line " + std::to_string(number) + ": unreadable key; line ignored");
            continue;
        }
        // Collects each key type listed for this host once, leaving out revoked keys.
        if (marker.empty() && std::find(result.types.begin(), result.types.end(), keytype) == result.types.end())
            result.types.emplace_back(keytype);
        bool same = key.size() == blob.size() && std::equal(key.begin(), key.end(), blob.begin());
        if (marker == "@revoked") {
            // Only the very key offered is affected; a different revoked key is passed over.
            if (same) {
                decide(openssh_host_status::revoked);
                return;
            }
            continue;
        }
        if (same && result.status != openssh_host_status::matched) decide(openssh_host_status::matched);
        else if (keytype == type && result.status == openssh_host_status::unknown) {
            decide(openssh_host_status::changed);
            result.other_key = key;
        }
    }
}

openssh_host_result openssh_known_hosts_check(const std::vector<std::string>& files, std::string_view host, int port,
                                              std::span<const uint8_t> blob) {
    openssh_host_result result;
    std::string name = openssh_host_name(host, port);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened is skipped like an empty one.
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        openssh_known_hosts_scan(text.str(), file, name, blob, result);
        // A match does not stop the loop, because a later file may still revoke the key.
        if (result.status == openssh_host_status::revoked) break;
    }
    return result;
}
