/*
 * Command-line front end that loads or generates one key, optionally gives it a new comment or
 * passphrase, and writes it out in private, public or fingerprint form. One kvkey_run carries the
 * state between the steps: run() checks the settings, sets up the random pool, calls load_key or
 * generate_key, and the later steps work on whichever form of the key was filled in. These steps
 * return 0 to go on or the exit code, and the first nonzero one skips the rest. A key file
 * replaced in place is written under a temporary name and then renamed over the original.
 */
#include "keytool/kvkey.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/wire.h"
#include "crypto/ed25519.h"
#include "crypto/random_pool.h"
#include "keys/key_format.h"
#include "keys/keyfile.h"
#include "keytool/console.h"
#include "keys/foreign_text.h"
#include "keytool/import.h"
#include "keytool/keygen.h"
#include "keytool/kvkey_cmdline.h"
#include "keytool/public_output.h"

namespace kv {

namespace {

// After a successful load_key or generate_key exactly one of ssh1key, ssh2key and public_only
// describes the key, and the later steps choose their branch by that.
struct kvkey_run {
    kvkey_settings s;
    int intype = -1;
    bool need_private = false;
    std::string outfiletmp;  // set when the output replaces the input
    // Empty means no passphrase. It first holds the one that opened the input, and the output is
    // saved under the same one unless ask_new_passphrase replaces it.
    std::optional<secret_string> passphrase;
    std::unique_ptr<rsa_key> ssh1key;
    user_key_ptr ssh2key;
    // An SSH-2 key file read for its public half only.
    bool public_only = false;
    std::vector<uint8_t> blob;
    std::string blob_alg, blob_comment;
    int blob_bits = -1;
    ::entropy_pool pool{};
};

const char* pass_or_none(const kvkey_run& r) { return r.passphrase ? r.passphrase->c_str() : nullptr; }

// The version in an SSH-2 key file's first line; 0 when there is none.
int ppk_file_version(const std::string& path) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return 0;
    char head[24] = {};
    size_t n = std::fread(head, 1, sizeof head - 1, fp);
    std::fclose(fp);
    std::string_view h(head, n);
    // The prefix is 20 characters long, so the digit after it is h[20] and at least 21 bytes must
    // have been read; a line starting "PuTTY-User-Key-File-3" gives 3.
    if (!h.starts_with("PuTTY-User-Key-File-") || h.size() < 21) return 0;
    return h[20] - '0';
}

// private_pkcs8 matches no input type, so even an OpenSSH PEM input needs an output file named for
// it.
bool same_kind(int intype, output_type out) {
    return (intype == key_type_ssh1 && out == output_type::private_key) ||
           (intype == key_type_ssh2 && out == output_type::private_key) ||
           (intype == key_type_openssh && out == output_type::private_openssh) ||
           (intype == key_type_openssh_v1 && out == output_type::private_openssh_new) ||
           (intype == key_type_sshcom && out == output_type::private_sshcom);
}

// The checks after parsing, in order; 0 to go on, else the exit code.
int check_settings(kvkey_run& r) {
    auto& s = r.s;
    if (!s.infile && s.keytype == keygen_type::none) { kvkey_usage(true); return 1; }
    if (s.infile && s.keytype != keygen_type::none) {
        std::fputs("kvkey: cannot both load and generate a key\n", stderr);
        return 1;
    }
    // A new key exists nowhere but in this process, so writing only its public half would lose it.
    if (s.keytype != keygen_type::none && !is_private_output(s.outtype)) {
        std::fputs("kvkey: this would generate a new key but discard the private part\n", stderr);
        return 1;
    }
    if (s.keytype == keygen_type::rsa1 && s.outtype != output_type::private_key) {
        std::fputs("kvkey: conversion from SSH-1 to SSH-2 keys not supported\n", stderr);
        return 1;
    }
    if (s.infile) {
        r.intype = key_file_type(*s.infile);
        if (r.intype == key_type_unopenable || r.intype == key_type_unknown) {
            std::fprintf(stderr, "kvkey: unable to load file `%s': %s\n", s.infile->c_str(),
                         key_file_type_text(r.intype));
            return 1;
        }
        if (r.intype == key_type_ssh1) {
            if (s.sshver == 2) {
                std::fputs("kvkey: conversion from SSH-1 to SSH-2 keys not supported\n", stderr);
                return 1;
            }
            s.sshver = 1;
        } else {
            s.sshver = 2;
        }
        // A version 3 file stays version 3 unless asked otherwise: a new
        // comment must not bring back the weaker key derivation.
        if (r.intype == key_type_ssh2 && !s.ppk_version_given && ppk_file_version(*s.infile) == 3)
            s.save.ppk_version = 3;
        // The same format in and out needs a new passphrase, comment or file version to be worth
        // doing; a plain copy is refused, even to another file name.
        if (same_kind(r.intype, s.outtype)) {
            if (!s.outfile) {
                // With no output named the input is to be replaced: id.ppk is written as
                // id.ppk.tmp first, and a nonempty outfiletmp is what tells write_output to rename
                // at the end.
                s.outfile = *s.infile;
                r.outfiletmp = *s.infile + ".tmp";
            }
            // A new PuTTY key file version is a change of its own.
            if (!s.change_passphrase && !s.comment && !(r.intype == key_type_ssh2 && s.ppk_version_given)) {
                std::fputs("kvkey: this command would perform no useful action\n", stderr);
                return 1;
            }
        } else if (!s.outfile && is_private_output(s.outtype)) {
            std::fputs("kvkey: need to specify an output file\n", stderr);
            return 1;
        }
    }
    // The PEM and vendor readers have no public-only reading.
    r.need_private = is_private_output(s.outtype) || r.intype == key_type_openssh ||
                     r.intype == key_type_sshcom;
    return 0;
}

// Hidden questions answered on the console; the list wipes the answers.
std::unique_ptr<prompt_list> ask_hidden(const char* title,
                                        std::initializer_list<const char*> questions) {
    auto list = prompt_list_new(nullptr);
    list->to_server = 0;
    prompt_list_set_name(*list, title);
    for (const char* q : questions) prompt_list_add(*list, q, 0, 512);
    if (!console_get_userpass_input(*list)) {
        // Standard input at its end (/dev/null, a closed pipe): never take
        // that for an empty passphrase, which would save the key unprotected.
        prompt_list_free(list);
        std::fputs("kvkey: no passphrase given: standard input ended (type it on a terminal or pipe it in)\n",
                   stderr);
        std::exit(1);
    }
    return list;
}

void ask_load_passphrase(kvkey_run& r) {
    auto list = ask_hidden("SSH key passphrase", {"Enter passphrase to load key: "});
    r.passphrase.emplace(list->prompts[0].answer());
    prompt_list_free(list);
}

// A reader's error text; "" when it gave none (reported as "unknown error").
const char* reader_error(const char* error) { return error ? error : ""; }

// The error text of a key load: none when a key came back.
const char* load_error(const user_key_ptr& key, const char* error) {
    // This test comes first because wrong_passphrase_key is a non-null marker and would otherwise
    // pass for a loaded key.
    if (key.get() == wrong_passphrase_key) return "wrong passphrase";
    return key ? nullptr : reader_error(error);
}

// Returns nullptr on success, else the error text. Without need_private only the public part is
// read, so no passphrase is needed even for an encrypted file.
const char* load_ssh1(kvkey_run& r, const std::string& file) {
    const char* error = nullptr;
    r.ssh1key = std::make_unique<rsa_key>();
    if (r.need_private)
        return ssh1_load(file, r.ssh1key.get(), pass_or_none(r), &error) == 1 ? nullptr : reader_error(error);
    std::vector<uint8_t> blob;
    std::string comment;
    if (!ssh1_load_public(file, &blob, &comment, &error)) return reader_error(error);
    if (rsa_read_ssh1_public(blob.data(), blob.size(), r.ssh1key.get(), 0) < 0)
        return "SSH-1 public key blob was too short";
    // ssh1_load_public hands the comment back apart from the blob, so it has to be put into the
    // key here for public_text to find it.
    r.ssh1key->comment = comment;
    return nullptr;
}

const char* load_ssh2(kvkey_run& r, const std::string& file) {
    const char* error = nullptr;
    // The public half stays a plain blob and ssh2key stays null, so later steps must look at
    // public_only before they touch ssh2key.
    if (!r.need_private) {
        auto blob = ppk_load_public(file, &r.blob_alg, &r.blob_comment, &error);
        if (!blob) return reader_error(error);
        r.public_only = true;
        r.blob = std::move(*blob);
        const pubkey_alg* alg = pubkey_alg_by_name(r.blob_alg);
        // The size is worked out now, for the fingerprint, because no key object will exist later
        // to ask. An unknown algorithm gives -1 and the load still succeeds.
        r.blob_bits = alg ? alg->public_bits(r.blob.data(), r.blob.size()) : -1;
        return nullptr;
    }
    bool old_format = false;
    r.ssh2key = ppk_load(file, pass_or_none(r), &error, &old_format);
    if (old_format)
        std::fputs("You are loading an SSH-2 private key which has an\n"
                   "old version of the file format. This means your key\n"
                   "file is not fully tamperproof. Future versions of\n"
                   "KVPSFTP may stop supporting this private key format,\n"
                   "so we recommend you convert your key to the new\n"
                   "format.\n\n"
                   "Once the key is loaded into KVKEY, you can perform\n"
                   "this conversion simply by saving it again.\n",
                   stderr);
    return load_error(r.ssh2key, error);
}

// Any other format through the table: the public half without a
// passphrase when the file shows it, else the whole key.
const char* load_foreign(kvkey_run& r, const std::string& file) {
    const key_format* f = key_format_of_type(r.intype);
    if (!f || !f->load) return "not a private key";
    key_file_info info;
    if (const char* e = f->info(file, info)) return e;
    // check_settings has already set need_private for OpenSSH PEM and vendor files, so those go on
    // to the full load whatever the output is.
    if (!r.need_private && !info.public_blob.empty()) {
        r.public_only = true;
        r.blob = std::move(info.public_blob);
        r.blob_alg = info.algorithm;
        r.blob_comment = info.comment;
        const pubkey_alg* alg = key_alg_by_type(r.blob_alg);
        r.blob_bits = alg ? alg->public_bits(r.blob.data(), r.blob.size()) : -1;
        return nullptr;
    }
    if (info.encrypted) ask_load_passphrase(r);
    const char* e = nullptr;
    r.ssh2key = f->load(file, pass_or_none(r), &e);
    return load_error(r.ssh2key, e);
}

int load_key(kvkey_run& r) {
    const std::string& file = *r.s.infile;
    std::string comment;
    const char* error;
    if (r.intype == key_type_ssh1) {
        // An encrypted file leads to a question only when the private half is needed; printing its
        // public key asks nothing.
        if (ssh1_is_encrypted(file, &comment) && r.need_private) ask_load_passphrase(r);
        error = load_ssh1(r, file);
    } else if (r.intype == key_type_ssh2) {
        if (ppk_is_encrypted(file, &comment) && r.need_private) ask_load_passphrase(r);
        error = load_ssh2(r, file);
    } else {
        error = load_foreign(r, file);
    }
    if (error) {
        std::fprintf(stderr, "kvkey: error loading `%s': %s\n", file.c_str(),
                     *error ? error : "unknown error");
        return 1;
    }
    return 0;
}

// Builds an SSH-2 key from loose numbers by writing them in wire order: e, n and then d, p, q,
// iqmp for RSA; p, q, g, y and then x for DSA. The order is part of the format, so callers must
// not rearrange their lists.
user_key_ptr user_key_from_numbers(bool rsa, std::initializer_list<const_bignum> pub,
                                   std::initializer_list<const_bignum> priv, const std::string& comment) {
    wire_writer pw, vw;
    pw.put_string(rsa ? "ssh-rsa" : "ssh-dss");
    for (auto n : pub) bn_put_mpint(pw, n);
    for (auto n : priv) bn_put_mpint(vw, n);
    return make_user_key(rsa, pw, vw, comment);
}

// Ed25519 from a seed of the pool, ECDSA on the curve of -b.
const char* generate_curve_key(kvkey_run& r, const char* comment) {
    if (r.s.keytype == keygen_type::ed25519) {
        uint8_t seed[ed25519_seed_len], pub[ed25519_public_len];
        pool_bytes(&r.pool, seed, sizeof seed);
        ed25519_public_from_seed(pub, seed);
        // Lays out the numbers for openssh_create_key: the public key as one string, then a second
        // string of 64 bytes, the seed followed by the public key. string_start opens the second
        // string and the two appends fill it.
        wire_writer nums;
        nums.put_string(pub, sizeof pub);
        size_t mark = nums.string_start();
        nums.string_append(mark, seed, sizeof seed);
        nums.string_append(mark, pub, sizeof pub);
        // The whole private key derives from the seed, so the stack copy is cleared as soon as
        // nums has it.
        smemclr(seed, sizeof seed);
        wire_reader rd(nums.data(), nums.size());
        r.ssh2key = checked_user_key(&ssh_ed25519, ssh_ed25519.openssh_create_key(rd), comment);
        return r.ssh2key ? nullptr : "kvkey: failed to generate key\n";
    }
    // Without a size the curve is the 256-bit one. Other sizes than the three below are refused,
    // not rounded: 521 is accepted, 512 is an error.
    const int bits = r.s.bits.value_or(256);
    const pubkey_alg* alg = bits == 256   ? &ssh_ecdsa_nistp256
                            : bits == 384 ? &ssh_ecdsa_nistp384
                            : bits == 521 ? &ssh_ecdsa_nistp521
                                          : nullptr;
    if (!alg) return "kvkey: ECDSA keys have 256, 384 or 521 bits\n";
    r.ssh2key = checked_user_key(alg, ecdsa_generate_key(alg, &r.pool), comment);
    return r.ssh2key ? nullptr : "kvkey: failed to generate key\n";
}

int no_entropy() {
    std::fputs("kvkey: failed to collect entropy, could not generate key\n", stderr);
    return 1;
}

int generate_key(kvkey_run& r) {
    const keygen_type type = r.s.keytype;
    if (type == keygen_type::ed25519 || type == keygen_type::ecdsa) {
        // A key made without the kernel's randomness could be guessed.
        if (!pool_add_os_entropy(&r.pool)) return no_entropy();
        // The longest result, "ed25519-key-" and eight date digits, is 20 characters, so it fits
        // with its terminator.
        char comment[30];
        std::time_t now = std::time(nullptr);
        std::strftime(comment, sizeof comment, type == keygen_type::ed25519 ? "ed25519-key-%Y%m%d" : "ecdsa-key-%Y%m%d",
                      std::localtime(&now));
        if (const char* e = generate_curve_key(r, comment)) {
            std::fputs(e, stderr);
            return 1;
        }
        return 0;
    }
    const bool dsa = type == keygen_type::dsa;
    const int bits = r.s.bits.value_or(dsa ? 1024 : 2048);
    // Below these no prime of the needed size can be searched for.
    if (bits < (dsa ? 192 : 32)) {
        std::fprintf(stderr, "kvkey: cannot generate a key of %d bits\n", bits);
        return 1;
    }
    // The one allocation whose failure has its own message: malloc, since
    // operator new would end in the fatal out-of-memory handler.
    const size_t nbytes = size_t(bits) / 8;
    std::unique_ptr<uint8_t, void (*)(void*)> entropy(static_cast<uint8_t*>(std::malloc(nbytes)), std::free);
    if (!entropy) return no_entropy();
    for (size_t i = 0; i < nbytes; i++) entropy.get()[i] = pool_byte(&r.pool);
    pool_add_heavy_noise(&r.pool, entropy.get(), nbytes);
    smemclr(entropy.get(), nbytes);
    // This has to succeed before the generators draw their first bits, since the primes and the
    // DSA private number come straight from the pool.
    if (!pool_add_os_entropy(&r.pool)) return no_entropy();

    char comment[30];
    std::time_t now = std::time(nullptr);
    std::strftime(comment, sizeof comment, dsa ? "dsa-key-%Y%m%d" : "rsa-key-%Y%m%d", std::localtime(&now));

    progress_display display;
    // The generators call progress without testing it, so silence takes an empty function, not a
    // null pointer.
    progress_fn progress = r.s.progress ? progress_update : [](void*, int, int, int) {};
    bool ok;
    if (dsa) {
        dss_key k;
        ok = dsa_generate(&k, bits, progress, &display, &r.pool);
        if (ok) r.ssh2key = user_key_from_numbers(false, {k.p, k.q, k.g, k.y}, {k.x}, comment);
        ok = ok && r.ssh2key;
    } else {
        r.ssh1key = std::make_unique<rsa_key>();
        rsa_key& k = *r.ssh1key;
        ok = rsa_generate(&k, bits, progress, &display, &r.pool);
        k.comment = comment;
        if (ok && type == keygen_type::rsa) {
            r.ssh2key = user_key_from_numbers(true, {k.exponent, k.modulus},
                                              {k.private_exponent, k.p, k.q, k.iqmp}, comment);
            ok = bool(r.ssh2key);
            // The SSH-1 form must go: public_text and write_private test ssh1key first and would
            // treat this key as an SSH-1 one.
            r.ssh1key.reset();
        }
    }
    // INT_MAX is above each phase the generators use, so progress_update sees a new phase and ends
    // the row of marks, while value -1 makes it print no further mark. It runs on failure too,
    // ahead of the error text.
    progress(&display, progress_progress, INT_MAX, -1);
    if (!ok) {
        std::fputs("kvkey: failed to generate key\n", stderr);
        return 1;
    }
    return 0;
}

int ask_new_passphrase(kvkey_run& r) {
    auto list = ask_hidden("New SSH key passphrase",
                           {"Enter passphrase to save key: ", "Re-enter passphrase to verify: "});
    int rc = 0;
    if (std::strcmp(list->prompts[0].answer(), list->prompts[1].answer()) != 0) {
        std::fputs("kvkey: passphrases do not match\n", stderr);
        rc = 1;
    } else {
        // The old passphrase goes only once the two answers match. An empty answer leaves
        // r.passphrase unset, so pass_or_none gives nullptr and the key is saved without a
        // passphrase.
        if (r.passphrase) r.passphrase->wipe();
        r.passphrase.reset();
        if (*list->prompts[0].answer()) r.passphrase.emplace(list->prompts[0].answer());
    }
    prompt_list_free(list);
    return rc;
}

// Changes whichever form of the key is held. For a key read only for its public half that is
// blob_comment, as there is no key object to carry it.
void set_comment(kvkey_run& r, const std::string& c) {
    if (r.ssh1key) r.ssh1key->comment = c;
    if (r.ssh2key) r.ssh2key->comment = c;
    if (r.public_only) r.blob_comment = c;
}

// The text of a public or fingerprint output.
std::string public_text(const kvkey_run& r) {
    const output_type t = r.s.outtype;
    // An SSH-1 key has two text forms here: its fingerprint, or the one-line public key for
    // whatever other type was asked.
    if (r.ssh1key) {
        if (t != output_type::fingerprint) return ssh1_public_line(*r.ssh1key);
        char buf[128];
        rsa_ssh1_fingerprint(buf, sizeof buf, r.ssh1key.get());
        return std::string(buf) + "\n";
    }
    // From here the key is either a bare blob or an ssh2key. Testing public_only first keeps a
    // null ssh2key from being dereferenced.
    std::vector<uint8_t> blob = r.public_only ? r.blob : r.ssh2key->alg->public_blob(r.ssh2key->key);
    std::string alg = r.public_only ? r.blob_alg : std::string(r.ssh2key->alg->blob_name);
    const std::string& comment = r.public_only ? r.blob_comment : r.ssh2key->comment;
    if (t == output_type::public_key) return ssh2_public_block(blob, comment);
    if (t == output_type::public_openssh) return openssh_public_line(alg, blob, comment);
    int bits = r.public_only ? r.blob_bits : r.ssh2key->alg->public_bits(blob.data(), blob.size());
    return openssh_fingerprint(blob, bits, comment, r.s.md5_fingerprint) + "\n";
}

int write_private(kvkey_run& r, const std::string& file) {
    const output_type t = r.s.outtype;
    // private_key stands for the tool's own format, which differs between SSH-1 and SSH-2 keys;
    // the presence of ssh1key decides which is written.
    if (t == output_type::private_key && r.ssh1key) {
        if (ssh1_save(file, r.ssh1key.get(), pass_or_none(r), &r.pool)) return 0;
        std::fputs("kvkey: unable to save SSH-1 private key\n", stderr);
        return 1;
    }
    if (t == output_type::private_key) {
        if (key_format_ppk.save(file, r.ssh2key.get(), pass_or_none(r), &r.pool, r.s.save)) return 0;
        std::fputs("kvkey: unable to save SSH-2 private key\n", stderr);
        return 1;
    }
    int type = t == output_type::private_openssh || t == output_type::private_pkcs8 ? key_type_openssh
               : t == output_type::private_openssh_new                             ? key_type_openssh_v1
                                                                                   : key_type_sshcom;
    // PKCS #8 and PEM output share key_type_openssh, and the pkcs8 option tells them apart. It is
    // set on a copy, which leaves the parsed settings as they were.
    key_save_options options = r.s.save;
    options.pkcs8 = t == output_type::private_pkcs8;
    if (export_key(file, type, r.ssh2key.get(), pass_or_none(r), &r.pool, options)) return 0;
    std::fputs("kvkey: unable to export key\n", stderr);
    return 1;
}

int write_output(kvkey_run& r) {
    if (is_private_output(r.s.outtype)) {
        const std::string& target = r.outfiletmp.empty() ? *r.s.outfile : r.outfiletmp;
        // Whatever stands at the temporary name goes first, so a link left
        // there cannot lead the private key into another file.
        if (!r.outfiletmp.empty()) ::unlink(r.outfiletmp.c_str());
        if (int rc = write_private(r, target)) {
            // A half-written temporary file holds key material and replaces nothing.
            if (!r.outfiletmp.empty()) std::remove(r.outfiletmp.c_str());
            return rc;
        }
        // One rename replaces the old file atomically: it is never lost.
        if (!r.outfiletmp.empty() && std::rename(r.outfiletmp.c_str(), r.s.outfile->c_str()) != 0) {
            std::fprintf(stderr, "kvkey: cannot move new file on to old one: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    std::string text = public_text(r);
    FILE* fp = stdout;
    if (r.s.outfile) {
        fp = std::fopen(r.s.outfile->c_str(), r.s.outtype == output_type::public_key ? "wb" : "w");
        if (!fp) {
            std::fprintf(stderr, "kvkey: unable to open output file `%s': %s\n", r.s.outfile->c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // Buffered data may fail only when it is flushed, on a full disk for instance, so the result
    // of the flush or close counts as much as that of fwrite. stdout is flushed but left open.
    ok &= (fp == stdout ? std::fflush(fp) : std::fclose(fp)) == 0;
    if (!ok) {
        std::fputs("kvkey: unable to write output\n", stderr);
        return 1;
    }
    return 0;
}

// The comment and passphrase can be set only once the key exists, and must be set before
// write_output saves it. A generated key always leads to the passphrase questions, a loaded one
// only when a change was asked for.
int run(kvkey_run& r) {
    if (int rc = check_settings(r)) return rc;
    pool_init(&r.pool, &keytool_pool_noise);
    pool_ref(&r.pool);
    int rc = r.s.infile ? load_key(r) : generate_key(r);
    if (!rc && r.s.comment) set_comment(r, *r.s.comment);
    if (!rc && (r.s.change_passphrase || r.s.keytype != keygen_type::none)) rc = ask_new_passphrase(r);
    if (!rc) rc = write_output(r);
    pool_unref(&r.pool);
    // Saving a private key also takes the pool, so it is wiped only after write_output. Its state
    // could otherwise tell something about the bits drawn for the key.
    smemclr(&r.pool, sizeof r.pool);
    return rc;
}

}  // namespace

int kvkey_main(int argc, char** argv) {
    if (argc <= 1) {
        kvkey_usage(true);
        return 0;
    }
    auto r = std::make_unique<kvkey_run>();
    r->s = kvkey_parse(argc, argv);
    if (r->s.errors) return 1;
    if (r->s.done) return 0;
    int rc = run(*r);
    // run() comes back here on success and on a returned error alike, so the passphrase is wiped
    // in both cases.
    if (r->passphrase) r->passphrase->wipe();
    return rc;
}

}  // namespace kv
