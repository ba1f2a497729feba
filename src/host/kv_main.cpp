// kv: the stand-in for the remote-drive framework's host process. It loads
// the plug-in, creates one resource from a mount request and mounts it with
// FUSE; one kv process serves one mount. The command line is in
// host/kv_cmdline.h.
#include <malloc.h>
#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/wipe.h"
#include "host/kv_commands.h"

int main(int argc, char** argv) {
    // A core or ptrace of kv would show the password and the session keys.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Transfers allocate and free a 256 KiB packet at a time: kept in the
    // heap and not handed back at once, they cost no fresh zeroed pages.
    // What is larger (each FUSE thread's megabyte request buffer) is a
    // mapping of its own, whose pages go back when the thread ends; in the
    // heap they stayed behind as free holes of every thread's arena.
    mallopt(M_MMAP_THRESHOLD, 512 << 10);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    // A few arenas for all threads: FUSE starts and ends threads as the
    // load changes, and each new arena kept megabytes of free pages.
    mallopt(M_ARENA_MAX, 4);
    std::vector<std::string> args(argv + 1, argv + argc);
    kv::scrub_password_arguments(argc, argv);
    kv::kv_command cmd;
    kv::parse_result parsed = kv::parse_command_line(args, cmd);
    for (std::string& a : args) kv::smemclr(a.data(), a.size());
    args.clear();
    if (parsed.status != kv::exit_ok) {
        std::fprintf(stderr, "kv: %s\n", parsed.message.c_str());
        return parsed.status;
    }
    switch (cmd.verb) {
    case kv::kv_verb::mount: return kv::run_mount(cmd.mount);
    case kv::kv_verb::unmount: return kv::run_unmount(cmd.target);
    case kv::kv_verb::list: return kv::run_list(cmd.json);
    case kv::kv_verb::help_type: return kv::run_help_type(cmd.target);
    case kv::kv_verb::version: return kv::run_version("kv");
    case kv::kv_verb::help: break;
    }
    std::fputs(kv::kv_usage_text, stdout);
    std::fputs("Mounts a directory of an SSH server (over SFTP) on MOUNTPOINT, an empty directory.\n"
               "  -p PORT     the server's port (22)\n"
               "  -o OPTIONS  mount options, name=value,... (kv help sftp lists them)\n"
               "  -f          stay in the foreground\n"
               "  -d          debug: stay in the foreground, FUSE requests to stderr\n"
               "  -C          compress the SSH packets (compression=1)\n"
               "  unmount     ends a mount (fusermount3 -u does too); list shows the mounts\n"
               "Exit status: 0 mounted, 2 wrong command line, 3 login refused, 4 host key changed or\n"
               "not accepted, 5 host not found, 6 connection refused, 7 timed out, 8 no sftp subsystem,\n"
               "9 server closed during login, 10 FUSE could not mount, 11 no such remote directory,\n"
               "1 anything else.\n"
               "Run 'kv help sftp' for the options, 'man kv' for more.\n",
               stdout);
    return kv::exit_ok;
}
