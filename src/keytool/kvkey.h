// The key tool's run: checks, loading or generating, the passphrase, and
// writing the one output.
#pragma once

namespace kv {

int kvkey_main(int argc, char** argv);

}  // namespace kv
