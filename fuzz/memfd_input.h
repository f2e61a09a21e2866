// The fuzz input as a real, seekable stream, so that readers reach the
// record count, rewinds and every fallback that a file gives them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A stream over a copy of data, or null; the caller closes it.
inline FILE *input_as_file(const uint8_t *data, size_t size)
{
    static int fd = [] {
        unsetenv("DEF_HEADER");
        unsetenv("ZUNADEBUG");
        return memfd_create("fuzz_input", 0);
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return nullptr;
    lseek(fd, 0, SEEK_SET);
    int d = dup(fd);
    FILE *fp = fdopen(d, "rb");
    if (!fp)
        close(d);
    return fp;
}

// The reading end of a pipe that holds a copy of data, its writing end
// closed, so that readers meet the pipe paths; -1 when it cannot hold it all.
inline int input_as_pipe(const uint8_t *data, size_t size)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    if (size > 65536 && fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(size)) < static_cast<int>(size)) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    const bool ok = size == 0 || write(p[1], data, size) == static_cast<ssize_t>(size);
    close(p[1]);
    if (!ok) {
        close(p[0]);
        return -1;
    }
    return p[0];
}
