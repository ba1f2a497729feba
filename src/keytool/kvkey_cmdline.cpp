#include "keytool/kvkey_cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kv_build_info.h"

namespace kv {

namespace {

constexpr char build_identification[] = "kvpsftp " KV_VERSION " built " KV_BUILD_DATE " for Linux";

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
    "           public              standard / ssh.com public key",
    "           public-openssh      OpenSSH public key",
    "           fingerprint         output the key fingerprint",
    "  -o    specify output file",
    "  -l    equivalent to `-O fingerprint'",
    "  -E    fingerprint hash: sha256 (the default) or md5",
    "  -y    equivalent to `-O public-openssh'",
    "  -L    equivalent to `-O public-openssh'",
    "  -p    equivalent to `-O public'",
};

struct output_name {
    const char* name;
    output_type type;
    bool needs_ssh2;
};
const output_name output_names[] = {
    {"private", output_type::private_key, false},
    {"public", output_type::public_key, false},
    {"public-openssh", output_type::public_openssh, false},
    {"fingerprint", output_type::fingerprint, false},
    {"private-openssh", output_type::private_openssh, true},
    {"private-openssh-new", output_type::private_openssh_new, true},
    {"private-sshcom", output_type::private_sshcom, true},
};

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

void apply_option(kvkey_settings& s, char opt, const std::string& val) {
    switch (opt) {
    case 't': set_key_type(s, val); break;
    case 'b': s.bits = std::atoi(val.c_str()); break;
    case 'C': s.comment = val; break;
    case 'O': set_output_type(s, val); break;
    case 'o': s.outfile = val; break;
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
        case 't': case 'b': case 'C': case 'O': case 'o': case 'E': {
            std::string val;
            if (p[1]) {
                val = p + 1;
            } else if (i + 1 < argc) {
                val = argv[++i];
            } else {
                std::fprintf(stderr, "kvkey: option `-%c' expects a parameter\n", c);
                s.errors = true;
            }
            apply_option(s, c, val);
            return;  // the rest of the group was the parameter
        }
        default:
            std::fprintf(stderr, "kvkey: no such option `-%c'\n", c);
            s.errors = true;
            break;
        }
    }
}

}  // namespace

bool is_private_output(output_type t) {
    return t == output_type::private_key || t == output_type::private_openssh ||
           t == output_type::private_openssh_new || t == output_type::private_sshcom;
}

kvkey_settings kvkey_parse(int argc, char** argv) {
    kvkey_settings s;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (s.infile) {
                std::fprintf(stderr, "kvkey: cannot handle more than one input file\n");
                s.errors = true;
            } else {
                s.infile = arg;
            }
            continue;
        }
        if (!arg[1]) continue;
        if (arg[1] == '-') {
            std::string word(arg + 1);
            word = word.substr(0, word.find('='));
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
    if (!id.empty() && id[0] >= 'a' && id[0] <= 'z') id[0] = char(id[0] - 'a' + 'A');
    std::printf("KVKEY %s\n", id.c_str());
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
