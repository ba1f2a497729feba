/*
 * Decides whether to go on with a server's host key by combining the program's own store with the
 * user's OpenSSH known_hosts files. The files are checked first, because a revocation there
 * overrides everything else; then the own store is asked, and the files' verdict counts only where
 * that store has no entry. What remains undecided goes to host_key_question, and a refusal caused
 * by the files is logged and passed to the front end.
 */
#include "ssh/host_trust.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "ssh/host_key_text.h"
#include "ssh/hostkeys.h"
#include "ssh/openssh_known_hosts.h"
#include "ssh/ssh.h"
#include "ssh/frontend.h"

namespace {

std::vector<std::string> openssh_files(const ssh_conn* c) {
    std::vector<std::string> files;
    for (const char* f : c->cfg.known_hosts_files)
        if (f[0]) files.push_back(f);
    return files;
}

// The question's fingerprint holds the SHA-256 form on its first line.
std::string first_line(const char* text) {
    std::string s = text;
    return s.substr(0, s.find_first_of("\r\n"));
}

}  // namespace

std::vector<std::string> ssh_openssh_known_key_types(const ssh_conn* c) {
    std::vector<std::string> files = openssh_files(c);
    if (files.empty()) return {};
    // The empty blob stands for no particular key: only the list of types is used here.
    return openssh_known_hosts_check(files, c->host, c->port, {}).types;
}

namespace {

void refuse(ssh_conn* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Logged, and the cause of the mount's failure.
void refuse(ssh_conn* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = ssh_vformat(fmt, ap);
    va_end(ap);
    ssh_logevent(c, "%s", text.c_str());
    c->frontend->host_key_refusal(text.c_str());
}

}  // namespace

int ssh_verify_host_key(ssh_conn* c, std::span<const uint8_t> blob, const char* keytype, const char* key_text,
                        const char* fingerprint) {
    std::vector<std::string> files = openssh_files(c);
    openssh_host_result theirs;
    if (!files.empty()) theirs = openssh_known_hosts_check(files, c->host, c->port, blob);
    for (const std::string& note : theirs.notes) ssh_logevent(c, "%s", note.c_str());
    if (theirs.status == openssh_host_status::revoked) {
        refuse(c, "the host key of %s is marked @revoked in %s line %zu; it must not be trusted", c->host.c_str(),
               theirs.file.c_str(), theirs.line);
        c->frontend->user_abandoned();
        return 0;
    }
    int known = known_host_lookup(c->host.c_str(), c->port, keytype, key_text);
    // A match in the own store settles it, even if an OpenSSH file holds a different key. A key
    // accepted with "y" is therefore not questioned again while that file still has the old line.
    if (known == 0) return 1;
    // Only a host unknown to the own store (1) can be accepted this way; a differing key there (2)
    // still leads to the question.
    if (known == 1 && theirs.status == openssh_host_status::matched) {
        ssh_logevent(c, "Host key found in %s line %zu", theirs.file.c_str(), theirs.line);
        return 1;
    }
    bool changed_there = known == 1 && theirs.status == openssh_host_status::changed;
    if (changed_there) {
        ssh_logevent(c, "Host key differs from the one in %s line %zu", theirs.file.c_str(), theirs.line);
        // Selects the changed-key wording instead of the one for an unknown key.
        known = 2;
    }
    std::string theirs_fp;
    if (changed_there) {
        theirs_fp = blob_sha256_fingerprint(theirs.other_key);
        if (theirs_fp.empty()) theirs_fp = "(of a type not known here)";
    }
    // A null last argument makes the question look up the old fingerprint in the own store; here
    // it is passed only when the difference was found in an OpenSSH file.
    int ok = host_key_question(c->frontend, known, c->cfg.user_name, c->host.c_str(), c->port, keytype, key_text,
                               fingerprint, changed_there ? theirs_fp.c_str() : nullptr);
    // A change against our own store is worded by the frame, which knows that store.
    if (!ok && changed_there)
        refuse(c,
               "the host key of %s differs from the one in %s line %zu (%s) and the new one (%s) was not accepted; "
               "if the server's key really changed, remove that line (ssh-keygen -R)",
               c->host.c_str(), theirs.file.c_str(), theirs.line, theirs_fp.c_str(), first_line(fingerprint).c_str());
    return ok;
}
