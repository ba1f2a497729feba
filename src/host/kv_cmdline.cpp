/*
 * Turns the argument list into a kv_command or a usage error. parse_command_line picks the verb
 * and hands mounts to one of two parsers, one for mount strings and one for the user@host:dir
 * form. Both use split_remote for the parts of the remote and apply_option for the options, which
 * are looked up in the table behind kv_options; the help text is printed from that same table.
 * Named parameters collect in the mount_request, where a later value replaces an earlier one, so
 * the order in which switches, remote and options are applied decides which of them wins.
 */
#include "host/kv_cmdline.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kv {

const char* const kv_usage_text =
    "usage: kv [user@]host:[dir] MOUNTPOINT [-p PORT] [-o opt[,opt...]] [-f] [-d]\n"
    "       kv mount [-f] [-d] [-o opt[,opt...]] sftp MOUNTPOINT 'MOUNTSTRING[;key=value]...' [r|w]\n"
    "       kv unmount MOUNTPOINT\n"
    "       kv list [--json]\n"
    "       kv help sftp | --help | --version\n";

namespace {

const char* const usage_line = "usage: kv mount [-f] [-d] sftp MOUNTPOINT 'MOUNTSTRING[;key=value]...' [r|w]";

// Signs, spaces and the empty string are refused, so the strtol call in read_number never sees the
// forms it would otherwise quietly accept, such as " 5" or "+5".
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number in [low, high]; false for anything else.
bool read_number(const std::string& s, long low, long high, long& out) {
    // Nine digits at most keeps the value within a 32-bit long, so strtol cannot overflow. The
    // limit counts characters, so leading zeros use it up.
    if (!all_digits(s) || s.size() > 9) return false;
    // out is written even when the range test then fails; callers may use it only after a true
    // result.
    out = std::strtol(s.c_str(), nullptr, 10);
    return out >= low && out <= high;
}

bool seconds(const std::string& v, const char* name, double& out, std::string& error) {
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // !(d >= 0) also refuses NaN, which d < 0 would let through, and the upper bound refuses
    // infinity. *end is nonzero when text follows the number, as in 5s. Fractions such as 0.5
    // pass.
    if (v.empty() || !end || *end || !(d >= 0) || d > 1e9) {
        error = std::string(name) + " needs a number of seconds";
        return false;
    }
    out = d;
    return true;
}

bool id_number(const std::string& v, const char* name, long& out, std::string& error) {
    if (!read_number(v, 0, 0x7ffffffe, out)) {
        error = std::string(name) + " needs a numeric id";
        return false;
    }
    return true;
}

// Checks only: callers store the text as it was typed, not the number. The port option, the -p
// switch and split_remote all come through here.
bool check_port(const std::string& v, std::string& error) {
    long port;
    if (!read_number(v, 1, 65535, port)) {
        error = "the port must be a number from 1 to 65535, not '" + v + "'";
        return false;
    }
    return true;
}

bool check_positive(const char* name, const std::string& v, std::string& error) {
    long n;
    if (!read_number(v, 1, 1000000, n)) {
        error = std::string(name) + " needs a whole number above 0";
        return false;
    }
    return true;
}

// A byte count with an optional k, m or g, as the plug-in reads it.
bool check_size(const char* name, const std::string& v, std::string& error) {
    // Tests the form only and multiplies nothing out. In 16m, digits is 2 and the unit is m; 16mb
    // fails because its unit has two characters, and a bare m because it has no digits.
    size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') digits++;
    std::string unit = v.substr(digits);
    bool ok = digits > 0 && digits <= 10 && (unit.empty() || (unit.size() == 1 && std::strchr("kKmMgG", unit[0])));
    if (!ok) error = std::string(name) + " needs a byte count such as 16m";
    return ok;
}

// Splits at separators not preceded by a backslash; the escapes stay.
std::vector<std::string> split_escaped(const std::string& text, char separator) {
    // Starting with one empty item means the result is never empty, so callers may read items[0]
    // without a test.
    std::vector<std::string> items(1);
    for (size_t i = 0; i < text.size(); i++) {
        // A backslash and the character after it are copied as a pair, so an escaped backslash
        // does not also escape the separator that follows it. With a comma as separator, a\,b,c
        // gives a\,b and c. A lone backslash at the end is an ordinary character.
        if (text[i] == '\\' && i + 1 < text.size()) {
            items.back() += text.substr(i, 2);
            i++;
        } else if (text[i] == separator) {
            items.emplace_back();
        } else {
            items.back() += text[i];
        }
    }
    return items;
}

}  // namespace

