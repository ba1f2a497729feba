// kvauth's request handler: which requests are answered, and the reply bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/request_handler.h"
#include "common/bytes.h"
#include "ui/popup_protocol.h"

namespace {

using bytes = std::vector<uint8_t>;

// Dialogs that answer as told and remember what they were asked.
struct scripted_dialogs {
    // What both callbacks return; false plays a dialog that could not be displayed.
    bool shown = true;
    char yes_no = 'Y';
    const char* typed = "abc";  // null: Cancel
    // Lets a test prove that a refused request never got as far as a dialog.
    int calls = 0;
    std::string title, name, instruction, prompt, message;
    // -1 is no value a test sends, so a field the handler never passed on stands out.
    int echo = -1, max_answer = -1;

    // The table holds a plain pointer to this object as the context of both callbacks, so the
    // object must outlive it. The lambdas capture nothing and can therefore serve as C function
    // pointers; they find their state through the first argument. The yes/no dialog comes first,
    // then the text dialog.
    kvauth_dialogs table() {
        return {this,
                [](void* c, const char* t, const char* m, char* a) {
                    auto* s = static_cast<scripted_dialogs*>(c);
                    s->calls++;
                    s->title = t;
                    s->message = m;
                    *a = s->yes_no;
                    return s->shown;
                },
                [](void* c, const char* t, const char* n, const char* i, const char* p, int e,
                   char* answer, int max, int* len) {
                    auto* s = static_cast<scripted_dialogs*>(c);
                    s->calls++;
                    s->title = t, s->name = n, s->instruction = i, s->prompt = p;
                    s->echo = e, s->max_answer = max;
                    *len = 0;
                    // Cancel and a dialog not shown both leave the length at 0; the return value
                    // tells them apart.
                    if (s->typed && s->shown) {
                        // max counts the closing NUL: with max 4090 and 5000 characters typed,
                        // 4089 are copied and the length is 4090.
                        size_t k = std::min(std::strlen(s->typed), size_t(max) - 1);
                        std::memcpy(answer, s->typed, k);
                        answer[k] = 0;
                        *len = int(k) + 1;
                    }
                    return s->shown;
                }};
    }
};

bytes get_string(uint16_t max, const char* instruction = "I") {
    uint8_t b[popup_message_max];
    size_t n = popup_build_get_string(b, "N", instruction, "P", "T", 0, max);
    return bytes(b, b + n);
}

bytes yes_no() {
    uint8_t b[popup_message_max];
    size_t n = popup_build_yes_no(b, "Title", "Message");
    return bytes(b, b + n);
}

// Takes its own copy, so the request that several cases share stays whole.
bytes with_u16(bytes b, size_t off, uint16_t v) {
    kv::put_u16_le(&b[off], v);
    return b;
}

struct handler_case {
    const char* what;
    bytes request;
    size_t n;  // bytes read; SIZE_MAX: the whole request
    // Answered means both a reply and exactly one dialog call; neither may happen without the
    // other.
    bool answered;
    bool stop;
};

TEST(KvauthRequestHandler, WhichRequestsAreAnswered) {
    const size_t all = SIZE_MAX;
    // The cases below cut these two short or overwrite one length or offset in them, so each
    // differs from a good request in one point. For the maximum answer the limit follows from the
    // reply: 6 bytes of header and 4090 of text make 4096, the whole message buffer, while 4091
    // would not fit.
    bytes ys = yes_no(), gs = get_string(100);
    const handler_case cases[] = {
        {"nothing read", ys, 0, false, false},
        {"one byte", ys, 1, false, false},
        {"yes/no header cut short", ys, 9, false, false},
        {"yes/no message past the bytes read", ys, ys.size() - 1, false, false},
        {"yes/no message length too large", with_u16(ys, 6, 200), all, false, false},
        {"yes/no title offset outside", with_u16(ys, 4, 3000), all, false, false},
        {"yes/no whole", ys, all, true, false},
        {"text header cut short", gs, 20, false, false},
        {"text prompt past the bytes read", gs, gs.size() - 1, false, false},
        {"text title length too large", with_u16(gs, 2, 500), all, false, false},
        {"text maximum answer 4090", get_string(4090), all, true, false},
        {"text maximum answer 4091", get_string(4091), all, false, false},
        {"text maximum answer 0", get_string(0), all, false, false},
        {"text whole", gs, all, true, false},
        {"unknown kind", bytes{3, 0, 0, 0}, all, false, false},
        {"kind 255", bytes{255, 0}, all, false, false},
        {"quit", bytes{POPUP_QUIT, 0}, all, false, true},
    };
    for (const auto& c : cases) {
        scripted_dialogs d;
        uint8_t buf[popup_message_max] = {};
        // The whole request is copied even when n is smaller, so the missing bytes do lie in the
        // buffer. The handler must go by n, not by what it finds there.
        std::memcpy(buf, c.request.data(), c.request.size());
        size_t n = c.n == all ? c.request.size() : c.n;
        kvauth_result r = kvauth_handle_request(buf, n, d.table());
        EXPECT_EQ(r.reply_size != 0, c.answered) << c.what;
        EXPECT_EQ(d.calls, c.answered ? 1 : 0) << c.what;
        EXPECT_EQ(r.stop, c.stop) << c.what;
    }
}

// In a reply, byte 1 is the shown flag, the length stands at offset 2 in little-endian order and
// the text starts at offset 6. The length counts the NUL: "abc" gives 4, Ok on an empty field 1,
// Cancel 0 with no text at all, and a dialog not shown 0xffff.
struct reply_case {
    const char* what;
    bool shown;
    const char* typed;
    bytes reply;
};

TEST(KvauthRequestHandler, TextReplies) {
    const reply_case cases[] = {
        {"typed", true, "abc", {1, 1, 4, 0, 4, 0, 'a', 'b', 'c', 0}},
        {"Ok on an empty field", true, "", {1, 1, 1, 0, 4, 0, 0}},
        {"Cancel", true, nullptr, {1, 1, 0, 0, 4, 0}},
        {"not shown", false, "abc", {1, 0, 0xff, 0xff, 4, 0}},
    };
    for (const auto& c : cases) {
        scripted_dialogs d;
        d.shown = c.shown;
        d.typed = c.typed;
        bytes req = get_string(100);
        uint8_t buf[popup_message_max] = {};
        std::memcpy(buf, req.data(), req.size());
        // The handler writes the reply over the request in the same buffer, which is why the
        // request is copied into one of full size.
        kvauth_result r = kvauth_handle_request(buf, req.size(), d.table());
        EXPECT_EQ(bytes(buf, buf + r.reply_size), c.reply) << c.what;
    }
}

TEST(KvauthRequestHandler, DialogGetsTheRequestsTexts) {
    scripted_dialogs d;
    uint8_t buf[popup_message_max];
    // The five texts and numbers all differ from one another, so a mix-up between fields would
    // show.
    size_t n = popup_build_get_string(buf, "SSH password", "Instr", "Password: ", "Kavrel", 1, 77);
    kvauth_handle_request(buf, n, d.table());
    EXPECT_EQ(d.name, "SSH password");
    EXPECT_EQ(d.instruction, "Instr");
    EXPECT_EQ(d.prompt, "Password: ");
    EXPECT_EQ(d.title, "Kavrel");
    EXPECT_EQ(d.echo, 1);
    EXPECT_EQ(d.max_answer, 77);
}

TEST(KvauthRequestHandler, LongestAnswerFillsExactly4096Bytes) {
    scripted_dialogs d;
    // Longer than any answer allowed, so the limit alone decides the length. d.typed points into
    // this string, which must therefore live until the handler returns.
    std::string typed(5000, 'x');
    d.typed = typed.c_str();
    bytes req = get_string(4090);
    uint8_t buf[popup_message_max] = {};
    std::memcpy(buf, req.data(), req.size());
    kvauth_result r = kvauth_handle_request(buf, req.size(), d.table());
    // 6 bytes of header and 4090 of answer. The 4089 characters take offsets 6 to 4094 and the NUL
    // the last byte, 4095, so one more would run past the buffer.
    ASSERT_EQ(r.reply_size, popup_message_max);
    EXPECT_EQ(kv::get_u16_le(buf + 2), 4090);
    EXPECT_EQ(buf[4095], 0);
    EXPECT_EQ(buf[4094], 'x');
}

TEST(KvauthRequestHandler, YesNoReplies) {
    const struct {
        bool shown;
        char answer;
        bytes reply;
    } cases[] = {{true, 'Y', {0, 1, 'Y'}}, {true, 'N', {0, 1, 'N'}}, {true, 'C', {0, 1, 'C'}},
                 {true, 0, {0, 1, 0}}, {false, 'Y', {0, 0, 0}}};
    for (const auto& c : cases) {
        scripted_dialogs d;
        d.shown = c.shown;
        d.yes_no = c.answer;
        bytes req = yes_no();
        uint8_t buf[popup_message_max] = {};
        std::memcpy(buf, req.data(), req.size());
        kvauth_result r = kvauth_handle_request(buf, req.size(), d.table());
        EXPECT_EQ(bytes(buf, buf + r.reply_size), c.reply);
        // Checked for the case not shown too: the dialog is still called with its texts before it
        // reports failure.
        EXPECT_EQ(d.title, "Title");
        EXPECT_EQ(d.message, "Message");
    }
}

}  // namespace
