// The commercial vendor's SSH-2 private key file: a binary blob in Base64
// between "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----" boundaries.
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/wire.h"
#include "crypto/des.h"
#include "crypto/random_pool.h"
#include "keys/foreign_formats.h"
#include "keys/foreign_text.h"
#include "keys/key_format.h"

namespace kv {

namespace {

constexpr std::string_view sshcom_begin = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
constexpr std::string_view sshcom_end = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
constexpr uint32_t sshcom_magic = 0x3f6ff9eb;
// The writer stores these strings in full, but sshcom_parse compares only their first 16
// characters, so other signature or encryption variants of the same key kind are accepted.
constexpr char rsa_type[] = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr char dsa_type[] = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
constexpr size_t max_comment = 255;

// A header line (continuations joined); nullptr when fine.
const char* sshcom_header(vendor_key& k, const std::vector<secret_string>& lines, size_t& i, size_t colon) {
    std::string_view first = lines[i];
    std::string name(first.substr(0, colon));
    secret_string value(first.substr(colon + 1));
    size_t skip = 0;
    while (skip < value.size() && (value[skip] == ' ' || value[skip] == '\t')) skip++;
    value.erase(0, skip);
    // Each pass removes one trailing backslash and appends the next line, so a value wrapped over
    // three lines takes two passes.
    while (!value.empty() && value.back() == '\\') {
        value.pop_back();
        if (++i >= lines.size()) return "unexpected end of file";
        value += lines[i];
    }
    if (name == "Comment") {
        std::string_view v = value;
        // The text between the quotes is taken literally, with no unescaping, which matches
        // sshcom_write. The cut to 255 characters comes after the quotes are gone, so they don't
        // count.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        k.comment.assign(v.substr(0, max_comment));
    }
    return nullptr;
}

}  // namespace

// Fills k.comment and k.blob with the decoded but still possibly encrypted data, and returns
// nullptr or an error text. sshcom_read and sshcom_info both start here.
const char* load_sshcom_key(const std::string& path, vendor_key& k) {
    std::vector<secret_string> lines;
    if (!read_key_lines(path, lines)) return "unable to open key file";
    if (lines.empty()) return "unexpected end of file";
    if (std::string_view(lines[0]) != sshcom_begin) return "file does not begin with ssh.com key header";
    base64_body body;
    bool in_body = false;
    for (size_t i = 1;; i++) {
        if (i >= lines.size()) return "unexpected end of file";
        std::string_view line = lines[i];
        if (line == sshcom_end) break;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            // Headers must all come before the Base64, so the first body line ends the header
            // section for good.
            if (in_body) return "header found in body of key data";
            if (const char* e = sshcom_header(k, lines, i, colon)) return e;
        } else {
            in_body = true;
            if (!body.add_line(line)) return "invalid base64 encoding";
        }
    }
    k.blob = std::move(body.bytes());
    if (k.blob.empty()) return "key body not present";
    return nullptr;
}

namespace {

// A vendor integer: 32-bit bit count, then (bits + 7) / 8 bytes.
bool get_vendor_int(wire_reader& r, std::span<const uint8_t>& out) {
    uint32_t bits;
    if (!r.get_u32(bits)) return false;
    // The count is in bits, so it is rounded up to bytes: 17 bits take 3 bytes. Widening before
    // adding 7 avoids a 32-bit wrap for counts near the maximum where size_t is larger.
    return r.get_bytes((size_t(bits) + 7) / 8, out);
}

void put_vendor_int(wire_writer& w, std::span<const uint8_t> s) {
    while (!s.empty() && s[0] == 0) s = s.subspan(1);
    // Leading zero bytes are already gone, so the top byte has a set bit and the loop below must
    // end. For 01 00 01, 24 bits less 7 shifts gives 17, which get_vendor_int turns back into 3
    // bytes. Zero becomes a count of 0 with no bytes.
    size_t bits = s.size() * 8;
    if (!s.empty())
        for (uint8_t top = s[0]; !(top & 0x80); top <<= 1) bits--;
    w.put_u32(uint32_t(bits));
    w.put_bytes(s);
}

// Valid only while the blob passed to sshcom_parse lives and is not resized. sshcom_read decrypts
// through keydata, which changes the blob itself.
struct sshcom_parts {
    bool rsa = false;
    bool encrypted = false;
    std::span<uint8_t> keydata;  // points into the loaded blob
};

// Steps up to the key data; nullptr when fine.
const char* sshcom_parse(secret_bytes& blob, sshcom_parts& parts) {
    if (blob.size() < 4 || get_u32_be(blob.data()) != sshcom_magic) return "key does not begin with magic number";
    wire_reader r(blob.data(), blob.size());
    std::string_view type, cipher;
    // The 8 bytes skipped are the magic number, already checked, and the total size that
    // sshcom_write stores at offset 4.
    if (!r.skip(8) || !r.get_string(type)) return "key blob does not contain a key type string";
    if (type.size() <= 16) return "key is of unknown type";
    if (type.substr(0, 16) == "if-modn{sign{rsa") parts.rsa = true;
    else if (type.substr(0, 16) == "dl-modp{sign{dsa") parts.rsa = false;
    else return "key is of unknown type";
    if (!r.get_string(cipher)) return "key blob does not contain a cipher type string";
    if (cipher == "3des-cbc") parts.encrypted = true;
    else if (cipher != "none") return "key encryption is of unknown type";
    uint32_t len;
    const uint8_t* p;
    if (!r.get_u32(len) || !r.get_bytes(len, p)) return "key blob does not contain actual key data";
    if (len == 0) return "length of key data is zero";
    // The reader hands out a const pointer, so its offset is used to build a writable view of the
    // same bytes for decryption in place.
    parts.keydata = {blob.data() + (p - blob.data()), len};
    return nullptr;
}

}  // namespace

