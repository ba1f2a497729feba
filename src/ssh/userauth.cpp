// SSH-2 user authentication (RFC 4252; keyboard-interactive RFC 4256):
// "none", then public key, keyboard-interactive and password as the server's
// failure replies allow. Resumable: c->auth holds the resume point.
#include <cstring>
#include <string>

#include "ssh/ssh.h"
#include "ssh/userkey.h"
#include "ssh/frontend.h"
#include "ui/prompts.h"

namespace {

constexpr size_t answer_size = 100;

void handle_banner(ssh_conn* c, ssh_packet* pkt) {
    // Bounds what a server can make the client hold. The test comes before the append, so the
    // total may pass the bound by one message and then stops growing.
    if (bufchain_size(&c->banner) > 131072) return;
    kv::wire_reader r = pkt->reader();
    std::span<const uint8_t> text;
    // The banner is only shown: without memory for it, it goes unshown.
    if (r.get_string(text)) (void)bufchain_add(&c->banner, text.data(), text.size());
}

// The banner is taken from the service's acceptance until the login succeeds.
const ssh_handler_entry banner_shown[] = {{SSH2_MSG_USERAUTH_BANNER, handle_banner}};
const ssh_handler_entry banner_over[] = {{SSH2_MSG_USERAUTH_BANNER, nullptr}};

void send_service_request(ssh_conn* c, const char* service) {
    pkt_builder b(SSH2_MSG_SERVICE_REQUEST);
    b.put_string(service);
    ssh2_send(c, b.take());
}

// Writes the fields that every request starts with and returns the builder open, so the caller
// appends what its method needs. The user name must be settled by then.
pkt_builder userauth_request(ssh_conn* c, const char* method) {
    pkt_builder b(SSH2_MSG_USERAUTH_REQUEST);
    b.put_string(c->username);
    b.put_string("ssh-connection");
    b.put_string(method);
    return b;
}

void give_up(ssh_conn* c) { ssh_terminate(c, nullptr, "Unable to authenticate", SSH2_DISCONNECT_AUTH_CANCELLED_BY_USER, true); }

void logged_in(ssh_conn* c) {
    // Compression that waited for the login starts before the session does, so the packets that
    // open the session already pass through it.
    ssh2_start_delayed_compression(c);
    ssh_install_handlers(c, banner_over);
    bufchain_clear(&c->banner);
    c->publickey_blob.clear();
    c->publickey_comment.clear();
    c->publickey_key.reset();
    ssh2_start_session(c);
}

// The RSA signature name: SHA-2 forms when the server lists them (RFC 8332).
std::string signature_algorithm(ssh_conn* c) {
    // Only "ssh-rsa" has a choice of signature names. The SHA-512 form is preferred, and without
    // either name in the server's list, or without a list, the old name stays. The key blob itself
    // is unchanged by this.
    if (c->publickey_algorithm != "ssh-rsa") return c->publickey_algorithm;
    for (const char* name : {"rsa-sha2-512", "rsa-sha2-256"})
        if (ssh_in_namelist(name, ssh2_server_sig_algs(c))) return name;
    return "ssh-rsa";
}

// Left-pads an "ssh-rsa" signature to the modulus length for old servers.
std::vector<uint8_t> pad_rsa_signature(ssh_conn* c, const std::vector<uint8_t>& sig) {
    kv::wire_reader kb(c->publickey_blob.data(), c->publickey_blob.size());
    std::string_view name;
    std::span<const uint8_t> e, n;
    if (!kb.get_string(name) || name != "ssh-rsa" || !kb.get_string(e) || !kb.get_string(n)) return sig;
    // An SSH integer has a leading zero byte when its top bit is set. A 2048-bit modulus therefore
    // arrives as 257 bytes, and skipping the zero gives the true length of 256.
    size_t i = 0;
    while (i < n.size() && n[i] == 0) i++;
    size_t modlen = n.size() - i;
    kv::wire_reader sr(sig.data(), sig.size());
    std::string_view sname;
    std::span<const uint8_t> s;
    // Signatures under other names, and those already long enough, are returned as they are.
    if (!sr.get_string(sname) || sname != "ssh-rsa" || !sr.get_string(s) || s.size() >= modlen) return sig;
    kv::wire_writer w;
    w.put_string(sname);
    w.put_u32(uint32_t(modlen));
    // A 255-byte signature for a 256-byte modulus gets one zero in front; the length written above
    // already counts it.
    for (size_t k = s.size(); k < modlen; k++) w.put_u8(0);
    w.put_bytes(s);
    return std::vector<uint8_t>(w.data(), w.data() + w.size());
}

void choose_method(ssh_conn* c);

// A refused key: whose type the server does not list among its signature
// algorithms (that is the cause), or which of the user's keys it was.
void note_refused_key(ssh_conn* c) {
    const std::string& type = c->publickey_algorithm;
    // Without a list from the server nothing is known about its types, so the type is not blamed.
    // An "ssh-rsa" key can also be signed under the SHA-2 names, so one of the three being listed
    // is enough.
    bool listed = ssh2_server_sig_algs(c).empty() || ssh_in_namelist(type, ssh2_server_sig_algs(c));
    if (type == "ssh-rsa")
        listed = listed || ssh_in_namelist("rsa-sha2-256", ssh2_server_sig_algs(c)) ||
                 ssh_in_namelist("rsa-sha2-512", ssh2_server_sig_algs(c));
    const ssh_identity* id = ssh_current_identity(c);
    if (!listed) ssh_refusal(c, "key type %s is not accepted by the server", type.c_str());
    else if (id) ssh_login_refusal(c, id->from_agent ? "the server refused the agent's key \"%.100s\""
                                                     : "the server refused key file \"%.150s\"",
                                   id->from_agent ? id->comment.c_str() : id->path.c_str());
    else userkey_refused(c);
}

void try_publickey(ssh_conn* c) {
    // key_left reads this, so the mount's own key file is offered once.
    c->key_offered = true;
    if (const ssh_identity* id = ssh_current_identity(c)) {
        if (id->from_agent) ssh_logevent(c, "Trying the agent's key \"%.100s\"", id->comment.c_str());
        else ssh_logevent(c, "Trying key file \"%.150s\"", id->path.c_str());
    }
    pkt_builder b = userauth_request(c, "publickey");
    // False marks a question without a signature. The key is signed only after the server answers
    // PK_OK, so nobody is asked for the passphrase of a key the server would refuse.
    b.put_bool(false);
    b.put_string(signature_algorithm(c));
    b.put_string(std::span<const uint8_t>(c->publickey_blob));
    ssh2_send(c, b.take());
    ssh_logevent(c, "Offered public key");
    c->auth = auth_stage::wait_pk_ok;
}

// A key file of the default identities that cannot be used after all: the
// login goes on with the next key or method, as no request is outstanding.
void skip_identity(ssh_conn* c, const char* why) {
    // Needs a current identity, as its path is read without a test. Callers come here only for a
    // default identity.
    ssh_logevent(c, "Skipped key file \"%.150s\" (%s)", ssh_current_identity(c)->path.c_str(), why);
    ssh_login_refusal(c, "key file \"%.150s\" was skipped (%s)", ssh_current_identity(c)->path.c_str(), why);
    choose_method(c);
}

// Signs with the key file (keyfile= or a default identity): the passphrase
// questions, then the signature. False when the login already went on.
bool sign_with_file(ssh_conn* c, const std::string& sigalg, const kv::wire_writer& data,
                    std::vector<uint8_t>& sig) {
    // Decides what failure means: a default identity is skipped and the login goes on, while the
    // mount's own key file ends the login when its passphrase is declined or wrong three times.
    bool is_default = ssh_current_identity(c) != nullptr;
    bool need_passphrase = c->publickey_encrypted;
    for (;;) {
        kv::secret_string passphrase;
        if (need_passphrase && !ssh_ask_passphrase(c, c->publickey_comment, answer_size, passphrase)) {
            if (is_default) {
                skip_identity(c, "no passphrase given");
                return false;
            }
            userkey_passphrase_declined(c);
            give_up(c);
            return false;
        }
        std::string error;
        // A null passphrase means none was asked for. If the file then turns out to be encrypted,
        // the loop goes round once more with the question, and that first try is not counted as an
        // attempt.
        userkey_result res = userkey_sign(c, need_passphrase ? passphrase.c_str() : nullptr, sigalg,
                                          data.bytes(), sig, error);
        // Wiped right after its one use, before the result can lead out of the loop.
        passphrase.wipe();
        // A file whose reader could not tell it was encrypted asks now.
        if (res == userkey_result::wrong_passphrase && !need_passphrase) {
            need_passphrase = true;
            continue;
        }
        c->passphrase_attempts++;
        if (res == userkey_result::signed_ok) return true;
        if (res == userkey_result::wrong_passphrase) {
            ssh_show(c, "Wrong passphrase\r\n");
            // The count was raised above, so wrong answers one and two ask again and the third
            // ends the questions.
            if (c->passphrase_attempts < 3) continue;
            if (is_default) {
                skip_identity(c, "wrong passphrase");
                return false;
            }
            userkey_passphrase_wrong(c);
            give_up(c);
            c->frontend->user_abandoned();
            return false;
        }
        // A failure other than the passphrase, which another answer would not cure. It is shown
        // and not retried.
        std::string msg = "Unable to load private key (" + error + ")\r\n";
        ssh_show(c, msg.c_str());
        // No request is outstanding: go on with the next method.
        choose_method(c);
        return false;
    }
}

// After PK_OK: passphrase questions, then the signed request.
void sign_publickey(ssh_conn* c) {
    ssh_logevent(c, "Offer of public key accepted");
    // The count is per accepted key, so each one gets its own three tries.
    c->passphrase_attempts = 0;
    std::string sigalg = signature_algorithm(c);
    pkt_builder b = userauth_request(c, "publickey");
    b.put_bool(true);
    b.put_string(sigalg);
    b.put_string(std::span<const uint8_t>(c->publickey_blob));
    kv::wire_writer data;
    std::span<const uint8_t> session_id = ssh2_session_id(c);
    // The signature covers the session identifier, which ties it to this connection, and then the
    // request as built so far. The identifier normally carries a length in front; servers with
    // this bug expect the bare bytes.
    if (!(ssh_remote_bugs(c) & BUG_SSH2_PK_SESSIONID)) data.put_u32(uint32_t(session_id.size()));
    data.put_bytes(session_id.data(), session_id.size());
    // Taken before the signature is appended. A field added to the request between here and the
    // signature would go out unsigned and make the server's check fail.
    data.put_bytes(b.payload());
    std::vector<uint8_t> sig;
    const ssh_identity* id = ssh_current_identity(c);
    if (id && id->from_agent) {
        // No request has been sent at this point, so when the agent does not sign, the next key or
        // method can start at once.
        if (!identity_agent_sign(c, sigalg, data.data(), data.size(), sig)) {
            choose_method(c);
            return;
        }
    } else if (!sign_with_file(c, sigalg, data, sig)) {
        // sign_with_file has already chosen what follows or ended the login, so the half-built
        // request is just dropped.
        return;
    }
    if (ssh_remote_bugs(c) & BUG_SSH2_RSA_PADDING) sig = pad_rsa_signature(c, sig);
    b.put_string(std::span<const uint8_t>(sig));
    ssh2_send(c, b.take());
    c->attempt_type = 1;
    c->auth = auth_stage::main_wait;
}

void try_keyboard_interactive(ssh_conn* c) {
    c->attempt_type = 5;
    // Tells a server that refuses the method outright from one that asked questions and rejected
    // the answers.
    c->ki_responded = false;
    pkt_builder b = userauth_request(c, "keyboard-interactive");
    // The language tag and the submethods, both left empty so that the server chooses.
    b.put_string("");
    b.put_string("");
    ssh2_send(c, b.take());
    c->auth = auth_stage::wait_ki;
}

// One INFO_REQUEST: the prompts to the user, the answers back.
void answer_info_request(ssh_conn* c, ssh_packet* pkt) {
    kv::wire_reader r = pkt->reader();
    std::string_view name, instruction, lang;
    uint32_t count = 0;
    if (!r.get_string(name) || !r.get_string(instruction) || !r.get_string(lang) || !r.get_u32(count)) {
        bombout(c, "Keyboard-interactive request is malformed");
        return;
    }
    auto list = prompt_list_new();
    list->to_server = 1;
    if (!name.empty()) {
        prompt_list_set_name(*list, "SSH server: " + std::string(name));
        list->name_reqd = 1;
    } else {
        prompt_list_set_name(*list, "SSH server authentication");
    }
    prompt_list_set_instruction(*list, std::string("Using keyboard-interactive authentication.") +
                                           (instruction.empty() ? "" : "\n") + std::string(instruction));
    list->instr_reqd = 1;
    // Each prompt takes at least 5 bytes, so the count is bounded by the packet.
    if (count > r.remaining() / 5) {
        // With 12 bytes left, 12 / 5 is 2, so a count of 3 is refused before a prompt is added.
        prompt_list_free(list);
        bombout(c, "Keyboard-interactive request with a bad prompt count");
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        std::string_view text;
        bool echo = false;
        if (!r.get_string(text) || !r.get_bool(echo)) {
            prompt_list_free(list);
            bombout(c, "Keyboard-interactive request was garbled");
            return;
        }
        prompt_list_add(*list, text.empty() ? "<server failed to send prompt>: " : std::string(text), echo,
                        answer_size);
    }
    // A request without prompts is valid. The user is not asked, but the reply with zero answers
    // must still be sent or the server would keep waiting.
    if (count > 0 && !ssh_ask(c, *list)) {
        prompt_list_free(list);
        give_up(c);
        return;
    }
    pkt_builder b(SSH2_MSG_USERAUTH_INFO_RESPONSE);
    b.put_uint32(count);
    // The server matches answers to prompts by position, so they go out in list order. The list is
    // freed only after they are written.
    for (auto& p : list->prompts) b.put_string(p.answer());
    prompt_list_free(list);
    ssh2_send_length_hidden(c, b.take());
    // The stage stays wait_ki because the server may send more questions before its verdict.
    c->ki_responded = true;
}

void try_password(ssh_conn* c) {
    // The password is kept in the connection record after sending, because a change request may
    // need it as the current one. do_ssh2_authconn wipes it when a different reply arrives.
    if (!ssh_ask_password(c, answer_size, c->password)) {
        give_up(c);
        return;
    }
    pkt_builder b = userauth_request(c, "password");
    // False: a plain login, not a password change.
    b.put_bool(false);
    b.put_string(std::string_view(c->password));
    ssh2_send_length_hidden(c, b.take());
    ssh_logevent(c, "Sent password");
    c->attempt_type = 4;
    c->password_change_seen = false;
    c->auth = auth_stage::wait_password;
}

void password_change(ssh_conn* c, ssh_packet* pkt) {
    // A second request within the same attempt means the new password was not accepted.
    // try_password clears the flag for each attempt.
    const char* what = c->password_change_seen ? "Server rejected new password" : "Server requested password change";
    c->password_change_seen = true;
    ssh_logevent(c, "%s", what);
    ssh_show(c, (std::string(what) + "\r\n").c_str());
    kv::wire_reader r = pkt->reader();
    std::string_view server_prompt;
    // Only logged: the questions are still asked.
    if (!r.get_string(server_prompt)) ssh_logevent(c, "Password change request from server is malformed");
    for (;;) {
        auto list = prompt_list_new();
        prompt_list_set_name(*list, "New SSH password");
        prompt_list_set_instruction(*list, std::string(server_prompt));
        list->instr_reqd = 1;
        prompt_list_add(*list, "Current password (blank for previously entered password): ", 0, answer_size);
        prompt_list_add(*list, "Enter new password: ", 0, answer_size);
        prompt_list_add(*list, "Confirm new password: ", 0, answer_size);
        if (!ssh_ask(c, *list)) {
            prompt_list_free(list);
            c->password.wipe();
            give_up(c);
            return;
        }
        // A blank answer keeps the password sent before. A typed one replaces it, and stays in
        // place if the new passwords do not match and the questions are repeated.
        if (list->prompts[0].answer()[0]) c->password = list->prompts[0].answer();
        if (strcmp(list->prompts[1].answer(), list->prompts[2].answer()) != 0) {
            prompt_list_free(list);
            ssh_show(c, "Passwords do not match\r\n");
            continue;
        }
        pkt_builder b = userauth_request(c, "password");
        // True marks a change: the current password comes first, then the new one.
        b.put_bool(true);
        b.put_string(std::string_view(c->password));
        b.put_string(list->prompts[1].answer());
        prompt_list_free(list);
        ssh2_send_length_hidden(c, b.take());
        ssh_logevent(c, "Sent new password");
        // The stage is still wait_password, so the reply comes back through the same case, as
        // another change request or as the end of the attempt.
        return;
    }
}

// The mount's key file once; without one, each identity in turn.
bool key_left(ssh_conn* c) {
    // The blob is empty when the key file could not be loaded, and then there is no key to offer.
    if (c->cfg.key_file[0]) return !c->publickey_blob.empty() && !c->key_offered;
    return ssh_next_identity(c);
}

void choose_method(ssh_conn* c) {
    // Starts one attempt and returns, so no request may be outstanding when it is called. Keys
    // come first until none is left, then keyboard-interactive until the server refuses it, then
    // the password. can_pubkey is tested before key_left, so no identity is taken when the server
    // does not accept keys.
    if (c->can_pubkey && key_left(c)) try_publickey(c);
    else if (c->can_keyb_inter && !c->kbd_inter_refused) try_keyboard_interactive(c);
    else if (c->can_passwd) try_password(c);
    else
        ssh_terminate(c, nullptr, "No supported authentication methods available",
                      SSH2_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE, false);
}

void main_loop(ssh_conn* c, ssh_packet* pkt) {
    bufchain_clear(&c->banner);
    if (pkt->type == SSH2_MSG_USERAUTH_SUCCESS) {
        ssh_logevent(c, "Access granted");
        logged_in(c);
        return;
    }
    if (pkt->type != SSH2_MSG_USERAUTH_FAILURE) {
        bombout(c, "Strange packet received during authentication: type %d", pkt->type);
        return;
    }
    c->frontend->user_abandoned();
    kv::wire_reader r = pkt->reader();
    std::string_view methods;
    bool partial = false;
    if (!r.get_string(methods) || !r.get_bool(partial))
        ssh_logevent(c, "Authentication failure message from server is malformed");
    // Partial success means the step was accepted and another is required, so it counts as neither
    // a refusal nor a denial. Otherwise the attempt type decides: 1 is a signed key, 2 an offered
    // key file, 3 an offered agent key, 4 a password and 5 answered keyboard-interactive. Types 0,
    // the opening "none", and 6, keyboard-interactive refused before a question, get no message
    // here.
    if (partial) {
        ssh_show(c, "Further authentication required\r\n");
        ssh_logevent(c, "Further authentication required");
    } else if (c->attempt_type == 2) {
        ssh_show(c, "Server refused our key\r\n");
        ssh_logevent(c, "Server refused public key");
        note_refused_key(c);
    } else if (c->attempt_type == 3) {
        ssh_logevent(c, "Server refused public key");
        note_refused_key(c);
    } else if (c->attempt_type == 1 || c->attempt_type == 4 || c->attempt_type == 5) {
        ssh_show(c, "Access denied\r\n");
        ssh_logevent(c, "Access denied");
        // Signed keys, passwords and keyboard-interactive share this count, and the third denial
        // ends the login. Refused offers are not counted, so a long list of keys does not use up
        // the tries.
        if (++c->access_denied >= 3) {
            give_up(c);
            return;
        }
    }
    if (!partial) {
        // The server's list, for the message that names what it accepts.
        std::string list(methods);
        // "publickey,password" becomes "publickey, password". The search resumes two characters
        // on, past the comma and the space just put in.
        for (size_t at = list.find(','); at != std::string::npos; at = list.find(',', at + 2)) list.replace(at, 1, ", ");
        c->frontend->connection_failed("login", list.c_str(), 0);
    }
    auto has = [&](std::string_view m) { return ssh_in_namelist(m, methods); };
    // Read afresh from each failure, as the server may accept other methods after a partial
    // success.
    c->can_pubkey = has("publickey");
    c->can_passwd = has("password");
    c->can_keyb_inter = c->cfg.try_keyboard_interactive && has("keyboard-interactive");
    choose_method(c);
}

// The reply that ended an attempt is the main loop's: no second wait for it.
void reply_in_hand(ssh_conn* c, ssh_packet* pkt) {
    // Set before main_loop runs, because the next attempt started inside it sets its own stage,
    // which must not be overwritten.
    c->auth = auth_stage::main_wait;
    main_loop(c, pkt);
}

void after_service(ssh_conn* c) {
    ssh_install_handlers(c, banner_shown);
    // A key file that cannot be read is logged and its refusal noted; the
    // other methods still follow.
    if (c->cfg.key_file[0]) (void)userkey_load_public(c);
    else ssh_collect_identities(c);
    // Each request carries the user name, so without one nothing is sent.
    if (!ssh_get_username(c)) return;
    // "none" logs in at once where the server needs no proof. Otherwise its failure brings the
    // list of methods, which choose_method needs.
    pkt_builder b = userauth_request(c, "none");
    ssh2_send(c, b.take());
    // Type 0 keeps the expected refusal of "none" from being shown or counted as a denial.
    c->attempt_type = 0;
    c->access_denied = 0;
    c->key_offered = false;
    c->kbd_inter_refused = false;
    c->auth = auth_stage::main_wait;
}

}  // namespace

