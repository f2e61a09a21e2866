// Readers of ZUNA records into a Signal's window: sampled data as 16-bit
// samples, FEA_SPEC spectra as byte spectrograms, general FEA records one
// buffer per element, tagged FEA records by the times of their tags; the
// element pointers into a FEA record, and the tag time methods.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "bridges/sphere_bridge.h"
#include "signal/file_kind.h"
#include "signal/fea_record.h"
#include "signal/internal.h"
#include "signal/readers.h"
#include "signal/writers.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "zuna/types.h"

using namespace sig::detail;

namespace {

// Returns 0 so that a reader can report, clear the window and leave in one statement. Readers that
// fill rec_times pass times as true.
int fail(Signal *s, const char *message, bool times = false)
{
    std::fputs(message, stderr);
    clear_window(s, times);
    return 0;
}


// Frames the sampled-data window may hold: max_buff_bytes / size per
// channel, and never more than twice max_buff_bytes in all, so that a
// channel count from the file cannot multiply the window past memory.
int64_t sd_limit(const Signal *s, int size)
{
    // If max_buff_bytes were 1000000, two-byte samples would allow 500000 frames for one or two
    // channels, but 125000 for eight. The two formulas agree at dim 2, so the limit doesn't jump
    // there.
    int64_t per_channel = max_buff_bytes / size;
    if (s->dim <= 2)
        return per_channel;
    return std::min(per_channel, 2 * int64_t{max_buff_bytes} / (int64_t{size} * s->dim));
}

// The sampled-data functions accept only the headers they were made for;
// the message for one they cannot read, or null. Their sample types come
// from the file, and CHAR or CODED values have no conversion to shorts.
const char *sd_unreadable(const Signal *s, header *hd)
{
    // The shape is tested before the sample type, so a file that fails both reports its channels.
    // A null result means the records can be read.
    constexpr const char *kType = "get_zuna_sd: samples of this type cannot be read as 16-bit samples.\n";
    constexpr const char *kShape = "get_zuna_sd: records do not match the Signal's channels.\n";
    if (hd->common.type == FT_SD) {
        if (s->dim != 1 || !hd->hd.sd)
            return kShape;
        return is_type_numeric(get_sd_type(hd)) ? nullptr : kType;
    }
    // The field size must equal dim exactly, because the block reader uses dim as the stride
    // between frames. Tagged records and complex samples are turned away with the same message.
    if (hd->common.tag != 0 || is_field_complex(hd, "samples") ||
        get_fea_siz("samples", hd, nullptr, nullptr) != s->dim)
        return kShape;
    return is_type_numeric(get_fea_type("samples", hd)) ? nullptr : kType;
}

} // namespace

