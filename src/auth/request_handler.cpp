/*
 * Turns one request message into a dialog call and writes the reply over the request in the same
 * buffer. The first byte selects the question; a parser checks the message, a callback from
 * kvauth_dialogs asks the user, and a builder returns the reply size, or 0 is returned when
 * parsing fails.
 */
#include "auth/request_handler.h"

#include <string>

#include "common/wipe.h"
#include "ui/popup_protocol.h"

namespace {

size_t ask_yes_no(uint8_t* buf, size_t n, const kvauth_dialogs& d) {
    popup_yes_no_request req;
    if (!popup_parse_yes_no(buf, n, req)) return 0;
    // The texts point into buf, which the reply overwrites.
    std::string title(req.title), message(req.message);
    char answer = 0;
    bool shown = d.ask_yes_no(d.ctx, title.c_str(), message.c_str(), &answer);
    return popup_build_yes_no_reply(buf, shown, answer);
}

size_t get_string(uint8_t* buf, size_t n, const kvauth_dialogs& d) {
    popup_get_string_request req;
    if (!popup_parse_get_string(buf, n, req)) return 0;
    std::string title(req.title), name(req.name), instruction(req.instruction), prompt(req.prompt);
    int max = req.max_answer;
    // Rounds the answer area up to a multiple of four: max 5 gives 8 bytes, max 8 stays 8.
    kv::secret_bytes area((size_t(max) + 3) & ~size_t(3), 0);
    char* answer = reinterpret_cast<char*>(area.data());
    int length = 0;
    bool shown = d.get_string(d.ctx, title.c_str(), name.c_str(), instruction.c_str(),
                              prompt.c_str(), req.echo, answer, max, &length);
    if (length < 0) length = 0;
    if (length > max) length = max;
    // length includes the terminating zero, so "abc" has length 4 and index 3 is forced to zero.
    if (length > 0) answer[length - 1] = 0;
    size_t size = popup_build_get_string_reply(buf, shown, answer, length);
    kv::smemclr(area.data(), area.size());
    return size;
}

}  // namespace

kvauth_result kvauth_handle_request(uint8_t* buf, size_t n, const kvauth_dialogs& dialogs) {
    kvauth_result r;
    if (n < 2) return r;
    switch (buf[0]) {
    case POPUP_ASK_YES_NO:
        r.reply_size = ask_yes_no(buf, n, dialogs);
        break;
    case POPUP_GET_STRING:
        r.reply_size = get_string(buf, n, dialogs);
        break;
    case POPUP_QUIT:
        r.stop = true;
        break;
    default:
        break;
    }
    return r;
}
