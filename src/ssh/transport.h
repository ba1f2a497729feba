// The transport's part of the connection record: the socket, the
// identification parser, the packet layer with its two directions, sequence
// numbers, queue and reader resume point, the key exchange with its re-key
// counters, and the keep-alive. Only the transport's own files include this
// header (scripts/check_layers.cmake holds the list); the layers above see
// `ssh_transport` as an incomplete type and use the calls of ssh/ssh.h and
// ssh/packet.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bufchain.h"
#include "common/wipe.h"
#include "common/wire.h"
#include "ssh/network.h"
#include "ssh/packet.h"
#include "ssh/ssh.h"

namespace kv {
struct ssh1_cipher_alg;
struct crc_attack_detector;
}

// Key exchange resume points.
enum class kex_stage { none, wait_kexinit, skip_guess, wait_group, wait_reply, wait_newkeys, idle };

// A cipher, MAC or compressor context of one direction.
struct ssh_direction {
    const kv::cipher_alg* cipher = nullptr;
    void* cipher_ctx = nullptr;
    const kv::mac_alg* mac = nullptr;
    void* mac_ctx = nullptr;
    const kv::comp_alg* comp = nullptr;
    void* comp_ctx = nullptr;
    bool comp_is_decompressor = false;
    bool comp_waiting = false;  // delayed compression before user authentication
};

// SSH-1's packet layer: one session cipher context for both directions, the
// attack detector, compression (from the packet after the server agreed),
// the reader's resume point and the deferred output.
struct ssh1_packet_state {
    const kv::ssh1_cipher_alg* cipher = nullptr;
    void* cipher_ctx = nullptr;
    kv::crc_attack_detector* detector = nullptr;
    bool compressing = false;
    void* compressor = nullptr;
    void* decompressor = nullptr;
    // Reader: 0 length field, 1 the rest.
    int rd_stage = 0;
    uint8_t rd_lenbuf[4] = {};
    kv::secret_bytes rd_buf;
    size_t rd_have = 0, rd_need = 0;
    uint32_t rd_len = 0;
    kv::secret_bytes deferred;  // encoded packets awaiting one write
};

struct ssh_transport {
    sk_socket* s = nullptr;
    uint32_t remote_bugs = 0;
    std::string client_version, server_version;
    bool frozen = false;
    bufchain queued_input;

    // Identification line parser.
    int vs_state = 0;
    std::string vs_line;
    std::string vs_proto;
    size_t vs_seen = 0;  // bytes before the line, for the pre-version bound
    bool vs_done = false;

    // Packet layer.
    ssh_direction out, in;
    uint32_t out_seq = 0, in_seq = 0;
    bool queueing = false;
    std::vector<packet_ptr> queue;
    size_t queue_bytes = 0;  // payload bytes in queue
    kv::secret_bytes deferred;
    size_t deferred_wire = 0;
    // A packet being sealed outside the connection's lock (its length, else
    // 0): packets sealed meanwhile by other threads wait in `held`, so the
    // socket gets them in sequence order after it. Keys replaced meanwhile
    // wait in `retired` until the seal is done.
    size_t sealing = 0;
    kv::secret_bytes held;
    std::vector<ssh_direction> retired;
    uint64_t bytes_sent = 0, bytes_received = 0;
    bool authenticated = false;  // user authentication succeeded: delayed compression runs
    ssh_handler dispatch[256] = {};
    // Reader resume point.
    int rd_stage = 0;
    packet_ptr rd_pkt;
    size_t rd_have = 0, rd_need = 0, rd_block = 8, rd_maclen = 0;
    uint32_t rd_packet_len = 0;

    // Key exchange.
    kex_stage kex = kex_stage::none;
    bool kex_in_progress = false;
    std::vector<const kv::kex_family*> kex_prefs;
    std::vector<const kv::cipher_alg*> cipher_prefs;
    std::vector<const kv::mac_alg*> mac_prefs;
    std::vector<const kv::pubkey_alg*> hostkey_prefs;
    const kv::comp_alg* preferred_comp = nullptr;
    const kv::kex_alg* kex_alg = nullptr;
    const kv::pubkey_alg* hostkey_alg = nullptr;
    const kv::cipher_alg *cs_cipher = nullptr, *sc_cipher = nullptr;
    const kv::mac_alg *cs_mac = nullptr, *sc_mac = nullptr;
    const kv::comp_alg *cs_comp = nullptr, *sc_comp = nullptr;
    kv::secret_bytes client_kexinit;
    kv::wire_writer exhash;  // exchange hash input, hashed once complete
    uint8_t exchange_hash[64] = {};
    size_t exchange_hash_len = 0;
    uint8_t session_id[64] = {};
    size_t session_id_len = 0;
    int nbits = 0, pbits = 0;
    kv::dh_ctx* dh = nullptr;
    void* ecdh_key = nullptr;  // the kex_alg's ecdh_alg key of the running exchange
    // K as the exchange hash takes it (an mpint, or a string for hybrid KEMs),
    // until the new keys are in.
    kv::secret_bytes kex_K;
    int kex_init_msg = 0, kex_reply_msg = 0;
    bool ignore_next = false;
    bool first_kex_done = false;
    bool strict_kex = false;  // kex-strict-*-v00@openssh.com agreed in the first exchange
    bool auth_started = false;  // do_ssh2_authconn was started after the first exchange
    uint32_t next_rekey = 0;
    uint64_t max_data_size = 0;
    std::string server_sig_algs;  // from EXT_INFO; empty when none came

    // Keep-alive: when the server was last heard from, the probes sent since,
    // and when the timer next looks. The record is the timer's context, so
    // clearing the rekey timer (whose context is the connection) leaves it.
    struct keepalive_state {
        ssh_conn* conn = nullptr;
        uint32_t last_heard = 0;
        int probes = 0;
        uint32_t next = 0;
    } keepalive;

    ssh1_packet_state v1;  // SSH-1's, once that protocol was chosen

    ssh_transport() { bufchain_init(&queued_input); }
    ssh_transport(const ssh_transport&) = delete;
    ssh_transport& operator=(const ssh_transport&) = delete;
};

// Frees a direction's contexts and clears it (kex.cpp).
void ssh_direction_free(ssh_direction& d);
// Frees the running key exchange and the queued and deferred packets.
void ssh2_kex_free(ssh_conn* c);
