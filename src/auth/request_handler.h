// kvauth's handling of one request read from the popup pipe. The dialogs are
// reached through a table so the handler runs the same with GTK and in tests.
#pragma once
#include <cstddef>
#include <cstdint>

struct kvauth_dialogs {
    void* ctx;
    // Yes/no/cancel: false when the dialog cannot be shown; else *answer is
    // 'Y', 'N', 'C' or 0 (closed any other way).
    bool (*ask_yes_no)(void* ctx, const char* title, const char* message, char* answer);
    // A line of text into answer (max_answer bytes, terminator included):
    // false when not shown; else *length is 0 (cancelled) or characters + 1.
    bool (*get_string)(void* ctx, const char* title, const char* name, const char* instruction,
                       const char* prompt, int echo, char* answer, int max_answer, int* length);
};

struct kvauth_result {
    size_t reply_size = 0;  // 0: no reply, the client is disconnected
    bool stop = false;      // POPUP_QUIT: serving ends, no reply
};

// buf holds the n bytes read (buf is popup_message_max bytes); the reply is
// built in place.
kvauth_result kvauth_handle_request(uint8_t* buf, size_t n, const kvauth_dialogs& dialogs);
