// Byte layout of every popup message and the limits of each kind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "ui/popup_protocol.h"

namespace {

// Reads go through the byte helper because several fields, such as the u16 at byte 19, sit at odd
// addresses.
uint16_t u16(const uint8_t* b, size_t off) { return kv::get_u16_le(b + off); }
// Offsets inside a request count from byte 2, so offset 8 is byte 10. The text is read up to its
// first zero byte, so it must be terminated within the buffer.
std::string text_at(const uint8_t* b, size_t off) { return reinterpret_cast<const char*>(b + 2 + off); }

TEST(PopupRequest, YesNoLayout) {
    uint8_t b[popup_message_max];
    size_t n = popup_build_yes_no(b, "Title", "Line 1\r\nLine 2");
    // The header is 10 bytes: kind, a zero byte and four u16 fields. "Title" takes 5 + 1 bytes and
    // the message 14 + 1, giving 31.
    ASSERT_EQ(n, 10u + 6 + 15);
    EXPECT_EQ(b[0], POPUP_ASK_YES_NO);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(u16(b, 2), 6);        // title length, terminator included
    EXPECT_EQ(u16(b, 4), 8);        // title offset from byte 2
    EXPECT_EQ(u16(b, 6), 15);       // message length
    EXPECT_EQ(u16(b, 8), 8 + 6);    // message offset
    EXPECT_EQ(text_at(b, 8), "Title");
    EXPECT_EQ(text_at(b, 14), "Line 1\r\nLine 2");
    EXPECT_EQ(b[n - 1], 0);
}

TEST(PopupRequest, GetStringLayout) {
    uint8_t b[popup_message_max];
    size_t n = popup_build_get_string(b, "SSH password", nullptr, "Password: ", "T", 0, 100);
    // name 13, instruction 1 (absent travels empty), prompt 11, title 2
    ASSERT_EQ(n, 21u + 13 + 1 + 11 + 2);
    EXPECT_EQ(b[0], POPUP_GET_STRING);
    EXPECT_EQ(b[1], 0);
    // The title's length and offset come first in the header although its text is stored last:
    // offset 19 + 13 + 1 + 11 = 44, which is byte 46.
    EXPECT_EQ(u16(b, 2), 2);
    EXPECT_EQ(u16(b, 4), 19 + 13 + 1 + 11);
    EXPECT_EQ(u16(b, 6), 13);
    EXPECT_EQ(u16(b, 8), 19);
    EXPECT_EQ(u16(b, 10), 1);
    EXPECT_EQ(u16(b, 12), 19 + 13);
    EXPECT_EQ(u16(b, 14), 11);
    EXPECT_EQ(u16(b, 16), 19 + 13 + 1);
    // Echo is a single byte, which pushes the answer limit after it to an odd offset and the first
    // text to byte 21.
    EXPECT_EQ(b[18], 0);
    EXPECT_EQ(u16(b, 19), 100);  // unaligned
    EXPECT_EQ(text_at(b, 19), "SSH password");
    EXPECT_EQ(text_at(b, 32), "");
    EXPECT_EQ(text_at(b, 33), "Password: ");
    EXPECT_EQ(text_at(b, 44), "T");
    // An echo argument of 5 travels as 1, and four empty texts still make a valid request.
    EXPECT_EQ(popup_build_get_string(b, "", "", "", "", 5, 1) > 0, true);
    EXPECT_EQ(b[18], 1);
}

TEST(PopupRequest, Quit) {
    uint8_t b[popup_message_max];
    ASSERT_EQ(popup_build_quit(b), 2u);
    EXPECT_EQ(b[0], POPUP_QUIT);
    EXPECT_EQ(b[1], 0);
}

// The texts' lengths (terminators included) against each kind's limit.
TEST(PopupRequest, TextLimits) {
    uint8_t b[popup_message_max];
    std::string t(99, 't');  // 100 with its terminator
    // The title uses 100 bytes and the message its own terminator, so the sum lands exactly on the
    // limit; one more character makes the builder return 0.
    std::string fits_yn(popup_yes_no_text_max - 100 - 1, 'm');
    EXPECT_EQ(popup_build_yes_no(b, t.c_str(), fits_yn.c_str()), 10 + popup_yes_no_text_max);
    EXPECT_EQ(popup_build_yes_no(b, t.c_str(), (fits_yn + "m").c_str()), 0u);
    // The largest yes/no request fills a popup_message_max buffer to its last byte, so raising its
    // text limit means raising the buffer size too.
    EXPECT_EQ(10 + popup_yes_no_text_max, popup_message_max);

    // The 100 is the name; the three single bytes are the terminators of the empty instruction,
    // the prompt and the empty title.
    std::string fits_gs(popup_get_string_text_max - 100 - 1 - 1 - 1, 'p');
    EXPECT_EQ(popup_build_get_string(b, t.c_str(), "", fits_gs.c_str(), "", 1, 4090),
              21 + popup_get_string_text_max);
    EXPECT_EQ(popup_build_get_string(b, t.c_str(), "", (fits_gs + "p").c_str(), "", 1, 4090), 0u);
}

TEST(PopupRequest, ParseRoundTrip) {
    uint8_t b[popup_message_max];
    // Each text is a different letter, so two fields swapped between builder and parser would
    // show.
    size_t n = popup_build_get_string(b, "N", "I", "P", "T", 1, 4090);
    popup_get_string_request r;
    ASSERT_TRUE(popup_parse_get_string(b, n, r));
    EXPECT_EQ(r.name, "N");
    EXPECT_EQ(r.instruction, "I");
    EXPECT_EQ(r.prompt, "P");
    EXPECT_EQ(r.title, "T");
    EXPECT_EQ(r.echo, 1);
    EXPECT_EQ(r.max_answer, 4090);
    n = popup_build_yes_no(b, "T", "M");
    popup_yes_no_request y;
    ASSERT_TRUE(popup_parse_yes_no(b, n, y));
    EXPECT_EQ(y.title, "T");
    EXPECT_EQ(y.message, "M");
}

// A hostile offset must never lead a reader outside the bytes received.
TEST(PopupRequest, OffsetsOutsideTheMessageAreRefused) {
    uint8_t b[popup_message_max] = {};
    size_t n = popup_build_yes_no(b, "T", "M");
    popup_yes_no_request y;
    // Bytes 8 and 9 hold the message offset; the request is only 14 bytes long.
    kv::put_u16_le(b + 8, 4000);
    EXPECT_FALSE(popup_parse_yes_no(b, n, y));
    n = popup_build_get_string(b, "N", "I", "P", "T", 1, 100);
    popup_get_string_request r;
    // Bytes 16 and 17 hold the prompt offset. Adding the base of 2 to 0xffff gives 1 in 16 bits,
    // so the bounds check has to use a wider sum.
    kv::put_u16_le(b + 16, 0xffff);
    EXPECT_FALSE(popup_parse_get_string(b, n, r));
    // A text without its terminator is taken only up to its length.
    n = popup_build_yes_no(b, "Ti", "M");
    // "Ti" occupies bytes 10 and 11, so this overwrites its terminator. The stated length of 3
    // then ends the title before the message at byte 13.
    b[12] = 'X';
    ASSERT_TRUE(popup_parse_yes_no(b, n, y));
    EXPECT_EQ(y.title, "TiX");
}

TEST(PopupReply, GetStringLayoutAndLimits) {
    uint8_t b[popup_message_max] = {POPUP_GET_STRING};
    // Six header bytes plus "abc" and its terminator make 10. The offset of 4 again counts from
    // byte 2.
    EXPECT_EQ(popup_build_get_string_reply(b, true, "abc", 4), 10u);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(int16_t(u16(b, 2)), 4);
    EXPECT_EQ(u16(b, 4), 4);
    EXPECT_STREQ(reinterpret_cast<char*>(b + 6), "abc");
    EXPECT_EQ(popup_build_get_string_reply(b, true, "", 0), 6u);  // cancelled
    EXPECT_EQ(int16_t(u16(b, 2)), 0);
    // When the pop-up was not shown, the length becomes -1 whatever length was passed, here 9.
    EXPECT_EQ(popup_build_get_string_reply(b, false, "", 9), 6u);  // not shown
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(int16_t(u16(b, 2)), -1);

    popup_get_string_reply r;
    // Only the header is written; the answer bytes are whatever the buffer holds, since these
    // cases turn on the length checks alone.
    auto reply = [&](int len, size_t n, size_t max) {
        b[0] = POPUP_GET_STRING;
        b[1] = 1;
        kv::put_u16_le(b + 2, uint16_t(int16_t(len)));
        kv::put_u16_le(b + 4, 4);
        return popup_parse_get_string_reply(b, n, max, r);
    };
    // 6 + 5 = 11 bytes is an exact fit, and 10 is one short.
    EXPECT_TRUE(reply(5, 11, 100));
    EXPECT_EQ(r.length, 5);
    // The parsed answer points into the buffer and is no copy, so it is valid only as long as the
    // buffer is unchanged.
    EXPECT_EQ(r.answer, b + 6);
    EXPECT_FALSE(reply(5, 10, 100));   // answer runs past the bytes read
    EXPECT_FALSE(reply(101, 4096, 100)); // longer than was asked for
    EXPECT_FALSE(reply(5, 5, 100));    // shorter than a header
    EXPECT_TRUE(reply(-1, 6, 100));
    EXPECT_EQ(r.answer, nullptr);
}

TEST(PopupReply, YesNo) {
    uint8_t b[popup_message_max] = {POPUP_ASK_YES_NO};
    EXPECT_EQ(popup_build_yes_no_reply(b, true, 'Y'), 3u);
    popup_yes_no_reply r;
    ASSERT_TRUE(popup_parse_yes_no_reply(b, 3, r));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.answer, 'Y');
    // Two bytes hold the kind and status but not the key.
    EXPECT_FALSE(popup_parse_yes_no_reply(b, 2, r));
    b[0] = POPUP_GET_STRING;
    EXPECT_FALSE(popup_parse_yes_no_reply(b, 3, r));  // a reply to another kind
}

}  // namespace
