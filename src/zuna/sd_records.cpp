// Sample types of FT_SD and FEA_SD headers, and the single-channel readers,
// writers and frame readers over float, short and double buffers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/convert.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/feasd_internal.h"
#include "zuna/miio.h"
#include "zuna/types.h"

using namespace zuna;

namespace {

// The element type of each buffer and what its functions are called.
template <class T> struct Elem;
template <> struct Elem<float> {
    static constexpr int type = FLOAT;
    static constexpr const char *buf = "fbuf";
    static constexpr const char *get = "get_sd_recf", *put = "put_sd_recf", *oget = "get_sd_orecf";
};
template <> struct Elem<int16_t> {
    static constexpr int type = SHORT;
    static constexpr const char *buf = "sbuf";
    static constexpr const char *get = "get_sd_recs", *put = "put_sd_recs", *oget = "get_sd_orecs";
};
template <> struct Elem<double> {
    static constexpr int type = DOUBLE;
    static constexpr const char *buf = "dbuf";
    static constexpr const char *get = "get_sd_recd", *put = "put_sd_recd", *oget = "get_sd_orecd";
};

void check(bool ok, const char *fn, const char *what)
{
    if (!ok)
        qrv_assert_fail((std::string(fn) + ": " + what).c_str());
}

// The complex codes are left out although miio_get and miio_put accept them: a sample here is one
// real value. Code 0, an unset type, is refused too.
bool plain_sd_type(int t)
{
    switch (t) {
    case DOUBLE: case FLOAT: case LONG: case SHORT: case CHAR: case BYTE: return true;
    default: return false;
    }
}

// An FT_SD header, or an FEA_SD header whose "samples" holds one value.
bool single_channel(header *hd)
{
    if (hd->common.type == FT_SD)
        return hd->hd.sd != nullptr;
    // The header kind is tested first, so the size of "samples" is asked only of an FEA_SD header.
    return is_feasd_header(hd) && get_fea_siz("samples", hd, nullptr, nullptr) == 1;
}

template <class T> void check_single(header *hd, const void *buf, const char *fn)
{
    // The null test has to come first, because single_channel reads through hd.
    check(hd != nullptr, fn, "hd is NULL");
    check(single_channel(hd), fn, "file not SD or single_channel FEA_SD");
    check(buf != nullptr, fn, (std::string(Elem<T>::buf) + " is NULL").c_str());
}

// A one-channel block over the caller's buffer.
template <class T> feasd single_block(T *buf, int32_t n)
{
    // The block only points at buf, so the record functions work directly on the caller's memory.
    return feasd{static_cast<int16_t>(Elem<T>::type), n, 1, buf, nullptr};
}

// Reads up to nsmpls samples as T and returns how many whole ones came. FEA_SD files go to
// get_feasd_recs; an FT_SD file of T's own type is read straight into buf, and one of another type
// passes through scratch storage and type_convert.
template <class T> int32_t get_sd(T *buf, int32_t nsmpls, header *hd, FILE *stream)
{
    const char *fn = Elem<T>::get;
    check_single<T>(hd, buf, fn);
    check(nsmpls >= 0, fn, "nsmpls < 0");
    check(stream != nullptr, fn, "stream is NULL");
    if (nsmpls == 0)
        return 0;
    if (hd->common.type != FT_SD) {
        feasd block = single_block(buf, nsmpls);
        return get_feasd_recs(&block, 0, nsmpls, hd, stream);
    }
    const int t = get_sd_type(hd);
    if (!plain_sd_type(t)) {
        std::fprintf(stderr, "%s: unknown type code '%d'\n", fn, t);
        std::exit(1);
    }
    // Reduced to 0 or 1, the flag values miio works with.
    const int obx = hd->common.obx ? 1 : 0;
    const int mc = hd->common.machine_code;
    const size_t n = static_cast<size_t>(nsmpls);
    if (t == Elem<T>::type) {
        // After a short read the samples that never came are therefore zero rather than leftovers.
        std::memset(buf, 0, n * sizeof(T));
        return miio_get(t, buf, nsmpls, obx, mc, stream);
    }
    zuna::scratch_values scratch;
    auto *tmp = static_cast<char *>(scratch.get(0, nsmpls, t, "calloc failed!"));
    // Zeroed before the read, not after: the bytes of a value the data end
    // inside stay where the read left them, as they do in the direct read.
    std::memset(tmp, 0, n * static_cast<size_t>(typesiz(t)));
    const int got = miio_get(t, tmp, nsmpls, obx, mc, stream);
    // All nsmpls values are converted, not just got, which carries the zeros into buf: with 100
    // asked for and 60 read, buf gets 100 values and the result is 60.
    type_convert(nsmpls, tmp, t, buf, Elem<T>::type, nullptr);
    return got;
}

template <class T> [[noreturn]] void write_error()
{
    std::perror((std::string(Elem<T>::put) + ": write error").c_str());
    std::exit(1);
}

// Writes all nsmpls samples or ends the process, so there is no count to return. Unlike the
// reader, it refuses a request for 0 samples.
template <class T> void put_sd(T *buf, int32_t nsmpls, header *hd, FILE *stream)
{
    const char *fn = Elem<T>::put;
    check_single<T>(hd, buf, fn);
    check(nsmpls > 0, fn, "nsmpls <= 0");
    check(stream != nullptr, fn, "stream is NULL");
    if (hd->common.type != FT_SD) {
        feasd block = single_block(buf, nsmpls);
        if (put_feasd_recs(&block, 0, nsmpls, hd, stream) != 0)
            write_error<T>();
        return;
    }
    const int t = get_sd_type(hd);
    // get_sd_type gives 0 for an FT_SD header in which no type count is 1.
    if (t == 0) {
        std::fprintf(stderr, "%s: type not set yet.\n", fn);
        std::exit(1);
    }
    if (!plain_sd_type(t)) {
        if constexpr (Elem<T>::type == SHORT)
            std::fprintf(stderr, "%s: called with unknown type %d\n", fn, t);
        else
            std::fprintf(stderr, "%s: unknown type code '%d'\n", fn, t);
        std::exit(1);
    }
    const int obx = hd->common.obx ? 1 : 0;
    // Shorts take this route even when the file holds shorts too, and so need no heap storage.
    if constexpr (Elem<T>::type == SHORT) {
        // Piece by piece through a 1024-byte buffer.
        alignas(8) unsigned char piece[1024];
        // As many whole values as fit: for a file of doubles that is 128, so 300 samples go out as
        // 128, 128 and 44.
        const int32_t per = 1024 / typesiz(t);
        for (int32_t done = 0; done < nsmpls; done += per) {
            const int32_t k = nsmpls - done < per ? nsmpls - done : per;
            type_convert(k, buf + done, SHORT, piece, t, nullptr);
            // Pieces written before a failing one are already in the stream.
            if (miio_put(t, piece, k, obx, stream) != k)
                write_error<T>();
        }
    } else if (t == Elem<T>::type) {
        if (miio_put(t, buf, nsmpls, obx, stream) != nsmpls)
            write_error<T>();
    } else {
        void *tmp = zq::checked_calloc(static_cast<size_t>(nsmpls), static_cast<size_t>(typesiz(t)));
        qrv_assert(tmp != nullptr, "calloc failed!");
        type_convert(nsmpls, buf, Elem<T>::type, tmp, t, nullptr);
        const int put = miio_put(t, tmp, nsmpls, obx, stream);
        // The count is kept in put so that tmp can be freed before write_error, which does not
        // return.
        std::free(tmp);
        if (put != nsmpls)
            write_error<T>();
    }
}

// Reads frames of framelen samples whose starts lie nmove apart. Except on the first call, buf
// must still hold the previous frame, since the overlap is taken from there and not read again. A
// result below framelen means the data ran out.
template <class T>
int32_t get_sd_o(T *buf, int32_t framelen, int32_t nmove, int first, header *hd, FILE *file)
{
    const char *fn = Elem<T>::oget;
    check_single<T>(hd, buf, fn);
    check(framelen >= 0, fn, "framelen < 0");
    check(nmove >= 0, fn, "nmove < 0");
    check(file != nullptr, fn, "file is NULL");
    // Only the value 1 marks the first call; any other value relies on what buf already holds.
    if (first == 1)
        return get_sd(buf, framelen, hd, file);
    // The frame does not move, so buf stays as it is and counts as full.
    if (nmove == 0)
        return framelen;
    if (nmove >= framelen) {
        // The stream stands at the end of the previous frame, so the gap is skipped first: with
        // framelen 100 and nmove 250, 150 records are passed over.
        fea_skiprec(file, nmove - framelen, hd);
        return get_sd(buf, framelen, hd, file);
    }
    const int32_t keep = framelen - nmove;
    // With framelen 400 and nmove 100, 300 samples move to the front and 100 are read behind them.
    // The two areas can overlap, which memmove allows and memcpy would not.
    std::memmove(buf, buf + nmove, static_cast<size_t>(keep) * sizeof(T));
    return keep + get_sd(buf + keep, nmove, hd, file);
}

// Stricter than check_single: FEA_SD headers are refused, because the callers work on the type
// counts of an FT_SD header.
void check_sd(header *hd, const char *fn)
{
    check(hd != nullptr, fn, "hd is NULL");
    check(hd->common.type == FT_SD && hd->hd.sd, fn, "file not SD");
}

} // namespace

