/*
 * Plays the host side for a plug-in: it hands out the function tables, keeps the parameters and
 * object paths that the plug-in asks for by handle, and loads the plug-in's library. All of it
 * shares one process-wide host_state, whose maps are guarded by a single lock. load_plugin()
 * passes the loader to the plug-in, whose ExchangeTables call swaps the two sides' tables. After
 * that, adopt_object() and release_object() can call the plug-in through group 3 and tie each
 * object to a cookie that leads back to its path.
 */
#include "host/host.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "common/masked_secret.h"
#include "common/wipe.h"

namespace kv::host {

namespace {

// One mount's parameters by name.
struct parameter_set {
    // "" is the mount string proper; values may be passwords, so none is
    // kept in the clear while the mount lives.
    std::map<std::string, kv::masked_secret> values;
};

struct host_state {
    // The plug-in's threads and kv's FUSE threads reach parameters and
    // cookies at the same time.
    std::mutex lock;
    // Handles count up from 1 and are not reused after a drop, so a stale handle finds nothing
    // instead of another mount's data.
    std::map<kv_handle, parameter_set> params;
    kv_handle next_params = 1;
    std::map<kv_handle, object_path> cookies;
    kv_handle next_cookie = 1;
    uint32_t exchange_result = 0;
    kv_group0 g0{};
    kv_group1 g1{};
    kv_group2 g2{};
    kv_group3 g3{};
    kv_group4 g4{};
    kv_group5 g5{};
    kv_group6 g6{};
    kv_group7 g7{};
    // Points at the groups beside it, so the plug-in and the host work on the same eight
    // structures as long as this object stays in place.
    kv_plugin_table table{&g0, &g1, &g2, &g3, &g4, &g5, &g6, &g7};
    kv_plugin_table* table_pointer = &table;
    kv_host_functions functions{};
    kv_host_loader loader{};
};

host_state& state() {
    static host_state s;
    return s;
}

// Sets the length before it looks at the buffer, so a call with a null buffer can ask for the
// size. That length leaves out the terminating zero: a 5-byte value needs a buffer of 6. A null
// name means the mount string.
uint32_t get_parameter_entry(kv_handle params, const char* name, char* buffer, uint32_t size, uint32_t* length) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.params.find(params);
    if (it == s.params.end()) return KV_NOT_FOUND;
    auto v = it->second.values.find(name ? name : "");
    if (v == it->second.values.end()) return KV_NOT_FOUND;
    const kv::masked_secret& value = v->second;
    if (length) *length = uint32_t(value.size());
    // The value and its terminating zero must fit.
    if (!buffer || !value.reveal_into(buffer, size)) return KV_BUFFER_TOO_SMALL;
    return KV_OK;
}

// Changes only sets that exist, unlike set_parameter(). The value ends at its first zero byte.
uint32_t set_parameter_entry(kv_handle params, const char* name, const char* value) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.params.find(params);
    if (it == s.params.end() || !name || !value) return KV_NOT_FOUND;
    it->second.values[name].assign(value, strlen(value));
    return KV_OK;
}

// Here the length is the exact buffer size needed, because the separators and the final zeros are
// part of the bytes.
uint32_t get_object_path_entry(kv_handle cookie, char* buffer, uint32_t size, uint32_t* length) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.cookies.find(cookie);
    if (it == s.cookies.end()) return KV_NO_OBJECT;
    std::string bytes = object_path_bytes(it->second);
    if (length) *length = uint32_t(bytes.size());
    if (!buffer || size < bytes.size()) return KV_BUFFER_TOO_SMALL;
    memcpy(buffer, bytes.data(), bytes.size());
    return KV_OK;
}

uint32_t exchange_tables_entry(kv_handle, uint32_t version, kv_plugin_table** plugin_table,
                               uint32_t plugin_table_size, kv_host_functions** host_table,
                               uint32_t host_table_size) {
    auto& s = state();
    // A result set through set_exchange_result() comes before all other checks, so the exchange
    // can be made to fail with a chosen code.
    if (s.exchange_result) return s.exchange_result;
    // Version and both sizes must match exactly, since each side will use the other's structures
    // by their layout. On refusal neither output pointer is written.
    if (version != KV_INTERFACE_VERSION || plugin_table_size != sizeof(kv_plugin_table) ||
        host_table_size != sizeof(kv_host_functions) || !plugin_table || !host_table)
        return KV_NOT_SUPPORTED;
    *plugin_table = s.table_pointer;
    *host_table = &s.functions;
    return KV_OK;
}

// The public functions come through here, so the entries are filled in before a table or handle
// leaves this namespace. The entry functions can use state() directly, since the plug-in reaches
// them through these tables.
host_state& ready_state() {
    auto& s = state();
    if (!s.functions.GetParameter) {
        s.functions.GetParameter = get_parameter_entry;
        s.functions.SetParameter = set_parameter_entry;
        s.functions.GetObjectPath = get_object_path_entry;
        s.loader.ExchangeTables = exchange_tables_entry;
    }
    return s;
}

}  // namespace

