// SSH-2 transport: algorithm negotiation, Diffie-Hellman (fixed groups and
// group exchange, RFC 4253 and RFC 4419), the host key check, key derivation
// and re-keying. Resumable: c->tp->kex holds the resume point.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/bignum.h"
#include "crypto/cipher.h"
#include "crypto/compress.h"
#include "crypto/cpu_accel.h"
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/mac.h"
#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"
#include "crypto/random_pool.h"
#include "ssh/crypto_glue.h"
#include "ssh/host_trust.h"
#include "ssh/hostkeys.h"
#include "ssh/ssh.h"
#include "ssh/frontend.h"
#include "ssh/transport.h"

namespace {

using kv::bignum;

// Codes of the two families added after group exchange.
constexpr int32_t KEX_DHGROUP16_SHA512 = 4;
constexpr int32_t KEX_DHGROUP14_SHA256 = 5;
// Group exchange request bounds (RFC 4419).
constexpr uint32_t gex_min_bits = 1024, gex_max_bits = 8192;

// OpenSSH 9's client order: the curves before RSA and DSA.
const kv::pubkey_alg* const hostkey_prefs[] = {&kv::ssh_ed25519,        &kv::ssh_ecdsa_nistp256, &kv::ssh_ecdsa_nistp384,
                                               &kv::ssh_ecdsa_nistp521, &kv::ssh_rsa_sha2_512,  &kv::ssh_rsa_sha2_256,
                                               &kv::ssh_rsa,            &kv::ssh_dss};

// Key types already stored for this host and port (in our store or the
// OpenSSH known_hosts files) come first, in their own order, so a server
// that also has a newer key type goes on proving the key the user accepted
// rather than asking about a new one.
void build_hostkey_prefs(ssh_conn* c) {
    std::vector<std::string> theirs = ssh_openssh_known_key_types(c);
    auto stored = [&](const kv::pubkey_alg* h) {
        return known_host_has_entry(c->host.c_str(), c->port, h->keytype) ||
               std::find(theirs.begin(), theirs.end(), h->blob_name) != theirs.end();
    };
    c->tp->hostkey_prefs.clear();
    // Two passes keep the table's order within each half: if stored() holds for nistp256 alone,
    // the result is nistp256, ed25519, nistp384, nistp521 and then the RSA and DSA entries.
    for (bool known : {true, false})
        for (auto* h : hostkey_prefs)
            if (stored(h) == known) c->tp->hostkey_prefs.push_back(h);
}

// Strict key exchange markers in the kex lists (never chosen as algorithms).
constexpr const char* kex_strict_client = "kex-strict-c-v00@openssh.com";
constexpr const char* kex_strict_server = "kex-strict-s-v00@openssh.com";

// Without a comma find gives npos, so substr takes the whole list; for "a,b" only "a" matches.
bool first_in_commasep(std::string_view name, std::string_view list) {
    return list.substr(0, list.find(',')) == name;
}

// Exchanges newer than the settings' codes, offered ahead of all of them in
// the order of OpenSSH 9's client.
// ML-KEM follows sntrup761: no server here speaks it, so our ML-KEM has met
// no other implementation yet, and every server that offers it offers
// sntrup761 too.
const kv::kex_family* const leading_kex[] = {&kv::ssh_sntrup761x25519, &kv::ssh_mlkem768x25519,
                                             &kv::ssh_curve25519, &kv::ssh_ecdh_nist};

// Rebuilds the preference lists from the settings, the stored host keys and the server's known
// bugs. send_kexinit calls it for every exchange, and negotiate later picks from the same lists,
// so they must not change between the two.
void build_prefs(ssh_conn* c) {
    c->tp->kex_prefs.assign(std::begin(leading_kex), std::end(leading_kex));
    bool extra_named = false;
    // If the settings name either newer group, the newer groups appear only where the settings put
    // them; otherwise group exchange brings both along. An order of DHGEX, GROUP14, GROUP1 gives
    // gex, group16, group14-sha256, group14, group1 after the leading families.
    for (int32_t k : c->cfg.kex_order)
        if (k == KEX_DHGROUP16_SHA512 || k == KEX_DHGROUP14_SHA256) extra_named = true;
    for (int32_t k : c->cfg.kex_order) {
        switch (k) {
        case KEX_DHGEX:
            c->tp->kex_prefs.push_back(&kv::ssh_diffiehellman_gex);
            // Current servers want these ahead of the SHA-1 groups.
            if (!extra_named) {
                c->tp->kex_prefs.push_back(&kv::ssh_diffiehellman_group16_sha512_family);
                c->tp->kex_prefs.push_back(&kv::ssh_diffiehellman_group14_sha256_family);
            }
            break;
        case KEX_DHGROUP16_SHA512: c->tp->kex_prefs.push_back(&kv::ssh_diffiehellman_group16_sha512_family); break;
        case KEX_DHGROUP14_SHA256: c->tp->kex_prefs.push_back(&kv::ssh_diffiehellman_group14_sha256_family); break;
        case KEX_DHGROUP14: c->tp->kex_prefs.push_back(&kv::ssh_diffiehellman_group14); break;
        case KEX_DHGROUP1: c->tp->kex_prefs.push_back(&kv::ssh_diffiehellman_group1); break;
        default: break;
        }
    }
    c->tp->cipher_prefs.clear();
    // Today's ciphers lead (in OpenSSH's client's order but for AES-GCM), then the families.
    auto add_cipher = [c](const kv::cipher_alg* a) {
        // A cipher already listed keeps its earlier, higher place, so KEXINIT names each one once.
        if (std::find(c->tp->cipher_prefs.begin(), c->tp->cipher_prefs.end(), a) == c->tp->cipher_prefs.end())
            c->tp->cipher_prefs.push_back(a);
    };
    if (std::find(std::begin(c->cfg.cipher_order), std::end(c->cfg.cipher_order), CIPHER_AES) !=
        std::end(c->cfg.cipher_order)) {
        // With AES and carry-less multiply in hardware AES-GCM costs both
        // ends far less than ChaCha20-Poly1305 (the server most: a bulk
        // transfer is bound by its one connection process), so it leads.
        kv::crypto_accel accel = kv::crypto_accel_active();
        if (accel.aes && accel.clmul) {
            add_cipher(&kv::ssh_aes128_gcm);
            add_cipher(&kv::ssh_aes256_gcm);
        }
        for (int i = 0; i < kv::ssh2_modern.count; i++) add_cipher(kv::ssh2_modern.list[i]);
    }
    for (int32_t k : c->cfg.cipher_order) {
        const kv::cipher_family* f = nullptr;
        switch (k) {
        case CIPHER_AES: f = &kv::ssh2_aes; break;
        case CIPHER_BLOWFISH: f = &kv::ssh2_blowfish; break;
        case CIPHER_3DES: f = &kv::ssh2_3des; break;
        case CIPHER_DES: f = c->cfg.allow_single_des ? &kv::ssh2_des : nullptr; break;
        case CIPHER_ARCFOUR: f = &kv::ssh2_arcfour; break;
        default: break;
        }
        if (f)
            for (int i = 0; i < f->count; i++) add_cipher(f->list[i]);
    }
    c->tp->mac_prefs.clear();
    // Against a server with the HMAC bug only the buggy variants are offered, as the correct ones
    // would not match what it computes.
    if (c->tp->remote_bugs & BUG_SSH2_HMAC) {
        c->tp->mac_prefs.assign(kv::ssh2_buggymacs.begin(), kv::ssh2_buggymacs.end());
    } else {
        c->tp->mac_prefs.assign(kv::ssh2_modern_macs.begin(), kv::ssh2_modern_macs.end());
        c->tp->mac_prefs.insert(c->tp->mac_prefs.end(), kv::ssh2_macs.begin(), kv::ssh2_macs.end());
    }
    c->tp->preferred_comp = c->cfg.compression ? &kv::ssh_zlib : nullptr;
    build_hostkey_prefs(c);
}

std::string join_names(const std::vector<const char*>& names) {
    std::string s;
    for (const char* n : names) {
        if (!s.empty()) s += ',';
        s += n;
    }
    return s;
}

// Compression is offered as "zlib@openssh.com", "zlib" and "none"; null
// stands for "none". The preferred ones lead.
const char* comp_name(const kv::comp_alg* a) { return a ? a->name : "none"; }

// All three are offered in either case, so a server that insists on compression or refuses it can
// still be met; only the order differs, and with it negotiate's choice.
std::array<const kv::comp_alg*, 3> comp_order(const ssh_conn* c) {
    if (c->tp->preferred_comp) return {&kv::ssh_zlib_openssh, &kv::ssh_zlib, nullptr};
    return {nullptr, &kv::ssh_zlib_openssh, &kv::ssh_zlib};
}

// Offers our algorithms and starts an exchange, first or repeated. The payload is kept because
// negotiate must put its exact bytes into the exchange hash.
void send_kexinit(ssh_conn* c) {
    build_prefs(c);
    pkt_builder b(SSH2_MSG_KEXINIT);
    uint8_t cookie[16];
    for (auto& x : cookie) x = ssh_random_byte(c);
    b.put_data(cookie, 16);
    std::vector<const char*> names;
    for (auto* f : c->tp->kex_prefs)
        for (int i = 0; i < f->count; i++) names.push_back(f->list[i]->name);
    names.push_back("ext-info-c");  // RFC 8308 marker, never chosen
    names.push_back(kex_strict_client);  // strict key exchange, never chosen
    b.put_string(join_names(names));
    names.clear();
    for (auto* h : c->tp->hostkey_prefs) names.push_back(h->name);
    b.put_string(join_names(names));
    names.clear();
    for (auto* ci : c->tp->cipher_prefs) names.push_back(ci->name);
    std::string ciphers = join_names(names);
    b.put_string(ciphers);
    b.put_string(ciphers);
    names.clear();
    for (auto* m : c->tp->mac_prefs) names.push_back(m->name);
    std::string macs = join_names(names);
    b.put_string(macs);
    b.put_string(macs);
    std::string comps;
    for (const kv::comp_alg* a : comp_order(c)) comps += std::string(comps.empty() ? "" : ",") + comp_name(a);
    b.put_string(comps);
    b.put_string(comps);
    b.put_string("");
    b.put_string("");
    b.put_bool(false);
    b.put_uint32(0);
    std::span<const uint8_t> payload = b.payload();
    c->tp->client_kexinit.assign(payload.begin(), payload.end());
    // From here ordinary packets are held back until handle_reply has installed the new outgoing
    // keys; the exchange's own messages go by ssh2_send_now instead.
    c->tp->queueing = true;
    c->tp->kex_in_progress = true;
    ssh2_send_now(c, b.take());
    c->tp->kex = kex_stage::wait_kexinit;
}

// Strict key exchange (OpenSSH's answer to prefix truncation): agreed in the
// first exchange when both sides name it; the server's KEXINIT must then have
// been its first packet. From then on the sequence numbers restart at each
// NEWKEYS and the first exchange tolerates no other message (ssh2_dispatch).

bool check_strict_kex(ssh_conn* c, const ssh_packet* pkt, std::string_view server_kex) {
    c->tp->strict_kex = ssh_in_namelist(kex_strict_server, server_kex);
    if (!c->tp->strict_kex) return true;
    ssh_logevent(c, "Using strict key exchange");
    if (pkt->sequence != 0) {
        bombout(c, "Strict key exchange violation: the server's KEXINIT was not its first packet");
        return false;
    }
    return true;
}

std::string shown(std::string_view list, bool present) {
    return present ? std::string(list) : std::string("(null)");
}

// Picks every algorithm from the server's KEXINIT; false after a fatal error.
bool negotiate(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    bool ok_cookie = r.skip(16);
    std::string_view kexlist, hklist, cs_ciph, sc_ciph, cs_mac, sc_mac, cs_comp, sc_comp, lang;
    bool ok_kex = r.get_string(kexlist), ok_hk = r.get_string(hklist);
    bool ok_csc = r.get_string(cs_ciph), ok_scc = r.get_string(sc_ciph);
    bool ok_csm = r.get_string(cs_mac), ok_scm = r.get_string(sc_mac);
    bool ok_csz = r.get_string(cs_comp), ok_scz = r.get_string(sc_comp);
    bool follows = false;
    bool ok_tail = ok_cookie && r.get_string(lang) && r.get_string(lang) && r.get_bool(follows);
    // Missing name lists show as "(null)" in the refusals below.
    if (!ok_tail && ok_kex && ok_hk && ok_csc && ok_scc && ok_csm && ok_scm && ok_csz && ok_scz) {
        bombout(c, "Server's KEXINIT packet is incomplete");
        return false;
    }
    if (!c->tp->first_kex_done && !check_strict_kex(c, pkt, kexlist)) return false;

    // The outer loop walks our families and the inner one their names; the first one found
    // anywhere in the server's list wins. Clearing kex_alg first matters on a re-exchange, when it
    // still names the previous choice and would end the search at once.
    c->tp->kex_alg = nullptr;
    for (auto* f : c->tp->kex_prefs) {
        for (int i = 0; i < f->count && !c->tp->kex_alg; i++)
            if (ssh_in_namelist(f->list[i]->name, kexlist)) c->tp->kex_alg = f->list[i];
        if (c->tp->kex_alg) break;
    }
    if (!c->tp->kex_alg) {
        bombout(c, "Couldn't agree a key exchange algorithm (available: %s)", shown(kexlist, ok_kex).c_str());
        return false;
    }
    // A guess is right only if both sides put the same name first, not merely if they agree: with
    // ours "b,a" and theirs "a,b" the choice is b, yet the server guessed a.
    bool guess_ok = first_in_commasep(c->tp->kex_prefs[0]->list[0]->name, kexlist);

    c->tp->hostkey_alg = nullptr;
    for (auto* h : c->tp->hostkey_prefs)
        if (ssh_in_namelist(h->name, hklist)) { c->tp->hostkey_alg = h; break; }
    if (!c->tp->hostkey_alg) {
        bombout(c, "Couldn't agree a host key algorithm (available: %s)", shown(hklist, ok_hk).c_str());
        return false;
    }
    guess_ok = guess_ok && first_in_commasep(c->tp->hostkey_prefs[0]->name, hklist);

    auto pick_cipher = [&](std::string_view list) -> const kv::cipher_alg* {
        for (auto* ci : c->tp->cipher_prefs)
            if (ssh_in_namelist(ci->name, list)) return ci;
        return nullptr;
    };
    c->tp->cs_cipher = pick_cipher(cs_ciph);
    if (!c->tp->cs_cipher) {
        bombout(c, "Couldn't agree a client-to-server cipher (available: %s)", shown(cs_ciph, ok_csc).c_str());
        return false;
    }
    c->tp->sc_cipher = pick_cipher(sc_ciph);
    if (!c->tp->sc_cipher) {
        bombout(c, "Couldn't agree a server-to-client cipher (available: %s)", shown(sc_ciph, ok_scc).c_str());
        return false;
    }
    auto pick_mac = [&](std::string_view list) -> const kv::mac_alg* {
        for (auto* m : c->tp->mac_prefs)
            if (ssh_in_namelist(m->name, list)) return m;
        return nullptr;
    };
    // An AEAD cipher brings its own MAC: that direction's MAC list is ignored.
    bool cs_aead = c->tp->cs_cipher->flags & kv::SSH_CIPHER_AEAD, sc_aead = c->tp->sc_cipher->flags & kv::SSH_CIPHER_AEAD;
    // Null here means either that the cipher supplies the MAC or that none matched; the test below
    // tells the two apart by the AEAD flags.
    c->tp->cs_mac = cs_aead ? nullptr : pick_mac(cs_mac);
    c->tp->sc_mac = sc_aead ? nullptr : pick_mac(sc_mac);
    if ((!c->tp->cs_mac && !cs_aead) || (!c->tp->sc_mac && !sc_aead)) {
        // The client-to-server side is the one reported if it failed, even when both did.
        bombout(c, "Couldn't agree a %s MAC algorithm (available: %s)",
                c->tp->cs_mac || cs_aead ? "server-to-client" : "client-to-server",
                c->tp->cs_mac || cs_aead ? shown(sc_mac, ok_scm).c_str() : shown(cs_mac, ok_csm).c_str());
        return false;
    }
    // The result goes through out because null is a valid choice, "none"; the return value alone
    // says whether a name matched.
    auto pick_comp = [&](std::string_view list, const kv::comp_alg*& out) {
        for (const kv::comp_alg* a : comp_order(c))
            if (ssh_in_namelist(comp_name(a), list)) { out = a; return true; }
        return false;
    };
    if (!pick_comp(cs_comp, c->tp->cs_comp)) {
        bombout(c, "Couldn't agree a client-to-server compression algorithm (available: %s)",
                shown(cs_comp, ok_csz).c_str());
        return false;
    }
    if (!pick_comp(sc_comp, c->tp->sc_comp)) {
        bombout(c, "Couldn't agree a server-to-client compression algorithm (available: %s)",
                shown(sc_comp, ok_scz).c_str());
        return false;
    }
    // Set only if the server sent a guessed packet and the guess was wrong; after a right guess
    // the packet is read as the normal next message.
    c->tp->ignore_next = follows && !guess_ok;

    // The hash input must be in this exact order on both sides: client version, server version,
    // client KEXINIT, server KEXINIT. dh_reply or ecdh_reply appends the rest, and hash_exchange
    // digests it.
    c->tp->exhash.clear();
    c->tp->exhash.put_string(c->tp->client_version);
    c->tp->exhash.put_string(c->tp->server_version);
    c->tp->exhash.put_string(c->tp->client_kexinit.data(), c->tp->client_kexinit.size());
    c->tp->client_kexinit.clear();
    c->tp->exhash.put_string(pkt->payload());
    return true;
}

void hash_digest(const kv::hash_alg* h, const uint8_t* data, size_t len, uint8_t* out) {
    void* ctx = h->start();
    h->update(ctx, data, len);
    h->final(ctx, out);
}

// Prepares the agreed method and records which message types to send and expect. For ECDH and
// fixed groups the stage becomes wait_reply, which tells handle_kexinit that the init message can
// go out now; group exchange must first ask for a group.
void start_dh(ssh_conn* c) {
    const kv::hash_alg* h = c->tp->kex_alg->hash;
    // The exchange should be as strong as the longer cipher key but cannot give more than the hash
    // does: a 256-bit key with a 20-byte hash gives 160.
    int nbits = std::max(c->tp->cs_cipher->keylen, c->tp->sc_cipher->keylen);
    if (nbits > 8 * h->hlen) nbits = 8 * h->hlen;
    c->tp->nbits = nbits;
    if (c->tp->kex_alg->ecdh) {
        c->tp->kex_init_msg = SSH2_MSG_KEX_ECDH_INIT;
        c->tp->kex_reply_msg = SSH2_MSG_KEX_ECDH_REPLY;
        c->tp->kex = kex_stage::wait_reply;
        return;
    }
    if (c->tp->kex_alg->prime) {
        ssh_logevent(c, "Using Diffie-Hellman with standard group \"%s\"", c->tp->kex_alg->group_name);
        c->tp->dh = kv::dh_new_standard_group(c->tp->kex_alg);
        c->tp->kex_init_msg = SSH2_MSG_KEXDH_INIT;
        c->tp->kex_reply_msg = SSH2_MSG_KEXDH_REPLY;
        c->tp->kex = kex_stage::wait_reply;
        return;
    }
    ssh_logevent(c, "Doing Diffie-Hellman group exchange");
    // Each further 64 bits doubles the group size: 128 gives 512 << 1 = 1024, 160 gives 512 << 2 =
    // 2048 and 256 gives 512 << 3 = 4096. 64 or fewer give 512, which the next line raises to
    // 1024.
    c->tp->pbits = 512 << ((nbits - 1) / 64);
    if (uint32_t(c->tp->pbits) < gex_min_bits) c->tp->pbits = int(gex_min_bits);
    pkt_builder b(SSH2_MSG_KEX_DH_GEX_REQUEST);
    b.put_uint32(gex_min_bits);
    b.put_uint32(uint32_t(c->tp->pbits));
    b.put_uint32(gex_max_bits);
    ssh2_send_now(c, b.take());
    c->tp->kex_init_msg = SSH2_MSG_KEX_DH_GEX_INIT;
    c->tp->kex_reply_msg = SSH2_MSG_KEX_DH_GEX_REPLY;
    c->tp->kex = kex_stage::wait_group;
}

// SSH_MSG_KEX_ECDH_INIT with a fresh key's public value.
void send_ecdh_init(ssh_conn* c) {
    const kv::ecdh_alg* e = c->tp->kex_alg->ecdh;
    ssh_logevent(c, "Doing %s key exchange with hash %s", e->display_name, c->tp->kex_alg->hash->display_name);
    c->tp->ecdh_key = e->new_key(c->pool);
    if (!c->tp->ecdh_key) {
        bombout(c, "Out of memory during key exchange");
        return;
    }
    pkt_builder b(c->tp->kex_init_msg);
    b.put_string(e->public_value(c->tp->ecdh_key));
    ssh2_send_now(c, b.take());
    c->tp->kex = kex_stage::wait_reply;
}

void send_dh_init(ssh_conn* c) {
    if (c->tp->kex_alg->ecdh) {
        send_ecdh_init(c);
        return;
    }
    if (!c->tp->dh) {
        bombout(c, "Out of memory during key exchange");
        return;
    }
    ssh_logevent(c, "Doing Diffie-Hellman key exchange with hash %s", c->tp->kex_alg->hash->display_name);
    kv::const_bignum e = kv::dh_make_public(c->pool, c->tp->dh, 2 * c->tp->nbits);
    if (!e) {
        bombout(c, "Out of memory during key exchange");
        return;
    }
    pkt_builder b(c->tp->kex_init_msg);
    kv::bn_put_mpint(b.w, e);
    ssh2_send_now(c, b.take());
    c->tp->kex = kex_stage::wait_reply;
}

// Group exchange's extra step: p and g arrive from the server and must pass dh_group_acceptable
// before any value is computed with them. On true the caller goes on with send_dh_init; on false
// the connection has been ended.
bool handle_group(ssh_conn* c, ssh_packet* pkt) {
    if (pkt->type != SSH2_MSG_KEX_DH_GEX_GROUP) {
        bombout(c, "expected key exchange group packet from server");
        return false;
    }
    kv::wire_reader r = pkt->reader();
    kv::bn_ptr p, g;
    if (!kv::bn_get_mpint(r, p) || !kv::bn_get_mpint(r, g)) {
        bombout(c, "unable to read mp-ints from incoming group packet");
        return false;
    }
    if (!kv::dh_group_acceptable(p.get(), g.get())) {
        bombout(c, "Diffie-Hellman group from server is not acceptable (%zu bits)", kv::bn_bit_count(p.get()));
        return false;
    }
    c->tp->dh = kv::dh_new_group_from_server(p.get(), g.get());
    return true;
}

// Turns the collected exhash into the digest that the host key signs and derive_key mixes into
// each key. It must run after dh_reply or ecdh_reply has added the shared secret.
void hash_exchange(ssh_conn* c) {
    const kv::hash_alg* h = c->tp->kex_alg->hash;
    c->tp->exchange_hash_len = size_t(h->hlen);
    hash_digest(h, c->tp->exhash.data(), c->tp->exhash.size(), c->tp->exchange_hash);
    c->tp->exhash.clear();
}

// Key material for one letter (RFC 4253 section 7.2), as many blocks as out needs.
void derive_key(ssh_conn* c, char letter, uint8_t* out, size_t need) {
    // The first block is HASH(K, H, letter, session id) and each later one HASH(K, H, all blocks
    // so far). For 128 bytes a 32-byte hash takes 4 blocks; a 20-byte hash takes 7, giving 140
    // bytes of which the first 128 are copied.
    const kv::hash_alg* h = c->tp->kex_alg->hash;
    size_t hlen = size_t(h->hlen);
    kv::wire_writer kpart;
    // kex_K is already in its encoded form, so it goes in raw. Servers with the key derivation bug
    // leave K out, and the keys match only if we do too.
    if (!(c->tp->remote_bugs & BUG_SSH2_DERIVEKEY)) kpart.put_bytes(c->tp->kex_K.data(), c->tp->kex_K.size());
    kv::secret_bytes material;
    kv::wire_writer in;
    in.put_bytes(kpart.bytes());
    in.put_bytes(c->tp->exchange_hash, c->tp->exchange_hash_len);
    in.put_u8(uint8_t(letter));
    in.put_bytes(c->tp->session_id, c->tp->session_id_len);
    uint8_t block[64];
    while (material.size() < need) {
        hash_digest(h, in.data(), in.size(), block);
        material.insert(material.end(), block, block + hlen);
        in.clear();
        in.put_bytes(kpart.bytes());
        in.put_bytes(c->tp->exchange_hash, c->tp->exchange_hash_len);
        in.put_bytes(material.data(), material.size());
    }
    kv::smemclr(block, sizeof block);
    memcpy(out, material.data(), need);
}

constexpr size_t key_material = 128;  // more than any key, IV or MAC key needs

// Replaces one direction's cipher, MAC and compression state with a fresh set. It derives from
// exchange_hash, session_id and kex_K, so it must run after session_id is set and before free_dh.
void install(ssh_conn* c, ssh_direction& d, const kv::cipher_alg* ci, const kv::mac_alg* mac,
             const kv::comp_alg* comp, char key_letter, char iv_letter, char mac_letter, bool outgoing) {
    if (outgoing) ssh2_retire_outgoing(c);
    else ssh_direction_free(d);
    uint8_t key[key_material], iv[key_material], mkey[key_material];
    derive_key(c, key_letter, key, sizeof key);
    derive_key(c, iv_letter, iv, sizeof iv);
    derive_key(c, mac_letter, mkey, sizeof mkey);
    ssh_direction_setup(d, ci, mac, comp, key, iv, mkey, outgoing, comp && comp->delayed && !c->tp->authenticated);
    kv::smemclr(key, sizeof key);
    kv::smemclr(iv, sizeof iv);
    kv::smemclr(mkey, sizeof mkey);
    const char* dir = outgoing ? "client->server" : "server->client";
    ssh_logevent(c, "Initialised %.200s %s encryption", ci->display_name, dir);
    if (mac) ssh_logevent(c, "Initialised %.200s %s MAC algorithm", mac->display_name, dir);
    if (comp && comp->display_name)
        ssh_logevent(c, "Initialised %s %s", comp->display_name, outgoing ? "compression" : "decompression");
}

void free_dh(ssh_conn* c) {
    kv::dh_free(c->tp->dh);
    c->tp->dh = nullptr;
    // A key exists only from the init message to NEWKEYS, while kex_alg
    // still names the exchange that made it.
    if (c->tp->ecdh_key) c->tp->kex_alg->ecdh->free_key(c->tp->ecdh_key);
    c->tp->ecdh_key = nullptr;
    c->tp->kex_K.clear();
}

// Diffie-Hellman's part of the reply: f, K, and e, f, K into the hash.
bool dh_reply(ssh_conn* c, kv::wire_reader& r, std::span<const uint8_t> hostkey, std::span<const uint8_t>& sig) {
    kv::bn_ptr f;
    bool have_f = kv::bn_get_mpint(r, f);
    if (!have_f || !r.get_string(sig)) {
        bombout(c, "unable to parse key exchange reply packet");
        return false;
    }
    kv::bn_ptr K(kv::dh_shared_secret(c->tp->dh, f.get()));
    if (!K) {
        bombout(c, "Diffie-Hellman value from server is out of range");
        return false;
    }
    // K is encoded once as an mpint, and the same bytes serve the exchange hash here and
    // derive_key later.
    kv::wire_writer kw;
    kv::bn_put_mpint(kw, K.get());
    c->tp->kex_K = std::move(kw.buffer());
    c->tp->exhash.put_string(hostkey);
    // Group exchange has no fixed prime, so RFC 4419 binds the request's three sizes and the
    // server's p and g into the hash. The sizes must equal what start_dh sent, hence the same
    // constants and pbits.
    if (!c->tp->kex_alg->prime) {
        c->tp->exhash.put_u32(gex_min_bits);
        c->tp->exhash.put_u32(uint32_t(c->tp->pbits));
        c->tp->exhash.put_u32(gex_max_bits);
        kv::bn_put_mpint(c->tp->exhash, c->tp->dh->p);
        kv::bn_put_mpint(c->tp->exhash, c->tp->dh->g);
    }
    kv::bn_put_mpint(c->tp->exhash, c->tp->dh->e);
    kv::bn_put_mpint(c->tp->exhash, f.get());
    c->tp->exhash.put_bytes(c->tp->kex_K.data(), c->tp->kex_K.size());
    return true;
}

// The ECDH form: string Q_S, K from it, and Q_C, Q_S, K into the hash.
bool ecdh_reply(ssh_conn* c, kv::wire_reader& r, std::span<const uint8_t> hostkey, std::span<const uint8_t>& sig) {
    std::span<const uint8_t> q_s;
    bool have_q = r.get_string(q_s);
    if (!r.get_string(sig) || !have_q) {
        bombout(c, "unable to parse key exchange reply packet");
        return false;
    }
    const kv::ecdh_alg* e = c->tp->kex_alg->ecdh;
    // kex_K must be filled here in its encoded form, since both the hash below and derive_key take
    // its bytes as they are.
    if (!e->shared_secret(c->tp->ecdh_key, q_s.data(), q_s.size(), c->tp->kex_K)) {
        bombout(c, "%s value from server is not acceptable", e->display_name);
        return false;
    }
    c->tp->exhash.put_string(hostkey);
    c->tp->exhash.put_string(e->public_value(c->tp->ecdh_key));
    c->tp->exhash.put_string(q_s);
    c->tp->exhash.put_bytes(c->tp->kex_K.data(), c->tp->kex_K.size());
    return true;
}

// The reply: K_S, the server's value, signature; the host key check. False
// when ended.
bool handle_reply(ssh_conn* c, ssh_packet* pkt) {
    // Reads the host key and the server's value, computes the exchange hash, checks the signature
    // over it, then asks whether the host key is accepted. NEWKEYS is sent only after all of these
    // have passed; each failure ends the connection before any new key is installed.
    if (pkt->type != c->tp->kex_reply_msg) {
        bombout(c, "expected key exchange reply packet from server");
        return false;
    }
    kv::wire_reader r = pkt->reader();
    std::span<const uint8_t> hostkey, sig;
    if (!r.get_string(hostkey)) {
        bombout(c, "unable to parse key exchange reply packet");
        return false;
    }
    if (!(c->tp->kex_alg->ecdh ? ecdh_reply(c, r, hostkey, sig) : dh_reply(c, r, hostkey, sig))) return false;
    hash_exchange(c);

    const kv::pubkey_alg* alg = c->tp->hostkey_alg;
    void* key = alg->new_key(hostkey.data(), hostkey.size());
    // A valid signature over the hash shows that the server holds the private key and saw the same
    // negotiation; only then is it worth asking about the key.
    if (!key || !alg->verify_signature(key, sig.data(), sig.size(), c->tp->exchange_hash, c->tp->exchange_hash_len)) {
        if (key) alg->free_key(key);
        bombout(c, "Server's host key did not match the signature supplied");
        return false;
    }
    std::string text = alg->format_key(key);
    std::string fp = alg->fingerprint(key);
    std::string sha256_fp = kv::pk_sha256_fingerprint(alg, hostkey);
    alg->free_key(key);
    // The question shows OpenSSH's SHA-256 form above the MD5 one.
    std::string both = sha256_fp + "\r\n" + fp;
    ssh_freeze(c, true);
    int ok = ssh_verify_host_key(c, hostkey, alg->keytype, text.c_str(), both.c_str());
    ssh_freeze(c, false);
    if (!ok) {
        known_host_refused(c->frontend, c->host.c_str(), c->port, alg->keytype, text.c_str(), hostkey.data(),
                           hostkey.size());
        ssh_terminate(c, "User aborted at host key verification", nullptr, 0, true);
        return false;
    }
    // The first exchange hash becomes the session id for the connection's whole life; re-exchanges
    // make a new exchange_hash but leave this one. It must be set before install, whose derive_key
    // reads it.
    if (c->tp->session_id_len == 0) {
        ssh_logevent(c, "Host key fingerprint is:");
        ssh_logevent(c, "%s", sha256_fp.c_str());
        ssh_logevent(c, "%s", fp.c_str());
        memcpy(c->tp->session_id, c->tp->exchange_hash, c->tp->exchange_hash_len);
        c->tp->session_id_len = c->tp->exchange_hash_len;
    }
    // Our NEWKEYS, then the new outgoing keys and the packets held back.
    ssh2_send_now(c, pkt_builder(SSH2_MSG_NEWKEYS).take());
    // Reset after NEWKEYS has gone out, so the first packet under the new keys is number 0;
    // without strict mode the count runs on.
    if (c->tp->strict_kex) c->tp->out_seq = 0;
    c->tp->bytes_sent = 0;
    // RFC 4253 gives client-to-server the letters C for the key, A for the IV and E for the MAC
    // key; handle_newkeys uses D, B and F.
    install(c, c->tp->out, c->tp->cs_cipher, c->tp->cs_mac, c->tp->cs_comp, 'C', 'A', 'E', true);
    c->tp->queueing = false;
    ssh2_pkt_queuesend(c);
    c->tp->kex = kex_stage::wait_newkeys;
    return true;
}

// next_rekey remembers the due time that ssh2_rekey_timer compares against; 60 minutes gives 60 *
// 60000 = 3,600,000 ms. Zero or less turns timed re-exchange off.
void schedule_rekey(ssh_conn* c) {
    if (c->cfg.rekey_minutes <= 0) return;
    c->tp->next_rekey = c->frontend->timer_schedule(c->cfg.rekey_minutes * 60000, ssh2_rekey_timer, c);
}

// The server's packets stay under the old keys until its NEWKEYS, so the incoming side is switched
// here and not in handle_reply. install comes before free_dh, which clears the kex_K it derives
// from.
void handle_newkeys(ssh_conn* c, ssh_packet* pkt) {
    if (pkt->type != SSH2_MSG_NEWKEYS) {
        bombout(c, "expected new-keys packet from server");
        return;
    }
    c->tp->bytes_received = 0;
    if (c->tp->strict_kex) c->tp->in_seq = 0;
    install(c, c->tp->in, c->tp->sc_cipher, c->tp->sc_mac, c->tp->sc_comp, 'D', 'B', 'F', false);
    free_dh(c);
    c->tp->kex_in_progress = false;
    schedule_rekey(c);
    c->tp->kex = kex_stage::idle;
    c->tp->first_kex_done = true;
}

void handle_kexinit(ssh_conn* c, ssh_packet* pkt) {
    if (pkt->type != SSH2_MSG_KEXINIT) {
        bombout(c, "expected key exchange packet from server");
        return;
    }
    if (!negotiate(c, pkt)) return;
    start_dh(c);
    if (ssh_closed(c)) return;
    // The stage start_dh chose is overwritten here; do_ssh2_transport works it out again from
    // kex_alg once the guessed packet has been dropped.
    if (c->tp->ignore_next) {
        c->tp->kex = kex_stage::skip_guess;
        return;
    }
    // Group exchange is in wait_group at this point and sends its init after handle_group instead.
    if (c->tp->kex == kex_stage::wait_reply) send_dh_init(c);
}

}  // namespace

