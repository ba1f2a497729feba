/*
 * Encodes and decodes the messages exchanged between the two sides of a pop-up. A request has a
 * fixed header holding a length and an offset for each text, followed by the texts themselves.
 * Request parsers return views into the received buffer instead of copies, and reply builders
 * write over the front of such a buffer, so the views must be used up before a reply is built
 * there. Reply parsers compare byte 0, which the builders leave untouched, with the kind they
 * expect.
 */
#include "ui/popup_protocol.h"

#include <cstring>

#include "common/bytes.h"

namespace {

struct text_field {
    const char* s;
    size_t len;  // terminator included
};

// Null becomes an empty text of length 1, its terminator alone.
text_field field(const char* s) {
    if (!s) s = "";
    return {s, std::strlen(s) + 1};
}

// A text of `len` bytes at `off` from byte 2, only from inside the n bytes
// read and only up to its first zero.
bool take_text(const uint8_t* buf, size_t n, size_t off, size_t len, std::string_view& out) {
    size_t start = 2 + off;
    // Testing start first keeps n - start from wrapping. With n = 20 and off = 16 a text starts at
    // byte 18, so a len of 2 passes and 3 is refused.
    if (start > n || len > n - start) return false;
    const char* p = reinterpret_cast<const char*>(buf + start);
    const void* zero = std::memchr(p, 0, len);
    // Without a zero the view spans all len bytes, so it must not be used as a C string.
    out = std::string_view(p, zero ? size_t(static_cast<const char*>(zero) - p) : len);
    return true;
}

}  // namespace

// For title "Hi" and message "Ok?" the lengths are 3 and 4 and the offsets 8 and 11, which puts
// the texts at bytes 10 and 13 and makes the message 17 bytes long.
size_t popup_build_yes_no(uint8_t* buf, const char* title, const char* message) {
    text_field t = field(title), m = field(message);
    // 4086 plus the 10-byte header is exactly 4096; the limit also keeps the lengths and offsets
    // within 16 bits.
    if (t.len + m.len > popup_yes_no_text_max) return 0;
    buf[0] = POPUP_ASK_YES_NO;
    buf[1] = 0;
    kv::put_u16_le(buf + 2, uint16_t(t.len));
    kv::put_u16_le(buf + 4, 8);
    kv::put_u16_le(buf + 6, uint16_t(m.len));
    kv::put_u16_le(buf + 8, uint16_t(8 + t.len));
    std::memcpy(buf + popup_yes_no_header, t.s, t.len);
    std::memcpy(buf + popup_yes_no_header + t.len, m.s, m.len);
    return popup_yes_no_header + t.len + m.len;
}

size_t popup_build_get_string(uint8_t* buf, const char* name, const char* instruction,
                              const char* prompt, const char* title, int echo,
                              uint16_t max_answer) {
    // Texts travel in this order; the title comes last.
    text_field f[4] = {field(name), field(instruction), field(prompt), field(title)};
    size_t total = f[0].len + f[1].len + f[2].len + f[3].len;
    if (total > popup_get_string_text_max) return 0;
    buf[0] = POPUP_GET_STRING;
    buf[1] = 0;
    // The first text follows the 21-byte header, which is offset 19 when counted from byte 2.
    // Texts of lengths 1, 1, 4 and 2 get offsets 19, 20, 21 and 25, and the message is 29 bytes
    // long.
    size_t off = 19;
    size_t offsets[4];
    for (int i = 0; i < 4; i++) {
        offsets[i] = off;
        off += f[i].len;
    }
    // The title's length and offset come first in the header although its text is stored last.
    kv::put_u16_le(buf + 2, uint16_t(f[3].len));
    kv::put_u16_le(buf + 4, uint16_t(offsets[3]));
    // Fills bytes 6 to 17 with four bytes per text: name at 6, instruction at 10, prompt at 14.
    for (int i = 0; i < 3; i++) {
        kv::put_u16_le(buf + 6 + 4 * i, uint16_t(f[i].len));
        kv::put_u16_le(buf + 8 + 4 * i, uint16_t(offsets[i]));
    }
    buf[18] = echo ? 1 : 0;
    kv::put_u16_le(buf + 19, max_answer);
    for (int i = 0; i < 4; i++) std::memcpy(buf + 2 + offsets[i], f[i].s, f[i].len);
    return popup_get_string_header + total;
}

