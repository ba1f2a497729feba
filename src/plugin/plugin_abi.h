// The binary contract between the host process (kv) and the plug-in: the
// loader record, the host function table, the eight groups of the plug-in
// table, the records that cross the boundary, the result codes and the module
// resources. C linkage throughout; every handle or cell that holds an address
// is pointer-sized, and the attribute record keeps its eleven 32-bit words.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Host result codes.
enum : uint32_t {
    KV_OK = 0,
    KV_NO_MEMORY = 1,
    KV_NO_OBJECT = 2,
    KV_NOT_SUPPORTED = 3,
    KV_FAILURE = 4,
    KV_NOT_OPEN = 5,
    KV_NO_HOST_TABLE = 7,
    KV_BUFFER_TOO_SMALL = 8,
    KV_NO_RESOURCE = 9,
    KV_ACCESS_DENIED = 10,
    KV_NOT_FOUND = 13,
    KV_SERVER_FAILURE = 17,
    KV_NOT_CONNECTED = 19,
    KV_END_OF_FILE = 20,
};

constexpr uint32_t KV_INTERFACE_VERSION = 0x00010001;

// Object kinds in result records and attribute records.
enum : uint32_t { KV_KIND_FILE = 1, KV_KIND_DIRECTORY = 2 };

// Host attribute record: eleven 32-bit little-endian words.
enum : int {
    KV_ATTR_KIND = 0,
    KV_ATTR_CTIME = 1,   // 64-bit nanoseconds, low word first
    KV_ATTR_ATIME = 3,
    KV_ATTR_MTIME = 5,
    KV_ATTR_READONLY = 7,
    KV_ATTR_SIZE = 8,    // 64-bit, low word first
    KV_ATTR_RESERVED = 10,
    KV_ATTR_WORDS = 11,
};
struct kv_attributes {
    uint32_t w[KV_ATTR_WORDS];
};
static_assert(sizeof(kv_attributes) == 44);

// Which-mask bits of SetAttributes.
enum : uint32_t { KV_SET_ATIME = 0x02, KV_SET_MTIME = 0x04, KV_SET_READONLY = 0x08, KV_SET_SIZE = 0x10 };

// Result record of Lookup, MakeDirectory, CreateFile and the root opening.
struct kv_object_result {
    uintptr_t object;
    uint32_t kind;
};

using kv_handle = uintptr_t;  // parameter handles, resource handles, cookies
using kv_cell = uintptr_t;    // a host-owned cell holding an object address

// Host function table: seven entries, of which the plug-in calls the 4th,
// 5th and 7th.
struct kv_host_functions {
    void* reserved1;
    void* reserved2;
    void* reserved3;
    uint32_t (*GetParameter)(kv_handle params, const char* name, char* buffer, uint32_t size,
                             uint32_t* length);
    uint32_t (*SetParameter)(kv_handle params, const char* name, const char* value);
    void* reserved6;
    // With no buffer and size 0 it stores the length (result 0 or 8).
    uint32_t (*GetObjectPath)(kv_handle cookie, char* buffer, uint32_t size, uint32_t* length);
};

struct kv_plugin_table;

// Host loader record: the plug-in uses only ExchangeTables.
struct kv_host_loader {
    void* reserved1;
    uint32_t (*ExchangeTables)(kv_handle host, uint32_t version, kv_plugin_table** plugin_table,
                               uint32_t plugin_table_size, kv_host_functions** host_table,
                               uint32_t host_table_size);
};

using kv_list_callback = void (*)(uintptr_t context, const kv_attributes* attributes, const char* name);

