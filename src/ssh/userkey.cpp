/*
 * Gets the user's SSH-2 key ready for login in two steps: the public half before the offer, the
 * private half when a signature is wanted. userkey_load_public fills the connection's publickey
 * fields, and userkey_sign normally loads the private key from its file for one signature and
 * drops it afterwards. A file with a hidden public half is the exception: its key is decrypted
 * before the offer, kept in publickey_key and used again for signing. Failures end up in the log
 * and the front end, or in the caller's error string.
 */
#include "ssh/userkey.h"

#include <cstdio>

#include "crypto/pubkey.h"
#include "keys/key_format.h"
#include "keys/keyfile.h"
#include "ssh/ssh.h"
#include "ssh/frontend.h"

namespace {

constexpr size_t passphrase_size = 100;
constexpr int passphrase_tries = 3;

// Every private SSH-2 format the table can load; SSH-1 key files and bare
// public keys are refused by name.
const kv::key_format* ssh2_format(int type) {
    const kv::key_format* f = kv::key_format_of_type(type);
    return f && f->load && type != kv::key_type_public ? f : nullptr;
}

// The file being signed with: the current default identity, else keyfile=.
std::string key_path(ssh_conn* c) {
    const ssh_identity* id = ssh_current_identity(c);
    return id ? id->path : std::string(c->cfg.key_file);
}

// Prefers the format userkey_load_public recorded and looks at the file again only without one.
// The plain fallback keeps the refusal a readable sentence for an unknown type.
const char* format_noun(ssh_conn* c) {
    const kv::key_format* f = c->publickey_format ? c->publickey_format
                                                  : ssh2_format(kv::key_file_type(key_path(c)));
    return f ? f->noun : "key file";
}

void refuse_no_passphrase(ssh_conn* c) {
    char msg[200];
    std::snprintf(msg, sizeof msg, "key file is an encrypted %s and no passphrase was given", format_noun(c));
    ssh_logevent(c, "%s", msg);
    c->frontend->login_refusal(msg);
}

void refuse_wrong_passphrase(ssh_conn* c) {
    ssh_logevent(c, "Wrong passphrase for key file, given %d times", passphrase_tries);
    c->frontend->login_refusal("wrong passphrase for the key file");
}

// A key loaded with the passphrase (or none), into key.
userkey_result load_key(ssh_conn* c, const char* passphrase, kv::user_key_ptr& key, std::string& error) {
    std::string path = key_path(c);
    const kv::key_format* f = ssh2_format(kv::key_file_type(path));
    if (!f) {
        error = kv::key_file_type_text(kv::key_file_type(path));
        return userkey_result::failed;
    }
    const char* err = nullptr;
    key = f->load(path, passphrase, &err);
    // wrong_passphrase_key is a marker address and not a key, so it is released before the smart
    // pointer could try to free it. The caller's key is then null and error stays untouched.
    if (key.get() == kv::wrong_passphrase_key) {
        key.release();
        return userkey_result::wrong_passphrase;
    }
    if (!key) {
        error = err ? err : "unknown error";
        return userkey_result::failed;
    }
    // Nothing is signed yet; here the value only means that key holds a loaded key.
    return userkey_result::signed_ok;
}

// A file that shows no public half (encrypted PEM): the passphrase first,
// so there is a key to offer. False: no key.
bool load_hidden_key(ssh_conn* c) {
    for (int attempt = 0; attempt < passphrase_tries; attempt++) {
        kv::secret_string passphrase;
        if (!ssh_ask_passphrase(c, c->publickey_comment, passphrase_size, passphrase)) {
            refuse_no_passphrase(c);
            return false;
        }
        std::string error;
        userkey_result res = load_key(c, passphrase.c_str(), c->publickey_key, error);
        // Wiped before the result is looked at, so success, failure and another try all leave no
        // passphrase behind in this buffer.
        passphrase.wipe();
        if (res == userkey_result::signed_ok) return true;
        // Only a wrong passphrase earns another try; any other load error ends the loop at once.
        if (res == userkey_result::failed) {
            ssh_key_load_failed(c, error.c_str());
            return false;
        }
        ssh_show(c, "Wrong passphrase\r\n");
    }
    refuse_wrong_passphrase(c);
    return false;
}

}  // namespace

