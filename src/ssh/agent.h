// Client of an ssh-agent (draft-miller-ssh-agent) on its Unix socket: the
// keys it holds and signatures made with them. One connection per request;
// every wait ends at the time-out, every reply is bounds-checked, and a bad
// reply is an error text, never a crash.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Message numbers and sign flags.
enum : uint8_t {
    SSH_AGENT_FAILURE = 5,
    SSH_AGENTC_REQUEST_IDENTITIES = 11,
    SSH_AGENT_IDENTITIES_ANSWER = 12,
    SSH_AGENTC_SIGN_REQUEST = 13,
    SSH_AGENT_SIGN_RESPONSE = 14,
};
enum : uint32_t { SSH_AGENT_RSA_SHA2_256 = 2, SSH_AGENT_RSA_SHA2_512 = 4 };

// The longest reply taken from an agent; a longer one is refused unread.
constexpr uint32_t agent_max_reply = 256 * 1024;

struct agent_identity {
    std::vector<uint8_t> blob;
    std::string algorithm;  // the name inside the blob
    std::string comment;
};

// The keys the agent holds. False with *error set when the agent cannot be
// reached or answered something else.
[[nodiscard]] bool agent_list_identities(const std::string& socket, int timeout_ms, std::vector<agent_identity>& out,
                                         std::string* error);

// The signature blob for data made with the agent's key blob; flags as
// above (0 for keys other than RSA). False with *error set.
[[nodiscard]] bool agent_sign(const std::string& socket, int timeout_ms, std::span<const uint8_t> key_blob,
                              std::span<const uint8_t> data, uint32_t flags, std::vector<uint8_t>& signature,
                              std::string* error);

// Sign flags for an RSA signature algorithm name ("rsa-sha2-256", ...).
uint32_t agent_flags_for(const std::string& sigalg);
