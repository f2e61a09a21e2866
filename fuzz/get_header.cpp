// Classifies arbitrary bytes as a signal file, builds a Signal over the
// header found, as the player does for each input file, and reads windows.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "signal/file_kind.h"
#include "signal/signal.h"
#include "zuna/host.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The classifier reports on standard output; keep the run quiet.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    unsetenv("DEF_HEADER");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    int fd = memfd_create("get_header", 0);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    lseek(fd, 0, SEEK_SET);
    MirelHeader *h = get_header(fd);
    if (!h) {
        close(fd);
        return 0;
    }
    Signal *s = new_signal("fuzz", fd, h, nullptr, 0, 0.0, 0);
    if (!s)
        return 0;
    // A first window, the whole file, then one further on.
    max_buff_bytes = 1 << 16;
    if (s->methods->read_data(s, s->start_time, 0.01))
        s->methods->read_data(s, s->start_time, -1);
    s->methods->read_data(s, s->start_time + 0.5, 0.25);
    free_signal(s);   // closes fd with the Signal
    return 0;
}
