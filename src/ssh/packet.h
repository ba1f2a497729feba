// SSH-2 binary packets (RFC 4253 section 6): building, encoding with the
// negotiated compression, MAC and cipher, the resumable reader, the queue that
// holds higher-layer packets during a key exchange, and length-hidden sends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/wipe.h"
#include "common/wire.h"

struct ssh_conn;

// One packet. Outgoing packets are built in `data` from the length field on
// (5 bytes reserved, then the type); incoming packets hold the decrypted
// packet with the payload from byte 5.
struct ssh_packet {
    kv::secret_bytes data;
    int type = 0;
    uint32_t sequence = 0;
    size_t length = 0;       // bytes used: 5 + payload
    size_t wire_length = 0;  // bytes on the wire without the MAC

    // Payload after the type byte, for the take operations.
    kv::wire_reader reader() const {
        return length > 6 ? kv::wire_reader(data.data() + 6, length - 6) : kv::wire_reader();
    }
    std::span<const uint8_t> payload() const { return {data.data() + 5, length - 5}; }
};
using packet_ptr = std::unique_ptr<ssh_packet>;

// Builder: 5 bytes reserved for the length fields, the type, then the fields
// written through w.
struct pkt_builder {
    kv::wire_writer w;
    int type;
    explicit pkt_builder(int t);
    void put_byte(uint8_t v) { w.put_u8(v); }
    void put_bool(bool v) { w.put_bool(v); }
    void put_uint32(uint32_t v) { w.put_u32(v); }
    void put_data(const void* data, size_t len) { w.put_bytes(data, len); }
    void put_string(const void* data, size_t len) { w.put_string(data, len); }
    void put_string(std::string_view s) { w.put_string(s); }
    void put_string(std::span<const uint8_t> s) { w.put_string(s); }
    // The payload so far, from the type byte on.
    std::span<const uint8_t> payload() const { return w.bytes().subspan(5); }
    packet_ptr take();
};

// Garbled-length limit of incoming packets: a channel data packet of
// ssh_channel_max_packet with its header, padding and MAC.
constexpr uint32_t ssh2_max_packet_length = 256 * 1024 + 1024;

// Encodes pkt with the outgoing set; returns the bytes to write (packet and MAC)
// in pkt->data. Returns false on a fatal condition (already reported).
[[nodiscard]] bool ssh2_pkt_construct(ssh_conn* c, ssh_packet* pkt);
void ssh2_send(ssh_conn* c, packet_ptr pkt);
void ssh2_send_now(ssh_conn* c, packet_ptr pkt);
void ssh2_defer(ssh_conn* c, packet_ptr pkt);
void ssh2_defer_now(ssh_conn* c, packet_ptr pkt, bool no_countermeasure = false);
void ssh2_flush_deferred(ssh_conn* c);
void ssh2_send_length_hidden(ssh_conn* c, packet_ptr pkt);
void ssh2_pkt_queue(ssh_conn* c, packet_ptr pkt);
// Bytes sent but not yet taken by the socket's kernel buffer: queued, held,
// deferred or being sealed. The channels pack more data only while it is low.
size_t ssh2_send_backlog(const ssh_conn* c);
// The outgoing keys are replaced: freed, or kept until the packet being
// sealed outside the lock with them is done.
void ssh2_retire_outgoing(ssh_conn* c);
void ssh2_pkt_queuesend(ssh_conn* c);
// User authentication succeeded: delayed compression starts in both
// directions (the server's next packet is already compressed).
void ssh2_start_delayed_compression(ssh_conn* c);

// Consumes bytes from *data/*len; returns a whole packet or null (needs more
// bytes, or the connection ended with a fatal error).
[[nodiscard]] packet_ptr ssh2_read_packet(ssh_conn* c, const uint8_t** data, size_t* len);

// Parses "123", "10k", "5 M", "1g" into bytes; 0 for empty or no digits.
uint64_t ssh_parse_data_limit(const char* text);
