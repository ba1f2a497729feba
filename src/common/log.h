// The plug-in's two logs, named by the environment of the host process:
// RMTS_LOG (every message of the frame, the SSH and the SFTP layers) and
// RMTS_LOG_DEBUG (internal errors, each line prefixed "%lld: %04d: " with the
// millisecond counter and the thread number). Each variable is read once per
// process; the file is opened for appending for every message and closed
// again; a missing variable or an unopenable file drops the message. Messages
// carry their own "\n". Logging never fails an operation.
#pragma once

void diag_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "Critical error:\n%s:%d@%s\n" through debug_log.
void critical_error(const char* source, int line, const char* function);

