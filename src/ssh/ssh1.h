// The SSH-1 (protocol 1.5) client, used only when the server offers no
// SSH-2: packets with CRC-32, the RSA-encrypted session key, RSA and
// password logins, and a session that runs the SFTP server as a command.
// What the rest of the SSH layer calls: the version exchange hands over,
// the reader and dispatcher, sending, the back end's data and the
// disconnect. Its login and session state (ssh_conn::v1) is SSH-1's own
// (ssh/ssh1_state.h), its packet layer's the transport's (ssh_transport::v1).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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

// Version exchange: speaks SSH-1 to a server whose protocol version is
// proto; sends the client's line and installs the dispatcher and reader.
void ssh1_version_chosen(ssh_conn* c, const std::string& proto);
// Frees the SSH-1 state and its packet layer (cipher, compressors); safe when there is none.
void ssh1_free(ssh_conn* c);

// Packets (ssh1_packet.cpp). Packets are built with pkt_builder; incoming
// ones hold the type at data[5] as the SSH-2 ones do.
[[nodiscard]] packet_ptr ssh1_read_packet(ssh_conn* c, const uint8_t** data, size_t* len);
void ssh1_dispatch(ssh_conn* c, ssh_packet* pkt);
// Encodes and writes at once (after anything deferred).
void ssh1_send(ssh_conn* c, packet_ptr pkt);
// The disconnect message of ssh_terminate.
void ssh1_send_disconnect(ssh_conn* c, const char* message);

// Back-end send (ssh1_session.cpp): standard input in pieces.
void ssh1_send_data(ssh_conn* c, const void* data, size_t len);
