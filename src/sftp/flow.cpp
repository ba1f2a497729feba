// The connection's round trip and delivery rate (sftp/flow.h).
#include "sftp/flow.h"

#include <algorithm>

#include "sftp/sftp.h"

namespace {

constexpr auto rate_period = std::chrono::seconds(1);

}  // namespace

void sftp_flow_sent(sftp_flow& f, sftp_request& req, uint32_t read_length) {
    req.sent = sftp_flow::clock::now();
    req.delivered_at_send = f.delivered;
    req.read_length = read_length;
    f.in_flight += read_length;
}

void sftp_flow_answered(sftp_flow& f, sftp_request& req, size_t data_bytes) {
    // A zero time marks a request not sent or already answered, so a second call does not count it
    // twice.
    if (req.sent == sftp_flow::clock::time_point{}) return;
    auto now = sftp_flow::clock::now();
    auto took = now - req.sent;
    req.sent = {};
    // Held at 0, because sftp_flow_dropped may have cleared in_flight while this request still
    // carried its length.
    f.in_flight -= std::min<uint64_t>(f.in_flight, req.read_length);
    req.read_length = 0;
    if (took.count() > 0 && (f.min_rtt.count() == 0 || took < f.min_rtt)) f.min_rtt = took;
    if (!data_bytes) return;
    f.delivered += data_bytes;
    if (now - f.period >= rate_period) {
        // A period with no transfer at all leaves nothing to remember.
        f.rate[1] = now - f.period >= 2 * rate_period ? 0 : f.rate[0];
        f.rate[0] = 0;
        f.period = now;
    }
    double seconds = std::chrono::duration<double>(took).count();
    // The bytes include other requests' replies: 4000000 filed in 0.5 s give 8000000 per second.
    if (seconds > 0) f.rate[0] = std::max(f.rate[0], double(f.delivered - req.delivered_at_send) / seconds);
}

void sftp_flow_dropped(sftp_flow& f) { f.in_flight = 0; }

uint64_t sftp_flow_readahead_cap(const sftp_flow& f, uint32_t gain, uint64_t floor) {
    double rate = std::max(f.rate[0], f.rate[1]);
    if (rate <= 0) return 0;
    // At 10000000 bytes per second and a 50 ms round trip, bdp is 500000; a gain of 4 gives
    // 2000000. The 1e15 bound keeps the conversion to an integer in range.
    double bdp = rate * std::chrono::duration<double>(f.min_rtt).count();
    return std::max<uint64_t>(floor, uint64_t(std::min(bdp * gain, 1e15)));
}
