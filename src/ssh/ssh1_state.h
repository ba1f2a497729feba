// SSH-1's own: the login and session state of the connection record
// (ssh_conn::v1) and the calls among SSH-1's files. Only those files
// include it (scripts/check_layers.cmake); the rest of the SSH layer sees
// an incomplete ssh1_state and calls what ssh/ssh1.h declares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/wipe.h"
#include "crypto/bignum.h"
#include "crypto/rsa.h"
#include "ssh/ssh1.h"

// Largest length plus padding accepted from the server: also the most the
// attack detector checks.
constexpr uint32_t ssh1_max_packet = 262144;
// Standard input leaves in pieces of at most this many bytes.
constexpr size_t ssh1_stdin_piece = 512;
// Passwords at most this long are padded to it under the ignore bug.
constexpr size_t ssh1_padded_password = 64;

// Login and session resume points.
enum class ssh1_stage {
    wait_public_key, wait_crypto_ok, wait_auth_reply, wait_rsa_offer_reply, wait_rsa_result,
    wait_password_reply, wait_compression_reply, session
};

// The login and the session; the packet layer's state (cipher, detector,
// compression, reader) is the transport's (ssh1_packet_state, ssh/transport.h).
struct ssh1_state {
    uint32_t local_flags = 1;  // screen number flag
    uint32_t remote_flags = 0;
    uint32_t cipher_mask = 0, auth_mask = 0;
    uint8_t session_id[16] = {};
    kv::secret_bytes session_key;  // 32 bytes

    ssh1_stage stage = ssh1_stage::wait_public_key;
    bool logged_in = false;
    // The SSH-1 key file, when one was loaded.
    bool have_key = false, key_tried = false, key_encrypted = false;
    std::string key_comment;
    int passphrase_attempts = 0;
    std::unique_ptr<kv::rsa_key> key;  // between the offer and the challenge
};

// Packets (ssh1_packet.cpp).
void ssh1_install_dispatch(ssh_conn* c);
// Encodes into the deferred output; ssh1_flush_deferred writes it in one go.
void ssh1_defer(ssh_conn* c, packet_ptr pkt);
void ssh1_flush_deferred(ssh_conn* c);
// The SSH-1 integer form of an unsigned big-endian magnitude.
void ssh1_put_integer(pkt_builder& b, kv::const_bignum n);
// Starts the session cipher with the 32-byte session key, and compression.
[[nodiscard]] bool ssh1_start_cipher(ssh_conn* c, int number, const uint8_t* session_key);
void ssh1_start_compression(ssh_conn* c);

// Login (ssh1_login.cpp): every packet that no fixed handler takes until the
// login has finished.
void do_ssh1_login(ssh_conn* c, ssh_packet* pkt);

// Session (ssh1_session.cpp).
void ssh1_start_session(ssh_conn* c);
void do_ssh1_session(ssh_conn* c, ssh_packet* pkt);
