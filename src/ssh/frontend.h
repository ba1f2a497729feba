// What the SSH layer needs of whoever runs the connection: the one way up
// out of this layer. The plug-in's connection context implements it with its
// front-end hooks (frontend_deliver, frontend_log_event, ...) and hands itself
// to the back end's init; the tests hand in a scripted one.
#pragma once
#include <cstddef>
#include <cstdint>

struct entropy_pool;
struct fd_watch_registry;
struct prompt_list;

// A timer callback: ctx as scheduled, now the tick it ran at.
using timer_fn = void (*)(void* ctx, uint32_t now);

struct ssh_frontend {
    // Channel data of the session: stderr text (and text for the user) goes
    // to the diagnostic log, the rest is the SFTP stream. Returns the bytes
    // held back (0: never throttles the channel).
    virtual int deliver(int is_stderr, const void* data, size_t len) = 0;
    // The same for the data of lane `lane` (a further channel running the
    // session's command; 1 and up). Dropped where nobody runs lanes.
    virtual int deliver_on(unsigned, int, const void*, size_t) { return 0; }
    virtual void log_event(const char* text) = 0;
    // The connection ends with this text; the layer closes it itself.
    virtual void connection_fatal(const char* text) = 0;
    // Why the connection is failing: a cause word and a detail; a final cause
    // stands, a provisional one until a later step overrides it.
    virtual void connection_failed(const char* cause, const char* detail, int final) = 0;
    // A login was refused or a host-key question not answered yes or no.
    virtual void user_abandoned() = 0;
    // Why the login (or the host key) was refused, in words for the mount's
    // error message.
    virtual void login_refusal(const char* cause) = 0;
    virtual void host_key_refusal(const char* cause) = 0;

    // Answers the prompts of the list: 1 answered, 0 declined.
    virtual int answer_prompts(prompt_list* list) = 0;
    // A yes/no/cancel question (host keys): the accepted letter typed, or 0.
    virtual char pop_up(const char* console_text, const char* dialog_text, const char* title,
                        const char* accepted) = 0;

    // The connection's random pool and socket registry.
    virtual entropy_pool* random_pool() = 0;
    virtual fd_watch_registry* fd_watch() = 0;
    // The millisecond counter every timer runs on (wrapping).
    virtual uint32_t tick_ms() = 0;
    // Runs fn(timer_ctx, now) after ticks; returns the due tick.
    virtual uint32_t timer_schedule(int ticks, timer_fn fn, void* timer_ctx) = 0;
    // Drops every pending timer of timer_ctx.
    virtual void timer_forget_context(void* timer_ctx) = 0;
    // Runs fn(arg), which touches only the state of one packet being read or
    // sealed (the packet and the keys of its direction), where other threads
    // may use the rest of the connection meanwhile: a front end whose thread
    // holds a lock over the connection may release it for the call. The
    // connection must outlive the call.
    virtual void unlocked(void (*fn)(void* arg), void* arg) { fn(arg); }
    // Another thread packs the calling thread's bulk channel data (the owner
    // of the connection, which calls the back end's flush every round): the
    // caller packs only small packets itself.
    virtual bool drains_elsewhere() { return false; }

protected:
    ~ssh_frontend() = default;
};
