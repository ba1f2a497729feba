/*
 * Keeps the user's accepted host keys in a text file and asks about keys that are unknown or
 * changed. A lookup compares the server's key text with the first line for the same type, port and
 * host, and its result (0 same, 1 none, 2 different) selects the wording of the question.
 * Answering yes rewrites the file through a temporary copy and a rename, no continues without
 * storing, and everything else abandons the connection. No state is held in memory: each lookup
 * reads the file again.
 */
#include "ssh/hostkeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ssh/host_key_text.h"
#include "ssh/frontend.h"

namespace {

const char* const title = "kvpsftp SFTP client - Security Alert";

// The five %s are filled by position in format_question: user, host, key type, new fingerprint,
// old fingerprint. A changed text must keep this order, and the dialog version must agree with it.
const char* const changed_console =
    "%s@%s\r\n\r\nWARNING - POTENTIAL SECURITY BREACH!\r\n\r\nThe server's host key does not match the one "
    "kvpsftp SFTP client has\r\ncached. This means that either the server administrator\r\nhas "
    "changed the host key, or you have actually connected\r\nto another computer pretending to be the "
    "server.\r\nThe new %s key fingerprint is:\r\n%s\r\nThe fingerprint of the cached key is:\r\n%s\r\n"
    "If you were expecting this change and trust the new key,\r\nenter \"y\" to update kvpsftp SFTP client cache and continue connecting.\r\nIf you want "
    "to carry on connecting but without updating\r\nthe cache, enter \"n\".\r\nIf you want to abandon the "
    "connection completely, press\r\nReturn to cancel. Pressing Return is the ONLY guaranteed\r\nsafe "
    "choice.\r\nUpdate cached key? (y/n, Return cancels connection) ";

const char* const changed_dialog =
    "%s@%s\r\n\r\nWARNING - POTENTIAL SECURITY BREACH!\r\n\r\nThe server's host key does not match the one "
    "kvpsftp SFTP client has cached. This means that either the server administrator has changed "
    "the host key, or you have actually connected to another computer pretending to be the server.\r\nThe "
    "new %s key fingerprint is:\r\n%s\r\nThe fingerprint of the cached key is:\r\n%s\r\nIf you were "
    "expecting this change and trust the new key, select \"Yes\" to update kvpsftp SFTP client cache and continue connecting.\r\nIf you want to carry "
    "on connecting but without updating the cache, select \"No\".\r\nIf you want to abandon the connection "
    "completely, select \"Cancel\". Pressing \"Cancel\" is the ONLY guaranteed safe choice.\r\nUpdate "
    "cached key?";

// Takes only the first four of those arguments, as there is no old key to show.
const char* const unknown_console =
    "%s@%s\r\n\r\nThe server's host key is not yet cached.\r\nYou have no guarantee that the server is the "
    "computer you\r\nthink it is.\r\nThe server's %s key fingerprint is:\r\n%s\r\nIf you trust this host, "
    "enter \"y\" to add the key to\r\nkvpsftp SFTP client cache and carry on connecting.\r\nIf you "
    "want to carry on connecting just once, without\r\nadding the key to the cache, enter \"n\".\r\nIf you "
    "do not trust this host, press Return to abandon the\r\nconnection.\r\nStore key in cache? (y/n) ";

const char* const unknown_dialog =
    "%s@%s\r\n\r\nThe server's host key is not yet cached. You have no guarantee that the server is the "
    "computer you think it is.\r\nThe server's %s key fingerprint is:\r\n%s\r\nIf you trust this host, "
    "select \"Yes\" to add the key to kvpsftp SFTP client cache and carry on connecting.\r\nIf you "
    "want to carry on connecting just once, without adding the key to the cache, select \"No\".\r\nIf you "
    "do not trust this host, select \"Cancel\" to abandon the connection.\r\nStore key in cache?";

std::string home_path(const char* suffix) {
    const char* home = getenv("HOME");
    std::string p = home ? home : "";
    if (p.size() > 259) p.resize(259);
    // A trailing separator is dropped because the suffix brings its own: "/home/u/" and "/home/u"
    // give the same path.
    if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    p += suffix;
    if (p.size() > 258) p.resize(258);
    return p;
}

// The questions for a changed key use cached; the others leave it unread.
std::string format_question(const char* fmt, const char* user, const char* host, const char* keytype,
                            const char* fingerprint, const char* cached) {
    // The first call only measures. The second writes n characters plus the terminating zero,
    // which falls on the string's own terminator, hence size() + 1. A formatting error gives an
    // empty text.
    int n = snprintf(nullptr, 0, fmt, user, host, keytype, fingerprint, cached);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) snprintf(s.data(), s.size() + 1, fmt, user, host, keytype, fingerprint, cached);
    return s;
}

