/*
 * Gives the SFTP tests a peer to talk to: a script held in memory, or a real sftp-server child
 * joined by two pipes. Both kinds answer 1 once the whole buffer has moved and 0 on failure, so
 * callers see no partial transfers. For the child, start() fills in the pid and both descriptors,
 * send() and receive() use them, and stop() sets them back to -1, which makes a second stop() from
 * the destructor harmless.
 */
#include "test_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int scripted_stream::send(const void* data, size_t len) {
    sent.append(static_cast<const char*>(data), len);
    return 1;
}

int scripted_stream::receive(void* buf, size_t len) {
    // A short script delivers nothing rather than a part: with 3 bytes unread and 4 wanted, the 3
    // are dropped and the read fails.
    if (unread() < len) {
        pos = input.size();  // the session ended part-way
        return 0;
    }
    std::memcpy(buf, input.data() + pos, len);
    pos += len;
    return 1;
}

void scripted_stream::reply(const std::string& body) { input += be32(uint32_t(body.size())) + body; }

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    // Most significant byte first: 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; i++) s[i] = char(v >> (24 - 8 * i));
    return s;
}

std::string sstr(const std::string& s) { return be32(uint32_t(s.size())) + s; }

bool server_stream::start(const std::string& dir, const std::vector<std::string>& server_args,
                          const std::vector<std::string>& wrapper) {
    signal(SIGPIPE, SIG_IGN);  // a dead server shows as a failed send
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<std::string> args = wrapper;
    args.push_back("/usr/lib/openssh/sftp-server");
    args.insert(args.end(), server_args.begin(), server_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid = fork();
    if (pid == 0) {
        // Copies made by dup2 do not inherit O_CLOEXEC, so 0 and 1 survive execv while the
        // original pipe ends close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    // If the parent kept this write end, read() would never report end of file after the server
    // exits.
    close(out[1]);
    to_server = in[1];
    from_server = out[0];
    // The pipe ends are stored before this check so that stop() can close them when fork fails.
    if (pid < 0) {
        stop();
        return false;
    }
    return true;
}

void server_stream::stop() {
    if (to_server >= 0) close(to_server);
    if (from_server >= 0) close(from_server);
    to_server = from_server = -1;
    if (pid > 0) {
        // Closing its input ends the server; give it a moment, then insist.
        for (int i = 0; i < 100; i++) {
            // Polls up to 100 times, 10 ms apart, so about a second passes before SIGKILL.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

int server_stream::send(const void* data, size_t len) {
    if (to_server < 0) return 0;
    auto* p = static_cast<const char*>(data);
    while (len) {
        ssize_t n = write(to_server, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        len -= size_t(n);
    }
    return 1;
}

int server_stream::receive(void* buf, size_t len) {
    if (from_server < 0) return 0;
    auto* p = static_cast<char*>(buf);
    while (len) {
        pollfd pfd{from_server, POLLIN, 0};
        // The ten seconds start afresh for each chunk, not for the whole buffer.
        int r = poll(&pfd, 1, 10000);  // a silent server fails the wait
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        ssize_t n = read(from_server, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        len -= size_t(n);
    }
    return 1;
}
