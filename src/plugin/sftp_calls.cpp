#include "plugin/sftp_calls.h"

sftp_reply sftp_await(sftp_state* st, sftp_request* req) {
    sftp_reply r;
    if (!req) {
        // The builder could not even allocate its record.
        st->error_type = -1;
        st->error_text = "Out of memory!";
        return r;
    }
    sftp_request_register(req);
    r.pkt = sftp_receive_packet(st);
    r.req = sftp_match_reply(st, r.pkt);
    return r;
}
