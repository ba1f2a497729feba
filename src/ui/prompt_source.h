// What answers a question before the user is asked: the resource's credential
// cache and its mount options. The plug-in hands one down with each prompt
// list (prompt_list::frontend), so answer_prompts calls nothing above ui.
#pragma once
#include "common/masked_secret.h"
#include "common/wipe.h"

struct credential_cache {
    char cached_user[256];
    // The password or passphrase that worked, masked: a reconnect logs in
    // with it, and no dump of the process shows it.
    kv::masked_secret cached_secret;
    int credentials_confirmed;
    // Questions already answered from the cache or the mount options in this
    // connection attempt (one bit per kind): a refused answer is not given
    // again, the user is asked instead. Cleared when an attempt starts.
    unsigned offered;
};

struct prompt_source {
    // False when no resource stands behind it: answer_prompts then refuses.
    virtual bool has_resource() = 0;
    virtual credential_cache* credentials() = 0;
    // A mount option ("user", "password"); false when absent.
    virtual bool mount_option(const char* key, kv::secret_string& out) = 0;

protected:
    ~prompt_source() = default;
};
