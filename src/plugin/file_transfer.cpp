// Opening, closing and the data of file objects. Reads and writes are cut
// into requests of the session's sizes (sftp_read_size, sftp_write_size)
// that go out together; sequential reads are read ahead and writes are
// acknowledged when queued (plugin/file_pipeline.h).
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "plugin/object_ops.h"
#include "plugin/remote_path.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"
#include "sftp/extensions.h"

namespace {

// OPEN for Open and Replace.
uint32_t open_file(SftpResource* r, SftpFile* f, uint32_t flags, const sftp_attrs& attrs) {
    sftp_state* st = &r->ctx.sftp;
    remote_path path;
    if (uint32_t rc = BuildRemotePath(r, f, nullptr, &path)) return rc;
    sftp_reply rp = sftp_await(st, sftp_request_open(st, path.get(), flags, attrs));
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) {
        diag_log("%s: replace: %s\n", path.get(), opened.text);
        return FailureResult(opened);
    }
    f->handle = opened.value.release();
    f->session = r->ctx.session;
    f->Opened(r, path.get(), flags);
    return KV_OK;
}

// What opens an existing file again: nothing is created or cut.
constexpr uint32_t REOPEN_DROPS = SSH_FXF_CREAT | SSH_FXF_TRUNC | SSH_FXF_EXCL;

}  // namespace

void SftpFile::Opened(SftpResource* r, std::string remote, uint32_t flags) {
    path = std::move(remote);
    pflags = flags;
    reachable = true;
    if (!owner) {
        owner = r;
        r->open_files.insert(this);
    }
}

const sftp_handle* SftpFile::LiveHandle(RMTSResource* res, uint32_t* rc) {
    SftpResource* r = sftp_resource(res);
    *rc = KV_OK;
    if (!handle) {
        *rc = KV_NOT_OPEN;
        return nullptr;
    }
    if (session == r->ctx.session) return handle;
    if ((*rc = LostWrites(res))) return nullptr;
    if (!reachable) {
        diag_log("%s: cannot open it again on the new connection: %s\n", name,
                 path.empty() ? "its path is unknown" : "it was removed");
        *rc = KV_SERVER_FAILURE;
        return nullptr;
    }
    sftp_state* st = &r->ctx.sftp;
    sftp_reply rp = sftp_await(st, sftp_request_open(st, path.c_str(), pflags & ~REOPEN_DROPS, sftp_attrs{}));
    auto opened = sftp_reply_handle(st, std::move(rp.pkt), std::move(rp.req));
    if (!opened) {
        diag_log("%s: cannot open it again on the new connection: %s\n", path.c_str(), opened.text);
        // A stream that broke again is the caller's to repeat; anything
        // else is this file's end.
        *rc = opened.lost() ? uint32_t(KV_NOT_CONNECTED) : uint32_t(KV_SERVER_FAILURE);
        return nullptr;
    }
    diag_log("Opened %s again on the new connection\n", path.c_str());
    delete handle;
    handle = opened.value.release();
    session = r->ctx.session;
    return handle;
}

uint32_t SftpFile::Open(RMTSResource* res, uint32_t mode) {
    if (handle) return KV_NOT_OPEN;
    uint32_t flags = (mode & 0x02) ? SSH_FXF_READ | SSH_FXF_WRITE : SSH_FXF_READ;
    return open_file(sftp_resource(res), this, flags, sftp_attrs{});
}

uint32_t SftpFile::Replace(RMTSResource* res, uint32_t size_low, uint32_t size_high, uint32_t attribute_flags,
                           uint32_t open_flags, uint32_t) {
    if (handle) return KV_NOT_OPEN;
    uint32_t flags = SSH_FXF_READ | SSH_FXF_CREAT | SSH_FXF_TRUNC;
    if (open_flags & 0x02) flags |= SSH_FXF_WRITE;
    return open_file(sftp_resource(res), this, flags,
                     creation_attrs(attribute_flags, (uint64_t(size_high) << 32) | size_low));
}


// ---- the pipeline

