// The resource's view of its parameters (every read asks the host again,
// except the time-out, which is read once per resource), the parse of the
// mount string, and the SSH settings record built from them.
#pragma once
#include <cstdint>

#include "plugin/plugin_abi.h"

struct ssh_settings;

// The host function table this process was given by PluginLoad (none before).
kv_host_functions* plugin_host_table();
void plugin_set_host_table(kv_host_functions* table);

// Host calls; 7 when no host table is known.
uint32_t host_get_parameter(kv_handle params, const char* name, char* buffer, uint32_t size, uint32_t* length);
uint32_t host_set_parameter(kv_handle params, const char* name, const char* value);
uint32_t host_get_object_path(kv_handle cookie, char* buffer, uint32_t size, uint32_t* length);

// Decimal as the settings read it: leading white space, one optional sign,
// digits up to the first non-digit; no digits reads 0. Clamped to 32 bits.
int32_t read_decimal(const char* text);

// Splits "[user@]host[:port][/[directory]]" into the parameters host, user,
// port and defaultdir.
uint32_t ParseMountString(kv_handle params);

class SftpSettings {
public:
    explicit SftpSettings(kv_handle* parameter_cell);
    ~SftpSettings();
    SftpSettings(const SftpSettings&) = delete;
    SftpSettings& operator=(const SftpSettings&) = delete;

    const char* GetHost();
    int32_t GetPort();
    const char* GetUser();
    const char* GetKeyFile();
    int32_t GetCompression();
    // keepalive= (seconds, 0 off) and keepalive_max= (probes): 15 and 3.
    int32_t GetKeepalive();
    int32_t GetKeepaliveMax();
    int32_t GetTimeout();
    const char* GetDefaultDir();
    void SetResolvedDefaultDir(const char* dir);
    bool DefaultDirResolved() const { return directory_resolved_; }

    // Reads a parameter into buf; true when present (result 0, length > 0).
    bool Read(const char* key, char* buf, uint32_t size);

private:
    kv_handle* parameter_cell_;
    char host_[1024];
    char user_[256];
    char key_file_[260];
    char default_dir_[1024];
    bool directory_resolved_;
    int32_t timeout_;
};

// Rebuilds the SSH settings record from the parameters. False (with *why)
// when a value does not fit its field: cutting a host or user name would
// silently connect somewhere else.
bool FillSshSettings(SftpSettings& settings, ssh_settings* out, const char** why);

struct transfer_limits;
// The transfer pipeline's limits from the parameters max_read_requests,
// readahead (per file), readahead_mount, writebehind and writebehind_mount (bytes, with an
// optional k, m or g); a missing or unusable value keeps the default.
void ReadTransferLimits(SftpSettings& settings, transfer_limits* out);