// Drives the exchange one step per call. pkt carries a transport message from the server; a null
// pkt with a reason asks for a local re-exchange, and on the first call only the stage matters.
// The stage says which message is expected next, and the handlers check its type and move the
// stage on.
int do_ssh2_transport(ssh_conn* c, const char* reason, ssh_packet* pkt) {
    if (ssh_closed(c)) return 0;
    switch (c->tp->kex) {
    case kex_stage::none:
        send_kexinit(c);
        return 0;
    case kex_stage::idle:
        if (!pkt) {
            if (!reason) return 0;
            if (c->tp->remote_bugs & BUG_SSH2_REKEY) {
                ssh_logevent(c, "Server bug prevents key re-exchange (%s)", reason);
                // The exchange is skipped, but counters and timer start over, so the limit that
                // led here is counted afresh. Forgetting the old timers first keeps just one
                // pending.
                c->tp->bytes_sent = c->tp->bytes_received = 0;
                c->frontend->timer_forget_context(c);
                schedule_rekey(c);
                return 0;
            }
            ssh_logevent(c, "Initiating key re-exchange (%s)", reason);
            send_kexinit(c);
            return 0;
        }
        if (pkt->type != SSH2_MSG_KEXINIT) return 0;  // stray transport message
        ssh_logevent(c, "Server initiated key re-exchange");
        // Our KEXINIT must go out before theirs is handled: negotiate picks from the lists that
        // send_kexinit builds and hashes the payload it saves.
        send_kexinit(c);
        if (!ssh_closed(c)) handle_kexinit(c, pkt);
        return 0;
    default:
        break;
    }
    if (!pkt) return 0;  // a local request while an exchange runs
    switch (c->tp->kex) {
    case kex_stage::wait_kexinit:
        handle_kexinit(c, pkt);
        break;
    case kex_stage::skip_guess:
        // The wrongly guessed packet is dropped unread, and the next one gets normal handling.
        c->tp->ignore_next = false;
        // A fixed group or a curve can send its init now; group exchange has neither, so its next
        // message is the group.
        if (c->tp->kex_alg->prime || c->tp->kex_alg->ecdh) send_dh_init(c);
        else c->tp->kex = kex_stage::wait_group;
        break;
    case kex_stage::wait_group:
        if (handle_group(c, pkt)) send_dh_init(c);
        break;
    case kex_stage::wait_reply:
        handle_reply(c, pkt);
        break;
    case kex_stage::wait_newkeys:
        handle_newkeys(c, pkt);
        break;
    default:
        break;
    }
    return 0;
}