namespace {

// A file's data spreads over the lanes in stripes of this many bytes of
// the file. The first stripes, one per channel, go on the session channel,
// so a small file opens nothing more and a large one finds its lanes open by
// the time it needs them (asked for once it passes the first stripe). With
// a metadata channel only the first stripe does, and the rest go on the
// lanes alone, so a STAT or READDIR never queues behind a file's data.
constexpr uint64_t stripe_bytes = 1 << 20;

// The channels a file's data spreads over, beyond its first stripes.
uint64_t data_ways(const connection_context& ctx) {
    return ctx.metadata_lane ? uint64_t(ctx.lanes_up) : 1 + uint64_t(ctx.lanes_up);
}

int stripe_lane(const connection_context& ctx, uint64_t offset) {
    uint64_t stripe = offset / stripe_bytes;
    if (ctx.metadata_lane) return stripe ? 1 + int((stripe - 1) % uint64_t(ctx.lanes_up)) : 0;
    uint64_t ways = data_ways(ctx);
    return stripe < ways ? 0 : int(stripe % ways);
}

// One operation of the calling thread on the file's pipeline at a time.
// Waiting for the turn releases the connection lock; the same thread's
// nested use (Close settling writes) is its own turn. The holder may wait
// on a server that has stopped: a caller that interrupts its operation
// stops waiting for the turn (held() false), unless it must have it (a
// close, which cannot be interrupted and waits for the holder to end).
class pipeline_turn {
public:
    pipeline_turn(SftpResource* r, SftpFile* f, bool may_give_up = true) : ctx_(r->ctx), f_(f) {
        if (f->turn == std::this_thread::get_id()) {
            f_ = nullptr;
            return;
        }
        std::unique_lock<std::mutex> lk(ctx_.lock, std::adopt_lock);
        f->turn_free.wait(lk, [&] {
            return f->turn == std::thread::id() || (may_give_up && operation_interrupted());
        });
        lk.release();
        if (f->turn != std::thread::id()) {
            f_ = nullptr;
            held_ = false;
            return;
        }
        f->turn = std::this_thread::get_id();
    }
    ~pipeline_turn() {
        if (!f_) return;
        f_->turn = std::thread::id();
        // All: a waiter that was interrupted meanwhile leaves without the turn.
        f_->turn_free.notify_all();
    }
    pipeline_turn(const pipeline_turn&) = delete;
    pipeline_turn& operator=(const pipeline_turn&) = delete;
    bool held() const { return held_; }

private:
    connection_context& ctx_;
    SftpFile* f_;
    bool held_ = true;
};

bool pipeline_live(const file_pipeline& p) { return p.ctx && p.ctx->sftp.epoch == p.epoch; }

// Writes whose connection ended before they were answered may or may not
// have reached the disk: the file's failure, never a silent hole.
void writes_lost(file_pipeline& p, const char* name) {
    if (p.writes.empty()) return;
    diag_log("write for %s: %llu bytes unanswered when the connection ended\n", name,
             (unsigned long long)p.write_bytes);
    if (!p.write_error) p.write_error = KV_SERVER_FAILURE;
    p.writes.clear();
    p.write_bytes = 0;
    p.lane_writes = 0;
}

// A write that met the end of its connection before it sent anything:
// lost for its operation (PostOp), which the bracket makes again.
uint32_t connection_lost(file_pipeline& p) {
    p.ctx->sftp.note_error(-1, "connection lost\n");
    return KV_NOT_CONNECTED;
}

// Takes n bytes off the file's read queue count and the connection's. The
// connection's count is the sum of its files' across sessions: replies a
// file kept from an ended session are memory too, until the file lets them go.
void uncount_reads(file_pipeline& p, uint64_t n) {
    n = std::min(n, p.queued);
    p.queued -= n;
    if (p.ctx) p.ctx->readahead_queued -= std::min(p.ctx->readahead_queued, n);
}

void bind_pipeline(file_pipeline& p, connection_context* ctx, const char* name) {
    if (pipeline_live(p)) return;
    // Records of an earlier connection are gone with its table: forget them.
    writes_lost(p, name);
    p.reads.clear();
    uncount_reads(p, p.queued);
    p.writes.clear();
    p.write_bytes = 0;
    p.lane_writes = 0;
    p.ctx = ctx;
    p.epoch = ctx->sftp.epoch;
}

void drop_reads(file_pipeline& p) {
    bool live = pipeline_live(p);
    for (pending_read& r : p.reads)
        if (live && r.req) sftp_abandon_request(r.st, r.req);
    p.reads.clear();
    uncount_reads(p, p.queued);
}

size_t reads_in_flight(const file_pipeline& p) {
    size_t n = 0;
    for (const pending_read& r : p.reads) n += r.req != nullptr;
    return n;
}

// Read-ahead in flight on a connection: a few times what the path holds
// (sftp/flow.h), so that the server's queue stays short and a request of
// another kind waits behind little; never less than enough to keep a fast
// local server busy.
constexpr uint32_t readahead_gain = 4;
constexpr uint64_t readahead_floor = 4u << 20;

// Where one file's READs go: on its handle, or, on a connection with a
// metadata channel, past the first stripe on its stripe's lane once the
// file is open there (asked for a little before it is needed; until its
// handle comes the reads stay on the file's own). Reads of any channel
// return the same bytes, as long as no write of the file is unanswered.
struct read_route {
    SftpResource* r;
    SftpFile* f;
    bool lanes;
};

read_route route_of(SftpResource* r, SftpFile* f) {
    return {r, f, r->ctx.metadata_lane && f->pipe.writes.empty() && !f->path.empty()};
}

const sftp_handle* route_read(const read_route& rt, uint64_t offset, sftp_state** st) {
    connection_context& ctx = rt.r->ctx;
    *st = &ctx.sftp;
    if (!rt.lanes) return rt.f->handle;
    int lane = stripe_lane(ctx, offset);
    if (!lane) {
        if (offset >= stripe_bytes / 4) rt.f->OpenLanes(rt.r);
        return rt.f->handle;
    }
    const sftp_handle* h = rt.f->ReadyLaneHandle(rt.r, lane);
    if (!h) return rt.f->handle;
    *st = channel_sftp(&ctx, lane);
    return h;
}

// Asks for everything up to `want` (the caller's own range) and then on to
// `ahead`, within the limits on requests in flight and on queued bytes.
void issue_reads(file_pipeline& p, const read_route& rt, uint64_t from, uint64_t want, uint64_t ahead) {
    const transfer_limits& lim = p.ctx->limits;
    uint64_t next = p.reads.empty() ? from : p.reads.back().offset + p.reads.back().length;
    size_t flying = reads_in_flight(p);
    // Every channel runs the same server: the session's sizes hold.
    const uint32_t chunk = sftp_read_size(p.ctx->sftp.extensions);
    while (next < ahead && flying < lim.max_requests) {
        sftp_state* st;
        const sftp_handle* h = route_read(rt, next, &st);
        const uint64_t cap = sftp_flow_readahead_cap(st->flow, readahead_gain, readahead_floor);
        if (next >= want && p.ctx->readahead_queued + chunk > lim.readahead_mount) break;
        if (next >= want && cap && st->flow.in_flight + chunk > cap) break;
        pending_read r;
        r.offset = next;
        r.length = uint32_t(std::min<uint64_t>(chunk, ahead - next));
        r.st = st;
        r.req = sftp_request_read(st, h, r.offset, r.length);
        if (!r.req) break;
        sftp_request_register(r.req);
        p.queued += r.length;
        p.ctx->readahead_queued += r.length;
        next += r.length;
        flying++;
        p.reads.push_back(std::move(r));
    }
}

void take_read(file_pipeline& p, pending_read& r, const char* name) {
    if (!pipeline_live(p)) {
        // An earlier wait of this read saw the connection dropped, and its
        // record went with the table: the read is repeated on a new one.
        if (p.ctx) p.ctx->sftp.note_error(-1, "connection lost\n");
        r.req = nullptr;
        r.taken = true;
        r.error = KV_NOT_CONNECTED;
        return;
    }
    sftp_state* st = r.st;
    if (!sftp_reply_arrived(r.req)) p.waited = true;
    sftp_reply rp = sftp_await(st, r.req);
    r.req = nullptr;
    r.taken = true;
    // The bytes stay in the reply packet until they are handed out.
    r.reply = std::move(rp.pkt);
    int n = r.reply ? sftp_reply_data_view(st, r.reply.get(), r.length, &r.data) : -1;
    int32_t why = sftp_error_type(st);
    // A wait that ended with the connection or by an interrupt keeps its own cause.
    if (!r.reply && why != -1 && why != SSH_FX_CONNECTION_LOST && why != SFTP_ERROR_INTERRUPTED) {
        diag_log("read for %s: no reply (error type %d, %s)\n", name, why, sftp_error_text(st));
        st->set_error(-1, "did not receive a valid SFTP packet\n");
    }
    if (n < 0) {
        if (sftp_error_type(st) == SSH_FX_EOF) {
            r.eof = true;
        } else {
            diag_log("read for %s: %d: %s\n", name, sftp_error_type(st), sftp_error_text(st));
            r.error = FailureResult(st);
        }
        r.data = {};
    } else if (n == 0) {
        r.eof = true;
    }
}

// Forgets the oldest queued read, asked for or answered.
void pop_read(file_pipeline& p) {
    pending_read& r = p.reads.front();
    if (r.req && pipeline_live(p)) sftp_abandon_request(r.st, r.req);
    uncount_reads(p, r.length);
    p.reads.pop_front();
}

// Forgets the queued reads from index i on.
void drop_reads_from(file_pipeline& p, size_t i) {
    while (p.reads.size() > i) {
        pending_read& r = p.reads.back();
        if (r.req && pipeline_live(p)) sftp_abandon_request(r.st, r.req);
        uncount_reads(p, r.length);
        p.reads.pop_back();
    }
}

uint64_t queue_end(const file_pipeline& p) { return p.reads.back().offset + p.reads.back().length; }

// The queued read whose range holds `at`, or the queue's size.
size_t read_covering(const file_pipeline& p, uint64_t at) {
    for (size_t i = 0; i < p.reads.size(); i++)
        if (at >= p.reads[i].offset && at - p.reads[i].offset < p.reads[i].length) return i;
    return p.reads.size();
}

// Reads the kernel sends at once may arrive out of order; a queued read is
// kept until its bytes are handed out or until it lies this far behind the
// newest read.
constexpr uint64_t reorder_slack = 16u << 20;

void trim_reads(file_pipeline& p, uint64_t offset) {
    while (!p.reads.empty()) {
        const pending_read& r = p.reads.front();
        bool used_up = r.taken && r.used >= r.data.size();
        bool behind = r.offset + r.length + reorder_slack <= offset;
        if (!used_up && !behind) break;
        pop_read(p);
    }
}

// The answered write requests at the front of the queue: all of them when
// `wait`, else those whose replies are already in. A failure is kept. False
// when the caller was interrupted: the writes not answered yet stay queued,
// their status still to come.
bool collect_writes(file_pipeline& p, const char* name, bool wait, uint64_t until_bytes = 0) {
    if (!pipeline_live(p)) return true;
    while (!p.writes.empty()) {
        pending_write& w = p.writes.front();
        sftp_state* st = w.st;
        if (!wait && p.write_bytes <= until_bytes && !sftp_reply_arrived(w.req)) break;
        sftp_reply rp = sftp_await_reply_kept(st, w.req);
        if (!rp.req && sftp_error_type(st) == SFTP_ERROR_INTERRUPTED && pipeline_live(p)) return false;
        if (sftp_reply_write(st, std::move(rp.pkt), std::move(rp.req)) <= 0) {
            diag_log("write for %s: %d: %s\n", name, sftp_error_type(st), sftp_error_text(st));
            // A broken stream left it unanswered, not refused: lost.
            if (!p.write_error)
                p.write_error = sftp_error_type(st) == -1 ? uint32_t(KV_SERVER_FAILURE) : FailureResult(st);
        }
        bool broken = sftp_error_type(st) == -1;
        p.write_bytes -= w.length;
        p.lane_writes -= w.on_lane;
        p.writes.pop_front();
        // The stream is gone, or the records of the rest went with a
        // connection that ended meanwhile: they can never be answered.
        if (broken || !pipeline_live(p)) writes_lost(p, name);
    }
    return true;
}

// Data of the connection's WRITEs not answered yet, every file's on every channel.
uint64_t writes_unanswered(connection_context* ctx) {
    uint64_t n = 0;
    for (int lane = 0; lane <= ctx->lanes_up; lane++) n += channel_sftp(ctx, lane)->writes_unanswered;
    return n;
}

// Room for `length` more unanswered bytes within the mount's limit: the
// file's own replies are taken first, then any file's are waited for. A
// write larger than the limit goes out once nothing else is unanswered.
uint32_t await_mount_writes(file_pipeline& p, const char* name, uint32_t length) {
    connection_context* ctx = p.ctx;
    const uint64_t limit = ctx->limits.write_limit_mount;
    while (pipeline_live(p) && writes_unanswered(ctx) && writes_unanswered(ctx) + length > limit) {
        if (!p.writes.empty()) {
            // An interrupted wait returns at once, every time: asking again
            // would spin, holding the lock the owner needs for the replies.
            if (!collect_writes(p, name, false, p.write_bytes - p.writes.front().length)) return KV_FAILURE;
            if (p.write_error) return p.write_error;
            continue;
        }
        // Other files' replies are filed by the owner thread; without it
        // nobody would read them while this waits.
        if (!frontend_stream_owned(ctx)) break;
        int more = frontend_wait_reply(ctx);
        if (more < 0) return KV_FAILURE;  // interrupted
        if (more == 0) return connection_lost(p);  // nothing of this write is sent into it
    }
    return pipeline_live(p) ? KV_OK : connection_lost(p);
}

}  // namespace