// Each row holds the name, the value placeholder, the default as shown in help, the help text, the
// parameter name and the apply function. An empty placeholder makes the option a flag that refuses
// a value. Without a parameter name the value is not stored as a parameter, and without an apply
// function it is stored unchecked. apply_option takes the first row whose name matches, so names
// must be unique.
const std::vector<kv_option>& kv_options() {
    // One line per option; `kv help sftp` prints them in this order.
    static const std::vector<kv_option> table = {
        {"host", "NAME", "", "server name or address", "host", nullptr},
        {"port", "N", "22", "TCP port on the server",
         "port", [](mount_request&, const std::string& v, std::string& e) { return check_port(v, e); }},
        {"user", "NAME", "local user (user@host:dir form)", "login name", "user", nullptr},
        {"password", "TEXT", "", "login password (kept out of ps; password_file is safer)", "password", nullptr},
        {"password_file", "PATH", "", "read the password from a file of mode 0600 owned by you", nullptr,
         [](mount_request& r, const std::string& v, std::string&) {
             // Nothing is opened during parsing. The path is only noted here, and
             // check_password_sources later counts it as one password source.
             r.password_file = v;
             return true;
         }},
        {"password_stdin", "", "off", "read the password from standard input", nullptr,
         [](mount_request& r, const std::string&, std::string&) {
             r.password_stdin = true;
             return true;
         }},
        {"keyfile", "PATH", "", "private key file for public-key login (made by kvkey)", "keyfile", nullptr},
        {"identities", "yes|no", "yes", "without keyfile=, try the ssh-agent's keys and ~/.ssh/id_*",
         "identities", [](mount_request&, const std::string& v, std::string& e) {
             if (v == "yes" || v == "no") return true;
             e = "identities is yes or no";
             return false;
         }},
        {"global_known_hosts", "PATH|none", "/etc/ssh/ssh_known_hosts",
         "system-wide OpenSSH known_hosts file, read (never written) after the user's", "global_known_hosts",
         nullptr},
        {"directory", "PATH", "home directory", "remote directory the mount stands for", "defaultdir", nullptr},
        {"defaultdir", "PATH", "home directory", "the same as directory", "defaultdir", nullptr},
        {"compression", "0|1", "0", "zlib compression of the SSH packets",
         "compression", [](mount_request&, const std::string& v, std::string& e) {
             long n;
             if (read_number(v, 0, 1, n)) return true;
             e = "compression is 0 or 1";
             return false;
         }},
        {"timeout", "SECONDS", "10", "network time-out while connecting",
         "timeout", [](mount_request&, const std::string& v, std::string& e) { return check_positive("timeout", v, e); }},
        {"keepalive", "SECONDS", "15", "probe a silent server this often; 0 turns probes off",
         "keepalive", [](mount_request&, const std::string& v, std::string& e) {
             long n;
             // Zero is a valid setting here, as it turns the probes off, so check_positive would
             // not do. The upper limit is one day.
             if (read_number(v, 0, 86400, n)) return true;
             e = "keepalive needs a number of seconds (0 to 86400)";
             return false;
         }},
        {"keepalive_max", "N", "3", "unanswered probes before the server counts as gone",
         "keepalive_max", [](mount_request&, const std::string& v, std::string& e) {
             return check_positive("keepalive_max", v, e);
         }},
        {"attr_timeout", "SECONDS", "20", "how long the kernel caches attributes", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             return seconds(v, "attr_timeout", r.fs.attr_timeout, e);
         }},
        {"entry_timeout", "SECONDS", "20", "how long the kernel caches names", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             return seconds(v, "entry_timeout", r.fs.entry_timeout, e);
         }},
        {"dir_timeout", "SECONDS", "20", "how long a directory listing is kept", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             return seconds(v, "dir_timeout", r.fs.dir_timeout, e);
         }},
        {"max_read_requests", "N", "64", "READ requests in flight per file",
         "max_read_requests", [](mount_request&, const std::string& v, std::string& e) {
             long n;
             if (read_number(v, 1, 1024, n)) return true;
             e = "max_read_requests is 1 to 1024";
             return false;
         }},
        {"max_conns", "N", "1", "connections to the server; open files are spread over them", "max_conns",
         [](mount_request& r, const std::string& v, std::string& e) {
             long n;
             // The count is kept as a number in the request and, because the row has a parameter
             // name, also as text among the parameters.
             if (read_number(v, 1, 32, n)) return r.max_conns = int(n), true;
             e = "max_conns is 1 to 32";
             return false;
         }},
        {"channels", "N|auto", "auto",
         "SFTP channels of one connection; a file's writes spread over them (auto: 4 when the round trip is above 2 ms, else 1)",
         "channels", [](mount_request&, const std::string& v, std::string& e) {
             long n;
             // n serves only for the range test; the parameter keeps the text as written, either
             // auto or the digits.
             if (v == "auto" || read_number(v, 1, 8, n)) return true;
             e = "channels is auto or 1 to 8";
             return false;
         }},
        {"metadata_channel", "yes|no", "yes",
         "one more SFTP channel for names, attributes and listings only, so they never wait behind file data",
         "metadata_channel", [](mount_request&, const std::string& v, std::string& e) {
             if (v == "yes" || v == "no") return true;
             e = "metadata_channel is yes or no";
             return false;
         }},
        {"readahead", "BYTES[k|m]", "16m", "read-ahead limit per file", "readahead",
         [](mount_request&, const std::string& v, std::string& e) { return check_size("readahead", v, e); }},
        {"readahead_mount", "BYTES[k|m]", "64m", "read-ahead limit of all files together", "readahead_mount",
         [](mount_request&, const std::string& v, std::string& e) { return check_size("readahead_mount", v, e); }},
        {"writebehind", "BYTES[k|m]", "8m per channel", "written bytes per file the server has not confirmed yet", "writebehind",
         [](mount_request&, const std::string& v, std::string& e) { return check_size("writebehind", v, e); }},
        {"writebehind_mount", "BYTES[k|m]", "32m", "written bytes of all files together the server has not confirmed yet",
         "writebehind_mount",
         [](mount_request&, const std::string& v, std::string& e) { return check_size("writebehind_mount", v, e); }},
        {"ro", "", "off", "mount read-only", nullptr,
         [](mount_request& r, const std::string&, std::string&) {
             // ro and rw write the same flag, so the later one wins: ro,rw ends up read-write.
             r.fs.read_only = true;
             return true;
         }},
        {"rw", "", "on", "mount read-write", nullptr,
         [](mount_request& r, const std::string&, std::string&) {
             r.fs.read_only = false;
             return true;
         }},
        {"allow_other", "", "off", "let other users in (needs user_allow_other in /etc/fuse.conf)", nullptr,
         [](mount_request& r, const std::string&, std::string&) {
             r.fuse_options.push_back("allow_other");
             return true;
         }},
        {"uid", "N", "your uid", "owner shown for every file", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             long n;
             if (!id_number(v, "uid", n, e)) return false;
             r.fs.uid = int64_t(n);
             return true;
         }},
        {"gid", "N", "your gid", "group shown for every file", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             long n;
             if (!id_number(v, "gid", n, e)) return false;
             r.fs.gid = int64_t(n);
             return true;
         }},
        {"idmap", "user|none", "user", "owners shown: the mounting user's, or the server's numbers", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             if (v != "user" && v != "none") {
                 e = "idmap is user or none";
                 return false;
             }
             r.fs.idmap = v == "none" ? id_map::none : id_map::user;
             return true;
         }},
        {"prefetch", "N|auto", "auto",
         "directories listed at once on a tree walk (auto: 16 when the round trip is above 2 ms, else 1; 0: a STAT per name)", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             long n;
             if (v == "auto") {
                 // Auto is held as -1 because 0 is a real setting, and the accepted range of 0 to
                 // 64 cannot produce it.
                 r.fs.prefetch = -1;
             } else if (read_number(v, 0, 64, n)) {
                 r.fs.prefetch = int(n);
             } else {
                 e = "prefetch is auto or 0 to 64";
                 return false;
             }
             return true;
         }},
        {"umask", "OCTAL", "none", "permission bits taken away from the modes shown", nullptr,
         [](mount_request& r, const std::string& v, std::string& e) {
             char* end = nullptr;
             // Base 8 stops at the first character that is not an octal digit, so 028 leaves *end
             // at the 8 and is refused, while 022 gives 18. A number too large for long comes back
             // as the largest long and fails the 0777 bound.
             long n = std::strtol(v.c_str(), &end, 8);
             if (v.empty() || *end || n < 0 || n > 0777) {
                 e = "umask needs an octal mask such as 022";
                 return false;
             }
             r.fs.umask = int(n);
             return true;
         }},
    };
    return table;
}

