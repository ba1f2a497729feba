// Byte streams the SFTP layer is driven over in tests.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sftp/sftp.h"

// Nobody else reads the stream: every request receives its own reply.
struct connection_context : sftp_stream {
    virtual ~connection_context() = default;
    bool stream_owned() override { return false; }
    int wait_reply() override { return 0; }
};

// Replies scripted by the test; requests are captured.
struct scripted_stream : connection_context {
    std::string input;
    size_t pos = 0;
    std::string sent;

    int send(const void* data, size_t len) override;
    int receive(void* buf, size_t len) override;
    // Queues a packet: 32-bit length, then the bytes.
    void reply(const std::string& body);
    size_t unread() const { return input.size() - pos; }
};

// Big-endian builders for scripted bodies.
std::string be32(uint32_t v);
std::string sstr(const std::string& s);

// The real sftp-server as a child over pipes, started in `dir`. `wrapper`
// (for example setpriv and its options) is put in front of the server.
struct server_stream : connection_context {
    pid_t pid = -1;
    int to_server = -1;
    int from_server = -1;

    bool start(const std::string& dir, const std::vector<std::string>& server_args,
               const std::vector<std::string>& wrapper = {});
    void stop();
    ~server_stream() override { stop(); }
    int send(const void* data, size_t len) override;
    int receive(void* buf, size_t len) override;
};