// "SHA256:..." out of "<name> <bits> SHA256:..."; other texts as they are.
std::string sha256_part(const std::string& fingerprint) {
    size_t at = fingerprint.find("SHA256:");
    return at == std::string::npos ? fingerprint : fingerprint.substr(at);
}

// Lines come back without their ending, so a caller that writes them out again has to add the
// newline.
bool read_line(std::ifstream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    // Files carried over from a system that ends lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace

std::string known_hosts_path() { return home_path("/.kvpsftp/sshhostkeys"); }
std::string known_hosts_tmp_path() { return home_path("/.kvpsftp/sshhostkeys.tmp"); }

// The key text of the first entry for (type, port, host).
bool known_host_stored_key(const char* host, int port, const char* keytype, std::string& key) {
    std::ifstream in(known_hosts_path(), std::ios::binary);
    if (!in) return false;
    // The space at the end belongs to the prefix: without it, a search for host "db" would also
    // hit the line of "db2".
    std::string prefix = std::string(keytype) + "@" + std::to_string(port) + ":" + host + " ";
    std::string line;
    while (read_line(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        key = line.substr(prefix.size());
        return true;
    }
    return false;
}

int known_host_lookup(const char* host, int port, const char* keytype, const char* key) {
    std::string stored;
    if (!known_host_stored_key(host, port, keytype, stored)) return 1;
    // The texts are compared exactly, so the same number written with other letter case or extra
    // zeros counts as a different key.
    return stored == key ? 0 : 2;
}

std::string known_host_cached_fingerprint(const char* host, int port, const char* keytype) {
    std::string stored, fp;
    if (known_host_stored_key(host, port, keytype, stored)) fp = stored_key_fingerprint(keytype, stored);
    // The note takes the place of an empty fingerprint, so the question and the refusal message
    // have something to show for a damaged line.
    return fp.empty() ? "(unreadable: the line in " + known_hosts_path() + " holds no key)" : fp;
}

bool known_host_has_entry(const char* host, int port, const char* keytype) {
    // The empty key is only a filler: 0 and 2 both mean that a line exists, and just 1 means none.
    return known_host_lookup(host, port, keytype, "") != 1;
}

// Copies all other entries to the temporary file, appends the new one and renames the result over
// the store. Failures are not reported to the caller; the key is then simply not remembered, and
// the next connection asks again.
void known_host_store(const char* host, int port, const char* keytype, const char* key) {
    std::string prefix = std::string(keytype) + "@" + std::to_string(port) + ":" + host + " ";
    std::string file = known_hosts_path(), tmp = known_hosts_tmp_path();
    // The store says which servers this user reaches: the user's own (0600).
    auto open_tmp = [&tmp]() -> FILE* {
        // A file left behind by an interrupted run would make the O_EXCL open fail, so it is
        // removed first.
        unlink(tmp.c_str());
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
        // Once fdopen succeeds, the stream owns the descriptor and fclose closes it; only when
        // fdopen fails must it be closed here.
        if (fd >= 0 && !f) close(fd);
        return f;
    };
    FILE* out = open_tmp();
    if (!out) {
        // The usual reason for a first failure is that the directory does not exist yet. The
        // result of mkdir is not needed, since the second attempt shows whether it helped.
        mkdir(home_path("/.kvpsftp").c_str(), 0700);
        out = open_tmp();
        if (!out) return;
    }
    bool ok = true;
    {
        // If there is no store yet, the loop does not run and the new file holds just the new
        // entry. The block closes the input before the rename.
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (in && read_line(in, line)) {
            // Drops every line for this type, port and host, including duplicates, so the
            // first-match lookup cannot find an old key.
            if (line.compare(0, prefix.size(), prefix) == 0) continue;
            // Also ends a last line that had no newline, which would otherwise run into the new
            // entry.
            line += '\n';
            ok = ok && fwrite(line.data(), 1, line.size(), out) == line.size();
        }
    }
    std::string entry = prefix + key + "\n";
    ok = ok && fwrite(entry.data(), 1, entry.size(), out) == entry.size();
    // fclose stands first so that it runs even after a failed write. It also flushes the buffer,
    // so a full disk may show up only here.
    ok = (fclose(out) == 0) && ok;
    // One atomic rename: a failure leaves the old file as it was.
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) remove(tmp.c_str());
}

// Consults the program's own store alone; ssh_verify_host_key is the variant that takes the
// OpenSSH files into account too.
int verify_host_key_interactive(ssh_frontend* frontend, const char* user, const char* host, int port,
                                const char* keytype, const char* key, const char* fingerprint) {
    int known = known_host_lookup(host, port, keytype, key);
    if (known == 0) return 1;
    return host_key_question(frontend, known, user, host, port, keytype, key, fingerprint);
}

int host_key_question(ssh_frontend* frontend, int known, const char* user, const char* host, int port,
                      const char* keytype, const char* key, const char* fingerprint, const char* cached) {
    const char* console = known == 2 ? changed_console : unknown_console;
    const char* dialog = known == 2 ? changed_dialog : unknown_dialog;
    // ours has to outlive both format_question calls, because cached may point into it. For an
    // unknown key it stays empty and its text is not used.
    std::string ours = known == 2 && !cached ? known_host_cached_fingerprint(host, port, keytype) : "";
    if (!cached) cached = ours.c_str();
    std::string ctext = format_question(console, user, host, keytype, fingerprint, cached);
    std::string dtext = format_question(dialog, user, host, keytype, fingerprint, cached);
    char answer = frontend->pop_up(ctext.c_str(), dtext.c_str(), title, "YyNn");
    if (answer == 'Y' || answer == 'y') {
        // Storing also replaces an older key for the same type, port and host, so this one call
        // serves both the unknown and the changed case.
        known_host_store(host, port, keytype, key);
        return 1;
    }
    // Accepted for this connection only: nothing is written, so the same question comes up next
    // time.
    if (answer == 'N' || answer == 'n') return 1;
    frontend->user_abandoned();
    return 0;
}

void known_host_refused(ssh_frontend* frontend, const char* host, int port, const char* keytype,
                        const char* key, const unsigned char* blob, size_t blob_len) {
    std::string fp = sha256_part(blob_sha256_fingerprint({blob, blob_len}));
    // Only a stored key that differs (2) gets the long explanation; otherwise the detail is just
    // the new fingerprint. Both calls pass 1 for final, so the cause stands.
    if (known_host_lookup(host, port, keytype, key) != 2) {
        frontend->connection_failed("hostkey_refused", fp.c_str(), 1);
        return;
    }
    std::string cached = sha256_part(known_host_cached_fingerprint(host, port, keytype));
    std::string event = "Host key changed: the cached key is " + cached + ", the server's is " + fp;
    frontend->log_event(event.c_str());
    std::string store = known_hosts_path();
    // The start of the stored line without the space that ends it in the file. The sed pattern
    // below adds that space again, to keep longer host names with the same beginning out of the
    // match.
    std::string entry = std::string(keytype) + "@" + std::to_string(port) + ":" + host;
    std::string detail = "the host key of " + std::string(host) + " port " + std::to_string(port) +
                         " has changed (it now shows " + keytype + " " + fp + "; the cached key is " + cached +
                         "), so the connection was stopped; if the change is expected, remove the old key (the line "
                         "starting " + entry + " in " + store + ", e.g. sed -i '/^" + entry + " /d' " + store +
                         ") and connect again";
    frontend->connection_failed("hostkey", detail.c_str(), 1);
}
