#include "ssh/userkey.h"

#include "crypto/pubkey.h"
#include "keys/keyfile.h"
#include "ssh/ssh.h"

bool userkey_load_public(ssh_conn* c) {
    if (!ssh_key_file_usable(c, kv::key_type_ssh2)) return false;
    std::string path = c->cfg.key_file;
    const char* error = nullptr;
    std::string algorithm, comment;
    auto blob = kv::ppk_load_public(path, &algorithm, &comment, &error);
    if (!blob) {
        ssh_key_load_failed(c, error);
        return false;
    }
    c->publickey_blob = std::move(*blob);
    c->publickey_algorithm = algorithm;
    c->publickey_comment = comment;
    c->publickey_encrypted = kv::ppk_is_encrypted(path, nullptr) == 1;
    return true;
}

userkey_result userkey_sign(ssh_conn* c, const char* passphrase, const std::string& sigalg,
                            std::span<const uint8_t> data, std::vector<uint8_t>& sig, std::string& error) {
    const char* err = nullptr;
    const ssh_identity* id = ssh_current_identity(c);
    kv::user_key_ptr key = kv::ppk_load(id ? id->path : std::string(c->cfg.key_file), passphrase, &err);
    if (key.get() == kv::wrong_passphrase_key) {
        key.release();
        return userkey_result::wrong_passphrase;
    }
    if (!key) {
        error = err ? err : "unknown error";
        return userkey_result::failed;
    }
    // The RSA records share one key type, so any of them signs this key.
    const kv::pubkey_alg* alg = kv::pubkey_alg_by_name(sigalg);
    if (!alg || std::string(alg->blob_name) != key->alg->blob_name) alg = key->alg;
    sig = alg->sign(key->key, data.data(), data.size());
    if (sig.empty()) {
        error = "unable to sign with the key";
        return userkey_result::failed;
    }
    return userkey_result::signed_ok;
}
