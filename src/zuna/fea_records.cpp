// FEA records: allocation, field places, reading and writing in both field
// orders (with SPHERE-, Kaveril- and byte-coded storage on the read side),
// any record as doubles, record sizes and skipping.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>
#include <unistd.h>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "zuna/codings.h"
#include "zuna/fea.h"
#include "zuna/fea_internal.h"
#include "zuna/genhd.h"
#include "zuna/miio.h"
#include "zuna/types.h"

using namespace zuna;

namespace zuna {

const fea_group_info fea_groups[N_GROUPS] = {
    {DOUBLE, sizeof(double)},          {DOUBLE_CPLX, sizeof(double_cplx)},
    {FLOAT, sizeof(float)},            {FLOAT_CPLX, sizeof(float_cplx)},
    {LONG, sizeof(int32_t)},           {LONG_CPLX, sizeof(long_cplx)},
    {SHORT, sizeof(int16_t)},          {SHORT_CPLX, sizeof(short_cplx)},
    {CHAR, sizeof(char)},              {BYTE_CPLX, sizeof(byte_cplx)},
};

void *fea_group_data(fea_data *rec, int group)
{
    switch (group) {
    case G_DOUBLE: return rec->d_data;
    case G_DCPLX: return rec->dc_data;
    case G_FLOAT: return rec->f_data;
    case G_FCPLX: return rec->fc_data;
    case G_LONG: return rec->l_data;
    case G_LCPLX: return rec->lc_data;
    case G_SHORT: return rec->s_data;
    case G_SCPLX: return rec->sc_data;
    case G_BYTE: return rec->b_data;
    case G_BCPLX: return rec->bc_data;
    default: qrv_assert_fail("fea_group_data: bad group");
    }
}

char *fea_field_place(fea_data *rec, header *hd, int i, const char *bad_type_text)
{
    fea_header *f = hd->hd.fea;
    const int group = fea_group_of(f->types[i]);
    qrv_assert(group >= 0, bad_type_text);
    // The header reader refuses such layouts; one made in memory is a bug.
    const int64_t start = f->starts[i], size = f->sizes[i];
    qrv_assert(start >= 0 && size >= 0 && start + size <= fea_group_count(f, group),
               "FEA field lies outside its type group");
    auto *base = static_cast<char *>(fea_group_data(rec, group));
    qrv_assert(base != nullptr || size == 0, "FEA record has no room for its header's fields");
    return base + start * static_cast<int64_t>(fea_groups[group].elem_size);
}

} // namespace zuna

