// Binary packet layer: encoding, the resumable reader, queueing and deferral.
#include "ssh/packet.h"

#include <cctype>
#include <cstring>

#include "common/bytes.h"
#include "crypto/compress.h"
#include "ssh/crypto_glue.h"
#include "ssh/frontend.h"
#include "ssh/ssh.h"
#include "ssh/transport.h"

pkt_builder::pkt_builder(int t) : type(t) {
    w.put_bytes("\0\0\0\0\0", 5);
    w.put_u8(uint8_t(t));
}

packet_ptr pkt_builder::take() {
    auto p = std::make_unique<ssh_packet>();
    p->data = std::move(w.buffer());
    p->type = type;
    w.clear();
    return p;
}

namespace {

// The 5 header bytes followed by a new payload.
void replace_payload(kv::secret_bytes& data, const kv::secret_bytes& payload) {
    kv::secret_bytes out(5 + payload.size());
    memcpy(out.data(), data.data(), 5);
    if (!payload.empty()) memcpy(out.data() + 5, payload.data(), payload.size());
    data.swap(out);
}

// Random padding for an outgoing packet of len bytes (length fields and
// payload): at least 4, up to a whole block. With the length in the clear
// only what follows it fills the blocks.
size_t padding_for(ssh_conn* c, size_t len) {
    size_t blk = dir_blksize(c->tp->out);
    size_t aligned = dir_clear_length(c->tp->out) ? len - 4 : len;
    return 4 + (blk - (aligned + 4) % blk) % blk;
}

// Bytes on the wire for a payload of n bytes sent uncompressed.
size_t encoded_size(ssh_conn* c, size_t n) {
    return 5 + n + padding_for(c, 5 + n) + dir_maclen(c->tp->out);
}

}  // namespace

namespace {

// Compression, padding, the length fields and the packet's sequence number:
// its place on the wire. The seal that follows depends on nothing but the
// keys, the bytes and that number.
bool pkt_prepare(ssh_conn* c, ssh_packet* pkt, uint32_t* seq) {
    if (dir_compressing(c->tp->out)) {
        kv::secret_bytes z;
        if (dir_compress(c->tp->out, pkt->data.data() + 5, pkt->data.size() - 5, z)) replace_payload(pkt->data, z);
    }
    size_t len = pkt->data.size();
    size_t padding = padding_for(c, len);
    size_t maclen = dir_maclen(c->tp->out);
    pkt->data.resize(len + padding + maclen);
    uint8_t* d = pkt->data.data();
    for (size_t i = 0; i < padding; i++) d[len + i] = ssh_random_byte(c);
    d[4] = uint8_t(padding);
    kv::put_u32_be(d, uint32_t(len + padding - 4));
    *seq = c->tp->out_seq;
    // During the first exchange a wrapped number means packets were slipped in.
    if (++c->tp->out_seq == 0 && !c->tp->first_kex_done) {
        bombout(c, "Outgoing sequence number wrapped during the first key exchange");
        return false;
    }
    pkt->length = len;
    pkt->wire_length = len + padding;
    return true;
}

void pkt_seal(ssh_direction& out, ssh_packet* pkt, uint32_t seq) {
    uint8_t* d = pkt->data.data();
    size_t n = pkt->wire_length;
    if (dir_is_aead(out)) {
        dir_seal(out, d, n, seq);
    } else if (dir_is_etm(out)) {
        dir_encrypt(out, d + 4, n - 4);
        dir_mac_generate(out, d, n, seq);
    } else {
        if (out.mac) dir_mac_generate(out, d, n, seq);
        if (out.cipher) dir_encrypt(out, d, n);
    }
}

}  // namespace

bool ssh2_pkt_construct(ssh_conn* c, ssh_packet* pkt) {
    uint32_t seq;
    if (!pkt_prepare(c, pkt, &seq)) return false;
    pkt_seal(c->tp->out, pkt, seq);
    return true;
}

