// The SSH-1 (protocol 1.5) client, used only when the server offers no
// SSH-2: packets with CRC-32, the RSA-encrypted session key, RSA and
// password logins, and a session that runs the SFTP server as a command.
// Its login and session state lives in the connection record (ssh_conn::v1),
// its packet layer's in the transport's part (ssh_transport::v1).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/wipe.h"
#include "crypto/bignum.h"
#include "crypto/rsa.h"
#include "ssh/ssh.h"

// Message numbers.
enum : int {
    SSH1_MSG_DISCONNECT = 1, SSH1_SMSG_PUBLIC_KEY = 2, SSH1_CMSG_SESSION_KEY = 3, SSH1_CMSG_USER = 4,
    SSH1_CMSG_AUTH_RSA = 6, SSH1_SMSG_AUTH_RSA_CHALLENGE = 7, SSH1_CMSG_AUTH_RSA_RESPONSE = 8,
    SSH1_CMSG_AUTH_PASSWORD = 9, SSH1_CMSG_EXEC_SHELL = 12, SSH1_CMSG_EXEC_CMD = 13,
    SSH1_SMSG_SUCCESS = 14, SSH1_SMSG_FAILURE = 15, SSH1_CMSG_STDIN_DATA = 16, SSH1_SMSG_STDOUT_DATA = 17,
    SSH1_SMSG_STDERR_DATA = 18, SSH1_CMSG_EOF = 19, SSH1_SMSG_EXIT_STATUS = 20,
    SSH1_MSG_CHANNEL_OPEN_CONFIRMATION = 21, SSH1_MSG_CHANNEL_OPEN_FAILURE = 22, SSH1_MSG_CHANNEL_DATA = 23,
    SSH1_MSG_CHANNEL_CLOSE = 24, SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION = 25, SSH1_SMSG_PORT_OPEN = 29,
    SSH1_MSG_IGNORE = 32, SSH1_CMSG_EXIT_CONFIRMATION = 33, SSH1_MSG_DEBUG = 36,
    SSH1_CMSG_REQUEST_COMPRESSION = 37,
};

// Cipher numbers of the session-key message.
enum : int { SSH1_CIPHER_DES = 2, SSH1_CIPHER_3DES = 3, SSH1_CIPHER_BLOWFISH = 6 };
// Authentication mask bits.
enum : int { SSH1_AUTH_RSA = 2, SSH1_AUTH_PASSWORD = 3 };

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

// Version exchange: speaks SSH-1 to a server whose protocol version is
// proto; sends the client's line and installs the dispatcher and reader.
void ssh1_version_chosen(ssh_conn* c, const std::string& proto);
// Frees the SSH-1 state and its packet layer (cipher, compressors); safe when there is none.
void ssh1_free(ssh_conn* c);

// Packets (ssh1_packet.cpp). Packets are built with pkt_builder; incoming
// ones hold the type at data[5] as the SSH-2 ones do.
[[nodiscard]] packet_ptr ssh1_read_packet(ssh_conn* c, const uint8_t** data, size_t* len);
void ssh1_dispatch(ssh_conn* c, ssh_packet* pkt);
void ssh1_install_dispatch(ssh_conn* c);
// Encodes and writes at once (after anything deferred).
void ssh1_send(ssh_conn* c, packet_ptr pkt);
// Encodes into the deferred output; ssh1_flush_deferred writes it in one go.
void ssh1_defer(ssh_conn* c, packet_ptr pkt);
void ssh1_flush_deferred(ssh_conn* c);
// The SSH-1 integer form of an unsigned big-endian magnitude.
void ssh1_put_integer(pkt_builder& b, kv::const_bignum n);
// Starts the session cipher with the 32-byte session key, and compression
// (ssh1_packet.cpp).
[[nodiscard]] bool ssh1_start_cipher(ssh_conn* c, int number, const uint8_t* session_key);
void ssh1_start_compression(ssh_conn* c);
// The disconnect message of ssh_terminate.
void ssh1_send_disconnect(ssh_conn* c, const char* message);

// Login (ssh1_login.cpp): every packet that no fixed handler takes until the
// login has finished.
void do_ssh1_login(ssh_conn* c, ssh_packet* pkt);

// Session (ssh1_session.cpp).
void ssh1_start_session(ssh_conn* c);
void do_ssh1_session(ssh_conn* c, ssh_packet* pkt);
// Back-end send: standard input in pieces of ssh1_stdin_piece bytes.
void ssh1_send_data(ssh_conn* c, const void* data, size_t len);
