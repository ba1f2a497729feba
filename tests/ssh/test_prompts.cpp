// The scripted answers of the test front end: prompts from connection_context::answers,
// host-key questions from popup_answer.
#include <cstring>

#include "test_frontend.h"

// Returns 1 when every prompt was filled and 0 when the list is refused. list->frontend must point
// to a test_prompt_source, as the cast is unchecked.
int answer_prompts(prompt_list* list, const unsigned char*, int) {
    connection_context* ctx = static_cast<test_prompt_source*>(list->frontend)->ctx;
    // Recorded before the checks, so refused lists show up in the test's records too.
    ctx->list_sizes.push_back(list->prompts.size());
    for (auto& p : list->prompts) ctx->asked.push_back(p.text);
    if (ctx->one_prompt_only && list->prompts.size() != 1) return 0;
    if (ctx->answers.size() < list->prompts.size()) return 0;
    for (auto& p : list->prompts) {
        std::string a = ctx->answers.front();
        ctx->answers.pop_front();
        // Leaves room for the terminating NUL: an 8-byte result takes at most 7 characters. A too
        // long answer is already used up by then.
        if (a.size() >= p.result.size()) return 0;
        memcpy(p.result.data(), a.c_str(), a.size() + 1);
    }
    return 1;
}

// Not owned; whoever sets it must clear it before the context dies.
static connection_context* popup_ctx = nullptr;
void set_popup_context(connection_context* ctx) { popup_ctx = ctx; }

char rmtsPopUp(const char* console_text, const char* dialog_text, const char*, const char*) {
    if (!popup_ctx) return 0;
    popup_ctx->popups++;
    popup_ctx->last_popup = console_text;
    popup_ctx->last_popup_dialog = dialog_text;
    return popup_ctx->popup_answer;
}

int rmtsPopUpGetString(char*, int, const char*, const char*, const char*, int, const char*) { return 0; }

