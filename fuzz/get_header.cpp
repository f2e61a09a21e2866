// Classifies arbitrary bytes as a signal file, from a file and from a pipe,
// builds a Signal over the header found, as the player does for each input
// file, and reads windows.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "memfd_input.h"
#include "record_budget.h"
#include "signal/file_kind.h"
#include "signal/signal.h"
#include "zuna/fea.h"
#include "zuna/handles.h"
#include "zuna/header_io.h"
#include "zuna/host.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The classifier reports on standard output; keep the run quiet.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    unsetenv("DEF_HEADER");
    return 0;
}

namespace {

// A Signal over the header found on fd, as the player builds one for each
// input file, read in a first window, the whole file, then one further on.
// Whether the header was of the ZUNA family.
bool read_signal(int fd)
{
    MirelHeader *h = get_header(fd);
    if (!h) {
        close(fd);
        return false;
    }
    const bool zuna = h->magic == ZUNA_MAGIC;
    Signal *s = new_signal("fuzz", fd, h, nullptr, 0, 0.0, 0);
    if (!s) {
        close(fd);
        return zuna;
    }
    max_buff_bytes = 1 << 16;
    if (s->methods->read_data(s, s->start_time, 0.01))
        s->methods->read_data(s, s->start_time, -1);
    s->methods->read_data(s, s->start_time + 0.5, 0.25);
    free_signal(s);   // closes fd with the Signal
    return zuna;
}

// Whether the readers behind a Signal can meet the data's end only between
// records. A byte-swapped or complex file whose data end inside a value
// ends the process by design, and the Signal's readers skip by size_rec:
// such a file is read only when its data are whole records of that size.
bool ends_between_records(const uint8_t *data, size_t size)
{
    FILE *fp = input_as_file(data, size);
    if (!fp)
        return false;
    header *h = read_header(fp);
    bool whole = true;
    if (h && exits_when_cut(h)) {
        const long at = std::ftell(fp);
        int64_t rec = 0;
        if (h->common.type == FT_FEA && h->hd.fea && !get_kaveril_hdr(h) && !get_sphere_hdr(h))
            rec = fea_record_bytes(h);
        else if (h->common.type == FT_SD && h->hd.sd)
            rec = size_rec(h);
        whole = rec > 0 && rec == size_rec(h) && at >= 0 && (static_cast<int64_t>(size) - at) % rec == 0;
    }
    release_all(h, fp);
    return whole;
}

int memfd_of(const uint8_t *data, size_t size)
{
    int fd = memfd_create("get_header", 0);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20 || !ends_between_records(data, size))
        return 0;
    int fd = memfd_of(data, size);
    const bool zuna = fd >= 0 && read_signal(fd);
    // The same bytes through a pipe. Bytes of no ZUNA header are fed back to
    // the pipe by a copier process, which costs a fork: only one input in
    // sixteen of those goes that way.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    if (zuna || hash % 16 == 0) {
        fd = input_as_pipe(data, size);
        if (fd >= 0)
            read_signal(fd);
    }
    return 0;
}