namespace {

void after_sent(ssh_conn* c) {
    if (!c->tp->kex_in_progress && c->tp->max_data_size && c->tp->bytes_sent > c->tp->max_data_size && !ssh_closed(c))
        do_ssh2_transport(c, "too much data sent", nullptr);
}

// Bytes for the socket; held while a packet before them is being sealed.
void write_bytes(ssh_conn* c, const uint8_t* p, size_t n) {
    if (c->tp->sealing) c->tp->held.insert(c->tp->held.end(), p, p + n);
    else if (c->tp->s) sk_write(c->tp->s, p, n);
}

// Below this a seal is not worth giving the lock up for.
constexpr size_t unlocked_seal_min = 4096;

// One packet's seal outside the connection's lock. It reads only the
// outgoing keys, which outlive it (`retired`) should new ones come meanwhile.
struct seal_step {
    ssh_direction out;
    ssh_packet* pkt;
    uint32_t seq;
    static void run(void* arg) {
        auto& s = *static_cast<seal_step*>(arg);
        pkt_seal(s.out, s.pkt, s.seq);
    }
};

// Seals a prepared packet, without the lock where the cipher allows, and
// writes it, then what other threads sent meanwhile. False when the
// connection closed meanwhile.
bool seal_and_write(ssh_conn* c, ssh_packet* pkt, uint32_t seq) {
    ssh_transport* tp = c->tp.get();
    if (tp->sealing || pkt->data.size() < unlocked_seal_min || !dir_seals_any_order(tp->out)) {
        pkt_seal(tp->out, pkt, seq);
        write_bytes(c, pkt->data.data(), pkt->data.size());
        return true;
    }
    seal_step step{tp->out, pkt, seq};
    tp->sealing = pkt->data.size();
    c->frontend->unlocked(seal_step::run, &step);
    tp->sealing = 0;
    for (ssh_direction& d : tp->retired) ssh_direction_free(d);
    tp->retired.clear();
    kv::secret_bytes later;
    later.swap(tp->held);
    if (ssh_closed(c)) return false;
    write_bytes(c, pkt->data.data(), pkt->data.size());
    if (!later.empty()) write_bytes(c, later.data(), later.size());
    return true;
}

}  // namespace

size_t ssh2_send_backlog(const ssh_conn* c) {
    const ssh_transport* tp = c->tp.get();
    return (tp->s ? sk_queued(tp->s) : 0) + tp->deferred.size() + tp->queue_bytes + tp->sealing + tp->held.size();
}

void ssh2_retire_outgoing(ssh_conn* c) {
    ssh_transport* tp = c->tp.get();
    if (tp->sealing) tp->retired.push_back(tp->out);
    else ssh_direction_free(tp->out);
    tp->out = ssh_direction{};
}

void ssh2_send_now(ssh_conn* c, packet_ptr pkt) {
    if (ssh_closed(c)) return;
    if (dir_is_cbc(c->tp->out)) {
        ssh2_defer_now(c, std::move(pkt));
        ssh2_flush_deferred(c);
        return;
    }
    uint32_t seq;
    if (!pkt_prepare(c, pkt.get(), &seq)) return;
    if (!seal_and_write(c, pkt.get(), seq)) return;
    c->tp->bytes_sent += pkt->wire_length;
    after_sent(c);
}

void ssh2_send(ssh_conn* c, packet_ptr pkt) {
    if (c->tp->queueing) ssh2_pkt_queue(c, std::move(pkt));
    else ssh2_send_now(c, std::move(pkt));
}

void ssh2_defer_now(ssh_conn* c, packet_ptr pkt, bool no_countermeasure) {
    if (ssh_closed(c)) return;
    // An empty IGNORE first makes the next CBC IV unpredictable to an attacker.
    if (dir_is_cbc(c->tp->out) && c->tp->deferred.empty() && !no_countermeasure) {
        pkt_builder ign(SSH2_MSG_IGNORE);
        ign.put_string("", 0);
        ssh2_defer_now(c, ign.take(), true);
    }
    if (!ssh2_pkt_construct(c, pkt.get())) return;
    c->tp->deferred.insert(c->tp->deferred.end(), pkt->data.begin(), pkt->data.end());
    c->tp->deferred_wire += pkt->wire_length;
}

void ssh2_defer(ssh_conn* c, packet_ptr pkt) {
    if (c->tp->queueing) ssh2_pkt_queue(c, std::move(pkt));
    else ssh2_defer_now(c, std::move(pkt));
}

void ssh2_flush_deferred(ssh_conn* c) {
    if (c->tp->deferred.empty()) return;
    write_bytes(c, c->tp->deferred.data(), c->tp->deferred.size());
    c->tp->deferred.clear();
    c->tp->bytes_sent += c->tp->deferred_wire;
    c->tp->deferred_wire = 0;
    after_sent(c);
}

namespace {

// An IGNORE whose string of n random bytes brings the write to the size
// that hides the length of the packet beside it.
packet_ptr hiding_ignore(ssh_conn* c, long deferred_bytes) {
    long blk = long(dir_blksize(c->tp->out));
    long n = (256 - deferred_bytes) + blk - 1;
    n -= n % blk;
    if (dir_compressing(c->tp->out)) n -= dir_disable_compression(c->tp->out);
    if (n < 0) n = 0;
    pkt_builder ign(SSH2_MSG_IGNORE);
    kv::secret_bytes junk(static_cast<size_t>(n), 0);
    for (auto& b : junk) b = ssh_random_byte(c);
    ign.put_string(junk.data(), junk.size());
    return ign.take();
}

}  // namespace

