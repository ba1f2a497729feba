// answer_prompts: mount options, the credential cache and the helper, against
// a test connection context and a fake helper on the pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "popup_test_support.h"
#include "ui/frontend.h"
#include "ui/popup_client.h"
#include "ui/popup_protocol.h"
#include "ui/prompt_source.h"

// Drives answer_prompts through its sources of an answer: cached credentials, mount options, then
// a question to a helper process. The context stands in for the connection and serves cache and
// options from plain members, so a test sets them before building a prompt list on it. The
// fixture's answer() runs one call with a fake helper listening, then sends a quit so the helper
// ends, and returns how many questions reached it. Tests compare that count, the result and the
// text left in the prompt, and where it matters the cache afterwards.
struct connection_context final : prompt_source {
    credential_cache cc{};
    bool resource = true;
    std::map<std::string, std::string> options;

    bool has_resource() override { return resource; }
    credential_cache* credentials() override { return &cc; }
    bool mount_option(const char* key, kv::secret_string& out) override {
        auto it = options.find(key);
        if (it == options.end()) return false;
        out.assign(it->second.data(), it->second.size());
        return true;
    }
};

namespace {

using bytes = std::vector<uint8_t>;

class AnswerPrompts : public ::testing::Test {
protected:
    kvtest::runtime_dir dir;
    connection_context ctx;

