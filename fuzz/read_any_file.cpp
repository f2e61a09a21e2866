// The player's sample reader over arbitrary bytes. The first six bytes set
// its options (flags, shift, gain), the rest is the file: headerless data
// from a stream, a file descriptor or a pipe, or an FEA_SD file read from a
// file or through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memfd_input.h"
#include "sphere_input.h"
#include "record_budget.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header_io.h"

namespace {

constexpr size_t kOptionBytes = 6;
constexpr int kCount = 256;
constexpr int kCalls = 64;
constexpr int32_t kMaxChannels = 4096;

void set_options(const uint8_t *o)
{
    clip = o[0] & 1;
    gflag = (o[0] >> 1) & 1;
    bflag = (o[0] >> 2) & 1;
    left = (o[0] >> 3) & 1 ? o[1] : 0;
    right = (o[0] >> 3) & 1 ? 0 : o[1];
    std::memcpy(&gain, o + 2, sizeof gain);
}

// Calls the reader until it delivers nothing (or room says stop).
template <class Room> void read_all(int size, FILE *file, header *hd, int fd, Room room)
{
    std::vector<int16_t> buf(static_cast<size_t>(size) * kCount / 2 + 1);
    for (int i = 0; i < kCalls && room(); ++i)
        if (read_any_file(buf.data(), size, kCount, file, hd, fd) <= 0)
            break;
}

void headerless(const uint8_t *data, size_t size, int frame)
{
    auto always = [] { return true; };
    if (FILE *fp = input_as_file(data, size)) {
        read_all(frame, fp, nullptr, -1, always);
        std::rewind(fp);
        read_all(frame, nullptr, nullptr, fileno(fp), always);
        std::fclose(fp);
    }
    int fd = input_as_pipe(data, size);
    if (fd >= 0) {
        read_all(frame, nullptr, nullptr, fd, always);
        close(fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kOptionBytes || size > (1 << 20))
        return 0;
    set_options(data);
    const uint8_t *file = data + kOptionBytes;
    const size_t n = size - kOptionBytes;

    FILE *fp = input_as_file(file, n);
    if (!fp)
        return 0;
    header *h = read_header(fp);
    if (!h) {
        std::fclose(fp);
        headerless(file, n, 2 + 2 * (data[1] & 3));
    } else {
        const int32_t nch = h->common.type == FT_FEA && h->hd.fea ? get_fea_siz("samples", h, nullptr, nullptr) : 0;
        const bool readable = nch > 0 && nch <= kMaxChannels;
        const int frame = 2 * nch;
        // Through a pipe too (the header read from it as well), where data
        // cut short cannot end the process: a pipe tells no position.
        const bool piped = readable && !exits_when_cut(h);
        if (readable) {
            const int64_t need = fea_record_bytes(h) * kCount;
            read_all(frame, fp, h, -1, [&] { return room_for(h, fp, n, need); });
        }
        release_all(h, fp);
        int fd = piped ? input_as_pipe(file, n) : -1;
        FILE *pp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (!pp && fd >= 0)
            close(fd);
        if (pp) {
            header *ph = read_header(pp);
            if (ph)
                read_all(frame, pp, ph, -1, [] { return true; });
            release_all(ph, pp);
        }
    }
    clip = gflag = bflag = left = right = 0;
    gain = 1.0f;
    return 0;
}
