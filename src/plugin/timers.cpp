// The connection's timer queue. Times are wrapping 32-bit ticks, so timers
// are ordered by their distance from the queue's current time.
#include <new>

#include "common/tree234.h"
#include "plugin/connection.h"

namespace {

struct timer_record {
    timer_fn fn;
    void* timer_ctx;
    uint32_t due;
    connection_context* owner;
};

// Orders by signed distance from timer_now, so a wrapped tick still sorts later: at now
// 0xFFFFFFF0, due 0xFFFFFFF8 (8 away) comes before due 0x10 (32 away). Ties fall to the function,
// then the context, so only an exact repeat compares equal.
int compare_timers(void* av, void* bv) {
    auto* a = static_cast<timer_record*>(av);
    auto* b = static_cast<timer_record*>(bv);
    uint32_t now = a->owner->timer_now;
    int32_t da = int32_t(a->due - now), db = int32_t(b->due - now);
    if (da != db) return da < db ? -1 : 1;
    auto fa = reinterpret_cast<uintptr_t>(a->fn), fb = reinterpret_cast<uintptr_t>(b->fn);
    if (fa != fb) return fa < fb ? -1 : 1;
    auto ca = reinterpret_cast<uintptr_t>(a->timer_ctx), cb = reinterpret_cast<uintptr_t>(b->timer_ctx);
    if (ca != cb) return ca < cb ? -1 : 1;
    return 0;
}

int compare_contexts(void* a, void* b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y;
}

bool ensure_trees(connection_context* ctx) {
    if (!ctx->timers) {
        ctx->timers = newtree234(compare_timers);
        // The comparison measures from timer_now, so it must be set before the first timer is
        // added.
        ctx->timer_now = frontend_tick_ms();
    }
    if (!ctx->timer_contexts) ctx->timer_contexts = newtree234(compare_contexts);
    return ctx->timers && ctx->timer_contexts;
}

}  // namespace

uint32_t timer_schedule(connection_context* ctx, int ticks, timer_fn fn, void* timer_ctx) {
    if (!ensure_trees(ctx)) return frontend_tick_ms() + uint32_t(ticks);
    uint32_t due = frontend_tick_ms() + uint32_t(ticks);
    // Keeps each new due time ahead of timer_now, so a callback that re-arms itself with 0 ticks
    // is not run again in the same timer_run_due pass.
    if (int32_t(due - ctx->timer_now) <= 0) due = ctx->timer_now + 1;
    auto* t = new (std::nothrow) timer_record{fn, timer_ctx, due, ctx};
    if (!t) return due;
    if (add234(ctx->timers, t) != t) {
        delete t;  // the same timer is already queued
    } else if (timer_ctx) {
        add234(ctx->timer_contexts, timer_ctx);
    }
    // The owner's wait was set by the timers it knew.
    owner_wake(ctx);
    return due;
}

int timer_run_due(connection_context* ctx, uint32_t now, uint32_t* next) {
    if (!ctx->timers) return 0;
    ctx->timer_now = now;
    for (;;) {
        auto* t = static_cast<timer_record*>(index234(ctx->timers, 0));
        if (!t) return 0;
        // Timers of a forgotten context are dropped here, when they reach the front, and before
        // the due test, so they never set *next.
        if (t->timer_ctx && !find234(ctx->timer_contexts, t->timer_ctx, nullptr)) {
            delpos234(ctx->timers, 0);
            delete t;
            continue;
        }
        if (int32_t(t->due - now) > 0) {
            if (next) *next = t->due;
            return 1;
        }
        // Taken out, copied and freed before the call, as the callback may change the queue by
        // scheduling again.
        delpos234(ctx->timers, 0);
        timer_record fired = *t;
        delete t;
        fired.fn(fired.timer_ctx, fired.due);
    }
}

void timer_forget_context(connection_context* ctx, void* timer_ctx) {
    if (ctx->timer_contexts) del234(ctx->timer_contexts, timer_ctx);
}

// Frees the records and the set of contexts, but not what the contexts point to; ensure_trees can
// build both trees anew.
void timer_free_all(connection_context* ctx) {
    if (ctx->timers) {
        while (void* t = delpos234(ctx->timers, 0)) delete static_cast<timer_record*>(t);
        freetree234(ctx->timers);
        ctx->timers = nullptr;
    }
    freetree234(ctx->timer_contexts);
    ctx->timer_contexts = nullptr;
}