    // The default size of 300 leaves room for the longest typed answer used here, 290 characters
    // and its terminating zero.
    std::unique_ptr<prompt_list> list(const char* name, size_t size = 300, int prompts = 1) {
        auto l = prompt_list_new(&ctx);
        if (name) prompt_list_set_name(*l, name);
        for (int i = 0; i < prompts; i++) prompt_list_add(*l, "Password: ", 0, size);
        return l;
    }
    // Answers with a helper that types `typed` (null: no helper question
    // expected); returns the number of questions the helper saw.
    int answer(prompt_list& l, const char* typed, int* result, int questions = 1) {
        // Captured by reference in the reply function below, so it has to be declared before the
        // helper and outlive it.
        std::string answer_text = typed ? typed : "";
        // One client more than the expected questions: the extra one is the quit sent further
        // down.
        kvtest::fake_helper h(dir.socket_path(), questions + 1, [&](const bytes& req) {
            if (req.size() >= 2 && req[0] == POPUP_QUIT) return bytes{};
            // The length counts the terminating zero. An empty text is therefore sent as 1, an
            // accepted empty field, while 0 would mean cancelled.
            return kvtest::string_reply(1, int(answer_text.size()) + 1, answer_text);
        });
        *result = answer_prompts(&l, nullptr, 0);
        uint8_t b[popup_message_max];
        size_t reply = 0;
        // Ends the helper; whether it was still there does not matter.
        (void)popup_transact_at({dir.socket_path(), "/nonexistent"}, b, popup_build_quit(b), &reply, false);
        // The quit is among the recorded requests, so it is taken off.
        return int(h.requests().size()) - 1;
    }
    // Clearing all 256 bytes removes a longer earlier value and leaves the terminating zero,
    // provided the text has at most 255 bytes.
    void set_cache(char* cache, const std::string& s) {
        std::memset(cache, 0, 256);
        std::memcpy(cache, s.data(), s.size());
    }
    void set_cache(kv::masked_secret& cache, const std::string& s) { cache.assign(s.data(), s.size()); }
    static std::string clear_text(const kv::masked_secret& m) {
        kv::secret_string s = m.reveal();
        return std::string(s.data(), s.size());
    }
};

// An empty cached string means nothing is cached; a null option is not set at all, so its lookup
// fails.
struct option_case {
    const char* name;
    const char* cached_user;
    const char* cached_secret;
    int confirmed;
    const char* user_option;
    const char* password_option;
    const char* expect;  // null: the helper is asked
};

// Precedence without a helper: a cached value wins only when it is confirmed and not empty,
// otherwise the option is used. With "alice" cached and the option "bob", confirmed gives "alice"
// and unconfirmed gives "bob".
TEST_F(AnswerPrompts, AnsweredWithoutAsking) {
    const option_case cases[] = {
        {"SSH login name", "", "", 0, "bob", nullptr, "bob"},
        {"SSH login name", "alice", "", 1, "bob", nullptr, "alice"},
        {"SSH login name", "alice", "", 0, "bob", nullptr, "bob"},  // not confirmed
        {"SSH password", "", "cached", 1, nullptr, "opt", "cached"},
        {"SSH password", "", "cached", 0, nullptr, "opt", "opt"},
        {"SSH password", "", "", 1, nullptr, "opt", "opt"},          // empty cache
        {"SSH key passphrase", "", "", 0, nullptr, "opt", "opt"},
        {"SSH server authentication", "", "", 0, nullptr, "opt", "opt"},
    };
    for (const auto& c : cases) {
        // Assigned in place, so nothing carries over from the previous case, marks of offered
        // answers included.
        ctx = connection_context{};
        set_cache(ctx.cc.cached_user, c.cached_user);
        set_cache(ctx.cc.cached_secret, c.cached_secret);
        ctx.cc.credentials_confirmed = c.confirmed;
        if (c.user_option) ctx.options["user"] = c.user_option;
        if (c.password_option) ctx.options["password"] = c.password_option;
        auto l = list(c.name);
        int r = 0;
        EXPECT_EQ(answer(*l, nullptr, &r, 0), 0) << c.name;
        EXPECT_EQ(r, 1);
        EXPECT_STREQ(l->prompts[0].answer(), c.expect) << c.name;
    }
}

// The server refused what the options or the cache gave: asked again in the
// same attempt, the user is asked (here no helper: refused), the same answer
// is not sent again.
TEST_F(AnswerPrompts, AGivenAnswerIsOfferedOncePerAttempt) {
    ctx.options["password"] = "opt";
    for (const char* name : {"SSH password", "SSH server authentication"}) {
        // Both names draw on the same option, yet the second name still gets it after the first
        // has used it up: each is marked separately.
        auto first = list(name);
        int r = 0;
        EXPECT_EQ(answer(*first, nullptr, &r, 0), 0) << name;
        EXPECT_EQ(r, 1) << name;
        auto again = list(name);
        EXPECT_EQ(answer(*again, "typed", &r), 1) << name;
        EXPECT_EQ(r, 1) << name;
        EXPECT_STREQ(again->prompts[0].answer(), "typed") << name;
    }
    // A key passphrase is checked locally: the option answers it each time.
    for (int i = 0; i < 3; i++) {
        auto l = list("SSH key passphrase");
        int r = 0;
        EXPECT_EQ(answer(*l, nullptr, &r, 0), 0);
        EXPECT_STREQ(l->prompts[0].answer(), "opt");
    }
    // A new attempt clears the marks.
    ctx.cc.offered = 0;
    // "typed" was answered in between, but the credentials were never confirmed in this test, so
    // the option is used again.
    auto l = list("SSH password");
    int r = 0;
    EXPECT_EQ(answer(*l, nullptr, &r, 0), 0);
    EXPECT_STREQ(l->prompts[0].answer(), "opt");
}

// The size includes the terminating zero: of "longer-than-eight" a size of 8 keeps seven
// characters, "longer-".
TEST_F(AnswerPrompts, AnswerCopiedToTheResultSize) {
    ctx.options["password"] = "longer-than-eight";
    auto l = list("SSH password", 8);
    int r = 0;
    answer(*l, nullptr, &r, 0);
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(l->prompts[0].answer(), "longer-");
}

// The option and the confirmed cache would each answer "SSH password". Under a name chosen by the
// server neither is used, and the typed code does not replace the cached secret.
TEST_F(AnswerPrompts, ServerNamedQuestionIgnoresOptionsAndCache) {
    ctx.options["password"] = "opt";
    set_cache(ctx.cc.cached_secret, "old");
    ctx.cc.credentials_confirmed = 1;
    auto l = list("SSH server: OTP");
    int r = 0;
    EXPECT_EQ(answer(*l, "123456", &r), 1);
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(l->prompts[0].answer(), "123456");
    EXPECT_EQ(clear_text(ctx.cc.cached_secret), "old");
}

// An answer of 256 characters or more still reaches the prompt in full, but the cache is emptied.
// Keeping "old" would leave a secret that differs from the one just typed.
TEST_F(AnswerPrompts, TypedAnswerIsCachedUpTo255Characters) {
    const struct {
        size_t len;
        bool cached;
    } cases[] = {{5, true}, {255, true}, {256, false}, {290, false}};
    for (const auto& c : cases) {
        ctx = connection_context{};
        set_cache(ctx.cc.cached_secret, "old");
        std::string typed(c.len, 'a');
        auto l = list("SSH password");
        int r = 0;
        EXPECT_EQ(answer(*l, typed.c_str(), &r), 1);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(std::string(l->prompts[0].answer()), typed);
        EXPECT_EQ(clear_text(ctx.cc.cached_secret), c.cached ? typed : "") << c.len;
        if (!c.cached) {
            EXPECT_TRUE(ctx.cc.cached_secret.empty());  // nothing of the old answer left
        }
    }
}

TEST_F(AnswerPrompts, RefusedWithoutAsking) {
    int r = 1;
    auto two = list("SSH server: challenge", 100, 2);
    EXPECT_EQ(answer(*two, "x", &r, 0), 0);
    EXPECT_EQ(r, 0);
    auto none = list("SSH password", 100, 0);
    EXPECT_EQ(answer(*none, "x", &r, 0), 0);
    EXPECT_EQ(r, 0);
    auto one = list("SSH password");
    unsigned char input[] = "in";
    // Called directly because answer() passes no input; two bytes of input alone are enough for a
    // refusal.
    EXPECT_EQ(answer_prompts(one.get(), input, 2), 0);
    // Without a resource even the password option, which could answer this prompt, is not used.
    ctx.resource = false;
    ctx.options["password"] = "opt";
    EXPECT_EQ(answer(*one, "x", &r, 0), 0);
    EXPECT_EQ(r, 0);
}

TEST_F(AnswerPrompts, CancelledOrEmptyIsARefusalAndKeepsTheCache) {
    set_cache(ctx.cc.cached_user, "keep");
    auto l = list("SSH login name");
    // Length 0 is the cancelled reply. The helper serves this one client, so no quit is needed.
    kvtest::fake_helper h(dir.socket_path(), 1, [](const bytes&) { return kvtest::string_reply(1, 0); });
    EXPECT_EQ(answer_prompts(l.get(), nullptr, 0), 0);
    EXPECT_STREQ(ctx.cc.cached_user, "keep");
}

// The counterpart of the cancelled case: the reply has length 1, just the terminating zero, and
// the result is 1 with an empty answer.
TEST_F(AnswerPrompts, EmptyFieldAcceptedInTheHelperCountsAsAnAnswer) {
    auto l = list("SSH password");
    int r = 0;
    EXPECT_EQ(answer(*l, "", &r), 1);
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(l->prompts[0].answer(), "");
}

}  // namespace
