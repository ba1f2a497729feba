/*
 * Drives the client's half of the SSH-2 key exchange against hand-built server packets and checks
 * what it sends back, its transport state and its fatal messages. start() has to run first, as it
 * brings the connection to the point where its own KEXINIT is out. server_kexinit() then builds
 * the server's answer from a kexinit_lists, and ssh2_dispatch() feeds it in. f.sent() yields just
 * the packets sent since its last call, so a count of one after a step speaks for that step alone.
 * The rekey test skips the handshake and sets the connection's fields by hand.
 */
#include <gtest/gtest.h>

#include "conn_fixture.h"
#include "crypto/cpu_accel.h"
#include "crypto/ecc.h"
#include "peers.h"

namespace {

// The defaults are all names the client offers too, so an exchange with them succeeds. A test
// changes just the list it is about, and the outcome can then be put down to that list.
struct kexinit_lists {
    std::string kex = "diffie-hellman-group-exchange-sha256";
    std::string hostkey = "ssh-ed25519";
    std::string cipher = "aes256-ctr";
    std::string mac = "hmac-sha2-256";
    // The KEXINIT flag saying that a guessed key exchange packet follows at once, before the
    // client's choice is known.
    bool follows = false;
};

// Lays out the fields in the order RFC 4253 fixes. One cipher and one MAC serve both directions,
// so a test cannot make the two directions differ.
packet_ptr server_kexinit(const kexinit_lists& l) {
    pkt_builder b(SSH2_MSG_KEXINIT);
    // The 16-byte cookie. It is random in real use, but a fixed one does here.
    b.put_data("0123456789abcdef", 16);
    // Cipher and MAC are named twice because the packet has a list for client to server and then
    // one for server to client.
    for (const std::string* s : {&l.kex, &l.hostkey, &l.cipher, &l.cipher, &l.mac, &l.mac})
        b.put_string(*s);
    // Compression for each direction, then two empty language lists.
    b.put_string("none");
    b.put_string("none");
    b.put_string("");
    b.put_string("");
    b.put_bool(l.follows);
    // The reserved field, which the protocol wants as zero.
    b.put_uint32(0);
    return conn_fixture::incoming(b);
}

// A connection that has exchanged identification lines; returns its KEXINIT.
std::string start(conn_fixture& f) {
    f.attach_socket();
    const char line[] = "SSH-2.0-OpenSSH_9.2\r\n";
    // sizeof counts the terminating NUL, which is not part of the line on the wire, hence the - 1.
    ssh_receive_bytes(f.c.get(), reinterpret_cast<const uint8_t*>(line), sizeof line - 1);
    auto pkts = f.sent();
    // ASSERT_EQ cannot be used in a function that returns a value, so the check goes on after a
    // failure and the next line guards the empty case.
    EXPECT_EQ(pkts.size(), 1u);
    return pkts.empty() ? "" : pkts[0].second;
}

// The same sixteen names as in gcm_first_ciphers. Just the place of the two GCM ciphers differs:
// here they come after the CTR ones, there they lead. From aes256-cbc on the lists agree.
const char* const chacha_first_ciphers =
    "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,"
    "aes256-gcm@openssh.com,aes256-cbc,rijndael-cbc@lysator.liu.se,aes192-cbc,"
    "aes128-cbc,blowfish-ctr,blowfish-cbc,3des-ctr,3des-cbc,arcfour256,arcfour128";
// Expected where the processor has both AES and carry-less multiply instructions.
const char* const gcm_first_ciphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,"
    "aes256-ctr,aes256-cbc,rijndael-cbc@lysator.liu.se,aes192-cbc,"
    "aes128-cbc,blowfish-ctr,blowfish-cbc,3des-ctr,3des-cbc,arcfour256,arcfour128";

// Without AES and carry-less multiply in hardware ChaCha20-Poly1305 leads,
// as in OpenSSH's client.
TEST(Kex, PortableCryptoPutsChaChaFirst) {
    // The switch is global. It has to be on before start(), where the client builds its cipher
    // list, and goes off again right after so that later tests see the real processor.
    kv::crypto_force_portable(true);
    conn_fixture f;
    std::string payload = start(f);
    kv::crypto_force_portable(false);
    kv::wire_reader r(payload);
    std::string_view skip, cipher, cipher2;
    // The payload begins after the message type, so the 16-byte cookie comes first.
    EXPECT_TRUE(r.skip(16));
    // The key exchange and host key lists are read into skip just to get past them. The && chain
    // keeps the reads in packet order.
    EXPECT_TRUE(r.get_string(skip) && r.get_string(skip) && r.get_string(cipher) && r.get_string(cipher2));
    EXPECT_EQ(cipher, chacha_first_ciphers);
    EXPECT_EQ(cipher2, chacha_first_ciphers);
}

TEST(Kex, ClientListsInOrder) {
    conn_fixture f;
    std::string payload = start(f);
    kv::wire_reader r(payload);
    EXPECT_TRUE(r.skip(16));
    std::string_view kex, hostkey, cipher, cipher2, mac;
    EXPECT_TRUE(r.get_string(kex));
    EXPECT_TRUE(r.get_string(hostkey));
    EXPECT_TRUE(r.get_string(cipher));
    EXPECT_TRUE(r.get_string(cipher2));
    EXPECT_TRUE(r.get_string(mac));
    EXPECT_EQ(kex, "sntrup761x25519-sha512,sntrup761x25519-sha512@openssh.com,mlkem768x25519-sha256,"
                   "curve25519-sha256,curve25519-sha256@libssh.org,"
                   "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                   "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
                   "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
                   "diffie-hellman-group1-sha1,ext-info-c,kex-strict-c-v00@openssh.com");
    EXPECT_EQ(hostkey, "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
                       "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss");
    // The expected order depends on the machine running the test. Both features are needed for GCM
    // to lead; with just one of them ChaCha20-Poly1305 still comes first.
    kv::crypto_accel accel = kv::crypto_accel_available();
    EXPECT_EQ(cipher, accel.aes && accel.clmul ? gcm_first_ciphers : chacha_first_ciphers);
    EXPECT_EQ(mac, "umac-64-etm@openssh.com,umac-128-etm@openssh.com,hmac-sha2-256-etm@openssh.com,"
                   "hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,umac-64@openssh.com,umac-128@openssh.com,"
                   "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,hmac-md5");
    // From its KEXINIT on the client holds back packets of the upper layers.
    EXPECT_TRUE(f.c->tp->queueing);
}

// The whole offer with a stored key type: that type's records first, the
// rest in the usual order; on another port the usual order holds.
TEST(Kex, StoredKeyTypesAreAskedForFirst) {
    // The old HOME is kept so that it can be put back at the end, since the environment is shared
    // by all tests in the process.
    std::string home = temp_dir("home"), saved = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    run_shell("mkdir -p " + home + "/.kvpsftp");
    // Both records name the same host, so the port alone decides which applies. The rsa2 record
    // for 22 moves the three RSA signature names to the front, the dss one for 2222 moves ssh-dss,
    // and 2022 matches neither.
    write_file(home + "/.kvpsftp/sshhostkeys", "rsa2@22:box 0x10001,0xc5\ndss@2222:box 0x1,0x2,0x3,0x4\n");
    struct { int port; const char* hostkeys; } cases[] = {
        {22, "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
             "ecdsa-sha2-nistp521,ssh-dss"},
        {2222, "ssh-dss,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
               "rsa-sha2-256,ssh-rsa"},
        {2022, "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,"
               "ssh-rsa,ssh-dss"},
    };
    for (auto& t : cases) {
        conn_fixture f;
        // Must be set before start(), because the host key list is built there and depends on the
        // port.
        f.c->port = t.port;
        std::string payload = start(f);
        kv::wire_reader r(payload);
        EXPECT_TRUE(r.skip(16));
        std::string_view kex, hostkey;
        EXPECT_TRUE(r.get_string(kex));
        EXPECT_TRUE(r.get_string(hostkey));
        EXPECT_EQ(hostkey, t.hostkeys) << t.port;
    }
    setenv("HOME", saved.c_str(), 1);
    run_shell("rm -rf " + home);
}

// bits is the preferred group size the client should ask for with this method and cipher.
struct gex_case {
    const char* kex;
    const char* cipher;
    uint32_t bits;
};

// The hash of the method counts as well as the cipher: aes256-ctr asks for 4096 bits with SHA-256
// but 2048 with SHA-1. With SHA-256 kept, 3des-cbc brings the size down to 2048 and arcfour128 to
// 1024.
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
        // The request holds three numbers: smallest, preferred and largest group size. Just the
        // middle one varies, while the bounds stay at 1024 and 8192.
        kv::wire_reader r(pkts[0].second);
        uint32_t lo, n, hi;
        EXPECT_TRUE(r.get_u32(lo));
        EXPECT_TRUE(r.get_u32(n));
        EXPECT_TRUE(r.get_u32(hi));
        EXPECT_EQ(lo, 1024u);
        EXPECT_EQ(n, t.bits) << t.kex << " " << t.cipher;
        EXPECT_EQ(hi, 8192u);
    }
}

