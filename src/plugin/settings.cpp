/*
 * Turns the host's text parameters into the settings for an SSH connection and the transfer
 * limits. ParseMountString splits the mount string and writes its parts back as separate
 * parameters, which the SftpSettings getters later read by key. FillSshSettings collects those
 * values with fixed choices into one ssh_settings and hands it to apply_openssh_files last. Every
 * read goes through the process-wide host table, so that table must be set before anything here
 * can find a value.
 */
#include "plugin/settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "common/ssh_settings.h"
#include "plugin/file_pipeline.h"
#include "common/wipe.h"
#include "plugin/openssh_files.h"

namespace {
kv_host_functions* host_table = nullptr;  // per process, set by PluginLoad
}

kv_host_functions* plugin_host_table() { return host_table; }
void plugin_set_host_table(kv_host_functions* table) { host_table = table; }

// A table not yet set, or one whose entry is null, gives KV_NO_HOST_TABLE rather than a call
// through a null pointer. The two wrappers below keep the same rule.
uint32_t host_get_parameter(kv_handle params, const char* name, char* buffer, uint32_t size, uint32_t* length) {
    if (!host_table || !host_table->GetParameter) return KV_NO_HOST_TABLE;
    return host_table->GetParameter(params, name, buffer, size, length);
}

uint32_t host_set_parameter(kv_handle params, const char* name, const char* value) {
    if (!host_table || !host_table->SetParameter) return KV_NO_HOST_TABLE;
    return host_table->SetParameter(params, name, value);
}

uint32_t host_get_object_path(kv_handle cookie, char* buffer, uint32_t size, uint32_t* length) {
    if (!host_table || !host_table->GetObjectPath) return KV_NO_HOST_TABLE;
    return host_table->GetObjectPath(cookie, buffer, size, length);
}

// Skips leading space, takes one optional sign and stops at the first character that is not a
// digit: " 22abc" gives 22, and text without digits gives 0. Numbers out of range end at INT_MIN
// or INT_MAX.
int32_t read_decimal(const char* p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // With v held at 2147483648 at most, the next v * 10 + 9 still fits a long long, however
        // many digits follow.
        if (v > INT_MAX) v = INT_MAX + 1LL;  // saturate; the sign decides below
    }
    if (negative) return v > INT_MAX ? INT_MIN : int32_t(-v);
    return v > INT_MAX ? INT_MAX : int32_t(v);
}

// Reads a parameter: 0 with the zero-terminated value in buf, or the host's
// failure. *length gets the value's length.
static uint32_t read_value(kv_handle params, const char* key, char* buf, uint32_t size, uint32_t* length) {
    *length = 0;
    // A host that reports success without writing anything then leaves an empty string, not stale
    // bytes. size must be at least 1.
    buf[0] = 0;
    uint32_t rc = host_get_parameter(params, key, buf, size, length);
    if (rc) {
        buf[0] = 0;
        *length = 0;
        return rc;
    }
    if (*length >= size) *length = size - 1;  // a host that overstates
    buf[*length] = 0;
    *length = uint32_t(strlen(buf));
    return 0;
}

// Cuts at the first '@', then the first ':', then the first '/', so "bob@srv/home:2222" gives user
// "bob", port "2222", directory "home" and host "srv".
uint32_t ParseMountString(kv_handle params) {
    // A user part may be followed by anything: nothing of the text outlives the call.
    char text[4096];
    kv::wipe_on_exit<char[4096]> wipe_text(text);
    uint32_t len;
    uint32_t rc = read_value(params, nullptr, text, sizeof text, &len);
    if (rc) return rc;
    // Without a mount string the "host" parameter is split the same way, so it may carry a user,
    // directory and port too; the bare host name then replaces it.
    if (len == 0) {
        rc = read_value(params, "host", text, sizeof text, &len);
        if (rc) return rc;
    }
    kv::secret_string s(text, len);
    kv::secret_string user, host, port, dir;
    size_t at = s.find('@');
    if (at != std::string::npos) {
        user = s.substr(0, at);
        s = s.substr(at + 1);
    }
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        port = s.substr(colon + 1);
        s = s.substr(0, colon);
    }
    size_t slash = s.find('/');
    if (slash != std::string::npos) {
        dir = s.substr(slash + 1);
        s = s.substr(0, slash);
    }
    host = s;
    // "/" + directory must fit the 1024-byte default directory; a cut value
    // would make the root a different directory than the one asked for.
    if (dir.size() > 1022) return KV_FAILURE;
    // An empty part is not written, so a parameter the host already has keeps its value. The first
    // failure ends the call, with the parts before it already stored.
    if (!host.empty() && (rc = host_set_parameter(params, "host", host.c_str()))) return rc;
    if (!user.empty() && (rc = host_set_parameter(params, "user", user.c_str()))) return rc;
    if (!port.empty() && (rc = host_set_parameter(params, "port", port.c_str()))) return rc;
    if (!dir.empty() && (rc = host_set_parameter(params, "defaultdir", ("/" + dir).c_str()))) return rc;
    return 0;
}

