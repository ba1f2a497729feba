#include <gtest/gtest.h>

#include "conn_fixture.h"

namespace {

struct kexinit_lists {
    std::string kex = "diffie-hellman-group-exchange-sha256";
    std::string hostkey = "rsa-sha2-512";
    std::string cipher = "aes256-ctr";
    std::string mac = "hmac-sha2-256";
    bool follows = false;
};

packet_ptr server_kexinit(const kexinit_lists& l) {
    pkt_builder b(SSH2_MSG_KEXINIT);
    b.put_data("0123456789abcdef", 16);
    for (const std::string* s : {&l.kex, &l.hostkey, &l.cipher, &l.cipher, &l.mac, &l.mac})
        b.put_string(*s);
    b.put_string("none");
    b.put_string("none");
    b.put_string("");
    b.put_string("");
    b.put_bool(l.follows);
    b.put_uint32(0);
    return conn_fixture::incoming(b);
}

// A connection that has exchanged identification lines; returns its KEXINIT.
std::string start(conn_fixture& f) {
    f.attach_socket();
    const char line[] = "SSH-2.0-OpenSSH_9.2\r\n";
    ssh_receive_bytes(f.c.get(), reinterpret_cast<const uint8_t*>(line), sizeof line - 1);
    auto pkts = f.sent();
    EXPECT_EQ(pkts.size(), 1u);
    return pkts.empty() ? "" : pkts[0].second;
}

TEST(Kex, ClientListsInOrder) {
    conn_fixture f;
    std::string payload = start(f);
    kv::wire_reader r(payload);
    r.skip(16);
    std::string_view kex, hostkey, cipher, cipher2, mac;
    r.get_string(kex);
    r.get_string(hostkey);
    r.get_string(cipher);
    r.get_string(cipher2);
    r.get_string(mac);
    EXPECT_EQ(kex, "curve25519-sha256,curve25519-sha256@libssh.org,"
                   "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
                   "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
                   "diffie-hellman-group1-sha1,ext-info-c");
    EXPECT_EQ(hostkey, "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss");
    EXPECT_EQ(cipher, "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,"
                      "aes256-gcm@openssh.com,aes256-cbc,rijndael-cbc@lysator.liu.se,aes192-cbc,"
                      "aes128-cbc,blowfish-ctr,blowfish-cbc,3des-ctr,3des-cbc,arcfour256,arcfour128");
    EXPECT_EQ(mac, "umac-64-etm@openssh.com,umac-128-etm@openssh.com,hmac-sha2-256-etm@openssh.com,"
                   "hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,umac-64@openssh.com,umac-128@openssh.com,"
                   "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,hmac-md5");
    EXPECT_TRUE(f.c->queueing);
}

struct gex_case {
    const char* kex;
    const char* cipher;
    uint32_t bits;
};

TEST(Kex, GroupRequestSizeFollowsTheCipher) {
    for (auto t : {gex_case{"diffie-hellman-group-exchange-sha256", "aes256-ctr", 4096},
                   gex_case{"diffie-hellman-group-exchange-sha1", "aes256-ctr", 2048},
                   gex_case{"diffie-hellman-group-exchange-sha256", "arcfour128", 1024},
                   gex_case{"diffie-hellman-group-exchange-sha256", "3des-cbc", 2048}}) {
        conn_fixture f;
        start(f);
        kexinit_lists l;
        l.kex = t.kex;
        l.cipher = t.cipher;
        packet_ptr p = server_kexinit(l);
        ssh2_dispatch(f.c.get(), p.get());
        auto pkts = f.sent();
        ASSERT_EQ(pkts.size(), 1u) << f.ctx.event_log();
        EXPECT_EQ(pkts[0].first, SSH2_MSG_KEX_DH_GEX_REQUEST);
        kv::wire_reader r(pkts[0].second);
        uint32_t lo, n, hi;
        r.get_u32(lo);
        r.get_u32(n);
        r.get_u32(hi);
        EXPECT_EQ(lo, 1024u);
        EXPECT_EQ(n, t.bits) << t.kex << " " << t.cipher;
        EXPECT_EQ(hi, 8192u);
    }
}

TEST(Kex, WronglyGuessedPacketIsSkipped) {
    struct guess_case {
        const char* kex;
        const char* hostkey;
        bool skipped;
    } cases[] = {
        {"diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha256", "rsa-sha2-512", true},
        {"curve25519-sha256", "ssh-rsa,rsa-sha2-512", true},
        {"curve25519-sha256,diffie-hellman-group14-sha1", "rsa-sha2-512,ssh-dss", false},
    };
    for (auto& t : cases) {
        conn_fixture f;
        start(f);
        kexinit_lists l;
        l.kex = t.kex;
        l.hostkey = t.hostkey;
        l.follows = true;
        packet_ptr p = server_kexinit(l);
        ssh2_dispatch(f.c.get(), p.get());
        f.sent();  // the group request or the ECDH init
        EXPECT_EQ(f.c->kex == kex_stage::skip_guess, t.skipped) << t.kex << " / " << t.hostkey;
        // A guessed packet of the server's own choice: skipped, or taken as
        // the group or the ECDH reply.
        pkt_builder guess(SSH2_MSG_KEX_DH_GEX_GROUP);
        guess.put_string("garbage");
        packet_ptr g = conn_fixture::incoming(guess);
        ssh2_dispatch(f.c.get(), g.get());
        EXPECT_EQ(ssh_closed(f.c.get()), !t.skipped) << f.ctx.event_log();
    }
}

TEST(Kex, NoCommonAlgorithmIsFatal) {
    struct fail_case {
        kexinit_lists lists;
        const char* message;
    };
    kexinit_lists k, h, c, m;
    k.kex = "ecdh-sha2-1.3.132.0.10";
    h.hostkey = "ssh-ed25519";
    c.cipher = "twofish256-ctr";
    m.mac = "hmac-ripemd160";
    for (auto& t : {fail_case{k, "Couldn't agree a key exchange algorithm (available: ecdh-sha2-1.3.132.0.10)"},
                    fail_case{h, "Couldn't agree a host key algorithm (available: ssh-ed25519)"},
                    fail_case{c, "Couldn't agree a client-to-server cipher (available: twofish256-ctr)"},
                    fail_case{m, "Couldn't agree a client-to-server MAC algorithm (available: hmac-ripemd160)"}}) {
        conn_fixture f;
        start(f);
        packet_ptr p = server_kexinit(t.lists);
        ssh2_dispatch(f.c.get(), p.get());
        ASSERT_EQ(f.ctx.fatal.size(), 1u);
        EXPECT_EQ(f.ctx.fatal[0], t.message);
    }
}

// curve25519: the init carries a 32-byte public value; a reply whose value
// is of the wrong size or of small order (an all-zero secret) is refused
// before anything else in it is looked at.
TEST(Kex, Curve25519RefusesBadServerValues) {
    const std::string zero(32, '\0');
    const std::string one = std::string(1, '\1') + std::string(31, '\0');
    for (const std::string& q_s : {zero, one, std::string(31, 'x'), std::string()}) {
        conn_fixture f;
        start(f);
        kexinit_lists l;
        l.kex = "curve25519-sha256@libssh.org";
        packet_ptr p = server_kexinit(l);
        ssh2_dispatch(f.c.get(), p.get());
        auto pkts = f.sent();
        ASSERT_EQ(pkts.size(), 1u) << f.ctx.event_log();
        EXPECT_EQ(pkts[0].first, SSH2_MSG_KEX_ECDH_INIT);
        kv::wire_reader r(pkts[0].second);
        std::string_view q_c;
        ASSERT_TRUE(r.get_string(q_c));
        EXPECT_EQ(q_c.size(), 32u);
        EXPECT_TRUE(f.ctx.has_event("Doing Curve25519 key exchange with hash SHA-256"));
        pkt_builder reply(SSH2_MSG_KEX_ECDH_REPLY);
        reply.put_string("host key blob");
        reply.put_string(q_s);
        reply.put_string("signature");
        packet_ptr rp = conn_fixture::incoming(reply);
        ssh2_dispatch(f.c.get(), rp.get());
        ASSERT_EQ(f.ctx.fatal.size(), 1u) << q_s.size();
        EXPECT_EQ(f.ctx.fatal[0], "Curve25519 value from server is not acceptable");
    }
}

TEST(Kex, PacketsOfTheLayersWaitForOurNewKeys) {
    conn_fixture f;
    start(f);
    ASSERT_TRUE(f.c->queueing);
    pkt_builder b(SSH2_MSG_IGNORE);
    b.put_string("later");
    ssh2_send(f.c.get(), b.take());
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.c->queue.size(), 1u);
}

}  // namespace

