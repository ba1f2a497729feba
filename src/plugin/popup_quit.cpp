// Every PluginLoad tells a running login helper to end, so the next question
// starts a fresh one; no helper is started for it.
#include "ui/popup_client.h"

void plugin_popup_quit() { popup_send_quit(); }