kv_handle new_parameter_set(const std::string& mount_string) {
    auto& s = ready_state();
    std::lock_guard<std::mutex> guard(s.lock);
    kv_handle h = s.next_params++;
    s.params[h].values[""].assign(mount_string.data(), mount_string.size());
    return h;
}

// Creates the set if the handle is unknown. The size is passed on, so zero bytes inside the value
// are kept.
void set_parameter(kv_handle params, const std::string& key, const std::string& value) {
    auto& s = ready_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.params[params].values[key].assign(value.data(), value.size());
}

// An unknown handle and an unknown key both give nullopt; a parameter set to an empty value gives
// an empty string.
std::optional<std::string> get_parameter(kv_handle params, const std::string& key) {
    auto& s = ready_state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.params.find(params);
    if (it == s.params.end()) return std::nullopt;
    auto v = it->second.values.find(key);
    if (v == it->second.values.end()) return std::nullopt;
    kv::secret_string clear = v->second.reveal();
    return std::string(clear.data(), clear.size());
}

void drop_parameter_set(kv_handle params) {
    auto& s = ready_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.params.erase(params);
}

kv_handle new_cookie(const object_path& path) {
    auto& s = ready_state();
    std::lock_guard<std::mutex> guard(s.lock);
    kv_handle c = s.next_cookie++;
    s.cookies[c] = path;
    return c;
}

void drop_cookie(kv_handle cookie) {
    auto& s = ready_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.cookies.erase(cookie);
}

// Puts a zero before each component and two at the end: {"a", "bc"} becomes 0 a 0 b c 0 0, 7
// bytes. An empty path is just the two zeros.
std::string object_path_bytes(const object_path& path) {
    std::string out;
    for (const auto& c : path) {
        out.push_back('\0');
        out += c;
    }
    out.append(2, '\0');
    return out;
}

kv_host_functions* host_functions() { return &ready_state().functions; }
kv_host_loader* host_loader() { return &ready_state().loader; }
kv_plugin_table* plugin_table() { return &ready_state().table; }
void set_exchange_result(uint32_t result) { ready_state().exchange_result = result; }

uint32_t load_plugin(plugin_load_fn load) { return load(host_loader(), 1); }

// The module must not be null. If the library cannot be opened or lacks PluginLoad, module is left
// untouched. If PluginLoad itself fails, the library stays open and module holds its handle.
uint32_t load_plugin_library(const std::string& path, loaded_module* module, std::string* error) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (error) *error = dlerror();
        return KV_NO_OBJECT;
    }
    auto load = reinterpret_cast<plugin_load_fn>(dlsym(h, "PluginLoad"));
    if (!load) {
        if (error) *error = "PluginLoad not exported";
        dlclose(h);
        return KV_NO_OBJECT;
    }
    module->handle = h;
    module->resources = static_cast<const kv_module_resource*>(dlsym(h, "kvpsftp_module_resources"));
    // The POSIX table is optional. One smaller than this host's structure is ignored, because
    // reading its later fields would run past its end.
    if (auto table = reinterpret_cast<const kv_posix_table* (*)()>(dlsym(h, "PluginPosixTable"))) {
        module->posix = table();
        if (module->posix && module->posix->size < sizeof(kv_posix_table)) module->posix = nullptr;
    }
    uint32_t rc = load_plugin(load);
    if (rc && error) *error = "PluginLoad failed with " + std::to_string(rc);
    return rc;
}

// Needs a plug-in that has filled in group 3. The cell is stored in the heap object first, so the
// address passed on stays the same when the unique_ptr moves. new_cookie() has released the lock
// by the time the plug-in is called, so the plug-in may ask for the path at once.
std::unique_ptr<host_object> adopt_object(kv_handle resource, const kv_object_result& result,
                                          object_path path) {
    auto o = std::make_unique<host_object>();
    o->cell = result.object;
    o->kind = result.kind;
    o->path = std::move(path);
    o->cookie = new_cookie(o->path);
    plugin_table()->g3->SetObjectCookie(resource, &o->cell, o->cookie);
    return o;
}

void release_object(kv_handle resource, host_object* object) {
    if (!object) return;
    // The cookie is dropped after this call, so the plug-in can still look up the path while it
    // releases the object. The host_object itself stays with its owner.
    plugin_table()->g3->ReleaseObject(resource, &object->cell);
    object->cell = 0;
    drop_cookie(object->cookie);
}

// The table ends at the first entry whose bytes is null. A null table, as from a library that
// exports no resources, finds nothing.
const kv_module_resource* find_module_resource(const kv_module_resource* table, uint32_t type, uint32_t id) {
    for (const kv_module_resource* r = table; r && r->bytes; r++)
        if (r->type == type && r->id == id) return r;
    return nullptr;
}

}  // namespace kv::host