// Plans the window, returns early when it is already buffered, and otherwise positions the stream
// and reads. One channel is read straight into its buffer; several are read interleaved in blocks
// and spread over the element buffers. A short read shrinks the window and still counts as
// success, while reading nothing clears it.
int get_zuna_sd(Signal *s, double start, double page, int size)
{
    header *hd = zuna_header(s);
    if (!s || !hd || size != 2)
        return 0;
    if (s->type != P_SHORT) {
        std::fprintf(stderr, "get_zuna_sd: FEA_SD or SD file; Signal type not P_SHORT.\n");
        return 0;
    }
    Window w = plan_window(s, start, page);
    if (w.n == 0)
        return empty_window(s, w);
    limit_window(s, w, sd_limit(s, size), "get_zuna_sd");
    if (cached(s, w))
        return 1;
    if (get_genhd_val("sphere_hd_ptr", hd, 0) != 0 && w.i0 > 0)
        --w.i0;
    // file_size counts frames, so a window that begins at or past it holds no data.
    if (w.i0 >= s->file_size) {
        too_small(s, start);
        clear_window(s);
        return 0;
    }
    // Has to come before fea_skiprec and the record readers, which assume a header of the right
    // shape.
    if (const char *why = sd_unreadable(s, hd))
        return fail(s, why);
    s->start_samp = w.i0;
    check_file_size(s, 0);
    FILE *stream = s->header->stream;
    // For a SPHERE-backed Signal the stream is left where it is. The null test on the stream is
    // repeated below because this path skips the one that belongs to the seek.
    if (!is_feasd_sphere(s)) {
        if (!stream || fseeko(stream, s->bytes_skip, SEEK_SET) != 0)
            return fail(s, "get_zuna_sd: Can't skip header of ZUNA SD file.\n");
    } else if (debug_level) {
        std::fprintf(stderr, "get_zuna_sd: Is a sphere file, do not skip hdr\n");
    }
    if (!stream)
        return fail(s, "get_zuna_sd: Can't skip header of ZUNA SD file.\n");
    if (debug_level)
        std::fprintf(stderr, "calling fea_skiprec(%p, %d, %p)\n", static_cast<void *>(stream), w.i0,
                     static_cast<void *>(hd));
    fea_skiprec(stream, w.i0, hd);
    // The lambda gives the bytes per element, always 2 here, since the Signal is P_SHORT.
    if (!make_buffers(s, w, [](int) { return 2; }, "get_zuna_sd: Can't allocate data pointer array.\n",
                      "get_zuna_sd: Can't allocate data array.\n"))
        return fail(s, "");
    int32_t got = 0;
    if (s->dim == 1) {
        if (debug_level >= 1)
            std::fprintf(stderr, "get_zuna_sd: Calling get_sd_recs().\n");
        got = get_sd_recs(static_cast<int16_t *>(s->data[0]), w.n, hd, stream);
    } else {
        constexpr int32_t kBlock = 500;
        // The sample block is allocated here and lent to allo_feasd_recs, which is why the cleanup
        // frees block->ptrs, block and samples separately.
        auto *samples = static_cast<int16_t *>(
            zq::checked_calloc(static_cast<size_t>(s->dim) * kBlock, sizeof(int16_t)));
        feasd *block = samples ? allo_feasd_recs(hd, SHORT, kBlock, samples, 0) : nullptr;
        if (!samples)
            std::fprintf(stderr, "get_zuna_sd: Can't allocate data buffer.\n");
        else if (!block)
            std::fprintf(stderr, "get_zuna_sd: Can't allocate feasd_rec.\n");
        // A failed allocation leaves block null, so the loop is skipped, got stays 0 and the
        // failure is handled by the test for no data below. For 1200 frames the requests are 500,
        // 500 and 200.
        while (block && got < w.n) {
            int32_t want = std::min(kBlock, w.n - got);
            int32_t g = get_feasd_recs(block, 0, want, hd, stream);
            for (int32_t j = 0; j < g; ++j)
                for (int e = 0; e < s->dim; ++e)
                    static_cast<int16_t *>(s->data[e])[got + j] = samples[static_cast<size_t>(j) * s->dim + e];
            // A negative count must not reduce what has been read so far.
            got += std::max(g, 0);
            // A block shorter than requested means the data has ended, so no further read is
            // tried.
            if (g != want)
                break;
        }
        if (block)
            std::free(block->ptrs);
        std::free(block);
        std::free(samples);
    }
    if (got <= 0)
        return fail(s, "get_zuna_sd: Unable to read any data.\n");
    // The file held fewer frames than planned: buff_size has to follow the real count, or later
    // users would take the unread tail of the buffers for samples.
    if (got < w.n) {
        s->buff_size = got;
        check_file_size(s, 1);
        shrink_buffers(s, got, [](int) { return 2; });
    } else {
        check_file_size(s, 0);
    }
    return 1;
}