namespace {

TEST(Rekey, TimerStartsAnExchangeUnlessTheServerHasTheBug) {
    for (bool bug : {false, true}) {
        conn_fixture f;
        f.attach_socket();
        f.version_seen = true;
        ssh2_install_dispatch(f.c.get());
        f.c->first_kex_done = true;
        f.c->kex = kex_stage::idle;
        f.c->state = SSH_STATE_SESSION;
        if (bug) f.c->remote_bugs |= BUG_SSH2_REKEY;
        f.c->next_rekey = 1000;
        ssh2_rekey_timer(f.c.get(), 999);  // not due yet
        EXPECT_TRUE(f.sent().empty());
        ssh2_rekey_timer(f.c.get(), 1000);
        auto pkts = f.sent();
        if (bug) {
            EXPECT_TRUE(pkts.empty());
            EXPECT_TRUE(f.ctx.has_event("Server bug prevents key re-exchange (timeout)"));
            EXPECT_EQ(f.ctx.timers.size(), 1u);  // rescheduled
        } else {
            ASSERT_EQ(pkts.size(), 1u);
            EXPECT_EQ(pkts[0].first, SSH2_MSG_KEXINIT);
            EXPECT_TRUE(f.ctx.has_event("Initiating key re-exchange (timeout)"));
            EXPECT_TRUE(f.c->queueing);
        }
    }
}

}  // namespace