// Returns nullptr when the key is not set. The pointer leads into the parameters vector, so a
// later set_parameter can change the text behind it or, by adding an entry, leave it dangling.
const std::string* mount_request::parameter(const std::string& key) const {
    for (auto it = parameters.rbegin(); it != parameters.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// Replaces the value in place, so each key set through here appears once and the last value given
// wins.
void mount_request::set_parameter(const std::string& key, const std::string& value) {
    for (auto& [k, v] : parameters)
        if (k == key) {
            v = value;
            return;
        }
    parameters.emplace_back(key, value);
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Skipping the backslash and then copying whatever follows removes exactly one level of
        // escaping: a\,b becomes a,b and a doubled backslash becomes a single one. Running it
        // twice over the same text would eat backslashes that belong to the value.
        if (text[i] == '\\' && i + 1 < text.size()) i++;
        out += text[i];
    }
    return out;
}

// The opposite of unescape for lists that are split at commas: a,b becomes a\,b. Backslashes are
// doubled too, or one already in the text would be taken for an escape.
std::string fuse_option_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool apply_option(mount_request& req, const std::string& item, std::string& error) {
    size_t eq = item.find('=');
    // The split is at the first '=', so the value may hold more of them. Without any '=', eq is
    // npos and the whole item becomes the key.
    std::string key = item.substr(0, eq);
    bool has_value = eq != std::string::npos;
    std::string value = has_value ? unescape(item.substr(eq + 1)) : "";
    for (const kv_option& o : kv_options()) {
        if (key != o.name) continue;
        bool flag = !*o.value;
        if (flag && has_value) {
            error = "option " + key + " takes no value";
            return false;
        }
        // A missing value and an empty one are refused alike, so both port and port= stop here,
        // and the apply functions of non-flag options never get empty text.
        if (!flag && (!has_value || value.empty())) {
            error = "option " + key + " needs a value (" + key + "=" + o.value + ")";
            return false;
        }
        // The check runs before the value is stored, so a refused value never reaches the
        // parameters. Options applied before it stay in req, which is why callers give up on the
        // first error.
        if (o.apply && !o.apply(req, value, error)) return false;
        if (o.parameter) req.set_parameter(o.parameter, value);
        return true;
    }
    // The value may be a password: only the key is repeated.
    error = "unknown option '" + key + "' (kv help sftp lists them)";
    return false;
}

// Reads the remote in either form. With sshfs_form the first ':' outside brackets is required and
// everything after it is the directory; otherwise the text is a mount string with an optional port
// and directory. The parts are gathered in locals and stored only after the last check, so a
// failure leaves req as it was.
bool split_remote(const std::string& text, bool sshfs_form, mount_request& req, std::string& error) {
    std::string rest = text, user, host, port, dir;
    size_t at = sshfs_form ? std::string::npos : rest.find('@');
    if (sshfs_form) {
        // user@host:dir: the host ends at the first ':' outside brackets,
        // the user at the last '@' before it (as scp reads it).
        size_t start = 0, colon = std::string::npos;
        for (size_t i = 0; i < rest.size(); i++) {
            // start follows the last '@' seen, so a '[' counts as an address bracket only where
            // the host begins. The colons inside are then jumped over: in bob@[::1]:/srv the scan
            // goes from 4 to 8 and finds the separating colon at 9.
            if (rest[i] == '@') start = i + 1;
            if (rest[i] == '[' && i == start) {
                size_t close = rest.find(']', i);
                // With no closing bracket the scan ends and colon stays unset, which leads to the
                // error below.
                if (close == std::string::npos) break;
                i = close;
                continue;
            }
            if (rest[i] == ':') {
                colon = i;
                break;
            }
        }
        if (colon == std::string::npos) {
            error = "'" + text + "' is not [user@]host:[dir]";
            return false;
        }
        // Searching backwards from the colon leaves any '@' in the directory alone: host:a@b has
        // no user.
        at = rest.rfind('@', colon);
        dir = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    if (at != std::string::npos) {
        user = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "'" + text + "' has a '[' without its ']'";
            return false;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
    } else {
        // In the sshfs form the colon and directory are already cut off, so all that remains is
        // the host.
        size_t end = sshfs_form ? rest.size() : rest.find_first_of(":/");
        host = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end);
    }
    if (!sshfs_form) {
        // [:port][/dir] or [:port]:dir or :dir
        if (!rest.empty() && rest[0] == ':') {
            size_t digits = 1;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
            // Digits are a port only if the text ends there or a '/' or ':' follows. :2222/srv
            // gives port 2222 and leaves /srv, while :2020files has no port and is the directory
            // 2020files.
            bool has_port = digits > 1 && (digits == rest.size() || rest[digits] == '/' || rest[digits] == ':');
            if (has_port) {
                port = rest.substr(1, digits - 1);
                rest = rest.substr(digits);
                if (!rest.empty() && rest[0] == ':') rest = rest.substr(1);
            } else {
                rest = rest.substr(1);
            }
        }
        // A leading slash is kept, so h/srv and h:/srv both give /srv, while h:docs gives the
        // relative docs. A slash alone counts as no directory, and defaultdir is then not set.
        if (!rest.empty() && rest[0] == '/') rest = rest.substr(1), dir = "/" + rest;
        else dir = rest;
        if (dir == "/") dir.clear();
    } else if (!rest.empty()) {
        error = "'" + text + "' has text after the host's ']'";
        return false;
    }
    if (host.empty()) {
        error = "'" + text + "' names no host";
        return false;
    }
    // Catches leftovers of the split: the mount string a@b@h is cut at its first '@', which leaves
    // b@h as the host.
    if (host.find_first_of("/@ \t\n") != std::string::npos) {
        error = "'" + host + "' is not a host name";
        return false;
    }
    if (!port.empty() && !check_port(port, error)) return false;
    // The local name is filled in only for the sshfs form; a mount string without a user leaves
    // the parameter unset.
    if (sshfs_form && user.empty()) user = local_user_name();
    // "host:" is the login's home directory, as with sshfs and scp.
    if (sshfs_form && dir.empty()) dir = ".";
    // All checks are behind us, so req changes from here on. Parts that were not given are not
    // set, and values stored earlier for them remain.
    req.set_parameter("host", host);
    if (!user.empty()) req.set_parameter("user", user);
    if (!port.empty()) req.set_parameter("port", port);
    if (!dir.empty()) req.set_parameter("defaultdir", dir);
    return true;
}

std::string option_help_text() {
    std::string out = "Options of an sftp mount (-o name=value,... or ;name=value after a mount string);\n"
                      "a value holds ',' or ';' when written \\, or \\;\n";
    for (const kv_option& o : kv_options()) {
        std::string left = o.name;
        if (*o.value) left += std::string("=") + o.value;
        // Pads short names to the column but never cuts long ones; resizing without the test would
        // chop a long name and its placeholder at 24 characters.
        if (left.size() < 24) left.resize(24, ' ');
        out += "  " + left + " " + o.help;
        out += std::string(" [") + (*o.default_text ? o.default_text : "none") + "]";
        out += "\n";
    }
    return out;
}

namespace {

parse_result usage_error(const std::string& message) { return {exit_usage, message}; }

// -o LIST: items split at unescaped commas.
bool apply_option_list(mount_request& req, const std::string& list, std::string& error) {
    // Empty items are skipped, so a doubled or trailing comma does no harm.
    for (const std::string& item : split_escaped(list, ','))
        if (!item.empty() && !apply_option(req, item, error)) return false;
    return true;
}

// Common switches of both mount forms; *i is advanced past a value.
// 1: taken, 0: not a switch of ours, -1: refused (error set).
int take_switch(const std::vector<std::string>& args, size_t* i, mount_request& req, std::string& error) {
    const std::string& a = args[*i];
    if (a == "-f") return req.foreground = true, 1;
    // Debugging implies staying in the foreground.
    if (a == "-d") return req.debug = req.foreground = true, 1;
    if (a == "-C") return req.set_parameter("compression", "1"), 1;
    // Matches by prefix, so the value may be attached or be the next argument: -p2222 and -p 2222
    // are the same. For the second, *i is left on the value and the caller's own i++ steps past
    // it.
    if (a.rfind("-o", 0) == 0 || a.rfind("-p", 0) == 0) {
        std::string value = a.substr(2);
        if (value.empty()) {
            if (*i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return -1;
            }
            value = args[++*i];
        }
        if (a[1] == 'p') {
            if (!check_port(value, error)) return -1;
            req.set_parameter("port", value);
            return 1;
        }
        return apply_option_list(req, value, error) ? 1 : -1;
    }
    return 0;
}

// The remote as shown in the mount table and kv list: no password.
std::string describe_remote(const mount_request& req) {
    std::string out;
    if (const std::string* u = req.parameter("user")) out += *u + "@";
    const std::string* h = req.parameter("host");
    std::string host = h ? *h : "";
    // An address with colons gets its brackets back, or it would run into the port:
    // [::1]:2222:/srv. The directory "." is left out below, so a plain host: is shown without it.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (const std::string* p = req.parameter("port")) out += ":" + *p;
    out += ":";
    if (const std::string* d = req.parameter("defaultdir"))
        if (*d != ".") out += *d;
    return out;
}

// Settles the password sources once every option is in.
bool check_password_sources(const mount_request& req, std::string& error) {
    // Counts kinds of source, not uses: password= together with password_stdin makes two and is
    // refused, while password= given twice is one, the later value.
    int sources = (req.parameter("password") ? 1 : 0) + (req.password_file.empty() ? 0 : 1) + (req.password_stdin ? 1 : 0);
    if (sources > 1) {
        error = "give only one of password, password_file and password_stdin";
        return false;
    }
    return true;
}

parse_result parse_legacy_mount(const std::vector<std::string>& args, kv_command& out) {
    mount_request& req = out.mount;
    std::string error;
    size_t i = 1;
    // Switches are applied as they are met, before the mount string is read, so the mount string
    // wins over them: -p 22 with h:2222 connects to port 2222.
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; i++) {
        int taken = take_switch(args, &i, req, error);
        if (taken < 0) return usage_error(error);
        if (taken == 0) return usage_error("unknown option " + args[i]);
    }
    size_t left = args.size() - i;
    if (left < 3 || left > 4) return usage_error(usage_line);
    req.type = args[i];
    req.mount_point = args[i + 1];
    std::vector<std::string> items = split_escaped(args[i + 2], ';');
    // The mount string proper is read before the options: an option given
    // after it (host=, port=) overrides its part.
    if (!items[0].empty() && !split_remote(unescape(items[0]), false, req, error)) return usage_error(error);
    for (size_t k = 1; k < items.size(); k++)
        if (!items[k].empty() && !apply_option(req, items[k], error)) return usage_error(error);
    // With ;host=bob@h:2222/srv the host option is split like a mount string, and the host
    // parameter is cut down to h. The text is copied first because split_remote overwrites that
    // very parameter.
    if (items[0].empty() && req.parameter("host")) {
        // The whole mount string given as the host option.
        std::string whole = *req.parameter("host");
        if (!split_remote(whole, false, req, error)) return usage_error(error);
    }
    if (!req.parameter("host")) return usage_error("the mount string names no host");
    if (left == 4) {
        const std::string& mode = args[i + 3];
        if (mode != "r" && mode != "w") return usage_error("the access mode is r or w, not '" + mode + "'");
        // Only r changes anything: w leaves the flag as the options set it, so a mount with ;ro
        // stays read-only.
        if (mode == "r") req.fs.read_only = true;
    }
    if (!check_password_sources(req, error)) return usage_error(error);
    req.remote = describe_remote(req);
    out.verb = kv_verb::mount;
    return {};
}

// Works in two passes, since switches may stand before or after the remote. The first checks the
// switches and sets their arguments aside; then the remote is split into req, and the saved
// switches are applied on top. So with -o user=ann host:/srv the local user name is stored first
// and ann replaces it.
parse_result parse_sshfs_mount(const std::vector<std::string>& args, kv_command& out) {
    mount_request& req = out.mount;
    std::string error;
    std::vector<std::string> positional;
    std::vector<std::string> option_lists;
    // Options first, then the remote: -o user=... overrides the local default.
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--") {
            positional.insert(positional.end(), args.begin() + long(i) + 1, args.end());
            break;
        }
        // A lone "-" is not a switch and counts as a positional argument.
        if (a.size() > 1 && a[0] == '-') {
            // The scratch request is thrown away. This call serves to refuse bad switches and to
            // learn from j whether the switch took the next argument as its value.
            mount_request scratch;
            size_t j = i;
            int taken = take_switch(args, &j, scratch, error);
            if (taken < 0) return usage_error(error);
            if (taken == 0) return usage_error("unknown option " + a);
            // Copies the switch with its value, from i up to and including j, so the second pass
            // can read the list with the same take_switch.
            option_lists.insert(option_lists.end(), args.begin() + long(i), args.begin() + long(j) + 1);
            i = j;
            continue;
        }
        positional.push_back(a);
    }
    if (positional.size() != 2)
        return usage_error(positional.size() < 2 ? "usage: kv [user@]host:[dir] MOUNTPOINT [-p PORT] [-o opt[,opt...]]"
                                                 : "unexpected argument '" + positional[2] + "'");
    if (!split_remote(positional[0], true, req, error)) return usage_error(error);
    req.mount_point = positional[1];
    // Every saved group starts with a switch that take_switch has already accepted, so a result of
    // 0 cannot occur here.
    for (size_t i = 0; i < option_lists.size(); i++)
        if (take_switch(option_lists, &i, req, error) < 0) return usage_error(error);
    if (!check_password_sources(req, error)) return usage_error(error);
    req.remote = describe_remote(req);
    out.verb = kv_verb::mount;
    return {};
}