size_t popup_build_quit(uint8_t* buf) {
    buf[0] = POPUP_QUIT;
    buf[1] = 0;
    return 2;
}

bool popup_parse_yes_no(const uint8_t* buf, size_t n, popup_yes_no_request& out) {
    if (n < 2 || n > popup_message_max || buf[0] != POPUP_ASK_YES_NO) return false;
    if (n - 2 < 8) return false;
    size_t tl = kv::get_u16_le(buf + 2), ml = kv::get_u16_le(buf + 6);
    // Checks the declared lengths as a sum; take_text then checks each text's offset by itself.
    if (n - 2 < 8 + tl + ml) return false;
    return take_text(buf, n, kv::get_u16_le(buf + 4), tl, out.title) &&
           take_text(buf, n, kv::get_u16_le(buf + 8), ml, out.message);
}

// out may be partly filled when this returns false, so use it only after true.
bool popup_parse_get_string(const uint8_t* buf, size_t n, popup_get_string_request& out) {
    if (n < 2 || n > popup_message_max || buf[0] != POPUP_GET_STRING) return false;
    if (n - 2 < 19) return false;
    size_t tl = kv::get_u16_le(buf + 2), nl = kv::get_u16_le(buf + 6);
    size_t il = kv::get_u16_le(buf + 10), pl = kv::get_u16_le(buf + 14);
    if (n - 2 < 19 + tl + nl + il + pl) return false;
    out.echo = buf[18];
    // The reply must fit a message as well: 4090 plus its 6-byte header is 4096 and passes, 4091
    // is refused.
    out.max_answer = kv::get_u16_le(buf + 19);
    // A zero maximum leaves no room for the terminator of an accepted field.
    if (out.max_answer < 1 || out.max_answer + popup_get_string_reply_header > popup_message_max)
        return false;
    return take_text(buf, n, kv::get_u16_le(buf + 4), tl, out.title) &&
           take_text(buf, n, kv::get_u16_le(buf + 8), nl, out.name) &&
           take_text(buf, n, kv::get_u16_le(buf + 12), il, out.instruction) &&
           take_text(buf, n, kv::get_u16_le(buf + 16), pl, out.prompt);
}

size_t popup_build_yes_no_reply(uint8_t* buf, bool shown, char answer) {
    buf[1] = shown ? 1 : 0;
    buf[2] = shown ? uint8_t(answer) : 0;
    return popup_yes_no_reply_size;
}

size_t popup_build_get_string_reply(uint8_t* buf, bool shown, const char* answer, int answer_len) {
    buf[1] = shown ? 1 : 0;
    const int room = int(popup_message_max - popup_get_string_reply_header);
    // A longer answer is cut to 4090 bytes, and a negative length is sent on without any answer
    // bytes.
    int len = shown ? (answer_len < room ? answer_len : room) : -1;
    // -1 travels as 0xffff and becomes -1 again through the int16_t cast in the reply parser.
    kv::put_u16_le(buf + 2, uint16_t(int16_t(len)));
    kv::put_u16_le(buf + 4, 4);
    if (len <= 0) return popup_get_string_reply_header;
    std::memmove(buf + popup_get_string_reply_header, answer, size_t(len));
    return popup_get_string_reply_header + size_t(len);
}

bool popup_parse_yes_no_reply(const uint8_t* buf, size_t n, popup_yes_no_reply& out) {
    if (n < popup_yes_no_reply_size || buf[0] != POPUP_ASK_YES_NO) return false;
    out.status = buf[1];
    out.answer = char(buf[2]);
    return true;
}

bool popup_parse_get_string_reply(const uint8_t* buf, size_t n, size_t max_answer,
                                  popup_get_string_reply& out) {
    if (n < popup_get_string_reply_header || buf[0] != POPUP_GET_STRING) return false;
    out.status = buf[1];
    out.length = int16_t(kv::get_u16_le(buf + 2));
    out.answer = nullptr;
    // A dialog that was cancelled or not shown is still a well-formed reply: the result is true,
    // with answer left null.
    if (out.status != 1 || out.length <= 0) return true;
    size_t len = size_t(out.length), off = kv::get_u16_le(buf + 4);
    // The offset is tested before the subtraction, which would otherwise wrap. With n = 11, offset
    // 4 and length 5 the answer fills bytes 6 to 10 and just fits.
    if (len > max_answer || 2 + off > n || len > n - 2 - off) return false;
    out.answer = buf + 2 + off;
    return true;
}
