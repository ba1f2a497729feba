/*
 * Builds directory and file objects from a name and gives their operations an answer that needs no
 * connection. Apart from Flush, the operations here look at none of their arguments and return
 * KV_NOT_CONNECTED. Output parameters are therefore left unwritten, and a caller has to check the
 * result before it reads them.
 */
#include <cstring>

#include "plugin/resource.h"

// The destination needs OBJECT_NAME_MAX bytes. A longer name is cut to OBJECT_NAME_MAX - 1 bytes
// so that the terminator still fits, and a null source gives an empty name.
static void copy_name(char* dst, const char* src) {
    size_t n = src ? strnlen(src, OBJECT_NAME_MAX - 1) : 0;
    memcpy(dst, src, n);
    dst[n] = 0;
}

SftpDirectory::SftpDirectory(const char* n) { copy_name(name, n); }
// The handle is stored as given, and null is accepted: Flush takes that to mean the file is not
// open.
SftpFile::SftpFile(const char* n, sftp_handle* h) : handle(h) { copy_name(name, n); }

uint32_t SftpDirectory::GetAttributes(RMTSResource*, kv_attributes*) { return KV_NOT_CONNECTED; }
uint32_t SftpDirectory::SetAttributes(RMTSResource*, uint32_t, const kv_attributes*) { return KV_NOT_CONNECTED; }
uint32_t SftpDirectory::Rename(RMTSResource*, const char*) { return KV_NOT_CONNECTED; }
uint32_t SftpDirectory::Remove(RMTSResource*) { return KV_NOT_CONNECTED; }
// The object pointer, the name buffer and the found flag all keep what the caller had in them.
uint32_t SftpDirectory::Lookup(RMTSResource*, const char*, RMTSObject**, char*, uint8_t*, kv_attributes*) {
    return KV_NOT_CONNECTED;
}
uint32_t SftpDirectory::List(RMTSResource*, const char*, kv_list_callback, uintptr_t) { return KV_NOT_CONNECTED; }
uint32_t SftpDirectory::MakeDirectory(RMTSResource*, const char*, uint32_t, RMTSObject**) { return KV_NOT_CONNECTED; }
uint32_t SftpDirectory::CreateFile(RMTSResource*, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   RMTSObject**) {
    return KV_NOT_CONNECTED;
}
uint32_t SftpDirectory::MoveTo(RMTSResource*, RMTSResource*, RMTSDirectory*, const char*) { return KV_NOT_CONNECTED; }

uint32_t SftpFile::GetAttributes(RMTSResource*, kv_attributes*) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::SetAttributes(RMTSResource*, uint32_t, const kv_attributes*) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::Rename(RMTSResource*, const char*) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::Remove(RMTSResource*) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::Open(RMTSResource*, uint32_t) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::Replace(RMTSResource*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::Close(RMTSResource*) { return KV_NOT_CONNECTED; }
// Judges by the handle alone and sends no request, so KV_OK says nothing about the connection.
uint32_t SftpFile::Flush() { return handle ? KV_OK : KV_NOT_OPEN; }
uint32_t SftpFile::SetSize(RMTSResource*, uint32_t, uint32_t) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::Read(RMTSResource*, uint32_t, uint32_t, void*, uint32_t, uint32_t*) { return KV_NOT_CONNECTED; }
uint32_t SftpFile::Write(RMTSResource*, uint32_t, uint32_t, const void*, uint32_t, uint32_t*) {
    return KV_NOT_CONNECTED;
}
uint32_t SftpFile::MoveTo(RMTSResource*, RMTSResource*, RMTSDirectory*, const char*) { return KV_NOT_CONNECTED; }