namespace {

// An item's value as allo_feaspec_rec reads it: a CODED item's first code,
// any other item's value as a long; -1 when there is none.
int item_code(const char *name, header *hd)
{
    if (!get_genhd(name, hd))
        return -1;
    // A CODED item holds 16-bit codes, so its first value is read through a short pointer instead
    // of the numeric lookup.
    if (genhd_type(name, nullptr, hd) == CODED)
        return *static_cast<const int16_t *>(get_genhd(name, hd));
    return get_genhd_val_l(name, hd, 0);
}

// allo_feaspec_rec and get_feaspec_rec end the process on headers that lack
// what the records need; a file's header must not get that far.
bool spectrogram_readable(const Signal *s, header *hd)
{
    // Checks the spectral values first, then the frequency axis, then the frame length. For each
    // of the last two, a field in the records is enough; without it, the header items have to
    // supply the information.
    int type = get_fea_type("re_spec_val", hd);
    if ((type != BYTE && type != FLOAT) || get_fea_siz("re_spec_val", hd, nullptr, nullptr) < s->dim)
        return false;
    // num_freqs must equal dim, not just cover it, and must be stored as LONG; the spectral field
    // itself may be wider than dim.
    if (item_code("spec_type", hd) != SPTYP_DB || genhd_type("num_freqs", nullptr, hd) != LONG ||
        get_genhd_val_l("num_freqs", hd, 0) != s->dim)
        return false;
    // Without a frqs field the header's freq_format decides: 1 to 4 also need an sf item, 6 needs
    // a freqs list, and 5 or no format at all is refused.
    if (get_fea_type("frqs", hd) == UNDEF) {
        const int format = item_code("freq_format", hd);
        if (format == -1 || format == 5)
            return false;
        if (format >= 1 && format <= 4 && genhd_type("sf", nullptr, hd) == UNDEF)
            return false;
        int count = 0;
        // With dim 129, a freqs list of 128 entries is refused; a negative count is not compared
        // with dim.
        if (format == 6 && (genhd_type("freqs", &count, hd) == UNDEF || (count >= 0 && count < s->dim)))
            return false;
    }
    // The same pattern for the frame length: method 1 needs a frmlen item, while method 2 or a
    // missing method is refused.
    if (get_fea_type("frame_len", hd) == UNDEF) {
        const int meth = item_code("frame_meth", hd);
        if (meth == -1 || meth == 2 || (meth == 1 && genhd_type("frmlen", nullptr, hd) == UNDEF))
            return false;
    }
    return true;
}

} // namespace

int get_zuna_fspec(Signal *s, double start, double page)
{
    header *hd = zuna_header(s);
    if (!s || !hd || hd->common.type != FT_FEA || !hd->hd.fea)
        return 0;
    const bool tagged = hd->common.tag != 0;
    double src_sf = 8000;
    if (tagged) {
        // The source rate turns tags into seconds. src_sf is preferred and sf stands in for it; a
        // rate that is not positive is replaced by 8000, since it is used as a divisor below.
        src_sf = genhd_type("src_sf", nullptr, hd) != UNDEF ? get_genhd_val("src_sf", hd, 0)
                                                             : get_genhd_val("sf", hd, 0);
        if (!(src_sf > 0)) {
            std::fprintf(stderr, "Warning: src_sf not present in tagged file; guessing 8kHz\n");
            src_sf = 8000;
        }
    }
    Window w = plan_window(s, start, page);
    // Each spectral value takes one byte, so a frame costs dim bytes.
    limit_window(s, w, max_buff_bytes / s->dim, nullptr);
    // For a tagged file the cached samples are not enough: without rec_times the window has to be
    // read again to recover the times.
    if (cached(s, w) && (!tagged || s->rec_times))
        return 1;
    if (w.n == 0)
        return empty_window(s, w, tagged);
    if (w.i0 >= s->file_size) {
        too_small(s, start);
        clear_window(s, tagged);
        return 0;
    }
    if (!spectrogram_readable(s, hd))
        return fail(s, "get_zuna_fspec: header does not describe byte spectra of the Signal's size.\n", tagged);
    s->start_samp = w.i0;
    check_file_size(s, 0);
    FILE *stream = s->header->stream;
    if (!stream || fseeko(stream, s->bytes_skip, SEEK_SET) != 0)
        return fail(s, "get_zuna_fspec: Can't skip header of ZUNA FEA_SPEC file.\n", tagged);
    fea_skiprec(stream, w.i0, hd);
    // Noted before make_buffers runs, because s->data is set afterwards and would no longer show
    // that the buffers were new. It decides whether rec_times must be replaced as well.
    bool resized = w.old != w.n || !s->data;
    auto byte = [](int) { return 1; };
    if (!make_buffers(s, w, byte, "get_zuna_fspec: Can't allocate data pointer array.\n",
                      "get_zuna_fspec: Can't allocate data array.\n"))
        return fail(s, "", tagged);
    if (tagged && (resized || !s->rec_times)) {
        std::free(s->rec_times);
        s->rec_times = static_cast<double *>(zq::checked_calloc(static_cast<size_t>(w.n), sizeof(double)));
        if (!s->rec_times)
            return fail(s, "Allocation failure for tag array in get_zuna_fspec()\n", true);
    }
    feaspec *rec = allo_feaspec_rec(hd, BYTE);
    int32_t k = 0;
    // k counts the records that arrived and is used after the loop, both to tell an empty read
    // from a short one and as the new window length.
    for (; k < w.n; ++k) {
        if (get_feaspec_rec(rec, hd, stream) == EOF)
            break;
        // Tags count from 1, so at 8000 Hz tag 81 lies 80 / 8000 = 0.01 s after start_time.
        // put_zuna_fspec writes tags by the same rule.
        if (tagged)
            s->rec_times[k] = s->start_time + (rec->tag ? *rec->tag - 1 : 0) / src_sf;
        for (int e = 0; e < s->dim; ++e)
            static_cast<int8_t *>(s->data[e])[k] = rec->re_spec_val_b[e];
    }
    free_feaspec_rec(rec, hd);
    if (k == 0)
        return fail(s, "get_zuna_fspec: Unable to read any data.\n", tagged);
    if (k < w.n) {
        s->buff_size = k;
        shrink_buffers(s, k, byte);
        // If shrinking the array fails, the old and larger block is still valid and stays in
        // place.
        if (tagged)
            if (void *t = std::realloc(s->rec_times, static_cast<size_t>(k) * sizeof(double)))
                s->rec_times = static_cast<double *>(t);
    }
    check_file_size(s, k < w.n ? 1 : 0);
    return 1;
}

