// bufchain: a first-in first-out byte queue kept as a singly linked list of
// blocks of up to 16384 data bytes. Adding fills the last block's free room
// first; consuming frees the blocks it empties.
#pragma once
#include <cstddef>

struct bufchain_block;

struct bufchain {
    bufchain_block* head = nullptr;
    bufchain_block* tail = nullptr;
    size_t buffersize = 0;  // bytes queued
};

constexpr size_t BUFCHAIN_BLOCK = 16384;

void bufchain_init(bufchain* ch);
// Frees every block (their bytes are wiped first: queues carry passwords).
void bufchain_clear(bufchain* ch);
size_t bufchain_size(const bufchain* ch);
// Queues len bytes; adding 0 does nothing. Returns false only when memory
// runs out, in which case nothing was added.
[[nodiscard]] bool bufchain_add(bufchain* ch, const void* data, size_t len);
// The unconsumed bytes of the first block (*len 0 and *data null when empty).
void bufchain_prefix(bufchain* ch, void** data, size_t* len);
// Removes len bytes from the front / copies len bytes out without removing.
// Asking for more than bufchain_size is an internal error: it is reported as
// "ch->buffersize >= len" and the call does nothing.
void bufchain_consume(bufchain* ch, size_t len);
void bufchain_fetch(bufchain* ch, void* data, size_t len);
