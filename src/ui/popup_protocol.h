// The popup pipe messages shared by the plug-in (client) and kvauth (server).
//
// Integers are little-endian; every offset field counts from byte 2 of the
// message. Texts travel with their terminating zero and their lengths count
// it. A message never exceeds popup_message_max bytes.
//
// Builders write into a caller's buffer of popup_message_max bytes and return
// the message size, or 0 when the texts do not fit. Parsers take the bytes
// actually received and check every length and offset against them; a text
// is only ever taken from inside the bytes read, up to its first zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

enum : uint8_t { POPUP_ASK_YES_NO = 0, POPUP_GET_STRING = 1, POPUP_QUIT = 2 };

constexpr size_t popup_message_max = 4096;
// Title + message lengths of a yes/no request, terminators included.
constexpr size_t popup_yes_no_text_max = 4086;
// Name + instruction + prompt + title lengths of a text request.
constexpr size_t popup_get_string_text_max = 4075;
// Largest maximum answer length (terminator included) a text request may ask.
constexpr size_t popup_answer_max = 4090;

constexpr size_t popup_yes_no_header = 10;
constexpr size_t popup_get_string_header = 21;
constexpr size_t popup_get_string_reply_header = 6;
constexpr size_t popup_yes_no_reply_size = 3;

// Requests (client side). Null texts travel as empty texts.
size_t popup_build_yes_no(uint8_t* buf, const char* title, const char* message);
size_t popup_build_get_string(uint8_t* buf, const char* name, const char* instruction,
                              const char* prompt, const char* title, int echo,
                              uint16_t max_answer);
size_t popup_build_quit(uint8_t* buf);

struct popup_yes_no_request {
    std::string_view title;
    std::string_view message;
};
struct popup_get_string_request {
    std::string_view name, instruction, prompt, title;
    int echo = 0;
    uint16_t max_answer = 0;  // terminator included
};

// Request parsing (server side): false when the request is too short, a text
// lies outside the n bytes read, or (text request) the maximum answer length
// would make the reply exceed popup_message_max.
[[nodiscard]] bool popup_parse_yes_no(const uint8_t* buf, size_t n, popup_yes_no_request& out);
[[nodiscard]] bool popup_parse_get_string(const uint8_t* buf, size_t n, popup_get_string_request& out);

// Replies (server side), built in place over the request: byte 0 keeps the
// request's kind. shown = the dialog was shown and closed.
size_t popup_build_yes_no_reply(uint8_t* buf, bool shown, char answer);
// answer_len: the signed length from the dialog (0 cancelled, n+1 for n
// characters); the answer bytes are copied from `answer` (may alias nothing
// in buf). Not shown gives status 0 and length -1.
size_t popup_build_get_string_reply(uint8_t* buf, bool shown, const char* answer, int answer_len);

// Reply parsing (client side).
struct popup_yes_no_reply {
    int status = 0;
    char answer = 0;
};
struct popup_get_string_reply {
    int status = 0;
    int length = -1;                // signed, terminator included
    const uint8_t* answer = nullptr;  // points into buf when length > 0
};
[[nodiscard]] bool popup_parse_yes_no_reply(const uint8_t* buf, size_t n, popup_yes_no_reply& out);
// Refuses an answer that lies outside the n bytes or exceeds max_answer.
[[nodiscard]] bool popup_parse_get_string_reply(const uint8_t* buf, size_t n, size_t max_answer,
                                                popup_get_string_reply& out);
