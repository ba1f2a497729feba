// Strict key exchange against tests/peers/strict_kex_server.py: sequence
// numbers restart at NEWKEYS when both sides named it, and an IGNORE slipped
// in before the server's NEWKEYS ends the connection only then.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/ssh_settings.h"
#include "peers.h"
#include "test_frontend.h"

namespace {

struct strict_case {
    const char* name;
    bool strict, inject;
    // Searched for as a substring of the first fatal message, so it need not be the whole text.
    const char* fatal;  // what the connection ends with
};
void PrintTo(const strict_case& c, std::ostream* os) { *os << c.name; }

class StrictKex : public ::testing::TestWithParam<strict_case> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp but TearDown still runs; home is then empty, which is why
        // TearDown tests it before the rm.
        if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
        home = temp_dir("home");
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        // The context is a local of the test body and is already destroyed here, so the global
        // pointer to it must be dropped.
        set_popup_context(nullptr);
        if (!home.empty()) run_shell("rm -rf " + home);
    }
    std::string home;
};

TEST_P(StrictKex, SequenceNumbersAndInjectedIgnore) {
    const strict_case& t = GetParam();
    server_process p;
    ASSERT_TRUE(start_strict_kex_server(p, t.strict, t.inject)) << read_file(p.log);
    connection_context ctx;
    set_popup_context(&ctx);
    ssh_settings s;
    default_settings(s, "127.0.0.1", p.port, "nobody");
    // No case expects a usable session: even without an injected packet the run ends in a fatal
    // message, which carries the sequence number to check.
    EXPECT_FALSE(connect_session(ctx, s));
    ASSERT_FALSE(ctx.fatal.empty()) << ctx.event_log();
    EXPECT_NE(ctx.fatal[0].find(t.fatal), std::string::npos) << ctx.fatal[0] << "\n" << read_file(p.log);
    // Equality checks both directions: the event must be there when strict and absent when not.
    EXPECT_EQ(ctx.has_event("Using strict key exchange"), t.strict) << ctx.event_log();
}

// Number 4 means the client's count ran on past packets 0 to 3, while 0 means it restarted. The
// injected IGNORE travels from the server, so it leaves the client's count at 4 in the last case.
INSTANTIATE_TEST_SUITE_P(
    Server, StrictKex,
    ::testing::Values(
        strict_case{"strict", true, false, "client packet 5 at sequence number 0"},
        strict_case{"not_strict", false, false, "client packet 5 at sequence number 4"},
        strict_case{"strict_ignore_before_newkeys", true, true,
                    "Strict key exchange violation: unexpected packet type 2 (sequence number 3)"},
        strict_case{"not_strict_ignore_before_newkeys", false, true, "client packet 5 at sequence number 4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
