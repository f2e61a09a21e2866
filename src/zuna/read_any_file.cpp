// The player's sample reader: blocks of 16-bit frames from headerless data
// or from FEA_SD files, with the clip, gain and shift options.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "base/checked.h"
#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/feasd_internal.h"
#include "zuna/genhd.h"
#include "zuna/types.h"

using namespace zuna;

int clip = 0;
int gflag = 0;
float gain = 1.0f;
int bflag = 0;
int left = 0;
int right = 0;
int qflag = 0;

namespace {

// Reads until want bytes, the end of the data or an error: a pipe delivers
// in pieces, and a frame must not be split between two calls. The bytes
// read, or -1 when an error came before any.
ssize_t read_fully(int fd, char *buf, size_t want)
{
    size_t got = 0;
    while (got < want) {
        const ssize_t r = ::read(fd, buf + got, want - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            if (got == 0)
                return -1;
            break;
        }
    }
    return static_cast<ssize_t>(got);
}

// Whether get_feasd_recs can deliver hd's frames as 16-bit samples: the
// header comes from a file, so what the record functions take for granted
// is checked here.
bool readable_as_samples(header *hd, int32_t *nch)
{
    // The Kaveril bridge reads samples past a record's tag.
    if (!is_feasd_header(hd) || (hd->common.tag != 0 && !get_kaveril_hdr(hd)))
        return false;
    *nch = get_fea_siz("samples", hd, nullptr, nullptr);
    if (*nch <= 0)
        return false;
    if (get_sphere_hdr(hd))
        return true;
    const bool coded_bytes = hd->hd.fea->field_count == 1 &&
                             zq::saturate_i32(get_genhd_val("encoding", hd, 0.0)) != 0;
    return coded_bytes || is_type_numeric(get_fea_type("samples", hd));
}

int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

void apply_options(int16_t *s, int64_t n)
{
    if (clip) {
        for (int64_t i = 0; i < n; ++i)
            s[i] = std::max<int16_t>(s[i], -32767);
    }
    if (gflag) {
        for (int64_t i = 0; i < n; ++i) {
            const double p = static_cast<float>(static_cast<double>(s[i]) * gain);
            // Saturated rather than undefined for products beyond 32 bits.
            s[i] = low16(zq::saturate_i32(p >= 0 ? p + 0.5 : p - 0.5));
        }
    } else if (bflag && left) {
        const unsigned k = static_cast<unsigned>(left) & 31u;
        for (int64_t i = 0; i < n; ++i)
            s[i] = low16(static_cast<int32_t>(static_cast<uint32_t>(s[i]) << k));
    } else if (bflag && right) {
        const unsigned k = static_cast<unsigned>(right) & 31u;
        for (int64_t i = 0; i < n; ++i)
            s[i] = static_cast<int16_t>(int32_t{s[i]} >> k);
    }
}

} // namespace

int read_any_file(int16_t *buf, int size, int count, FILE *file, header *hd, int fd)
{
    int64_t bytes = 0;
    const bool args_ok = buf != nullptr && size > 0 && count >= 0 &&
                         zq::checked_mul<int64_t>(size, count, &bytes);
    if (!hd) {
        if (!args_ok || (!file && fd < 0)) {
            std::fprintf(stderr, "Bad args passed to read_any_file()\n");
            return 0;
        }
        if (file)
            return static_cast<int>(std::fread(buf, static_cast<size_t>(size),
                                               static_cast<size_t>(count), file));
        return static_cast<int>(read_fully(fd, reinterpret_cast<char *>(buf),
                                           static_cast<size_t>(bytes)) / size);
    }
    if (!args_ok || !file) {
        std::fprintf(stderr, "Bad arguments to read_any_file()\n");
        return 0;
    }
    int32_t nch = 0;
    if (!readable_as_samples(hd, &nch)) {
        std::fprintf(stderr, "Problems creating a FEA record in ereader()\n");
        return -1;
    }
    // Never more whole file frames than the caller's bytes hold, whatever
    // the frame size the caller assumed.
    const int64_t fits = bytes / (int64_t{2} * nch);
    feasd block{SHORT, static_cast<int32_t>(std::min<int64_t>(count, fits)), nch, buf, nullptr};
    const int32_t got = get_feasd_recs(&block, 0, block.num_records, hd, file);
    if (got == 0)
        return 0;
    apply_options(buf, int64_t{got} * nch);
    return got;
}