// Gives a key, or nullptr with *error set, or wrong_passphrase_key with *error set when an
// encrypted file turns out malformed after decryption. error must not be null; sshcom_load sees to
// that.
user_key_ptr sshcom_read(const std::string& path, const char* passphrase, const char** error) {
    vendor_key k;
    if ((*error = load_sshcom_key(path, k))) return nullptr;
    sshcom_parts parts;
    if ((*error = sshcom_parse(k.blob, parts))) return nullptr;
    auto fail = [&](const char* text) {
        *error = text;
        // After decryption a wrong passphrase shows up as malformed content.
        return parts.encrypted ? user_key_ptr(wrong_passphrase_key) : nullptr;
    };
    if (parts.encrypted) {
        // This doesn't go through fail: the length is visible before decryption, so a wrong
        // passphrase can't be the cause.
        if (parts.keydata.size() % 8) {
            *error = "encrypted part of key is not a multiple of cipher block size";
            return nullptr;
        }
        uint8_t key[24];
        const uint8_t iv[8] = {};
        sshcom_derive_key(passphrase ? passphrase : "", key);
        des3_decrypt_pem(key, iv, parts.keydata.data(), parts.keydata.size());
        smemclr(key, sizeof key);
    }
    wire_reader outer(parts.keydata.data(), parts.keydata.size());
    std::span<const uint8_t> content;
    // The inner length leaves out the padding at the end of the key data. It is also the first
    // thing to go wrong after decryption with a bad key, as a random length will seldom fit.
    if (!outer.get_string(content)) return fail("containing string was ill-formed");
    wire_reader r(content);
    wire_writer pub, priv;
    if (parts.rsa) {
        std::span<const uint8_t> e, d, n, u, p, q;
        for (auto* s : {&e, &d, &n, &u, &p, &q})
            if (!get_vendor_int(r, *s)) return fail("key data did not contain six integers");
        pub.put_string("ssh-rsa");
        pub.put_mpint(e);
        pub.put_mpint(n);
        // d goes in as an mpint too: as a bare string a top bit would read as negative.
        priv.put_mpint(d);
        // The file's p and q are swapped against the order used here, so its q goes in first.
        // sshcom_write makes the opposite swap.
        priv.put_mpint(q);
        priv.put_mpint(p);
        priv.put_mpint(u);
    } else {
        uint32_t predefined;
        if (!r.get_u32(predefined)) return fail("key data did not contain five integers");
        // The zero word that sshcom_write puts before the five DSA numbers says that the
        // parameters follow in the file.
        if (predefined != 0) return fail("predefined DSA parameters not supported");
        std::span<const uint8_t> p, g, q, y, x;
        for (auto* s : {&p, &g, &q, &y, &x})
            if (!get_vendor_int(r, *s)) return fail("key data did not contain five integers");
        pub.put_string("ssh-dss");
        // The file holds p g q y while the ssh-dss blob wants p q g y, so q and g change places.
        for (auto* s : {&p, &q, &g, &y}) pub.put_mpint(*s);
        priv.put_mpint(x);
    }
    // A refusal here also goes through fail, so for an encrypted file it is reported as a wrong
    // passphrase.
    user_key_ptr uk = make_user_key(parts.rsa, pub, priv, k.comment);
    if (!uk) return fail("unable to create key data structure");
    *error = nullptr;
    return uk;
}

