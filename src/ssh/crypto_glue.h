// How the packet layer and the key exchange call the algorithm records of one
// direction; a direction without a cipher, MAC or compressor passes through.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wipe.h"

struct ssh_direction;
namespace kv {
struct cipher_alg;
struct mac_alg;
struct comp_alg;
}

// Fresh contexts of the algorithms, keyed from the derived material.
void ssh_direction_setup(ssh_direction& d, const kv::cipher_alg* cipher, const kv::mac_alg* mac,
                         const kv::comp_alg* comp, const uint8_t* key, const uint8_t* iv, const uint8_t* mac_key,
                         bool outgoing, bool comp_waits = false);
struct entropy_pool;

// The connection's random pool.
void glue_pool_ref(entropy_pool* pool);
void glue_pool_unref(entropy_pool* pool);
uint8_t glue_random_byte(entropy_pool* pool);
// The time of day and an event code, as light noise.
void glue_add_noise(entropy_pool* pool, int32_t code);

size_t dir_blksize(const ssh_direction& d);  // at least 8
bool dir_is_cbc(const ssh_direction& d);
// An AEAD cipher seals and opens whole packets (dir_seal, dir_open).
bool dir_is_aead(const ssh_direction& d);
// An AEAD cipher whose seal reads only its context and the sequence number:
// packets may be sealed in any order, outside the connection's lock.
bool dir_seals_any_order(const ssh_direction& d);
// The length field is not part of the cipher blocks: AEAD or encrypt-then-MAC.
bool dir_clear_length(const ssh_direction& d);
bool dir_is_etm(const ssh_direction& d);
// The packet length from the first 4 bytes as they arrived.
uint32_t dir_packet_length(ssh_direction& d, const uint8_t* first4, uint32_t seq);
void dir_seal(ssh_direction& d, uint8_t* data, size_t len, uint32_t seq);
[[nodiscard]] bool dir_open(ssh_direction& d, uint8_t* data, size_t len, uint32_t seq);
void dir_encrypt(ssh_direction& d, uint8_t* data, size_t len);
void dir_decrypt(ssh_direction& d, uint8_t* data, size_t len);
size_t dir_maclen(const ssh_direction& d);  // the MAC or the AEAD tag
void dir_mac_generate(ssh_direction& d, uint8_t* data, size_t len, uint32_t seq);
[[nodiscard]] bool dir_mac_verify(ssh_direction& d, const uint8_t* data, size_t len, uint32_t seq);
// A compressor that runs now (none, or delayed and waiting: false).
bool dir_compressing(const ssh_direction& d);
// False without a running compressor (out untouched) or on invalid data.
[[nodiscard]] bool dir_compress(ssh_direction& d, const uint8_t* data, size_t len, kv::secret_bytes& out);
[[nodiscard]] bool dir_decompress(ssh_direction& d, const uint8_t* data, size_t len, kv::secret_bytes& out);
// Extra bytes the next compress call spends, after switching it to stored blocks.
int dir_disable_compression(ssh_direction& d);
