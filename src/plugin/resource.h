// The class hierarchy at the host boundary: the resource (one per mounted
// resource and per process) and its directory and file objects. The entry
// points of the plug-in table turn host handles into these objects and call
// their virtual operations; results are host result codes.
#pragma once
#include <cstdint>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/ssh_settings.h"
#include "plugin/connection.h"
#include "plugin/plugin_abi.h"
#include "plugin/settings.h"

class RMTSResource;
class RMTSDirectory;
class RMTSFile;
class RMTSMover;
struct sftp_handle;

class RMTSResource {
public:
    explicit RMTSResource(kv_handle* parameter_cell) : parameter_cell_(parameter_cell) {}
    virtual ~RMTSResource() = default;
    virtual uint32_t CheckInstance() = 0;
    virtual RMTSDirectory* OpenRoot() = 0;
    virtual uint32_t QueryInfo(uint32_t type, void* buffer, uint32_t size, uint32_t* length) = 0;
    virtual uint32_t Control(class RMTSObject* object, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) = 0;
    virtual uint32_t PreOp() = 0;
    virtual uint32_t PostOp(uint32_t result) = 0;

    // The bracket around every operation that touches the connection: the
    // connection's lock is taken before PreOp and given back after PostOp
    // (and released while the operation waits for a reply). A second
    // operation of the same thread inside the first is refused.
    // Without may_connect a resource that is not connected stays so (the
    // operation then works without the server).
    uint32_t CallPreOp(bool may_connect = true);
    uint32_t CallPostOp(uint32_t result);
    virtual std::mutex& ConnectionLock() = 0;

    kv_handle* parameter_cell() const { return parameter_cell_; }

protected:
    kv_handle* parameter_cell_;
};

// Holds the resource's connection lock for a call outside the bracket,
// unless the calling thread's operation already holds it.
class connection_guard {
public:
    explicit connection_guard(RMTSResource* r);
    ~connection_guard();
    connection_guard(const connection_guard&) = delete;
    connection_guard& operator=(const connection_guard&) = delete;

private:
    std::mutex* held_ = nullptr;
};

// Whether the calling thread's operation may connect (CallPreOp).
bool operation_may_connect();
// The connection (ctx.session) the calling thread's operation started in.
uint32_t operation_session();
void operation_note_session(uint32_t session);
// Whether the calling thread's operation runs inside a bracket of r.
bool operation_holds(const RMTSResource* r);
// Until cleared with nullptr, the calling thread's waits end (as
// interrupted) once *flag is nonzero.
void operation_watch_interrupt(const uint32_t* flag);

// What every object of a resource answers.
class RMTSObject {
public:
    virtual ~RMTSObject() = default;
    virtual RMTSFile* AsFile() { return nullptr; }
    virtual RMTSDirectory* AsDirectory() { return nullptr; }
    virtual RMTSFile* AsFileIO() { return nullptr; }
    virtual void* AsSpare1() { return nullptr; }
    virtual RMTSMover* AsMover() { return nullptr; }
    virtual void* AsSpare2() { return nullptr; }
    virtual void* AsSpare3() { return nullptr; }
    virtual uint32_t GetKind() = 0;
    virtual uint32_t GetAttributes(RMTSResource* r, kv_attributes* out) = 0;
    virtual uint32_t SetAttributes(RMTSResource* r, uint32_t which, const kv_attributes* in) = 0;
    virtual uint32_t Rename(RMTSResource* r, const char* new_name) = 0;
    virtual uint32_t Remove(RMTSResource* r) = 0;

    kv_handle cookie = 0;
};

class RMTSMover {
public:
    virtual ~RMTSMover() = default;
    virtual uint32_t MoveTo(RMTSResource* r, RMTSResource* destination, RMTSDirectory* directory,
                            const char* new_name) = 0;
    virtual uint32_t MoverSpare1(RMTSResource*, uint32_t, uint32_t, uint32_t) { return KV_NOT_SUPPORTED; }
    virtual uint32_t MoverSpare2(RMTSResource*, uint32_t, RMTSFile*) { return KV_NOT_SUPPORTED; }
};

class RMTSDirectory : public RMTSObject {
public:
    RMTSDirectory* AsDirectory() override { return this; }
    uint32_t GetKind() override { return KV_KIND_DIRECTORY; }
    virtual uint32_t Lookup(RMTSResource* r, const char* name, RMTSObject** object, char* name_buffer,
                            uint8_t* found, kv_attributes* attributes) = 0;
    virtual uint32_t List(RMTSResource* r, const char* pattern, kv_list_callback callback, uintptr_t context) = 0;
    virtual uint32_t MakeDirectory(RMTSResource* r, const char* name, uint32_t ignored, RMTSObject** object) = 0;
    virtual uint32_t CreateFile(RMTSResource* r, const char* name, uint32_t size_low, uint32_t size_high,
                                uint32_t open_flags, uint32_t attribute_flags, uint32_t ignored,
                                RMTSObject** object) = 0;
};

class RMTSFile : public RMTSObject {
public:
    RMTSFile* AsFile() override { return this; }
    RMTSFile* AsFileIO() override { return this; }
    uint32_t GetKind() override { return KV_KIND_FILE; }
    virtual uint32_t Open(RMTSResource* r, uint32_t mode) = 0;
    virtual uint32_t Replace(RMTSResource* r, uint32_t size_low, uint32_t size_high, uint32_t attribute_flags,
                             uint32_t open_flags, uint32_t ignored) = 0;
    virtual uint32_t Close(RMTSResource* r) = 0;
    virtual uint32_t Flush(RMTSResource* r) = 0;
    virtual uint32_t SetSize(RMTSResource* r, uint32_t size_low, uint32_t size_high) = 0;
    virtual uint32_t Read(RMTSResource* r, uint32_t offset_low, uint32_t offset_high, void* buffer,
                          uint32_t length, uint32_t* count) = 0;
    virtual uint32_t Write(RMTSResource* r, uint32_t offset_low, uint32_t offset_high, const void* buffer,
                           uint32_t length, uint32_t* count) = 0;
};