namespace {

// The places of element k of field i in rec: one, or two for a complex
// value; false for a type no element can hold or a place outside the
// record's arrays.
bool fea_pointer(const fea_header *f, int i, int32_t k, fea_data *rec, void **first, void **second)
{
    // Computed in 64 bits so that a large start from the file can't wrap around and pass the range
    // check.
    const int64_t at = int64_t{f->starts[i]} + k;
    int64_t group;
    // Picks the number of values the record has in the array for this type. CODED values live
    // among the shorts and CHAR among the bytes, so they share those counts.
    switch (f->types[i]) {
    case DOUBLE: group = f->ndouble; break;
    case FLOAT: group = f->nfloat; break;
    case LONG: group = f->nlong; break;
    case SHORT: case CODED: group = f->nshort; break;
    case CHAR: case BYTE: group = f->nbyte; break;
    case DOUBLE_CPLX: group = f->ndcplx; break;
    case FLOAT_CPLX: group = f->nfcplx; break;
    case LONG_CPLX: group = f->nlcplx; break;
    case SHORT_CPLX: group = f->nscplx; break;
    case BYTE_CPLX: group = f->nbcplx; break;
    default: return false;
    }
    // The same false also stands for an unknown type; setup_fea_pointers looks at the type again
    // to tell the two apart.
    if (at < 0 || at >= group)
        return false;
    *second = nullptr;
    // The default branch can only be BYTE_CPLX, because every other unlisted type has already
    // returned from the switch above.
    switch (f->types[i]) {
    case DOUBLE: *first = &rec->d_data[at]; break;
    case FLOAT: *first = &rec->f_data[at]; break;
    case LONG: *first = &rec->l_data[at]; break;
    case SHORT: case CODED: *first = &rec->s_data[at]; break;
    case CHAR: case BYTE: *first = &rec->b_data[at]; break;
    case DOUBLE_CPLX: *first = &rec->dc_data[at].real; *second = &rec->dc_data[at].imag; break;
    case FLOAT_CPLX: *first = &rec->fc_data[at].real; *second = &rec->fc_data[at].imag; break;
    case LONG_CPLX: *first = &rec->lc_data[at].real; *second = &rec->lc_data[at].imag; break;
    case SHORT_CPLX: *first = &rec->sc_data[at].real; *second = &rec->sc_data[at].imag; break;
    default: *first = &rec->bc_data[at].real; *second = &rec->bc_data[at].imag; break;
    }
    return true;
}

} // namespace

