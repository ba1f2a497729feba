// kvkey: generates SSH key pairs and converts, re-protects and fingerprints
// key files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <sys/prctl.h>

#include "common/alloc.h"
#include "keytool/kvkey.h"

namespace {

[[noreturn]] void out_of_memory() {
    std::fputs("FATAL ERROR: Out of memory!\n", stderr);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Passphrases and private keys are in memory: no core, no ptrace by others.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    kv::set_out_of_memory_handler(out_of_memory);
    std::set_new_handler(out_of_memory);
    return kv::kvkey_main(argc, argv);
}
