// The SSH packet stream and every message reader, for SSH-2 and SSH-1, and
// SSH-2's stream under keys.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/compress.h"
#include "crypto/mac.h"
#include "fuzz_registry.h"
#include "ssh/conn_stages.h"
#include "ssh/crypto_glue.h"

namespace {

// Seeded once per process; every input starts from a copy, so its random
// bytes (cookies, padding, exponents) are the same every run.
const entropy_pool* seeded_pool() {
    static const entropy_pool pool = [] {
        entropy_pool p{};
        kv::pool_ref(&p);
        return p;
    }();
    return &pool;
}

// What the readers need to go on past the questions: answers to every
// prompt, and each unknown host key accepted once (nothing stored, so
// every input meets the same empty store).
struct answering {
    explicit answering(conn_fixture& f) {
        f.ctx.answers.assign(8, "pw");
        f.ctx.popup_answer = 'n';
        set_popup_context(&f.ctx);
    }
    ~answering() { set_popup_context(nullptr); }
};

// The login from the server's acceptance of the service on: the banner is
// taken from then on, and each method's replies get their own readers.
void accept_service(conn_fixture& f) {
    f.c->auth = auth_stage::wait_service;
    pkt_builder b(SSH2_MSG_SERVICE_ACCEPT);
    b.put_string("ssh-userauth");
    packet_ptr p = conn_fixture::incoming(b);
    ssh2_dispatch(f.c.get(), p.get());
}

// The session as the plug-in runs it: two more SFTP channels opening, and
// requests of the session channel waiting for the server's window, so the
// lanes' replies, window adjustments and closes meet queued data.
void open_lanes_with_backlog(ssh_conn* c) {
    ssh2_open_lanes(c, 2);
    if (!c->mainchan) return;
    c->mainchan->remote_window = 4096;
    static const uint8_t requests[8192] = {};
    ssh2_channel_send_data(c, requests, sizeof requests);
}

// Input after the version line: bytes as they would come off the socket
// during the first key exchange (packet framing, lengths, padding, KEXINIT).
void stream(const uint8_t* data, size_t size, bool ssh1) {
    conn_fixture f(seeded_pool());
    answering answers(f);
    if (ssh1 ? !prepare_ssh1(f, ssh1_point::public_key) : (prepare(f, stage::key_exchange), false)) return;
    // In pieces, so the resumable reader is entered part-way too.
    size_t at = 0, piece = 1;
    while (at < size && !ssh_closed(f.c.get())) {
        size_t n = std::min(piece, size - at);
        ssh_receive_bytes(f.c.get(), data + at, n);
        at += n;
        piece = piece * 3 + 1;
    }
}

// Input: a point of the connection's life, then packets as the reader hands
// them over, each [type][length][payload].
void messages(const uint8_t* data, size_t size, bool ssh1) {
    if (size < 1) return;
    conn_fixture f(seeded_pool());
    answering answers(f);
    uint8_t point = data[0] % 3;
    if (ssh1) {
        if (!prepare_ssh1(f, ssh1_point(point))) return;
    } else {
        prepare(f, stage(point));
        if (stage(point) == stage::authentication) accept_service(f);
        if (stage(point) == stage::session) open_lanes_with_backlog(f.c.get());
    }
    size_t at = 1;
    for (uint32_t seq = 0; at + 2 <= size && !ssh_closed(f.c.get()); seq++) {
        int type = data[at];
        size_t len = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        pkt_builder b(type);
        b.put_data(data + at, len);
        at += len;
        packet_ptr p = conn_fixture::incoming(b, seq);
        if (ssh1) ssh1_dispatch(f.c.get(), p.get());
        else ssh2_dispatch(f.c.get(), p.get());
    }
}

// The keyed suites of the sealed stream: each cipher mode (counter, CBC,
// stream, the two AEADs), MAC kind (plain, encrypt-then-MAC, UMAC) and
// compressor.
struct sealed_suite {
    const kv::cipher_alg* cipher;
    const kv::mac_alg* mac;
    const kv::comp_alg* comp;
};
const sealed_suite sealed_suites[] = {
    {&kv::ssh_aes128_ctr, &kv::ssh_hmac_sha2_256, nullptr},
    {&kv::ssh_aes256_ctr, &kv::ssh_hmac_sha2_512_etm, nullptr},
    {&kv::ssh_chacha20_poly1305, nullptr, nullptr},
    {&kv::ssh_aes256_gcm, nullptr, nullptr},
    {&kv::ssh_aes128_cbc, &kv::ssh_hmac_sha1, nullptr},
    {&kv::ssh_3des_cbc, &kv::ssh_hmac_md5, nullptr},
    {&kv::ssh_blowfish_ctr, &kv::ssh_umac64_etm, nullptr},
    {&kv::ssh_arcfour256, &kv::ssh_hmac_sha1_96, nullptr},
    {&kv::ssh_aes192_cbc, &kv::ssh_umac128, nullptr},
    {&kv::ssh_aes128_ctr, &kv::ssh_hmac_sha2_256_etm, &kv::ssh_zlib},
    {&kv::ssh_chacha20_poly1305, nullptr, &kv::ssh_zlib_openssh},
};

// The input read front to back; past its end every read gives zeros.
struct cursor {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t u16() { return uint32_t(byte()) << 8 | byte(); }
    uint32_t u32() { return u16() << 16 | u16(); }
};

// A record's flags: whole padding blocks added, the padding length or the
// packet length taken from the input (each read before the record's payload
// length), the tag spoilt, the payload given to the inflater as it is.
constexpr uint8_t extra_blocks = 0x03, own_padlen = 0x04, own_length = 0x08, spoilt_tag = 0x10,
                  not_compressed = 0x20;

// The payload as the server's compressor may send it, as one stored block
// (the stream's header before the first): cheap to make, where a compressor
// of our own would cost most of an input to set up. The inflater's other
// blocks come from payloads sent as they are.
void store(kv::secret_bytes& payload, bool& header_sent) {
    kv::secret_bytes z;
    if (!header_sent) z = {0x78, 0x01};
    header_sent = true;
    auto n = uint16_t(payload.size());
    z.insert(z.end(), {0x00, uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), payload.begin(), payload.end());
    payload.swap(z);
}

// The sender's side of the sealed stream: the suite's outgoing keys, and
// whether its payloads go through the inflater.
struct sealer {
    ssh_direction m;
    bool deflating = false, header_sent = false;
};

// One record [flags][extras][length:2][payload] as the server would send it
// under the suite's keys, in the layout the client's own sender uses.
void seal_record(sealer& sr, uint32_t seq, cursor& in, std::vector<uint8_t>& wire) {
    ssh_direction& m = sr.m;
    uint8_t flags = in.byte();
    int padlen = flags & own_padlen ? in.byte() : -1;
    int64_t length = flags & own_length ? int64_t(in.u32()) : -1;
    size_t n = std::min<size_t>(in.u16(), in.n);
    kv::secret_bytes payload(in.p, in.p + n);
    in.p += n;
    in.n -= n;
    if (sr.deflating && !(flags & not_compressed)) store(payload, sr.header_sent);
    size_t blk = dir_blksize(m), len = 5 + payload.size();
    size_t aligned = dir_clear_length(m) ? len - 4 : len;
    size_t padding = 4 + (blk - (aligned + 4) % blk) % blk + blk * (flags & extra_blocks);
    size_t maclen = dir_maclen(m), at = wire.size();
    wire.resize(at + len + padding + maclen);
    uint8_t* d = wire.data() + at;
    kv::put_u32_be(d, length >= 0 ? uint32_t(length) : uint32_t(len + padding - 4));
    d[4] = padlen >= 0 ? uint8_t(padlen) : uint8_t(padding);
    if (!payload.empty()) memcpy(d + 5, payload.data(), payload.size());
    if (dir_is_aead(m)) {
        dir_seal(m, d, len + padding, seq);
    } else if (dir_is_etm(m)) {
        dir_encrypt(m, d + 4, len + padding - 4);
        dir_mac_generate(m, d, len + padding, seq);
    } else {
        dir_mac_generate(m, d, len + padding, seq);
        dir_encrypt(m, d, len + padding);
    }
    if (flags & spoilt_tag) d[len + padding + maclen - 1 - (flags >> 6) % (maclen ? maclen : 1)] ^= 1;
}

// Input: a suite, then records. The connection is past its key exchange with
// the SFTP session open (lanes opening, requests queued) and its incoming
// keys from the suite; the records are
// sealed here with the same keys and fed in growing pieces, so decryption,
// the MAC or tag check, decompression and the length checks all meet hostile
// plaintext, and the messages of a running session follow.
void sealed(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const sealed_suite& s = sealed_suites[data[0] % std::size(sealed_suites)];
    conn_fixture f(seeded_pool());
    answering answers(f);
    ssh_conn* c = f.c.get();
    // Past the version exchange (without the first KEXINIT, which costs most
    // of an input and is the plain stream's to reach).
    c->tp->vs_done = true;
    c->version = 2;
    prepare(f, stage::session);
    open_lanes_with_backlog(c);
    uint8_t key[128], iv[128], mac_key[128];
    for (size_t i = 0; i < sizeof key; i++) key[i] = uint8_t(i), iv[i] = uint8_t(3 * i + 1), mac_key[i] = uint8_t(~i);
    ssh_direction_free(c->tp->in);
    ssh_direction_setup(c->tp->in, s.cipher, s.mac, s.comp, key, iv, mac_key, false);
    sealer sr;
    ssh_direction_setup(sr.m, s.cipher, s.mac, nullptr, key, iv, mac_key, true);
    sr.deflating = s.comp != nullptr;
    std::vector<uint8_t> wire;
    cursor in{data + 1, size - 1};
    for (uint32_t seq = c->tp->in_seq; in.n > 0 && seq < c->tp->in_seq + 64; seq++) seal_record(sr, seq, in, wire);
    ssh_direction_free(sr.m);
    size_t at = 0, piece = 1;
    while (at < wire.size() && !ssh_closed(c)) {
        size_t k = std::min(piece, wire.size() - at);
        ssh_receive_bytes(c, wire.data() + at, k);
        at += k;
        piece = piece * 3 + 1;
    }
}

}  // namespace

KV_FUZZ_TARGET(ssh2_stream) { stream(data, size, false); }
KV_FUZZ_TARGET(ssh2_messages) { messages(data, size, false); }
KV_FUZZ_TARGET(ssh2_sealed) { sealed(data, size); }
KV_FUZZ_TARGET(ssh1_stream) { stream(data, size, true); }
KV_FUZZ_TARGET(ssh1_messages) { messages(data, size, true); }
