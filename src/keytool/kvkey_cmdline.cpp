/*
 * Turns the argument vector into a kvkey_settings and prints the usage, help and version texts.
 * kvkey_parse walks the arguments once: it hands a group of short options to parse_group, which
 * passes a letter with its value on to apply_option, and it gives long options with a value to
 * apply_long_option. A mistake is reported on standard error and sets errors while the scan goes
 * on; help and version print at once and set done. A caller therefore has to look at both flags
 * before it uses the other settings. When an option is repeated, the later value replaces the
 * earlier one.
 */
#include "keytool/kvkey_cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kv_build_info.h"

namespace kv {

namespace {

// The pieces are joined at compile time, so KV_VERSION and KV_BUILD_DATE must be string literals.
// kvkey_version capitalises the first letter when it prints this.
constexpr char build_identification[] = "kvpsftp " KV_VERSION " built " KV_BUILD_DATE " for Linux";

// kvkey_help adds the newline to each entry. The defaults quoted here are plain text and must be
// kept in step with the settings they describe.
const char* const help_lines[] = {
    "  -t    specify key type when generating (ed25519, ecdsa, rsa, dsa, rsa1)",
    "  -b    specify number of bits when generating key (ecdsa: 256, 384 or 521)",
    "  -C    change or specify key comment",
    "  -P    change key passphrase",
    "  -q    quiet: do not display progress bar",
    "  -O    specify output type:",
    "           private             output PuTTY private key format",
    "           private-openssh     export OpenSSH private key",
    "           private-openssh-new export OpenSSH private key (new format)",
    "           private-sshcom      export ssh.com private key",
    "           private-pkcs8       export PKCS#8 private key (BEGIN PRIVATE KEY)",
    "           public              standard / ssh.com public key",
    "           public-openssh      OpenSSH public key",
    "           fingerprint         output the key fingerprint",
    "  -o    specify output file",
    "  --ppk-version=N  PuTTY key file version to write: 2 (the default) or 3",
    "  --kdf=K          version 3 key derivation: argon2id (the default), argon2i, argon2d",
    "  --kdf-memory=KiB, --kdf-passes=N, --kdf-parallelism=N",
    "                   version 3 Argon2 cost (default 8192, 8, 1)",
    "  -Z    OpenSSH new-format cipher (default aes256-ctr)",
    "  -a    OpenSSH new-format bcrypt rounds (default 16)",
    "  -l    equivalent to `-O fingerprint'",
    "  -E    fingerprint hash: sha256 (the default) or md5",
    "  -y    equivalent to `-O public-openssh'",
    "  -L    equivalent to `-O public-openssh'",
    "  -p    equivalent to `-O public'",
};

struct output_name {
    const char* name;
    output_type type;
    // True makes set_output_type require protocol 2; false leaves sshver as it was.
    bool needs_ssh2;
};
// Names are compared whole, so the order is free even though "private" is the start of several
// others.
const output_name output_names[] = {
    {"private", output_type::private_key, false},
    {"public", output_type::public_key, false},
    {"public-openssh", output_type::public_openssh, false},
    {"fingerprint", output_type::fingerprint, false},
    {"private-openssh", output_type::private_openssh, true},
    {"private-openssh-new", output_type::private_openssh_new, true},
    {"private-sshcom", output_type::private_sshcom, true},
    {"private-pkcs8", output_type::private_pkcs8, true},
};

// A decimal count, digits only, that fits 32 bits.
bool parse_count(const std::string& v, uint32_t& out) {
    // Ten digits are at most 9999999999, so strtoull cannot overflow. The digit test also keeps
    // out the signs and leading blanks that strtoull would accept.
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    // Ten digits can still exceed 32 bits: 4294967296 gets this far and is refused here. On each
    // failure out keeps its old value.
    if (n > 0xffffffffULL) return false;
    out = uint32_t(n);
    return true;
}

// The long options that take a value ("--name=value" or "--name value");
// false when name is none of them.
bool apply_long_option(kvkey_settings& s, const std::string& name, const std::string& val) {
    // Parses val straight into the given setting. A bad value is reported and leaves the setting
    // as it was.
    auto number = [&](uint32_t& out) {
        if (!parse_count(val, out)) {
            std::fprintf(stderr, "kvkey: bad value `%s' for --%s\n", val.c_str(), name.c_str());
            s.errors = true;
        }
    };
    if (name == "ppk-version") {
        if (val == "2" || val == "3") {
            // val is exactly one digit here, so '3' - '0' gives 3.
            s.save.ppk_version = val[0] - '0';
            // Lets later code tell an explicit 2 from the default 2.
            s.ppk_version_given = true;
        } else {
            std::fprintf(stderr, "kvkey: unknown PuTTY key file version `%s'\n", val.c_str());
            s.errors = true;
        }
    } else if (name == "kdf") {
        // Only the derivation type changes; asking for one does not switch ppk_version to 3.
        if (val == "argon2id") s.save.ppk3.type = argon2_type::id;
        else if (val == "argon2i") s.save.ppk3.type = argon2_type::i;
        else if (val == "argon2d") s.save.ppk3.type = argon2_type::d;
        else { std::fprintf(stderr, "kvkey: unknown key derivation `%s'\n", val.c_str()); s.errors = true; }
    } else if (name == "kdf-memory") {
        number(s.save.ppk3.memory_kib);
    } else if (name == "kdf-passes") {
        number(s.save.ppk3.passes);
    } else if (name == "kdf-parallelism") {
        number(s.save.ppk3.parallelism);
    } else {
        return false;
    }
    // True means the name was recognised, even if its value was bad; that shows only in s.errors.
    return true;
}

// Sets the key type and the protocol version it belongs to together; only rsa1 selects version 1.
// An unknown name changes neither.
void set_key_type(kvkey_settings& s, const std::string& v) {
    if (v == "rsa" || v == "rsa2") { s.keytype = keygen_type::rsa; s.sshver = 2; }
    else if (v == "rsa1") { s.keytype = keygen_type::rsa1; s.sshver = 1; }
    else if (v == "dsa" || v == "dss") { s.keytype = keygen_type::dsa; s.sshver = 2; }
    else if (v == "ed25519") { s.keytype = keygen_type::ed25519; s.sshver = 2; }
    else if (v == "ecdsa") { s.keytype = keygen_type::ecdsa; s.sshver = 2; }
    else { std::fprintf(stderr, "kvkey: unknown key type `%s'\n", v.c_str()); s.errors = true; }
}

void set_output_type(kvkey_settings& s, const std::string& v) {
    for (const auto& o : output_names) {
        if (v != o.name) continue;
        s.outtype = o.type;
        if (o.needs_ssh2) s.sshver = 2;
        return;
    }
    std::fprintf(stderr, "kvkey: unknown output type `%s'\n", v.c_str());
    s.errors = true;
}

// The letters here must match the value-taking cases in parse_group. There is no default branch,
// so a letter added only there would have its value dropped without a message.
void apply_option(kvkey_settings& s, char opt, const std::string& val) {
    switch (opt) {
    case 't': set_key_type(s, val); break;
    case 'b': s.bits = std::atoi(val.c_str()); break;
    // comment is an optional, so an empty argument still counts as a comment given, which differs
    // from no -C at all.
    case 'C': s.comment = val; break;
    case 'O': set_output_type(s, val); break;
    case 'o': s.outfile = val; break;
    case 'Z':
        s.save.openssh_cipher = val;
        break;
    case 'a':
        // parse_count stores the number before the zero test reads it, so "-a 0" leaves the field
        // at 0 with errors set, while "-a x" leaves the earlier value.
        if (!parse_count(val, s.save.openssh_rounds) || s.save.openssh_rounds == 0) {
            std::fprintf(stderr, "kvkey: bad number of rounds `%s'\n", val.c_str());
            s.errors = true;
        }
        break;
    case 'E':
        if (val == "md5" || val == "sha256") {
            s.md5_fingerprint = val == "md5";
        } else {
            std::fprintf(stderr, "kvkey: unknown fingerprint hash `%s'\n", val.c_str());
            s.errors = true;
        }
        break;
    }
}

// A group of letters after one "-"; i is advanced past a used argument.
void parse_group(kvkey_settings& s, const char* group, int argc, char** argv, int& i) {
    // Flags can be stacked: "-qP" turns progress off and asks for a new passphrase.
    for (const char* p = group; *p; p++) {
        char c = *p;
        switch (c) {
        case 'h': kvkey_help(); s.done = true; break;
        case 'V': kvkey_version(); s.done = true; break;
        case 'P': s.change_passphrase = true; break;
        case 'q': s.progress = false; break;
        case 'l': s.outtype = output_type::fingerprint; break;
        case 'L': case 'y': s.outtype = output_type::public_openssh; break;
        case 'p': s.outtype = output_type::public_key; break;
        case 't': case 'b': case 'C': case 'O': case 'o': case 'E': case 'Z': case 'a': {
            std::string val;
            // A value may follow its letter directly or be the next argument: "-qtrsa" and "-qt
            // rsa" both turn progress off and select rsa.
            if (p[1]) {
                val = p + 1;
            } else if (i + 1 < argc) {
                // i is the loop counter of kvkey_parse, so advancing it keeps the value from being
                // read again as an input file. The argument is taken even if it starts with "-".
                val = argv[++i];
            } else {
                std::fprintf(stderr, "kvkey: option `-%c' expects a parameter\n", c);
                s.errors = true;
            }
            apply_option(s, c, val);
            return;  // the rest of the group was the parameter
        }
        default:
            // The loop goes on after an unknown letter, so the letters behind it are still applied
            // or reported.
            std::fprintf(stderr, "kvkey: no such option `-%c'\n", c);
            s.errors = true;
            break;
        }
    }
}

}  // namespace

// Lists the forms that hold the private key. A new private output_type must be added here, or it
// will be classed as public.
bool is_private_output(output_type t) {
    return t == output_type::private_key || t == output_type::private_openssh ||
           t == output_type::private_openssh_new || t == output_type::private_sshcom ||
           t == output_type::private_pkcs8;
}

kvkey_settings kvkey_parse(int argc, char** argv) {
    kvkey_settings s;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            // The first file name is kept; further ones are only reported.
            if (s.infile) {
                std::fprintf(stderr, "kvkey: cannot handle more than one input file\n");
                s.errors = true;
            } else {
                s.infile = arg;
            }
            continue;
        }
        // A lone "-" is skipped: it is neither an input file nor an error.
        if (!arg[1]) continue;
        if (arg[1] == '-') {
            // One dash stays in word so that messages can print the option with both.
            // "--kdf=argon2i" becomes word "-kdf" and value "argon2i"; without "=", eq is npos and
            // substr keeps the whole word.
            std::string word(arg + 1);
            const size_t eq = word.find('=');
            std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            word = word.substr(0, eq);
            static const char* const valued[] = {"-ppk-version", "-kdf", "-kdf-memory", "-kdf-passes",
                                                 "-kdf-parallelism"};
            bool takes_value = false;
            for (const char* v : valued) takes_value |= word == v;
            if (takes_value) {
                // Tests for the "=" and not for an empty value: "--kdf=" has an empty value, which
                // is then rejected, and does not swallow the next argument.
                if (eq == std::string::npos) {
                    if (i + 1 < argc) {
                        value = argv[++i];
                    } else {
                        std::fprintf(stderr, "kvkey: option `-%s' expects a parameter\n", word.c_str());
                        s.errors = true;
                        continue;
                    }
                }
                // The result can be ignored because the names in valued are the ones
                // apply_long_option knows. A name added to valued alone would be accepted and do
                // nothing.
                apply_long_option(s, word.substr(1), value);
                continue;
            }
            if (word == "-help") { kvkey_help(); s.done = true; }
            else if (word == "-version") { kvkey_version(); s.done = true; }
            else { std::fprintf(stderr, "kvkey: no such option `-%s'\n", word.c_str()); s.errors = true; }
            continue;
        }
        parse_group(s, arg + 1, argc, argv, i);
    }
    return s;
}

