// Recognition through the format table, and what the formats share.
#include "keys/key_format.h"

#include <cstdio>
#include <cstring>

namespace kv {

namespace {

// The first format whose detect accepts the head wins, so order matters wherever two could accept
// the same bytes.
const key_format* const format_table[] = {
    &key_format_ssh1, &key_format_ppk, &key_format_openssh_v1, &key_format_pem,
    &key_format_sshcom, &key_format_public,
};

}  // namespace

// External linkage comes from the extern declaration in the header; a namespace-scope const would
// otherwise be local to this file.
const std::span<const key_format* const> key_formats(format_table);

int key_file_type(const std::string& path) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return key_type_unopenable;
    char buf[64];
    size_t n = std::fread(buf, 1, sizeof buf, fp);
    bool err = std::ferror(fp);
    std::fclose(fp);
    if (err) return key_type_unopenable;
    // Formats are promised at least 32 bytes, so a shorter file is unknown without asking them.
    if (n < 32) return key_type_unknown;
    for (const key_format* f : key_formats)
        if (f->detect(std::string_view(buf, n))) return f->type;
    return key_type_unknown;
}

const char* key_file_type_text(int type) {
    switch (type) {
    case key_type_unopenable: return "unable to open file";
    case key_type_unknown: return "not a private key";
    case key_type_ssh1: return "SSH-1 private key";
    case key_type_ssh2: return "PuTTY SSH-2 private key";
    case key_type_openssh: return "OpenSSH SSH-2 private key";
    case key_type_sshcom: return "ssh.com SSH-2 private key";
    case key_type_openssh_v1: return "OpenSSH new-format SSH-2 private key";
    case key_type_public: return "public key, not a private key";
    default: return "INTERNAL ERROR";
    }
}

const key_format* key_format_of_type(int type) {
    for (const key_format* f : key_formats)
        if (f->type == type) return f;
    return nullptr;
}

const key_format* key_format_by_name(std::string_view name) {
    for (const key_format* f : key_formats)
        if (name == f->name) return f;
    return nullptr;
}

const pubkey_alg* key_alg_by_type(std::string_view type) {
    const pubkey_alg* alg = pubkey_alg_by_name(type);
    // The lookup may match on another name, so the result counts only when type is exactly the
    // algorithm's blob_name.
    return alg && type == alg->blob_name ? alg : nullptr;
}

// alg must not be null. The returned user_key owns k and frees it through alg, so both are set
// together.
user_key_ptr user_key_from_blobs(const pubkey_alg* alg, std::span<const uint8_t> pub,
                                 std::span<const uint8_t> priv, std::string comment) {
    void* k = alg->create_key(pub.data(), pub.size(), priv.data(), priv.size());
    if (!k) return nullptr;
    user_key_ptr uk(new user_key);
    uk->alg = alg;
    uk->key = k;
    uk->comment = std::move(comment);
    return uk;
}

user_key_ptr checked_user_key(const pubkey_alg* alg, void* key, std::string comment) {
    if (!alg || !key) return nullptr;
    std::vector<uint8_t> pub = alg->public_blob(key);
    secret_bytes priv = alg->private_blob(key);
    // With alg and key both given, the key is consumed whatever the result: it is freed once its
    // blobs are copied out, and the caller must use only the returned one.
    alg->free_key(key);
    if (pub.empty() || priv.empty()) return nullptr;
    return user_key_from_blobs(alg, pub, std::span<const uint8_t>(priv.data(), priv.size()), std::move(comment));
}

// Loads with no passphrase and fills only the public blob and algorithm; the comment and encrypted
// flag are left to the caller.
const char* public_half_by_loading(const key_format& f, const std::string& path, key_file_info& info,
                                   const char* fallback) {
    const char* error = nullptr;
    user_key_ptr uk = f.load(path, nullptr, &error);
    // The wrong-passphrase marker is not a real key and has no algorithm to call. Releasing it
    // leaves uk null, so an encrypted file takes the error return below.
    if (uk.get() == wrong_passphrase_key) uk.release();
    if (!uk) return error ? error : fallback;
    info.public_blob = uk->alg->public_blob(uk->key);
    info.algorithm = uk->alg->blob_name;
    return nullptr;
}

}  // namespace kv
