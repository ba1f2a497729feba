// The binary SSH-1 RSA key file ("SSH PRIVATE KEY FILE FORMAT 1.1").
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "crypto/random_pool.h"
#include "crypto/des.h"
#include "crypto/hash.h"
#include "keys/keyfile.h"
#include "keys/key_format.h"
#include "keys/keyfile_read.h"

namespace kv {

namespace {

constexpr char ssh1_header[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";
// Counts the 31 visible characters and the newline but not the terminator that sizeof would add.
// The zero byte that follows in the file is checked by parse_ssh1_public.
constexpr size_t ssh1_header_len = 32;
constexpr size_t ssh1_max_rest = 16384;

const char e_open[] = "can't open file";
const char e_not_ssh1[] = "not an SSH-1 RSA file";
const char e_read[] = "error reading file";
const char e_format[] = "file format error";

// The file after its first line, checked for size.
int read_ssh1_rest(const std::string& path, secret_bytes& rest, const char** error) {
    secret_bytes file;
    // Opened and closed again just to tell a file that can't be opened from one that fails while
    // being read.
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) { *error = e_open; return 0; }
    std::fclose(fp);
    if (!read_whole_file(path, file, ssh1_header_len + ssh1_max_rest)) { *error = e_read; return 0; }
    // The size is tested first so that memcmp has 32 bytes to look at.
    if (file.size() < ssh1_header_len || std::memcmp(file.data(), ssh1_header, ssh1_header_len)) {
        *error = e_not_ssh1;
        return 0;
    }
    // The limit itself is refused: 16383 bytes after the header pass, 16384 do not.
    if (file.size() - ssh1_header_len >= ssh1_max_rest) { *error = e_read; return 0; }
    rest.assign(file.begin() + ssh1_header_len, file.end());
    return 1;
}

// Steps up to the comment: the offset after it, or 0 on a format error.
size_t parse_ssh1_public(const secret_bytes& buf, rsa_key* key, int* cipher, std::string* comment) {
    // Byte 0 must be zero and byte 1 is the cipher, 0 for none or 3 for triple DES. Bytes 2 to 5
    // must be zero too, and the public key starts at 6.
    if (buf.size() < 6 || buf[0] != 0 || (buf[1] != 0 && buf[1] != 3)) return 0;
    if (get_u32_be(buf.data() + 2) != 0) return 0;
    *cipher = buf[1];
    size_t pos = 6;
    int used = rsa_read_ssh1_public(buf.data() + pos, buf.size() - pos, key, 1);
    if (used < 0) return 0;
    pos += size_t(used);
    if (buf.size() - pos < 4) return 0;
    uint32_t clen = get_u32_be(buf.data() + pos);
    pos += 4;
    // Comparing with what is left, rather than adding clen to pos first, keeps a huge length from
    // overflowing the sum.
    if (clen > buf.size() - pos) return 0;
    if (comment) comment->assign(reinterpret_cast<const char*>(buf.data() + pos), clen);
    // A good result is at least 10, the six fixed bytes plus the comment length, which leaves 0
    // free to mean an error.
    return pos + clen;
}

// Moves pos forward only on success, so calls can be chained with && and stop at the first bad
// number.
bool read_ssh1_number(const secret_bytes& buf, size_t& pos, bignum* out) {
    int used = bn_read_ssh1(buf.data() + pos, buf.size() - pos, out);
    if (used < 0) return false;
    pos += size_t(used);
    return true;
}

}  // namespace

// Returns 1 when loaded, -1 for a wrong passphrase and 0 for other failures. Once parsing has
// begun, each failure path frees the key's numbers, so the caller gets no half-filled key.
int ssh1_load(const std::string& path, rsa_key* key, const char* passphrase, const char** error) {
    const char* err_sink;
    if (!error) error = &err_sink;
    *error = nullptr;
    secret_bytes buf;
    if (!read_ssh1_rest(path, buf, error)) return 0;
    *error = e_format;
    int cipher = 0;
    std::string comment;
    size_t pos = parse_ssh1_public(buf, key, &cipher, &comment);
    // The plain "return 0" here and further down relies on e_format having been stored in *error
    // beforehand.
    if (!pos) { rsa_free_key(key); return 0; }
    key->comment = comment;
    if (cipher == 3) {
        uint8_t k[16];
        const char* pp = passphrase ? passphrase : "";
        md5_digest(pp, std::strlen(pp), k);
        // Only whole 8-byte blocks can be decrypted, so the length is rounded down: 45 bytes left
        // means 40 are decrypted.
        des3_decrypt_ssh1_key(k, buf.data() + pos, (buf.size() - pos) & ~size_t(7));
        smemclr(k, sizeof k);
    }
    if (buf.size() - pos < 4) { rsa_free_key(key); return 0; }
    // ssh1_save writes two random bytes twice, as a b a b. The wrong key will rarely reproduce
    // that pattern, and a chance match still has to get through the number parsing and
    // rsa_check_key.
    if (buf[pos] != buf[pos + 2] || buf[pos + 1] != buf[pos + 3]) {
        rsa_free_key(key);
        *error = "wrong passphrase";
        return -1;
    }
    pos += 4;
    int used = rsa_read_ssh1_private(buf.data() + pos, buf.size() - pos, key);
    bool ok = used >= 0;
    if (ok) pos += size_t(used);
    // The order iqmp, q, p after the private exponent has to match ssh1_save. Padding after p is
    // not looked at.
    ok = ok && read_ssh1_number(buf, pos, &key->iqmp) && read_ssh1_number(buf, pos, &key->q) &&
         read_ssh1_number(buf, pos, &key->p);
    if (!ok) { rsa_free_key(key); return 0; }
    if (!rsa_check_key(key)) {
        rsa_free_key(key);
        *error = "rsa_verify failed";
        return 0;
    }
    *error = nullptr;
    return 1;
}

// Returns 1 for an encrypted file and 0 for a plain one, but also 0 when the file can't be read or
// has another header.
int ssh1_is_encrypted(const std::string& path, std::string* comment) {
    const char* err;
    secret_bytes buf;
    if (!read_ssh1_rest(path, buf, &err)) return 0;
    rsa_key key;
    int cipher = 0;
    if (!parse_ssh1_public(buf, &key, &cipher, comment)) {
        // The cipher byte alone decides, as long as it can be read.
        return buf.size() >= 2 && buf[1] != 0;
    }
    return cipher != 0;
}

// Needs no passphrase, since everything up to the comment is stored in clear. Both blob and
// comment may be null if the caller doesn't want them.
int ssh1_load_public(const std::string& path, std::vector<uint8_t>* blob, std::string* comment,
                     const char** error) {
    const char* err_sink;
    if (!error) error = &err_sink;
    *error = nullptr;
    secret_bytes buf;
    if (!read_ssh1_rest(path, buf, error)) return 0;
    rsa_key key;
    int cipher = 0;
    if (!parse_ssh1_public(buf, &key, &cipher, comment)) { *error = e_format; return 0; }
    if (blob) *blob = rsa_ssh1_public_blob(&key);
    return 1;
}

// A null passphrase means no encryption, while an empty one still encrypts. Such a file loads with
// a null passphrase, because ssh1_load treats null as empty.
int ssh1_save(const std::string& path, const rsa_key* key, const char* passphrase, ::entropy_pool* pool) {
    if (!key || !key->modulus || !key->exponent || !key->private_exponent || !key->iqmp || !key->p ||
        !key->q)
        return 0;
    secret_bytes buf(ssh1_header, ssh1_header + ssh1_header_len);
    auto put_u32 = [&](uint32_t v) {
        uint8_t b[4];
        put_u32_be(b, v);
        buf.insert(buf.end(), b, b + 4);
    };
    auto put_number = [&](const_bignum n) {
        size_t at = buf.size();
        // The resize may move the buffer, so the write position is kept as an offset and turned
        // into a pointer afterwards.
        buf.resize(at + bn_ssh1_length(n));
        bn_write_ssh1(buf.data() + at, n);
    };
    buf.push_back(0);
    buf.push_back(passphrase ? 3 : 0);
    put_u32(0);
    put_u32(uint32_t(bn_bit_count(key->modulus)));
    put_number(key->modulus);
    put_number(key->exponent);
    const std::string comment = key->comment.value_or("");
    put_u32(uint32_t(comment.size()));
    buf.insert(buf.end(), comment.begin(), comment.end());
    // Encryption starts here. What comes before must stay readable without a passphrase for
    // ssh1_load_public and ssh1_is_encrypted.
    const size_t check_at = buf.size();
    uint8_t c1 = pool_byte(pool), c2 = pool_byte(pool);
    buf.push_back(c1); buf.push_back(c2); buf.push_back(c1); buf.push_back(c2);
    put_number(key->private_exponent);
    put_number(key->iqmp);
    put_number(key->q);
    put_number(key->p);
    while ((buf.size() - check_at) % 8) buf.push_back(0);
    // The zero padding above is counted from check_at, not from the start of the file, because the
    // cipher's blocks begin there: 45 bytes get 3 more to make 48. It is added to unencrypted
    // files too.
    if (passphrase) {
        uint8_t k[16];
        md5_digest(passphrase, std::strlen(passphrase), k);
        des3_encrypt_ssh1_key(k, buf.data() + check_at, buf.size() - check_at);
        smemclr(k, sizeof k);
    }
    FILE* fp = open_private_output(path);
    if (!fp) return 0;
    bool ok = std::fwrite(buf.data(), 1, buf.size(), fp) == buf.size();
    // fclose runs even after a short write, and its result counts because buffered data may fail
    // only when flushed.
    ok &= std::fclose(fp) == 0;
    return ok ? 1 : 0;
}

}  // namespace kv

namespace kv {

namespace {

bool ssh1_detect(std::string_view head) {
    return head.size() >= ssh1_header_len && !std::memcmp(head.data(), ssh1_header, ssh1_header_len);
}

// Reads the file twice, once for the comment and once for the cipher byte. The algorithm and
// public blob in info are not filled in.
const char* ssh1_info(const std::string& path, key_file_info& info) {
    const char* error = nullptr;
    if (!ssh1_load_public(path, nullptr, &info.comment, &error)) return error ? error : e_format;
    info.encrypted = ssh1_is_encrypted(path, nullptr) == 1;
    return nullptr;
}

}  // namespace

// SSH-1 keys are rsa_key records with their own load and save (keyfile.h):
// the table knows the file only to recognise it.
const key_format key_format_ssh1 = {"ssh1", key_type_ssh1, "SSH-1 key file", ssh1_detect, ssh1_info,
                                    nullptr, nullptr};

}  // namespace kv
