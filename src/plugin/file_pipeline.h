// Read-ahead and write-behind of one open file.
//
// Reads: a read that starts where the last one ended is sequential; it asks
// for its own range and for a read-ahead window beyond it, all before it
// waits for any reply. The window starts at 128 KiB and doubles with every sequential
// read, and once more when the read had to wait for the network, up to the
// per-file limit, with at most `max_requests` READs in flight. The replies
// wait in the queue for the reads that follow. Any other read drops the
// queue and asks for its own range only, so random access costs nothing
// extra.
//
// Writes: a write is cut into WRITE requests that go out at once and is
// acknowledged when queued; their replies are collected later. Where the
// connection has lanes (further SFTP channels), each stripe of the file
// goes on one channel, the same for every write of it, so writes that
// overlap keep their order. At most `write_limit` bytes are unanswered per
// file and `write_limit_mount` for all files together; a write beyond the
// first waits for its file's oldest, beyond the second for any file's
// replies. The first failure is kept and returned by every later write,
// flush and close of the file, so it is never lost.
#pragma once
#include <cstdint>
#include <deque>
#include <string_view>

#include "sftp/sftp.h"

struct connection_context;

// Limits of the transfer pipeline, read from the mount's parameters.
struct transfer_limits {
    uint32_t max_requests = 64;                 // READs in flight per file
    uint32_t readahead_start = 128 * 1024;
    uint32_t readahead_file = 16 * 1024 * 1024;
    uint64_t readahead_mount = 64 * 1024 * 1024;
    uint32_t write_limit = 8 * 1024 * 1024;     // unanswered write bytes per file
    // Set by the mount (writebehind=): then it holds for the file whatever
    // its channels; by default it is per channel.
    bool write_limit_set = false;
    uint64_t write_limit_mount = 32 * 1024 * 1024;  // and of all files together
    // SFTP channels of the connection (`channels`): 1 to max_channels, or
    // channels_auto for several only above a few milliseconds of round trip.
    int channels = -1;
    // One more channel whose server answers names, attributes and listings
    // only (`metadata_channel`): the session channel, while the data of open
    // files beyond their first stripe goes on the others.
    bool metadata_channel = true;
};
constexpr int channels_auto = -1;
// The most SFTP channels one connection runs (the metadata channel
// included), and how many `auto` runs above channels_auto_ms of round trip.
constexpr int max_channels = 8;
constexpr int channels_auto_count = 4;
constexpr double channels_auto_ms = 2.0;

struct pending_read {
    uint64_t offset = 0;
    uint32_t length = 0;                // bytes asked for
    sftp_state* st = nullptr;           // the session of the channel it went on
    sftp_request* req = nullptr;        // outstanding until taken
    bool taken = false;
    sftp_packet_ptr reply;              // holds the bytes below
    std::string_view data;              // what the reply gave
    uint32_t used = 0;                  // bytes already handed out
    uint32_t error = 0;                 // host result of a failed read
    bool eof = false;
};

struct pending_write {
    sftp_request* req = nullptr;
    uint32_t length = 0;
    sftp_state* st = nullptr;  // the session of the channel it went on
    bool on_lane = false;      // not the session channel
};

struct file_pipeline {
    // Whose requests these are: records die with their connection's
    // request table, which raises the state's epoch.
    connection_context* ctx = nullptr;
    uint32_t epoch = 0;

    std::deque<pending_read> reads;
    uint64_t read_end = 0;   // where the last read ended
    bool have_read = false;
    uint32_t window = 0;     // read-ahead beyond the caller's range
    uint64_t queued = 0;     // bytes the read queue holds or asks for
    bool waited = false;     // this read waited for a reply

    std::deque<pending_write> writes;
    uint64_t write_bytes = 0;
    // Queued writes on lanes: requests on the file's first handle wait for
    // them, as the server orders each channel's requests only.
    uint32_t lane_writes = 0;
    uint32_t write_error = 0;

    file_pipeline() = default;
    ~file_pipeline();
    file_pipeline(const file_pipeline&) = delete;
    file_pipeline& operator=(const file_pipeline&) = delete;
};
