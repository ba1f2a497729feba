// Runs one text pop-up on the terminal it is given (a tmux pane in the
// tests) and writes what it returned to the file named by its argument.
#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "ui/popup_client.h"

// Drops diagnostics, so none can disturb the screen being checked.
void diag_log(const char*, ...) {}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    // The pid is stored before the pop-up opens, so a test that sees the prompt can already signal
    // this process.
    if (FILE* f = std::fopen((std::string(argv[2]) + ".pid").c_str(), "w")) {
        std::fprintf(f, "%d\n", int(getpid()));
        std::fclose(f);
    }
    std::printf("BEFORE\n");
    // Without the flush the text could stay buffered until after the pop-up, and the test could
    // not tell whether the earlier screen came back.
    std::fflush(stdout);
    termios before{}, after{};
    tcgetattr(0, &before);
    int r = 0;
    char answer[100] = {};
    if (mode == "line-hidden")
        r = rmtsPopUpGetStringVio(answer, 100, "SSH server: Token", "Type \x1b[31mthe\x07 code\xc2\x9b here",
                                  "Password: ", 0, "kvpsftp SFTP plugin");
    else if (mode == "line-shown")
        r = rmtsPopUpGetStringVio(answer, 6, "SSH login name", nullptr, "login as: ", 1,
                                  "kvpsftp SFTP plugin");
    else
        r = rmtsPopUpVio("The server's host key is not cached.\r\nTrust it? (y/n)",
                         "kvpsftp SFTP client - Security Alert", "YyNn");
    tcgetattr(0, &after);
    bool restored = std::memcmp(&before, &after, sizeof before) == 0;
    // This file is written only once the pop-up has returned, so its absence tells the test that a
    // signal ended the driver.
    if (FILE* f = std::fopen(argv[2], "w")) {
        if (mode == "key")
            std::fprintf(f, "%d restored=%d\n", r, restored);
        else
            std::fprintf(f, "%d [%s] restored=%d\n", r, answer, restored);
        std::fclose(f);
    }
    std::printf("AFTER\n");
    return 0;
}
