// Compiled by private_state.cmake, never built into a test: a file of the
// SSH layer outside the transport and outside SSH-1, once through their
// calls and once reading a field of one of their records, which must not
// compile.
#include "ssh/ssh.h"
#include "ssh/ssh1.h"

uint32_t probe(ssh_conn* c) {
#if defined(REACH_TRANSPORT)
    return c->tp->out_seq;
#elif defined(REACH_SSH1)
    return c->v1->logged_in;
#else
    if (c->v1) ssh1_send_data(c, "x", 1);
    return ssh_remote_bugs(c) + uint32_t(ssh2_session_id(c).size());
#endif
}