file_pipeline::~file_pipeline() {
    drop_reads(*this);
    if (!pipeline_live(*this)) return;
    for (pending_write& w : writes) sftp_abandon_request(w.st, w.req);
}

void SftpResource::DropIdleReads() {
    // A file busy with an operation drops its own queue when it looks again.
    for (SftpFile* f : open_files)
        if (f->turn == std::thread::id()) drop_reads(f->pipe);
}

void SftpFile::SettleLanes(RMTSResource* res) {
    if (pipe.lane_writes) SettleWrites(res);
}

// Every queued write answered; the first failure, or 0.
uint32_t SftpFile::SettleWrites(RMTSResource* res) {
    pipeline_turn turn(sftp_resource(res), this);
    if (!turn.held()) return KV_FAILURE;  // interrupted: the writes stay queued
    bind_pipeline(pipe, &sftp_resource(res)->ctx, name);
    bool settled = collect_writes(pipe, name, true);
    return pipe.write_error ? pipe.write_error : settled ? uint32_t(KV_OK) : uint32_t(KV_FAILURE);
}

uint32_t SftpFile::LostWrites(RMTSResource* res) {
    if (pipe.ctx) bind_pipeline(pipe, &sftp_resource(res)->ctx, name);
    return pipe.write_error;
}

uint32_t SftpFile::Close(RMTSResource* res) {
    if (!handle) return KV_NOT_OPEN;
    pipeline_turn turn(sftp_resource(res), this, false);
    sftp_state* st = &sftp_resource(res)->ctx.sftp;
    bool current = CurrentHandle(res) != nullptr;
    uint32_t failed = current ? SettleWrites(res) : LostWrites(res);
    // Every handle closed, and a failure of any reported.
    uint32_t lanes_failed = CloseLanes(sftp_resource(res));
    if (!failed) failed = lanes_failed;
    // Its waits may have seen the connection dropped and made anew: the
    // handle is not one of the new server's, whose handle of that name
    // another file may hold.
    current = current && CurrentHandle(res) != nullptr;
    if (owner) owner->open_files.erase(this);
    owner = nullptr;
    reachable = false;
    drop_reads(pipe);
    pipe.write_error = 0;
    pipe.have_read = false;
    sftp_handle_ptr h(handle);
    handle = nullptr;
    // A handle of an earlier session died with it. A server that refuses to
    // close a file opened for writing may not have its data: the close
    // fails, as a lane's does. A lost stream is the bracket's to report.
    if (current) {
        sftp_result closed = status_request(st, sftp_request_close(st, std::move(h)));
        if (closed != 1 && closed.type > 0 && (pflags & SSH_FXF_WRITE)) {
            diag_log("close %s: %s\n", name, closed.text);
            if (!failed) failed = FailureResult(closed);
        }
    }
    // A write that failed after it was acknowledged fails the close.
    return failed;
}