bool is_help(const std::string& a) { return a == "--help" || a == "-h" || a == "help"; }

}  // namespace

parse_result parse_command_line(const std::vector<std::string>& args, kv_command& out) {
    // Starting from a fresh command keeps values of an earlier parse from leaking into this one.
    out = kv_command{};
    if (args.empty() || (args.size() == 1 && is_help(args[0]))) {
        out.verb = kv_verb::help;
        return {};
    }
    const std::string& verb = args[0];
    if (verb == "--version" || verb == "-V") {
        out.verb = kv_verb::version;
        return {};
    }
    if (verb == "help") {
        if (args.size() != 2) return usage_error("usage: kv help sftp");
        out.verb = kv_verb::help_type;
        out.target = args[1];
        return {};
    }
    if (verb == "mount") return parse_legacy_mount(args, out);
    if (verb == "unmount" || verb == "umount") {
        if (args.size() != 2) return usage_error("usage: kv unmount MOUNTPOINT");
        out.verb = kv_verb::unmount;
        out.target = args[1];
        return {};
    }
    if (verb == "list") {
        if (args.size() > 2 || (args.size() == 2 && args[1] != "--json")) return usage_error("usage: kv list [--json]");
        out.verb = kv_verb::list;
        // Two arguments can only mean --json, since the line above refused anything else.
        out.json = args.size() == 2;
        return {};
    }
    // Here --help or -h counts in any position, but the plain word help does not, so a mount point
    // may have that name.
    for (const std::string& a : args)
        if (is_help(a) && a != "help") {
            out.verb = kv_verb::help;
            return {};
        }
    bool has_remote = false;
    for (const std::string& a : args)
        if (!a.empty() && a[0] != '-' && a.find(':') != std::string::npos) has_remote = true;
    // Without this test a mistyped verb such as lst would be reported as a badly written remote or
    // a missing argument. Arguments that start with a switch go on to the sshfs parser, which
    // gives its own usage error.
    if (!has_remote && verb[0] != '-')
        return usage_error("unknown command '" + verb + "'; a remote is written [user@]host:[dir] (see kv --help)");
    return parse_sshfs_mount(args, out);
}

}  // namespace kv
