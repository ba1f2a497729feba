// SSH-1 binary packets: length, 1 to 8 bytes of padding, type, data and a
// CRC-32 over padding, type and data; everything after the length is
// encrypted once the session cipher runs. The reader is resumable and checks
// the attack detector, the CRC and the decompressor before a packet leaves.
#include <cstring>

#include "common/bytes.h"
#include "crypto/cipher.h"
#include "crypto/compress.h"
#include "crypto/crc32.h"
#include "crypto/ssh1_attack.h"
#include "ssh/ssh1_state.h"
#include "ssh/transport.h"

namespace {

// A server's disconnect ends the connection even if its text can't be read; that case is only
// logged first. The text is a view without a terminating null, hence the explicit length in the
// format.
void handle_disconnect(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    std::string_view msg;
    if (!r.get_string(msg)) ssh_logevent(c, "Disconnect message from server is malformed");
    bombout(c, "Server sent disconnect message:\n\"%.*s\"", int(msg.size()), msg.data());
}

void handle_ignore(ssh_conn*, ssh_packet*) {}

// Debug messages are only logged, and a malformed one does not end the connection.
void handle_debug(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    std::string_view msg;
    if (!r.get_string(msg)) {
        ssh_logevent(c, "Malformed debug message from server ignored");
        return;
    }
    ssh_logevent(c, "Remote debug message: %.*s", int(msg.size()), msg.data());
}

// Does nothing once the socket is gone or when there is nothing to write, which lets
// ssh1_flush_deferred run on an empty buffer.
void write_bytes(ssh_conn* c, const uint8_t* p, size_t n) {
    if (c->tp->s && n) sk_write(c->tp->s, p, n);
}

// Appends the wire form of pkt (type byte and fields from data[5]) to out.
void encode(ssh_conn* c, ssh_packet* pkt, kv::secret_bytes& out) {
    ssh1_packet_state* v = &c->tp->v1;
    const uint8_t* payload = pkt->data.data() + 5;
    size_t plen = pkt->data.size() - 5;
    kv::secret_bytes z;
    if (v->compressing && kv::ssh_zlib.compress(v->compressor, payload, plen, z)) {
        payload = z.data();
        plen = z.size();
    }
    // The length field counts type, data and CRC but not the padding. A lone type byte gives 1 + 4
    // = 5 and 3 bytes of padding; a payload of 4 gives 8 and a full 8 bytes of padding. The
    // encrypted part is thus a multiple of 8, the block size of the ciphers.
    size_t len = plen + 4;
    size_t padding = 8 - len % 8;
    size_t start = out.size();
    out.resize(start + 4 + padding + len);
    uint8_t* d = out.data() + start;
    kv::put_u32_be(d, uint32_t(len));
    for (size_t i = 0; i < padding; i++) d[4 + i] = ssh_random_byte(c);
    memcpy(d + 4 + padding, payload, plen);
    kv::put_u32_be(d + 4 + padding + plen, kv::ssh1_crc32(d + 4, padding + plen));
    // Encryption starts after the 4 length bytes, which stay readable so that the receiver knows
    // how much to wait for.
    if (v->cipher) v->cipher->encrypt(v->cipher_ctx, d + 4, padding + len);
}

// The packet in rd_buf is whole: check, decrypt, unpack.
packet_ptr finish_packet(ssh_conn* c) {
    ssh1_packet_state* v = &c->tp->v1;
    uint8_t* d = v->rd_buf.data();
    size_t n = v->rd_need;
    if (v->cipher) {
        // The detector looks for patterns in the ciphertext, so it has to run before decrypt
        // overwrites the buffer.
        if (kv::detect_attack(v->detector, d, n) != 0) {
            bombout(c, "Network attack (CRC compensation) detected!");
            return nullptr;
        }
        v->cipher->decrypt(v->cipher_ctx, d, n);
    }
    // The last 4 bytes are the CRC; it covers the rest, padding included.
    if (kv::ssh1_crc32(d, n - 4) != kv::get_u32_be(d + n - 4)) {
        bombout(c, "Incorrect CRC received on packet");
        return nullptr;
    }
    // Padding comes first and is whatever the length field did not count: for rd_len 5, n is 8 and
    // the body starts at offset 3. Taking off the CRC leaves blen 1, the type byte.
    size_t padding = n - v->rd_len;
    const uint8_t* body = d + padding;
    size_t blen = v->rd_len - 4;
    auto pkt = std::make_unique<ssh_packet>();
    // Five filler bytes put the type at data[5], where the code shared with SSH-2 expects it.
    pkt->data.assign(5, 0);
    if (v->compressing) {
        kv::secret_bytes z;
        if (!kv::ssh_zlib.decompress(v->decompressor, body, blen, z)) {
            bombout(c, "Zlib decompression encountered invalid data");
            return nullptr;
        }
        pkt->data.insert(pkt->data.end(), z.begin(), z.end());
    } else {
        pkt->data.insert(pkt->data.end(), body, body + blen);
    }
    // The reader has already refused lengths with no room for a type, but a compressed body may
    // still unpack to nothing, and data[5] would then not exist.
    if (pkt->data.size() < 6) {
        bombout(c, "Received an SSH-1 packet with no type");
        return nullptr;
    }
    pkt->length = pkt->data.size();
    pkt->wire_length = 4 + n;
    pkt->type = pkt->data[5];
    return pkt;
}

}  // namespace

