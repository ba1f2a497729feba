// SFTP v3 packets (draft-ietf-secsh-filexfer-02) and the attribute record.
//
// On the stream every packet is a 32-bit length, then a type byte and the
// payload. An outgoing packet keeps room for the length in front of its bytes,
// so it goes to the stream in one piece; an incoming packet holds the type and
// payload only, and is read through a bounds-checked wire_reader positioned
// after the type byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/block_pool.h"
#include "common/wire.h"

enum : uint8_t {
    SSH_FXP_INIT = 1,
    SSH_FXP_VERSION = 2,
    SSH_FXP_OPEN = 3,
    SSH_FXP_CLOSE = 4,
    SSH_FXP_READ = 5,
    SSH_FXP_WRITE = 6,
    SSH_FXP_LSTAT = 7,
    SSH_FXP_FSTAT = 8,
    SSH_FXP_SETSTAT = 9,
    SSH_FXP_FSETSTAT = 10,
    SSH_FXP_OPENDIR = 11,
    SSH_FXP_READDIR = 12,
    SSH_FXP_REMOVE = 13,
    SSH_FXP_MKDIR = 14,
    SSH_FXP_RMDIR = 15,
    SSH_FXP_REALPATH = 16,
    SSH_FXP_STAT = 17,
    SSH_FXP_RENAME = 18,
    SSH_FXP_EXTENDED = 200,
    SSH_FXP_EXTENDED_REPLY = 201,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
    SSH_FXP_ATTRS = 105,
};

enum : int32_t {
    SSH_FX_OK = 0,
    SSH_FX_EOF = 1,
    SSH_FX_NO_SUCH_FILE = 2,
    SSH_FX_PERMISSION_DENIED = 3,
    SSH_FX_FAILURE = 4,
    SSH_FX_BAD_MESSAGE = 5,
    SSH_FX_NO_CONNECTION = 6,
    SSH_FX_CONNECTION_LOST = 7,
    SSH_FX_OP_UNSUPPORTED = 8,
};

constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

constexpr uint32_t SSH_FXF_READ = 0x01;
constexpr uint32_t SSH_FXF_WRITE = 0x02;
constexpr uint32_t SSH_FXF_APPEND = 0x04;
constexpr uint32_t SSH_FXF_CREAT = 0x08;
constexpr uint32_t SSH_FXF_TRUNC = 0x10;
constexpr uint32_t SSH_FXF_EXCL = 0x20;

// A real server sends at most 256 KiB of data per packet; anything longer
// than that plus room for the header is refused before allocating.
constexpr uint32_t SFTP_MAX_PACKET_LENGTH = 262144 + 1024;

// Attributes. Fields whose flag is absent keep what the caller put there
// (zero for a default-constructed record).
struct sftp_attrs {
    uint32_t flags = 0;
    uint32_t size_high = 0;
    uint32_t size_low = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t permissions = 0;
    uint32_t atime = 0;
    uint32_t mtime = 0;

    uint64_t size() const { return (uint64_t(size_high) << 32) | size_low; }
    void set_size(uint64_t s) { size_high = uint32_t(s >> 32); size_low = uint32_t(s); }
};

// Received bytes: a large reply (read data) in a block of the process's
// reply pool, which any thread may free; a small one from the checked
// allocator (kv::safemalloc), like a buffer made without sftp_buffer_alloc.
struct sftp_buffer_free {
    bool pooled = false;
    void operator()(uint8_t* p) const noexcept;
};
using sftp_buffer = std::unique_ptr<uint8_t[], sftp_buffer_free>;

// Replies above this many bytes take a pool block.
constexpr size_t SFTP_POOLED_REPLY = 16384;
// Free pool blocks kept for reuse: about 8 MiB; more are unmapped at once.
constexpr size_t SFTP_POOL_KEEP_FREE = 32;
// Room for a packet of n bytes (n at most SFTP_MAX_PACKET_LENGTH), empty
// when memory ran out ("Out of memory!" logged).
sftp_buffer sftp_buffer_alloc(size_t n);
// The process's reply pool, for its counts.
const kv::block_pool& sftp_reply_pool();

struct sftp_packet {
    uint8_t type = 0;
    // Outgoing: four bytes kept for the length, then type and payload.
    kv::wire_writer out;
    // Incoming: type and payload, owned; `in` reads the payload.
    sftp_buffer data;
    size_t length = 0;
    kv::wire_reader in;
};
using sftp_packet_ptr = std::unique_ptr<sftp_packet>;

// Builders. sftp_pkt_init reserves `payload_hint` bytes so that a WRITE of a
// whole chunk is appended without growing.
sftp_packet_ptr sftp_pkt_init(uint8_t type, size_t payload_hint = 64);
void sftp_pkt_adduint32(sftp_packet* pkt, uint32_t v);
void sftp_pkt_adduint64(sftp_packet* pkt, uint64_t v);  // high word first
void sftp_pkt_addstring(sftp_packet* pkt, std::string_view s);
void sftp_pkt_addstring(sftp_packet* pkt, const void* data, size_t len);
// Extended attributes are never sent.
void sftp_pkt_addattrs(sftp_packet* pkt, const sftp_attrs& attrs);

// Readers: false on any short or malformed field (a string whose length has
// the top bit set or runs past the end). Extended attributes are skipped.
[[nodiscard]] bool sftp_pkt_getbyte(sftp_packet* pkt, uint8_t& v);
[[nodiscard]] bool sftp_pkt_getuint32(sftp_packet* pkt, uint32_t& v);
[[nodiscard]] bool sftp_pkt_getstring(sftp_packet* pkt, std::string_view& s);
[[nodiscard]] bool sftp_pkt_getattrs(sftp_packet* pkt, sftp_attrs& attrs);

// Wraps received bytes (type byte first, at least one byte) as an incoming
// packet; used by the receive path and by tests.
// nullptr for an empty buffer.
sftp_packet_ptr sftp_pkt_from_bytes(sftp_buffer data, size_t length);
