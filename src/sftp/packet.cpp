/*
 * Builds outgoing SFTP packets, reads incoming ones and allocates the buffers for replies. A
 * packet to send starts in sftp_pkt_init, and the add functions append to it in call order. A
 * received one is a buffer handed to sftp_pkt_from_bytes, which takes off the type byte; the get
 * functions then advance one shared reader, so fields must be read in wire order.
 */
#include "sftp/packet.h"

#include "common/alloc.h"

namespace {

// Process-wide, like the heap it stands beside; never destroyed, since FUSE
// threads may still free replies while the process ends.
kv::block_pool& reply_pool() {
    static kv::block_pool* pool = new kv::block_pool(SFTP_MAX_PACKET_LENGTH, SFTP_POOL_KEEP_FREE);
    return *pool;
}

}  // namespace

void sftp_buffer_free::operator()(uint8_t* p) const noexcept {
    if (pooled) reply_pool().put(p);
    else kv::safefree(p);
}

sftp_buffer sftp_buffer_alloc(size_t n) {
    // Small replies and those over a block go to the heap, as does one the pool gives no block
    // for. The deleter's flag records which, since each must be freed where it came from.
    if (n > SFTP_POOLED_REPLY && n <= reply_pool().block_size()) {
        if (void* p = reply_pool().get(n)) return sftp_buffer(static_cast<uint8_t*>(p), sftp_buffer_free{true});
    }
    return sftp_buffer(static_cast<uint8_t*>(kv::safemalloc(n, 1)));
}

const kv::block_pool& sftp_reply_pool() { return reply_pool(); }

sftp_packet_ptr sftp_pkt_init(uint8_t type, size_t payload_hint) {
    auto pkt = std::make_unique<sftp_packet>();
    pkt->type = type;
    pkt->out.buffer().reserve(4 + 1 + payload_hint);
    pkt->out.put_u32(0);  // the length, filled in when sent
    pkt->out.put_u8(type);
    return pkt;
}

void sftp_pkt_adduint32(sftp_packet* pkt, uint32_t v) { pkt->out.put_u32(v); }

void sftp_pkt_adduint64(sftp_packet* pkt, uint64_t v) { pkt->out.put_u64(v); }

void sftp_pkt_addstring(sftp_packet* pkt, std::string_view s) { pkt->out.put_string(s); }

void sftp_pkt_addstring(sftp_packet* pkt, const void* data, size_t len) {
    pkt->out.put_string(data, len);
}

void sftp_pkt_addattrs(sftp_packet* pkt, const sftp_attrs& a) {
    // No extended pairs are written, so the flag is cleared; the receiver would otherwise read a
    // count that is not there.
    uint32_t flags = a.flags & ~SSH_FILEXFER_ATTR_EXTENDED;
    pkt->out.put_u32(flags);
    // A size of 5 GiB goes out as high 1, low 1073741824.
    if (flags & SSH_FILEXFER_ATTR_SIZE) {
        pkt->out.put_u32(a.size_high);
        pkt->out.put_u32(a.size_low);
    }
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        pkt->out.put_u32(a.uid);
        pkt->out.put_u32(a.gid);
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) pkt->out.put_u32(a.permissions);
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        pkt->out.put_u32(a.atime);
        pkt->out.put_u32(a.mtime);
    }
}

bool sftp_pkt_getbyte(sftp_packet* pkt, uint8_t& v) { return pkt->in.get_u8(v); }

bool sftp_pkt_getuint32(sftp_packet* pkt, uint32_t& v) { return pkt->in.get_u32(v); }

bool sftp_pkt_getstring(sftp_packet* pkt, std::string_view& s) { return pkt->in.get_string(s); }

// Fields whose flag is absent keep their old values, so check a.flags before using them; after
// false, a may be partly filled.
bool sftp_pkt_getattrs(sftp_packet* pkt, sftp_attrs& a) {
    kv::wire_reader& in = pkt->in;
    if (!in.get_u32(a.flags)) return false;
    if (a.flags & SSH_FILEXFER_ATTR_SIZE) {
        if (!in.get_u32(a.size_high) || !in.get_u32(a.size_low)) return false;
    }
    if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
        if (!in.get_u32(a.uid) || !in.get_u32(a.gid)) return false;
    }
    if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        if (!in.get_u32(a.permissions)) return false;
    }
    if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        if (!in.get_u32(a.atime) || !in.get_u32(a.mtime)) return false;
    }
    // The pairs are read past and dropped, so that the next field of the packet starts at the
    // right place.
    if (a.flags & SSH_FILEXFER_ATTR_EXTENDED) {
        uint32_t count;
        if (!in.get_u32(count)) return false;
        // Each pair takes at least eight bytes, so a hostile count ends at
        // the first short pair.
        for (uint32_t i = 0; i < count; i++) {
            std::string_view type, data;
            if (!in.get_string(type) || !in.get_string(data)) return false;
        }
    }
    return true;
}

sftp_packet_ptr sftp_pkt_from_bytes(sftp_buffer data, size_t length) {
    // The type byte must exist; a length of 1 is accepted and gives an empty reader.
    if (!data || length == 0) return nullptr;
    auto pkt = std::make_unique<sftp_packet>();
    pkt->data = std::move(data);
    pkt->length = length;
    pkt->type = pkt->data[0];
    pkt->in = kv::wire_reader(pkt->data.get() + 1, length - 1);
    return pkt;
}