uint32_t SftpFile::Flush(RMTSResource* res) {
    if (!handle) return KV_NOT_OPEN;
    if (!CurrentHandle(res)) return LostWrites(res);
    // Nothing to wait for: no turn either, which a read of the file may hold
    // while it waits (a reader's close must not wait for its read-ahead).
    if (pipe.writes.empty() && turn != std::this_thread::get_id()) return pipe.write_error;
    return SettleWrites(res);
}

uint32_t SftpFile::SetSize(RMTSResource* res, uint32_t size_low, uint32_t size_high) {
    pipeline_turn turn(sftp_resource(res), this);
    if (!turn.held()) return KV_FAILURE;
    uint32_t rc;
    if (!LiveHandle(res, &rc)) return rc;
    sftp_state* st = &sftp_resource(res)->ctx.sftp;
    bind_pipeline(pipe, &sftp_resource(res)->ctx, name);
    drop_reads(pipe);
    SettleLanes(res);
    sftp_attrs a;
    a.flags = SSH_FILEXFER_ATTR_SIZE;
    a.size_low = size_low;
    a.size_high = size_high;
    if (status_request(st, sftp_request_fsetstat(st, handle, a)) == 1) return KV_OK;
    diag_log("set size for %s: %s\n", name, sftp_error_text(st));
    return MapSftpError(sftp_error_type(st));
}

