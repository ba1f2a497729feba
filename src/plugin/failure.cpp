/*
 * Boils the texts of a connection attempt down to one cause and one detail, held in the connection
 * context until cleared. An event text is matched against a table of known phrases, and the match
 * goes through failure_note, which decides whether it replaces what is already held. failure_text
 * then writes the record out as one line.
 */
#include "plugin/failure.h"

#include <cstdio>
#include <cstring>

#include "plugin/connection.h"

namespace {

struct failure_rule {
    const char* text;  // found anywhere in the event text
    const char* cause;
    bool final;
};

// The SSH and network layers' own texts, and the cause each stands for.
const failure_rule rules[] = {
    {"Host does not exist", "resolve", true},
    {"Temporary name service failure", "resolve", true},
    {"Connection refused", "refused", true},
    {"Connection timed out", "timeout", true},
    {"No route to host", "network", true},
    {"Network is unreachable", "network", true},
    {"Unable to authenticate", "login", true},
    {"No username provided", "nouser", true},
    {"No supported authentication methods available", "login", true},
    {"User aborted at host key verification", "hostkey_refused", true},
    {"Server refused to start a shell/command", "nosftp", true},
    {"Primary command failed", "nosftp", false},
    {"Access denied", "login", false},
    {"Server refused public key", "login", false},
    {"Server unexpectedly closed network connection", "closed", false},
    {"Connection reset by peer", "closed", false},
    {"Broken pipe", "closed", false},
    {"Server closed network connection", "closed", false},
};

// Takes null as empty and cuts what does not fit; size must be at least 1. Tabs become spaces too,
// so the tab written by failure_text is the only one in its line.
void copy_text(char* to, size_t size, const char* from) {
    std::snprintf(to, size, "%s", from ? from : "");
    // One line for a terminal: no control bytes from a server.
    for (char* p = to; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = ' ';
}

}  // namespace

void failure_clear(connection_context* ctx) { ctx->failure = connection_failure_record{}; }

void failure_note(connection_context* ctx, const char* cause, const char* detail, bool final) {
    connection_failure_record& f = ctx->failure;
    bool same = std::strcmp(f.cause, cause) == 0;
    bool has_detail = detail && *detail;
    if (f.final) {
        // A repeat of the final cause may still fill in a missing detail, but not replace one.
        if (same && has_detail && !f.detail[0]) copy_text(f.detail, sizeof f.detail, detail);
        return;
    }
    // After "Access denied", a "Broken pipe" leaves the cause at login, while "Connection
    // refused", being final, replaces it.
    if (!final && f.cause[0] && !same) return;  // the first provisional cause stands
    if (has_detail) copy_text(f.detail, sizeof f.detail, detail);
    else if (!same) f.detail[0] = 0;
    copy_text(f.cause, sizeof f.cause, cause);
    f.final = final;
}

void failure_note_event(connection_context* ctx, const char* text) {
    if (!text) return;
    // Logged in: what the login steps before it noted is undone.
    if (!std::strcmp(text, "Access granted") && !ctx->failure.final) {
        failure_clear(ctx);
        return;
    }
    // The first rule found wins, so a phrase contained in another must stand after it.
    for (const failure_rule& r : rules)
        if (std::strstr(text, r.text)) {
            // Two phrases share the network cause, so the event text goes along as detail to tell
            // them apart.
            failure_note(ctx, r.cause, r.final && std::strcmp(r.cause, "network") == 0 ? text : nullptr, r.final);
            return;
        }
}

size_t failure_text(const connection_context* ctx, char* out, size_t size) {
    if (!size) return 0;
    if (!ctx->failure.cause[0]) {
        out[0] = 0;
        return 0;
    }
    int n = std::snprintf(out, size, "%s\t%s", ctx->failure.cause, ctx->failure.detail);
    // snprintf returns the full length even when it cut: "login", a tab and "bad password" make
    // 18, but with size 8 the result is 7.
    return n < 0 ? 0 : size_t(n) >= size ? size - 1 : size_t(n);
}