// Builds one pointer per Signal element, in field order, with the real and imaginary parts of a
// complex value as two elements. A FLOAT field of size 3 and a complex field of size 1 therefore
// need a count of exactly 5. The array goes to the caller on success and is freed on failure.
int setup_fea_pointers(header *hd, int count, fea_data *rec, void ***ptrs)
{
    // A count of 0 or less takes the same way out as a failed allocation, so a Signal without
    // elements gets no pointer array.
    void **p = count > 0 ? static_cast<void **>(zq::checked_calloc(static_cast<size_t>(count), sizeof(void *)))
                         : nullptr;
    if (!p) {
        std::fprintf(stderr, "setup_fea_pointers: Can't allocate element pointer array.\n");
        return 0;
    }
    // A header that is not FEA leaves f null; the loop then finds no elements and the final count
    // test refuses the call.
    const fea_header *f = hd && rec && hd->common.type == FT_FEA ? hd->hd.fea : nullptr;
    int64_t e = 0;
    bool fits = true;
    for (int i = 0; fits && f && i < f->field_count; ++i) {
        for (int32_t k = 0; fits && k < f->sizes[i]; ++k) {
            void *first, *second;
            if (!fea_pointer(f, i, k, rec, &first, &second)) {
                // A known type means that the place was outside the record, which ends in the
                // message about the element count; any other type is reported as unrecognized.
                if (is_type_numeric(f->types[i]) || f->types[i] == CHAR || f->types[i] == CODED) {
                    fits = false;   // a place outside the record
                    break;
                }
                std::printf("%s: unrecognized ZUNA data type.\n", "allo_zuna_fea");
                std::free(p);
                return 0;
            }
            // Every element needs a slot of its own.
            fits = e + (second ? 2 : 1) <= count;
            // The test above reserves both slots of a complex value at once, so the second store
            // can't run past the array.
            if (fits) {
                p[e++] = first;
                if (second)
                    p[e++] = second;
            }
        }
    }
    // And every slot an element.
    if (!fits || e != count) {
        std::fprintf(stderr, "setup_fea_pointers: the fields do not hold %d elements.\n", count);
        std::free(p);
        return 0;
    }
    *ptrs = p;
    return 1;
}

int allo_zuna_fea(header *hd, int count, fea_data **rec, void ***ptrs)
{
    if (!hd || !rec || !ptrs || hd->common.type != FT_FEA || !hd->hd.fea)
        return 0;
    *rec = allo_fea_rec(hd);
    if (!*rec)
        return 0;
    int r = setup_fea_pointers(hd, count, *rec, ptrs);
    // The record is freed and its pointer reset, so the caller isn't left holding a dangling
    // record after a failure.
    if (!r) {
        free_fea_rec(*rec);
        *rec = nullptr;
    }
    return r;
}

namespace {

// Bytes of one element of a FEA Signal; 0 for a type no buffer can hold.
int element_width(const Signal *s, int e) { return s->types ? sig_type_size(s->types[e]) : 0; }

// Runs before the buffers are sized, because an element of width 0 would get no room and no data.
bool widths_known(const Signal *s, const char *who)
{
    if (!s->types) {
        std::fprintf(stderr, "%s: Unknown data type %d.\n", who, 0);
        return false;
    }
    for (int e = 0; e < s->dim; ++e)
        if (!sig_type_size(s->types[e])) {
            std::fprintf(stderr, "%s: Unknown data type %d.\n", who, s->types[e]);
            return false;
        }
    return true;
}

// Spreads one record over the element buffers at frame k. Both FEA readers call widths_known
// beforehand, so each width is nonzero here.
void copy_elements(Signal *s, void **ptrs, int32_t k)
{
    for (int e = 0; e < s->dim; ++e) {
        size_t w = static_cast<size_t>(sig_type_size(s->types[e]));
        std::memcpy(static_cast<char *>(s->data[e]) + static_cast<size_t>(k) * w, ptrs[e], w);
    }
}

int64_t records_limit(header *hd)
{
    // The lower bound of 1 keeps the division valid for a record size of 0. A record of 40 bytes
    // under a limit of 1000000 would allow 25000 records.
    int64_t bytes = std::max(1, intern_size_rec(hd));
    return max_buff_bytes / bytes;
}


} // namespace

