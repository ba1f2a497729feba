// The plug-in's side of the login helper: one pipe exchange per question, the
// helper start, and the helper (PM) and terminal (Vio) forms of the two
// questions. rmtsPopUp and rmtsPopUpGetString (ui/frontend.h) try the helper
// first and fall back to the terminal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// One exchange in place: the reply overwrites the request in buf
// (popup_message_max bytes). 0 on success, 4 on any failure. may_start lets a
// missing helper be started once.
[[nodiscard]] int popup_transact(uint8_t* buf, size_t request_size, size_t* reply_size, bool may_start);

// Where an exchange goes: the socket and the helper program to start.
struct popup_endpoint {
    std::string socket_path;
    std::string helper_path;
};
popup_endpoint popup_default_endpoint();
[[nodiscard]] int popup_transact_at(const popup_endpoint& ep, uint8_t* buf, size_t request_size,
                                    size_t* reply_size, bool may_start);

// Starts kvauth from the directory that holds this library, detached: 0 or
// an errno value.
int start_login_helper();
int start_login_helper_at(const std::string& program);

// Sent at the end of PluginLoad: tells a running helper to end; never starts
// one; the result is ignored.
void popup_send_quit();

char rmtsPopUpPM(const char* dialog_text, const char* title);
[[nodiscard]] int rmtsPopUpGetStringPM(char* result, int result_size, const char* name, const char* instruction,
                                       const char* prompt_text, int echo, const char* title);
char rmtsPopUpVio(const char* console_text, const char* title, const char* accepted);
[[nodiscard]] int rmtsPopUpGetStringVio(char* result, int result_size, const char* name,
                                        const char* instruction, const char* prompt_text, int echo,
                                        const char* title);
