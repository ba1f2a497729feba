// PluginLoad tells a running login helper to end. The popup pipe client
// lives in the user-interaction layer; until it offers the request this
// does nothing, which is what a missing helper gives anyway.
void plugin_popup_quit() {}