int get_zuna_fea(Signal *s, double start, double page)
{
    header *hd = zuna_header(s);
    if (!s || !hd || hd->common.type != FT_FEA || !hd->hd.fea)
        return 0;
    // Tagged records have times of their own, so a frame number can't be computed from start and
    // freq; the tag reader searches for the window instead.
    if (hd->common.tag)
        return get_zuna_fea_tag(s, start, page);
    Window w = plan_window(s, start, page);
    limit_window(s, w, records_limit(hd), "get_zuna_fea");
    if (cached(s, w))
        return 1;
    if (w.n == 0)
        return empty_window(s, w);
    if (w.i0 >= s->file_size) {
        too_small(s, start);
        clear_window(s);
        return 0;
    }
    s->start_samp = w.i0;
    check_file_size(s, 0);
    FILE *stream = s->header->stream;
    if (!stream || fseeko(stream, s->bytes_skip, SEEK_SET) != 0)
        return fail(s, "get_zuna_fea: Can't skip header of ZUNA FEA file.\n");
    // Counts from the first record, where the seek just above has put the stream.
    fea_skiprec(stream, w.i0, hd);
    FeaRecord r;
    if (!allo_zuna_fea(hd, s->dim, &r.rec, &r.ptrs)) {
        std::fprintf(stderr, "%s: trouble allocating FEA record & pointer array.\n", "get_zuna_fea");
        clear_window(s);
        return 0;
    }
    if (!widths_known(s, "get_zuna_fea"))
        return fail(s, "");
    auto width = [s](int e) { return element_width(s, e); };
    if (!make_buffers(s, w, width, "get_zuna_fea: Can't allocate data pointer array.\n",
                      "get_zuna_fea: Can't allocate data array.\n"))
        return fail(s, "");
    // The pointers in r.ptrs lead into r.rec, which is refilled for each record, so the values
    // must be copied out before the next read.
    auto take = [&](int64_t i) { copy_elements(s, r.ptrs, static_cast<int32_t>(i)); };
    const int32_t k = static_cast<int32_t>(zuna::get_fea_recs(r.rec, hd, stream, w.n, take));
    if (k == 0)
        return fail(s, "get_zuna_fea: Unable to read any data.\n");
    // Fewer records than planned is still a success; the window is cut to what was read, so that
    // buff_size matches the filled part.
    if (k < w.n) {
        s->buff_size = k;
        shrink_buffers(s, k, width);
    }
    check_file_size(s, k < w.n ? 1 : 0);
    return 1;
}

