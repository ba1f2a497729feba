// libkvcalls.so: the framework's client library. Only KvPluginIoctl has a
// use on Linux; it reaches the kv process serving the path over its control
// socket. The other entries exist so that clients binding all fifteen by
// name resolve, and answer "not supported".
#include <cstdint>
#include <string>

#include "host/kv_control.h"

namespace {
constexpr uint32_t not_supported = 3;
constexpr uint32_t no_resource = 9;
constexpr uint32_t general_failure = 4;
}  // namespace

#define KV_UNSUPPORTED(name) \
    extern "C" __attribute__((visibility("default"))) uint32_t name(...) { return not_supported; }

KV_UNSUPPORTED(KvQueryInfo)
KV_UNSUPPORTED(KvAttach)
KV_UNSUPPORTED(KvDetach)
KV_UNSUPPORTED(KvSetDriveInfo)
KV_UNSUPPORTED(KvMount)
KV_UNSUPPORTED(KvRemount)
KV_UNSUPPORTED(KvUnmount)
KV_UNSUPPORTED(KvIoctl)
KV_UNSUPPORTED(KvCreateMountPoint)
KV_UNSUPPORTED(KvDeleteMountPoint)
KV_UNSUPPORTED(KvKill)
KV_UNSUPPORTED(KvLoadPlugin)
KV_UNSUPPORTED(KvFreePlugin)
KV_UNSUPPORTED(KvReplacePlugin)

// Routes a plug-in control code to the resource mounted at path. The three
// trailing values reach the plug-in's Control entry.
extern "C" __attribute__((visibility("default"))) uint32_t KvPluginIoctl(
    uint32_t code, const char* module, const char* type, const char* path, uintptr_t p1, uintptr_t p2,
    uintptr_t p3) {
    if (!module || !type || !path) return general_failure;
    kv::control_mount mount;
    if (!kv::control_find_mount(kv::absolute_path(path), mount)) return no_resource;
    uint32_t result;
    if (!kv::control_ioctl(mount.socket_path, code, module, type, p1, p2, p3, result)) return general_failure;
    return result;
}