void ssh2_send_length_hidden(ssh_conn* c, packet_ptr pkt) {
    if (!c->tp->out.cipher) {
        ssh2_defer(c, std::move(pkt));
        ssh2_flush_deferred(c);
        return;
    }
    // Delayed compression: the server decompresses everything it reads after
    // its answer to this request, so nothing uncompressed may follow the
    // request. The IGNORE goes first then; the write has the same size.
    if (c->tp->out.comp_waiting && !c->tp->queueing) {
        long ahead = long(c->tp->deferred.size());
        if (dir_is_cbc(c->tp->out) && c->tp->deferred.empty()) ahead += long(encoded_size(c, 5));
        ahead += long(encoded_size(c, pkt->data.size() - 5));
        ssh2_defer(c, hiding_ignore(c, ahead));
        ssh2_defer(c, std::move(pkt));
    } else {
        ssh2_defer(c, std::move(pkt));
        ssh2_defer(c, hiding_ignore(c, long(c->tp->deferred.size())));
    }
    ssh2_flush_deferred(c);
}

void ssh2_pkt_queue(ssh_conn* c, packet_ptr pkt) {
    c->tp->queue_bytes += pkt->data.size();
    c->tp->queue.push_back(std::move(pkt));
}

void ssh2_start_delayed_compression(ssh_conn* c) {
    c->tp->authenticated = true;
    for (ssh_direction* d : {&c->tp->out, &c->tp->in}) {
        if (!d->comp_waiting) continue;
        d->comp_waiting = false;
        ssh_logevent(c, "Started delayed %s %s", d->comp->display_name,
                     d == &c->tp->out ? "compression" : "decompression");
    }
}

void ssh2_pkt_queuesend(ssh_conn* c) {
    std::vector<packet_ptr> q;
    q.swap(c->tp->queue);
    c->tp->queue_bytes = 0;
    for (auto& p : q) ssh2_defer_now(c, std::move(p));
    ssh2_flush_deferred(c);
    // The channels' data held back behind the queue may go now.
    if (c->send_room && !ssh_closed(c)) c->send_room(c);
}

namespace {

constexpr const char* garbled_text = "Incoming packet was garbled on decryption";
constexpr const char* bad_mac_text = "Incorrect MAC received on packet";

bool garbled(ssh_conn* c) {
    bombout(c, "%s", garbled_text);
    return false;
}

// The length fields of the first bytes read; sets what is still to come.
bool read_lengths(ssh_conn* c, uint8_t* d) {
    uint32_t plen;
    if (dir_clear_length(c->tp->in)) {
        // Only the length has arrived; the padding length is checked once the
        // packet is authenticated.
        plen = dir_packet_length(c->tp->in, d, c->tp->in_seq);
        if (plen > ssh2_max_packet_length || plen < 8 || plen % c->tp->rd_block != 0) return garbled(c);
    } else {
        if (c->tp->in.cipher) dir_decrypt(c->tp->in, d, c->tp->rd_block);
        plen = kv::get_u32_be(d);
        uint8_t padlen = d[4];
        if ((plen & 0x80000000u) || plen > ssh2_max_packet_length || padlen < 4 || plen < 1u + padlen ||
            (plen + 4) % c->tp->rd_block != 0)
            return garbled(c);
        c->tp->rd_pkt->length = plen - padlen - 1 + 5;
    }
    c->tp->rd_packet_len = plen;
    c->tp->rd_need = plen + 4 + c->tp->rd_maclen;
    c->tp->rd_pkt->data.resize(c->tp->rd_need);
    return true;
}

// Authenticates and decrypts the rest of the packet; the fatal text, or null.
// It touches only the reader's state, so it may run outside the connection's
// lock; the caller reports a failure.
const char* open_body(ssh_transport* tp, uint8_t* d) {
    size_t body = size_t(tp->rd_packet_len) + 4;
    if (dir_clear_length(tp->in)) {
        bool ok = dir_is_aead(tp->in) ? dir_open(tp->in, d, body, tp->in_seq)
                                      : dir_mac_verify(tp->in, d, body, tp->in_seq);
        if (!ok) return bad_mac_text;
        if (!dir_is_aead(tp->in)) dir_decrypt(tp->in, d + 4, body - 4);
        uint8_t padlen = d[4];
        if (padlen < 4 || tp->rd_packet_len < 1u + padlen) return garbled_text;
        tp->rd_pkt->length = tp->rd_packet_len - padlen - 1 + 5;
    } else {
        if (tp->in.cipher) dir_decrypt(tp->in, d + tp->rd_block, body - tp->rd_block);
        if (tp->in.mac && !dir_mac_verify(tp->in, d, body, tp->in_seq)) return bad_mac_text;
    }
    tp->rd_pkt->wire_length = body;
    return nullptr;
}

// The bytes of the packet's body at hand (and, once it is whole, its
// opening) outside the connection's lock: they are most of the reader's work.
struct body_step {
    ssh_transport* tp;
    const uint8_t* data;
    size_t take;
    const char* error = nullptr;
    bool whole = false;

