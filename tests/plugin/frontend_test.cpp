// The SFTP byte stream between deliver and receive, and the timer queue.
#include <thread>

#include "plugin/resource.h"
#include "sftp_fixture.h"

namespace {

using namespace kvtest;

TEST(ByteStream, EarlyBytesDroppedLaterOnesWaitInOrder) {
    connection_context ctx;
    frontend_deliver(&ctx, 0, "junk", 4);  // before the first receive of the connection
    EXPECT_EQ(ctx.receive.held, 0u);
    char buf[8] = {};
    EXPECT_EQ(frontend_receive(&ctx, buf, 0), 1);
    frontend_deliver(&ctx, 0, "abc", 3);
    frontend_deliver(&ctx, 0, "def", 3);
    EXPECT_EQ(ctx.receive.held, 6u);
    ASSERT_EQ(frontend_receive(&ctx, buf, 4), 1);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(frontend_receive(&ctx, buf, 2), 1);
    EXPECT_EQ(std::string(buf, 2), "ef");
    // An emptied buffer is kept for the next burst and starts at its front;
    // one grown past 1 MiB is freed.
    EXPECT_NE(ctx.receive.pending, nullptr);
    EXPECT_EQ(ctx.receive.capacity, 4096u);
    EXPECT_EQ(ctx.receive.start, 0u);
    std::string burst((1 << 20) + 1, 'x');
    frontend_deliver(&ctx, 0, burst.data(), burst.size());
    std::string back(burst.size(), 0);
    ASSERT_EQ(frontend_receive(&ctx, back.data(), back.size()), 1);
    EXPECT_EQ(back, burst);
    EXPECT_EQ(ctx.receive.pending, nullptr);
    EXPECT_EQ(ctx.receive.capacity, 0u);
    // Nothing left and no back end: the stream has ended.
    EXPECT_EQ(frontend_receive(&ctx, buf, 1), 0);
    receive_state_clear(&ctx);
}

// Deliveries and reads of every size interleaved: the pending buffer is read
// from the front, moved down and grown, and must keep the stream in order.
TEST(ByteStream, InterleavedBurstsKeepTheStreamInOrder) {
    connection_context ctx;
    char none;
    ASSERT_EQ(frontend_receive(&ctx, &none, 0), 1);
    std::string sent, got;
    size_t next = 0;
    auto deliver = [&](size_t n) {
        std::string chunk;
        for (size_t i = 0; i < n; i++) chunk += char('a' + (next++ * 7) % 26);
        frontend_deliver(&ctx, 0, chunk.data(), chunk.size());
        sent += chunk;
    };
    auto receive = [&](size_t n) {
        std::string buf(n, 0);
        ASSERT_EQ(frontend_receive(&ctx, buf.data(), n), 1);
        got += buf;
    };
    for (size_t round = 1; round < 60; round++) {
        deliver(round * 97 % 5000 + 1);
        deliver(round * 31 % 700);
        receive(std::min(ctx.receive.held, round * 53 % 3000 + 1));
    }
    receive(ctx.receive.held);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(ctx.receive.start, 0u);
    receive_state_clear(&ctx);
}

TEST(ByteStream, ServerErrorTextGoesToTheLog) {
    diag_log_path();
    connection_context ctx;
    log_mark mark;
    frontend_deliver(&ctx, 1, "bad\x01line\n", 9);
    frontend_log_event(&ctx, "Connecting to 127.0.0.1 port 22");
    // Control bytes from the server reach the log as '?'.
    EXPECT_EQ(mark.since(), std::string("bad?line\nConnecting to 127.0.0.1 port 22\n"));
    EXPECT_EQ(ctx.receive.held, 0u);
}

struct fired {
    std::vector<std::pair<int, uint32_t>> calls;
};
fired g_fired;
void on_timer(void* ctx, uint32_t due) { g_fired.calls.push_back({*static_cast<int*>(ctx), due}); }

TEST(Timers, RunInDueOrderAndForgottenContextsAreDropped) {
    g_fired = {};
    connection_context ctx;
    int a = 1, b = 2, c = 3;
    uint32_t due_a = timer_schedule(&ctx, 100, on_timer, &a);
    uint32_t due_b = timer_schedule(&ctx, 50, on_timer, &b);
    uint32_t due_c = timer_schedule(&ctx, 200, on_timer, &c);
    uint32_t next = 0;
    EXPECT_EQ(timer_run_due(&ctx, due_b - 1, &next), 1);
    EXPECT_EQ(next, due_b);
    EXPECT_TRUE(g_fired.calls.empty());
    EXPECT_EQ(timer_run_due(&ctx, due_b + 10, &next), 1);
    EXPECT_EQ(g_fired.calls, (std::vector<std::pair<int, uint32_t>>{{2, due_b}}));
    EXPECT_EQ(next, due_a);
    timer_forget_context(&ctx, &a);
    EXPECT_EQ(timer_run_due(&ctx, due_c, &next), 0);
    EXPECT_EQ(g_fired.calls, (std::vector<std::pair<int, uint32_t>>{{2, due_b}, {3, due_c}}));

    // A time not later than the queue's own is moved just after it.
    ctx.timer_now = frontend_tick_ms() + 1000;
    EXPECT_EQ(timer_schedule(&ctx, -5, on_timer, &a), ctx.timer_now + 1);
    timer_free_all(&ctx);
}

TEST(Timers, OrderIsTheDistanceFromTheQueueClock) {
    g_fired = {};
    connection_context ctx;
    int a = 1, b = 2;
    uint32_t t0 = frontend_tick_ms();
    ctx.timer_now = t0;
    timer_schedule(&ctx, 10, on_timer, &a);
    timer_schedule(&ctx, 20, on_timer, &b);
    uint32_t next;
    timer_run_due(&ctx, t0 - 100, &next);  // the queue's clock goes back 100 ticks
    EXPECT_TRUE(g_fired.calls.empty());
    EXPECT_EQ(timer_run_due(&ctx, t0 + 1000000, &next), 0);
    ASSERT_EQ(g_fired.calls.size(), 2u);
    EXPECT_EQ(g_fired.calls[0].first, 1);
    EXPECT_EQ(g_fired.calls[1].first, 2);
    timer_free_all(&ctx);
}

TEST(Timers, DueTimersRunInPreOp) {
    g_fired = {};
    backend_config c;
    c.mode = backend_mode::script;
    c.script = basic_script(nullptr);
    mounted m(c);
    ASSERT_EQ(m.root_result, 0u);
    auto* r = reinterpret_cast<SftpResource*>(m.res());
    int a = 7;
    {
        // Timers are the connection's: set under its lock, as the layers do.
        std::lock_guard<std::mutex> g(r->ctx.lock);
        timer_schedule(&r->ctx, 1, on_timer, &a);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kv_attributes attrs;
    EXPECT_EQ(m.t()->g3->GetAttributes(m.res(), &m.root->cell, &attrs), 0u);
    ASSERT_EQ(g_fired.calls.size(), 1u);
    EXPECT_EQ(g_fired.calls[0].first, 7);
}

}  // namespace