bool userkey_load_public(ssh_conn* c) {
    ssh_logevent(c, "Reading private key file \"%.150s\"", c->cfg.key_file);
    int type = kv::key_file_type(c->cfg.key_file);
    const kv::key_format* f = ssh2_format(type);
    if (!f) {
        ssh_key_file_refused(c, type);
        return false;
    }
    kv::key_file_info info;
    if (const char* error = f->info(c->cfg.key_file, info)) {
        ssh_key_load_failed(c, error);
        return false;
    }
    // Set before load_hidden_key runs, because its question shows the comment and its refusal
    // names the format.
    c->publickey_format = f;
    c->publickey_comment = info.comment;
    c->publickey_encrypted = info.encrypted;
    if (info.public_blob.empty()) {
        if (!load_hidden_key(c)) return false;
        // The loaded key supplies what the file did not show. With the key already in memory no
        // passphrase is needed later, hence encrypted becomes false.
        info.public_blob = c->publickey_key->alg->public_blob(c->publickey_key->key);
        info.algorithm = c->publickey_key->alg->blob_name;
        c->publickey_encrypted = false;
    }
    c->publickey_blob = std::move(info.public_blob);
    c->publickey_algorithm = info.algorithm;
    return true;
}

bool userkey_file_public(const std::string& path, std::vector<uint8_t>& blob, std::string& algorithm,
                         std::string& comment, bool& encrypted, std::string* error) {
    const kv::key_format* f = ssh2_format(kv::key_file_type(path));
    if (!f) {
        *error = kv::key_file_type_text(kv::key_file_type(path));
        return false;
    }
    kv::key_file_info info;
    if (const char* e = f->info(path, info)) {
        *error = e;
        return false;
    }
    // Set ahead of the empty check, so the caller learns of the encryption even when the result is
    // false.
    encrypted = info.encrypted;
    if (info.public_blob.empty()) {
        *error = "the public half is encrypted";
        return false;
    }
    blob = std::move(info.public_blob);
    algorithm = info.algorithm;
    comment = info.comment;
    encrypted = info.encrypted;
    return true;
}

userkey_result userkey_sign(ssh_conn* c, const char* passphrase, const std::string& sigalg,
                            std::span<const uint8_t> data, std::vector<uint8_t>& sig, std::string& error) {
    kv::user_key_ptr loaded;
    // The kept key belongs to keyfile=, so it must not sign while a default identity is current.
    // When it is used, passphrase is ignored.
    bool preloaded = c->publickey_key && !ssh_current_identity(c);
    if (!preloaded) {
        userkey_result res = load_key(c, passphrase, loaded, error);
        if (res != userkey_result::signed_ok) return res;
    }
    // Borrowed pointer: loaded has to live until the signature is made.
    const kv::user_key* key = preloaded ? c->publickey_key.get() : loaded.get();
    // The RSA records share one key type, so any of them signs this key.
    const kv::pubkey_alg* alg = kv::pubkey_alg_by_name(sigalg);
    // An unknown sigalg, or one for another key type, falls back to the key's own algorithm. For
    // example, rsa-sha2-256 asked of an Ed25519 key signs as Ed25519.
    if (!alg || std::string(alg->blob_name) != key->alg->blob_name) alg = key->alg;
    sig = alg->sign(key->key, data.data(), data.size());
    if (sig.empty()) {
        error = "unable to sign with the key";
        return userkey_result::failed;
    }
    return userkey_result::signed_ok;
}

void userkey_passphrase_declined(ssh_conn* c) { refuse_no_passphrase(c); }
void userkey_passphrase_wrong(ssh_conn* c) { refuse_wrong_passphrase(c); }

void userkey_refused(ssh_conn* c) {
    char msg[300];
    // The path is cut at 150 characters, which leaves room in msg for the whole sentence.
    std::snprintf(msg, sizeof msg, "the server refused the key in key file \"%.150s\"", c->cfg.key_file);
    c->frontend->login_refusal(msg);
}
