/*
 * Defines the shell script that starts sftp-server from two fixed paths, else through PATH.
 */
#include "common/ssh_settings.h"

const char SFTP_FALLBACK_COMMAND[] =
    "test -x /usr/lib/sftp-server && exec /usr/lib/sftp-server\n"
    "test -x /usr/local/lib/sftp-server && exec /usr/local/lib/sftp-server\n"
    "exec sftp-server";