namespace {

// Copies [offset, offset + length) out of the queue, asking for what it
// lacks and reading ahead by the pipeline's window; the bytes copied go to
// *done. The host result of a failure, or KV_OK (also at the end of file).
uint32_t fill_from_queue(file_pipeline& p, const read_route& rt, uint64_t offset, unsigned char* out,
                         uint32_t length, uint32_t* done) {
    const char* name = rt.f->name;
    while (*done < length) {
        uint64_t at = offset + *done;
        size_t i = read_covering(p, at);
        if (i == p.reads.size()) {
            // Not queued: the queue goes on to here, or starts here.
            bool ahead = !p.reads.empty() && at > queue_end(p) && at - queue_end(p) < reorder_slack;
            if (!p.reads.empty() && queue_end(p) != at && !ahead) drop_reads(p);
            size_t before = p.reads.size();
            issue_reads(p, rt, at, offset + length, offset + length + p.window);
            if (p.reads.size() > before) continue;
            // Every request slot is in use: the oldest reply frees one.
            auto oldest = std::find_if(p.reads.begin(), p.reads.end(), [](const pending_read& q) { return !q.taken; });
            if (oldest == p.reads.end()) return KV_NO_MEMORY;
            take_read(p, *oldest, name);
            continue;
        }
        pending_read& r = p.reads[i];
        if (!r.taken) {
            // Everything the caller wants and the window beyond go out
            // before the first wait.
            issue_reads(p, rt, at, offset + length, offset + length + p.window);
            take_read(p, r, name);
        }
        if (r.error) {
            uint32_t rc = r.error;
            drop_reads(p);
            return rc;
        }
        uint64_t skip = at - r.offset;
        if (skip >= r.data.size()) {
            // The reply ended before `at`. Nothing queued after it follows on.
            drop_reads_from(p, i + 1);
            if (r.eof) return KV_OK;  // the end of the file
            // A short reply: it covers only what it gave, and the rest of its
            // range is asked for again from the queue's new end.
            uint32_t cut = r.length - uint32_t(r.data.size());
            r.length -= cut;
            uncount_reads(p, cut);
            continue;
        }
        uint32_t n = uint32_t(std::min<uint64_t>(r.data.size() - skip, length - *done));
        std::memcpy(out + *done, r.data.data() + skip, n);
        r.used += n;
        *done += n;
    }
    return KV_OK;
}

}  // namespace

