// kv's command line, parsed without side effects so that tests can call it:
//
//   kv [user@]host:[dir] MOUNTPOINT [-p PORT] [-o opt[,opt...]] [-f] [-d]
//   kv mount [-f] [-d] sftp MOUNTPOINT 'MOUNTSTRING[;key=value]...' [r|w]
//   kv unmount MOUNTPOINT
//   kv list [--json]
//   kv help [sftp] | --help | --version
//
// Every option of both mount forms goes through one table (kv_options()):
// a value is either stored as a plug-in parameter or used by kv itself.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "host/kv_fs.h"
#include "platform/env.h"  // local_user_name: the sshfs form's default login name

namespace kv {

// Exit statuses; each names a cause so that scripts can tell them apart.
enum exit_status : int {
    exit_ok = 0,
    exit_failure = 1,           // anything not named below
    exit_usage = 2,             // the command line is wrong
    exit_login_refused = 3,     // password or key refused
    exit_host_key = 4,          // host key changed or not accepted
    exit_host_not_found = 5,
    exit_connection_refused = 6,
    exit_timed_out = 7,
    exit_no_sftp = 8,           // the server runs no sftp subsystem
    exit_server_closed = 9,     // the server closed the connection during login
    exit_mount_failed = 10,     // FUSE could not mount (mount point, permissions)
    exit_no_directory = 11,     // the remote directory is not there, or no directory
};

struct mount_request {
    bool foreground = false;
    bool debug = false;
    std::string type = "sftp";
    std::string mount_point;
    std::string remote;  // as typed, without any secret: the fsname and kv list
    // Plug-in parameters by key ("host", "user", "port", "defaultdir", ...).
    std::vector<std::pair<std::string, std::string>> parameters;
    fs_options fs;
    std::vector<std::string> fuse_options;  // passed on to FUSE as -o
    std::string password_file;
    bool password_stdin = false;
    int max_conns = 1;  // connections; open files spread over them, metadata on the first

    // The last value stored under key, or nullptr.
    const std::string* parameter(const std::string& key) const;
    void set_parameter(const std::string& key, const std::string& value);
};

enum class kv_verb { mount, unmount, list, help, help_type, version };

struct kv_command {
    kv_verb verb = kv_verb::help;
    mount_request mount;
    std::string target;  // unmount: the mount point; help_type: the plug-in type
    bool json = false;   // list --json
};

// One accepted option. value: what the value looks like in help ("" for a
// flag that takes none); default_text: its default, shown by `kv help sftp`.
struct kv_option {
    const char* name;
    const char* value;
    const char* default_text;
    const char* help;
    // Stored as this plug-in parameter when set, else only kv reads it.
    const char* parameter;
    // kv's own use of the value; false with *error set refuses it.
    bool (*apply)(mount_request& req, const std::string& value, std::string& error);
};

const std::vector<kv_option>& kv_options();

struct parse_result {
    int status = exit_ok;  // exit_ok, or exit_usage with message set
    std::string message;   // one line, without "kv: " and the newline
};

// Parses argv[1..]. The password value of password= reaches the request
// (for the plug-in) but never remote or the error message.
parse_result parse_command_line(const std::vector<std::string>& args, kv_command& out);

// Applies one "key=value" or "flag" item of -o or of a mount string.
bool apply_option(mount_request& req, const std::string& item, std::string& error);

// Splits the plug-in's mount string "[user@]host[:port][/[directory]]" the
// way kv stores it: "[::1]" and "[host]:port" hold brackets, and a directory
// after the port or after "host:" is kept.
bool split_remote(const std::string& text, bool sshfs_form, mount_request& req, std::string& error);

// Usage of kv; the option list of `kv help sftp`, one line per option.
extern const char* const kv_usage_text;
std::string option_help_text();

// The value with "\X" turned into X: how a value holds ',' or ';'.
std::string unescape(const std::string& text);

// Text safe inside one FUSE -o value: ',' and '\' escaped.
std::string fuse_option_escape(const std::string& text);

}  // namespace kv
