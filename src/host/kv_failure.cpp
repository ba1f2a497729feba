/*
 * Turns a failed connection into one line of text and an exit status. query_connection_failure
 * asks the plug-in for a cause word, a detail and the login name it used. failure_message then
 * combines these with the command line's own values and fills in a template. The message and the
 * status come from the same row of one table, so a new cause needs only a new row there.
 */
#include "host/kv_failure.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace kv {

namespace {

// The cause is compared exactly with the word the plug-in reports. The braces in a message do not
// nest.
struct cause_entry {
    const char* cause;
    int status;
    // printf-free template. "{text $name text}" stands for the text with
    // $name's value, or for nothing when the value is not known;
    // "{...|other}" for other then. Names: who (user@host, or what of it is
    // known), host, port, detail (the plug-in's text), refusal.
    const char* message;
};

// One line per cause: what happened and the next step.
const cause_entry causes[] = {
    {"login", exit_login_refused,
     "permission denied{ ($detail)}{ for $who}{: $refusal}; check the user name, the password (password_file=) or the "
     "key (keyfile=)"},
    {"nouser", exit_login_refused,
     "no login name for {$host|the server} and nobody to ask for one (no terminal, no display); write user@host or "
     "-o user=NAME"},
    {"hostkey", exit_host_key, "{$detail|the host key was refused}"},
    {"hostkey_refused", exit_host_key,
     "the host key of {$host|the server}{ ($detail)} is not known and was not accepted; connect once from a terminal, "
     "or with a display for kvauth, to confirm it"},
    {"resolve", exit_host_not_found, "host not found{: $host}; check the name or use an address"},
    {"refused", exit_connection_refused,
     "connection refused{ by $host}{ port $port}; is sshd running there, on that port (-p)?"},
    {"timeout", exit_timed_out,
     "timed out connecting{ to $host}{ port $port}; check the address, the port or a firewall"},
    {"nosftp", exit_no_sftp,
     "{$host|the server} runs no sftp subsystem; ask its administrator to enable one (Subsystem sftp in sshd_config)"},
    {"closed", exit_server_closed,
     "{$host|the server} closed the connection during login{ ($detail)}; see the server's log"},
    {"network", exit_failure, "network error{ talking to $host}{: $detail}"},
};

// Failures without a cause the plug-in named.
const char* const access_denied_message = "access denied (login or host key refused){ for $who}{: $refusal}";
// Chosen only when the detail is not empty; otherwise the message would come out blank.
const char* const detail_message = "$detail";
const char* const could_not_connect_message = "could not connect{ to $host}{ port $port}";

// Returns nullptr for an empty or unlisted cause, and both callers have a fallback for that.
const cause_entry* find_cause(const std::string& cause) {
    for (const cause_entry& e : causes)
        if (cause == e.cause) return &e;
    return nullptr;
}

using values = std::vector<std::pair<std::string, std::string>>;

// A segment's text with its names filled in; false when one is not known.
bool fill(const std::string& segment, const values& v, std::string& out) {
    // expand reuses one string for every piece, so text from the piece before must go.
    out.clear();
    for (size_t i = 0; i < segment.size();) {
        if (segment[i] != '$') {
            out += segment[i++];
            continue;
        }
        size_t end = i + 1;
        while (end < segment.size() && std::isalpha(static_cast<unsigned char>(segment[end]))) end++;
        // The name ends at the first character that is not a letter: in "($detail)" it is
        // "detail".
        std::string name = segment.substr(i + 1, end - i - 1), value;
        for (const auto& [k, known] : v)
            if (k == name) value = known;
        // An empty value and a name missing from the list both count as not known.
        if (value.empty()) return false;
        // Values are copied in and not scanned again, so a '$' or '{' in a server's text stays as
        // it is.
        out += value;
        i = end;
    }
    return true;
}

// With host "h" and port "2222", "connection refused{ by $host}{ port $port}" becomes "connection
// refused by h port 2222"; with neither known, it is "connection refused". Text outside braces is
// dropped as a whole if it uses a name that is not known.
std::string expand(const std::string& message, const values& v) {
    std::string out, part;
    for (size_t i = 0; i < message.size();) {
        size_t open = message.find('{', i);
        size_t close = open == std::string::npos ? open : message.find('}', open);
        // Without a complete "{...}" ahead, the rest is handled as one plain piece.
        if (close == std::string::npos) {
            if (fill(message.substr(i), v, part)) out += part;
            break;
        }
        if (fill(message.substr(i, open - i), v, part)) out += part;
        std::string inner = message.substr(open + 1, close - open - 1);
        size_t bar = inner.find('|');
        // Without a bar, substr(0, npos) takes the whole group. The text after a bar is copied
        // literally, so a $name there would not be filled in.
        if (fill(inner.substr(0, bar), v, part)) out += part;
        else if (bar != std::string::npos) out += inner.substr(bar + 1);
        i = close + 1;
    }
    return out;
}

// Control bytes from a server never reach the terminal.
std::string one_line(std::string text) {
    // The cast matters where char is signed: the bytes of UTF-8 letters would be negative, thus
    // below 0x20, and be blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

}  // namespace

connection_failure query_connection_failure(kv_plugin_table* table, kv_handle resource, uint32_t result) {
    connection_failure f;
    f.result = result;
    std::vector<char> buf(4096);
    uint32_t length = 0;
    if (table->g2->QueryResource(resource, 3, buf.data(), uint32_t(buf.size()), &length) == KV_OK) {
        // The reported length is capped at the buffer size, so a larger one cannot cause a read
        // past the end.
        std::string text(buf.data(), std::min<size_t>(length, buf.size()));
        size_t tab = text.find('\t');
        // "login", a tab and "publickey" give cause "login" and detail "publickey"; without a tab
        // the whole text is the cause.
        f.cause = text.substr(0, tab);
        if (tab != std::string::npos) f.detail = one_line(text.substr(tab + 1));
    }
    // The login name the plug-in used: a "login as:" answer may have given it.
    length = 0;
    if (table->g2->QueryResource(resource, 1, buf.data(), uint32_t(buf.size()), &length) == KV_OK) {
        std::string who(buf.data(), std::min<size_t>(length, buf.size()));
        // The last '@' separates the host, since a login name may hold one itself: "me@corp@h"
        // gives "me@corp".
        size_t at = who.rfind('@');
        if (at != std::string::npos) f.user = one_line(who.substr(0, at));
    }
    return f;
}

std::string failure_message(const connection_failure& f, const mount_request& req) {
    auto known = [&req](const char* key) {
        const std::string* v = req.parameter(key);
        return v ? *v : std::string();
    };
    std::string user = known("user"), host = known("host"), port = known("port");
    // A name given in the request wins over the one the plug-in reports.
    if (user.empty()) user = f.user;
    // The default is filled in only beside a known host, so that no message names a port alone.
    if (port.empty() && !host.empty()) port = "22";
    // Gives "me@h", "h" or "user me", depending on what is known; with neither, it stays empty and
    // the groups that use it vanish.
    std::string who = user.empty() ? host : host.empty() ? "user " + user : user + "@" + host;
    // The plug-in's words for a refused login stand after the methods.
    std::string refusal = f.refusal == f.detail ? std::string() : one_line(f.refusal);
    // A listed cause decides first, then the result code, then a bare detail; the general text is
    // the last resort.
    const cause_entry* e = find_cause(f.cause);
    const char* message = e                              ? e->message
                          : f.result == KV_ACCESS_DENIED ? access_denied_message
                          : !f.detail.empty()            ? detail_message
                                                         : could_not_connect_message;
    return expand(message, {{"who", who}, {"host", host}, {"port", port}, {"detail", f.detail}, {"refusal", refusal}});
}

// An empty or unlisted cause gives exit_failure.
int failure_exit_status(const std::string& cause) {
    const cause_entry* e = find_cause(cause);
    return e ? e->status : exit_failure;
}

}  // namespace kv
