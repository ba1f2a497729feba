// The popup pipe protocol: kvauth's request handler over any request, and the
// client's reply parsers over any reply.
#include <cstring>

#include "auth/request_handler.h"
#include "fuzz_registry.h"
#include "ui/popup_protocol.h"

namespace {

bool answer_yes(void*, const char*, const char*, char* answer) {
    *answer = 'Y';
    return true;
}

// The reported length counts the closing zero: with max 5 it stores "type" and a zero, and reports
// 5.
bool type_text(void*, const char*, const char*, const char*, const char*, int, char* answer, int max,
               int* length) {
    const char typed[] = "typed answer";
    int n = std::min<int>(int(sizeof typed) - 1, max - 1);
    // A max of 0 makes n -1, which as a size_t would be a huge copy.
    if (n < 0) n = 0;
    std::memcpy(answer, typed, size_t(n));
    if (max > 0) answer[n] = 0;
    *length = n + 1;
    return true;
}

}  // namespace

KV_FUZZ_TARGET(kvauth_request) {
    uint8_t buf[popup_message_max];
    size_t n = std::min(size, sizeof buf);
    // Input beyond popup_message_max is cut off, so the copy stays inside buf.
    std::memcpy(buf, data, n);
    kvauth_dialogs dialogs{nullptr, answer_yes, type_text};
    (void)kvauth_handle_request(buf, n, dialogs);
}

KV_FUZZ_TARGET(popup_replies) {
    popup_yes_no_reply yn;
    (void)popup_parse_yes_no_reply(data, size, yn);
    popup_get_string_reply gs;
    // The first byte doubles as the caller's limit, 0 to 255, while remaining part of the reply.
    size_t max = size ? data[0] : 0;
    if (popup_parse_get_string_reply(data, size, max, gs) && gs.status == 1 && gs.length > 0) {
        // Touch every answer byte the parser vouched for.
        uint8_t sink = 0;
        for (int i = 0; i < gs.length - 1; i++) sink = uint8_t(sink ^ gs.answer[i]);
        // The empty asm uses sink, so the compiler cannot drop the reads above.
        asm volatile("" : : "r"(sink));
    }
    // The same bytes are parsed as requests too, whatever the reply parsers returned.
    popup_yes_no_request yq;
    (void)popup_parse_yes_no(data, size, yq);
    popup_get_string_request gq;
    (void)popup_parse_get_string(data, size, gq);
}