TEST(Kex, WronglyGuessedPacketIsSkipped) {
    // A guess is right when both sides put the same key exchange method and the same host key type
    // first. The client leads with sntrup761x25519-sha512 and ssh-ed25519. The first case differs
    // in the method, the second in both lists, and the third agrees in both, so its packet is not
    // skipped although the later names differ.
    struct guess_case {
        const char* kex;
        const char* hostkey;
        bool skipped;
    } cases[] = {
        {"diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha256", "ssh-ed25519", true},
        {"curve25519-sha256", "rsa-sha2-512,ssh-ed25519", true},
        {"sntrup761x25519-sha512,diffie-hellman-group14-sha1", "ssh-ed25519,ssh-dss", false},
    };
    for (auto& t : cases) {
        conn_fixture f;
        start(f);
        kexinit_lists l;
        l.kex = t.kex;
        l.hostkey = t.hostkey;
        // Without this flag there would be no guess to skip, whatever the lists say.
        l.follows = true;
        packet_ptr p = server_kexinit(l);
        ssh2_dispatch(f.c.get(), p.get());
        f.sent();  // the group request or the ECDH init
        EXPECT_EQ(f.c->tp->kex == kex_stage::skip_guess, t.skipped) << t.kex << " / " << t.hostkey;
        // A guessed packet of the server's own choice: skipped, or taken as
        // the group or the ECDH reply.
        pkt_builder guess(SSH2_MSG_KEX_DH_GEX_GROUP);
        // GEX_GROUP and ECDH_REPLY share message number 31, so one packet serves for either
        // method. Its content is no valid reply: if it is skipped the connection stays open, and
        // if it is taken as the reply the connection closes.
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
    // Each of the four gets one list with a name the client does not offer and keeps the working
    // defaults elsewhere, so exactly one step of the negotiation can fail.
    kexinit_lists k, h, c, m;
    k.kex = "ecdh-sha2-1.3.132.0.10";
    h.hostkey = "x509v3-sign-rsa";
    c.cipher = "twofish256-ctr";
    m.mac = "hmac-ripemd160";
    // The unknown cipher and MAC stand in the lists of both directions, yet the messages speak of
    // client-to-server: that direction is settled first and ends the exchange.
    for (auto& t : {fail_case{k, "Couldn't agree a key exchange algorithm (available: ecdh-sha2-1.3.132.0.10)"},
                    fail_case{h, "Couldn't agree a host key algorithm (available: x509v3-sign-rsa)"},
                    fail_case{c, "Couldn't agree a client-to-server cipher (available: twofish256-ctr)"},
                    fail_case{m, "Couldn't agree a client-to-server MAC algorithm (available: hmac-ripemd160)"}}) {
        conn_fixture f;
        start(f);
        packet_ptr p = server_kexinit(t.lists);
        ssh2_dispatch(f.c.get(), p.get());
        // Stops the test if there is no message, since the next line reads element 0.
        ASSERT_EQ(f.ctx.fatal.size(), 1u);
        EXPECT_EQ(f.ctx.fatal[0], t.message);
    }
}

// Starts an exchange of the given ECDH-style method; the client's value.
std::string ecdh_init(conn_fixture& f, const char* kex) {
    start(f);
    kexinit_lists l;
    l.kex = kex;
    packet_ptr p = server_kexinit(l);
    ssh2_dispatch(f.c.get(), p.get());
    auto pkts = f.sent();
    // A function returning a string cannot use ASSERT_EQ, so the plain if below does the early
    // return. Callers then see an empty value and fail their own check on it.
    EXPECT_EQ(pkts.size(), 1u) << f.ctx.event_log();
    if (pkts.size() != 1) return {};
    EXPECT_EQ(pkts[0].first, SSH2_MSG_KEX_ECDH_INIT);
    kv::wire_reader r(pkts[0].second);
    std::string_view q_c;
    EXPECT_TRUE(r.get_string(q_c));
    // q_c is a view, so it is copied into a string of its own before pkts goes out of scope.
    return std::string(q_c);
}

// The server's reply with q_s and a host key and signature that would fail.
void ecdh_reply(conn_fixture& f, const std::string& q_s) {
    // Host key, server value and signature, in the order of the reply. Since the first and last
    // are nonsense, a message about the value shows that it was judged before them.
    pkt_builder reply(SSH2_MSG_KEX_ECDH_REPLY);
    reply.put_string("host key blob");
    reply.put_string(q_s);
    reply.put_string("signature");
    packet_ptr rp = conn_fixture::incoming(reply);
    ssh2_dispatch(f.c.get(), rp.get());
}

// curve25519: the init carries a 32-byte public value; a reply whose value
// is of the wrong size or of small order (an all-zero secret) is refused
// before anything else in it is looked at.
// The hybrid exchanges: the init carries the KEM public key and the X25519
// value; a reply of the wrong length, or whose X25519 part is of small
// order, ends the connection.
TEST(Kex, HybridsRefuseBadServerValues) {
    struct hybrid_case {
        const char* kex;
        // q_c_len is the whole client value, KEM public key plus 32 bytes of X25519, for example
        // 1184 + 32 = 1216 for ML-KEM-768. ct_len is the server's KEM ciphertext alone, so a good
        // reply is 32 bytes longer.
        size_t q_c_len, ct_len;
        const char* display;
    } cases[] = {
        {"sntrup761x25519-sha512", 1158 + 32, 1039, "sntrup761 + X25519"},
        {"sntrup761x25519-sha512@openssh.com", 1158 + 32, 1039, "sntrup761 + X25519"},
        {"mlkem768x25519-sha256", 1184 + 32, 1088, "ML-KEM-768 + X25519"},
    };
    for (const auto& t : cases) {
        // The right total length, 1088 + 32 = 1120 for ML-KEM-768, so that just the all-zero
        // X25519 value can be the reason for the refusal.
        const std::string small_order_x = std::string(t.ct_len, 'c') + std::string(32, '\0');
        // The other two fail on length: one has no X25519 part at all, the other is a single byte
        // too long, as 33 is one more than the 32 expected.
        for (const std::string& q_s : {small_order_x, std::string(t.ct_len, 'c'), std::string(t.ct_len + 33, 'c')}) {
            // A refusal ends the connection, so each bad value needs a fresh one.
            conn_fixture f;
            start(f);
            kexinit_lists l;
            l.kex = t.kex;
            packet_ptr p = server_kexinit(l);
            ssh2_dispatch(f.c.get(), p.get());
            auto pkts = f.sent();
            ASSERT_EQ(pkts.size(), 1u) << f.ctx.event_log();
            EXPECT_EQ(pkts[0].first, SSH2_MSG_KEX_ECDH_INIT);
            kv::wire_reader r(pkts[0].second);
            std::string_view q_c;
            ASSERT_TRUE(r.get_string(q_c));
            EXPECT_EQ(q_c.size(), t.q_c_len) << t.kex;
            pkt_builder reply(SSH2_MSG_KEX_ECDH_REPLY);
            reply.put_string("host key blob");
            reply.put_string(q_s);
            reply.put_string("signature");
            packet_ptr rp = conn_fixture::incoming(reply);
            ssh2_dispatch(f.c.get(), rp.get());
            ASSERT_EQ(f.ctx.fatal.size(), 1u) << t.kex << " " << q_s.size();
            // All three values give the same message, so the reason is not told apart.
            EXPECT_EQ(f.ctx.fatal[0], std::string(t.display) + " value from server is not acceptable");
        }
    }
}

TEST(Kex, Curve25519RefusesBadServerValues) {
    const std::string zero(32, '\0');
    // X25519 values are little-endian, so this is the number 1. Like 0 it is a point of small
    // order and leads to an all-zero secret.
    const std::string one = std::string(1, '\1') + std::string(31, '\0');
    // The first two have the right length and fail by their value, the last two by their length
    // alone.
    for (const std::string& q_s : {zero, one, std::string(31, 'x'), std::string()}) {
        conn_fixture f;
        EXPECT_EQ(ecdh_init(f, "curve25519-sha256@libssh.org").size(), 32u);
        EXPECT_TRUE(f.ctx.has_event("Doing Curve25519 key exchange with hash SHA-256"));
        ecdh_reply(f, q_s);
        ASSERT_EQ(f.ctx.fatal.size(), 1u) << q_s.size();
        EXPECT_EQ(f.ctx.fatal[0], "Curve25519 value from server is not acceptable");
    }
}

// ecdh-sha2-nistp*: the init carries an uncompressed point of the curve; a
// reply whose point is not one (off the curve, compressed, infinity, cut
// short, coordinates above p) ends the exchange before the host key or the
// signature is looked at.
TEST(Kex, NistCurvesRefuseBadServerPoints) {
    struct { const char* kex; const kv::ec_curve* curve; const char* message; } cases[] = {
        {"ecdh-sha2-nistp256", &kv::ec_p256, "NIST P-256 value from server is not acceptable"},
        {"ecdh-sha2-nistp384", &kv::ec_p384, "NIST P-384 value from server is not acceptable"},
        {"ecdh-sha2-nistp521", &kv::ec_p521, "NIST P-521 value from server is not acceptable"},
    };
    for (auto& t : cases) {
        const kv::ec_curve* c = t.curve;
        // With the big-endian secret 1 the public point is the curve's generator, a valid point
        // from which the bad ones are made.
        std::string one(c->bytes, '\0'), g(c->point_bytes, '\0');
        one.back() = 1;
        ASSERT_TRUE(c->public_point(reinterpret_cast<uint8_t*>(g.data()), reinterpret_cast<const uint8_t*>(one.data())));
        // The compressed form is 0x02 and the x coordinate, 33 bytes on P-256 where the
        // uncompressed form takes 65.
        std::string off_curve = g, compressed = "\x02" + g.substr(1, c->bytes), high(c->point_bytes, '\xff');
        // Changes the lowest bit of y and leaves the length and the leading byte right, so just
        // the curve equation can catch it.
        off_curve.back() ^= 1;
        // 4 marks an uncompressed point. With that and the full length in order, the coordinates
        // of all 0xff bytes are what is wrong.
        high[0] = 4;
        // The single zero byte is the standard encoding of the point at infinity.
        for (const std::string& q_s : {off_curve, compressed, std::string(1, '\0'), g.substr(0, g.size() - 1), high}) {
            conn_fixture f;
            std::string q_c = ecdh_init(f, t.kex);
            EXPECT_TRUE(c->valid_point(reinterpret_cast<const uint8_t*>(q_c.data()), q_c.size())) << t.kex;
            ecdh_reply(f, q_s);
            ASSERT_EQ(f.ctx.fatal.size(), 1u) << t.kex << " " << q_s.size();
            EXPECT_EQ(f.ctx.fatal[0], t.message);
        }
    }
}

TEST(Kex, PacketsOfTheLayersWaitForOurNewKeys) {
    conn_fixture f;
    start(f);
    ASSERT_TRUE(f.c->tp->queueing);
    pkt_builder b(SSH2_MSG_IGNORE);
    b.put_string("later");
    // The exchange has begun but our NEWKEYS is not out, so the packet has to land in the queue
    // and not on the wire.
    ssh2_send(f.c.get(), b.take());
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.c->tp->queue.size(), 1u);
}

}  // namespace

namespace {

// The timer acts once the time reaches next_rekey: at 999 nothing happens, at 1000 the client
// sends a KEXINIT. For a server with the rekey bug it logs the reason, sends nothing and sets
// another timer.
TEST(Rekey, TimerStartsAnExchangeUnlessTheServerHasTheBug) {
    for (bool bug : {false, true}) {
        conn_fixture f;
        f.attach_socket();
        // No handshake runs here. These fields put the connection where a finished first exchange
        // and login would leave it; the idle stage matters because a new exchange can start just
        // when none is running.
        f.version_seen = true;
        ssh2_install_dispatch(f.c.get());
        f.c->tp->first_kex_done = true;
        f.c->tp->kex = kex_stage::idle;
        f.c->state = SSH_STATE_SESSION;
        if (bug) f.c->tp->remote_bugs |= BUG_SSH2_REKEY;
        f.c->tp->next_rekey = 1000;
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
            EXPECT_TRUE(f.c->tp->queueing);
        }
    }
}

}  // namespace
