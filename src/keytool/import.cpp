// Dispatch over the foreign formats by key file type.
#include "keytool/import.h"

#include "common/wire.h"
#include "keytool/foreign_formats.h"

namespace kv {

int import_is_encrypted(const std::string& path, int type, std::string* comment) {
    if (type == key_type_openssh) {
        if (comment) *comment = path;
        pem_key k;
        if (openssh_load(path, k)) return 0;
        return k.encrypted ? 1 : 0;
    }
    if (type == key_type_sshcom) {
        vendor_key k;
        if (load_sshcom_key(path, k)) {
            if (comment) comment->clear();
            return 0;
        }
        if (comment) *comment = k.comment;
        wire_reader r(k.blob.data(), k.blob.size());
        uint32_t magic;
        std::string_view type_string, cipher;
        if (!r.get_u32(magic) || magic != 0x3f6ff9eb || !r.skip(4) || !r.get_string(type_string) ||
            !r.get_string(cipher))
            return 0;
        return cipher != "none" ? 1 : 0;
    }
    return 0;
}

user_key_ptr import_key(const std::string& path, int type, const char* passphrase, const char** error) {
    const char* err_sink;
    if (!error) error = &err_sink;
    *error = nullptr;
    if (type == key_type_openssh) return openssh_read(path, passphrase, error);
    if (type == key_type_sshcom) return sshcom_read(path, passphrase, error);
    return nullptr;
}

int export_key(const std::string& path, int type, const user_key* key, const char* passphrase,
               ::entropy_pool* pool) {
    if (type == key_type_openssh) return openssh_write(path, key, passphrase, pool);
    if (type == key_type_sshcom) return sshcom_write(path, key, passphrase, pool);
    return 0;
}

}  // namespace kv