    static void run(void* arg) {
        auto& s = *static_cast<body_step*>(arg);
        ssh_transport* tp = s.tp;
        memcpy(tp->rd_pkt->data.data() + tp->rd_have, s.data, s.take);
        tp->rd_have += s.take;
        s.whole = tp->rd_have == tp->rd_need;
        if (s.whole) s.error = open_body(tp, tp->rd_pkt->data.data());
    }
};

// Below this a body step is not worth giving the lock up for.
constexpr size_t unlocked_min_bytes = 4096;

}  // namespace

// Reader stages: 0 start, 1 first block (or the length alone when it travels
// in the clear), 2 rest of packet and MAC.
packet_ptr ssh2_read_packet(ssh_conn* c, const uint8_t** data, size_t* len) {
    for (;;) {
        if (c->tp->rd_stage == 0) {
            c->tp->rd_pkt = std::make_unique<ssh_packet>();
            c->tp->rd_block = dir_blksize(c->tp->in);
            c->tp->rd_maclen = dir_maclen(c->tp->in);
            c->tp->rd_have = 0;
            c->tp->rd_need = dir_clear_length(c->tp->in) ? 4 : c->tp->rd_block;
            c->tp->rd_pkt->data.resize(c->tp->rd_need);
            c->tp->rd_stage = 1;
        }
        size_t take = std::min(*len, c->tp->rd_need - c->tp->rd_have);
        if (c->tp->rd_stage == 2) {
            body_step step{c->tp.get(), *data, take};
            if (take >= unlocked_min_bytes) c->frontend->unlocked(body_step::run, &step);
            else body_step::run(&step);
            *data += take;
            *len -= take;
            // Another thread may have closed the connection meanwhile.
            if (!step.whole || ssh_closed(c)) return nullptr;
            if (step.error) {
                bombout(c, "%s", step.error);
                return nullptr;
            }
        } else {
            memcpy(c->tp->rd_pkt->data.data() + c->tp->rd_have, *data, take);
            c->tp->rd_have += take;
            *data += take;
            *len -= take;
            if (c->tp->rd_have < c->tp->rd_need) return nullptr;
            if (!read_lengths(c, c->tp->rd_pkt->data.data())) return nullptr;
            c->tp->rd_stage = 2;
            continue;
        }
        uint8_t* d = c->tp->rd_pkt->data.data();
        c->tp->rd_pkt->sequence = c->tp->in_seq++;
        if (c->tp->in_seq == 0 && !c->tp->first_kex_done) {
            bombout(c, "Incoming sequence number wrapped during the first key exchange");
            return nullptr;
        }
        c->tp->rd_stage = 0;
        packet_ptr out = std::move(c->tp->rd_pkt);
        if (dir_compressing(c->tp->in)) {
            kv::secret_bytes z;
            if (!dir_decompress(c->tp->in, d + 5, out->length - 5, z)) {
                bombout(c, "Zlib decompression encountered invalid data");
                return nullptr;
            }
            replace_payload(out->data, z);
            out->length = out->data.size();
        } else {
            out->data.resize(out->length);
        }
        if (out->length < 6) {
            bombout(c, "%s", garbled_text);
            return nullptr;
        }
        out->type = out->data[5];
        return out;
    }
}

uint64_t ssh_parse_data_limit(const char* text) {
    const char* p = text;
    while (isspace(uint8_t(*p))) p++;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < (uint64_t(1) << 40)) v = v * 10 + uint64_t(*p - '0');
        p++;
    }
    while (*p == ' ') p++;
    switch (*p) {
    case 'k': case 'K': v <<= 10; break;
    case 'm': case 'M': v <<= 20; break;
    case 'g': case 'G': v <<= 30; break;
    default: break;
    }
    return v;
}
