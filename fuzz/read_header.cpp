// Feeds arbitrary bytes to read_header through a real file descriptor, so
// that the record count and every fallback are reached.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zuna/handles.h"
#include "zuna/header_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = [] {
        unsetenv("DEF_HEADER");
        unsetenv("ZUNADEBUG");
        return memfd_create("read_header", 0);
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    lseek(fd, 0, SEEK_SET);
    int d = dup(fd);
    FILE *fp = fdopen(d, "rb");
    if (!fp) {
        close(d);
        return 0;
    }
    header *h = read_header(fp);
    // A loaded foreign header lives for the process; drop it between runs.
    if (h)
        zuna::release_handle(get_genhd_val_l("foreign_hd_ptr", h, 0));
    free_header(h);
    std::fclose(fp);
    return 0;
}
