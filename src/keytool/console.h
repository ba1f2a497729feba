// The key tool's console: answering prompt lists on the terminal and the
// progress marks of key generation.
#pragma once
#include "ui/prompts.h"

namespace kv {

// Always answers (returns 1): a failed read or the end of input gives an
// empty answer. Hidden prompts are read with the terminal's echo off.
int console_get_userpass_input(prompt_list& list);

// Progress display state for key generation (progress_fn's context).
struct progress_display {
    int phase = -1;
    int nmarks = -1;
};
void progress_update(void* ctx, int kind, int phase, int value);

}  // namespace kv
