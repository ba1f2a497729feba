/*
 * Checks the function table the plug-in hands to its host: loading, creating and querying
 * resources, the checks on handles and cells, and the bytes of the module resources. Most tests
 * make a resource_fixture, which loads the plug-in, parses a mount string and creates one
 * resource, and then call through the table's groups. The loaded table, the number of live
 * resources and the logs belong to the process. A test that leaves a resource behind would
 * therefore upset the exact counts expected here, and the test that needs its own logs runs in a
 * child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "frame_fixture.h"
#include "common/bytes.h"
#include "plugin/resource.h"

namespace {

using kvtest::resource_fixture;

// A host exchange that refuses at once with a recognisable number and touches none of its
// arguments.
uint32_t failing_exchange(kv_handle, uint32_t, kv_plugin_table**, uint32_t, kv_host_functions**, uint32_t) {
    return 42;
}

TEST(PluginLoad, FailingExchangeIsReturnedAndNothingFilled) {
    kv_group1 g1{};
    kv_host_loader loader{nullptr, failing_exchange};
    // The host's own error code comes back unchanged, and no host table may be kept after it.
    EXPECT_EQ(PluginLoad(&loader, 1), 42u);
    EXPECT_EQ(g1.GetTypeName, nullptr);
    EXPECT_EQ(plugin_host_table(), nullptr);

    // Makes the host library's exchange succeed, so the load that follows goes through in the same
    // process.
    kv::host::set_exchange_result(0);
    kv_plugin_table* t = kvtest::load();
    ASSERT_NE(t->g1->GetTypeName, nullptr);
    EXPECT_STREQ(t->g1->GetTypeName(), "SFTP");
    EXPECT_EQ(t->g1->CompareParameters(1, 2), 0u);
}

// A mount with several connections holds several resources side by side.
TEST(Resource, SeveralPerProcess) {
    resource_fixture f;
    ASSERT_NE(f.res, 0u);
    kv_handle second = 77, third = 78;
    EXPECT_EQ(f.t->g2->CreateResource(f.params, &second), 0u);
    EXPECT_EQ(f.t->g2->CreateResource(f.params, &third), 0u);
    EXPECT_NE(second, third);
    // The fixture's own resource and the two made here, all from one parameter set, which the
    // fixture drops at the end.
    EXPECT_EQ(resource_instance_count(), 3);
    EXPECT_EQ(f.t->g2->DestroyResource(second), 0u);
    EXPECT_EQ(f.t->g2->DestroyResource(f.res), 0u);
    // The fixture's destructor destroys whatever res still holds; zero keeps it from destroying
    // this one twice.
    f.res = 0;
    EXPECT_EQ(resource_instance_count(), 1);
    EXPECT_EQ(f.t->g2->DestroyResource(third), 0u);
    EXPECT_EQ(resource_instance_count(), 0);
}

struct query_case {
    uint32_t type;
    uint32_t size;
    uint32_t result;
    // The expected length on return: the size needed when the buffer is too small, otherwise what
    // the query reports. Type 1 asks for 4096 bytes even though the text has 19 characters, its
    // terminator not counted.
    uint32_t length;
};

TEST(Resource, QueryResourceBufferSizes) {
    resource_fixture f("someone@box.example");
    const query_case cases[] = {
        {0, 3, KV_BUFFER_TOO_SMALL, 4}, {0, 4, KV_OK, 4},
        {1, 4095, KV_BUFFER_TOO_SMALL, 4096}, {1, 4096, KV_OK, 19},
        {4, 2047, KV_BUFFER_TOO_SMALL, 2048}, {4, 4096, KV_FAILURE, 2048},  // not connected
        {5, 4096, KV_FAILURE, 12345},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so the text compared below ends in a zero whatever the query
        // writes after it.
        char buf[4096] = {};
        // An unusual start value shows whether the length was written: type 5 leaves it at 12345,
        // while type 4 sets 2048 even though it fails.
        uint32_t len = 12345;
        EXPECT_EQ(f.t->g2->QueryResource(f.res, c.type, buf, c.size, &len), c.result) << c.type << "/" << c.size;
        EXPECT_EQ(len, c.length) << c.type << "/" << c.size;
        if (c.type == 1 && c.result == KV_OK) {
            EXPECT_STREQ(buf, "someone@box.example");
        }
        if (c.type == 0 && c.result == KV_OK) {
            // The number is read byte by byte as little-endian, so the check does not depend on
            // the machine's byte order.
            EXPECT_EQ(kv::get_u32_le(reinterpret_cast<uint8_t*>(buf)), 12u);
        }
    }
}

TEST(Resource, NullResourceAndEmptyCellsFailBeforeTheBracket) {
    resource_fixture f;
    // A missing resource has its own result, distinct from the one for a missing object.
    EXPECT_EQ(f.t->g0->Control(0, nullptr, 1, 0, 0, 0), uint32_t(KV_NO_RESOURCE));
    kv_cell empty = 0;
    kv_attributes a{};
    uint32_t count = 0;
    char buf[8];
    // A null pointer to a cell and a cell holding 0 must be treated alike by every group.
    for (kv_cell* cell : {static_cast<kv_cell*>(nullptr), &empty}) {
        EXPECT_EQ(f.t->g3->GetAttributes(f.res, cell, &a), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g3->SetAttributes(f.res, cell, 0x04, &a), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g3->Rename(f.res, cell, "x"), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g3->Remove(f.res, cell), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g4->List(f.res, cell, "*", nullptr, 0), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g5->Open(f.res, cell, 0), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g5->Read(f.res, cell, 0, 0, buf, 8, &count), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g6->Move(f.res, cell, f.res, nullptr, "x"), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g7->Spare1(f.res, cell, 1, 2, 3), uint32_t(KV_NO_OBJECT));
    }
    // A file cell given where a directory is wanted, and the reverse.
    kv_cell file = reinterpret_cast<kv_cell>(static_cast<RMTSObject*>(new SftpFile("f")));
    // A cell holds an RMTSObject pointer, so the object is converted to that base before its
    // address becomes an integer. Casting the derived pointer directly could store a different
    // address from the one read back below.
    kv_cell dir = reinterpret_cast<kv_cell>(static_cast<RMTSObject*>(new SftpDirectory("d")));
    kv_object_result r{};
    uint8_t found = 0;
    // Lookup and MakeDirectory need a directory, Close and Write a file. The wrong kind gives the
    // same result as no object at all.
    EXPECT_EQ(f.t->g4->Lookup(f.res, &file, "x", &r, buf, &found, &a), uint32_t(KV_NO_OBJECT));
    EXPECT_EQ(f.t->g4->MakeDirectory(f.res, &file, "x", 0, &r), uint32_t(KV_NO_OBJECT));
    EXPECT_EQ(f.t->g5->Close(f.res, &dir), uint32_t(KV_NO_OBJECT));
    EXPECT_EQ(f.t->g5->Write(f.res, &dir, 0, 0, buf, 1, &count), uint32_t(KV_NO_OBJECT));
    // Group 7: no object has the interface, whatever the arguments.
    for (kv_cell* cell : {&file, &dir}) {
        EXPECT_EQ(f.t->g7->Spare1(f.res, cell, 9, 9, 9), uint32_t(KV_NO_OBJECT));
        EXPECT_EQ(f.t->g7->Spare2(f.res, cell, 0), uint32_t(KV_NO_OBJECT));
    }
    EXPECT_EQ(f.t->g3->SetObjectCookie(f.res, &file, 5), 0u);
    EXPECT_EQ(reinterpret_cast<RMTSObject*>(file)->cookie, 5u);
    f.t->g3->ReleaseObject(f.res, &file);
    f.t->g3->ReleaseObject(f.res, &dir);
    // ReleaseObject also clears the cell, so a later call through it would be caught by the
    // empty-cell check.
    EXPECT_EQ(file, 0u);
}

TEST(Resource, UnserialisedCallIsRefusedAndLogged) {
    kvtest::scratch_dir d{"plug"};
    auto dbg = d / "debug.log";
    auto diag = d / "diag.log";
    int rc = kvtest::in_child([&] {
        // The log paths are set before the fixture loads the plug-in, and they vanish with the
        // child.
        setenv("RMTS_LOG_DEBUG", dbg.c_str(), 1);
        setenv("RMTS_LOG", diag.c_str(), 1);
        resource_fixture f;
        auto* r = reinterpret_cast<SftpResource*>(f.res);
        r->CallPreOp();  // the first operation is still running
        // No closing call followed the first CallPreOp, so this one finds an operation still open
        // and is refused.
        uint32_t second = r->CallPreOp();
        // The null cell is rejected before the serialisation check; otherwise this would give
        // KV_FAILURE and a second entry in the log.
        uint32_t third = f.t->g3->Remove(f.res, nullptr);  // handle checks still come first
        return second == KV_FAILURE && third == KV_NO_OBJECT ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    std::string text = kvtest::slurp(dbg);
    std::regex expected(
        "[0-9]+: [0-9]{4}: Critical error:\n\\.\\\\rmtsobjects:52@int RMTSResource::CallPreOp\\( void \\)\n"
        "[0-9]+: [0-9]{4}: PreOp not serialized\\.");
    // The whole text has to match, so exactly one message was written and nothing follows it.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_EQ(kvtest::slurp(diag).find("serialized"), std::string::npos);
}

TEST(ModuleResources, HostReadsTypeNameUsageAndDescriptors) {
    auto find = [](uint32_t type, uint32_t id) {
        return kv::host::find_module_resource(kvpsftp_module_resources, type, id);
    };
    auto bytes = [&](uint32_t type, uint32_t id) {
        auto* r = find(type, id);
        // A missing resource becomes a text that no comparison expects, which fails the check
        // without reading through a null pointer.
        return r ? std::string(reinterpret_cast<const char*>(r->bytes), r->size) : std::string("<none>");
    };
    // The sizes are given explicitly because the data contains zero bytes: "SFTP" is four letters
    // and its terminator, five in all.
    EXPECT_EQ(bytes(KV_RT_RCDATA, 1), std::string("SFTP", 5));
    EXPECT_EQ(bytes(KV_RT_RCDATA, 3), std::string("kvpsftp.hlp", 12));
    EXPECT_EQ(bytes(KV_RT_RCDATA, 100), std::string("\xe8\x03SSH File Transfer Protocol", 29));
    std::string usage = bytes(KV_RT_RCDATA, 300);
    // Searching backwards from position 0 can match nowhere but at the start, so this tests for a
    // prefix.
    EXPECT_EQ(usage.rfind("SFTP resource can be mounted as:kv mount sftp s:\\nfs [user@]host[:port]", 0), 0u);
    EXPECT_NE(usage.find("timeout=[10]                - network timeout (s)"), std::string::npos);
    std::string keyfile("\xec\x03\x00\x00\x01\x00\x00\x00\xff\x00\x00\x00keyfile\0%s\0\0$BROWSE_FILEO\0\xed\x03*\0", 42);
    EXPECT_EQ(bytes(KV_RT_RCDATA, 1003), keyfile);
    // The literal is split before "compression" because c is a hex digit and would be read as part
    // of the \x00 escape.
    EXPECT_EQ(bytes(KV_RT_RCDATA, 1004),
              std::string("\xee\x03\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00" "compression\0%d\0\0\0\0\0", 31));
    EXPECT_EQ(bytes(KV_RT_RCDATA, 1006), std::string("\0\0", 2));
    EXPECT_EQ(bytes(KV_RT_HELPTABLE, 1000), std::string("\xe8\x03\xe8\x03\xff\xff\xe8\x03\0\0", 10));
    EXPECT_EQ(bytes(KV_RT_HELPSUBTABLE, 1000), std::string("\x02\0\0\0", 4));
    EXPECT_NE(find(KV_RT_DIALOG, 1000), nullptr);
    EXPECT_EQ(find(KV_RT_RCDATA, 999), nullptr);
}

}  // namespace
