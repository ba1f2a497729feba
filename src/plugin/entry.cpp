// The exported entries and the plug-in table: each entry turns the host's
// handles into objects (failing with 2 before the bracket when it cannot),
// then runs the operation inside CallPreOp/CallPostOp.
#include <cstring>
#include <new>

#include "common/alloc.h"
#include "common/log.h"
#include "plugin/plugin_abi.h"
#include "plugin/resource.h"
#include "plugin/settings.h"

void plugin_popup_quit();

namespace {

// The handle is the object's own address, as entry_create_resource gave it out, so there is no
// table to look it up in. A zero handle comes out as null, which has to be tested before use.
SftpResource* as_resource(kv_handle r) { return reinterpret_cast<SftpResource*>(r); }

// A null cell and a cell holding 0 both give null. entry_release_object writes 0 into the cell, so
// a later call with a released object's cell is refused here instead of reaching freed memory.
RMTSObject* object_in(kv_cell* cell) {
    if (!cell || !*cell) return nullptr;
    return reinterpret_cast<RMTSObject*>(*cell);
}

// Null both when there is no object and when the object's AsDirectory answers null, so callers
// give the same KV_NO_OBJECT for either case.
RMTSDirectory* directory_in(kv_cell* cell) {
    RMTSObject* o = object_in(cell);
    return o ? o->AsDirectory() : nullptr;
}

RMTSMover* mover_in(kv_cell* cell) {
    RMTSObject* o = object_in(cell);
    return o ? o->AsMover() : nullptr;
}

// The inverse of object_in. The pointer has to be an RMTSObject* before the cast, because
// object_in casts the number straight back to that type; casting a derived pointer here could give
// a different address.
kv_handle object_handle(RMTSObject* o) { return reinterpret_cast<kv_handle>(o); }

// Whether an operation may run again after a broken connection.
enum class again { no, safe };

// An operation runs once unless the caller passes again::safe, since a broken connection does not
// tell whether the server had already acted on it. One passed as safe can run more than once and
// must first reset what an earlier run left in its captured variables. The null test lets most
// entries pass as_resource's result on untested: op captures that pointer and is not run when it
// is null.
template <class Op>
uint32_t bracketed(SftpResource* r, Op op, again repeat = again::no, bool may_connect = true) {
    if (!r) return KV_NO_RESOURCE;
    return run_bracketed(r, repeat == again::safe, op, may_connect);
}

// Group 0
uint32_t entry_control(kv_handle res, kv_cell* cell, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    SftpResource* r = as_resource(res);
    if (!r) return KV_NO_RESOURCE;
    // Null is allowed here: Control gets it as it is, where the object entries below would answer
    // KV_NO_OBJECT.
    RMTSObject* o = object_in(cell);
    // A log-off that finds a connect under way ends it, and that is all.
    operation_set_ends_connect(code == 1);
    uint32_t rc = bracketed(r, [&] { return r->Control(o, code, p1, p2, p3); });
    // Set back once the bracket is over, whatever its result, or the next operation would still
    // count as a log-off.
    operation_set_ends_connect(false);
    return rc;
}

// Group 1
const char* entry_type_name() { return "SFTP"; }
uint32_t entry_parse_mount_string(kv_handle params) { return ParseMountString(params); }
// Answers 0 for every pair; neither handle is looked at.
uint32_t entry_compare_parameters(kv_handle, kv_handle) { return 0; }

// Group 2
uint32_t entry_create_resource(kv_handle params, kv_handle* resource) {
    // The parameter handle gets a heap cell of its own, and the resource is given the cell's
    // address, not the value. The cell must therefore live as long as the resource and be freed
    // after it, which is the order both here and in entry_destroy_resource.
    kv_handle* cell = new (std::nothrow) kv_handle(params);
    SftpResource* r = cell ? new (std::nothrow) SftpResource(cell) : nullptr;
    // True when either allocation failed. Deleting a null cell does nothing, so one path serves
    // both.
    if (!r) {
        delete cell;
        return KV_NO_MEMORY;
    }
    // On a refusal both allocations are undone and *resource is left unwritten, so the host must
    // go by the result code.
    uint32_t rc = r->CheckInstance();
    if (rc) {
        delete r;
        delete cell;
        return rc;
    }
    *resource = reinterpret_cast<kv_handle>(r);
    return KV_OK;
}

uint32_t entry_destroy_resource(kv_handle res) {
    SftpResource* r = as_resource(res);
    if (!r) return KV_NO_RESOURCE;
    // Fetched first, because r can no longer be asked once it is deleted.
    kv_handle* cell = r->parameter_cell();
    delete r;
    delete cell;
    return KV_OK;
}

uint32_t entry_query_resource(kv_handle res, uint32_t type, void* buffer, uint32_t size, uint32_t* length) {
    SftpResource* r = as_resource(res);
    if (!r) return KV_NO_RESOURCE;
    // Type 2 alone goes through the bracket. The others are answered directly, so the failure text
    // (type 3) can still be read after a connection attempt has failed.
    if (type != 2) return r->QueryInfo(type, buffer, size, length);
    return bracketed(r, [&] { return r->QueryInfo(type, buffer, size, length); }, again::safe);
}

// Group 3
uint32_t entry_set_attributes(kv_handle res, kv_cell* cell, uint32_t which, const kv_attributes* a) {
    RMTSObject* o = object_in(cell);
    // Tested ahead of the resource: when both are missing the answer is KV_NO_OBJECT.
    if (!o) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    return bracketed(r, [&] { return o->SetAttributes(r, which, a); });
}

uint32_t entry_get_attributes(kv_handle res, kv_cell* cell, kv_attributes* a) {
    RMTSObject* o = object_in(cell);
    if (!o) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    return bracketed(r, [&] {
        RMTSDirectory* d = o->AsDirectory();
        // The root's attributes are made up here, all zero except the kind, and its own
        // GetAttributes is not called. The mark is the one open_root sets.
        if (d && static_cast<SftpDirectory*>(d)->root) {
            memset(a, 0, sizeof *a);
            a->w[KV_ATTR_KIND] = KV_KIND_DIRECTORY;
            // The cast gives both returns of the lambda one type, which return type deduction
            // demands.
            return uint32_t(KV_OK);
        }
        return o->GetAttributes(r, a);
    }, again::safe);
}

uint32_t entry_rename(kv_handle res, kv_cell* cell, const char* name) {
    RMTSObject* o = object_in(cell);
    if (!o) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    // Not repeated after a broken connection: if the first try had already renamed the object, a
    // second would look for a name that is gone.
    return bracketed(r, [&] { return o->Rename(r, name); });
}

uint32_t entry_remove(kv_handle res, kv_cell* cell) {
    RMTSObject* o = object_in(cell);
    if (!o) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    return bracketed(r, [&] { return o->Remove(r); });
}

// Runs outside the bracket, so letting go of an object does not start a connection. Zeroing the
// cell turns a second release into KV_NO_OBJECT instead of a second delete.
uint32_t entry_release_object(kv_handle res, kv_cell* cell) {
    RMTSObject* o = object_in(cell);
    if (!o) return KV_NO_OBJECT;
    // A file's requests still in flight are abandoned in the connection's table.
    connection_guard guard(as_resource(res));
    delete o;
    *cell = 0;
    return KV_OK;
}

uint32_t entry_set_object_cookie(kv_handle, kv_cell* cell, kv_handle cookie) {
    RMTSObject* o = object_in(cell);
    if (!o) return KV_NO_OBJECT;
    o->cookie = cookie;
    return KV_OK;
}

// Group 4
void store_result(kv_object_result* result, RMTSObject* o) {
    if (!result) return;
    result->object = object_handle(o);
    result->kind = o ? o->GetKind() : 0;
}

// A made object goes to the host only when the call succeeded; else it dies here.
uint32_t hand_over(uint32_t rc, RMTSObject* made, kv_object_result* result) {
    // KV_OK with nothing made also takes the delete branch, harmless on null, and leaves the
    // host's result as it was; open_root clears it instead.
    if (rc == KV_OK && made) store_result(result, made);
    else delete made;
    return rc;
}

// Writes the bracket out by hand. CallPostOp is called even when CallPreOp failed, and it is told
// KV_NOT_CONNECTED whenever there is no root, also when the connection was up but OpenRoot gave
// null.
uint32_t open_root(SftpResource* r, kv_object_result* result) {
    RMTSDirectory* root = nullptr;
    if (r->CallPreOp() == KV_OK) {
        root = r->OpenRoot();
        if (root) static_cast<SftpDirectory*>(root)->root = true;
    }
    uint32_t rc = r->CallPostOp(root ? KV_OK : KV_NOT_CONNECTED);
    // CallPostOp has the last word: a root that was opened is still deleted when it returns an
    // error.
    if (rc == KV_OK && root) {
        store_result(result, root);
    } else {
        delete root;  // the host never saw it
        if (result) *result = {};
    }
    return rc;
}

uint32_t entry_lookup(kv_handle res, kv_cell* cell, const char* name, kv_object_result* result, char* name_buffer,
                      uint8_t* found, kv_attributes* a) {
    SftpResource* r = as_resource(res);
    if (!r) return KV_NO_RESOURCE;
    // A null cell asks for the root. A cell that is there but holds 0 does not; it ends in
    // KV_NO_OBJECT below.
    if (!cell) return open_root(r, result);
    RMTSDirectory* d = directory_in(cell);
    if (!d) return KV_NO_OBJECT;
    RMTSObject* made = nullptr;
    uint32_t rc = bracketed(r, [&] {
        delete made;  // of an attempt on a connection that broke
        made = nullptr;
        return d->Lookup(r, name, &made, name_buffer, found, a);
    }, again::safe);
    return hand_over(rc, made, result);
}

uint32_t entry_list(kv_handle res, kv_cell* cell, const char* pattern, kv_list_callback cb, uintptr_t context) {
    RMTSDirectory* d = directory_in(cell);
    if (!d) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    // Not repeated, because the callback may already have given the host some entries, and a
    // second run would start the listing over.
    return bracketed(r, [&] { return d->List(r, pattern, cb, context); });
}

uint32_t entry_make_directory(kv_handle res, kv_cell* cell, const char* name, uint32_t ignored,
                              kv_object_result* result) {
    RMTSDirectory* d = directory_in(cell);
    if (!d) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    RMTSObject* made = nullptr;
    // This runs once, so made is still null when MakeDirectory fills it and needs no clearing in
    // the lambda as in entry_lookup.
    uint32_t rc = bracketed(r, [&] { return d->MakeDirectory(r, name, ignored, &made); });
    return hand_over(rc, made, result);
}

uint32_t entry_create_file(kv_handle res, kv_cell* cell, const char* name, uint32_t size_low, uint32_t size_high,
                           uint32_t open_flags, uint32_t attribute_flags, uint32_t ignored, kv_object_result* result) {
    RMTSDirectory* d = directory_in(cell);
    if (!d) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    RMTSObject* made = nullptr;
    uint32_t rc = bracketed(r, [&] {
        return d->CreateFile(r, name, size_low, size_high, open_flags, attribute_flags, ignored, &made);
    });
    return hand_over(rc, made, result);
}

// Group 5
RMTSFile* file_in(kv_cell* cell) {
    RMTSObject* o = object_in(cell);
    return o ? o->AsFileIO() : nullptr;
}

uint32_t entry_open(kv_handle res, kv_cell* cell, uint32_t mode) {
    RMTSFile* f = file_in(cell);
    if (!f) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    return bracketed(r, [&] { return f->Open(r, mode); });
}

uint32_t entry_replace(kv_handle res, kv_cell* cell, uint32_t size_low, uint32_t size_high, uint32_t open_flags,
                       uint32_t attribute_flags, uint32_t ignored) {
    RMTSFile* f = file_in(cell);
    if (!f) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    return bracketed(r, [&] { return f->Replace(r, size_low, size_high, attribute_flags, open_flags, ignored); });
}

uint32_t entry_flush(kv_handle res, kv_cell* cell) {
    RMTSFile* f = file_in(cell);
    if (!f) return KV_NO_OBJECT;
    // A file of a connection that has gone needs no new one to be flushed.
    return bracketed(as_resource(res), [&] { return f->Flush(as_resource(res)); }, again::no, false);
}

uint32_t entry_close(kv_handle res, kv_cell* cell) {
    RMTSFile* f = file_in(cell);
    if (!f) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    // As with a flush, no connection is made for this: a remote handle dies with the connection it
    // was opened on, so a new one would have nothing to close.
    return bracketed(r, [&] { return f->Close(r); }, again::no, false);
}

uint32_t entry_set_size(kv_handle res, kv_cell* cell, uint32_t size_low, uint32_t size_high) {
    RMTSFile* f = file_in(cell);
    if (!f) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    return bracketed(r, [&] { return f->SetSize(r, size_low, size_high); });
}

uint32_t entry_read(kv_handle res, kv_cell* cell, uint32_t off_low, uint32_t off_high, void* buffer,
                    uint32_t length, uint32_t* count) {
    RMTSFile* f = file_in(cell);
    if (!f) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    // Repeating is harmless: a second run asks for the same range and fills the same buffer from
    // its start.
    return bracketed(r, [&] { return f->Read(r, off_low, off_high, buffer, length, count); }, again::safe);
}

uint32_t entry_write(kv_handle res, kv_cell* cell, uint32_t off_low, uint32_t off_high, const void* buffer,
                     uint32_t length, uint32_t* count) {
    RMTSFile* f = file_in(cell);
    if (!f) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    // Made again when the drop caught it (its file's writes all answered
    // before, it goes on on the new connection): a WRITE of it already sent
    // into the old one is found lost there (EIO), so none goes out twice.
    return bracketed(r, [&] { return f->Write(r, off_low, off_high, buffer, length, count); }, again::safe);
}

// Group 6
uint32_t entry_move(kv_handle res, kv_cell* cell, kv_handle destination, kv_cell* dest_cell, const char* name) {
    RMTSMover* m = mover_in(cell);
    if (!m) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    // May be null, for an empty cell or an object that is no directory; it is handed on untested,
    // so MoveTo has to deal with it.
    RMTSDirectory* dir = directory_in(dest_cell);
    return bracketed(r, [&] { return m->MoveTo(r, as_resource(destination), dir, name); });
}

uint32_t entry_move_spare1(kv_handle res, kv_cell* cell, uint32_t a, uint32_t* value_cell, uint32_t b) {
    RMTSMover* m = mover_in(cell);
    if (!m) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    // Read before the bracket, so the operation works with the value as it was at the call; a null
    // cell counts as 0.
    uint32_t value = value_cell ? *value_cell : 0;
    return bracketed(r, [&] { return m->MoverSpare1(r, a, value, b); });
}

uint32_t entry_move_spare2(kv_handle res, kv_cell* cell, uint32_t a, kv_cell* other) {
    RMTSMover* m = mover_in(cell);
    if (!m) return KV_NO_OBJECT;
    SftpResource* r = as_resource(res);
    RMTSObject* second = object_in(other);
    // A missing second object does not end the call, as a missing mover does; MoverSpare2 then
    // gets null.
    RMTSFile* f = second ? second->AsFile() : nullptr;
    return bracketed(r, [&] { return m->MoverSpare2(r, a, f); });
}

// Group 7: no object offers these interfaces, so there is nothing to look up.
uint32_t entry_spare7a(kv_handle, kv_cell*, uint32_t, uint32_t, uint32_t) { return KV_NO_OBJECT; }
uint32_t entry_spare7b(kv_handle, kv_cell*, uint32_t) { return KV_NO_OBJECT; }

}  // namespace

