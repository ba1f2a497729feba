// The extension table of a session and the requests it enables.
#include "sftp/extensions.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "sftp/sftp.h"

// Rows are indexed by sftp_extension_id, so their order must match the enum; a new extension needs
// an entry at the same place in both.
const sftp_extension_alg sftp_extension_algs[SFTP_EXT_COUNT] = {
    {"posix-rename@openssh.com", "1"},
    {"statvfs@openssh.com", "2"},
    {"fstatvfs@openssh.com", "2"},
    {"hardlink@openssh.com", "1"},
    {"fsync@openssh.com", "1"},
    {"lsetstat@openssh.com", "1"},
    {"limits@openssh.com", "1"},
    {"expand-path@openssh.com", "1"},
    {"copy-data", "1"},
    {"home-directory", "1"},
    {"users-groups-by-id@openssh.com", "1"},
};

namespace {

// Extension pairs kept beyond the known ones; a server that announces more
// is not believed further.
constexpr size_t max_other_extensions = 64;

bool ends_with(std::string_view s, std::string_view tail) {
    // The size test comes first: with a shorter s the subtraction would wrap and substr would
    // throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// An extended request: type, identifier, the extension's name.
sftp_packet_ptr begin_extended(sftp_state* st, sftp_extension_id id, sftp_request*& req, size_t hint) {
    const char* name = sftp_extension_algs[id].name;
    // The hint counts the name with its 4-byte length; req is filled in by sftp_begin_request.
    sftp_packet_ptr pkt = sftp_begin_request(st, SSH_FXP_EXTENDED, req, 4 + std::strlen(name) + hint);
    sftp_pkt_addstring(pkt.get(), name);
    return pkt;
}

// Gives the packet away and returns the request not yet registered; the caller does that before it
// waits, as sftp_query_limits shows.
sftp_request* send(sftp_state* st, sftp_packet_ptr pkt, sftp_request* req) {
    sftp_send_packet(st, std::move(pkt));
    return req;
}

// A request whose body is one string, then attributes when given: of the
// packet type, or (id not negative) the extended request of that extension.
sftp_request* one_string(sftp_state* st, uint8_t type, int id, std::string_view a,
                         const sftp_attrs* attrs = nullptr) {
    sftp_request* req;
    // 4 for the string's length; 36 covers the most sftp_pkt_addattrs writes, which is 32: flags
    // 4, size 8, uid and gid 8, permissions 4, times 8.
    size_t hint = 4 + a.size() + (attrs ? 36 : 0);
    sftp_packet_ptr pkt =
        id < 0 ? sftp_begin_request(st, type, req, hint) : begin_extended(st, sftp_extension_id(id), req, hint);
    sftp_pkt_addstring(pkt.get(), a);
    if (attrs) sftp_pkt_addattrs(pkt.get(), *attrs);
    return send(st, std::move(pkt), req);
}

sftp_request* two_paths(sftp_state* st, sftp_packet_ptr pkt, sftp_request* req, const char* a, const char* b) {
    sftp_pkt_addstring(pkt.get(), a);
    sftp_pkt_addstring(pkt.get(), b);
    return send(st, std::move(pkt), req);
}

// An EXTENDED_REPLY, or the status that stands for it in the error state.
// Any other reply is read as a status, which sets the error state; a plain
// OK where data was due is a failure.
bool expect_reply_type(sftp_state* st, sftp_packet_ptr& pkt, uint8_t type) {
    if (!pkt) {
        // A recorded -1 or interruption keeps its own text. Another value does not explain a
        // missing packet and is replaced by -1, since failed() would otherwise report a refusal.
        int32_t why = sftp_error_type(st);
        if (why != -1 && why != SFTP_ERROR_INTERRUPTED) st->set_error(-1, "did not receive a valid SFTP packet\n");
        return false;
    }
    if (pkt->type == type) return true;
    // Read for the error state it sets; the result is the verdict below.
    (void)sftp_reply_status(st, std::move(pkt), nullptr);
    if (sftp_error_type(st) == SSH_FX_OK) st->set_error(SSH_FX_FAILURE, "unexpected OK response");
    return false;
}

// 0 for a refused request, -1 when the stream failed.
int failed(const sftp_state* st) { return sftp_error_type(st) == -1 ? -1 : 0; }

}  // namespace

// A pair that names a known extension again overwrites the earlier one, so the last stands. The
// strings are copied because the views do not own their bytes.
bool sftp_parse_extensions(sftp_packet* pkt, sftp_extension_table* table) {
    while (pkt->in.remaining()) {
        std::string_view name, version;
        if (!sftp_pkt_getstring(pkt, name) || !sftp_pkt_getstring(pkt, version)) return false;
        // The suffix alone counts, even on a name or version the table does not know.
        if (ends_with(name, "@openssh.com")) table->symlink_order_known = true;
        bool known = false;
        for (int i = 0; i < SFTP_EXT_COUNT; i++) {
            if (name != sftp_extension_algs[i].name) continue;
            sftp_extension& e = table->known[i];
            e.named = true;
            e.version.assign(version);
            e.offered = version == sftp_extension_algs[i].version;
            known = true;
        }
        // Past the cap a pair is still read but not kept, so known names later in the list are
        // found.
        if (!known && table->others.size() < max_other_extensions)
            table->others.emplace_back(std::string(name), std::string(version));
    }
    return true;
}

sftp_request* sftp_request_lstat(sftp_state* st, const char* path) {
    return one_string(st, SSH_FXP_LSTAT, -1, path);
}

sftp_request* sftp_request_readlink(sftp_state* st, const char* path) {
    return one_string(st, SSH_FXP_READLINK, -1, path);
}

sftp_request* sftp_request_symlink(sftp_state* st, const char* target, const char* linkpath) {
    sftp_request* req;
    sftp_packet_ptr pkt =
        sftp_begin_request(st, SSH_FXP_SYMLINK, req, 8 + std::strlen(target) + std::strlen(linkpath));
    // For a link /l to /t, the default order sends /t then /l; the draft's order sends /l then /t.
    if (st->extensions.symlink_target_first) return two_paths(st, std::move(pkt), req, target, linkpath);
    return two_paths(st, std::move(pkt), req, linkpath, target);
}

sftp_request* sftp_request_mkdir_attrs(sftp_state* st, const char* path, const sftp_attrs& attrs) {
    return one_string(st, SSH_FXP_MKDIR, -1, path, &attrs);
}

// The table is not consulted here or in the other extended builders; the caller asks offered()
// first.
sftp_request* sftp_request_posix_rename(sftp_state* st, const char* oldpath, const char* newpath) {
    sftp_request* req;
    sftp_packet_ptr pkt =
        begin_extended(st, SFTP_EXT_POSIX_RENAME, req, 8 + std::strlen(oldpath) + std::strlen(newpath));
    return two_paths(st, std::move(pkt), req, oldpath, newpath);
}

sftp_request* sftp_request_hardlink(sftp_state* st, const char* oldpath, const char* newpath) {
    sftp_request* req;
    sftp_packet_ptr pkt =
        begin_extended(st, SFTP_EXT_HARDLINK, req, 8 + std::strlen(oldpath) + std::strlen(newpath));
    return two_paths(st, std::move(pkt), req, oldpath, newpath);
}

sftp_request* sftp_request_fsync(sftp_state* st, const sftp_handle* handle) {
    return one_string(st, SSH_FXP_EXTENDED, SFTP_EXT_FSYNC, handle->hstring);
}

sftp_request* sftp_request_statvfs(sftp_state* st, const char* path) {
    return one_string(st, SSH_FXP_EXTENDED, SFTP_EXT_STATVFS, path);
}

sftp_request* sftp_request_lsetstat(sftp_state* st, const char* path, const sftp_attrs& attrs) {
    return one_string(st, SSH_FXP_EXTENDED, SFTP_EXT_LSETSTAT, path, &attrs);
}

sftp_request* sftp_request_limits(sftp_state* st) {
    sftp_request* req;
    sftp_packet_ptr pkt = begin_extended(st, SFTP_EXT_LIMITS, req, 0);
    return send(st, std::move(pkt), req);
}

sftp_request* sftp_request_copy_data(sftp_state* st, const sftp_handle* from, uint64_t from_offset,
                                     uint64_t length, const sftp_handle* to, uint64_t to_offset) {
    sftp_request* req;
    // The hint is two 4-byte string lengths, both handles, and three 8-byte numbers (24).
    sftp_packet_ptr pkt =
        begin_extended(st, SFTP_EXT_COPY_DATA, req, 8 + from->hstring.size() + to->hstring.size() + 24);
    sftp_pkt_addstring(pkt.get(), from->hstring);
    sftp_pkt_adduint64(pkt.get(), from_offset);
    sftp_pkt_adduint64(pkt.get(), length);
    sftp_pkt_addstring(pkt.get(), to->hstring);
    sftp_pkt_adduint64(pkt.get(), to_offset);
    return send(st, std::move(pkt), req);
}

// The unnamed request is owned here and freed on return. The numbers go into a local first, so
// *out is unchanged unless the whole reply was read.
sftp_result sftp_reply_statvfs(sftp_state* st, sftp_packet_ptr pkt, std::unique_ptr<sftp_request>,
                               sftp_statvfs* out) {
    if (!expect_reply_type(st, pkt, SSH_FXP_EXTENDED_REPLY)) return sftp_outcome(st, failed(st), false);
    sftp_statvfs v;
    // The array order is the wire order: eleven 8-byte numbers, 88 bytes. Bytes after them are not
    // looked at.
    uint64_t* fields[] = {&v.bsize, &v.frsize, &v.blocks, &v.bfree, &v.bavail, &v.files,
                          &v.ffree, &v.favail, &v.fsid,   &v.flag,  &v.namemax};
    for (uint64_t* f : fields) {
        if (!pkt->in.get_u64(*f)) {
            // A short reply is marked -1, the same error type as a failed stream, not as a
            // refusal.
            st->set_error(-1, "malformed statvfs reply");
            return sftp_outcome(st, -1, false);
        }
    }
    *out = v;
    return sftp_outcome(st, 1, true);
}

// Works as sftp_reply_statvfs does, with four numbers; the || chain keeps the reads in wire order
// and stops at the first short one.
sftp_result sftp_reply_limits(sftp_state* st, sftp_packet_ptr pkt, std::unique_ptr<sftp_request>,
                              sftp_limits* out) {
    if (!expect_reply_type(st, pkt, SSH_FXP_EXTENDED_REPLY)) return sftp_outcome(st, failed(st), false);
    sftp_limits l;
    if (!pkt->in.get_u64(l.max_packet) || !pkt->in.get_u64(l.max_read) || !pkt->in.get_u64(l.max_write) ||
        !pkt->in.get_u64(l.max_handles)) {
        st->set_error(-1, "malformed limits reply");
        return sftp_outcome(st, -1, false);
    }
    *out = l;
    return sftp_outcome(st, 1, true);
}

sftp_result sftp_reply_readlink(sftp_state* st, sftp_packet_ptr pkt, std::unique_ptr<sftp_request>,
                                std::string* target) {
    // Unlike statvfs and limits, each failure gives 0 here, so a caller tells a lost stream from a
    // refusal by the error state.
    if (!expect_reply_type(st, pkt, SSH_FXP_NAME)) return sftp_outcome(st, 0, false);
    uint32_t count;
    std::string_view name;
    // A link has one target, so a count other than 1 is malformed. Only the file name is read;
    // what follows it in the entry is ignored.
    if (!sftp_pkt_getuint32(pkt.get(), count) || count != 1 || !sftp_pkt_getstring(pkt.get(), name)) {
        st->set_error(-1, "READLINK returned malformed FXP_NAME");
        return sftp_outcome(st, 0, false);
    }
    // Copied because pkt is destroyed when this returns and the view does not own its bytes.
    target->assign(name);
    return sftp_outcome(st, 1, true);
}

namespace {

// One size from a limit the server gave (0: none given).
uint32_t io_size(const sftp_extension_table& table, uint64_t limit) {
    // A limit of 0 is also what a refused query leaves, so that case gets the default size too.
    if (!table.offered(SFTP_EXT_LIMITS) || limit == 0) return SFTP_DEFAULT_IO_SIZE;
    // The minimum is taken in 64 bits before narrowing: a limit of 4294967296 gives
    // SFTP_MAX_IO_SIZE, where a plain cast would give 0.
    return uint32_t(std::min<uint64_t>(limit, SFTP_MAX_IO_SIZE));
}

}  // namespace

uint32_t sftp_read_size(const sftp_extension_table& table) { return io_size(table, table.limits.max_read); }

uint32_t sftp_write_size(const sftp_extension_table& table, size_t handle_length) {
    uint32_t n = io_size(table, table.limits.max_write);
    // type, id, handle string, offset, data length.
    uint64_t header = 1 + 4 + 4 + uint64_t(handle_length) + 8 + 4;
    uint64_t packet = table.limits.max_packet;
    // With a 4-byte handle the header is 25 bytes, so a max_packet of 30000 cuts an n of 32768 to
    // 29975. A packet limit that cannot hold more than the header gives 1, so the size is never 0.
    if (table.offered(SFTP_EXT_LIMITS) && packet && packet < header + n)
        n = packet > header ? uint32_t(packet - header) : 1;
    return n;
}

sftp_result sftp_query_limits(sftp_state* st) {
    std::string offered;
    for (int i = 0; i < SFTP_EXT_COUNT; i++)
        if (st->extensions.known[i].offered) offered += std::string(" ") + sftp_extension_algs[i].name;
    diag_log("SFTP server extensions:%s\n", offered.empty() ? " none" : offered.c_str());
    if (!st->extensions.offered(SFTP_EXT_LIMITS)) {
        diag_log("SFTP server sets no limits; reads and writes of %u bytes\n", SFTP_DEFAULT_IO_SIZE);
        return sftp_outcome(st, 1, true);
    }
    sftp_request* req = sftp_request_limits(st);
    // Registered before the receive, so that sftp_match_reply can find the request this reply
    // belongs to.
    sftp_request_register(req);
    sftp_packet_ptr pkt = sftp_receive_packet(st);
    sftp_request_ptr matched = sftp_match_reply(st, pkt);
    sftp_limits l;
    sftp_result got = sftp_reply_limits(st, std::move(pkt), std::move(matched), &l);
    // The limits are stored before the log line, which works out the sizes from the table. After a
    // refusal l is still zero and the sizes printed are the defaults.
    if (got == 1) st->extensions.limits = l;
    else if (got.lost()) return sftp_outcome(st, 0, false);
    diag_log("SFTP server limits: packet %llu, read %llu, write %llu, handles %llu; reads of %u bytes, writes of up to %u\n",
             (unsigned long long)l.max_packet, (unsigned long long)l.max_read, (unsigned long long)l.max_write,
             (unsigned long long)l.max_handles, sftp_read_size(st->extensions), sftp_write_size(st->extensions, 0));
    // Clears the status a refused query left, so it is not taken for the outcome of a later
    // operation.
    st->set_error(0, "");
    return sftp_outcome(st, 1, true);
}
