/*
 * Finds 8-byte blocks that occur more than once in a packet and, for such a block, lets crc_weak
 * decide whether the positions of its copies bring the CRC to 0; only then is an attack reported.
 * Up to 7 blocks are compared pair by pair, longer packets go through an open-addressed hash table
 * of block numbers. The detector keeps that table between calls for its storage alone:
 * detect_attack refills the part it uses, so no result depends on an earlier packet.
 */
#include "crypto/ssh1_attack.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "crypto/crc32.h"

namespace kv {

namespace {

// Block numbers end at 32767, so no stored number can equal this mark.
constexpr uint16_t empty_slot = 0xFFFF;
constexpr size_t min_table = 4096;
constexpr size_t direct_max_blocks = 7;

bool same_block(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, ssh1_attack_block) == 0; }

// The inserted blocks cancel out of the CRC exactly when this ends at 0.
bool crc_weak(const uint8_t* s, const uint8_t* buf, size_t nblocks) {
    static const uint8_t one[4] = {1, 0, 0, 0};
    static const uint8_t zero[4] = {0, 0, 0, 0};
    uint32_t crc = 0;
    for (size_t i = 0; i < nblocks; i++) {
        const uint8_t* b = buf + i * ssh1_attack_block;
        crc = crc32_accumulate(crc, same_block(b, s) ? one : zero, 4);
        crc = crc32_accumulate(crc, zero, 4);
    }
    return crc == 0;
}

}  // namespace

struct crc_attack_detector {
    std::vector<uint16_t> table;
    // Per slot: the weakness test already ran for this block's contents. It
    // depends on the contents only, so repeating it for every copy would
    // turn a packet of equal blocks into quadratic work.
    std::vector<uint8_t> tested;
    size_t size = min_table;
};

crc_attack_detector* crc_attack_detector_new() { return new crc_attack_detector; }

void crc_attack_detector_free(crc_attack_detector* d) { delete d; }

int detect_attack(crc_attack_detector* d, const uint8_t* buf, size_t len) {
    if (len > ssh1_attack_max_blocks * ssh1_attack_block || len % ssh1_attack_block != 0) return -1;
    const size_t nblocks = len / ssh1_attack_block;
    while (d->size < nblocks * 3 / 2) d->size <<= 2;

    if (nblocks <= direct_max_blocks) {
        for (size_t i = 1; i < nblocks; i++) {
            const uint8_t* b = buf + i * ssh1_attack_block;
            for (size_t j = 0; j < i; j++) {
                if (same_block(b, buf + j * ssh1_attack_block)) {
                    if (crc_weak(b, buf, nblocks)) return 1;
                    break;
                }
            }
        }
        return 0;
    }

    if (d->table.size() < d->size) {
        d->table.resize(d->size);
        d->tested.resize(d->size);
    }
    std::fill(d->table.begin(), d->table.begin() + d->size, empty_slot);
    std::fill(d->tested.begin(), d->tested.begin() + d->size, 0);
    // size starts at 4096 and grows by factors of 4, so it stays a power of two and the mask acts
    // as a modulo. With at least nblocks * 3 / 2 slots, 65536 for 32768 blocks, the probe below is
    // sure to meet an empty one.
    const size_t mask = d->size - 1;
    for (size_t i = 0; i < nblocks; i++) {
        const uint8_t* b = buf + i * ssh1_attack_block;
        size_t slot = get_u32_be(b) & mask;
        bool tested = false;
        for (; d->table[slot] != empty_slot; slot = (slot + 1) & mask) {
            if (same_block(buf + size_t(d->table[slot]) * ssh1_attack_block, b)) {
                if (!d->tested[slot] && crc_weak(b, buf, nblocks)) return 1;
                tested = true;
                break;
            }
        }
        // A repeat replaces its equal in the same slot and carries the flag on; new contents take
        // the empty slot, flag off.
        d->table[slot] = uint16_t(i);
        d->tested[slot] = tested;
    }
    return 0;
}

}  // namespace kv
