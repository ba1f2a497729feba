// The text pop-up on the controlling terminal (/dev/tty): alternate screen,
// 25 rows by 80 columns, row 0 the title in its colours, texts from row 2.
// The terminal is restored on every path, also when a signal ends the process.
// Text written here is passed through tty_sanitize first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/wipe.h"

namespace kv {

// Every control character other than CR, LF and TAB (C0, DEL and C1) and
// every byte that is not valid UTF-8 becomes "?", so shown text cannot drive
// the terminal.
std::string tty_sanitize(std::string_view text);

// Text attributes of the original text screen: background in the high
// nibble, foreground in the low one (CGA colour numbers).
constexpr uint8_t tty_attr_normal = 0x07;
constexpr uint8_t tty_attr_title_string = 0x12;
constexpr uint8_t tty_attr_title_yes_no = 0x20;

struct tty_screen_text {
    std::string_view title;
    uint8_t title_attr = tty_attr_normal;
    std::string_view body;  // written in teletype mode from row 2, column 0
};

// Reads one line (at most max_chars characters) with echo on or off. The
// count of characters read, or -1 when there is no terminal.
[[nodiscard]] int tty_popup_read_line(const tty_screen_text& screen, bool echo, size_t max_chars,
                                      secret_string& line);
// Reads single keys until one of `accepted` (returned), Enter or a key
// without a character (function keys; both give 0). -1 without a terminal.
[[nodiscard]] int tty_popup_read_key(const tty_screen_text& screen, std::string_view accepted);

}  // namespace kv