int get_sd_type(header *hd)
{
    qrv_assert(hd != nullptr, "get_sd_type: hd is NULL");
    if (is_feasd_header(hd))
        return get_fea_type("samples", hd);
    qrv_assert(hd->common.type == FT_SD, "get_sd_type: file not SD or FEA_SD");
    const fixpart &c = hd->common;
    // An FT_SD header names its type by which count is exactly 1; the first match in this order
    // wins, and 0 means none.
    return c.ndouble == 1 ? DOUBLE
         : c.nfloat == 1  ? FLOAT
         : c.nlong == 1   ? LONG
         : c.nshort == 1  ? SHORT
         : c.nchar == 1   ? CHAR
                          : 0;
}

void set_sd_type(header *hd, int type)
{
    check_sd(hd, "set_sd_type");
    fixpart &c = hd->common;
    // Clearing every count first leaves at most one set, which get_sd_type and get_sd_recsize
    // depend on.
    c.ndouble = c.nfloat = c.nlong = c.nshort = c.nchar = 0;
    switch (type) {
    case DOUBLE: c.ndouble = 1; break;
    case FLOAT: c.nfloat = 1; break;
    case LONG: c.nlong = 1; break;
    case SHORT: c.nshort = 1; break;
    // BYTE shares the count of CHAR, so a header set to BYTE reports CHAR from get_sd_type.
    case CHAR: case BYTE: c.nchar = 1; break;
    default:
        std::fprintf(stderr, "set_sd_type: called with unknown type %d, type\n", type);
        std::exit(1);
    }
}

