// A stand-in for kvauth that the pipe tests start: notes each start (its
// session id) in $FAKE_KVAUTH_LOG, answers every text question "started",
// ends on POPUP_QUIT or after 20 idle seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/popup_socket.h"
#include "ui/popup_protocol.h"

int main() {
    if (const char* log = std::getenv("FAKE_KVAUTH_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%ld\n", long(getsid(0)));
            std::fclose(f);
        }
    }
    kv::popup_listener l;
    if (kv::popup_listen(kv::popup_socket_path(), l) != 0) return 4;
    for (;;) {
        int c = kv::popup_accept(l, 20000);
        if (c < 0) break;
        uint8_t buf[popup_message_max];
        long n = kv::popup_read_all(c, buf, sizeof buf, 5000);
        if (n >= 2 && buf[0] == POPUP_QUIT) {
            close(c);
            break;
        }
        if (n > 0) {
            size_t size = popup_build_get_string_reply(buf, true, "started", 8);
            (void)!write(c, buf, size);
        }
        close(c);
    }
    kv::popup_unlisten(l);
    return 0;
}
