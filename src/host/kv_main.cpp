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
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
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
    std::fputs("Run 'kv help sftp' for the options, 'man kv' for more.\n", stdout);
    return kv::exit_ok;
}
