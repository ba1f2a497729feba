// kvauth's five dialogs in GTK 3, built once at start and reused.
#pragma once
#include "auth/pipe_server.h"
#include "auth/request_handler.h"

struct kvauth_ui;

// Null when no display can be opened: every question then answers "not shown".
// stop_fd: a readable descriptor closes an open dialog (termination).
kvauth_ui* kvauth_ui_start(int* argc, char*** argv, int stop_fd);
void kvauth_ui_stop(kvauth_ui* ui);
// The dialog table for the request handler; works with a null ui.
kvauth_dialogs kvauth_ui_dialogs(kvauth_ui* ui);
// Runs the toolkit's events between clients (a null ui waits with poll).
kvauth_idle kvauth_ui_idle(kvauth_ui* ui);
