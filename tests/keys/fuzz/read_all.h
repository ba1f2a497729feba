// Hands one file to every key file reader (the fuzzer and its regression
// test share this).
#pragma once
#include <string>
#include <vector>

#include "keys/key_format.h"
#include "keys/keyfile.h"
#include "keytool/import.h"

namespace kvtest {

// No passphrase, and those the seed files are encrypted with ("pass" in the
// older seeds, "passphrase" in those make_seeds.py writes), so the private
// sections are decrypted and parsed too.
inline constexpr const char* fuzz_passphrases[] = {nullptr, "pass", "passphrase"};

inline void read_with_every_reader(const std::string& path) {
    const char* err = nullptr;
    std::string comment, alg;
    (void)kv::key_file_type(path);
    (void)kv::ppk_is_encrypted(path, &comment);
    (void)kv::ppk_load_public(path, &alg, &comment, &err);
    for (const char* pass : fuzz_passphrases) {
        (void)kv::ppk_load(path, pass, &err);
        kv::rsa_key key;
        (void)kv::ssh1_load(path, &key, pass, &err);
        (void)kv::import_key(path, kv::key_type_openssh, pass, &err);
        (void)kv::import_key(path, kv::key_type_sshcom, pass, &err);
    }
    std::vector<uint8_t> blob;
    (void)kv::ssh1_is_encrypted(path, &comment);
    (void)kv::ssh1_load_public(path, &blob, &comment, &err);
    (void)kv::import_is_encrypted(path, kv::key_type_openssh, &comment);
    (void)kv::import_is_encrypted(path, kv::key_type_sshcom, &comment);
    for (const kv::key_format* f : kv::key_formats) {
        kv::key_file_info info;
        (void)f->info(path, info);
        for (const char* pass : fuzz_passphrases) {
            if (!f->load) continue;
            kv::user_key_ptr k = f->load(path, pass, &err);
            if (k.get() == kv::wrong_passphrase_key) k.release();
        }
    }
}

}  // namespace kvtest