// Makes up to three passes over the records: find the first one at or past start, count the
// window, then go back and read it. With 8000 Hz, t0 1 and tags 1, 81, 161 and 241, a start and
// page of 0.01 s after start_time give i0 1 and a count of 2, tags 81 and 161.
int get_zuna_fea_tag(Signal *s, double start, double page)
{
    header *hd = zuna_header(s);
    if (!s || !hd || hd->common.type != FT_FEA || !hd->hd.fea)
        return 0;
    const int64_t max = records_limit(hd);
    FeaRecord r;
    if (!allo_zuna_fea(hd, s->dim, &r.rec, &r.ptrs)) {
        std::fprintf(stderr, "%s: trouble allocating FEA record & pointer array.\n", "get_zuna_fea_tag");
        clear_window(s, true);
        return 0;
    }
    double src_sf = get_genhd_val("src_sf", hd, -1);
    // A rate of 0 would make every record time infinite.
    if (!(src_sf > 0)) {
        std::fprintf(stderr, "No vald source sampling frequency found in %s; using 8k\n",
                     s->name ? s->name : "NULL");
        src_sf = 8000;
    }
    int64_t t0 = zq::saturate_i32(std::trunc(get_genhd_val("start", hd, 0)));
    FILE *stream = s->header->stream;
    if (!stream || fseeko(stream, s->bytes_skip, SEEK_SET) != 0)
        return fail(s, "get_zuna_fea_tag: Can't skip header of tagged FEA file.\n", true);
    // Seconds from start_time, the same scale as offset below. A start before the Signal begins is
    // treated as its beginning.
    const double rel = std::max(0.0, start - s->start_time);
    auto offset = [&](int32_t tag) { return (tag - t0) / src_sf; };
    // The first record at or past the wanted time.
    off_t first_at = 0;
    // Begins at -1 because it is raised after each record read, so the first record gets number 0.
    int32_t i0 = -1;
    for (bool first = true;; first = false) {
        // Remembers where the record begins before it is read, since both later passes return to
        // this point.
        first_at = ftello(stream);
        if (get_fea_rec(r.rec, hd, stream) == EOF)
            return fail(s, "Problems seeking to start of data\n", true);
        // A start item of 0 or none makes the first record's tag the origin, so that this record
        // falls on start_time. The value is also stored in the header, where later calls and
        // put_zuna_fea_tag find it.
        if (first && t0 == 0) {
            t0 = r.rec->tag;
            *add_genhd_l("start", nullptr, 1, hd) = r.rec->tag;
        }
        ++i0;
        if (offset(r.rec->tag) >= rel)
            break;
    }
    // The matching record has already been consumed by the search, so the stream is put back in
    // front of it to have it counted.
    if (fseeko(stream, first_at, SEEK_SET) != 0)
        return fail(s, "Problems seeking to start of data\n", true);
    // Count the window: every record below rel + page, and the first beyond.
    int64_t count = 0;
    int32_t last_tag = r.rec->tag;
    bool at_end = false;
    for (;;) {
        if (get_fea_rec(r.rec, hd, stream) == EOF) {
            at_end = true;
            break;
        }
        ++count;
        last_tag = r.rec->tag;
        if (offset(last_tag) >= rel + page)
            break;
    }
    // Valid just after the last record of the file has been seen, because it takes last_tag as the
    // end of the Signal and i0 plus the counted records as the file's length.
    auto set_end = [&](int64_t records) {
        s->end_time = s->start_time + offset(last_tag);
        s->file_size = static_cast<int>(std::min<int64_t>(i0 + records, INT32_MAX));
    };
    if (at_end) {
        if (debug_level)
            std::fprintf(stderr, "EOF when counting records in get_zuna_fea_tag()\n");
        set_end(count);
    }
    int64_t n = count;
    // Limits what is read, while count keeps the full number for the totals below.
    if (n > max) {
        n = std::max<int64_t>(max, 0);
        std::fprintf(stderr, "%s: read request exceeds max_buff_size; limiting to %d recs.\n",
                     "get_zuna_fea_tag", static_cast<int>(n));
    }
    if (n == 0)
        return fail(s, "Problems when counting records in get_zuna_fea_tag()\n", true);
    // An end_time before start_time means that the length is not known yet, so the count is
    // carried on to the end of the file. Later calls find end_time set and skip this pass.
    if (s->end_time < s->start_time) {
        int64_t total = count;
        while (!at_end) {
            if (get_fea_rec(r.rec, hd, stream) == EOF)
                break;
            ++total;
            last_tag = r.rec->tag;
        }
        set_end(total);
    }
    if (fseeko(stream, first_at, SEEK_SET) != 0)
        return fail(s, "Problems seeking to start of data\n", true);
    // Saved before buff_size is overwritten below; it decides both whether the window is already
    // loaded and whether the buffers must grow.
    const int32_t old = s->buff_size;
    if (s->data && s->rec_times && old == n && i0 == s->start_samp)
        return 1;
    s->start_samp = i0;
    s->buff_size = static_cast<int32_t>(n);
    // The mean record rate up to the last record looked at; a file of one
    // record gives none, and the rate stays as it was.
    if (last_tag - t0 > 0)
        s->freq = src_sf * (i0 + n) / static_cast<double>(last_tag - t0);
    if (!widths_known(s, "get_zuna_fea_tag"))
        return fail(s, "", true);
    // The buffers only grow: a smaller window reuses them.
    bool grow = n > old || !s->data || !s->rec_times;
    // The -1 can't equal any n, so when the buffers must grow the old size does not pass for a
    // match; otherwise the old size is given as n, and the buffers are kept.
    Window w{i0, static_cast<int32_t>(n), grow ? -1 : static_cast<int32_t>(n)};
    auto width = [s](int e) { return element_width(s, e); };
    if (!make_buffers(s, w, width, "get_zuna_fea: Can't allocate data pointer array.\n",
                      "get_zuna_fea_tag: Can't allocate data array.\n", grow))
        return fail(s, "", true);
    if (grow) {
        std::free(s->rec_times);
        s->rec_times = static_cast<double *>(zq::checked_calloc(static_cast<size_t>(n), sizeof(double)));
        if (!s->rec_times)
            return fail(s, "Can't allocate time array in get_zuna_fea_tag()\n", true);
    }
    // Stores the time next to the samples under the same index, which is what the tag time methods
    // further down rely on.
    auto take = [&](int64_t k) {
        s->rec_times[k] = s->start_time + offset(r.rec->tag);
        copy_elements(s, r.ptrs, static_cast<int32_t>(k));
    };
    // These records were counted a moment ago, so a shorter read is treated as a failure, not as a
    // smaller window.
    if (zuna::get_fea_recs(r.rec, hd, stream, n, take) < n)
        return fail(s, "Weird error in get_fea_rec in get_zuna_fea_tag\n", true);
    return 1;
}

