// A front end for the SSH layer's tests: records the event log, the shown
// text and the fatal messages, answers prompts and host-key questions from a
// script, keeps the SFTP stream in a string, and pumps the sockets with poll.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crypto/random_pool.h"
#include "ssh/backend.h"
#include "ssh/frontend.h"
#include "ui/frontend.h"
#include "ui/prompt_source.h"

struct connection_context;

// The test context's credential cache and mount options, for the real
// answer_prompts (the popup test).
struct test_prompt_source final : prompt_source {
    connection_context* ctx;
    explicit test_prompt_source(connection_context* c) : ctx(c) {}
    bool has_resource() override { return true; }
    credential_cache* credentials() override;
    bool mount_option(const char* key, kv::secret_string& out) override;
};

struct connection_context final : ssh_frontend {
    fd_watch_registry* reg = nullptr;
    entropy_pool pool{};
    std::vector<std::string> events;
    std::vector<std::string> fatal;
    std::string shown;     // stderr text and messages to the user
    std::string received;  // the SFTP stream
    std::map<unsigned, std::string> lane_received;  // each lane's stream
    // Answers, one per prompt, in order; when none is left a list is refused.
    std::deque<std::string> answers;
    std::vector<std::string> asked;  // every prompt text, in order
    std::vector<size_t> list_sizes;  // prompt count of every list asked
    // Like the plug-in's front end, refuse lists of more than one prompt.
    bool one_prompt_only = true;
    char popup_answer = 'y';
    int popups = 0;
    std::string last_popup;
    std::string last_popup_dialog;  // the same question's text for kvauth
    bool abandoned = false;
    std::string refusal;   // the latest frontend_login_refusal cause
    std::multimap<uint32_t, std::pair<timer_fn, void*>> timers;
    credential_cache credentials{};
    std::map<std::string, std::string> mount_options;
    test_prompt_source prompts{this};
    const backend_alg* be = &ssh_backend;
    void* handle = nullptr;

    connection_context();
    ~connection_context();

    int deliver(int is_stderr, const void* data, size_t len) override;
    int deliver_on(unsigned lane, int is_stderr, const void* data, size_t len) override;
    void log_event(const char* text) override { events.push_back(text); }
    void connection_fatal(const char* text) override { fatal.push_back(text); }
    void connection_failed(const char*, const char*, int) override {}
    void user_abandoned() override { abandoned = true; }
    void login_refusal(const char* cause) override { refusal = cause; }
    void host_key_refusal(const char* cause) override { refusal = "hostkey: " + std::string(cause); }
    // Through answer_prompts and rmtsPopUp: the scripted ones of
    // test_prompts.cpp, or the real ones of the front end.
    int answer_prompts(prompt_list* list) override;
    char pop_up(const char* console_text, const char* dialog_text, const char* title,
                const char* accepted) override;
    entropy_pool* random_pool() override { return &pool; }
    fd_watch_registry* fd_watch() override { return reg; }
    uint32_t tick_ms() override { return frontend_tick_ms(); }
    uint32_t timer_schedule(int ticks, timer_fn fn, void* timer_ctx) override;
    void timer_forget_context(void* timer_ctx) override;
    // Runs once in the next unlocked step, before it: what another thread
    // does while the lock is let go.
    std::function<void()> while_unlocked;
    void unlocked(void (*fn)(void* arg), void* arg) override {
        if (while_unlocked) std::exchange(while_unlocked, nullptr)();
        fn(arg);
    }

    // One poll round of at most timeout_ms; false when nothing happened.
    bool pump(int timeout_ms);
    // Pumps until pred holds or timeout_ms passed; returns pred().
    bool run_until(const std::function<bool()>& pred, int timeout_ms);
    bool has_event(const std::string& text) const;
    bool has_event_prefix(const std::string& prefix) const;
    std::string event_log() const;
};

// Where the scripted rmtsPopUp sends its questions (test_prompts.cpp).
void set_popup_context(connection_context* ctx);

// Connects with the settings the plug-in uses (user, port), runs until the
// subsystem is up or the connection ended; true when sendok.
struct ssh_settings;
void default_settings(ssh_settings& s, const char* host, int port, const char* user);
bool connect_session(connection_context& ctx, const ssh_settings& s, int timeout_ms = 20000);
// Sends end of input and waits for the close.
void close_session(connection_context& ctx, int timeout_ms = 10000);
