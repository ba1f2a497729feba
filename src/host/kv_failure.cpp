#include "host/kv_failure.h"

#include <cstring>
#include <vector>

namespace kv {

namespace {

struct cause_entry {
    const char* cause;
    int status;
    // printf-free template: {who} is user@host, {host} the host, {detail} the plug-in's text.
    const char* message;
};

// One line per cause: what happened and the next step.
const cause_entry causes[] = {
    {"login", exit_login_refused,
     "permission denied ({detail}) for {who}{refusal}; check the user name, the password (password_file=) or the key "
     "(keyfile=)"},
    {"hostkey", exit_host_key, "{detail}"},
    {"hostkey_refused", exit_host_key,
     "the host key of {host} ({detail}) is not known and was not accepted; connect once from a terminal, or with a display for kvauth, to confirm it"},
    {"resolve", exit_host_not_found, "host not found: {host}; check the name or use an address"},
    {"refused", exit_connection_refused,
     "connection refused by {host} port {port}; is sshd running there, on that port (-p)?"},
    {"timeout", exit_timed_out, "timed out connecting to {host} port {port}; check the address, the port or a firewall"},
    {"nosftp", exit_no_sftp,
     "{host} runs no sftp subsystem; ask its administrator to enable one (Subsystem sftp in sshd_config)"},
    {"closed", exit_server_closed,
     "{host} closed the connection during login ({detail}); see the server's log"},
    {"network", exit_failure, "network error talking to {host}: {detail}"},
};

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

const cause_entry* find_cause(const std::string& cause) {
    for (const cause_entry& e : causes)
        if (cause == e.cause) return &e;
    return nullptr;
}

}  // namespace

connection_failure query_connection_failure(kv_plugin_table* table, kv_handle resource, uint32_t result) {
    connection_failure f;
    f.result = result;
    std::vector<char> buf(4096);
    uint32_t length = 0;
    if (table->g2->QueryResource(resource, 3, buf.data(), uint32_t(buf.size()), &length) == KV_OK) {
        std::string text(buf.data(), std::min<size_t>(length, buf.size()));
        size_t tab = text.find('\t');
        f.cause = text.substr(0, tab);
        if (tab != std::string::npos) f.detail = text.substr(tab + 1);
    }
    // Control bytes from a server never reach the terminal.
    for (char& c : f.detail)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return f;
}

std::string failure_message(const connection_failure& f, const mount_request& req) {
    const std::string* user = req.parameter("user");
    const std::string* host = req.parameter("host");
    const std::string* port = req.parameter("port");
    std::string h = host ? *host : "";
    const cause_entry* e = find_cause(f.cause);
    std::string text;
    if (e) {
        text = e->message;
    } else if (f.result == KV_ACCESS_DENIED) {
        text = "access denied (login or host key refused) for {who}{refusal}";
    } else if (!f.detail.empty()) {
        text = "{detail}";
    } else {
        text = "could not connect to {host} port {port}";
    }
    replace_all(text, "{who}", (user && !user->empty() ? *user + "@" : std::string()) + h);
    replace_all(text, "{host}", h);
    replace_all(text, "{port}", port ? *port : "22");
    // The plug-in's words for a refused login stand in the parentheses.
    std::string refusal = f.refusal == f.detail ? std::string() : f.refusal;
    for (char& c : refusal)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    replace_all(text, "{refusal}", refusal.empty() ? std::string() : ": " + refusal);
    replace_all(text, "{detail}", f.detail);
    return text;
}

int failure_exit_status(const std::string& cause) {
    const cause_entry* e = find_cause(cause);
    return e ? e->status : exit_failure;
}

}  // namespace kv
