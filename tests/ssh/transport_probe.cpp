// Compiled by transport_private.cmake, never built into a test: a file of a
// layer above the transport, once through the transport's calls and once
// reading one of its fields, which must not compile.
#include "ssh/ssh.h"

uint32_t probe(ssh_conn* c) {
#ifdef REACH_INSIDE
    return c->tp->out_seq;
#else
    return ssh_remote_bugs(c) + uint32_t(ssh2_session_id(c).size());
#endif
}
