// The SSH packet stream and every message reader, for SSH-2 and SSH-1.
#include <gtest/gtest.h>

#include "fuzz_registry.h"
#include "ssh/conn_stages.h"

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

}  // namespace

KV_FUZZ_TARGET(ssh2_stream) { stream(data, size, false); }
KV_FUZZ_TARGET(ssh2_messages) { messages(data, size, false); }
KV_FUZZ_TARGET(ssh1_stream) { stream(data, size, true); }
KV_FUZZ_TARGET(ssh1_messages) { messages(data, size, true); }
