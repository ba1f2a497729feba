// Why the last connection attempt failed, in words the host can show: a cause
// (login, hostkey, hostkey_refused, resolve, refused, timeout, network,
// nosftp, closed) and a detail text. Collected from the SSH layer's events
// while the connection is set up; QueryInfo type 3 hands it to the host.
#pragma once
#include <cstddef>

struct connection_failure_record {
    bool final = false;  // a cause that ends the attempt, not one a later step may undo
    char cause[24] = "";
    char detail[1024] = "";
};

struct connection_context;

void failure_clear(connection_context* ctx);
// One event or fatal text of the SSH layer; a text of no failure is ignored.
void failure_note_event(connection_context* ctx, const char* text);
// A cause noted directly. A final cause is kept against every later one; a
// provisional one only until a final one comes.
void failure_note(connection_context* ctx, const char* cause, const char* detail, bool final);
// "cause\tdetail", or "" when nothing failed; the length written.
size_t failure_text(const connection_context* ctx, char* out, size_t size);
