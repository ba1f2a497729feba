// The steps of an SFTP request, as every operation of the frame uses them:
// the builder has sent the request; register it and wait for its own reply,
// whatever the order the server answers in. The caller hands both to the
// parser.
#pragma once
#include "sftp/sftp.h"

sftp_reply sftp_await(sftp_state* st, sftp_request* req);
