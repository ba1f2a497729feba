/*
 * Each request opens its own connection, sends one length-framed message and reads one framed
 * reply, then closes, so no state survives between calls. Both public request functions go through
 * agent_exchange, check the reply's message type and only then parse its fields. Their output is
 * cleared at the start and filled only from a reply that passed. Failures return false with a text
 * written through error, which is not checked for null.
 */
#include "ssh/agent.h"

#include <cerrno>
#include <cstring>

#include "common/wire.h"
#include "platform/unix_stream.h"

namespace {

// Takes the negative errno values that the stream calls return, so the sign is flipped again for
// strerror.
std::string errno_text(int negative_errno) {
    if (negative_errno == -ETIMEDOUT) return "no answer in time";
    if (negative_errno == -ECONNRESET) return "the agent closed the connection";
    return strerror(-negative_errno);
}

// One request (the payload after its length) and its reply payload.
bool agent_exchange(const std::string& socket, int timeout_ms, const kv::wire_writer& request,
                    kv::secret_bytes& reply, std::string* error) {
    // One absolute deadline covers the connect, the write and both reads, so a slow agent cannot
    // restart the wait at each step.
    int64_t deadline = kv::deadline_after(timeout_ms);
    int fd = kv::unix_stream_connect(socket, deadline);
    if (fd < 0) {
        *error = "cannot reach the agent: " + errno_text(fd);
        return false;
    }
    kv::wire_writer framed;
    // put_string supplies the four-byte length in front of the payload: the one-byte key list
    // request goes out as 00 00 00 01 0b.
    framed.put_string(request.bytes());
    int rc = kv::unix_stream_write_all(fd, framed.data(), framed.size(), deadline);
    uint8_t len_bytes[4];
    // Each later step runs only while rc is 0, so the first failure is the one reported below.
    if (rc == 0) rc = kv::unix_stream_read_exact(fd, len_bytes, 4, deadline);
    uint32_t len = 0;
    if (rc == 0) {
        len = uint32_t(len_bytes[0]) << 24 | uint32_t(len_bytes[1]) << 16 | uint32_t(len_bytes[2]) << 8 | len_bytes[3];
        // Checked before the buffer is sized from it: 262144 passes, 262145 does not. This early
        // return has to close fd itself.
        if (len == 0 || len > agent_max_reply) {
            kv::unix_stream_close(fd);
            *error = "the agent's reply has a bad length (" + std::to_string(len) + ")";
            return false;
        }
        reply.assign(len, 0);
        rc = kv::unix_stream_read_exact(fd, reply.data(), len, deadline);
    }
    // Closed before rc is looked at, so success and failure both release the descriptor.
    kv::unix_stream_close(fd);
    if (rc != 0) {
        *error = "agent: " + errno_text(rc);
        return false;
    }
    return true;
}

}  // namespace

bool agent_list_identities(const std::string& socket, int timeout_ms, std::vector<agent_identity>& out,
                           std::string* error) {
    out.clear();
    kv::wire_writer req;
    req.put_u8(SSH_AGENTC_REQUEST_IDENTITIES);
    kv::secret_bytes reply;
    if (!agent_exchange(socket, timeout_ms, req, reply, error)) return false;
    kv::wire_reader r(reply.data(), reply.size());
    uint8_t type = 0;
    uint32_t count = 0;
    if (!r.get_u8(type)) {
        *error = "the agent's key list is garbled";
        return false;
    }
    if (type != SSH_AGENT_IDENTITIES_ANSWER) {
        *error = type == SSH_AGENT_FAILURE ? "the agent refused to list its keys"
                                           : "the agent answered the key list with message " + std::to_string(type);
        return false;
    }
    // Each key takes at least two length fields.
    if (!r.get_u32(count) || count > r.remaining() / 8) {
        *error = "the agent's key list is garbled";
        return false;
    }
    // count was capped at a key per 8 bytes left, so 80 bytes allow at most 10 keys and a huge
    // count cannot drive this loop.
    for (uint32_t i = 0; i < count; i++) {
        std::span<const uint8_t> blob;
        std::string_view comment, name;
        if (!r.get_string(blob) || !r.get_string(comment)) {
            // Drops the keys gathered so far, so a failure never leaves a partial list.
            out.clear();
            *error = "the agent's key list is garbled";
            return false;
        }
        kv::wire_reader kb(blob);
        if (!kb.get_string(name) || name.empty()) continue;  // not a key we can name
        // blob, name and comment are views into reply, which dies on return, so the entry takes
        // copies.
        out.push_back({std::vector<uint8_t>(blob.begin(), blob.end()), std::string(name), std::string(comment)});
    }
    return true;
}

bool agent_sign(const std::string& socket, int timeout_ms, std::span<const uint8_t> key_blob,
                std::span<const uint8_t> data, uint32_t flags, std::vector<uint8_t>& signature,
                std::string* error) {
    signature.clear();
    kv::wire_writer req;
    req.put_u8(SSH_AGENTC_SIGN_REQUEST);
    req.put_string(key_blob);
    req.put_string(data);
    req.put_u32(flags);
    kv::secret_bytes reply;
    if (!agent_exchange(socket, timeout_ms, req, reply, error)) return false;
    kv::wire_reader r(reply.data(), reply.size());
    uint8_t type = 0;
    if (!r.get_u8(type)) {
        *error = "the agent's signature answer is garbled";
        return false;
    }
    if (type != SSH_AGENT_SIGN_RESPONSE) {
        *error = type == SSH_AGENT_FAILURE ? "the agent refused to sign"
                                           : "the agent answered the signature request with message " +
                                                 std::to_string(type);
        return false;
    }
    std::span<const uint8_t> sig;
    std::string_view sig_name;
    if (!r.get_string(sig) || !kv::wire_reader(sig).get_string(sig_name) || sig_name.empty()) {
        *error = "the agent's signature is garbled";
        return false;
    }
    // The whole blob is handed on, algorithm name included; the name was read only to check that
    // it is there.
    signature.assign(sig.begin(), sig.end());
    return true;
}

// Any other name, such as "ssh-ed25519", gives 0, meaning no flag.
uint32_t agent_flags_for(const std::string& sigalg) {
    if (sigalg == "rsa-sha2-256") return SSH_AGENT_RSA_SHA2_256;
    if (sigalg == "rsa-sha2-512") return SSH_AGENT_RSA_SHA2_512;
    return 0;
}
