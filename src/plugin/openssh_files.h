// What the user's OpenSSH files add to a mount: ~/.ssh/config for the
// mount's host (HostName, User, Port, IdentityFile, IdentitiesOnly,
// UserKnownHostsFile; the mount's own values win), the ssh-agent of
// SSH_AUTH_SOCK and the default key files when no keyfile= is given (off
// with identities=no), and the known_hosts files read after our own store,
// the system's /etc/ssh/ssh_known_hosts last (global_known_hosts=).
#pragma once

class SftpSettings;
struct ssh_settings;

// Fills the agent, identity and known-hosts fields of out and replaces its
// host, user and port where the config gives them and the mount does not.
// False (with *why) when a value from the config does not fit its field.
bool apply_openssh_files(SftpSettings& s, ssh_settings* out, const char** why);
