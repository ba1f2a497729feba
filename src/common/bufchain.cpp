/*
 * Keeps queued bytes in heap blocks linked from head to tail: adding writes at the tail, while
 * prefix, fetch and consume work from the head. buffersize equals the sum of end minus start over
 * the blocks, and check_length tests against it, so the loops behind that check follow the list
 * without looking for null. There is no locking, so callers must not change one queue from two
 * threads at once.
 */
#include "common/bufchain.h"

#include <cstring>
#include <new>

#include "common/log.h"
#include "common/wipe.h"

struct bufchain_block {
    bufchain_block* next = nullptr;
    size_t start = 0;  // first unconsumed byte
    size_t end = 0;    // one past the last byte
    unsigned char data[BUFCHAIN_BLOCK];
};

static void free_block(bufchain_block* b) {
    // Wiping from 0 rather than from start also covers bytes already consumed; nothing was ever
    // written past end.
    kv::smemclr(b->data, b->end);
    delete b;
}

void bufchain_init(bufchain* ch) {
    ch->head = ch->tail = nullptr;
    ch->buffersize = 0;
}

void bufchain_clear(bufchain* ch) {
    while (ch->head) {
        bufchain_block* b = ch->head;
        ch->head = b->next;
        free_block(b);
    }
    ch->tail = nullptr;
    ch->buffersize = 0;
}

size_t bufchain_size(const bufchain* ch) { return ch->buffersize; }

bool bufchain_add(bufchain* ch, const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len == 0) return true;
    // Allocate every new block first, so running out of memory adds nothing.
    size_t room = ch->tail ? BUFCHAIN_BLOCK - ch->tail->end : 0;
    bufchain_block* first = nullptr;
    bufchain_block* last = nullptr;
    // Adding 40000 bytes with 1000 free in the tail leaves need at 39000, which takes three blocks
    // holding 16384, 16384 and 6232 bytes.
    for (size_t need = len > room ? len - room : 0; need;) {
        bufchain_block* b = new (std::nothrow) bufchain_block;
        if (!b) {
            while (first) {
                bufchain_block* n = first->next;
                // No data has been copied into these blocks yet, so they go without a wipe.
                delete first;
                first = n;
            }
            return false;
        }
        (last ? last->next : first) = b;
        last = b;
        need -= need < BUFCHAIN_BLOCK ? need : BUFCHAIN_BLOCK;
    }
    // Nothing from here on can fail, so the queue is changed only once all its memory is there.
    ch->buffersize += len;
    if (room) {
        size_t n = len < room ? len : room;
        memcpy(ch->tail->data + ch->tail->end, p, n);
        ch->tail->end += n;
        p += n;
        len -= n;
    }
    for (bufchain_block* b = first; b; b = b->next) {
        size_t n = len < BUFCHAIN_BLOCK ? len : BUFCHAIN_BLOCK;
        memcpy(b->data, p, n);
        b->end = n;
        p += n;
        len -= n;
    }
    // first is null when the tail's room took everything; otherwise the new blocks follow the old
    // tail or become the head of an empty queue.
    if (first) {
        (ch->tail ? ch->tail->next : ch->head) = first;
        ch->tail = last;
    }
    return true;
}

// The pointer leads into the head block itself, so it must not be used after a consume that
// empties that block or after bufchain_clear.
void bufchain_prefix(bufchain* ch, void** data, size_t* len) {
    if (!ch->head) {
        *data = nullptr;
        *len = 0;
        return;
    }
    *data = ch->head->data + ch->head->start;
    *len = ch->head->end - ch->head->start;
}

static bool check_length(bufchain* ch, size_t len) {
    if (ch->buffersize >= len) return true;
    critical_error(__FILE__, __LINE__, "ch->buffersize >= len");
    return false;
}

void bufchain_consume(bufchain* ch, size_t len) {
    if (!check_length(ch, len)) return;
    ch->buffersize -= len;
    while (len) {
        bufchain_block* b = ch->head;
        size_t avail = b->end - b->start;
        size_t n = len < avail ? len : avail;
        b->start += n;
        len -= n;
        // An emptied block goes at once, even a tail with room left. The head therefore holds at
        // least one unconsumed byte whenever it exists, and bufchain_prefix reports length 0 only
        // for an empty queue.
        if (b->start == b->end) {
            ch->head = b->next;
            if (!ch->head) ch->tail = nullptr;
            free_block(b);
        }
    }
}

void bufchain_fetch(bufchain* ch, void* data, size_t len) {
    if (!check_length(ch, len)) return;
    unsigned char* out = static_cast<unsigned char*>(data);
    for (bufchain_block* b = ch->head; len; b = b->next) {
        size_t avail = b->end - b->start;
        size_t n = len < avail ? len : avail;
        memcpy(out, b->data + b->start, n);
        out += n;
        len -= n;
    }
}
