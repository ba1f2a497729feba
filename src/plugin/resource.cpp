#include "plugin/resource.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/wipe.h"

namespace {
int instance_count = 0;  // per process: one resource per process
}

int resource_instance_count() { return instance_count; }

uint32_t RMTSResource::CallPreOp() {
    if (in_operation_) {
        critical_error(".\\rmtsobjects", 52, "int RMTSResource::CallPreOp( void )");
        debug_log("PreOp not serialized.");
        return KV_FAILURE;
    }
    in_operation_ = true;
    return PreOp();
}

uint32_t RMTSResource::CallPostOp(uint32_t result) {
    if (!in_operation_) return result;
    in_operation_ = false;
    return PostOp(result);
}

SftpResource::SftpResource(kv_handle* parameter_cell) : RMTSResource(parameter_cell), settings(parameter_cell) {
    memset(&ssh, 0, sizeof ssh);
    ctx.resource = this;
    ctx.settings = &ssh;
    instance_count++;
}

SftpResource::~SftpResource() {
    for (SftpFile* f : open_files) f->owner = nullptr;
    LogOff();
    timer_free_all(&ctx);
    receive_state_clear(&ctx);
    kv::smemclr(ctx.credentials.cached_user, sizeof ctx.credentials.cached_user);
    ctx.credentials.cached_secret.clear();
    instance_count--;
}

uint32_t SftpResource::CheckInstance() { return instance_count > 1 ? KV_FAILURE : KV_OK; }

RMTSDirectory* SftpResource::OpenRoot() {
    if (!connected) return nullptr;
    return new (std::nothrow) SftpDirectory("");
}

uint32_t SftpResource::QueryInfo(uint32_t type, void* buffer, uint32_t size, uint32_t* length) {
    switch (type) {
    case 0: {
        *length = 4;
        if (size < 4) return KV_BUFFER_TOO_SMALL;
        uint32_t v = link_state;
        memcpy(buffer, &v, 4);
        return KV_OK;
    }
    case 1: {
        *length = 4096;
        if (size < 4096) return KV_BUFFER_TOO_SMALL;
        int n = snprintf(static_cast<char*>(buffer), 4096, "%s@%s", settings.GetUser(), settings.GetHost());
        *length = n < 0 ? 0 : n > 4095 ? 4095 : uint32_t(n);
        return KV_OK;
    }
    case 2: {
        *length = 24;
        if (size < 24) return KV_BUFFER_TOO_SMALL;
        const uint32_t words[6] = {1, 1, 1, 0, 1, 0};
        memcpy(buffer, words, sizeof words);
        return KV_OK;
    }
    case 3: {
        // Why the last connection attempt failed, as "cause<TAB>detail" for
        // the host's own message (empty when nothing failed). A refused
        // login the SSH layer put in words says so in place of the methods.
        *length = 2048;
        if (size < 2048) return KV_BUFFER_TOO_SMALL;
        if (ctx.refusal[0] && (!ctx.failure.cause[0] || !strcmp(ctx.failure.cause, "login"))) {
            int n = snprintf(static_cast<char*>(buffer), size, "login	%s", ctx.refusal);
            *length = n < 0 ? 0 : uint32_t(n) >= size ? size - 1 : uint32_t(n);
            return KV_OK;
        }
        *length = uint32_t(failure_text(&ctx, static_cast<char*>(buffer), size));
        return KV_OK;
    }
    case 4: {
        // The remote directory the root stands for, once connected: "1<TAB>"
        // and the resolved directory (empty for the server's root), or
        // "0<TAB>" and the server's error when it could not be resolved.
        *length = 2048;
        if (size < 2048) return KV_BUFFER_TOO_SMALL;
        if (!connected) return KV_FAILURE;
        int n = ctx.default_dir_error[0]
                    ? snprintf(static_cast<char*>(buffer), size, "0\t%s", ctx.default_dir_error)
                    : snprintf(static_cast<char*>(buffer), size, "1\t%s", settings.GetDefaultDir());
        *length = n < 0 ? 0 : uint32_t(n) >= size ? size - 1 : uint32_t(n);
        return KV_OK;
    }
    default:
        return KV_FAILURE;
    }
}

uint32_t SftpResource::Control(RMTSObject*, uint32_t code, uint32_t, uint32_t, uint32_t) {
    if (code == 1) LogOff();
    return KV_OK;
}