// Returns 1 on success and 0 on failure. A null passphrase writes the key unencrypted; an empty
// one still encrypts.
int sshcom_write(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool) {
    key_numbers kn;
    if (!split_key_blobs(key, kn)) return 0;
    // The comment is written unescaped: a line end in it breaks the file.
    if (key->comment.find_first_of("\r\n") != std::string::npos) return 0;
    wire_writer w;
    w.put_u32(sshcom_magic);
    // The total size goes here at the end. Places to fill in later are remembered as offsets
    // because the buffer can move as it grows.
    w.put_u32(0);
    w.put_string(kn.rsa ? rsa_type : dsa_type);
    w.put_string(passphrase ? "3des-cbc" : "none");
    const size_t keypart_len_at = w.size();
    w.put_u32(0);
    const size_t keypart_at = w.size();
    w.put_u32(0);
    if (!kn.rsa) w.put_u32(0);
    auto& v = kn.v;
    // Vendor order: RSA e d n u p q with its p and q being our q and p.
    if (kn.rsa) {
        for (auto* s : {&v[0], &v[2], &v[1], &v[5], &v[4], &v[3]}) put_vendor_int(w, *s);
    } else {
        // v holds the public numbers p q g y and then x, so the indexes 0 2 1 3 4 give the file's
        // order p g q y x.
        for (auto* s : {&v[0], &v[2], &v[1], &v[3], &v[4]}) put_vendor_int(w, *s);
    }
    uint8_t* base = w.data();
    // Set before the padding so that it covers the numbers alone, while the outer length below
    // includes the padding. With 301 bytes of content, 4 + 301 = 305 is padded to 312: the inner
    // length is 301 and the outer 312.
    put_u32_be(base + keypart_at, uint32_t(w.size() - keypart_at - 4));
    if (passphrase)
        while ((w.size() - keypart_at) % 8) w.put_u8(pool_byte(pool));
    // The pointer is fetched again because adding the padding may have moved the buffer.
    base = w.data();
    put_u32_be(base + keypart_len_at, uint32_t(w.size() - keypart_at));
    put_u32_be(base + 4, uint32_t(w.size()));
    // Encryption has to come after the lengths are filled in, as the inner length is part of the
    // encrypted range. The outer length and total size stay in clear for sshcom_parse.
    if (passphrase) {
        uint8_t k[24];
        const uint8_t iv[8] = {};
        sshcom_derive_key(passphrase, k);
        des3_encrypt_pem(k, iv, base + keypart_at, w.size() - keypart_at);
        smemclr(k, sizeof k);
    }
    FILE* fp = open_private_output(path);
    if (!fp) return 0;
    // Passing data() to %s works because these views cover whole string literals, which end in a
    // zero byte.
    bool ok = std::fprintf(fp, "%s\nComment: \"", sshcom_begin.data()) > 0;
    std::string_view c = key->comment;
    // The first piece is shorter to leave room for the header name and quote. A 150-character
    // comment is split into 60, 70 and 20, each but the last followed by a backslash that
    // sshcom_header removes again.
    for (size_t width = 60; c.size() > width; width = 70) {
        ok &= std::fwrite(c.data(), 1, width, fp) == width && std::fputs("\\\n", fp) >= 0;
        c.remove_prefix(width);
    }
    ok &= std::fwrite(c.data(), 1, c.size(), fp) == c.size() && std::fputs("\"\n", fp) >= 0;
    ok &= write_base64_lines(fp, w.data(), w.size(), 70);
    ok &= std::fprintf(fp, "%s\n", sshcom_end.data()) > 0;
    ok &= std::fclose(fp) == 0;
    return ok ? 1 : 0;
}

}  // namespace kv

namespace kv {

namespace {

// Tests a shorter prefix than sshcom_begin, so a detected file can still be refused by
// load_sshcom_key, which wants the whole line.
bool sshcom_detect(std::string_view head) { return head.starts_with("---- BEGIN SSH2 ENCRYPTED PRIVAT"); }

const char* sshcom_info(const std::string& path, key_file_info& info) {
    vendor_key k;
    if (const char* e = load_sshcom_key(path, k)) return e;
    info.comment = k.comment;
    wire_reader r(k.blob.data(), k.blob.size());
    uint32_t magic;
    std::string_view type_string, cipher;
    if (!r.get_u32(magic) || magic != sshcom_magic || !r.skip(4) || !r.get_string(type_string) ||
        !r.get_string(cipher))
        return "key blob does not contain a cipher type string";
    // Any cipher name but "none" counts as encrypted here, even one that sshcom_parse would
    // refuse.
    info.encrypted = cipher != "none";
    // The public numbers sit inside the encrypted data, so without a passphrase the comment and
    // this flag are all that can be told. For a plain file the public half comes from loading the
    // key.
    if (info.encrypted) return nullptr;
    return public_half_by_loading(key_format_sshcom, path, info, "unable to create key data structure");
}

// Supplies a place for the error text when the caller passes none, since sshcom_read writes to it
// unconditionally.
user_key_ptr sshcom_load(const std::string& path, const char* passphrase, const char** error) {
    const char* err_sink;
    return sshcom_read(path, passphrase, error ? error : &err_sink);
}

int sshcom_save(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool,
                const key_save_options&) {
    return sshcom_write(path, key, passphrase, pool);
}

}  // namespace

const key_format key_format_sshcom = {"sshcom", key_type_sshcom, "ssh.com key", sshcom_detect, sshcom_info,
                                      sshcom_load, sshcom_save};

}  // namespace kv
