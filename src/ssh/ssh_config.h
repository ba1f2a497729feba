// The OpenSSH client configuration (~/.ssh/config, ssh_config(5)) as far as
// a mount uses it: for the host the mount names, the first value of each of
// HostName, User, Port, IdentitiesOnly and UserKnownHostsFile, and every
// IdentityFile, with "~" and the tokens %d %u %h %r %n %p %% expanded.
// Host blocks match with * ? and !; "Match all" applies and other Match
// blocks do not; Include reads its files (globs, relative to ~/.ssh) one
// level deep; unknown keywords are ignored. Nothing here is fatal: a value
// that cannot be used is left out with a note.
#pragma once
#include <string>
#include <vector>

struct ssh_config_context {
    std::string home;        // %d and ~
    std::string local_user;  // %u
    std::string mount_user;  // the mount's user, which wins over User for %r
};

struct ssh_config_values {
    std::string hostname;  // empty: the host as given
    std::string user;
    int port = 0;  // 0: not given
    int identities_only = -1;  // -1: not given
    std::vector<std::string> identity_files;
    std::vector<std::string> known_hosts_files;
    std::vector<std::string> notes;  // for the log
};

// Reads the file at path (a missing file gives no values) for host.
ssh_config_values ssh_config_read(const std::string& path, const std::string& host, const ssh_config_context& ctx);
// The same from text already read; name is the file's, for the notes.
ssh_config_values ssh_config_parse(const std::string& text, const std::string& host, const ssh_config_context& ctx,
                                   const std::string& name = "config");

// Expands "~" and the tokens of one value: false for an unknown token.
struct ssh_config_tokens {
    std::string home, local_user, remote_host, remote_user, alias, port;
};
[[nodiscard]] bool ssh_config_expand(const std::string& raw, const ssh_config_tokens& t, std::string& out);
