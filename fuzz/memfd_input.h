// The fuzz input as a real, seekable stream, so that readers reach the
// record count, rewinds and every fallback that a file gives them.
#pragma once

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