namespace {

bool is_fea(const header *hd) { return hd->common.type == FT_FEA && hd->hd.fea; }

// The type whose value functions read or write a field of this type.
int io_type(int type) { return type == CODED ? SHORT : type; }

int encoding_of(header *hd)
{
    return zq::saturate_i32(get_genhd_val("encoding", hd, 0.0));
}

void set_group_data(fea_data *rec, int group, void *p)
{
    switch (group) {
    case G_DOUBLE: rec->d_data = static_cast<double *>(p); break;
    case G_DCPLX: rec->dc_data = static_cast<double_cplx *>(p); break;
    case G_FLOAT: rec->f_data = static_cast<float *>(p); break;
    case G_FCPLX: rec->fc_data = static_cast<float_cplx *>(p); break;
    case G_LONG: rec->l_data = static_cast<int32_t *>(p); break;
    case G_LCPLX: rec->lc_data = static_cast<long_cplx *>(p); break;
    case G_SHORT: rec->s_data = static_cast<int16_t *>(p); break;
    case G_SCPLX: rec->sc_data = static_cast<short_cplx *>(p); break;
    case G_BYTE: rec->b_data = static_cast<char *>(p); break;
    case G_BCPLX: rec->bc_data = static_cast<byte_cplx *>(p); break;
    default: break;
    }
}

int clamp_int(int64_t v)
{
    if (v > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

bool counts_tag(int16_t tag) { return tag == 1 || tag == 89 || tag == 121; }

// Bytes of one record as this library lays it out, longs of width long_bytes.
int64_t record_bytes(const fixpart &c, int long_bytes)
{
    return 8 * int64_t{c.ndouble} + 4 * int64_t{c.nfloat} + long_bytes * int64_t{c.nlong} +
           2 * int64_t{c.nshort} + int64_t{c.nchar} + (counts_tag(c.tag) ? long_bytes : 0);
}

int disk_long_bytes(const fixpart &c) { return c.machine_code == 22 && c.obx == 0 ? 8 : 4; }

} // namespace

fea_data *allo_fea_rec(header *hd)
{
    qrv_assert(hd != nullptr, "allo_fae_rec: hd is NULL");
    qrv_assert(is_fea(hd), "allo_fea_rec: file not FEA");
    auto *rec = static_cast<fea_data *>(std::calloc(1, sizeof(fea_data)));
    qrv_assert(rec != nullptr, "allo_fea_rec: calloc failed");
    for (int g = 0; g < N_GROUPS; ++g) {
        const int32_t n = fea_group_count(hd->hd.fea, g);
        if (n <= 0)
            continue;
        void *p = zq::checked_calloc(static_cast<size_t>(n), fea_groups[g].elem_size);
        qrv_assert(p != nullptr, "allo_fea_rec: calloc failed!");
        set_group_data(rec, g, p);
    }
    return rec;
}

void free_fea_rec(fea_data *rec)
{
    if (!rec)
        return;
    for (int g = 0; g < N_GROUPS; ++g)
        std::free(fea_group_data(rec, g));
    std::free(rec);
}

void *get_fea_ptr(fea_data *rec, const char *name, header *hd)
{
    qrv_assert(rec != nullptr, "get_fea_ptr: rec is NULL");
    qrv_assert(hd != nullptr, "get_fea_ptr: hd is NULL");
    qrv_assert(is_fea(hd), "get_fea_ptr: file not FEA");
    const int i = fea_find_field(name, hd);
    return i < 0 ? nullptr : fea_field_place(rec, hd, i, "failure in get_fea_ptr");
}

// A record comes back only whole: a block or field that the data end inside
// would leave stale values behind, so it counts as the end of the data.
int zuna::get_fea_rec_stepwise(fea_data *rec, header *hd, FILE *file)
{
    const int obx = hd->common.obx ? 1 : 0;
    const int mc = hd->common.machine_code;
    if (hd->common.tag && miio_get_long(&rec->tag, 1, obx, mc, file) != 1)
        return EOF;

    fea_header *f = hd->hd.fea;
    if (f->field_order == 0) {
        SP_FILE *sp = get_sphere_hdr(hd);
        const int encoding = encoding_of(hd);
        for (int g = 0; g < N_GROUPS; ++g) {
            const int32_t n = fea_group_count(f, g);
            if (n <= 0)
                continue;
            void *p = fea_group_data(rec, g);
            qrv_assert(p != nullptr, "get_fea_rec: record has no room for its header's fields");
            if (g == G_SHORT && sp) {
                // One frame; any other result (the library's error codes
                // included) delivers nothing.
                if (sp_mc_read_data(p, 1, sp) != 1)
                    return EOF;
            } else if (g == G_SHORT && encoding != 0) {
                if (miio_get_char(static_cast<char *>(p), n, obx, mc, file) != n)
                    return EOF;
                decode_data(p, n, encoding);
            } else if (miio_get(fea_groups[g].type, p, n, obx, mc, file) != n) {
                return EOF;
            }
        }
    } else {
        for (int i = 0; i < f->field_count; ++i) {
            char *place = fea_field_place(rec, hd, i, "failure in get_fea_rec");
            if (miio_get(io_type(f->types[i]), place, f->sizes[i], obx, mc, file) != f->sizes[i])
                return EOF;
        }
    }
    return 1;
}

namespace {

// Parts of `bytes` bytes from big-endian at src into host order at dst.
template <class U> void swap_from(unsigned char *dst, const unsigned char *src, size_t parts)
{
    for (size_t i = 0; i < parts; ++i) {
        U v;
        std::memcpy(&v, src + i * sizeof(U), sizeof v);
        if constexpr (sizeof(U) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(U) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
        std::memcpy(dst + i * sizeof(U), &v, sizeof v);
    }
}

void decode_parts(unsigned char *dst, const unsigned char *src, size_t bytes, size_t part, bool big)
{
    if (!big || part == 1) {
        std::memcpy(dst, src, bytes);
        return;
    }
    switch (part) {
    case 2: swap_from<uint16_t>(dst, src, bytes / 2); break;
    case 4: swap_from<uint32_t>(dst, src, bytes / 4); break;
    default: swap_from<uint64_t>(dst, src, bytes / 8); break;
    }
}

size_t group_part_bytes(int g)
{
    const size_t e = fea_groups[g].elem_size;
    return fea_group_complex(g) ? e / 2 : e;
}

// The whole record of a plain file in group order in one read, decoded
// from memory: the bytes and values of the stepwise reader, for far fewer
// stream calls. *result is get_fea_rec's result; false when the record
// needs the stepwise reader (coded or SPHERE samples, 8-byte longs, a
// machine whose data are refused, a record too large for the buffer).
bool read_whole_record(fea_data *rec, header *hd, FILE *file, int *result)
{
    const fixpart &c = hd->common;
    fea_header *f = hd->hd.fea;
    const int mc = c.machine_code;
    if (f->field_order != 0 || mc == 22)
        return false;
    const bool big = c.obx || obx_default(mc);
    if (!big && mc != 6 && mc != 7 && mc != 24)
        return false;
    size_t total = c.tag ? 4 : 0;
    int32_t count[N_GROUPS];
    for (int g = 0; g < N_GROUPS; ++g) {
        const int32_t n = count[g] = fea_group_count(f, g);
        if (n <= 0)
            continue;
        if (!fea_group_data(rec, g) || n > 65536)
            return false;
        total += static_cast<size_t>(n) * fea_groups[g].elem_size;
    }
    if (total == 0 || total > 65536 || get_sphere_hdr(hd) || encoding_of(hd) != 0)
        return false;
    thread_local std::vector<unsigned char> buf;
    buf.resize(total);
    const size_t got = std::fread(buf.data(), 1, total, file);
    if (got < total) {
        // The data end inside the record: what the stepwise reader makes
        // of the same bytes, its messages and partial values included.
        if (got == 0) {
            *result = EOF;
            return true;
        }
        FILE *rest = fmemopen(buf.data(), got, "rb");
        qrv_assert(rest != nullptr, "get_fea_rec: cannot reread a short record");
        *result = get_fea_rec_stepwise(rec, hd, rest);
        std::fclose(rest);
        return true;
    }
    const unsigned char *p = buf.data();
    if (c.tag) {
        decode_parts(reinterpret_cast<unsigned char *>(&rec->tag), p, 4, 4, big);
        p += 4;
    }
    for (int g = 0; g < N_GROUPS; ++g) {
        const int32_t n = count[g];
        if (n <= 0)
            continue;
        const size_t bytes = static_cast<size_t>(n) * fea_groups[g].elem_size;
        decode_parts(static_cast<unsigned char *>(fea_group_data(rec, g)), p, bytes, group_part_bytes(g), big);
        p += bytes;
    }
    *result = 1;
    return true;
}

} // namespace

int get_fea_rec(fea_data *rec, header *hd, FILE *file)
{
    qrv_assert(hd != nullptr, "get_fea_rec: hd is NULL");
    qrv_assert(is_fea(hd), "get_fea_rec: file not FEA");
    qrv_assert(rec != nullptr, "get_fea_rec: rec is NULL");
    qrv_assert(file != nullptr, "get_fea_rec: file is NULL");
    if (kaveril_hd *k = get_kaveril_hdr(hd))
        return kaveril_get_rec(rec, k, hd, file);
    int result;
    if (read_whole_record(rec, hd, file, &result))
        return result;
    return get_fea_rec_stepwise(rec, hd, file);
}

void put_fea_rec(fea_data *rec, header *hd, FILE *file)
{
    qrv_assert(hd != nullptr, "put_fea_rec: hd is NULL");
    qrv_assert(is_fea(hd), "put_fea_rec: file not FEA");
    qrv_assert(rec != nullptr, "put_fea_rec: rec is NULL");
    qrv_assert(file != nullptr, "put_fea_rec: file is NULL");
    const int obx = hd->common.obx ? 1 : 0;
    // Anything short of the whole record is a write failure.
    auto put = [&](int type, const void *p, int n) {
        if (miio_put(type, p, n, obx, file) != n)
            fea_fatal_exit("put_fea_rec: i/o error");
    };
    if (hd->common.tag)
        put(LONG, &rec->tag, 1);
    fea_header *f = hd->hd.fea;
    if (f->field_order == 0) {
        for (int g = 0; g < N_GROUPS; ++g) {
            const int32_t n = fea_group_count(f, g);
            if (n <= 0)
                continue;
            const void *p = fea_group_data(rec, g);
            qrv_assert(p != nullptr, "put_fea_rec: record has no room for its header's fields");
            put(fea_groups[g].type, p, n);
        }
    } else {
        for (int i = 0; i < f->field_count; ++i)
            put(io_type(f->types[i]), fea_field_place(rec, hd, i, "failure in put_fea_rec"), f->sizes[i]);
    }
}

int get_gen_recd(double *dbuf, int32_t *tagp, header *hd, FILE *file)
{
    qrv_assert(dbuf != nullptr, "get_gen_recd: dbuf is NULL");
    qrv_assert(tagp != nullptr, "get_gen_recd: tagp is NULL");
    qrv_assert(hd != nullptr, "get_gen_recd: hd is NULL");
    qrv_assert(file != nullptr, "get_gen_recd: file is NULL");
    if (get_kaveril_hdr(hd)) {
        std::fprintf(stderr, "get_gen_recd: cannot handle Kaveril formats.\n");
        std::exit(1);
    }
    if (is_fea(hd) && hd->hd.fea->field_order != 0) {
        std::fprintf(stderr, "get_gen_recd: cannot handle field_order feature files.\n");
        std::exit(1);
    }
    const fixpart &c = hd->common;
    const int obx = c.obx ? 1 : 0;
    const int mc = c.machine_code;
    if (c.tag == 1) {
        if (miio_get_long(tagp, 1, obx, mc, file) != 1)
            return EOF;
    } else {
        *tagp = 0;
    }

    double *out = dbuf;
    if (c.ndouble > 0) {
        if (miio_get_double(out, c.ndouble, obx, mc, file) != c.ndouble)
            return EOF;
        out += c.ndouble;
    }
    // The other types through a small buffer, chunk by chunk, widened to double.
    auto widen = [&](auto *buf, int chunk, int32_t count, int type) {
        for (int32_t done = 0; done < count;) {
            const int k = count - done < chunk ? count - done : chunk;
            if (miio_get(type, buf, k, obx, mc, file) != k)
                return false;
            for (int j = 0; j < k; ++j)
                *out++ = static_cast<double>(buf[j]);
            done += k;
        }
        return true;
    };
    float fbuf[256];
    int32_t lbuf[256];
    int16_t sbuf[512];
    int8_t bbuf[1024];
    if (!widen(fbuf, 256, c.nfloat, FLOAT) || !widen(lbuf, 256, c.nlong, LONG) ||
        !widen(sbuf, 512, c.nshort, SHORT) || !widen(bbuf, 1024, c.nchar, BYTE))
        return EOF;
    return clamp_int(out - dbuf);
}

int size_rec(header *hd)
{
    qrv_assert(hd != nullptr, "size_rec: h NULL");
    if (kaveril_hd *k = get_kaveril_hdr(hd))
        return kaveril_rec_size(k);
    int64_t size = record_bytes(hd->common, disk_long_bytes(hd->common));
    // Byte-coded samples take one byte each instead of two.
    if (is_fea(hd) && encoding_of(hd) != 0)
        size -= get_fea_siz("samples", hd, nullptr, nullptr);
    return clamp_int(size);
}

int size_rec2(header *hd)
{
    qrv_assert(hd != nullptr, "size_rec2: h NULL");
    if (kaveril_hd *k = get_kaveril_hdr(hd))
        return kaveril_rec_size(k);
    return clamp_int(record_bytes(hd->common, disk_long_bytes(hd->common)));
}

int intern_size_rec(header *hd)
{
    qrv_assert(hd != nullptr, "intern_size_rec: h NULL");
    return clamp_int(record_bytes(hd->common, 4));
}

int get_rec_len(header *hd)
{
    qrv_assert(hd != nullptr, "get_rec_len: hd is NULL");
    const fixpart &c = hd->common;
    return clamp_int(int64_t{c.ndouble} + c.nfloat + c.nlong + c.nshort + c.nchar);
}

void skiprec(FILE *file, int32_t nrec, int size)
{
    qrv_assert(file != nullptr, "skiprec: called on null stream");
    qrv_assert(size >= 0, "skiprec: called with invalid record size");
    // 64-bit, so that files beyond 2 GiB skip correctly.
    const int64_t n = int64_t{nrec} * size;
    const int fd = fileno(file);
    if (fd >= 0 && lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE) {
        if (nrec < 0) {
            std::perror("skiprec: can't back up in pipe");
            std::exit(2);
        }
        char buf[8192];
        for (int64_t left = n; left > 0;) {
            const size_t want = left < int64_t{sizeof buf} ? static_cast<size_t>(left) : sizeof buf;
            const size_t got = std::fread(buf, 1, want, file);
            left -= static_cast<int64_t>(got);
            if (got < want)
                break;   // the next read reports the end
        }
        return;
    }
    if (fseeko(file, static_cast<off_t>(n), SEEK_CUR) != 0) {
        std::perror("skiprec: seek error");
        std::exit(2);
    }
}

void fea_skiprec(FILE *file, int32_t nrec, header *hd)
{
    qrv_assert(file != nullptr, "fea_skiprec: called on null stream");
    qrv_assert(hd != nullptr, "fea_skiprec: called on null hdr");
    if (nrec == 0)
        return;
    if (kaveril_hd *k = get_kaveril_hdr(hd)) {
        kaveril_skip_recs(file, nrec, k);
    } else if (SP_FILE *sp = get_sphere_hdr(hd)) {
        // A failed move fails the skip as a failed seek does.
        if (sp_seek(sp, nrec, 1) != 0) {
            std::fprintf(stderr, "skiprec: seek error\n");
            std::exit(2);
        }
    } else {
        skiprec(file, nrec, size_rec(hd));
    }
}
