// kvkey's command line: the run's settings, option parsing with every
// message, the usage, help and version texts.
#pragma once
#include <optional>
#include <string>

#include "keys/key_format.h"

namespace kv {

enum class keygen_type { none, rsa1, rsa, dsa, ed25519, ecdsa };
enum class output_type { private_key, public_key, public_openssh, fingerprint, private_openssh, private_openssh_new,
                         private_sshcom, private_pkcs8 };

struct kvkey_settings {
    keygen_type keytype = keygen_type::none;
    std::optional<int> bits;        // unset: 2048 for RSA, 1024 for DSA
    std::optional<std::string> comment;
    std::optional<std::string> outfile;
    output_type outtype = output_type::private_key;
    bool md5_fingerprint = false;   // -E md5: ssh-keygen's MD5 form in place of SHA256
    // --ppk-version, --kdf*, -Z, -a and -O private-pkcs8.
    key_save_options save;
    bool ppk_version_given = false;
    bool change_passphrase = false;
    bool progress = true;
    std::optional<std::string> infile;
    int sshver = 0;                 // protocol version required: 0, 1 or 2
    bool errors = false;            // any parse error was reported
    bool done = false;              // help or version was printed
};

// Parses argv[1..argc-1], reporting every error on standard error and going
// on, so all are shown.
kvkey_settings kvkey_parse(int argc, char** argv);

void kvkey_usage(bool hint);  // standard error
void kvkey_help();            // version on standard output, the rest on standard error
void kvkey_version();         // standard output

bool is_private_output(output_type t);

}  // namespace kv
