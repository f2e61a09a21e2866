// Background shell commands.
#include "zuna/files.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

void exec_command(const char *command)
{
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("exec_command: fork");
        return;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // The command gets the standard streams and nothing else of ours.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        char *const argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                              const_cast<char *>(command), nullptr};
        execv("/bin/sh", argv);
        std::perror("exec_command: exec");
        _exit(1);
    }
}
