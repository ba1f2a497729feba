/*
 * Builds the lists of questions that a front end answers, and clears the answer buffers when a
 * list is destroyed.
 */
#include "ui/prompts.h"

// Clearing here covers a list dropped by its unique_ptr as well as one passed to prompt_list_free.
prompt_list::~prompt_list() {
    for (auto& p : prompts) kv::smemclr(p.result.data(), p.result.size());
}

std::unique_ptr<prompt_list> prompt_list_new(prompt_source* frontend) {
    auto list = std::make_unique<prompt_list>();
    list->frontend = frontend;
    return list;
}

int prompt_list_add(prompt_list& list, std::string text, int echo, size_t size) {
    prompt p;
    p.text = std::move(text);
    p.echo = echo;
    // With a non-zero size, an unanswered prompt reads as an empty string.
    p.result.assign(size, 0);
    list.prompts.push_back(std::move(p));
    return int(list.prompts.size());
}

void prompt_list_set_name(prompt_list& list, std::string name) {
    list.name = std::move(name);
    list.has_name = true;
}

void prompt_list_set_instruction(prompt_list& list, std::string instruction) {
    list.instruction = std::move(instruction);
    list.has_instruction = true;
}

void prompt_list_free(std::unique_ptr<prompt_list>& list) { list.reset(); }
