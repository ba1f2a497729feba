/*
 * Passes a sent request to sftp_await_reply and returns its reply.
 */
#include "plugin/sftp_calls.h"

sftp_reply sftp_await(sftp_state* st, sftp_request* req) { return sftp_await_reply(st, req); }
