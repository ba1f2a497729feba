// kv's command line: what it refuses before it touches the network, and the
// usage text it prints from the plug-in's resources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "../support/shell.h"
#include "kv_build_info.h"

namespace {

// Runs the installed programs as child processes through the shell and judges them by exit status
// and printed text. Two tables hold command lines with the status and text expected of each, and a
// loop under each table runs its cases. The refusal and help tests need no server, because kv is
// expected to stop while it still looks at its arguments. The last test drops standard error, so
// text found there has come from standard output.
const std::string kv = std::string(KV_BIN_DIR) + "/kv";

TEST(KvCommandLine, RefusedBeforeAnyConnection) {
    // An existing directory serves as the mount point, so that a case reaches the check it is
    // about. With /nonexistent/mnt the same command would stop earlier with status 10, as one case
    // expects.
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
        {"mount sftp /nonexistent/mnt host", 10, "kv: mount point /nonexistent/mnt is not a directory"},
        {"mount sftp " + dir + " host x", 2, "kv: the access mode is r or w, not 'x'"},
        {"mount sftp " + dir + " 'host;novalue'", 2, "kv: unknown option 'novalue' (kv help sftp lists them)"},
        {"host:/srv " + dir + " -o nosuch=1", 2, "kv: unknown option 'nosuch'"},
        {"mount sftp " + dir + " 'host;password_file=/nonexistent/pw'", 2,
         "kv: cannot open password_file /nonexistent/pw"},
        {"mount sftp " + dir + " 'host;attr_timeout=soon'", 2, "kv: attr_timeout needs a number of seconds"},
    };
    for (const auto& c : cases) {
        // The arguments pass through a shell, so the quotes in cases such as 'host;novalue' keep
        // the semicolon from ending the command.
        auto r = kvtest::sh(kv + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(KvCommandLine, HelpListsEveryOptionWithItsDefault) {
    auto r = kvtest::sh(kv + " help sftp");
    EXPECT_EQ(r.status, 0) << r.out;
    // The two leading spaces tie each name to the start of its entry: "  timeout=SECONDS " does
    // not match inside "  attr_timeout=SECONDS ".
    for (const char* line : {"  timeout=SECONDS ", "  attr_timeout=SECONDS ", "  entry_timeout=SECONDS ",
                             "  password_file=PATH ", "  port=N "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("TCP port on the server [22]\n"), std::string::npos) << r.out;
    // Looks for a backslash followed by an n, which would mean that a line break in the resource
    // text was printed undecoded.
    EXPECT_EQ(r.out.find("\\n"), std::string::npos) << r.out;
}

// Help and version of every program, with no terminal, no display and
// standard input at its end: each answers on standard output and exits at
// once (a program that waited would be killed by the time-out: status 124).
TEST(KvCommandLine, HelpAndVersionOfEveryProgramAnswerAtOnce) {
    const std::string bin = KV_BIN_DIR;
    struct Case {
        std::string program, args, says;
    } cases[] = {
        {"kv", "--help", "usage: kv [user@]host:[dir] MOUNTPOINT"},
        {"kv", "--version", "kv " KV_VERSION " (built " KV_BUILD_DATE ") for Linux"},
        {"kvkey", "--help", "Usage: kvkey"},
        {"kvkey", "--version", "KVKEY Kvpsftp " KV_VERSION " built " KV_BUILD_DATE " for Linux"},
        {"kvsftp", "--help", "kvsftp " KV_VERSION " - SFTP command line utility for kvpsftp on Linux."},
        {"kvsftp", "--version", "kvsftp " KV_VERSION " (built " KV_BUILD_DATE ") for Linux"},
        {"kvauth", "--help", "usage: kvauth [--help | --version]"},
        {"kvauth", "--version", "kvauth " KV_VERSION " (built " KV_BUILD_DATE ") for Linux"},
    };
    for (const auto& c : cases) {
        if (access((bin + "/" + c.program).c_str(), X_OK) != 0) continue;  // kvauth needs GTK
        int status = -1;
        // setsid takes the controlling terminal away and, with -w, waits and hands on the exit
        // status of timeout, which is that of the program unless the ten seconds run out.
        std::string out = kvtest::shell("env -u DISPLAY -u WAYLAND_DISPLAY setsid -w timeout 10 " + bin + "/" +
                                            c.program + " " + c.args + " < /dev/null 2>/dev/null",
                                        &status);
        EXPECT_EQ(status, 0) << c.program << " " << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.program << " " << c.args << "\n" << out;
        // The output may hold zero bytes, since a std::string keeps them, so each character is
        // looked at.
        for (char ch : out) EXPECT_FALSE(ch == 0) << c.program;
        EXPECT_EQ(out.find("OS/2"), std::string::npos) << c.program << " " << c.args;
    }
}

}  // namespace
