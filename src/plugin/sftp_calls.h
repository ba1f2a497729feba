// The four steps of an SFTP request, as every operation of the frame uses
// them: the builder has sent the request; register it, receive the next
// packet and match it to its record. The caller hands both to the parser.
#pragma once
#include "sftp/sftp.h"

struct sftp_reply {
    sftp_packet_ptr pkt;
    sftp_request_ptr req;
};

sftp_reply sftp_await(sftp_state* st, sftp_request* req);
