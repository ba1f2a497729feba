// Questions of the SSH layer (and of the key tool) to the user: one list per
// question, answered by the front end. Result buffers are wiped when freed.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/wipe.h"

struct prompt_source;  // ui/prompt_source.h

struct prompt {
    std::string text;        // the prompt line, e.g. "login as: "
    int echo = 0;            // non-zero when the answer may be shown while typed
    kv::secret_bytes result; // the answer, zero-terminated; size() is the result size
    size_t result_size() const { return result.size(); }
    const char* answer() const { return reinterpret_cast<const char*>(result.data()); }
};

struct prompt_list {
    int to_server = 1;            // remote-question flag; cleared for a local question
    std::string name;             // "SSH login name", "SSH password", ...; empty when absent
    bool has_name = false;
    int name_reqd = 0;            // server-name flag
    std::string instruction;
    bool has_instruction = false;
    int instr_reqd = 0;           // instruction flag
    std::vector<prompt> prompts;
    // What answers the list before the user is asked; the front end sets it
    // when it takes the list.
    prompt_source* frontend = nullptr;
    void* reserved = nullptr;

    ~prompt_list();
};

// An empty list for the given front end (null in the key tool and the SSH
// layer, whose front end fills it in).
std::unique_ptr<prompt_list> prompt_list_new(prompt_source* frontend = nullptr);
// Appends a prompt with a zeroed result buffer of `size` bytes; returns the new count.
int prompt_list_add(prompt_list& list, std::string text, int echo, size_t size);
void prompt_list_set_name(prompt_list& list, std::string name);
void prompt_list_set_instruction(prompt_list& list, std::string instruction);
// Wipes every result buffer over its full size and frees the list.
void prompt_list_free(std::unique_ptr<prompt_list>& list);
