#include "ssh/userkey.h"

#include "crypto/pubkey.h"
#include "keys/keyfile.h"
#include "ssh/ssh.h"

bool userkey_load_public(ssh_conn* c) {
    std::string path = c->cfg.key_file;
    ssh_logevent(c, "Reading private key file \"%.150s\"", path.c_str());
    int type = kv::key_file_type(path);
    char msg[400];
    if (type != kv::key_type_ssh2) {
        const char* text = kv::key_file_type_text(type);
        ssh_logevent(c, "Unable to use this key file (%s)", text);
        snprintf(msg, sizeof msg, "Unable to use key file \"%.150s\" (%s)\r\n", path.c_str(), text);
        ssh_show(c, msg);
        return false;
    }
    const char* error = nullptr;
    std::string algorithm, comment;
    auto blob = kv::ppk_load_public(path, &algorithm, &comment, &error);
    if (!blob) {
        ssh_logevent(c, "Unable to load private key (%s)", error ? error : "");
        snprintf(msg, sizeof msg, "Unable to load private key file \"%.150s\" (%s)\r\n", path.c_str(),
                 error ? error : "");
        ssh_show(c, msg);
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
    kv::user_key_ptr key = kv::ppk_load(c->cfg.key_file, passphrase, &err);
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