void do_ssh2_authconn(ssh_conn* c, ssh_packet* pkt) {
    if (ssh_closed(c)) return;
    // A call without a packet starts the login. It acts only at the stage none, so repeating it
    // sends nothing more.
    if (!pkt) {
        if (c->auth == auth_stage::none) {
            send_service_request(c, "ssh-userauth");
            c->auth = auth_stage::wait_service;
        }
        return;
    }
    switch (c->auth) {
    case auth_stage::none:
        break;
    case auth_stage::wait_service:
        if (pkt->type == SSH2_MSG_SERVICE_ACCEPT) {
            after_service(c);
        } else {
            // A server that does not accept the authentication service is asked for the connection
            // service directly. If it agrees, the session starts without a login.
            send_service_request(c, "ssh-connection");
            c->auth = auth_stage::wait_connection_service;
        }
        break;
    case auth_stage::wait_connection_service:
        if (pkt->type != SSH2_MSG_SERVICE_ACCEPT) {
            bombout(c, "Server refused service request");
            break;
        }
        logged_in(c);
        break;
    case auth_stage::main_wait:
        main_loop(c, pkt);
        break;
    case auth_stage::wait_pk_ok:
        if (pkt->type != SSH2_MSG_USERAUTH_PK_OK) {
            const ssh_identity* id = ssh_current_identity(c);
            // Other replies than PK_OK end the offer. The type is set first so that main_loop can
            // report it: 2 for a key file, which is also shown on the screen, and 3 for an agent
            // key, which is only logged.
            c->attempt_type = id && id->from_agent ? 3 : 2;
            reply_in_hand(c, pkt);
        } else {
            sign_publickey(c);
        }
        break;
    case auth_stage::wait_ki:
        if (pkt->type == SSH2_MSG_USERAUTH_INFO_REQUEST) {
            answer_info_request(c, pkt);
        } else {
            // The attempt ended before a question was answered, so the method is marked as refused
            // and choose_method passes over it from now on. After answers were sent, the type
            // stays 5 and a failure counts as a denial.
            if (!c->ki_responded) {
                if (pkt->type == SSH2_MSG_USERAUTH_FAILURE) ssh_logevent(c, "Keyboard-interactive authentication refused");
                c->attempt_type = 6;
                c->kbd_inter_refused = true;
            }
            reply_in_hand(c, pkt);
        }
        break;
    case auth_stage::wait_password:
        if (pkt->type == SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ) {
            password_change(c, pkt);
        } else {
            // The attempt is over and a change request can no longer follow, so the password is
            // dropped before the reply is handled.
            c->password.wipe();
            reply_in_hand(c, pkt);
        }
        break;
    case auth_stage::wait_open_confirm:
        // From here on the login is done and replies about the channel go to the session's code.
        ssh2_channel_open_reply(c, pkt);
        break;
    case auth_stage::wait_command:
        ssh2_channel_command_reply(c, pkt);
        break;
    case auth_stage::session:
        bombout(c, "Strange packet received: type %d", pkt->type);
        break;
    }
}