// A timeout_ of -1 means not read yet. The cell's pointer is kept and followed at each Read, so it
// must stay valid as long as this object reads.
SftpSettings::SftpSettings(kv_handle* parameter_cell)
    : parameter_cell_(parameter_cell), directory_resolved_(false), timeout_(-1) {
    host_[0] = user_[0] = key_file_[0] = default_dir_[0] = 0;
}

SftpSettings::~SftpSettings() = default;

// True only for a value that is not empty; buf is zero-terminated in either case, which lets the
// text getters ignore the result.
bool SftpSettings::Read(const char* key, char* buf, uint32_t size) {
    uint32_t len;
    if (!parameter_cell_) {
        buf[0] = 0;
        return false;
    }
    return read_value(*parameter_cell_, key, buf, size, &len) == 0 && len != 0;
}

// The pointer returned is to this object's own buffer, which the next call fills again.
const char* SftpSettings::GetHost() {
    Read("host", host_, sizeof host_);
    return host_;
}
const char* SftpSettings::GetUser() {
    Read("user", user_, sizeof user_);
    return user_;
}
const char* SftpSettings::GetKeyFile() {
    Read("keyfile", key_file_, sizeof key_file_);
    return key_file_;
}

int32_t SftpSettings::GetPort() {
    char buf[64];
    if (!Read("port", buf, sizeof buf)) return 22;
    int32_t v = read_decimal(buf);
    return v > 65535 ? 22 : v;
}

// A given 0 is kept; only a negative number falls back to 15. GetKeepaliveMax differs: there 0
// falls back as well.
int32_t SftpSettings::GetKeepalive() {
    char buf[64];
    if (!Read("keepalive", buf, sizeof buf)) return 15;
    int32_t v = read_decimal(buf);
    return v < 0 ? 15 : v;
}

int32_t SftpSettings::GetKeepaliveMax() {
    char buf[64];
    if (!Read("keepalive_max", buf, sizeof buf)) return 3;
    int32_t v = read_decimal(buf);
    return v < 1 ? 3 : v;
}

int32_t SftpSettings::GetCompression() {
    char buf[64];
    if (!Read("compression", buf, sizeof buf)) return 0;
    return read_decimal(buf) != 0;
}

// The first call decides: its result is kept, and a later change of the parameter is not seen.
int32_t SftpSettings::GetTimeout() {
    if (timeout_ != -1) return timeout_;
    timeout_ = 10;
    char buf[64];
    if (Read("timeout", buf, sizeof buf)) {
        int32_t v = read_decimal(buf);
        timeout_ = v < 1 ? 10 : v;
    }
    return timeout_;
}

// Once a resolved directory is stored the parameter is not read again, as that would overwrite it
// in the same buffer.
const char* SftpSettings::GetDefaultDir() {
    if (directory_resolved_) return default_dir_;
    Read("defaultdir", default_dir_, sizeof default_dir_);
    return default_dir_;
}

void SftpSettings::SetResolvedDefaultDir(const char* dir) {
    size_t n = strlen(dir);
    if (n >= sizeof default_dir_) n = sizeof default_dir_ - 1;
    memcpy(default_dir_, dir, n);
    default_dir_[n] = 0;
    directory_resolved_ = true;
}

// All or nothing: a value that does not fit with its terminator leaves the field as it was. An
// 8-byte field takes 7 characters.
static bool copy_field(char* field, size_t size, const char* value) {
    size_t n = strlen(value);
    if (n >= size) return false;
    memcpy(field, value, n + 1);
    return true;
}

