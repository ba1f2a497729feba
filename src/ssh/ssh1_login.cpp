// SSH-1 login: the server's keys, the host-key question, the session key
// under both RSA keys, the cipher, the user name, then RSA and password
// attempts until the server says yes. Resumable: v1->stage holds the point.
#include <algorithm>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "keys/keyfile.h"
#include "ssh/hostkeys.h"
#include "ssh/ssh1_state.h"
#include "ssh/frontend.h"
#include "ui/prompts.h"

namespace {

// Limit handed to both prompts in this file, the key's passphrase and the password.
constexpr size_t answer_size = 256;

// Used when a prompt for a passphrase or password brings no answer. The connection has ended after
// this, so callers return at once and start no other login method.
void give_up(ssh_conn* c) { ssh_terminate(c, nullptr, "Unable to authenticate", 0, true); }

// Exponent first, then modulus, both in hex: an exponent of 37 gives "0x25,0x" followed by the
// modulus. This is the form in which verify_host_key_interactive gets the host key.
std::string key_text(const kv::rsa_key& k) {
    return "0x" + kv::bn_to_hex(k.exponent) + ",0x" + kv::bn_to_hex(k.modulus);
}

// The modulus as the key's byte count, big-endian.
kv::secret_bytes modulus_bytes(const kv::rsa_key& k) {
    // A negative byte count gives an empty buffer instead of wrapping round to a huge size.
    kv::secret_bytes b(size_t(k.bytes > 0 ? k.bytes : 0));
    kv::bn_to_bytes(k.modulus, b.data(), b.size());
    return b;
}

// The first cipher of the settings' order that the server offers, or 0.
int choose_cipher(ssh_conn* c) {
    // Kept outside the loop, so an ARCFOUR entry only tests the previous number again, which the
    // mask has already refused.
    int number = 0;
    for (int32_t entry : c->cfg.cipher_order) {
        switch (entry) {
        case CIPHER_AES: ssh_logevent(c, "AES not supported in SSH-1, skipping"); continue;
        case CIPHER_3DES: number = SSH1_CIPHER_3DES; break;
        case CIPHER_BLOWFISH: number = SSH1_CIPHER_BLOWFISH; break;
        case CIPHER_DES: number = SSH1_CIPHER_DES; break;
        case CIPHER_ARCFOUR: break;  // no SSH-1 form: the last number stands
        default: continue;           // the warning marker: the front end accepts
        }
        // The mask has one bit for each cipher number. With the order AES, Blowfish, 3DES and a
        // mask of 0x08, AES is skipped, Blowfish fails on bit 6 (0x40), and 3DES matches bit 3
        // (0x08), so 3 is returned.
        if (number && (c->v1->cipher_mask & (1u << number))) return number;
    }
    return 0;
}

// What the server's first packet brings and only public_key_packet needs. The cookie goes back
// unchanged in the session-key message.
struct server_keys {
    kv::rsa_key servkey, hostkey;
    uint8_t cookie[8];
};

// Takes the fields in wire order: cookie, server key, host key, then three masks. The keys go to k
// and the masks to c->v1. On false the connection has already been ended with a message.
bool read_public_keys(ssh_conn* c, ssh_packet* pkt, server_keys& k) {
    kv::wire_reader r = pkt->reader();
    const uint8_t* cookie;
    if (!r.get_bytes(8, cookie)) {
        bombout(c, "SSH-1 public key packet stopped before random cookie");
        return false;
    }
    memcpy(k.cookie, cookie, 8);
    int n = kv::rsa_read_ssh1_public(r.cursor(), r.remaining(), &k.servkey, 0);
    // The key parser works on the raw bytes and returns how many it used, so the reader has to be
    // moved past them by hand. A failed skip is folded into the same -1 as a failed parse.
    if (n >= 0 && !r.skip(size_t(n))) n = -1;
    int m = n < 0 ? -1 : kv::rsa_read_ssh1_public(r.cursor(), r.remaining(), &k.hostkey, 0);
    if (m < 0 || !r.skip(size_t(m))) {
        bombout(c, "Failed to read SSH-1 public keys from public key packet");
        return false;
    }
    ssh1_state* v = c->v1;
    // Missing masks read as 0: the cipher choice then refuses the server.
    bool masks = r.get_u32(v->remote_flags);
    // The read stands to the left of && so that it still runs when an earlier mask was missing.
    masks = r.get_u32(v->cipher_mask) && masks;
    masks = r.get_u32(v->auth_mask) && masks;
    if (!masks) ssh_logevent(c, "SSH-1 public key packet ends before its masks");
    return true;
}

// The session key under the shorter key, then the longer (host key first
// on equal lengths).
bool encrypt_session_key(ssh_conn* c, server_keys& k, kv::secret_bytes& buf) {
    ssh1_state* v = c->v1;
    const kv::rsa_key *first = &k.hostkey, *second = &k.servkey;
    // The result of the first encryption must fit under the second key. With a 96-byte server key
    // and a 128-byte host key, 32 bytes become 96 under the server key, and those become 128 under
    // the host key.
    if (k.servkey.bytes < k.hostkey.bytes) std::swap(first, second);
    // Room for the session key itself even when both keys are shorter:
    // the encryptions then refuse them.
    buf.assign(std::max<size_t>({32, size_t(k.servkey.bytes), size_t(k.hostkey.bytes)}), 0);
    memcpy(buf.data(), v->session_key.data(), 32);
    // Only the first 16 of the 32 bytes are mixed with the session id, and only in this copy.
    // v->session_key stays as it was, because ssh1_start_cipher needs the plain key.
    for (int i = 0; i < 16; i++) buf[size_t(i)] ^= v->session_id[i];
    // Both encryptions work in place: the second takes the first one's whole output, first->bytes
    // long, as its input.
    if (!kv::rsa_ssh1_encrypt(c->pool, buf.data(), 32, first) ||
        !kv::rsa_ssh1_encrypt(c->pool, buf.data(), size_t(first->bytes), second)) {
        bombout(c, "SSH-1 public key encryptions failed due to bad formatting");
        return false;
    }
    return true;
}

// Handles the server's opening packet in one go: read the keys, derive the session id, ask about
// the host key, send the encrypted session key and switch the cipher on. Each early return but the
// one on a user's refusal follows a protocol or setup error that has already been reported;
// v->stage moves on only at the very end.
void public_key_packet(ssh_conn* c, ssh_packet* pkt) {
    ssh1_state* v = c->v1;
    if (pkt->type != SSH1_SMSG_PUBLIC_KEY) {
        bombout(c, "Public key packet not received");
        return;
    }
    ssh_logevent(c, "Received public keys");
    server_keys k;
    if (!read_public_keys(c, pkt, k)) return;
    char fp[512];
    kv::rsa_ssh1_fingerprint(fp, sizeof fp, &k.hostkey);
    ssh_logevent(c, "Host key fingerprint is:");
    ssh_logevent(c, "      %.80s", fp);

    // The session id is the MD5 of host modulus, server modulus and cookie, in that order. The
    // server computes the same value for itself, so a change in order or in modulus length breaks
    // both the session key and the RSA response.
    kv::md5_state md5;
    kv::md5_init(md5);
    kv::secret_bytes hn = modulus_bytes(k.hostkey), sn = modulus_bytes(k.servkey);
    kv::md5_update(md5, hn.data(), hn.size());
    kv::md5_update(md5, sn.data(), sn.size());
    kv::md5_update(md5, k.cookie, 8);
    kv::md5_final(md5, v->session_id);
    v->session_key.resize(32);
    for (auto& b : v->session_key) b = ssh_random_byte(c);

    // The stated bit count must fit in the bytes that hold the modulus: 1024 bits in 128 bytes
    // passes, 1032 bits in 128 bytes is refused. Through the uint32_t cast a negative bit count
    // becomes a huge one and is refused too.
    if (size_t(k.servkey.bytes) * 8 < size_t(uint32_t(k.servkey.bits)) ||
        size_t(k.hostkey.bytes) * 8 < size_t(uint32_t(k.hostkey.bits))) {
        bombout(c, "SSH-1 public keys were badly formatted");
        return;
    }
    std::string text = key_text(k.hostkey);
    // The freeze spans just the question and is lifted before the answer is examined, so both
    // outcomes leave it off. The question comes before the session key is sent, so a host the user
    // refuses never receives one.
    ssh_freeze(c, true);
    int ok = verify_host_key_interactive(c->frontend, c->cfg.user_name, c->host.c_str(), c->port, "rsa",
                                         text.c_str(), fp);
    ssh_freeze(c, false);
    if (!ok) {
        ssh_terminate(c, "User aborted at host key verification", nullptr, 0, true);
        return;
    }
    kv::secret_bytes enc;
    if (!encrypt_session_key(c, k, enc)) return;
    ssh_logevent(c, "Encrypted session key");

    int number = choose_cipher(c);
    if (!number) {
        // The message depends on whose side the mismatch is. If the server offers 3DES, the
        // settings' order simply holds nothing it supports; if not, the server itself breaks the
        // protocol.
        bombout(c, "%s", (v->cipher_mask & (1u << SSH1_CIPHER_3DES))
                             ? "No supported ciphers found"
                             : "Server violates SSH-1 protocol by not supporting 3DES encryption");
        return;
    }
    ssh_logevent(c, "%s", number == SSH1_CIPHER_BLOWFISH ? "Using Blowfish encryption"
                          : number == SSH1_CIPHER_DES    ? "Using single-DES encryption"
                                                         : "Using 3DES encryption");
    pkt_builder b(SSH1_CMSG_SESSION_KEY);
    b.put_byte(uint8_t(number));
    b.put_data(k.cookie, 8);
    // The encrypted key travels as an SSH-1 integer, a 16-bit bit count and then the bytes. The
    // count is that of the whole buffer: 128 bytes give 1024, sent as 0x04 0x00.
    size_t bits = enc.size() * 8;
    b.put_byte(uint8_t(bits >> 8));
    b.put_byte(uint8_t(bits));
    b.put_data(enc.data(), enc.size());
    b.put_uint32(v->local_flags);
    ssh1_send(c, b.take());
    ssh_logevent(c, "Trying to enable encryption...");
    // Must follow the send: the session-key message itself goes out unencrypted, while the
    // server's answer to it already comes encrypted.
    if (!ssh1_start_cipher(c, number, v->session_key.data())) return;
    v->stage = ssh1_stage::wait_crypto_ok;
}

// The configured key file, when it is an SSH-1 key.
void load_key_file(ssh_conn* c) {
    ssh1_state* v = c->v1;
    if (!ssh_key_file_usable(c, kv::key_type_ssh1)) return;
    std::string path = c->cfg.key_file;
    const char* error = nullptr;
    std::vector<uint8_t> blob;
    if (!kv::ssh1_load_public(path, &blob, &v->key_comment, &error)) {
        ssh_key_load_failed(c, error);
        return;
    }
    v->have_key = true;
    v->key_encrypted = kv::ssh1_is_encrypted(path, nullptr) == 1;
}

void send_user(ssh_conn* c) {
    if (!ssh_get_username(c)) return;
    pkt_builder b(SSH1_CMSG_USER);
    b.put_string(c->username);
    ssh1_send(c, b.take());
    ssh_logevent(c, "Sent username \"%s\"", c->username.c_str());
    if (c->cfg.key_file[0]) load_key_file(c);
    // The reply to the user name may already be a success, when the server wants no
    // authentication. A failure here only means that a method has to be tried.
    c->v1->stage = ssh1_stage::wait_auth_reply;
}

// Declared early because try_rsa falls back to it and it calls try_rsa.
void choose_method(ssh_conn* c);

// Loads the private key, asking for its passphrase; false goes on to the
// password (or the connection has ended: check ssh_closed).
bool load_private_key(ssh_conn* c, kv::rsa_key& key) {
    ssh1_state* v = c->v1;
    std::string path = c->cfg.key_file;
    for (;;) {
        kv::secret_string passphrase;
        if (v->key_encrypted && !ssh_ask_passphrase(c, v->key_comment, answer_size, passphrase)) {
            give_up(c);
            return false;
        }
        const char* error = nullptr;
        int res = kv::ssh1_load(path, &key, v->key_encrypted ? passphrase.c_str() : nullptr, &error);
        // Wiped before the result is looked at, so that none of the ways out of the loop leaves it
        // in memory.
        passphrase.wipe();
        if (res == 1) return true;
        // -1 is the one result that asks again. The first two wrong passphrases go round the loop,
        // the third ends the connection; the count lives in v1, not in this call.
        if (res == -1) {
            ssh_show(c, "Wrong passphrase.\r\n");
            if (++v->passphrase_attempts < 3) continue;
            bombout(c, "Unable to authenticate");
            c->frontend->user_abandoned();
            return false;
        }
        // Other failures, such as an unreadable file, are shown to the user and lead on to the
        // password.
        std::string msg = "Couldn't load private key from " + path + " (" + (error ? error : "") + ").\r\n";
        ssh_show(c, msg.c_str());
        return false;
    }
}

void try_rsa(ssh_conn* c) {
    ssh1_state* v = c->v1;
    // Set before anything can fail: choose_method, called below or after a refusal, then goes to
    // the password instead of coming back here.
    v->key_tried = true;
    ssh_logevent(c, "Trying public key \"%s\"", c->cfg.key_file);
    auto key = std::make_unique<kv::rsa_key>();
    if (!load_private_key(c, *key)) {
        if (!ssh_closed(c)) choose_method(c);
        return;
    }
    pkt_builder b(SSH1_CMSG_AUTH_RSA);
    ssh1_put_integer(b, key->modulus);
    ssh1_send(c, b.take());
    // The offer carries the modulus alone. The private key stays in v1 until the challenge is
    // answered, the server refuses the key or the login succeeds.
    v->key = std::move(key);
    v->stage = ssh1_stage::wait_rsa_offer_reply;
}

// Proves possession of the private key: decrypts the challenge with it and returns the MD5 of the
// 32-byte result followed by the session id. The session id ties the answer to this connection.
void answer_challenge(ssh_conn* c, ssh_packet* pkt) {
    ssh1_state* v = c->v1;
    kv::wire_reader r = pkt->reader();
    kv::bignum challenge = nullptr;
    if (kv::bn_read_ssh1(r.cursor(), r.remaining(), &challenge) < 0) {
        bombout(c, "Server's RSA challenge was badly formatted");
        return;
    }
    kv::bn_ptr ch(challenge);
    kv::bn_ptr response(kv::rsa_private_op(ch.get(), v->key.get()));
    // The key has done its work, so it is dropped at once, before the result is checked and on the
    // failure path as well.
    v->key.reset();
    if (!response) {
        bombout(c, "Server's RSA challenge was badly formatted");
        return;
    }
    uint8_t buf[32 + 16];
    // The 48 bytes are the 32 of the decrypted challenge and the 16 of the session id; they are
    // wiped on leaving the function.
    kv::wipe_on_exit<uint8_t[48]> wipe(buf);
    kv::bn_to_bytes(response.get(), buf, 32);
    memcpy(buf + 32, v->session_id, 16);
    uint8_t digest[16];
    kv::md5_digest(buf, sizeof buf, digest);
    pkt_builder b(SSH1_CMSG_AUTH_RSA_RESPONSE);
    b.put_data(digest, sizeof digest);
    ssh1_send(c, b.take());
    v->stage = ssh1_stage::wait_rsa_result;
}

// Sends the password in one of three forms, picked by what the server is known to mishandle: bare,
// padded to a fixed length, or hidden among ignore messages. The bare form wins if both bug flags
// are set.
void send_password(ssh_conn* c, const kv::secret_string& pw) {
    if (ssh_remote_bugs(c) & BUG_NEEDS_SSH1_PLAIN_PASSWORD) {
        ssh_logevent(c, "Sending unpadded password");
        pkt_builder b(SSH1_CMSG_AUTH_PASSWORD);
        b.put_string(pw.data(), pw.size());
        ssh1_send(c, b.take());
    } else if (ssh_remote_bugs(c) & BUG_CHOKES_ON_SSH1_IGNORE) {
        kv::secret_bytes field(pw.begin(), pw.end());
        // A null ends the password and random bytes fill the rest, so short passwords share one
        // length on the wire. A password already that long is sent as it is.
        if (field.size() < ssh1_padded_password) {
            field.push_back(0);
            while (field.size() < ssh1_padded_password) field.push_back(ssh_random_byte(c));
        }
        pkt_builder b(SSH1_CMSG_AUTH_PASSWORD);
        b.put_string(field.data(), field.size());
        ssh1_send(c, b.take());
        ssh_logevent(c, "Sending length-padded password");
    } else {
        // Camouflage: the password hides among ignore messages of every
        // length in its group of eight (0 to 15 for short ones).
        size_t n = pw.size();
        // A 5-character password gives lengths 0 to 15, so 16 packets. One of 20 characters gives
        // 20 & ~7 = 16 up to 20 | 7 = 23, so 8 packets.
        size_t bottom = n <= 15 ? 0 : n & ~size_t(7);
        size_t top = n <= 15 ? 15 : n | 7;
        for (size_t len = bottom; len <= top; len++) {
            if (len == n) {
                pkt_builder b(SSH1_CMSG_AUTH_PASSWORD);
                b.put_string(pw.data(), pw.size());
                // Deferred, not sent, so that the real packet and the decoys leave in a single
                // write; sent one by one, their timing could single it out.
                ssh1_defer(c, b.take());
            } else {
                kv::secret_bytes junk(len);
                for (auto& x : junk) {
                    // Zero bytes are drawn again, so the filler never contains a null.
                    do x = ssh_random_byte(c);
                    while (!x);
                }
                pkt_builder b(SSH1_MSG_IGNORE);
                b.put_string(junk.data(), junk.size());
                ssh1_defer(c, b.take());
            }
        }
        ssh1_flush_deferred(c);
        ssh_logevent(c, "Sending password with camouflage packets");
    }
    ssh_logevent(c, "Sent password");
}

// Asks anew on each call and keeps no count of tries: each refusal returns here through
// do_ssh1_login and choose_method until the server or the user stops.
void try_password(ssh_conn* c) {
    kv::secret_string pw;
    if (!ssh_ask_password(c, answer_size, pw)) {
        give_up(c);
        return;
    }
    send_password(c, pw);
    c->v1->stage = ssh1_stage::wait_password_reply;
}

// The key gets a single try and comes first; everything after that is the password.
void choose_method(ssh_conn* c) {
    ssh1_state* v = c->v1;
    if (v->have_key && !v->key_tried && !(ssh_remote_bugs(c) & BUG_CHOKES_ON_RSA)) try_rsa(c);
    else try_password(c);
}

void logged_in(ssh_conn* c) {
    ssh_logevent(c, "Authentication successful");
    // Set before the session starts, since ssh1_dispatch uses it to route later packets to
    // do_ssh1_session.
    c->v1->logged_in = true;
    c->v1->key.reset();
    ssh1_start_session(c);
}

}  // namespace

