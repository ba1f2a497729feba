// Requests shared by the directory and file objects.
#pragma once
#include <cstdint>

#include "plugin/remote_path.h"
#include "sftp/sftp.h"

class RMTSResource;
class RMTSDirectory;

// STAT of a path: 1 with attrs filled, else the reply parser's result.
sftp_result stat_path(sftp_state* st, const char* path, sftp_attrs* attrs);
// FSTAT on the handle when the file is open, else STAT of its path.
sftp_result current_attrs(sftp_state* st, const sftp_handle* h, const char* path, sftp_attrs* a);
// GetAttributes of either class; h is the open handle or null.
uint32_t object_attributes(SftpResource* r, RMTSObject* o, const sftp_handle* h, kv_attributes* out);
// A request answered by a status: 1 for OK.
sftp_result status_request(sftp_state* st, sftp_request* req);
// RENAME from -> to, logging "rename: %s\n" on failure; the open files
// follow it.
uint32_t rename_paths(SftpResource* r, const char* from, const char* to);
// Rename of either class: to the new name in the same parent.
uint32_t rename_in_place(SftpResource* r, RMTSObject* o, const char* own_name, const char* new_name);
// Remove of either class: the request (REMOVE or RMDIR) on the object's
// path, logging "<verb> <path>: <error>" on failure.
uint32_t remove_object(SftpResource* r, RMTSObject* o, sftp_request* (*request)(sftp_state*, const char*),
                       const char* verb);
// MoveTo of either class: 3 for another resource.
uint32_t move_object(SftpResource* r, RMTSObject* o, RMTSResource* destination, RMTSDirectory* dir,
                     const char* new_name);
// Attributes of a new or replaced file: permissions 0444 (attribute flag 1)
// or 0666, and the size when it is not 0.
sftp_attrs creation_attrs(uint32_t attribute_flags, uint64_t size);
