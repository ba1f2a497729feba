#include <cstring>

#include "common/wipe.h"
#include "ui/frontend.h"

namespace {

constexpr size_t cache_size = sizeof(credential_cache::cached_user);
constexpr char helper_title[] = "kvpsftp SFTP plugin";

struct prompt_class {
    char* cache = nullptr;        // null: nothing is remembered for this question
    const char* option = nullptr; // mount option that answers it
    unsigned bit = 0;             // its bit in credential_cache::offered
};

prompt_class classify(const std::string& name, credential_cache* cc) {
    if (name == "SSH login name") return {cc ? cc->cached_user : nullptr, "user", 1u};
    // The server checks these, after a delay for each failure: an answer it
    // refused is not given again. A key passphrase is checked here, at once.
    if (name == "SSH password") return {cc ? cc->cached_secret : nullptr, "password", 2u};
    if (name == "SSH server authentication") return {cc ? cc->cached_secret : nullptr, "password", 4u};
    if (name == "SSH key passphrase") return {cc ? cc->cached_secret : nullptr, "password", 0u};
    return {};
}

void fill_result(prompt& p, const kv::secret_string& answer) {
    size_t n = std::min(answer.size(), p.result_size() - 1);
    kv::smemclr(p.result.data(), p.result_size());
    std::memcpy(p.result.data(), answer.data(), n);
}

}  // namespace

int answer_prompts(prompt_list* list, const unsigned char* input, int input_len) {
    if (!list || !list->frontend || !frontend_has_resource(list->frontend)) return 0;
    if (input || input_len || list->prompts.size() != 1) return 0;
    prompt& p = list->prompts[0];
    if (p.result_size() < 1) return 0;
    credential_cache* cc = frontend_credentials(list->frontend);
    prompt_class cls = classify(list->has_name ? list->name : std::string(), cc);

    kv::secret_string candidate;
    // Asked again, the answer given before was refused: the same one would
    // only be refused again (and cost the server's failure delay).
    bool offered_before = cc && (cc->offered & cls.bit);
    if (!offered_before) {
        if (cls.cache && cc->credentials_confirmed) candidate.assign(cls.cache, strnlen(cls.cache, cache_size));
        if (candidate.empty() && cls.option) frontend_mount_option(list->frontend, cls.option, candidate);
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
    if (cls.cache) {
        size_t len = strnlen(result, p.result_size());
        kv::smemclr(cls.cache, cache_size);
        // An answer too long to remember whole is not remembered at all.
        if (len < cache_size) std::memcpy(cls.cache, result, len);
    }
    return 1;
}
