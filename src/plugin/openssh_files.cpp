/*
 * Merges the user's ssh config, agent and default files into the settings of one mount. The config
 * is looked up once, by the host name the mount gave, and its values are then applied in turn:
 * host, user, port, known-hosts files and, last, the agent and identities. A host or user name
 * that does not fit fails the call, while an overlong path or agent socket is only logged and left
 * out.
 */
#include "plugin/openssh_files.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/ssh_settings.h"
#include "platform/env.h"
#include "plugin/settings.h"
#include "ssh/ssh_config.h"

namespace {

// The key files ssh tries when its config names none, in its order.
const char* const default_identities[] = {"/.ssh/id_ed25519", "/.ssh/id_ecdsa", "/.ssh/id_rsa", "/.ssh/id_dsa"};
const char* const default_known_hosts[] = {"/.ssh/known_hosts", "/.ssh/known_hosts2"};
// The system-wide file, read last; global_known_hosts= names another, "none" none.
const char* const default_global_known_hosts = "/etc/ssh/ssh_known_hosts";

// The size includes the terminator: a 64-byte field takes 63 characters. A refused value leaves
// the field as it was.
bool fits(char* field, size_t size, const std::string& value) {
    if (value.size() >= size) return false;
    memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

// Copies paths into a table of fields; a path too long for its field is
// left out with a log line rather than cut into another file's name.
template <size_t N>
void fill_paths(char (&fields)[N][SSH_PATH_MAX], const std::vector<std::string>& paths, const char* what) {
    // Counts filled fields, not paths seen, so a refused path leaves no gap: if the second of
    // three is too long, the third lands in field 1.
    size_t n = 0;
    for (const std::string& p : paths) {
        if (n == N) {
            diag_log("ssh config: more than %zu %s; the rest are not used\n", N, what);
            break;
        }
        if (fits(fields[n], SSH_PATH_MAX, p)) n++;
        else diag_log("ssh config: %s path too long, not used: %.100s...\n", what, p.c_str());
    }
}

}  // namespace

bool apply_openssh_files(SftpSettings& s, ssh_settings* out, const char** why) {
    const char* home_env = kv::env_get("HOME");
    // Trailing slashes go, so "/home/u//" becomes "/home/u", but a lone "/" stays. An empty home
    // skips the config and the default files.
    std::string home = home_env ? home_env : "";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    ssh_config_context ctx{home, kv::local_user_name(), out->user_name};
    ssh_config_values cfg;
    // Has to come before the host name is replaced below, since the config is searched by the name
    // the mount used.
    if (!home.empty()) cfg = ssh_config_read(home + "/.ssh/config", out->host, ctx);
    for (const std::string& note : cfg.notes) diag_log("ssh config: %s\n", note.c_str());

    if (!cfg.hostname.empty()) {
        diag_log("ssh config: host %s is %s\n", out->host, cfg.hostname.c_str());
        if (!fits(out->host, sizeof out->host, cfg.hostname)) {
            *why = "host name too long";
            return false;
        }
    }
    if (!out->user_name[0] && !cfg.user.empty() && !fits(out->user_name, sizeof out->user_name, cfg.user)) {
        *why = "user name too long";
        return false;
    }
    char port[64];
    // Asks whether the mount has a port setting at all; the text read is not used here.
    if (!s.Read("port", port, sizeof port) && cfg.port) out->port = cfg.port;

    std::vector<std::string> known_hosts = cfg.known_hosts_files;
    if (known_hosts.empty() && !home.empty())
        for (const char* f : default_known_hosts) known_hosts.push_back(home + f);
    char global[SSH_PATH_MAX + 1];
    if (!s.Read("global_known_hosts", global, sizeof global)) snprintf(global, sizeof global, "%s", default_global_known_hosts);
    if (global[0] && strcmp(global, "none") != 0) {
        // The system's file keeps its place even after a long user list.
        if (known_hosts.size() >= SSH_KNOWN_HOSTS_FILES) known_hosts.resize(SSH_KNOWN_HOSTS_FILES - 1);
        known_hosts.push_back(global);
    }
    fill_paths(out->known_hosts_files, known_hosts, "known_hosts files");

    char identities[16];
    // Known-hosts files are already filled in by now, as they are wanted with either kind of key;
    // this return skips only the agent and identity fields.
    if (out->key_file[0] || (s.Read("identities", identities, sizeof identities) && !strcmp(identities, "no")))
        return true;
    const char* agent = kv::env_get("SSH_AUTH_SOCK");
    if (agent && *agent) {
        if (fits(out->agent_socket, sizeof out->agent_socket, agent)) out->use_agent = 1;
        else diag_log("SSH_AUTH_SOCK is too long for a socket address; the agent is not used\n");
    }
    // Multiplied in 64 bits and capped: 10 s gives 10000, while 3000000 s would be 3000000000 and
    // becomes 2147483647.
    out->agent_timeout_ms = int32_t(std::min<int64_t>(int64_t(s.GetTimeout()) * 1000, INT32_MAX));
    std::vector<std::string> files = cfg.identity_files;
    if (files.empty() && !home.empty())
        for (const char* f : default_identities) files.push_back(home + f);
    fill_paths(out->identity_files, files, "identity files");
    out->identities_only = cfg.identities_only == 1;
    return true;
}