// Consumes input until one packet is whole and advances *data and *len past what it used, so the
// caller calls again for the rest. Null means either that more bytes are needed, with progress
// kept in v1, or that the connection was ended. Stage 0 gathers the 4 length bytes, stage 1 the
// body.
packet_ptr ssh1_read_packet(ssh_conn* c, const uint8_t** data, size_t* len) {
    ssh1_packet_state* v = &c->tp->v1;
    while (*len) {
        if (v->rd_stage == 0) {
            size_t take = std::min(*len, 4 - v->rd_have);
            memcpy(v->rd_lenbuf + v->rd_have, *data, take);
            v->rd_have += take;
            *data += take;
            *len -= take;
            if (v->rd_have < 4) return nullptr;
            v->rd_len = kv::get_u32_be(v->rd_lenbuf);
            // Summed in 64 bits: a length of 0xFFFFFFFF plus its 1 byte of padding would wrap to 0
            // in 32 bits and pass the limit below.
            uint64_t total = uint64_t(v->rd_len) + (8 - v->rd_len % 8);
            // Beyond this the attack detector cannot check the packet.
            if (total > ssh1_max_packet) {
                bombout(c, "Extremely large packet length from server suggests data stream corruption");
                return nullptr;
            }
            // Four bytes of CRC and one of type are the least a packet can hold.
            if (v->rd_len < 5) {
                bombout(c, "Received an SSH-1 packet with no type");
                return nullptr;
            }
            v->rd_need = size_t(total);
            // Filled as the bytes come: a length the server never backs
            // with data costs no zero fill.
            v->rd_buf.clear();
            v->rd_buf.reserve(v->rd_need);
            v->rd_have = 0;
            v->rd_stage = 1;
            continue;
        }
        size_t take = std::min(*len, v->rd_need - v->rd_have);
        v->rd_buf.insert(v->rd_buf.end(), *data, *data + take);
        v->rd_have += take;
        *data += take;
        *len -= take;
        if (v->rd_have < v->rd_need) return nullptr;
        // Back to the length stage before the packet is checked, so the next call begins a new
        // packet.
        v->rd_stage = 0;
        v->rd_have = 0;
        packet_ptr pkt = finish_packet(c);
        v->rd_buf.clear();
        return pkt;
    }
    return nullptr;
}

// Clears the table first, so no handler from before stays, then installs the three messages that
// may come at any stage. ssh1_start_session adds the session's own later.
void ssh1_install_dispatch(ssh_conn* c) {
    for (auto& h : c->tp->dispatch) h = nullptr;
    static const ssh_handler_entry fixed[] = {
        {SSH1_MSG_DISCONNECT, handle_disconnect},
        {SSH1_MSG_IGNORE, handle_ignore},
        {SSH1_MSG_DEBUG, handle_debug},
    };
    ssh_install_handlers(c, fixed);
}

// Installed handlers come first; any type without one goes to the login or the session as the
// reply it is waiting for.
void ssh1_dispatch(ssh_conn* c, ssh_packet* pkt) {
    if (ssh_closed(c)) return;
    if (ssh_handler h = c->tp->dispatch[pkt->type & 0xFF]) {
        h(c, pkt);
        return;
    }
    if (!c->v1->logged_in) do_ssh1_login(c, pkt);
    else do_ssh1_session(c, pkt);
}

// Encodes now and writes later. Cipher and compressor state move on with each packet, so the bytes
// must reach the server in the order of these calls; a shared buffer ensures that.
void ssh1_defer(ssh_conn* c, packet_ptr pkt) {
    if (ssh_closed(c)) return;
    encode(c, pkt.get(), c->tp->v1.deferred);
}