namespace {

// The one guard shared by the tag time methods; a positive buff_size makes index 0 and buff_size -
// 1 valid.
bool has_times(const Signal *s) { return s && s->rec_times && s->buff_size > 0; }

} // namespace

double tag_index_to_time(Signal *s, int index)
{
    if (!has_times(s))
        return 0.0;
    // An index outside the buffer gives the time of the nearest end instead of an extrapolated
    // time.
    index = std::clamp(index, 0, s->buff_size - 1);
    return s->rec_times[index];
}

double tag_buf_start(Signal *s) { return has_times(s) ? s->rec_times[0] : 0.0; }

double tag_buf_end(Signal *s) { return has_times(s) ? s->rec_times[s->buff_size - 1] : 0.0; }

int tag_time_to_index(Signal *s, double t)
{
    if (!has_times(s) || !(t > s->start_time))
        return 0;
    // Walks back from the end to the last record not later than t, which requires ascending times.
    // A t before the first record stops at index 0.
    int i = s->buff_size - 1;
    while (i > 0 && t < s->rec_times[i])
        --i;
    // Chooses the nearer neighbour: with times 0, 0.01 and 0.03 s, t 0.025 first finds index 1,
    // then moves to 2 because 0.015 is more than 0.005. A tie stays with the earlier record.
    if (i < s->buff_size - 1 && t - s->rec_times[i] > s->rec_times[i + 1] - t)
        return i + 1;
    return i;
}

double tag_sig_dur(Signal *s)
{
    if (!s || !s->rec_times)
        return 0.0;
    // get_zuna_fea_tag sets end_time once it has reached the end of the file. Until then the
    // answer is a fixed 100 seconds, after a message.
    if (s->end_time > s->start_time)
        return s->end_time - s->start_time;
    std::fprintf(stderr, "tag_sig_dur entered with end_time unset (%s)\n", s->name ? s->name : "NULL");
    return 100.0;
}

// Changes the method table s points to in place, replacing the frame-rate arithmetic with lookups
// in rec_times and write_data with the tagged writer. The six slots belong together, since
// tag_write_data checks its window through buf_start and buf_end. A Signal without a table is
// returned unchanged.
Signal *install_tag_fea_methods(Signal *s)
{
    if (!s || !s->methods)
        return s;
    s->methods->write_data = tag_write_data;
    s->methods->sig_dur = tag_sig_dur;
    s->methods->buf_start = tag_buf_start;
    s->methods->buf_end = tag_buf_end;
    s->methods->index_to_time = tag_index_to_time;
    s->methods->time_to_index = tag_time_to_index;
    return s;
}