namespace {
// The stream is a parameter because the same text is an error message for kvkey_usage and
// requested output for kvkey_help.
void print_usage(FILE* to) {
    std::fputs("Usage: kvkey ( keyfile | -t type [ -b bits ] )\n"
               "                [ -C comment ] [ -P ] [ -q ]\n"
               "                [ -o output-keyfile ] [ -O type | -l | -L | -p ]\n",
               to);
}
}  // namespace

void kvkey_usage(bool hint) {
    print_usage(stderr);
    if (hint) std::fputs("Use \"kvkey --help\" for more detail.\n", stderr);
}

void kvkey_version() {
    std::string id = build_identification;
    // Changes only an ASCII lower-case letter, whatever the locale, so "kvpsftp" is printed as
    // "Kvpsftp".
    if (!id.empty() && id[0] >= 'a' && id[0] <= 'z') id[0] = char(id[0] - 'a' + 'A');
    std::printf("KVKEY %s\n", id.c_str());
    // Pushes the line out now; a piped standard output would otherwise hold it back in its buffer.
    std::fflush(stdout);
}

// Asked for, help is the output: standard output, so that it pages.
void kvkey_help() {
    kvkey_version();
    print_usage(stdout);
    for (const char* line : help_lines) std::fprintf(stdout, "%s\n", line);
    std::fputs("Passphrases are read from the terminal, or from standard input when it is no terminal.\n", stdout);
}

}  // namespace kv
