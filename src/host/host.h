// The host side of the plug-in boundary, as the kv process (and the tests)
// use it: the loader record with ExchangeTables, the seven-entry host
// function table, parameter sets, object cells and cookies.
//
// The host function table carries no context argument, so the state behind
// it is one per process (one kv process serves one mount).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/plugin_abi.h"
#include "plugin/posix_abi.h"

namespace kv::host {

// Parameter sets. The mount string proper is the parameter with no name.
kv_handle new_parameter_set(const std::string& mount_string);
void set_parameter(kv_handle params, const std::string& key, const std::string& value);
std::optional<std::string> get_parameter(kv_handle params, const std::string& key);
void drop_parameter_set(kv_handle params);

// Object paths below the resource root, as components ({} is the root).
using object_path = std::vector<std::string>;
// A cookie naming that place; the same path gets a new cookie each time.
kv_handle new_cookie(const object_path& path);
void drop_cookie(kv_handle cookie);
// The GetObjectPath bytes: each component preceded by a zero byte, then two
// closing zeros; the root is two zeros.
std::string object_path_bytes(const object_path& path);

// The host function table and loader record of this process.
kv_host_functions* host_functions();
kv_host_loader* host_loader();
// The plug-in table as the last successful ExchangeTables left it.
kv_plugin_table* plugin_table();

// Makes ExchangeTables fail with the given result (0 restores success).
void set_exchange_result(uint32_t result);

using plugin_load_fn = uint32_t (*)(kv_host_loader*, kv_handle);
// Calls PluginLoad with this host's loader record.
uint32_t load_plugin(plugin_load_fn load);

// dlopen()s a plug-in library and calls its PluginLoad; the module stays
// loaded. On failure *error says why.
struct loaded_module {
    void* handle = nullptr;
    const kv_module_resource* resources = nullptr;
    const kv_posix_table* posix = nullptr;  // the POSIX extension table, when exported
};
uint32_t load_plugin_library(const std::string& path, loaded_module* module, std::string* error);

// One object the host holds: its cell and its place.
struct host_object {
    kv_cell cell = 0;
    kv_handle cookie = 0;
    uint32_t kind = 0;
    object_path path;
};

// Takes a result record returned by the plug-in into a cell and gives the
// object a cookie for its path (through SetObjectCookie).
std::unique_ptr<host_object> adopt_object(kv_handle resource, const kv_object_result& result,
                                          object_path path);
// ReleaseObject, then forgets the cookie.
void release_object(kv_handle resource, host_object* object);

// The resource table entry of the given type and id, or nullptr.
const kv_module_resource* find_module_resource(const kv_module_resource* table, uint32_t type, uint32_t id);

}  // namespace kv::host
