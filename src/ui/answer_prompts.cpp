#include <cstring>

#include "common/wipe.h"
#include "ui/frontend.h"
#include "ui/prompt_source.h"

namespace {

constexpr size_t cache_size = sizeof(credential_cache::cached_user);
constexpr char helper_title[] = "kvpsftp SFTP plugin";

// Where the answer to a question is remembered: the user name in the clear,
// a secret masked; neither for a question of the server's own.
struct prompt_class {
    char* user = nullptr;
    kv::masked_secret* secret = nullptr;
    const char* option = nullptr; // mount option that answers it
    unsigned bit = 0;             // its bit in credential_cache::offered
    bool remembered() const { return user || secret; }
};

prompt_class classify(const std::string& name, credential_cache* cc) {
    if (name == "SSH login name") return {cc ? cc->cached_user : nullptr, nullptr, "user", 1u};
    // The server checks these, after a delay for each failure: an answer it
    // refused is not given again. A key passphrase is checked here, at once.
    kv::masked_secret* secret = cc ? &cc->cached_secret : nullptr;
    if (name == "SSH password") return {nullptr, secret, "password", 2u};
    if (name == "SSH server authentication") return {nullptr, secret, "password", 4u};
    if (name == "SSH key passphrase") return {nullptr, secret, "password", 0u};
    return {};
}

void fill_result(prompt& p, const kv::secret_string& answer) {
    size_t n = std::min(answer.size(), p.result_size() - 1);
    kv::smemclr(p.result.data(), p.result_size());
    std::memcpy(p.result.data(), answer.data(), n);
}

}  // namespace

int answer_prompts(prompt_list* list, const unsigned char* input, int input_len) {
    if (!list || !list->frontend || !list->frontend->has_resource()) return 0;
    if (input || input_len || list->prompts.size() != 1) return 0;
    prompt& p = list->prompts[0];
    if (p.result_size() < 1) return 0;
    credential_cache* cc = list->frontend->credentials();
    prompt_class cls = classify(list->has_name ? list->name : std::string(), cc);

    kv::secret_string candidate;
    // Asked again, the answer given before was refused: the same one would
    // only be refused again (and cost the server's failure delay).
    bool offered_before = cc && (cc->offered & cls.bit);
    if (!offered_before) {
        if (cls.user && cc->credentials_confirmed) candidate.assign(cls.user, strnlen(cls.user, cache_size));
        if (cls.secret && cc->credentials_confirmed) candidate = cls.secret->reveal();
        if (candidate.empty() && cls.option) list->frontend->mount_option(cls.option, candidate);
    }
    if (!candidate.empty()) {
        fill_result(p, candidate);
        if (cc) cc->offered |= cls.bit;
        return 1;
    }

    char* result = reinterpret_cast<char*>(p.result.data());
    int r = rmtsPopUpGetString(result, int(p.result_size()), list->has_name ? list->name.c_str() : nullptr,
                               list->has_instruction ? list->instruction.c_str() : nullptr,
                               p.text.c_str(), p.echo, helper_title);
    if (r <= 0) return 0;
    if (cls.remembered()) {
        size_t len = strnlen(result, p.result_size());
        // An answer too long to remember whole is not remembered at all.
        bool fits = len < cache_size;
        if (cls.user) {
            kv::smemclr(cls.user, cache_size);
            if (fits) std::memcpy(cls.user, result, len);
        } else if (fits) {
            cls.secret->assign(result, len);
        } else {
            cls.secret->clear();
        }
    }
    return 1;
}