struct kv_group0 {
    uint32_t (*Control)(kv_handle resource, kv_cell* object, uint32_t code, uint32_t p1, uint32_t p2,
                        uint32_t p3);
};
struct kv_group1 {
    const char* (*GetTypeName)();
    uint32_t (*ParseMountString)(kv_handle params);
    uint32_t (*CompareParameters)(kv_handle a, kv_handle b);
};
struct kv_group2 {
    uint32_t (*CreateResource)(kv_handle params, kv_handle* resource);
    uint32_t (*DestroyResource)(kv_handle resource);
    uint32_t (*QueryResource)(kv_handle resource, uint32_t type, void* buffer, uint32_t size,
                              uint32_t* length);
};
struct kv_group3 {
    uint32_t (*SetAttributes)(kv_handle resource, kv_cell* object, uint32_t which,
                              const kv_attributes* attributes);
    uint32_t (*GetAttributes)(kv_handle resource, kv_cell* object, kv_attributes* attributes);
    uint32_t (*Rename)(kv_handle resource, kv_cell* object, const char* new_name);
    uint32_t (*Remove)(kv_handle resource, kv_cell* object);
    uint32_t (*ReleaseObject)(kv_handle resource, kv_cell* object);
    uint32_t (*SetObjectCookie)(kv_handle resource, kv_cell* object, kv_handle cookie);
};
struct kv_group4 {
    // name_buffer receives the name found: at least 4096 bytes.
    uint32_t (*Lookup)(kv_handle resource, kv_cell* directory, const char* name, kv_object_result* result,
                       char* name_buffer, uint8_t* found, kv_attributes* attributes);
    uint32_t (*List)(kv_handle resource, kv_cell* directory, const char* pattern, kv_list_callback callback,
                     uintptr_t context);
    uint32_t (*MakeDirectory)(kv_handle resource, kv_cell* directory, const char* name, uint32_t ignored,
                              kv_object_result* result);
    uint32_t (*CreateFile)(kv_handle resource, kv_cell* directory, const char* name, uint32_t size_low,
                           uint32_t size_high, uint32_t open_flags, uint32_t attribute_flags,
                           uint32_t ignored, kv_object_result* result);
};
struct kv_group5 {
    uint32_t (*Open)(kv_handle resource, kv_cell* file, uint32_t mode);
    uint32_t (*Replace)(kv_handle resource, kv_cell* file, uint32_t size_low, uint32_t size_high,
                        uint32_t open_flags, uint32_t attribute_flags, uint32_t ignored);
    uint32_t (*Flush)(kv_handle resource, kv_cell* file);
    uint32_t (*Close)(kv_handle resource, kv_cell* file);
    uint32_t (*SetSize)(kv_handle resource, kv_cell* file, uint32_t size_low, uint32_t size_high);
    uint32_t (*Read)(kv_handle resource, kv_cell* file, uint32_t offset_low, uint32_t offset_high,
                     void* buffer, uint32_t length, uint32_t* count);
    uint32_t (*Write)(kv_handle resource, kv_cell* file, uint32_t offset_low, uint32_t offset_high,
                      const void* buffer, uint32_t length, uint32_t* count);
};
struct kv_group6 {
    uint32_t (*Move)(kv_handle resource, kv_cell* object, kv_handle destination_resource,
                     kv_cell* destination_directory, const char* new_name);
    uint32_t (*MoveSpare1)(kv_handle resource, kv_cell* object, uint32_t a, uint32_t* value_cell, uint32_t b);
    uint32_t (*MoveSpare2)(kv_handle resource, kv_cell* object, uint32_t a, kv_cell* other);
};
struct kv_group7 {
    uint32_t (*Spare1)(kv_handle resource, kv_cell* object, uint32_t a, uint32_t b, uint32_t c);
    uint32_t (*Spare2)(kv_handle resource, kv_cell* object, uint32_t a);
};

// The plug-in table: eight pointers to group arrays that the host allocates
// and the plug-in fills.
struct kv_plugin_table {
    kv_group0* g0;
    kv_group1* g1;
    kv_group2* g2;
    kv_group3* g3;
    kv_group4* g4;
    kv_group5* g5;
    kv_group6* g6;
    kv_group7* g7;
};

// Module resources as data the host reads: {type, id, bytes}.
enum : uint32_t { KV_RT_RCDATA = 9, KV_RT_DIALOG = 4, KV_RT_HELPTABLE = 18, KV_RT_HELPSUBTABLE = 19 };
struct kv_module_resource {
    uint32_t type;
    uint32_t id;
    const unsigned char* bytes;
    uint32_t size;
};

// Exports of the plug-in.
uint32_t PluginLoad(kv_host_loader* loader, kv_handle host);
void PluginUnload();
// The resource table, ended by an entry with bytes == nullptr.
extern const kv_module_resource kvpsftp_module_resources[];

}  // extern "C"