uint32_t SftpFile::Read(RMTSResource* res, uint32_t offset_low, uint32_t offset_high, void* buffer, uint32_t length,
                        uint32_t* count) {
    *count = 0;
    pipeline_turn turn(sftp_resource(res), this);
    if (!turn.held()) return KV_FAILURE;
    uint32_t live;
    if (!LiveHandle(res, &live)) return live;
    file_pipeline& p = pipe;
    bind_pipeline(p, &sftp_resource(res)->ctx, name);
    SettleLanes(res);
    const transfer_limits& lim = p.ctx->limits;
    uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
    auto* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0, rc;
    if (!p.reads.empty() && offset < p.reads.front().offset && p.reads.front().offset - offset < reorder_slack) {
        // A read the queue has passed (the kernel's read-ahead out of
        // order): asked for on its own, the queue left as it is.
        file_pipeline aside;
        aside.ctx = p.ctx;
        aside.epoch = p.epoch;
        rc = fill_from_queue(aside, route_of(sftp_resource(res), this), offset, out, length, &done);
        *count = done;
        return done || !length ? KV_OK : rc;
    }
    // Sequential: on from the last read, or inside what is queued or a
    // little beyond it (reads of the kernel's read-ahead, taken out of order).
    bool queued = !p.reads.empty() && offset >= p.reads.front().offset && offset < queue_end(p) + reorder_slack;
    bool sequential = p.have_read && (offset == p.read_end || queued);
    if (!sequential) drop_reads(p);
    // A sequence starts with a window of at least the caller's own read.
    p.window = !sequential ? 0
               : p.window  ? std::min(p.window * 2, lim.readahead_file)
                           : std::min(std::max(lim.readahead_start, length), lim.readahead_file);
    p.waited = false;
    const read_route rt = route_of(sftp_resource(res), this);
    rc = fill_from_queue(p, rt, offset, out, length, &done);
    if (done) trim_reads(p, offset);
    // A read that waited for the network found the window too small.
    if (p.waited && p.window) p.window = std::min(p.window * 2, lim.readahead_file);
    // Keep the window full while the caller works on what it got.
    uint64_t end = offset + done;
    if (sequential && p.read_end > end) end = p.read_end;
    if (done == length && p.window) issue_reads(p, rt, end, 0, end + p.window);
    p.read_end = end;
    p.have_read = true;
    *count = done;
    if (done || !length) return KV_OK;
    return rc;
}

