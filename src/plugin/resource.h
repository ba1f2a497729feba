// The class hierarchy at the host boundary: the resource (one per mounted
// resource and per process) and its directory and file objects. The entry
// points of the plug-in table turn host handles into these objects and call
// their virtual operations; results are host result codes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
// The connection broke during the calling thread's operation (PostOp);
// taken once, after the bracket.
void operation_note_drop();
bool operation_take_drop();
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
    ~SftpFile() override;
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
    // The handle of the current session; one of an earlier session is opened
    // again by path, unless a write was lost with it or the file is no longer
    // where it was opened. Null with *rc set when there is none.
    const sftp_handle* LiveHandle(RMTSResource* r, uint32_t* rc);
    // Waits for every queued write of the file: the first failure, or 0.
    // An interrupted wait fails and leaves the rest queued.
    uint32_t SettleWrites(RMTSResource* r);
    // Writes still unanswered when their connection ended are lost: that
    // becomes the file's failure. The failure so far, or 0.
    uint32_t LostWrites(RMTSResource* r);
    // Remembers where the file was opened and how, for opening it again.
    void Opened(SftpResource* r, std::string remote, uint32_t pflags);
    // Writes queued on lanes answered first, so a request on the file's
    // handle sees them (their failure stays for the next write or close).
    void SettleLanes(RMTSResource* r);
    // Whether the file's writes spread over the connection's lanes: open
    // for writing, not for appending (the server places those writes).
    bool Striped(const SftpResource* r) const;
    // The file's handle on lane k of the current session, opened there (by
    // path, nothing created or cut) on first use; null where it could not
    // be, and from then on this session.
    const sftp_handle* LaneHandle(SftpResource* r, int lane);
    // The same without a wait: null while its OPEN is on its way (sent
    // here if it was not yet) or where it was refused.
    const sftp_handle* ReadyLaneHandle(SftpResource* r, int lane);
    // OPEN sent on every lane where the file is not open or being opened
    // (all at once: one round trip for all), the replies not awaited.
    void OpenLanes(SftpResource* r);
    // Every lane's handle closed: the first failure, or 0.
    uint32_t CloseLanes(SftpResource* r);

    char name[OBJECT_NAME_MAX];
    sftp_handle* handle;
    uint32_t session;  // the connection the handle was opened in
    file_pipeline pipe;
    // The thread whose operation has the pipeline: another one waits for
    // its turn, as the pipeline changes while a read or write waits. Those
    // waiting wait on turn_free (with the connection lock), not on the
    // connection's every change.
    std::thread::id turn;
    std::condition_variable turn_free;
    // The server's path of the open file (kept up to date by renames through
    // the resource), the OPEN flags it was opened with, and whether it can be
    // found by that path at all (it was removed, or the path is unknown).
    std::string path;
    uint32_t pflags = 0;
    bool reachable = false;
    SftpResource* owner = nullptr;  // whose open-file list holds it
    // The file opened again on each lane its data spreads over (lane k at
    // lanes[k - 1]), all of one session.
    struct lane_open {
        std::unique_ptr<sftp_handle> handle;
        sftp_request* opening = nullptr;  // OPEN sent, its reply not taken yet
        uint32_t session = 0;
        bool refused = false;  // not opened there: its stripes go on the first channel
    };
    lane_open lanes[max_channels - 1];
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
    // True once after an operation during which the connection was found
    // broken (and logged off): a request that is safe to repeat may then be
    // repeated on a new connection.
    bool TakeDrop() { return operation_take_drop(); }
    // Open files follow renames and removals made through the resource, so
    // that a new connection opens them again where they are now.
    void FilesRenamed(const std::string& from, const std::string& to);
    void FilesRemoved(const std::string& remote);
    // A rename from -> to carried out: what `to` held is gone, and the files
    // at `from` are there now.
    void FilesMoved(const std::string& from, const std::string& to);
    // Waits for `req`, the RENAME (or posix-rename) of from -> to, and moves
    // the open files when it succeeds. A caller that stops waiting
    // (interrupted, or the connection went) leaves the request to
    // SettleRenames. `kind` is the source's file type bits (0: not known).
    sftp_result AwaitRename(sftp_request* req, const std::string& from, const std::string& to, uint32_t kind);
    // The renames whose callers gave up: those whose reply came are applied
    // (in the order sent); with may_ask, those whose reply went with an
    // earlier connection are judged by the server's two paths.
    void SettleRenames(bool may_ask);
    // The connection ended: open files not in an operation let go of what
    // they had read ahead (plugin/file_transfer.cpp).
    void DropIdleReads();

    SftpSettings settings;
    // Read without the lock; written under it.
    std::atomic<bool> connected{false};
    // What QueryInfo type 0 answers, readable without the plug-in's lock:
    // 13 connected, 12 logged off, 14 connecting again after a session.
    std::atomic<uint32_t> link_state{12};
    std::set<SftpFile*> open_files;
    ssh_settings ssh;
    connection_context ctx;

private:
    // Looks for a connection the server has closed before an operation
    // sends anything on it.
    void NoticeClosedConnection();
    // SettleRenames once connected, outside the operation's own result.
    void SettleOnConnection();

    struct unsettled_rename {
        sftp_request* req;  // kept in the request table of `epoch`; null once it went
        uint32_t epoch;
        std::string from, to;
        uint32_t kind;
    };
    std::vector<unsettled_rename> unsettled_renames;
    bool settling_renames = false;
};

// Runs one operation inside CallPreOp/CallPostOp; op returns a host result.
// One that is safe to repeat (it changes nothing, or changes it to the same
// end twice) runs once more, on a new connection, when the connection was
// found broken while it waited: its answer never came.
void log_repeat_after_drop();
template <class Op>
uint32_t run_bracketed(SftpResource* r, bool repeatable, Op op, bool may_connect = true) {
    for (bool first = true;; first = false) {
        uint32_t rc = r->CallPreOp(may_connect);
        if (rc == KV_OK) rc = op();
        rc = r->CallPostOp(rc);
        if (!r->TakeDrop() || !repeatable || !first) return rc;
        log_repeat_after_drop();
    }
}

// Every object call is handed the resource the host made, always ours.
inline SftpResource* sftp_resource(RMTSResource* r) { return static_cast<SftpResource*>(r); }

// Live resource objects in this process.
int resource_instance_count();
