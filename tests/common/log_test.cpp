// The logs read their variables once per process, so each case runs in a
// child process of its own.
#include "common/log.h"

#include "../support/files.h"
#include "../support/shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs fn in a child with a clean log environment; returns its exit status.
int in_child(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        unsetenv("RMTS_LOG");
        unsetenv("RMTS_LOG_DEBUG");
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(Log, DiagnosticMessagesAppendAsFormatted) {
    kvtest::scratch_dir d{"log"};
    fs::path f = d / "diag.log";
    std::ofstream(f) << "old\n";
    EXPECT_EQ(in_child([&] {
                  setenv("RMTS_LOG", f.c_str(), 1);
                  diag_log("Out of memory!");
                  diag_log("Remote working directory is %s\n", "/home/u");
                  return 0;
              }),
              0);
    EXPECT_EQ(kvtest::read_file(f), "old\nOut of memory!Remote working directory is /home/u\n");
}

// A log is read on terminals: an empty %c or a server's escape sequence
// never reaches it; line feeds and tabs stay, carriage returns go.
TEST(Log, ControlBytesNeverReachTheFile) {
    kvtest::scratch_dir d{"log"};
    fs::path f = d / "diag.log";
    EXPECT_EQ(in_child([&] {
                  setenv("RMTS_LOG", f.c_str(), 1);
                  diag_log("rmtsPopUpPM return %c\n", 0);
                  diag_log("%s", "server says \x1b[2Jhi\r\n\tindented\x7f\n");
                  return 0;
              }),
              0);
    EXPECT_EQ(kvtest::read_file(f), "rmtsPopUpPM return ?\nserver says ?[2Jhi\n\tindented?\n");
}

TEST(Log, VariableIsReadOnceForTheProcess) {
    kvtest::scratch_dir d{"log"};
    fs::path f = d / "late.log";
    EXPECT_EQ(in_child([&] {
                  diag_log("dropped\n");
                  setenv("RMTS_LOG", f.c_str(), 1);
                  diag_log("still dropped\n");
                  return 0;
              }),
              0);
    EXPECT_FALSE(fs::exists(f));
}

TEST(Log, MissingDirectoryDropsMessages) {
    kvtest::scratch_dir d{"log"};
    fs::path f = d / "no" / "such" / "x.log";
    EXPECT_EQ(in_child([&] {
                  setenv("RMTS_LOG", f.c_str(), 1);
                  diag_log("lost\n");
                  return 0;
              }),
              0);
    EXPECT_FALSE(fs::exists(f));
}

TEST(Log, DebugLinesCarryTickAndThreadPrefix) {
    kvtest::scratch_dir d{"log"};
    fs::path dbg = d / "debug.log", diag = d / "diag.log";
    EXPECT_EQ(in_child([&] {
                  setenv("RMTS_LOG_DEBUG", dbg.c_str(), 1);
                  setenv("RMTS_LOG", diag.c_str(), 1);
                  critical_error(".\\rmtsobjects", 52, "int RMTSResource::CallPreOp( void )");
                  debug_log("PreOp not serialized.");
                  return 0;
              }),
              0);
    std::string text = kvtest::read_file(dbg);
    std::regex line(
        "([0-9]+): 0001: Critical error:\n\\.\\\\rmtsobjects:52@int RMTSResource::CallPreOp\\( void \\)\n"
        "([0-9]+): 0001: PreOp not serialized\\.");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_FALSE(fs::exists(diag));  // internal errors go to the debug log only
}

}  // namespace
