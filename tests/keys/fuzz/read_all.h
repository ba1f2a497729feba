// Hands one file to the key file readers (the fuzzer and its regression test
// share this).
#pragma once
#include <string>
#include <vector>

#include "keys/key_format.h"
#include "keys/keyfile.h"
#include "keytool/import.h"

namespace kvtest {

// No passphrase, and those the seed files are encrypted with ("pass" in the
// older seeds, "passphrase" in those make_seeds.py writes), so the private
// sections are decrypted and parsed too; then a wrong one.
inline constexpr const char* fuzz_passphrases[] = {nullptr, "pass", "passphrase", "not the passphrase"};

// Every entry point of one format: what the file tells before a passphrase,
// and its private key with this one.
inline void read_as(const kv::key_format& f, const std::string& path, const char* pass) {
    const char* err = nullptr;
    kv::key_file_info info;
    (void)f.info(path, info);
    if (f.load) {
        kv::user_key_ptr k = f.load(path, pass, &err);
        if (k.get() == kv::wrong_passphrase_key) k.release();
    }
    if (&f == &kv::key_format_ssh1) {
        kv::rsa_key key;
        (void)kv::ssh1_load(path, &key, pass, &err);
    }
}

// The readers that recognition picks, and the one of key_formats at index
// other (none past its end), with one passphrase.
inline void read_as_recognised(const std::string& path, const char* pass, size_t other) {
    const kv::key_format* picked = kv::key_format_of_type(kv::key_file_type(path));
    if (picked) read_as(*picked, path, pass);
    if (other < kv::key_formats.size() && kv::key_formats[other] != picked) read_as(*kv::key_formats[other], path, pass);
}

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
    for (const kv::key_format* f : kv::key_formats)
        for (const char* pass : fuzz_passphrases) read_as(*f, path, pass);
}

}  // namespace kvtest
