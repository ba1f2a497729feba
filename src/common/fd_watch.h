// The socket registry of one connection: which descriptors the network pump
// waits on, for which readiness, and whom to tell. The SSH layer's sockets
// (and test transports) register here; the pump enumerates and dispatches.
#pragma once

enum : int { FD_WATCH_READ = 1, FD_WATCH_WRITE = 2, FD_WATCH_EXCEPT = 4 };

struct fd_watch_registry;

// Called by the pump for one readiness event (one of the FD_WATCH_* bits).
using fd_watch_fn = void (*)(void* owner, int fd, int event);

fd_watch_registry* fd_watch_new();
void fd_watch_free(fd_watch_registry* reg);

// Registers fd for the readiness bits in mask, or updates them; mask 0 keeps
// the descriptor known but waits for nothing. fd_watch_remove forgets it.
void fd_watch_set(fd_watch_registry* reg, int fd, int mask, fd_watch_fn fn, void* owner);
void fd_watch_remove(fd_watch_registry* reg, int fd);

// Enumeration in descriptor order: returns the fd, or -1 at the end; *mask
// receives the readiness wanted. iter is the enumeration position.
int fd_watch_first(fd_watch_registry* reg, int* mask, int* iter);
int fd_watch_next(fd_watch_registry* reg, int* mask, int* iter);

// Hands one event to the descriptor's owner; unknown descriptors are ignored.
void fd_watch_dispatch(fd_watch_registry* reg, int fd, int event);
