// The connection context: one per resource, embedded in it, holding the one
// SSH connection with its SFTP session, and acting as the front end that the
// SSH and SFTP layers call (ui/frontend.h). It is zero-filled when the
// resource is built; a log-off frees everything of the connection but the
// credential cache (and the resource's resolved default directory).
#pragma once
#include <cstddef>
#include <cstdint>

#include "ssh/backend.h"
#include "ui/frontend.h"

class SftpResource;
struct ssh_settings;
struct tree234;
struct fd_watch_registry;
struct entropy_pool;

// Bytes of the SFTP stream between frontend_deliver and frontend_receive.
struct sftp_receive_state {
    unsigned char* target;   // where a waiting frontend_receive wants bytes
    size_t wanted;           // how many it still wants
    unsigned char* pending;  // bytes that arrived while nobody waited
    size_t held;
    size_t capacity;
};

struct connection_context {
    SftpResource* resource;
    const char* error_text;  // sftp_error_text
    int32_t error_type;      // sftp_error_type: last status, or -1
    char* current_dir;       // copy of the home directory
    char* home_dir;          // what the server made of "."
    const backend_alg* backend;  // none while not connected
    void* backend_handle;
    ssh_settings* settings;
    sftp_receive_state receive;
    entropy_pool* random_pool;
    // Timer queue: due timers by time, live contexts by address, and the
    // current time of the queue.
    tree234* timers;
    tree234* timer_contexts;
    uint32_t timer_now;
    fd_watch_registry* socket_registry;
    tree234* socket_list;  // the network layer's open sockets
    int32_t user_abandoned;
    credential_cache credentials;
    int32_t timeout_count;  // connection set-up time-outs so far
    // Descriptor array of the pump, grown to the socket count + 16.
    int* pump_fds;
    int pump_fds_size;
};

// One wait for network events and their dispatch: negative on failure,
// 1 when descriptor 0 was readable, otherwise 0.
int network_pump(connection_context* ctx);

// Runs the due timers at now: 1 with *next set when one is still pending,
// 0 when none is.
int timer_run_due(connection_context* ctx, uint32_t now, uint32_t* next);
// Frees the timer queue (at log-off and destruction).
void timer_free_all(connection_context* ctx);

// The back end the frame connects with: ssh_backend, unless a test chose
// another (process-wide; nullptr restores the default).
void set_backend_for_tests(const backend_alg* backend);
const backend_alg* plugin_backend();

// Empties the SFTP receive state so that the next connection starts afresh.
void receive_state_clear(connection_context* ctx);
