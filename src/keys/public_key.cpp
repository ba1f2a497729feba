// Public key files: the OpenSSH one-line form ("ssh-ed25519 AAAA... comment")
// and the RFC 4716 block ("---- BEGIN SSH2 PUBLIC KEY ----"). Read only for
// their public half: a login needs the private key, so loading one says so.
#include <cstring>

#include "common/wire.h"
#include "keys/foreign_text.h"
#include "keys/key_format.h"

namespace kv {

namespace {

// The two users of this marker differ: public_detect takes it as a prefix, while public_info wants
// the whole first line to equal it.
constexpr std::string_view rfc4716_begin = "---- BEGIN SSH2 PUBLIC KEY ----";
constexpr std::string_view rfc4716_end = "---- END SSH2 PUBLIC KEY ----";

const char e_public[] = "key file holds only a public key";
const char e_format[] = "public key file is malformed";

// Key type names start like these; the Base64 of every blob starts "AAAA"
// (the first byte of its type string's length is zero).
bool one_line_start(std::string_view s) {
    // The first word must be 1 to 64 characters long. For "ssh-ed25519 AAAA..." sp is 11, so the
    // Base64 test looks at offset 12.
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 64) return false;
    std::string_view type = s.substr(0, sp);
    if (!type.starts_with("ssh-") && !type.starts_with("ecdsa-sha2-") && !type.starts_with("sk-")) return false;
    return s.substr(sp + 1).starts_with("AAAA");
}

bool public_detect(std::string_view head) { return head.starts_with(rfc4716_begin) || one_line_start(head); }

// The blob's own type name must be the one in front of it.
bool blob_type(std::span<const uint8_t> blob, std::string& type) {
    // The blob opens with its type as a length-prefixed string. On failure the type argument is
    // left as it was.
    wire_reader r(blob);
    std::string_view t;
    if (!r.get_string(t) || t.empty()) return false;
    type.assign(t);
    return true;
}

const char* read_one_line(std::string_view line, key_file_info& info) {
    // The caller must have run one_line_start first: without a space in the line, sp would be npos
    // and sp + 1 would wrap to 0.
    size_t sp = line.find(' ');
    std::string_view type = line.substr(0, sp), rest = line.substr(sp + 1);
    size_t end = rest.find_first_of(" \t");
    std::string_view b64 = rest.substr(0, end);
    base64_body body;
    // The Base64 goes in as one single line, so its length has to be a multiple of four.
    if (b64.size() % 4 != 0 || !body.add_line(b64) || body.bytes().empty()) return e_format;
    if (!blob_type(body.bytes(), info.algorithm) || info.algorithm != type) return e_format;
    info.public_blob.assign(body.bytes().begin(), body.bytes().end());
    // With no blank after the Base64, end is npos and info.comment stays untouched. Otherwise the
    // leading blanks go and the rest is kept whole, so "AAAA  my key" gives "my key".
    if (end != std::string_view::npos) {
        std::string_view c = rest.substr(end);
        while (!c.empty() && (c[0] == ' ' || c[0] == '\t')) c.remove_prefix(1);
        info.comment.assign(c);
    }
    return nullptr;
}

const char* read_rfc4716(const std::vector<secret_string>& lines, key_file_info& info) {
    base64_body body;
    bool in_body = false;
    for (size_t i = 1;; i++) {
        if (i >= lines.size()) return "unexpected end of file";
        std::string_view line = lines[i];
        if (line == rfc4716_end) break;
        size_t colon = line.find(':');
        // A colon is not a Base64 character, so it marks a header. Once a body line has been seen,
        // a line with a colon goes to the decoder instead.
        if (colon != std::string_view::npos && !in_body) {
            std::string name(line.substr(0, colon));
            std::string value(line.substr(colon + 1));
            // A trailing backslash joins the next line on, and the joined value may end in another
            // one, hence the loop. Moving i here keeps the outer loop from seeing continuation
            // lines again.
            while (!value.empty() && value.back() == '\\') {
                value.pop_back();
                if (++i >= lines.size()) return "unexpected end of file";
                value += lines[i];
            }
            size_t skip = value.find_first_not_of(" \t");
            value.erase(0, skip == std::string::npos ? value.size() : skip);
            if (name == "Comment") {
                // The size test keeps a lone quote from counting as both the opening and the
                // closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                std::string unescaped;
                for (size_t k = 0; k < value.size(); k++) {
                    // A backslash is dropped and the character after it is kept as it is, so a\"b
                    // becomes a"b. A backslash in last place has nothing to escape and stays.
                    if (value[k] == '\\' && k + 1 < value.size()) k++;
                    unescaped += value[k];
                }
                info.comment = unescaped;
            }
            continue;
        }
        in_body = true;
        if (!body.add_line(line)) return "invalid base64 encoding";
    }
    // No type name stands outside the blob in this form, so the algorithm is taken from the blob
    // alone.
    if (body.bytes().empty() || !blob_type(body.bytes(), info.algorithm)) return e_format;
    info.public_blob.assign(body.bytes().begin(), body.bytes().end());
    return nullptr;
}

const char* public_info(const std::string& path, key_file_info& info) {
    std::vector<secret_string> lines;
    if (!read_key_lines(path, lines)) return "unable to open key file";
    if (lines.empty()) return e_format;
    std::string_view first = lines[0];
    if (first == rfc4716_begin) return read_rfc4716(lines, info);
    // This also guarantees the space that read_one_line depends on.
    if (!one_line_start(first)) return e_format;
    return read_one_line(first, info);
}

// Fails without opening the file, so neither the path nor the passphrase matters. The error
// pointer may be null.
user_key_ptr public_load(const std::string&, const char*, const char** error) {
    if (error) *error = e_public;
    return nullptr;
}

}  // namespace

const key_format key_format_public = {"public", key_type_public, "public key", public_detect, public_info,
                                      public_load, nullptr};

}  // namespace kv