void ssh2_rekey_timer(void* ctx, uint32_t now) {
    auto* c = static_cast<ssh_conn*>(ctx);
    // An exchange already running sets the next timer itself when handle_newkeys finishes it, so
    // nothing is lost by returning.
    if (ssh_closed(c) || c->tp->kex_in_progress || c->cfg.rekey_minutes <= 0) return;
    // The signed difference survives the tick counter's wrap: with next_rekey at 16 and now at
    // 0xFFFFFFF0 it is -32, so the timer is early. A timer left from before a newer schedule_rekey
    // also stops here.
    if (int32_t(now - c->tp->next_rekey) < 0) return;
    do_ssh2_transport(c, "timeout", nullptr);
}

// Each context goes back to the algorithm that made it, so the contexts must be freed before d is
// reset. The reset nulls the pointers too, which makes a second call do nothing.
void ssh_direction_free(ssh_direction& d) {
    if (d.cipher && d.cipher_ctx) d.cipher->free_context(d.cipher_ctx);
    if (d.mac && d.mac_ctx) d.mac->free_context(d.mac_ctx);
    if (d.comp && d.comp_ctx) {
        if (d.comp_is_decompressor) d.comp->free_decompressor(d.comp_ctx);
        else d.comp->free_compressor(d.comp_ctx);
    }
    d = ssh_direction{};
}

// Drops what an unfinished exchange may hold, including packets still queued; the cipher state of
// the two directions is not touched here.
void ssh2_kex_free(ssh_conn* c) {
    free_dh(c);
    c->tp->client_kexinit.clear();
    c->tp->exhash.clear();
    c->tp->queue.clear();
    c->tp->queue_bytes = 0;
    c->tp->deferred.clear();
}
