// The SFTP byte stream: whole packets over the state's stream.
#include "common/bytes.h"
#include "common/log.h"
#include "sftp/sftp.h"

int sftp_send_packet(sftp_state* st, sftp_packet_ptr pkt) {
    kv::wire_writer& out = pkt->out;
    kv::put_u32_be(out.data(), uint32_t(out.size() - 4));
    // A stream that cannot take the bytes is broken: its next receive says so.
    if (st->stream) st->stream->send(out.data(), out.size());
    return 1;
}

sftp_packet_ptr sftp_receive_packet(sftp_state* st) {
    uint8_t lenbuf[4];
    if (!st->stream || !st->stream->receive(lenbuf, 4)) return nullptr;
    uint32_t len = kv::get_u32_be(lenbuf);
    // A hostile length must not make us allocate; the stream is out of step
    // afterwards, which the caller's error type -1 turns into a log-off.
    if (len == 0 || len > SFTP_MAX_PACKET_LENGTH) {
        diag_log("SFTP protocol error: packet length %u refused (at most %u); the stream is out of step\n", len,
                 SFTP_MAX_PACKET_LENGTH);
        return nullptr;
    }
    sftp_buffer data = sftp_buffer_alloc(len);
    if (!data) return nullptr;
    if (!st->stream->receive(data.get(), len)) return nullptr;
    return sftp_pkt_from_bytes(std::move(data), len);
}
