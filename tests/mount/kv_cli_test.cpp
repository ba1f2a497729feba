// kv's command line: what it refuses before it touches the network, and the
// usage text it prints from the plug-in's resources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/shell.h"

namespace {

const std::string kv = std::string(KV_BIN_DIR) + "/kv";

TEST(KvCommandLine, RefusedBeforeAnyConnection) {
    std::string dir = std::filesystem::temp_directory_path().string();
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"", 0, "usage: kv [user@]host:[dir] MOUNTPOINT"},
        {"frobnicate", 2, "kv: unknown command 'frobnicate'"},
        {"mount sftp", 2, "usage: kv mount"},
        {"mount -x sftp " + dir + " host", 2, "kv: unknown option -x"},
        {"mount nfs " + dir + " host", 1, "kv: unknown plug-in type 'nfs'"},
        {"mount sftp /nonexistent/mnt host", 1, "kv: mount point /nonexistent/mnt is not a directory"},
        {"mount sftp " + dir + " host x", 2, "kv: the access mode is r or w, not 'x'"},
        {"mount sftp " + dir + " 'host;novalue'", 2, "kv: unknown option 'novalue' (kv help sftp lists them)"},
        {"host:/srv " + dir + " -o nosuch=1", 2, "kv: unknown option 'nosuch'"},
        {"mount sftp " + dir + " 'host;password_file=/nonexistent/pw'", 2,
         "kv: cannot open password_file /nonexistent/pw"},
        {"mount sftp " + dir + " 'host;attr_timeout=soon'", 2, "kv: attr_timeout needs a number of seconds"},
    };
    for (const auto& c : cases) {
        auto r = kvtest::sh(kv + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(KvCommandLine, HelpListsEveryOptionWithItsDefault) {
    auto r = kvtest::sh(kv + " help sftp");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"  timeout=SECONDS ", "  attr_timeout=SECONDS ", "  entry_timeout=SECONDS ",
                             "  password_file=PATH ", "  port=N "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("TCP port on the server [22]\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\\n"), std::string::npos) << r.out;
}

}  // namespace