// On false, *out may be partly filled and must not be used.
bool FillSshSettings(SftpSettings& s, ssh_settings* out, const char** why) {
    memset(out, 0, sizeof *out);
    if (!copy_field(out->host, sizeof out->host, s.GetHost())) {
        *why = "host name too long";
        return false;
    }
    if (!copy_field(out->user_name, sizeof out->user_name, s.GetUser())) {
        *why = "user name too long";
        return false;
    }
    copy_field(out->key_file, sizeof out->key_file, s.GetKeyFile());  // the buffers are the same size
    out->port = s.GetPort();
    out->tcp_nodelay = 1;
    copy_field(out->session_command, sizeof out->session_command, "sftp");
    out->command_is_subsystem = 1;
    out->suppress_pty = 1;
    out->compression = s.GetCompression();
    out->idle_ping_seconds = s.GetKeepalive();
    out->keepalive_max = s.GetKeepaliveMax();
    out->fallback_command = SFTP_FALLBACK_COMMAND;
    out->fallback_is_subsystem = 0;
    const int32_t kex[KEX_MAX] = {KEX_DHGEX, KEX_DHGROUP14, KEX_DHGROUP1, KEX_WARN};
    memcpy(out->kex_order, kex, sizeof kex);
    const int32_t ciphers[CIPHER_MAX] = {CIPHER_AES, CIPHER_BLOWFISH, CIPHER_3DES, CIPHER_DES, CIPHER_ARCFOUR,
                                         CIPHER_WARN};
    memcpy(out->cipher_order, ciphers, sizeof ciphers);
    for (int32_t& m : out->server_bug_modes) m = BUG_AUTO;
    out->try_keyboard_interactive = 1;
    out->rekey_minutes = 60;
    // Room for everything the read-ahead of the mount may have asked for,
    // and a caller's own range beside it, so the server never waits on us.
    transfer_limits limits;
    ReadTransferLimits(s, &limits);
    uint64_t window = std::max<uint64_t>(limits.readahead_mount, limits.readahead_file) + (1u << 20);
    // The cap must come before the narrowing: a readahead_mount of 16g plus 1 MiB would otherwise
    // be cut to 1 MiB in 32 bits.
    out->channel_window = uint32_t(std::min<uint64_t>(window, 1u << 30));
    return apply_openssh_files(s, out, why);
}

namespace {

// "<digits>[k|m|g]" as bytes; 0 for anything else.
uint64_t read_size(const char* text) {
    uint64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > (uint64_t(1) << 40)) return 0;
    }
    if (p == text) return 0;
    // Setting bit 0x20 makes upper and lower case suffixes equal, and turns the terminator into a
    // space, which matches no case.
    switch (*p | 0x20) {
    case 'k': v <<= 10; p++; break;
    case 'm': v <<= 20; p++; break;
    case 'g': v <<= 30; p++; break;
    default: break;
    }
    // Text after the suffix spoils the whole value: "64k" is 65536, "64kb" is 0.
    return *p ? 0 : v;
}

}  // namespace

void ReadTransferLimits(SftpSettings& settings, transfer_limits* out) {
    *out = transfer_limits{};
    char buf[64];
    // 0 stands for no usable value (missing, malformed or outside lo..hi), and the callers' tests
    // then leave the default in place.
    auto size_of = [&](const char* key, uint64_t lo, uint64_t hi) -> uint64_t {
        if (!settings.Read(key, buf, sizeof buf)) return 0;
        uint64_t v = read_size(buf);
        return v >= lo && v <= hi ? v : 0;
    };
    if (uint64_t v = size_of("max_read_requests", 1, 1024)) out->max_requests = uint32_t(v);
    if (uint64_t v = size_of("readahead", 0, uint64_t(1) << 30)) out->readahead_file = uint32_t(v);
    if (uint64_t v = size_of("readahead_mount", 1 << 15, uint64_t(1) << 34)) out->readahead_mount = v;
    if (uint64_t v = size_of("writebehind", 1 << 15, uint64_t(1) << 30)) {
        // The flag tells a limit that was asked for from a default of the same size.
        out->write_limit = uint32_t(v);
        out->write_limit_set = true;
    }
    if (uint64_t v = size_of("writebehind_mount", 1 << 15, uint64_t(1) << 34)) out->write_limit_mount = v;
    // Every connection of the mount (max_conns) takes its share of the
    // mount's limits, so that they hold for the mount as a whole.
    if (uint64_t conns = size_of("max_conns", 2, 32)) {
        // With 4 connections, 4m becomes 1 MiB each, while 64k would become 16384 and is raised to
        // 32768, the least the parameter itself accepts.
        out->readahead_mount = std::max<uint64_t>(out->readahead_mount / conns, 1 << 15);
        out->write_limit_mount = std::max<uint64_t>(out->write_limit_mount / conns, 1 << 15);
    }
    // A small readahead may have put the file's limit below the default start, which must not
    // exceed it.
    if (out->readahead_start > out->readahead_file) out->readahead_start = out->readahead_file;
    if (settings.Read("channels", buf, sizeof buf) && strcmp(buf, "auto") != 0) {
        uint64_t n = read_size(buf);
        // The range is checked on the 64-bit number, before the cast to int could change it.
        out->channels = n >= 1 && n <= max_channels ? int(n) : channels_auto;
    }
    // Only the exact text "no" turns it off; a missing or empty value leaves the default.
    if (settings.Read("metadata_channel", buf, sizeof buf)) out->metadata_channel = strcmp(buf, "no") != 0;
}
