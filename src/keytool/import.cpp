// Dispatch over the foreign formats by key file type, through the table.
#include "keytool/import.h"

#include "keys/key_format.h"

namespace kv {

namespace {

// The foreign formats: every SSH-2 private format but the key tool's own.
const key_format* foreign_format(int type) {
    if (type == key_type_ssh1 || type == key_type_ssh2) return nullptr;
    return key_format_of_type(type);
}

}  // namespace

int import_is_encrypted(const std::string& path, int type, std::string* comment) {
    const key_format* f = foreign_format(type);
    if (!f) return 0;
    key_file_info info;
    const char* error = f->info(path, info);
    if (comment) *comment = type == key_type_openssh ? path : error ? std::string() : info.comment;
    return !error && info.encrypted ? 1 : 0;
}

user_key_ptr import_key(const std::string& path, int type, const char* passphrase, const char** error) {
    const char* err_sink;
    if (!error) error = &err_sink;
    *error = nullptr;
    const key_format* f = foreign_format(type);
    if (!f || !f->load) return nullptr;
    return f->load(path, passphrase, error);
}

int export_key(const std::string& path, int type, const user_key* key, const char* passphrase,
               ::entropy_pool* pool, const key_save_options& options) {
    const key_format* f = foreign_format(type);
    if (!f || !f->save) return 0;
    return f->save(path, key, passphrase, pool, options);
}

}  // namespace kv
