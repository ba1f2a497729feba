// Where open files are on the server: they follow the renames and removals
// made through the resource, so that a new connection (or a lane) opens each
// again by the name it has now. A rename whose caller stopped waiting for
// its reply (interrupted, or the connection went) may still be carried out:
// its reply is taken when it comes, and one that went with its connection
// is judged by what the server holds at the two names.
#include "common/log.h"
#include "plugin/object_ops.h"
#include "plugin/resource.h"
#include "plugin/sftp_calls.h"

void SftpResource::FilesRenamed(const std::string& from, const std::string& to) {
    for (SftpFile* f : open_files) {
        if (f->path == from) f->path = to;
        else if (f->path.size() > from.size() && !f->path.compare(0, from.size(), from) && f->path[from.size()] == '/')
            f->path = to + f->path.substr(from.size());
    }
}

void SftpResource::FilesRemoved(const std::string& remote) {
    for (SftpFile* f : open_files)
        if (f->path == remote) f->reachable = false;
}

void SftpResource::FilesMoved(const std::string& from, const std::string& to) {
    if (from == to) return;
    FilesRemoved(to);  // what the name held before is gone
    FilesRenamed(from, to);
}

sftp_result SftpResource::AwaitRename(sftp_request* req, const std::string& from, const std::string& to,
                                      uint32_t kind) {
    sftp_state* st = &ctx.sftp;
    const uint32_t epoch = st->epoch;
    // Kept when the caller gives up: its reply still says what happened.
    sftp_reply rp = sftp_await_reply_kept(st, req);
    if (!rp.req) {
        int32_t why = sftp_error_type(st);
        if (req && (why == SFTP_ERROR_INTERRUPTED || why == -1)) {
            // A record of a dropped table went with it.
            unsettled_renames.push_back({st->epoch == epoch ? req : nullptr, epoch, from, to, kind});
            diag_log("rename %s: its caller gave up on it; the open files follow once it is known done\n",
                     from.c_str());
        }
        return sftp_outcome(st, -1, false);
    }
    // Earlier ones went out first: their replies are in, and come first.
    SettleRenames(false);
    sftp_result done = sftp_reply_status(st, std::move(rp.pkt), std::move(rp.req));
    if (done == 1) FilesMoved(from, to);
    return done;
}

namespace {

// What the server holds says of a rename whose reply was lost: 1 done
// (nothing at `from`, and at `to` something of the source's kind, when it
// is known), 0 not done (`from` is still there), -1 unknown, -2 the
// connection went again (asked later).
int rename_outcome(sftp_state* st, const std::string& from, const std::string& to, uint32_t kind) {
    sftp_attrs a;
    int got = stat_path(st, from.c_str(), &a);
    if (got == 1) return 0;
    if (sftp_error_type(st) == -1) return -2;
    if (sftp_error_type(st) != SSH_FX_NO_SUCH_FILE) return -1;
    got = stat_path(st, to.c_str(), &a);
    if (got != 1) return sftp_error_type(st) == -1 ? -2 : -1;
    if (kind && (a.permissions & 0xF000) != kind) return -1;
    return 1;
}

}  // namespace

void SftpResource::SettleRenames(bool may_ask) {
    // One caller at a time: the checks wait, and the renames apply in order.
    if (settling_renames) return;
    settling_renames = true;
    sftp_state* st = &ctx.sftp;
    while (!unsettled_renames.empty()) {
        // A copy: the checks let the lock go, and other callers add to the list.
        const unsettled_rename u = unsettled_renames.front();
        bool moved = false;
        if (u.req && u.epoch == st->epoch) {
            if (!sftp_reply_arrived(u.req)) break;  // the later ones went out after it
            sftp_reply rp = sftp_await_reply_kept(st, u.req);
            moved = sftp_reply_status(st, std::move(rp.pkt), std::move(rp.req)) == 1;
            diag_log("rename %s: the server %s it after its caller gave up\n", u.from.c_str(),
                     moved ? "carried out" : "refused");
        } else {
            // Its reply went with the connection: asked on the next one.
            if (!may_ask || !connected) break;
            int outcome = rename_outcome(st, u.from, u.to, u.kind);
            if (outcome == -2) break;
            moved = outcome == 1;
            diag_log("rename %s: its reply went with the connection; %s\n", u.from.c_str(),
                     outcome == 1   ? "the server holds it renamed"
                     : outcome == 0 ? "the server holds it where it was"
                                    : "not known whether it was done, its open files are opened again by neither name");
            // Opened again by neither name, so never as another file.
            if (outcome < 0) FilesRemoved(u.from);
        }
        unsettled_renames.erase(unsettled_renames.begin());
        if (moved) FilesMoved(u.from, u.to);
    }
    settling_renames = false;
}
