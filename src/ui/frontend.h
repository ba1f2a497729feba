// The front-end hooks: what the plug-in answers the layers below with, the
// connection context of the resource as the handle. No layer below the
// plug-in calls them: the SSH and SFTP layers call the interfaces the
// connection context holds (ssh_frontend, sftp_stream), and answer_prompts
// the prompt_source handed down with the list (ui/prompt_source.h), which
// the plug-in makes of these.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ui/prompts.h"

struct connection_context;
struct entropy_pool;

// Answers a one-prompt list from the mount options, the credential cache, the
// login helper or the terminal. 1 answered, 0 refused or not answerable.
[[nodiscard]] int answer_prompts(prompt_list* list, const unsigned char* input, int input_len);

// Yes/no/cancel question (host keys): returns the letter typed or 0.
char rmtsPopUp(const char* console_text, const char* dialog_text, const char* title,
               const char* accepted);
// One line of text: answer length (terminator included in the helper form),
// 0 when cancelled, -1 when the result size is below 1.
[[nodiscard]] int rmtsPopUpGetString(char* result, int result_size, const char* name, const char* instruction,
                                     const char* prompt_text, int echo, const char* title);

// Channel data: stderr text goes to the diagnostic log, the rest to the SFTP
// receive state. Always returns 0 (never throttles the channel).
int frontend_deliver(connection_context* ctx, int is_stderr, const void* data, size_t len);
int from_backend_untrusted(connection_context* ctx, const char* data, size_t len);
// Blocks (running the network pump) until len SFTP bytes are in buf: 1, or 0
// when the session ended or the network failed.
[[nodiscard]] int frontend_receive(connection_context* ctx, void* buf, size_t len);
// Hands SFTP bytes to the back end's send operation; returns 1.
int frontend_send(connection_context* ctx, const void* data, size_t len);
// The same three for lane `lane` of the connection (an extra SFTP channel,
// 1 and up; 0 is the session channel). Sending on a lane that is not running
// returns 0.
int frontend_deliver_on(connection_context* ctx, unsigned lane, int is_stderr, const void* data, size_t len);
[[nodiscard]] int frontend_receive_on(connection_context* ctx, unsigned lane, void* buf, size_t len);
int frontend_send_on(connection_context* ctx, unsigned lane, const void* data, size_t len);
// Whether another thread reads the stream and files every reply on its
// request (sftp_file_reply); a request then waits in frontend_wait_reply
// instead of receiving itself.
bool frontend_stream_owned(connection_context* ctx);
// Waits until more replies are filed: 1 to look again, 0 when the
// connection is ending or gone, -1 when the waiting caller was interrupted.
int frontend_wait_reply(connection_context* ctx);

uint32_t frontend_tick_ms();
void frontend_log_char(connection_context* ctx, int c);
void frontend_log_event(connection_context* ctx, const char* text);
void frontend_fatal(connection_context* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void frontend_connection_fatal(connection_context* ctx, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int frontend_accept_weak_algorithm(connection_context* ctx);
int frontend_has_agent(connection_context* ctx);
void frontend_user_abandoned(connection_context* ctx);
// Why the connection is failing, for the host's message: a cause word and a
// detail (the server's login methods, the host key's fingerprint). A final
// cause stands; a provisional one until a later step overrides it.
void frontend_connection_failed(connection_context* ctx, const char* cause, const char* detail, int final);
// Why the login was refused, in words for the mount's own error message
// ("key file is an encrypted OpenSSH key and no passphrase was given"); the
// latest cause is kept until the next connection starts.
void frontend_login_refusal(connection_context* ctx, const char* cause);
// The same for a refused host key ("the host key of box is revoked ...").
void frontend_host_key_refusal(connection_context* ctx, const char* cause);
void frontend_warn_old_key_format(connection_context* ctx);

// The connection's random pool (one per connection context).
entropy_pool* frontend_random_pool(connection_context* ctx);

// The connection's socket registry (src/common/fd_watch.h), created by the
// frame when it connects; the SSH layer's sockets register in it.
struct fd_watch_registry;
fd_watch_registry* frontend_fd_watch(connection_context* ctx);