constexpr int OBJECT_NAME_MAX = 4096;

class SftpResource;

class SftpDirectory : public RMTSDirectory, public RMTSMover {
public:
    explicit SftpDirectory(const char* name);
    RMTSMover* AsMover() override { return this; }
    uint32_t GetAttributes(RMTSResource* r, kv_attributes* out) override;
    uint32_t SetAttributes(RMTSResource* r, uint32_t which, const kv_attributes* in) override;
    uint32_t Rename(RMTSResource* r, const char* new_name) override;
    uint32_t Remove(RMTSResource* r) override;
    uint32_t Lookup(RMTSResource* r, const char* name, RMTSObject** object, char* name_buffer, uint8_t* found,
                    kv_attributes* attributes) override;
    uint32_t List(RMTSResource* r, const char* pattern, kv_list_callback callback, uintptr_t context) override;
    uint32_t MakeDirectory(RMTSResource* r, const char* name, uint32_t ignored, RMTSObject** object) override;
    uint32_t CreateFile(RMTSResource* r, const char* name, uint32_t size_low, uint32_t size_high,
                        uint32_t open_flags, uint32_t attribute_flags, uint32_t ignored,
                        RMTSObject** object) override;
    uint32_t MoveTo(RMTSResource* r, RMTSResource* destination, RMTSDirectory* directory,
                    const char* new_name) override;

    bool root = false;
    char name[OBJECT_NAME_MAX];
};

class SftpFile : public RMTSFile, public RMTSMover {
public:
    explicit SftpFile(const char* name, sftp_handle* handle = nullptr, uint32_t session = 0);
    ~SftpFile() override { delete handle; }
    SftpFile(const SftpFile&) = delete;
    SftpFile& operator=(const SftpFile&) = delete;
    RMTSMover* AsMover() override { return this; }
    uint32_t GetAttributes(RMTSResource* r, kv_attributes* out) override;
    uint32_t SetAttributes(RMTSResource* r, uint32_t which, const kv_attributes* in) override;
    uint32_t Rename(RMTSResource* r, const char* new_name) override;
    uint32_t Remove(RMTSResource* r) override;
    uint32_t Open(RMTSResource* r, uint32_t mode) override;
    uint32_t Replace(RMTSResource* r, uint32_t size_low, uint32_t size_high, uint32_t attribute_flags,
                     uint32_t open_flags, uint32_t ignored) override;
    uint32_t Close(RMTSResource* r) override;
    uint32_t Flush(RMTSResource* r) override;
    uint32_t SetSize(RMTSResource* r, uint32_t size_low, uint32_t size_high) override;
    uint32_t Read(RMTSResource* r, uint32_t offset_low, uint32_t offset_high, void* buffer, uint32_t length,
                  uint32_t* count) override;
    uint32_t Write(RMTSResource* r, uint32_t offset_low, uint32_t offset_high, const void* buffer,
                   uint32_t length, uint32_t* count) override;
    uint32_t MoveTo(RMTSResource* r, RMTSResource* destination, RMTSDirectory* directory,
                    const char* new_name) override;

    // The handle, when it belongs to the resource's current session. One of
    // an earlier session must not reach the server: the new session may have
    // given the same handle bytes to another file.
    const sftp_handle* CurrentHandle(RMTSResource* r) const;
    uint32_t StaleHandle(const char* log_format) const;
    // Waits for every queued write of the file: the first failure, or 0.
    uint32_t SettleWrites(RMTSResource* r);
    // For a handle of a connection that has gone: the first failure, or
    // KV_NOT_CONNECTED when writes were still unanswered, or 0.
    uint32_t LostWrites() const;

    char name[OBJECT_NAME_MAX];
    sftp_handle* handle;
    uint32_t session;  // the connection the handle was opened in
    file_pipeline pipe;
    // The thread whose operation has the pipeline: another one waits for
    // its turn, as the pipeline changes while a read or write waits.
    std::thread::id turn;
};

class SftpResource : public RMTSResource {
public:
    explicit SftpResource(kv_handle* parameter_cell);
    ~SftpResource() override;
    SftpResource(const SftpResource&) = delete;
    SftpResource& operator=(const SftpResource&) = delete;

    uint32_t CheckInstance() override;
    RMTSDirectory* OpenRoot() override;
    uint32_t QueryInfo(uint32_t type, void* buffer, uint32_t size, uint32_t* length) override;
    uint32_t Control(RMTSObject* object, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) override;
    uint32_t PreOp() override;
    uint32_t PostOp(uint32_t result) override;

    std::mutex& ConnectionLock() override { return ctx.lock; }

    uint32_t Connect();
    void LogOff();
    // The connection ended under us (seen by the owner thread): everything
    // of it is freed without a word to the server.
    void DropConnection();
    void ResolveDirectories();

    SftpSettings settings;
    // Read without the lock by QueryInfo; written under it.
    std::atomic<bool> connected{false};
    ssh_settings ssh;
    connection_context ctx;
};

// Every object call is handed the resource the host made, always ours.
inline SftpResource* sftp_resource(RMTSResource* r) { return static_cast<SftpResource*>(r); }

// Live resource objects in this process.
int resource_instance_count();
