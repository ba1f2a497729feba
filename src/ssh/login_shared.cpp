// What the SSH-1 and SSH-2 logins share: the questions they ask, the key
// file's first look, the server's name lists, and the moment the session
// starts to run.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "keys/keyfile.h"

#include "ssh/ssh.h"
#include "ssh/ssh1.h"
#include "ssh/frontend.h"
#include "ui/prompts.h"

namespace {

// The longest user name kept; the prompt allows one byte more.
constexpr size_t username_max = 99;

}  // namespace

// Exactly 1 counts as answered; on other results the callers below free the list without reading
// an answer.
bool ssh_ask(ssh_conn* c, prompt_list& list) { return c->frontend->answer_prompts(&list) == 1; }

// A configured name is used without asking. If the prompt goes unanswered, the session is
// terminated here before false is returned.
bool ssh_get_username(ssh_conn* c) {
    if (c->cfg.user_name[0]) {
        c->username.assign(c->cfg.user_name, strnlen(c->cfg.user_name, username_max));
        return true;
    }
    auto list = prompt_list_new();
    prompt_list_set_name(*list, "SSH login name");
    prompt_list_add(*list, "login as: ", 1, username_max + 1);
    if (!ssh_ask(c, *list)) {
        prompt_list_free(list);
        ssh_terminate(c, "No username provided", nullptr, 0, true);
        return false;
    }
    // The copy must be made before the list that holds the answer is freed.
    c->username.assign(list->prompts[0].answer(), strnlen(list->prompts[0].answer(), username_max));
    prompt_list_free(list);
    return true;
}

// out is written only after an answer, so on false it keeps its old contents. Unlike
// ssh_get_username, this leaves it to the caller whether the session goes on.
bool ssh_ask_passphrase(ssh_conn* c, const std::string& comment, size_t answer_size, kv::secret_string& out) {
    auto list = prompt_list_new();
    list->to_server = 0;
    prompt_list_set_name(*list, "SSH key passphrase");
    char text[160];
    // Limiting the key comment keeps the closing quote and colon: 20 + 100 + 3 characters and the
    // terminator take 124 of the 160 bytes.
    snprintf(text, sizeof text, "Passphrase for key \"%.100s\": ", comment.c_str());
    prompt_list_add(*list, text, 0, answer_size);
    bool answered = ssh_ask(c, *list);
    if (answered) out = list->prompts[0].answer();
    prompt_list_free(list);
    return answered;
}

bool ssh_ask_password(ssh_conn* c, size_t answer_size, kv::secret_string& out) {
    auto list = prompt_list_new();
    list->to_server = 1;
    prompt_list_set_name(*list, "SSH password");
    char text[220];
    snprintf(text, sizeof text, "%.90s@%.90s's password: ", c->username.c_str(), c->host.c_str());
    prompt_list_add(*list, text, 0, answer_size);
    bool answered = ssh_ask(c, *list);
    if (answered) out = list->prompts[0].answer();
    prompt_list_free(list);
    return answered;
}

// On false the refusal has already been logged, shown and passed to the frontend.
bool ssh_key_file_usable(ssh_conn* c, int wanted_type) {
    ssh_logevent(c, "Reading private key file \"%.150s\"", c->cfg.key_file);
    int type = kv::key_file_type(c->cfg.key_file);
    if (type == wanted_type) return true;
    ssh_key_file_refused(c, type);
    return false;
}

void ssh_key_file_refused(ssh_conn* c, int type) {
    const char* text = kv::key_file_type_text(type);
    ssh_logevent(c, "Unable to use this key file (%s)", text);
    char msg[400];
    snprintf(msg, sizeof msg, "Unable to use key file \"%.150s\" (%s)\r\n", c->cfg.key_file, text);
    ssh_show(c, msg);
    snprintf(msg, sizeof msg, "key file \"%.150s\" cannot be used (%s)", c->cfg.key_file, text);
    c->frontend->login_refusal(msg);
}

// Text beyond 511 characters is cut. The call uses up ap, so the caller must end it and not read
// from it again.
std::string ssh_vformat(const char* fmt, va_list ap) {
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

void ssh_refusal(ssh_conn* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = ssh_vformat(fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not taken as a conversion.
    ssh_logevent(c, "%s", text.c_str());
    ssh_show(c, (text + "\r\n").c_str());
    c->frontend->login_refusal(text.c_str());
}

void ssh_login_refusal(ssh_conn* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    c->frontend->login_refusal(ssh_vformat(fmt, ap).c_str());
    va_end(ap);
}

void ssh_key_load_failed(ssh_conn* c, const char* error) {
    // Passing null to %s is undefined, so a missing error text becomes an empty one.
    if (!error) error = "";
    ssh_logevent(c, "Unable to load private key (%s)", error);
    char msg[400];
    snprintf(msg, sizeof msg, "Unable to load private key file \"%.150s\" (%s)\r\n", c->cfg.key_file, error);
    ssh_show(c, msg);
    snprintf(msg, sizeof msg, "key file \"%.150s\" cannot be loaded (%s)", c->cfg.key_file, error);
    c->frontend->login_refusal(msg);
}

// Compares whole entries, case included. For "b" in "a,b", the comma at 1 yields "a", two
// characters are dropped, and the remaining "b" matches. An empty list matches nothing, not even
// an empty name.
bool ssh_in_namelist(std::string_view name, std::string_view list) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

void ssh_session_running(ssh_conn* c) {
    // The state must change before the postponed EOF is sent, or ssh_send_eof would just postpone
    // it again.
    c->state = SSH_STATE_SESSION;
    if (c->eof_needed) ssh_send_eof(c);
    c->send_ok = true;
}

void ssh_send_eof(ssh_conn* c) {
    if (ssh_closed(c)) return;
    // SSH-2 also needs the channel to carry it.
    if (c->state != SSH_STATE_SESSION || (c->version != 1 && !c->mainchan)) {
        // Too early to send, so the wish is remembered; ssh_session_running repeats the call once
        // the session runs.
        c->eof_needed = true;
        return;
    }
    c->eof_needed = false;
    if (c->version == 1) {
        ssh1_send(c, pkt_builder(SSH1_CMSG_EOF).take());
    } else {
        // The lanes end with the session.
        for (auto& ch : c->channels) {
            // A channel that is closing or not yet running gets no EOF.
            if (ch->closing || ch->state != ssh_channel::stage::running) continue;
            // What the channel holds goes before its EOF.
            ssh2_channel_drain(c, ch.get());
            pkt_builder b(SSH2_MSG_CHANNEL_EOF);
            b.put_uint32(ch->remote_id);
            ssh2_send(c, b.take());
        }
    }
    c->send_ok = false;
    ssh_logevent(c, "Sent EOF message");
}
