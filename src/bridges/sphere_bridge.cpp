// The SPHERE bridge: SPHERE files presented as ZUNA FEA_SD files, and ZUNA
// sampled data written as SPHERE files.
#include "bridges/sphere_bridge.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "sphere/header_internal.h"
#include "sphere/sphere.h"
#include "zuna/codings.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/files.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/host.h"
#include "zuna/types.h"

namespace {

// Items the system sets itself: a file's field of one of these names would
// forge a handle or change how the samples are decoded.
bool is_reserved(const char *name)
{
    // Both directions use this list: build_header skips these names when it takes a file's fields
    // in, and copy_gens skips them when it writes items out, so an id that stands for an object in
    // memory does not land in a SPHERE header.
    static const char *const names[] = {"sphere_hd_ptr", "kaveril_hd_ptr", "foreign_hd_ptr",
                                        "foreign_hd_length", "encoding"};
    for (const char *n : names)
        if (std::strcmp(name, n) == 0)
            return true;
    return false;
}

// Declared apart from its definition because GCC does not take the attribute on a definition; with
// it the compiler checks the arguments against the format.
void zdebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void zdebug(const char *format, ...)
{
    if (!ZunaDebug)
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Gives up a handle the bridge made without closing `stream`, which stays
// with whoever handed it over.
void release_keeping_stream(SP_FILE *sp, FILE *stream)
{
    // Leaves the registry first, so that no id can still lead to the handle once it is freed.
    // Callers also pass handles that never got an id.
    zuna::release_object(sp);
    // The stream can be held in up to three places of the waveform. Each one equal to stream is
    // nulled before free_sphere_t runs; one left behind would let the free close the caller's
    // file. Other streams stay in place and go with the handle.
    if (sp->read_spifr && sp->read_spifr->waveform) {
        SP_WAVE *w = sp->read_spifr->waveform;
        if (w->sp_fp == stream)
            w->sp_fp = nullptr;
        if (w->detached_fp == stream)
            w->detached_fp = nullptr;
        if (w->sp_fob && w->sp_fob->fp == stream)
            w->sp_fob->fp = nullptr;
    }
    free_sphere_t(sp);
}

// An INTEGER field; a REAL one within 32 bits is truncated. Absent, a
// string or a value out of range: false.
bool integer_field(SP_HEADER *h, const char *name, int32_t *out)
{
    // For an absent, string or out-of-range field *out is not written, so a caller can put its
    // default there first and ignore the result, as build_header does.
    int type = 0, size = 0;
    if (sp_get_field(h, name, &type, &size) < 0)
        return false;
    if (type == T_INTEGER) {
        int n = sizeof(int32_t);
        return sp_get_data(h, name, out, &n) == 0;
    }
    double d = 0;
    int n = sizeof d;
    // The bounds lie one beyond the int32_t range because the cast drops the fraction:
    // 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is refused. The test is
    // written as a negated range so that a NaN, which fails both comparisons, is refused too;
    // casting it would be undefined.
    if (type != T_REAL || sp_get_data(h, name, &d, &n) != 0 || !(d > -2147483649.0 && d < 2147483648.0))
        return false;
    *out = static_cast<int32_t>(d);
    return true;
}

// Puts one value in malloc storage, so that its address stays valid after the calling function
// returns. T must be a plain value type, since no constructor runs.
template <typename T>
T *heap_value(T v)
{
    T *p = static_cast<T *>(std::malloc(sizeof(T)));
    qrv_assert(p != nullptr, "malloc failed");
    *p = v;
    return p;
}

// One SPHERE field as a generic item of the same name.
void copy_field(SP_HEADER *sph, const char *name, header *hd)
{
    // The field's size is asked first and sizes the buffer; sp_get_data then sets n to the length
    // it delivered. A failure here trips an assertion rather than being reported, because the name
    // came from the header's own list.
    int type = 0, size = 0;
    qrv_assert(sp_get_field(sph, name, &type, &size) >= 0, "sp_get_field returned error");
    qrv_assert(size > 0, "sp_get_field returned error");
    std::vector<char> work(static_cast<size_t>(size));
    int n = size;
    qrv_assert(sp_get_data(sph, name, work.data(), &n) >= 0, "sp_get_data returned error");
    switch (type) {
    case T_INTEGER: {
        int32_t v;
        // Copied bytewise because the char buffer promises no alignment for an int32_t, nor for
        // the double below.
        std::memcpy(&v, work.data(), sizeof v);
        *add_genhd_l(name, nullptr, 1, hd) = v;
        break;
    }
    case T_REAL: {
        double v;
        std::memcpy(&v, work.data(), sizeof v);
        *add_genhd_d(name, nullptr, 1, hd) = v;
        break;
    }
    case T_STRING: {
        // The extra byte holds a terminator that the field's value does not count: "abc" takes 4
        // bytes, yet the item is added with size 3. Code that reads the item by its size must not
        // expect the terminator inside it.
        char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        qrv_assert(text != nullptr, "malloc failed");
        std::memcpy(text, work.data(), static_cast<size_t>(n));
        text[n] = '\0';
        add_genhd_c(name, text, n, hd);
        break;
    }
    default: break;
    }
}

// The FEA_SD header for an open handle, or null (sp stays the caller's).
header *build_header(SP_FILE *sp)
{
    SP_HEADER *sph = sp->read_spifr->header;
    // A header without fields gives null, which sphere_to_feasd turns into a refusal of the file.
    const int nfields = sp_get_nfields(sph);
    if (nfields < 1)
        return nullptr;
    zdebug("nfields: %d\n", nfields);
    std::vector<char *> names(static_cast<size_t>(nfields));
    if (sp_get_fieldnames(sph, nfields, names.data()) != nfields) {
        std::fputs("sphere_to_fea: internal error.\n", stderr);
        qrv_assert(false, "sphere_to_fea: internal error.\n");
    }

    // The initial values are the defaults for absent fields: one channel, and limits of 0 that
    // mean "not known" further down.
    int32_t channels = 1, smin = 0, smax = 0;
    integer_field(sph, "channel_count", &channels);
    integer_field(sph, "sample_min", &smin);
    integer_field(sph, "sample_max", &smax);
    zdebug("channels: %d\n", channels);
    // The open refuses a count below 1 or above what a frame may hold.
    qrv_assert(channels >= 1, "sphere_to_fea: internal error.\n");

    // Two characters and a terminator. n limits the read to 2, so sbf[n] stays inside the array;
    // with the field absent or unreadable sbf stays empty and neither byte order below is chosen.
    char sbf[3] = "";
    int type = 0, size = 0;
    if (sp_get_field(sph, "sample_byte_format", &type, &size) >= 0 && type == T_STRING) {
        int n = 2;
        if (sp_get_data(sph, "sample_byte_format", sbf, &n) == 0)
            sbf[n] = '\0';
    }

    // Stands when the file states no rate. A rate given as a string is not parsed: it makes the
    // whole conversion fail, before any header is allocated.
    double rate = 10000.0;
    if (sp_get_field(sph, "sample_rate", &type, &size) < 0) {
        std::fputs("Warning: converting from timit to zuna and no sample rate is in header.\n", stderr);
        std::fputs("         Using 10000 Hz.\n", stderr);
    } else if (type == T_INTEGER) {
        int32_t v = 0;
        int n = sizeof v;
        sp_get_data(sph, "sample_rate", &v, &n);
        rate = v;
    } else if (type == T_REAL) {
        int n = sizeof rate;
        sp_get_data(sph, "sample_rate", &rate, &n);
    } else {
        return nullptr;
    }

    header *hd = new_header(FT_FEA);
    // Any other format, such as "1" for single-byte samples, leaves the machine fields as
    // new_header set them.
    if (sbf[0] == '0' && sbf[1] == '1') {
        zdebug("ds3100 byte order\n");
        hd->common.machine_code = 7;
        hd->common.obx = 0;
    } else if (sbf[0] == '1' && sbf[1] == '0') {
        zdebug("sun4 byte order\n");
        hd->common.machine_code = 4;
        hd->common.obx = 1;
    }
    double start = 0.0;
    // The items are declared SHORT whatever the file's own coding; sphere_to_feasd then sets a
    // data mode of 2-byte PCM to match.
    qrv_assert(init_feasd_hd(hd, SHORT, channels, &start, 0, rate) == 0,
               "init_feasd_hd returned error");
    // Both limits 0 counts as absent, and no "max_value" is made. Otherwise it is the larger of
    // the size of the minimum and the maximum: -1200 and 900 give 1200. The minimum is widened to
    // double before fabs, so -2147483648 does not overflow.
    if (smin != 0 || smax != 0) {
        const double mag = std::fabs(static_cast<double>(smin));
        add_genhd_d("max_value", heap_value(mag > smax ? mag : static_cast<double>(smax)), 1, hd);
    }

    const std::time_t now = std::time(nullptr);
    const char *text = std::ctime(&now);
    // ctime returns 24 characters, then a newline at index 24, which is blanked here. strncpy does
    // not terminate a text that fills the space, hence the explicit terminator.
    if (text) {
        std::strncpy(hd->common.date, text, sizeof hd->common.date - 1);
        hd->common.date[sizeof hd->common.date - 1] = '\0';
        if (hd->common.date[24] == '\n')
            hd->common.date[24] = ' ';
    }
    std::strcpy(hd->common.hdvers, "1.97");
    std::strcpy(hd->common.prog, "sphere_to_zuna");
    add_comment(hd, "Converted from Sphere header");

    for (char *name : names)
        if (!is_reserved(name))
            copy_field(sph, name, hd);
    return hd;
}

} // namespace

header *sphere_to_feasd(FILE *fp)
{
    qrv_assert(fp != nullptr, "sphere_to_fea: fp is NULL");
    zdebug("Inside of sphere_to_feasd()\n");
    called_by_mirel = 1;

    // Exactly the seven letters of the label and a terminator: fgets stops after them without
    // taking the newline, so strcmp can test for equality.
    char label[8];
    if (!std::fgets(label, sizeof label, fp) || std::strcmp(label, "NIST_1A") != 0)
        return nullptr;
    // The label has been consumed, and the open needs the file from its first byte. A stream that
    // cannot seek, such as a pipe, is refused here.
    if (std::fseek(fp, 0, SEEK_SET) != 0)
        return nullptr;
    SP_FILE *sp = sp_fp_open(fp);
    if (!sp) {
        zdebug("sp_fp_open failed\n");
        return nullptr;
    }
    zdebug("Read sphere header\n");

    // From here on each failure must release sp through release_keeping_stream: on a null return
    // fp still belongs to the caller and must stay open.
    header *hd = build_header(sp);
    if (!hd) {
        release_keeping_stream(sp, fp);
        return nullptr;
    }
    const int32_t id = zuna::register_handle(zuna::handle_kind::sphere, sp);
    // An id of 0 means that nothing was registered; the data mode is then not tried.
    if (id == 0 || sp_set_data_mode(sp, "SE-PCM-2") > 0) {
        if (id != 0 && ZunaDebug)
            sp_print_return_status(stderr);
        // hd does not carry "sphere_hd_ptr" yet, so freeing it does not reach sp, which is
        // released separately.
        free_header(hd);
        release_keeping_stream(sp, fp);
        return nullptr;
    }
    // After the copy, so that no field of the file can stand in its place.
    *add_genhd_l("sphere_hd_ptr", nullptr, 1, hd) = id;
    return hd;
}

SP_FILE *get_sphere_hdr(header *hd)
{
    if (!hd)
        return nullptr;
    // A header without the item looks up id 0, which sphere_to_feasd never stores, so headers from
    // other sources give null.
    const int32_t id = get_genhd_val_l("sphere_hd_ptr", hd, 0);
    return static_cast<SP_FILE *>(zuna::lookup_handle(zuna::handle_kind::sphere, id));
}

namespace {

SP_STATUS *read_status(SP_FILE *sp)
{
    // Null at either level gives null, which lets the two queries below answer 0 for a null or
    // write-only handle.
    return sp && sp->read_spifr ? sp->read_spifr->status : nullptr;
}

} // namespace

int sphere_temp(SP_FILE *sp)
{
    SP_STATUS *s = read_status(sp);
    return s && s->is_temp_file ? 1 : 0;
}

int sphere_been_read(SP_FILE *sp)
{
    SP_STATUS *s = read_status(sp);
    return s && s->read_occured_flag ? 1 : 0;
}

int sphere_set_file(SP_FILE *sp, FILE *stream)
{
    // Before the first read there is nothing to redirect, and the call changes nothing.
    if (!sphere_been_read(sp))
        return 0;
    SP_WAVE *w = sp->read_spifr->waveform;
    FOB *fob = w ? w->sp_fob : nullptr;
    if (!fob)
        return 0;
    if (fob->fp) {
        if (sphere_temp(sp)) {
            // A temporary file holds the handle's own copy of the samples, so it is only set back
            // to its start and the given stream is ignored.
            std::rewind(fob->fp);
        } else if (stream && fob->fp != stream) {
            // The handle takes over the new stream and closes the one it held, except stdin. The
            // caller must not use the old stream afterwards.
            FILE *old = fob->fp;
            fob->fp = stream;
            if (old != stdin)
                std::fclose(old);
        }
        return 0;
    }
    // With no stream left, 1 tells the caller that the samples come from a memory buffer; the
    // paths above return 0.
    return fob->buf ? 1 : 0;
}

// ---- ZUNA sampled data written as SPHERE ----

namespace {

// Samples over all channels, not frames: sd_to_sphere divides it by the channel count to get the
// frames per block.
constexpr int32_t block_samples = 8192;
constexpr int32_t max_channels = 65535; // what a SPHERE reader takes

// Fields sd_to_sphere works out from the samples it writes; a copied value
// (from an input that was itself a SPHERE file) would contradict them.
bool describes_samples(const char *name)
{
    // The names sd_to_sphere does not write itself, "sample_coding" and "sample_checksum", are
    // left out of the output altogether: they described the input's bytes, not the 16-bit samples
    // written here.
    static const char *const names[] = {"sample_rate", "sample_min", "sample_max",
                                        "sample_count", "channel_count", "sample_n_bytes",
                                        "sample_byte_format", "sample_sig_bits",
                                        "sample_coding", "sample_checksum"};
    for (const char *n : names)
        if (std::strcmp(name, n) == 0)
            return true;
    return false;
}

void add_integer(SP_HEADER *sph, const char *name, int32_t v)
{
    // The library reads the value through an untyped pointer, so the type code and the int32_t
    // must agree.
    sp_add_field(sph, name, T_INTEGER, &v);
}

// Owns a feasd record block and frees its three allocations at scope end. Copying the struct would
// free them twice, so functions are handed the bare rec pointer.
struct FeasdBlock {
    feasd *rec;
    explicit FeasdBlock(feasd *r) : rec(r) {}
    ~FeasdBlock()
    {
        std::free(rec->data);
        std::free(rec->ptrs);
        std::free(rec);
    }
    // Valid only for a block allocated with type SHORT, as sd_to_sphere does.
    int16_t *data() const { return static_cast<int16_t *>(rec->data); }
};

// Where the copy pass reads the samples: the input, or the temporary copy
// of piped input (through the output's own description).
struct Source {
    FILE *file;
    header *hd;
};

// The extremes start inverted, so the first sample replaces both. They mean nothing while frames
// is 0, and sd_to_sphere returns before using them in that case.
struct Limits {
    int64_t frames = 0;
    double min = DBL_MAX;
    double max = -DBL_MAX;
};

// The limit pass: counts the frames and finds the extreme values, then puts
// the input back at its first sample or, for a pipe, reads on from a copy
// written through `desc`. False when a repositioning fails.
bool findlim(FILE *in, header *hd, header *desc, feasd *block, int32_t frames_per_block,
             Limits *lim, Source *src)
{
    SP_FILE *sp = get_sphere_hdr(hd);
    // For a SPHERE input the position of `in` is not used; sp_rewind goes back instead. For
    // others, ftello gives -1 on a stream that cannot seek, which marks a pipe even when the
    // header does not.
    const int64_t data_start = sp ? 0 : ftello(in);
    const bool pipe = hd->common.ndrec == -1 || data_start < 0;
    FILE *copy = nullptr;
    if (pipe) {
        if (debug_level)
            std::fprintf(stderr, "sd_to_sphere: input is pipe; creating temp file\n");
        copy = zuna::tmpfile();
    }
    for (bool first = true;; first = false) {
        const int32_t got = get_feasd_recs(block, 0, frames_per_block, hd, in);
        if (debug_level > 1)
            std::fprintf(stderr, "sd_to_sphere: num_read = %d\n", got);
        // No records at all is not a failure here: the result is true with frames at 0, and src
        // still names the input.
        if (got <= 0 && first) {
            if (copy)
                std::fclose(copy);
            return true;
        }
        const int16_t *v = static_cast<const int16_t *>(block->data);
        const int64_t n = int64_t{got} * block->num_channels;
        for (int64_t i = 0; i < n; ++i) {
            lim->min = std::min<double>(lim->min, v[i]);
            lim->max = std::max<double>(lim->max, v[i]);
        }
        lim->frames += got;
        if (copy) {
            put_feasd_recs(block, 0, got, desc, copy);
            if (debug_level > 1)
                std::fprintf(stderr, "sd_to_sphere: wrote %d samples to temp file\n", got);
        }
        // A short block is the end. When the count is an exact multiple of the block, one more
        // read returns 0 and ends the loop: 8192 mono frames take two reads.
        if (got < frames_per_block)
            break;
    }
    if (copy) {
        // The results of the writes above are not looked at one by one; the stream's error flag
        // stays set, and the flush brings out errors still in the buffer.
        if (std::fflush(copy) != 0 || std::ferror(copy)) {
            std::fclose(copy);
            return false;
        }
        // The copy holds records in the layout of desc, not of hd, so the copy pass must read it
        // with desc.
        std::rewind(copy);
        *src = {copy, desc};
        return true;
    }
    if (sp)
        return sp_rewind(sp) == 0;
    return fseeko(in, data_start, SEEK_SET) == 0;
}

} // namespace

void copy_gens(SP_HEADER *sph, header *hd)
{
    qrv_assert(sph != nullptr && hd != nullptr, "Bad args in copy_gens");
    // Room for the fields sd_to_sphere adds itself.
    const int room = sphere::max_header_fields - 8;
    for (int b = 0; b < GENTABSIZ; ++b) {
        for (gen_hd *g = hd->variable.gentab[b]; g; g = g->next) {
            // Tested before each field, since the table may fill midway; the remaining items are
            // then dropped without a message. sample_rate is already counted here, and
            // sd_to_sphere adds seven more fields after the copy.
            if (sp_get_nfields(sph) >= room)
                return;
            const char *name = g->name;
            if (!name || !g->d_ptr || g->size < 1 || !sphere::valid_field_name(name) ||
                is_reserved(name) || describes_samples(name))
                continue;
            switch (g->type) {
            case DOUBLE:
            case FLOAT: {
                // Only an item's first value is taken, here and for the integer types below: a
                // SPHERE field holds a single value.
                double d = g->type == DOUBLE ? *static_cast<double *>(g->d_ptr)
                                             : *static_cast<float *>(g->d_ptr);
                // A header line holds digits only: no text for infinities.
                if (std::isfinite(d))
                    sp_add_field(sph, name, T_REAL, &d);
                break;
            }
            case LONG: add_integer(sph, name, *static_cast<int32_t *>(g->d_ptr)); break;
            case SHORT:
            case CODED: add_integer(sph, name, *static_cast<int16_t *>(g->d_ptr)); break;
            case CHAR: {
                const char *p = static_cast<const char *>(g->d_ptr);
                // The item need not be terminated, as copy_field's strings show, so the length is
                // bounded by its size; text after an embedded zero byte is lost.
                std::string text(p, strnlen(p, g->size));
                if (!text.empty())
                    sp_add_field(sph, name, T_STRING, text.c_str());
                break;
            }
            default: break;
            }
        }
    }
}

SP_HEADER *sd_to_sphere(FILE *in, FILE *out, const char *byte_format)
{
    if (!in) {
        std::fputs("sd_to_sphere: NULL input; returning NULL.\n", stderr);
        return nullptr;
    }
    if (!byte_format || (std::strcmp(byte_format, "10") != 0 && std::strcmp(byte_format, "01") != 0)) {
        std::fputs("sd_to_sphere: byte_format must be '01' or '10'.\n", stderr);
        return nullptr;
    }
    // The record writer puts samples big-endian: "01" is made by a swap.
    const bool swap = byte_format[0] == '0';

    header *hd = read_header(in);
    if (hd && hd->common.type == FT_SD) {
        // On failure the original is freed here, because hd becomes null and release_input could
        // no longer reach it.
        header *converted = sdtofea(hd);
        if (!converted)
            free_header(hd);
        hd = converted;
    }
    const bool feasd = hd && hd->common.type == FT_FEA && hd->hd.fea &&
                       hd->hd.fea->fea_type == FEA_SD;
    const int32_t nch = feasd ? get_fea_siz("samples", hd, nullptr, nullptr) : 0;
    // The input's handle (a SPHERE file read through the bridge) reads the
    // caller's stream: it goes with the header, the stream stays.
    auto release_input = [&] {
        if (!hd)
            return;
        // The handle is looked up through the header, so it has to be released before free_header.
        if (SP_FILE *sp = get_sphere_hdr(hd))
            release_keeping_stream(sp, in);
        free_header(hd);
    };
    if (!feasd || nch < 1) {
        std::fputs("sd_to_sphere: ZUNA header not SD or FEA_SD; returning NULL.\n", stderr);
        release_input();
        return nullptr;
    }
    if (hd->common.tag) {
        std::fputs("sd_to_sphere: tagged FEA_SD records not supported; returning NULL.\n", stderr);
        release_input();
        return nullptr;
    }
    if (nch > max_channels) {
        std::fprintf(stderr, "sd_to_sphere: %d channels not supported; returning NULL.\n", nch);
        release_input();
        return nullptr;
    }

    SP_HEADER *sph = sp_create_header();
    qrv_assert(sph != nullptr, "malloc failed");
    // The SPHERE field is an integer and cannot keep a fraction; desc further down gets the full
    // rate.
    const double rate = get_genhd_val("record_freq", hd, 1.0);
    add_integer(sph, "sample_rate", zq::saturate_i32(rate));
    copy_gens(sph, hd);
    // Without an output the caller gets just the rate and the copied items. No sample is read, so
    // the limits and counts are absent.
    if (!out) {
        release_input();
        return sph;
    }

    // The description of the records written (and of a piped input's copy):
    // one 16-bit value per channel.
    header *desc = new_header(FT_FEA);
    std::vector<double> start(1, get_genhd_val("start_time", hd, 0.0));
    qrv_assert(init_feasd_hd(desc, SHORT, nch, start.data(), 0, rate) == 0,
               "init_feasd_hd returned error");
    // Two channels give 4096 frames per block. Above 8192 channels the division gives 0, and the
    // floor of 1 keeps the loops moving.
    const int32_t frames_per_block = std::max<int32_t>(1, block_samples / nch);
    FeasdBlock block(allo_feasd_recs(hd, SHORT, frames_per_block, nullptr, 0));

    Limits lim;
    Source src{in, hd};
    SP_HEADER *result = sph;
    // Shared exit once desc exists. It captures result by reference, so a failing path closes sph
    // and sets result to null before calling it. Only the temporary copy is closed; `in` stays
    // open for the caller.
    auto finish = [&] {
        if (src.file != in)
            std::fclose(src.file);
        free_header(desc);
        release_input();
        return result;
    };
    if (!findlim(in, hd, desc, block.rec, frames_per_block, &lim, &src)) {
        std::fputs("sd_to_sphere: cannot read the input a second time; returning NULL.\n", stderr);
        sp_close_header(sph);
        result = nullptr;
        return finish();
    }
    // The header is still returned, but nothing has been written to out.
    if (lim.frames == 0) {
        std::fputs("sd_to_sphere: no input records or error reading it.\n", stderr);
        return finish();
    }
    if (lim.frames > INT32_MAX) {
        std::fputs("sd_to_sphere: too many samples for a SPHERE header; returning NULL.\n", stderr);
        sp_close_header(sph);
        result = nullptr;
        return finish();
    }
    if (debug_level) {
        std::fprintf(stderr, "sd_to_sphere: max_value = %lg\n", lim.max);
        std::fprintf(stderr, "sd_to_sphere: min_value = %lg\n", lim.min);
    }
    add_integer(sph, "sample_min", zq::saturate_i32(lim.min));
    add_integer(sph, "sample_max", zq::saturate_i32(lim.max));
    // Counts frames, not single values: 1000 stereo frames give 1000, with channel_count 2. The
    // check above keeps the cast within range.
    add_integer(sph, "sample_count", static_cast<int32_t>(lim.frames));
    add_integer(sph, "channel_count", nch);
    add_integer(sph, "sample_n_bytes", 2);
    sp_add_field(sph, "sample_byte_format", T_STRING, byte_format);
    add_integer(sph, "sample_sig_bits", 16);

    int header_size = 0, end_offset = 0;
    // All fields must be in place by now, as the samples follow the header directly in out.
    if (sp_write_header(out, sph, &header_size, &end_offset) != 0) {
        std::fputs("sd_to_sphere: cannot write the SPHERE header; returning NULL.\n", stderr);
        sp_close_header(sph);
        result = nullptr;
        return finish();
    }
    // Exactly the frames counted: a count the header states is what follows.
    int64_t left = lim.frames;
    bool written = true;
    while (left > 0) {
        // The last request is cut to what is left: 10000 mono frames are read as 8192 and then
        // 1808. Input that has grown since the limit pass is therefore not written.
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, frames_per_block));
        const int32_t got = get_feasd_recs(block.rec, 0, want, src.hd, src.file);
        if (got <= 0)
            break;
        // Swapped in place, which is harmless because the next read refills the block. A sample
        // 0x0102 becomes 0x0201 and goes out as the bytes 02 01, low byte first.
        if (swap) {
            int16_t *v = block.data();
            for (int64_t i = 0, n = int64_t{got} * nch; i < n; ++i)
                v[i] = short_reverse(v[i]);
        }
        if (put_feasd_recs(block.rec, 0, got, desc, out) != 0) {
            written = false;
            break;
        }
        left -= got;
        if (got < want)
            break;
    }
    // left stays above 0 when the second pass found fewer frames than the first, which would
    // contradict sample_count. The flush makes buffered write errors show before success is
    // reported. On failure out already holds the header and perhaps some samples.
    if (!written || left != 0 || std::fflush(out) != 0) {
        std::fputs("sd_to_sphere: error copying the samples; returning NULL.\n", stderr);
        sp_close_header(sph);
        result = nullptr;
    }
    return finish();
}