uint32_t SftpFile::Write(RMTSResource* res, uint32_t offset_low, uint32_t offset_high, const void* buffer,
                         uint32_t length, uint32_t* count) {
    *count = 0;
    pipeline_turn turn(sftp_resource(res), this);
    if (!turn.held()) return KV_FAILURE;
    uint32_t live;
    if (!LiveHandle(res, &live)) return live;
    file_pipeline& p = pipe;
    bind_pipeline(p, &sftp_resource(res)->ctx, name);
    sftp_state* st = &p.ctx->sftp;
    // What was read ahead may be overwritten now.
    drop_reads(p);
    p.have_read = false;
    SftpResource* r = sftp_resource(res);
    const bool striped = Striped(r);
    const uint64_t ways = striped ? data_ways(r->ctx) : 1;
    // The default limit is per channel: each channel's window fills, and
    // what waits beyond them is sent (and encrypted) by the owner thread
    // while the caller writes on.
    uint64_t limit = p.ctx->limits.write_limit;
    if (!p.ctx->limits.write_limit_set) limit *= ways;
    bool room = collect_writes(p, name, false, limit > length ? limit - length : 0);
    if (p.write_error) return p.write_error;
    if (!room) return KV_FAILURE;  // interrupted while it waited: nothing of it is queued
    if (!pipeline_live(p)) return connection_lost(p);  // the connection ended while it waited
    if (uint32_t rc = await_mount_writes(p, name, length)) return rc;
    uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
    const auto* in = static_cast<const unsigned char*>(buffer);
    if (striped && offset + length > stripe_bytes) OpenLanes(r);
    for (uint32_t done = 0; done < length;) {
        uint64_t at = offset + done;
        uint32_t n = length - done;
        int lane = 0;
        if (striped) {
            n = uint32_t(std::min<uint64_t>(n, stripe_bytes - at % stripe_bytes));
            lane = stripe_lane(r->ctx, at);
        }
        sftp_state* on = st;
        const sftp_handle* h = handle;
        if (lane) {
            const sftp_handle* lh = LaneHandle(r, lane);
            // The connection ended while the OPEN waited: nothing more of this
            // write goes into it, and the bracket makes it again on the next
            // one (where a write of it already sent is found lost: EIO).
            if (!pipeline_live(p) || (!lh && sftp_error_type(channel_sftp(p.ctx, lane)) == -1))
                return connection_lost(p);
            if (lh) {
                on = channel_sftp(p.ctx, lane);
                h = lh;
            } else {
                lane = 0;
            }
        }
        n = std::min<uint32_t>(n, sftp_write_size(on->extensions, h->hstring.size()));
        sftp_request* req = sftp_request_write(on, h, at, in + done, n);
        if (!req) break;
        sftp_request_register(req);
        p.writes.push_back({req, n, on, lane != 0});
        p.write_bytes += n;
        p.lane_writes += lane != 0;
        done += n;
        *count = done;
    }
    if (*count || !length) return KV_OK;
    return KV_NO_MEMORY;
}