extern "C" uint32_t PluginLoad(kv_host_loader* loader, kv_handle host) {
    // Cleared first, so a load that fails below does not leave the table of an earlier load in
    // use.
    plugin_set_host_table(nullptr);
    if (!loader || !loader->ExchangeTables) return KV_NO_HOST_TABLE;
    kv_plugin_table* table = nullptr;
    kv_host_functions* functions = nullptr;
    uint32_t rc = loader->ExchangeTables(host, KV_INTERFACE_VERSION, &table, sizeof(kv_plugin_table), &functions,
                                         sizeof(kv_host_functions));
    if (rc) return rc;
    plugin_set_host_table(functions);
    kv::set_out_of_memory_handler([] { diag_log("Out of memory!"); });
    // A null table, or a null group inside it, is passed over and the load still ends in KV_OK.
    if (table) {
        // Each group is filled by position, so the order must match the structs in plugin_abi.h.
        // The compiler catches a swap only where signatures differ: entry_flush and entry_close,
        // or entry_remove and entry_release_object, would change places unnoticed.
        if (table->g0) *table->g0 = {entry_control};
        if (table->g1) *table->g1 = {entry_type_name, entry_parse_mount_string, entry_compare_parameters};
        if (table->g2) *table->g2 = {entry_create_resource, entry_destroy_resource, entry_query_resource};
        if (table->g3)
            *table->g3 = {entry_set_attributes, entry_get_attributes,  entry_rename,
                          entry_remove,         entry_release_object, entry_set_object_cookie};
        if (table->g4) *table->g4 = {entry_lookup, entry_list, entry_make_directory, entry_create_file};
        if (table->g5)
            *table->g5 = {entry_open,     entry_replace, entry_flush, entry_close,
                          entry_set_size, entry_read,    entry_write};
        if (table->g6) *table->g6 = {entry_move, entry_move_spare1, entry_move_spare2};
        if (table->g7) *table->g7 = {entry_spare7a, entry_spare7b};
    }
    plugin_popup_quit();
    return KV_OK;
}

extern "C" void PluginUnload() {}