int get_sd_recsize(header *hd)
{
    check_sd(hd, "get_sd_recsize");
    const fixpart &c = hd->common;
    // The counts are tested in the same order of precedence as in get_sd_type, so size and type
    // agree.
    if (c.ndouble == 1)
        return 8;
    if (c.nfloat == 1 || c.nlong == 1)
        return 4;
    if (c.nshort == 1)
        return 2;
    if (c.nchar == 1)
        return 1;
    // No count names a type, so there is none to show.
    std::fprintf(stderr, "get_sd_recsize: called with unknown type %d, type\n", 0);
    std::exit(1);
}

// The buffer's type selects the Elem specialization, and with it the type code and the names used
// in messages; the other wrappers work the same way.
int32_t get_sd_recf(float *fbuf, int32_t nsmpls, header *hd, FILE *stream)
{
    return get_sd(fbuf, nsmpls, hd, stream);
}
int32_t get_sd_recs(int16_t *sbuf, int32_t nsmpls, header *hd, FILE *stream)
{
    return get_sd(sbuf, nsmpls, hd, stream);
}
int32_t get_sd_recd(double *dbuf, int32_t nsmpls, header *hd, FILE *stream)
{
    return get_sd(dbuf, nsmpls, hd, stream);
}

void put_sd_recf(float *fbuf, int32_t nsmpls, header *hd, FILE *stream) { put_sd(fbuf, nsmpls, hd, stream); }
void put_sd_recs(int16_t *sbuf, int32_t nsmpls, header *hd, FILE *stream) { put_sd(sbuf, nsmpls, hd, stream); }
void put_sd_recd(double *dbuf, int32_t nsmpls, header *hd, FILE *stream) { put_sd(dbuf, nsmpls, hd, stream); }

int32_t get_sd_orecf(float *fbuf, int32_t framelen, int32_t nmove, int first, header *hd, FILE *file)
{
    return get_sd_o(fbuf, framelen, nmove, first, hd, file);
}
int32_t get_sd_orecs(int16_t *sbuf, int32_t framelen, int32_t nmove, int first, header *hd, FILE *file)
{
    return get_sd_o(sbuf, framelen, nmove, first, hd, file);
}
int32_t get_sd_orecd(double *dbuf, int32_t framelen, int32_t nmove, int first, header *hd, FILE *file)
{
    return get_sd_o(dbuf, framelen, nmove, first, hd, file);
}
