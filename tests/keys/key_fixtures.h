// Shared by the key file and key tool tests (beside the scratch directory and
// whole-file reads and writes of support/files.h): the PEM test vectors of
// python3-cryptography-vectors and running programs with their output
// captured.
#pragma once
#include <string>
#include <vector>

#include "../support/files.h"
#include "keys/keyfile.h"

namespace kvtest {

// Directory of the Traditional OpenSSL PEM vectors; empty when not installed.
std::string vector_dir();
// A vector key imported through the key tool's reader; nullptr when missing.
kv::user_key_ptr vector_key(const std::string& name, const char* passphrase = nullptr);

// An unencrypted current-format file's text rewritten in the older "-1"
// form, whose "Private-Hash" is the SHA-1 of the private blob alone.
std::string older_format(const std::string& text, const kv::user_key& key);

struct run_result {
    int status = -1;
    std::string out, err;
};
// Runs argv (argv[0] looked up on PATH unless it holds a slash) with input on
// standard input and no terminal; bounded by timeout_s seconds.
run_result run_program(const std::vector<std::string>& argv, const std::string& input = "",
                       int timeout_s = 120);
bool have_program(const std::string& name);

std::string kvkey_path();
// The Base64 blob of a one-line public key ("type blob comment").
std::string blob_of_line(const std::string& line);

}  // namespace kvtest