// Takes one packet per call and reads it according to v->stage, which names the reply being waited
// for. A branch sends the next request and moves the stage, or ends the connection.
void do_ssh1_login(ssh_conn* c, ssh_packet* pkt) {
    ssh1_state* v = c->v1;
    switch (v->stage) {
    case ssh1_stage::wait_public_key:
        public_key_packet(c, pkt);
        return;
    case ssh1_stage::wait_crypto_ok:
        if (pkt->type != SSH1_SMSG_SUCCESS) {
            bombout(c, "Encryption not successfully enabled");
            return;
        }
        ssh_logevent(c, "Successfully started encryption");
        send_user(c);
        return;
    case ssh1_stage::wait_auth_reply:
    case ssh1_stage::wait_password_reply:
        if (pkt->type == SSH1_SMSG_SUCCESS) {
            logged_in(c);
        } else if (pkt->type == SSH1_SMSG_FAILURE) {
            // Both stages share this code, but a failure after the user name alone is normal. Only
            // a refused password is logged and reported to the front end.
            if (v->stage == ssh1_stage::wait_password_reply) {
                ssh_logevent(c, "Authentication refused");
                c->frontend->user_abandoned();
            }
            choose_method(c);
        } else {
            bombout(c, "Strange packet received, type %d", pkt->type);
        }
        return;
    case ssh1_stage::wait_rsa_offer_reply:
        if (pkt->type == SSH1_SMSG_FAILURE) {
            // The refused key is released. key_tried is already set, so choose_method goes on to
            // the password.
            v->key.reset();
            ssh_show(c, "Server refused our public key.\r\n");
            choose_method(c);
        } else if (pkt->type == SSH1_SMSG_AUTH_RSA_CHALLENGE) {
            answer_challenge(c, pkt);
        } else {
            bombout(c, "Bizarre response to offer of public key");
        }
        return;
    case ssh1_stage::wait_rsa_result:
        if (pkt->type == SSH1_SMSG_SUCCESS) logged_in(c);
        else if (pkt->type == SSH1_SMSG_FAILURE) choose_method(c);
        else bombout(c, "Bizarre response to RSA authentication response");
        return;
    default:
        do_ssh1_session(c, pkt);
        return;
    }
}
