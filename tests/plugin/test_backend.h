// Back ends for the frame's tests, behind the same operation table as the
// SSH back end: the real sftp-server as a child process over pipes, or an
// in-process script answering each request, both carried through the
// frame's pump and socket registry. Every packet in either direction is
// recorded, and replies can be rewritten on their way in.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/backend.h"

namespace kvtest {

struct sftp_event {
    bool sent;  // true: a request we sent; false: a reply delivered to the frame
    uint8_t type;
    uint32_t id;
    std::string payload;  // after the identifier (after the type for INIT/VERSION)
    uint64_t offset = 0;  // READ and WRITE
    uint32_t length = 0;  // READ length, WRITE data length
    std::string path;     // first string of path requests
};

struct request {
    uint8_t type;
    uint32_t id;
    std::string payload;
};

// What a script answers to one request: packets (each type byte + payload)
// to send, optionally after a delay, or nothing; close ends the stream after
// the packets.
struct script_reply {
    std::vector<std::string> packets;
    int delay_ms = 0;
    bool close = false;
};
using script_fn = std::function<script_reply(const request&)>;
// Rewrites a reply packet (type byte + payload) on its way to the frame.
using filter_fn = std::function<std::string(const std::string& packet)>;

enum class backend_mode {
    sftp_server,  // /usr/lib/openssh/sftp-server -d root
    script,       // the script answers
    silent,       // connects, never says anything
    refuse_init,  // init fails with "Connection refused"
    abandon,      // the user refuses the host key: abandoned mark, stream closes
};

struct backend_config {
    backend_mode mode = backend_mode::sftp_server;
    std::string root;  // sftp_server mode: start directory
    std::vector<std::string> server_args;
    script_fn script;
    filter_fn filter;
    bool ignore_eof = false;  // script mode: the server never hangs up
};

// Configures the process-wide test back end and installs it in the frame.
void use_backend(const backend_config& config);
const backend_alg* test_backend();

// What the current and earlier connections did. The connection's owner
// thread records replies while a test reads, so the events are kept behind
// a lock and handed out as copies.
struct backend_record {
    std::atomic<int> inits{0};
    std::atomic<int> frees{0};
    std::atomic<int> eofs_sent{0};
    void add(sftp_event e);
    std::vector<sftp_event> events() const;
    std::vector<sftp_event> sent(uint8_t type) const;
    void clear_events();
    void reset();

private:
    mutable std::mutex lock_;
    std::vector<sftp_event> events_;
};
backend_record& record();

// Reply builders for scripts.
std::string pkt_u32(uint32_t v);
std::string pkt_string(const std::string& s);
std::string reply_status(uint32_t id, uint32_t code, const std::string& msg = "");
std::string reply_handle(uint32_t id, const std::string& handle);
std::string reply_data(uint32_t id, const std::string& data);
std::string reply_version(uint32_t version);
// attrs: flags then the fields present.
std::string attrs_bytes(uint32_t flags, uint64_t size, uint32_t perms, uint32_t atime, uint32_t mtime);
std::string reply_attrs(uint32_t id, const std::string& attrs);
struct name_entry {
    std::string name;
    std::string attrs;
};
std::string reply_name(uint32_t id, const std::vector<name_entry>& entries);
// A script that answers INIT and REALPATH like a server rooted at "/", and
// hands every other request to rest (nullptr: status 8).
script_fn basic_script(script_fn rest);

}  // namespace kvtest
