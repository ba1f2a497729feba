#include "plugin/resource.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/wipe.h"

namespace {

std::atomic<int> instance_count{0};  // live resources of the process

// The operation the calling thread runs: the resource whose lock it holds,
// the connection it started in, and brackets refused inside it.
struct running_operation {
    RMTSResource* resource = nullptr;
    uint32_t session = 0;
    int refused = 0;
    bool may_connect = true;
    bool dropped = false;
    bool ends_connect = false;
    const uint32_t* interrupt = nullptr;
    const RMTSResource* seen_resource = nullptr;
    uint64_t seen_connects_ended = 0;
};
thread_local running_operation running;

}  // namespace

int resource_instance_count() { return instance_count; }

uint32_t operation_session() { return running.session; }
void operation_note_session(uint32_t session) { running.session = session; }
bool operation_holds(const RMTSResource* r) { return running.resource == r; }
void operation_watch_interrupt(const uint32_t* flag) {
    running.interrupt = flag;
    running.seen_resource = nullptr;  // a request starts or ends
}
uint64_t operation_connects_ended(const RMTSResource* r, uint64_t now) {
    if (!running.interrupt) return now;
    if (running.seen_resource != r) {
        running.seen_resource = r;
        running.seen_connects_ended = now;
    }
    return running.seen_connects_ended;
}
bool operation_interrupted() {
    return running.interrupt && __atomic_load_n(running.interrupt, __ATOMIC_ACQUIRE) != 0;
}

bool operation_may_connect() { return running.may_connect; }
void operation_forbid_connect() { running.may_connect = false; }
void operation_set_ends_connect(bool ends) { running.ends_connect = ends; }
bool operation_ends_connect() { return running.ends_connect; }
void operation_note_drop() { running.dropped = true; }
bool operation_take_drop() {
    bool d = running.dropped;
    running.dropped = false;
    return d;
}

uint32_t RMTSResource::CallPreOp(bool may_connect) {
    // One thread holds one operation at a time; a nested one would wait on
    // the lock its own thread holds.
    if (running.resource) {
        critical_error(".\\rmtsobjects", 52, "int RMTSResource::CallPreOp( void )");
        debug_log("PreOp not serialized.");
        running.refused++;
        return KV_FAILURE;
    }
    ConnectionLock().lock();
    running.resource = this;
    running.session = 0;
    running.may_connect = may_connect;
    running.dropped = false;
    return PreOp();
}

uint32_t RMTSResource::CallPostOp(uint32_t result) {
    if (running.refused) {
        running.refused--;
        return result;
    }
    if (running.resource != this) return result;
    result = PostOp(result);
    running.resource = nullptr;
    ConnectionLock().unlock();
    return result;
}

connection_guard::connection_guard(RMTSResource* r) {
    if (!r || operation_holds(r)) return;
    held_ = &r->ConnectionLock();
    held_->lock();
}

connection_guard::~connection_guard() {
    if (held_) held_->unlock();
}

SftpResource::SftpResource(kv_handle* parameter_cell) : RMTSResource(parameter_cell), settings(parameter_cell) {
    memset(&ssh, 0, sizeof ssh);
    ctx.resource = this;
    ctx.settings = &ssh;
    instance_count++;
    owner_start(&ctx);
}

SftpResource::~SftpResource() {
    {
        // An operation of this thread still inside the bracket ends here.
        std::unique_lock<std::mutex> lk(ctx.lock, std::defer_lock);
        if (operation_holds(this)) {
            running.resource = nullptr;
            lk = std::unique_lock<std::mutex>(ctx.lock, std::adopt_lock);
        } else {
            lk.lock();
        }
        for (SftpFile* f : open_files) f->owner = nullptr;
        LogOff();
    }
    owner_stop(&ctx);
    timer_free_all(&ctx);
    receive_state_clear(&ctx);
    kv::smemclr(ctx.credentials.cached_user, sizeof ctx.credentials.cached_user);
    ctx.credentials.cached_secret.clear();
    instance_count--;
}

// Several resources live side by side (one per connection of a mount),
// each with its own connection, owner thread and credential cache.
uint32_t SftpResource::CheckInstance() { return KV_OK; }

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
        connection_guard guard(this);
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
        connection_guard guard(this);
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
    if (code != 1) return KV_OK;
    // Operations waiting meanwhile get their error at once; the broken
    // stream one of them notes is theirs, not the log-off's.
    LogOff();
    sftp_clear_error();
    return KV_OK;
}
