// A stand-in for kvauth that the pipe tests start: notes each start (its
// session id, where its standard input leads, how many descriptors it
// inherited) in $FAKE_KVAUTH_LOG, answers every text question "started",
// ends on POPUP_QUIT or after 20 idle seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/popup_socket.h"
#include "ui/popup_protocol.h"

int main() {
    if (const char* log = std::getenv("FAKE_KVAUTH_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            char target[256] = {};
            ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
            int open_fds = 0;
            for (int fd = 3; fd < 1024; fd++)
                if (fd != fileno(f) && fcntl(fd, F_GETFD) >= 0) open_fds++;
            std::fprintf(f, "%ld %s %d\n", long(getsid(0)), n > 0 ? target : "?", open_fds);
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