void ssh1_flush_deferred(ssh_conn* c) {
    kv::secret_bytes& d = c->tp->v1.deferred;
    write_bytes(c, d.data(), d.size());
    d.clear();
}

void ssh1_send(ssh_conn* c, packet_ptr pkt) {
    // Goes through the same buffer, so earlier deferred packets leave ahead of this one.
    ssh1_defer(c, std::move(pkt));
    ssh1_flush_deferred(c);
}

// Appends n in the SSH-1 integer form, sized beforehand because bn_write_ssh1 fills a plain
// buffer.
void ssh1_put_integer(pkt_builder& b, kv::const_bignum n) {
    kv::secret_bytes tmp(kv::bn_ssh1_length(n));
    kv::bn_write_ssh1(tmp.data(), n);
    b.put_data(tmp.data(), tmp.size());
}

bool ssh1_start_cipher(ssh_conn* c, int number, const uint8_t* session_key) {
    ssh1_packet_state* v = &c->tp->v1;
    // From here on encode encrypts and finish_packet decrypts, so the session-key message must
    // already have been sent.
    v->cipher = number == SSH1_CIPHER_BLOWFISH ? &kv::ssh1_blowfish
                : number == SSH1_CIPHER_DES    ? &kv::ssh1_des
                                               : &kv::ssh1_3des;
    v->cipher_ctx = v->cipher->new_context();
    v->detector = kv::crc_attack_detector_new();
    if (!v->cipher_ctx || !v->detector) {
        bombout(c, "Out of memory!");
        return false;
    }
    v->cipher->set_session_key(v->cipher_ctx, session_key);
    ssh_logevent(c, "Initialised %s encryption", v->cipher->display_name);
    ssh_logevent(c, "Installing CRC compensation attack detector");
    return true;
}

void ssh1_start_compression(ssh_conn* c) {
    ssh1_packet_state* v = &c->tp->v1;
    v->compressor = kv::ssh_zlib.new_compressor();
    v->decompressor = kv::ssh_zlib.new_decompressor();
    if (!v->compressor || !v->decompressor) {
        bombout(c, "Out of memory!");
        return;
    }
    // Set only when both directions are ready, as encode and finish_packet test this one flag.
    v->compressing = true;
    ssh_logevent(c, "Initialised zlib (RFC1950) compression");
    ssh_logevent(c, "Initialised zlib (RFC1950) decompression");
}

void ssh1_send_disconnect(ssh_conn* c, const char* message) {
    pkt_builder b(SSH1_MSG_DISCONNECT);
    b.put_string(message);
    ssh1_send(c, b.take());
}

void ssh1_free(ssh_conn* c) {
    ssh1_packet_state& p = c->tp->v1;
    // The context is released through its own cipher, so this has to come before the reset below
    // clears the pointer.
    if (p.cipher_ctx) p.cipher->free_context(p.cipher_ctx);
    if (p.detector) kv::crc_attack_detector_free(p.detector);
    if (p.compressor) kv::ssh_zlib.free_compressor(p.compressor);
    if (p.decompressor) kv::ssh_zlib.free_decompressor(p.decompressor);
    // Clears the freed pointers, so that a second call finds nothing to free.
    p = ssh1_packet_state{};
    ssh1_state* v = c->v1;
    if (!v) return;
    kv::smemclr(v->session_id, sizeof v->session_id);
    delete v;
    c->v1 = nullptr;
}

void ssh1_version_chosen(ssh_conn* c, const std::string& proto) {
    c->version = 1;
    c->v1 = new ssh1_state;
    // Claims the lower of the server's version and 1.5: "1.99" is answered with "1.5", while "1.3"
    // is echoed.
    std::string ours = ssh_version_compare(proto.c_str(), "1.5") > 0 ? "1.5" : proto;
    std::string verstring = "SSH-" + ours + "-" + ssh_software_version;
    ssh_fix_verstring(verstring);
    ssh1_install_dispatch(c);
    ssh_logevent(c, "We claim version: %s", verstring.c_str());
    // Added after the log line, so that the newline goes to the server alone.
    verstring += "\n";
    if (c->tp->s) sk_write(c->tp->s, verstring.data(), verstring.size());
    ssh_logevent(c, "Using SSH protocol version %d", c->version);
    c->state = SSH_STATE_BEFORE_SIZE;
}
