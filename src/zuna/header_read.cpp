// The header reader: recognises the preamble in either byte order, the old
// raw fixed part, Kaveril, SPHERE, SIG and default headers, and reads the
// fixed part, type part and parameter list with every count checked before
// it is trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/header_io.h"
#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "zuna/handles.h"
#include "zuna/fea_internal.h"
#include "zuna/header_generation.h"
#include "zuna/header_io_priv.h"
#include "zuna/miio.h"

namespace {

constexpr int32_t CHECK = 27162;

// State of one read_header call. A nested read_header (a bridge, a default
// or named header) gets its own and leaves the caller's untouched.
struct ReadState {
    // Together with machine_code this fixes the byte order and the width of longs for every value
    // read through stream_in.
    int obx = 0;
    int machine_code = SUN4_CODE;
    int32_t data_offset = -1;
    int32_t align_pad_size = 0;
};

// Stands in when a reader function is called outside read_header, for instance by skip_header, so
// that current always points at a state.
ReadState idle_state;
ReadState *current = &idle_state;

void debug(const char *text)
{
    if (ZunaDebug)
        std::fputs(text, stderr);
}

// Only ever switches debugging on; a ZunaDebug set elsewhere is left alone when the variable is
// absent.
void debug_from_env()
{
    if (std::getenv("ZUNADEBUG"))
        ZunaDebug = 1;
}

// Machine codes whose values the value readers take with flag 0.
bool readable_machine(int obx, int mc)
{
    return obx == 1 || obx_default(mc) || mc == 6 || mc == 7 || mc == 22 || mc == 24;
}

// Exactly n bytes from fp; the buffer grows with the data actually read, so
// a hostile count never asks for a huge allocation up front.
bool read_exact(FILE *fp, size_t n, std::vector<unsigned char> &out)
{
    // A request for 70000 bytes is read as 65536 and then 4464. On a short read the buffer is cut
    // back to what arrived.
    constexpr size_t CHUNK = 1 << 16;
    out.clear();
    while (out.size() < n) {
        size_t at = out.size();
        size_t k = n - at < CHUNK ? n - at : CHUNK;
        out.resize(at + k);
        size_t got = std::fread(out.data() + at, 1, k, fp);
        if (got != k) {
            out.resize(at + got);
            return false;
        }
    }
    return true;
}

bool skip_bytes(FILE *fp, int64_t n)
{
    // Skips by reading instead of seeking, so it also works on a pipe. A count of 0 or less
    // succeeds without touching the stream.
    char buf[4096];
    while (n > 0) {
        size_t k = n > static_cast<int64_t>(sizeof buf) ? sizeof buf : static_cast<size_t>(n);
        if (std::fread(buf, 1, k, fp) != k)
            return false;
        n -= static_cast<int64_t>(k);
    }
    return true;
}

// Long and Int both become int32_t in memory but differ on file: a Long can take 8 bytes there, an
// Int always takes 4.
enum class Elem { Short, Long, Int, Float, Double };

// Typed values through the value readers. The bytes are taken from the
// stream first, so a value cut short is a read failure here, never the value
// layer's process exit.
class In {
public:
    // Byte order and machine code are fixed at construction, so an In must be made after they are
    // known. It takes exactly the bytes it needs from the stream, which lets several In objects
    // and direct reads take turns on one fp.
    In(FILE *fp, int obx, int mc) : fp_(fp), obx_(obx), mc_(mc) {}

    // Failure is sticky: after the first failed read, later ones take nothing and give zeros.
    // Callers can therefore read a whole run of fields and test once at the end.
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    size_t disk_size(Elem e) const
    {
        switch (e) {
        case Elem::Short: return 2;
        // Only machine code 22 without OBX form stores longs in 8 bytes. Every size computed for a
        // read depends on this, so it must agree with what miio_get_long consumes.
        case Elem::Long: return mc_ == 22 && obx_ == 0 ? 8 : 4;
        case Elem::Int:
        case Elem::Float: return 4;
        case Elem::Double: return 8;
        }
        return 0;
    }

    // n values of e into dst (n elements of the element's memory size).
    void values(Elem e, void *dst, size_t n)
    {
        size_t bytes;
        if (ok_ && n > 0 && take(e, n, &bytes))
            decode(e, dst, n, bytes);
    }
    void chars(char *dst, size_t n)
    {
        // Characters have no byte order, so they bypass the value layer. On a short read dst may
        // be partly filled and ok() turns false.
        if (!ok_ || n == 0)
            return;
        if (std::fread(dst, 1, n, fp_) != n)
            ok_ = false;
    }

    int16_t s()
    {
        int16_t v = 0;
        values(Elem::Short, &v, 1);
        return v;
    }
    int32_t l()
    {
        int32_t v = 0;
        values(Elem::Long, &v, 1);
        return v;
    }
    int32_t i()
    {
        int32_t v = 0;
        values(Elem::Int, &v, 1);
        return v;
    }
    float f()
    {
        float v = 0;
        values(Elem::Float, &v, 1);
        return v;
    }
    void skip_longs(int n)
    {
        // Goes through l() so that each skipped long has the width of the file: two longs are 8
        // bytes, or 16 for machine code 22 without OBX.
        for (int k = 0; k < n; ++k)
            l();
    }

    // A new malloc'd array of n values; null on failure. The bytes are read
    // before the array is allocated, so its size is bounded by the file.
    template <typename T>
    T *array(Elem e, size_t n)
    {
        size_t bytes;
        // The caller owns the result and releases it with free. Null here also means that ok() is
        // false.
        if (!ok_ || !take(e, n, &bytes))
            return nullptr;
        T *out = static_cast<T *>(zq::checked_calloc(n, sizeof(T)));
        qrv_assert(out != nullptr, "read_header: calloc failed");
        if (decode(e, out, n, bytes))
            return out;
        std::free(out);
        return nullptr;
    }

    // n raw characters with a NUL after them, malloc'd; null on failure.
    char *text(size_t n)
    {
        // The added terminator lies outside the n bytes from the file, so the result can be used
        // as a C string even when the file stored none.
        if (!ok_ || !read_exact(fp_, n, raw_)) {
            ok_ = false;
            return nullptr;
        }
        char *out = static_cast<char *>(std::malloc(n + 1));
        qrv_assert(out != nullptr, "read_header: malloc failed");
        if (n)
            std::memcpy(out, raw_.data(), n);
        out[n] = 0;
        return out;
    }

private:
    // The bytes of n values of e into raw_.
    bool take(Elem e, size_t n, size_t *bytes)
    {
        // The count is held to INT32_MAX because decode passes it to the value readers as an int,
        // and the multiplication is checked before its result sizes a read.
        if (n > INT32_MAX || !zq::checked_mul(n, disk_size(e), bytes) ||
            !read_exact(fp_, *bytes, raw_))
            ok_ = false;
        return ok_;
    }

    bool decode(Elem e, void *dst, size_t n, size_t bytes)
    {
        // Stops before fmemopen, which may refuse a buffer of length 0.
        if (n == 0)
            return ok_;
        // The value readers want a FILE, so the bytes already taken are wrapped in a memory
        // stream. Its length is exactly that of the n values.
        FILE *mem = fmemopen(raw_.data(), bytes, "rb");
        if (!mem)
            return ok_ = false;
        const int k = static_cast<int>(n);
        int got = 0;
        switch (e) {
        case Elem::Short: got = miio_get_short(static_cast<int16_t *>(dst), k, obx_, mc_, mem); break;
        case Elem::Long: got = miio_get_long(static_cast<int32_t *>(dst), k, obx_, mc_, mem); break;
        case Elem::Int: got = miio_get_int(static_cast<int32_t *>(dst), k, obx_, mc_, mem); break;
        case Elem::Float: got = miio_get_float(static_cast<float *>(dst), k, obx_, mc_, mem); break;
        case Elem::Double: got = miio_get_double(static_cast<double *>(dst), k, obx_, mc_, mem); break;
        }
        std::fclose(mem);
        // The bytes were all present, so a lower count here means that the value layer did not
        // accept them.
        if (got != k)
            ok_ = false;
        return ok_;
    }

    FILE *fp_;
    int obx_;
    int mc_;
    bool ok_ = true;
    std::vector<unsigned char> raw_;
};

// Takes the order that is current at the moment of the call, so in a level 0 read it is meaningful
// only after read_top has set the state.
In stream_in(FILE *fp) { return In(fp, current->obx, current->machine_code); }

// Failure of one header read: records the text, gives null or false.
header *fail(int level, const char *text)
{
    badhead(level, text);
    return nullptr;
}

bool bad(int level, const char *text)
{
    badhead(level, text);
    return false;
}

struct HeaderFree {
    void operator()(header *h) const { free_header(h); }
};
using HeaderPtr = std::unique_ptr<header, HeaderFree>;

// The statements follow the order of the fields on file, so reordering them breaks the format.
// With 4-byte longs the old form takes 160 bytes; the newer one takes 156, because obx and
// machine_code are left out.
void read_fixed(In &in, fixpart &c, bool old)
{
    c.type = in.s();
    c.pad1 = in.s();
    c.check = in.l();
    in.chars(c.date, sizeof c.date);
    in.chars(c.hdvers, sizeof c.hdvers);
    in.chars(c.prog, sizeof c.prog);
    in.chars(c.vers, sizeof c.vers);
    in.chars(c.progdate, sizeof c.progdate);
    c.ndrec = in.l();
    c.tag = in.s();
    c.nd1 = in.s();
    c.ndouble = in.l();
    c.nfloat = in.l();
    c.nlong = in.l();
    c.nshort = in.l();
    c.nchar = in.l();
    c.fixpartsiz = in.l();
    c.hsize = in.l();
    in.chars(c.user, sizeof c.user);
    // In the newer form these two values come from the preamble, and recursive_rh has already put
    // them into c.
    if (old) {
        c.obx = in.s();
        c.machine_code = in.s();
    }
    in.values(Elem::Short, c.spares, 10);
}

// A text field without a NUL inside its width would let string functions such as old_version run
// on into the next field.
bool terminated(const char *field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

bool fixed_texts_terminated(const fixpart &c)
{
    return terminated(c.date, sizeof c.date) && terminated(c.hdvers, sizeof c.hdvers) &&
           terminated(c.prog, sizeof c.prog) && terminated(c.vers, sizeof c.vers) &&
           terminated(c.progdate, sizeof c.progdate) && terminated(c.user, sizeof c.user);
}

// Element counts must be non-negative and give a record size that fits.
bool counts_fit(const fixpart &c)
{
    for (int32_t n : {c.ndouble, c.nfloat, c.nlong, c.nshort, c.nchar})
        if (n < 0)
            return false;
    // Longs and the tag counted at their widest (8 bytes).
    int64_t size = 8LL * c.ndouble + 4LL * c.nfloat + 8LL * c.nlong + 2LL * c.nshort + c.nchar + 8;
    return size <= INT32_MAX;
}

header *read_sd(In &in, header *h, int level)
{
    sd_header *s = static_cast<sd_header *>(std::calloc(1, sizeof(sd_header)));
    qrv_assert(s != nullptr, "read_header: calloc failed");
    // Attached before anything is read, so a failure below releases it along with the header. The
    // zeroed filter pointers stay null unless read_params finds codes 9 or 12.
    h->hd.sd = s;
    s->equip = in.s();
    s->pad1 = in.s();
    s->max_value = in.f();
    s->sf = in.f();
    s->src_sf = in.f();
    s->synt_method = in.s();
    s->pad2 = in.s();
    s->scale = in.f();
    s->dcrem = in.f();
    for (int16_t *p : {&s->q_method, &s->v_excit_method, &s->uv_excit_method, &s->spare1,
                       &s->nchan, &s->synt_interp, &s->synt_pwr, &s->synt_rc, &s->synt_order,
                       &s->pad3})
        *p = in.s();
    s->start = in.l();
    s->nan = in.l();
    in.values(Elem::Short, s->spares, 16);
    // These two longs have no place in sd_header, but they must be consumed or read_params would
    // start in the middle of them.
    in.skip_longs(2);
    return in.ok() ? h : fail(level, "bad specfic part -sd");
}

header *read_spec(In &in, header *h, int level)
{
    spec_header *s = static_cast<spec_header *>(std::calloc(1, sizeof(spec_header)));
    qrv_assert(s != nullptr, "read_header: calloc failed");
    h->hd.spec = s;
    s->start = in.l();
    s->nan = in.l();
    for (int16_t *p : {&s->frmlen, &s->order_vcd, &s->order_unvcd, &s->win_type})
        *p = in.s();
    s->sf = in.f();
    s->spec_an_meth = in.s();
    s->pad1 = in.s();
    s->dcrem = in.f();
    for (int16_t *p : {&s->post_proc, &s->frame_meth, &s->voicing, &s->freq_format, &s->spec_type,
                       &s->contin})
        *p = in.s();
    s->num_freqs = in.l();
    in.values(Elem::Short, s->spares, 20);
    // As in read_sd, values without a field that still have to be passed over before the parameter
    // list.
    in.skip_longs(2);
    return in.ok() ? h : fail(level, "bad specfic part -spec");
}

header *read_filt(FILE *fp, In &in, header *h, int level)
{
    filt_header *f = static_cast<filt_header *>(std::calloc(1, sizeof(filt_header)));
    qrv_assert(f != nullptr, "read_header: calloc failed");
    h->hd.filt = f;
    for (int16_t *p : {&f->max_num, &f->max_den, &f->func_spec, &f->nbands, &f->npoints,
                       &f->g_size, &f->nbits, &f->type, &f->method})
        *p = in.s();
    in.values(Elem::Short, f->spares, 20);
    f->pad1 = in.s();
    // The four longs stand between the fixed fields and the arrays, so they go before the first
    // get_floats.
    in.skip_longs(4);
    // Negative counts are refused here because get_floats returns null for them without recording
    // a reason.
    if (!in.ok() || f->nbands < 0 || f->npoints < 0)
        return fail(level, "bad specfic part -filt");
    // get_floats gives null both for a count of 0 and for a failure, hence the test of the count
    // first. The product fits an int: at most 2 * 32767 = 65534.
    if (f->nbands != 0 && !(f->bandedges = get_floats(fp, level, 2 * f->nbands)))
        return nullptr;
    if (f->npoints != 0 && !(f->points = get_floats(fp, level, f->npoints)))
        return nullptr;
    // The counts decide what follows on file. With func_spec 1, 3 bands and no points there are 6
    // band edges, then 3 gains and 3 weights; a func_spec other than 1 or 2 has neither gains nor
    // weights.
    int nw = filt_weight_count(*f);
    if (nw != 0 && !(f->gains = get_floats(fp, level, nw)))
        return nullptr;
    if (nw != 0 && !(f->wts = get_floats(fp, level, nw)))
        return nullptr;
    return h;
}

header *read_scbk(In &in, header *h, int level)
{
    scbk_header *s = static_cast<scbk_header *>(std::calloc(1, sizeof(scbk_header)));
    qrv_assert(s != nullptr, "read_header: calloc failed");
    h->hd.scbk = s;
    s->num_items = in.l();
    s->distortion = in.s();
    // Read as a signed short and turned back into the unsigned count: a stored 65535 arrives as -1
    // and becomes 65535 again.
    s->num_cdwds = static_cast<uint16_t>(in.s());
    s->convergence = in.f();
    s->codebook_type = in.s();
    s->element_num = in.s();
    in.values(Elem::Short, s->spares, 20);
    return in.ok() ? h : fail(level, "bad specfic part -scbk");
}

bool is_field_type(int t)
{
    // Relies on the codes from DOUBLE to CHAR and from DOUBLE_CPLX to BYTE_CPLX forming unbroken
    // ranges; changing their numbering would change what is accepted here.
    return (t >= DOUBLE && t <= CHAR) || t == CODED || t == BYTE || (t >= DOUBLE_CPLX && t <= BYTE_CPLX);
}

// The group count of the FEA part that a field's start indexes.
int32_t group_count(const fea_header &f, int type)
{
    // CODED fields live among the shorts and BYTE fields share the group of CHAR. An unlisted type
    // gets 0, so no field of it can fit.
    switch (type) {
    case DOUBLE: return f.ndouble;
    case DOUBLE_CPLX: return f.ndcplx;
    case FLOAT: return f.nfloat;
    case FLOAT_CPLX: return f.nfcplx;
    case LONG: return f.nlong;
    case LONG_CPLX: return f.nlcplx;
    case SHORT:
    case CODED: return f.nshort;
    case SHORT_CPLX: return f.nscplx;
    case CHAR:
    case BYTE: return f.nbyte;
    case BYTE_CPLX: return f.nbcplx;
    default: return 0;
    }
}

// No element of a group belongs to two fields: the record size and skips
// count each element once, while a read in definition order would read it
// once per field. The writer never lays fields over one another.
bool fields_disjoint(const fea_header &f)
{
    struct Span {
        int group;
        int64_t start, end;
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(f.field_count));
    for (int i = 0; i < f.field_count; ++i)
        spans.push_back({zuna::fea_group_of(f.types[i]), f.starts[i], int64_t{f.starts[i]} + f.sizes[i]});
    // Once sorted by group and start, comparing neighbours is enough. A field at 0 with 4 elements
    // allows the next to start at 4, but one starting at 3 overlaps, since 3 is less than the end
    // of 4.
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        return a.group != b.group ? a.group < b.group : a.start < b.start;
    });
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].group == spans[i - 1].group && spans[i].start < spans[i - 1].end)
            return false;
    return true;
}

// Every field lies inside its group, no two overlap, and the fixed part's
// counts cover the groups, so no record access can leave the record's arrays.
bool fea_layout_fits(const header &h)
{
    const fea_header &f = *h.hd.fea;
    const fixpart &c = h.common;
    for (int32_t n : {f.ndouble, f.ndcplx, f.nfloat, f.nfcplx, f.nlong, f.nlcplx, f.nshort,
                      f.nscplx, f.nbyte, f.nbcplx})
        if (n < 0)
            return false;
    // A complex element takes two values in the record, so 5 floats and 3 complex floats need
    // nfloat to be at least 11. A larger count in the fixed part is accepted.
    if (c.ndouble < f.ndouble + 2LL * f.ndcplx || c.nfloat < f.nfloat + 2LL * f.nfcplx ||
        c.nlong < f.nlong + 2LL * f.nlcplx || c.nshort < f.nshort + 2LL * f.nscplx ||
        c.nchar < f.nbyte + 2LL * f.nbcplx)
        return false;
    for (int i = 0; i < f.field_count; ++i) {
        // The end is computed in 64 bits, so a large start plus a large size cannot wrap around
        // and pass.
        if (!is_field_type(f.types[i]) || f.sizes[i] < 1 || f.starts[i] < 0 ||
            static_cast<int64_t>(f.starts[i]) + f.sizes[i] > group_count(f, f.types[i]))
            return false;
    }
    // Comes last because the overlap test presumes the valid types and the sizes of at least 1
    // checked above.
    return fields_disjoint(f);
}

// A list of names, each a short length and that many characters; null for
// a count of 0 unless empty_list.
bool read_name_list(In &in, char ***out, bool empty_list, int level, const char *count_err,
                    const char *len_err, const char *text_err)
{
    int16_t n = in.s();
    if (!in.ok() || n < 0) {
        badhead(level, count_err);
        return false;
    }
    // Leaves *out null, which for source fields means that there are none.
    if (n == 0 && !empty_list)
        return true;
    // One more entry than names, all null: the list is terminated at every stage of the loop, so
    // it can be released after a failure halfway.
    char **list = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    qrv_assert(list != nullptr, "read_header: calloc failed");
    *out = list;
    for (int k = 0; k < n; ++k) {
        int16_t len = in.s();
        if (!in.ok() || len < 0) {
            badhead(level, len_err);
            return false;
        }
        if (!(list[k] = in.text(static_cast<size_t>(len)))) {
            badhead(level, text_err);
            return false;
        }
    }
    return true;
}

header *read_fea(FILE *fp, In &in, header *h, int level)
{
    fea_header *f = static_cast<fea_header *>(std::calloc(1, sizeof(fea_header)));
    qrv_assert(f != nullptr, "read_header: calloc failed");
    // Record layouts worked out earlier depend on the header's fields, so the generation moves on
    // before they are set.
    zuna::header_changed();
    h->hd.fea = f;
    const char *hdvers = h->common.hdvers;
    f->fea_type = in.s();
    f->segment_labeled = in.s();
    // Read as signed but meant as unsigned: 40000 fields arrive as -25536 and become 40000 again.
    uint16_t n = static_cast<uint16_t>(in.s());
    f->field_order = in.s();
    in.skip_longs(9);
    in.values(Elem::Short, f->spares, 16);
    if (!in.ok())
        return fail(level, "bad specific part -fea");
    if (n == 0)
        return fail(level, "bad specific part -fea: no fields");
    // The per-field tables exist before field_count says they do, so a
    // failure below releases what was read.
    f->ranks = static_cast<int16_t *>(std::calloc(n, sizeof(int16_t)));
    // The extra entry keeps the name list null-terminated.
    f->names = static_cast<char **>(std::calloc(n + 1u, sizeof(char *)));
    f->dimens = static_cast<int32_t **>(std::calloc(n, sizeof(int32_t *)));
    f->enums = static_cast<char ***>(std::calloc(n, sizeof(char **)));
    f->srcfields = static_cast<char ***>(std::calloc(n, sizeof(char **)));
    qrv_assert(f->ranks && f->names && f->dimens && f->enums && f->srcfields,
               "read_header: calloc failed");
    f->field_count = n;
    if (!(f->sizes = get_longs(fp, level, n)) || !(f->starts = get_longs(fp, level, n)))
        return nullptr;
    // Read into a separate array first, so that f->ranks stays a valid zero-filled table if this
    // read fails.
    int16_t *ranks = get_shorts(fp, level, n);
    if (!ranks)
        return nullptr;
    std::free(f->ranks);
    f->ranks = ranks;
    if (!(f->types = get_shorts(fp, level, n)))
        return nullptr;
    const fixpart &c = h->common;
    // old_version gives 0 for version 1.70 and later. Those headers carry their own group counts,
    // the five real groups before the five complex ones.
    if (old_version(hdvers, "1.70") == 0) {
        for (int32_t *p : {&f->ndouble, &f->nfloat, &f->nlong, &f->nshort, &f->nbyte, &f->ndcplx,
                           &f->nfcplx, &f->nlcplx, &f->nscplx, &f->nbcplx})
            *p = in.l();
        if (!in.ok())
            return fail(level, "bad specific part -fea");
    } else {
        // Older headers have no group counts, so the fixed part supplies them. The complex counts
        // stay 0 from calloc, and fea_layout_fits therefore refuses a complex field in such a
        // header.
        f->ndouble = c.ndouble;
        f->nfloat = c.nfloat;
        f->nlong = c.nlong;
        f->nshort = c.nshort;
        f->nbyte = c.nchar;
    }
    // Headers before 1.57 are taken as grouped by type whatever they say, so the value 1 counts
    // only from that version on.
    if (old_version(hdvers, "1.57") && f->field_order == 1)
        f->field_order = 0;
    // Governs two places: the derived flags here and a source field list after each field below.
    // Both must use the same answer or the stream position is lost.
    const bool has_derived = old_version(hdvers, "1.34") == 0;
    if (has_derived && !(f->derived = get_shorts(fp, level, n)))
        return nullptr;
    for (int i = 0; i < n; ++i) {
        int16_t len = in.s();
        // A field name needs at least one character, whereas the code names and source names read
        // below may have length 0.
        if (!in.ok() || len < 1)
            return fail(level, "bad specific part-len of fea name");
        if (!(f->names[i] = in.text(static_cast<size_t>(len))))
            return fail(level, "bad specific part -fea names");
        if (f->ranks[i] < 0)
            return fail(level, "bad specific part -fea ranks");
        if (f->ranks[i] > 0) {
            f->dimens[i] = in.array<int32_t>(Elem::Long, static_cast<size_t>(f->ranks[i]));
            if (!f->dimens[i])
                return fail(level, "bad specific part -fea ranks");
            // The extents multiply to the size, as the field functions keep them.
            int64_t product = 1;
            for (int k = 0; k < f->ranks[i]; ++k) {
                int32_t d = f->dimens[i][k];
                // The division tests the product before it is formed: 65536 times 32768 is refused
                // because 65536 exceeds 2147483647 / 32768 = 65535. Zero is kept away from the
                // division.
                if (d < 0 || (d != 0 && product > INT32_MAX / d))
                    return fail(level, "bad specific part -fea ranks");
                product *= d;
            }
            // Extents 3 and 4 need a size of 12. An extent of 0 makes the product 0, which can
            // match only a size that fea_layout_fits later refuses.
            if (product != f->sizes[i])
                return fail(level, "bad specific part -fea ranks");
        }
        // A CODED field gets a list even when it has no code names, one holding just the
        // terminator, so its enums entry is not null.
        if (f->types[i] == CODED &&
            !read_name_list(in, &f->enums[i], true, level, "bad specific part-len of fea enums",
                            "bad specific part-len of fea enum", "bad specific part -fea enums"))
            return nullptr;
        if (has_derived &&
            !read_name_list(in, &f->srcfields[i], false, level, "bad specific part-len of src flds",
                            "bad specific part-len of src fld", "bad specific part -fea srcfields"))
            return nullptr;
    }
    // Runs once all tables are filled, as it needs types, starts, sizes and group counts together.
    if (!fea_layout_fits(*h))
        return fail(level, "bad specific part -fea layout");
    return h;
}

char *read_text_param(FILE *fp, int16_t size, int level)
{
    if (size < 1) {
        badhead(level, "optional parameter too short");
        return nullptr;
    }
    In in = stream_in(fp);
    // The size counts 4-byte words, so 5 means 20 bytes. All of them are read even if the text
    // ends earlier, which keeps the stream at the next parameter.
    char *t = in.text(4 * static_cast<size_t>(size));
    if (!t)
        badhead(level, "read error: opt");
    return t;
}

void replace_text(char *&slot, char *text)
{
    // When a parameter occurs more than once, the last one wins and the earlier text is released.
    std::free(slot);
    slot = text;
}

void replace_zfunc(zfunc *&slot, zfunc *z)
{
    free_zfunc(slot);
    slot = z;
}

// The parameter list up to and including its end mark.
bool read_params(FILE *fp, header *h, int level)
{
    // Each round reads a code and a size and then the body that belongs to the code. Whatever has
    // been stored in h before a failure is released with h by the caller.
    varsize &v = h->variable;
    const int type = h->common.type;
    for (;;) {
        In in = stream_in(fp);
        int16_t code = in.s();
        if (!in.ok())
            return bad(level, "read error: code");
        if (code < 0 || code > 15)
            return bad(level, "illegal parameter code");
        int16_t size = in.s();
        if (!in.ok())
            return bad(level, "bad parameter format");
        // The end mark carries a size too, so it is tested only after the size is consumed;
        // otherwise two bytes would be left in front of what follows.
        if (code == 0)
            return true;
        // The limit of 6000 words allows texts of 24000 bytes. Code 4 is exempt: recursive_rh
        // reads the embedded header by its own fields and the size is not used.
        if (code != 4 && size > MAX_PARAM_WORDS)
            return bad(level, "optional parameter too long");
        switch (code) {
        case 1: case 2: case 3: case 11: case 13: case 15: {
            char *t = read_text_param(fp, size, level);
            if (!t)
                return false;
            if (code == 1) {
                // The header holds 10 source names; further ones are dropped.
                if (v.nnames < 10)
                    v.source[v.nnames++] = t;
                else
                    std::free(t);
            } else if (code == 2) {
                replace_text(v.typtxt, t);
            } else if (code == 3) {
                replace_text(v.refer, t);
            } else if (code == 11) {
                replace_text(v.comment, t);
            } else if (code == 15) {
                replace_text(v.current_path, t);
            } else {
                // For a generic item the text just read is its name, and the body follows
                // directly. The item keeps a name of its own, so t is freed whatever the outcome.
                int ok = read_genhd(level, fp, h, t);
                std::free(t);
                if (!ok)
                    return false;
            }
            break;
        }
        case 4:
        case 14: {
            // An embedded header has no preamble and is read in the byte order of the file around
            // it. The deeper level is what ends runaway nesting.
            header *sub = recursive_rh(fp, level + 1);
            if (!sub)
                return false;
            if (code == 14) {
                free_header(v.refhd);
                v.refhd = sub;
            } else if (v.nheads < 10) {
                v.srchead[v.nheads++] = sub;
            } else {
                free_header(sub);   // more source headers than the header holds
            }
            break;
        }
        case 5:
        case 9:
        case 12: {
            // The code must agree with the header type, because hd is a union: storing a code 5
            // filter in an FT_SD header would treat an sd_header as a spec_header.
            zfunc **slot = code == 5 && type == FT_SPEC ? &h->hd.spec->pre_emp
                         : code == 9 && type == FT_SD   ? &h->hd.sd->prefilter
                         : code == 12 && type == FT_SD  ? &h->hd.sd->de_emp
                                                        : nullptr;
            if (!slot)
                return bad(level, "wrong zfunc");
            zfunc *z = read_zfunc(level, fp);
            if (!z)
                return false;
            // Replaced only after the new filter has been read in full, so a failed read leaves
            // the earlier one in place.
            replace_zfunc(*slot, z);
            break;
        }
        case 10:
            return bad(level, "wrong zfunc");
        default:
            return bad(level, "bad optional parameter type");
        }
    }
}

// The 8 fields of a 32-byte preamble image in the given byte order.
bool decode_preamble(const unsigned char *bytes, bool big_endian, preamble &p)
{
    FILE *mem = fmemopen(const_cast<unsigned char *>(bytes), 32, "rb");
    if (!mem)
        return false;
    // Either choice reads 4-byte longs, so the 8 fields use up exactly the 32 bytes. The machine
    // code here only selects the byte order; the writer's own code is among the values read.
    In in(mem, big_endian ? 1 : 0, big_endian ? SUN4_CODE : 24);
    for (int32_t *f : {&p.machine_code, &p.check_code, &p.data_offset, &p.record_size, &p.check,
                       &p.obx, &p.align_pad_size, &p.foreign_hd})
        *f = in.l();
    std::fclose(mem);
    return in.ok();
}

int32_t be32(const unsigned char *b)
{
    // Each byte is widened to unsigned before the shift, since shifting a byte of 128 or more into
    // the top of a signed int would overflow.
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}

int32_t le32(const unsigned char *b)
{
    return static_cast<int32_t>((uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) |
                                (uint32_t{b[1]} << 8) | uint32_t{b[0]});
}

int32_t swap32(int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    // Reverses the four bytes: 0x1A6A0000 becomes 0x00006A1A, which is 27162.
    return static_cast<int32_t>((u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24));
}

// Level 0: the preamble (either order) or the old raw fixed part. Returns
// 1 when the fixed part still has to be read, 0 when the old image gave it,
// -1 on failure; a Kaveril file is handed over through *kaveril.
int read_top(FILE *fp, header *h, header **kaveril, bool *is_kaveril)
{
    ReadState &st = *current;
    st.data_offset = -1;
    st.align_pad_size = 0;
    unsigned char b[160];
    // Twenty bytes are just enough to reach the check word at offset 16. Reading no more matters,
    // because the stream may not be seekable and the Kaveril reader continues from this point.
    if (std::fread(b, 1, 20, fp) != 20) {
        badhead(0, "error reading preamble");
        return -1;
    }
    // 27162 is 0x6A1A, so the bytes 00 00 6A 1A mean big-endian and 1A 6A 00 00 little-endian.
    bool big = be32(b + 16) == CHECK;
    bool little = !big && le32(b + 16) == CHECK;
    if (big || little) {
        debug(big ? "ZUNA preamble, OBX order.\n" : "ZUNA preamble, byte-swapped.\n");
        preamble p{};
        if (std::fread(b + 20, 1, 12, fp) != 12 || !decode_preamble(b, big, p)) {
            badhead(0, "error reading preamble");
            return -1;
        }
        debug("found preamble\n");
        // The flag is checked only in the big-endian case, since a byte-swapped preamble is
        // treated as not OBX whatever it says.
        if (big && p.obx != 0 && p.obx != 1) {
            badhead(0, "bad obx flag in preamble");
            return -1;
        }
        // The writer pads to a multiple of 16, never more than 15 bytes.
        if (p.align_pad_size < 0 || p.align_pad_size > 15) {
            badhead(0, "bad alignment pad size in preamble");
            return -1;
        }
        // From here on every In made by stream_in follows these values, for this header and for
        // those embedded in it.
        st.obx = big ? p.obx : 0;
        st.machine_code = p.machine_code;
        st.data_offset = p.data_offset;
        st.align_pad_size = p.align_pad_size;
        if (ZunaDebug)
            std::fprintf(stderr, "read_header: obx_flag: %d, machine: %s\n", st.obx,
                         idx_ok(st.machine_code, machine_codes) ? machine_codes[st.machine_code]
                                                                : "unknown");
        if (!readable_machine(st.obx, st.machine_code)) {
            badhead(0, "unreadable machine code");
            return -1;
        }
        return 1;
    }
    // The 20 bytes already consumed are handed over, as they cannot be put back on a pipe.
    // is_kaveril is set separately because the conversion itself may give null, which must not be
    // mistaken for an old header.
    if (kaveril_check_prefix(reinterpret_cast<const char *>(b))) {
        debug("Kaveril preamble.\n");
        *is_kaveril = true;
        *kaveril = kaveril_to_fea(reinterpret_cast<const char *>(b), 20, fp);
        return 0;
    }
    debug("no preamble here.\n");
    // Together with the first 20 bytes this makes the 160 bytes of the old fixed part, including
    // its own obx and machine_code.
    if (std::fread(b + 20, 1, 140, fp) != 140) {
        badhead(0, "error reading rest of common, after preamble");
        return -1;
    }
    // The old fixed part is a raw image in this host's (little-endian) order.
    FILE *mem = fmemopen(b, sizeof b, "rb");
    if (!mem) {
        badhead(0, "error reading rest of common, after preamble");
        return -1;
    }
    In img(mem, 0, 24);
    read_fixed(img, h->common, true);
    std::fclose(mem);
    // The obx value in the image is overruled in both the state and the header, while its machine
    // code is kept and governs how the type part and parameters are read.
    st.obx = 0;
    h->common.obx = 0;
    st.machine_code = h->common.machine_code;
    if (!img.ok()) {
        badhead(0, "error reading rest of common, after preamble");
        return -1;
    }
    if (!readable_machine(0, st.machine_code)) {
        badhead(0, "unreadable machine code");
        return -1;
    }
    return 0;
}

bool is_dropped_item(const char *name)
{
    return is_open_file_item(name) || std::strcmp(name, "foreign_hd_ptr") == 0;
}

// FEA_SD files with "encoding" hold one-byte samples that the record
// readers decode into shorts: present "samples" as SHORT.
bool present_encoded_samples(header *h)
{
    if (h->common.type != FT_FEA || !h->hd.fea || h->hd.fea->fea_type != FEA_SD)
        return true;
    // An item that is missing gives the default 0 and leaves the header as it is.
    if (get_genhd_val("encoding", h, 0.0) == 0.0)
        return true;
    fea_header &f = *h->hd.fea;
    for (int i = 0; i < f.field_count; ++i) {
        if (!f.names || !f.names[i] || std::strcmp(f.names[i], "samples") != 0)
            continue;
        // The type and the counts must change together: 800 one-byte samples become 800 shorts
        // with no bytes left in either the FEA part or the fixed part.
        f.types[i] = SHORT;
        f.nshort = f.sizes[i];
        f.nbyte = 0;
        h->common.nshort = f.sizes[i];
        h->common.nchar = 0;
    }
    // Checked again because the new short count covers only "samples"; another field of the short
    // or byte group may no longer fit.
    return f.names == nullptr || fea_layout_fits(*h);
}

bool read_foreign_header(header *h, FILE *fp)
{
    double v = get_genhd_val("foreign_hd_length", h, 0.0);
    // Catches NaN, the infinities and anything from 2147483648 up, none of which can be a length
    // held in an int32_t.
    if (!std::isfinite(v) || v >= 2147483648.0) {
        badhead(0, "bad foreign header length");
        return false;
    }
    // Saturated: a large negative length (no foreign header) must not
    // overflow the conversion.
    int32_t n = zq::saturate_i32(std::trunc(v));
    if (ZunaDebug)
        std::fprintf(stderr, "read_header: foreign_hd_length: %ld\n", static_cast<long>(n));
    if (n <= 0)
        return true;
    // The length is only a claim until the bytes arrive, so read_exact grows the vector as it
    // reads.
    std::vector<unsigned char> bytes;
    if (!read_exact(fp, static_cast<size_t>(n), bytes)) {
        badhead(0, "error reading foreign header");
        return false;
    }
    // The registry keeps its own copy, so the vector may go; the header refers to the bytes only
    // through this id, which fits a LONG item.
    int32_t id = zuna::register_foreign_header(bytes.data(), bytes.size());
    qrv_assert(id != 0, "read_header: failed to alloc foreign hd\n");
    *add_genhd_l("foreign_hd_ptr", nullptr, 1, h) = id;
    return true;
}

template <typename T>
T *get_vector(FILE *fp, int level, int n, Elem e, const char *error)
{
    // Null without an error text means that there was nothing to read; null with one means that
    // the read failed.
    if (n <= 0)
        return nullptr;
    In in = stream_in(fp);
    T *p = in.array<T>(e, static_cast<size_t>(n));
    if (!p)
        badhead(level, error);
    return p;
}

} // namespace

int16_t *get_shorts(FILE *fp, int level, int n)
{
    return get_vector<int16_t>(fp, level, n, Elem::Short, "error trying to read short vector");
}

int32_t *get_longs(FILE *fp, int level, int n)
{
    return get_vector<int32_t>(fp, level, n, Elem::Long, "error trying to read long vector");
}

float *get_floats(FILE *fp, int level, int n)
{
    return get_vector<float>(fp, level, n, Elem::Float, "error trying to read float vector");
}

zfunc *read_zfunc(int level, FILE *fp)
{
    In in = stream_in(fp);
    int16_t nsiz = in.s();
    int16_t dsiz = in.s();
    if (!in.ok() || nsiz < 0 || dsiz < 0) {
        badhead(level, "zfunc read error");
        return nullptr;
    }
    // A size of 0 leaves a null pointer on purpose, so success is judged by ok() below and not by
    // the pointers.
    float *zeros = nsiz ? in.array<float>(Elem::Float, static_cast<size_t>(nsiz)) : nullptr;
    float *poles = dsiz ? in.array<float>(Elem::Float, static_cast<size_t>(dsiz)) : nullptr;
    zfunc *z = nullptr;
    if (in.ok())
        z = new_zfunc(nsiz, dsiz, zeros, poles);
    else
        badhead(level, "zfunc read error");
    // new_zfunc has copied the values by now, and after a failure one array may still have been
    // read, so both are released on either path.
    std::free(zeros);
    std::free(poles);
    return z;
}

int read_genhd(int level, FILE *fp, header *hd, const char *name)
{
    qrv_assert(hd != nullptr && name != nullptr, "read_genhd: bad arguments");
    In in = stream_in(fp);
    // The count is an Int and takes 4 bytes even where the LONG values of the item take 8.
    int32_t count = in.i();
    int16_t type = in.s();
    if (!in.ok()) {
        badhead(level, "read_genhd read error");
        return 0;
    }
    if (count < 1) {
        badhead(level, "read_genhd: bad item size");
        return 0;
    }
    if (!(type >= DOUBLE && type <= CHAR) && type != CODED && type != EFILE && type != AFILE) {
        badhead(level, "read_genhd: bad item type");
        return 0;
    }
    // The names come from malloc, so the deleter is free. Holding them here releases them on each
    // early return.
    std::vector<std::unique_ptr<char, decltype(&std::free)>> names;
    if (type == CODED) {
        for (;;) {
            int16_t len = in.s();
            if (!in.ok()) {
                badhead(level, "read_genhd read error");
                return 0;
            }
            // A length of 0 ends the list of code names; no count is stored ahead of it.
            if (len == 0)
                break;
            if (len < 0) {
                badhead(level, "read_genhd: bad code name length");
                return 0;
            }
            char *t = in.text(static_cast<size_t>(len));
            if (!t) {
                badhead(level, "read_genhd read error");
                return 0;
            }
            names.emplace_back(t, &std::free);
            // The stored length includes the terminator: "yes" is written with length 4, and its
            // last byte must be NUL.
            if (t[len - 1] != 0) {
                badhead(level, "read_genhd: code name without terminator");
                return 0;
            }
        }
    }
    void *data = nullptr;
    const size_t n = static_cast<size_t>(count);
    // The element type on file decides the array type in memory, which must match what add_genhd
    // expects for the item type. CODED values are indexes held as shorts.
    switch (type) {
    case DOUBLE: data = in.array<double>(Elem::Double, n); break;
    case FLOAT: data = in.array<float>(Elem::Float, n); break;
    case LONG: data = in.array<int32_t>(Elem::Long, n); break;
    case SHORT:
    case CODED: data = in.array<int16_t>(Elem::Short, n); break;
    default: data = in.text(n); break;   // a NUL beyond the values keeps text use safe
    }
    if (!data) {
        badhead(level, "read_genhd read error");
        return 0;
    }
    // Ids of open files mean nothing in another process: never take them.
    if (is_dropped_item(name)) {
        // Dropped only now that the whole body has been consumed, so the next parameter starts in
        // the right place. It counts as success; read_foreign_header makes a new foreign_hd_ptr
        // when there are bytes.
        std::free(data);
        return 1;
    }
    std::vector<const char *> codes;
    for (auto &t : names)
        codes.push_back(t.get());
    codes.push_back(nullptr);
    // The item adopts data, so it is not freed here. The code list is copied, which lets names and
    // codes go out of scope.
    add_genhd(name, type, count, data, type == CODED ? codes.data() : nullptr, hd);
    return 1;
}

header *recursive_rh(FILE *fp, int level)
{
    qrv_assert(fp != nullptr, "recursive_rh: fp is NULL");
    if (ZunaDebug)
        std::fprintf(stderr, "recursive_rh, lev: %d\n", level);
    // Level 64 is still read and 65 is refused, which bounds the recursion through read_params.
    if (level > MAX_HEADER_DEPTH)
        return fail(level, "headers nested too deeply");
    // Every early return below releases the header with whatever parts it has gained; only the
    // release at the end hands it to the caller.
    HeaderPtr h(new_header(0));
    qrv_assert(h != nullptr, "read_header: new_header failed");
    bool read_common = true;
    if (level == 0) {
        header *kav = nullptr;
        bool is_kaveril = false;
        int r = read_top(fp, h.get(), &kav, &is_kaveril);
        // The Kaveril header is complete and replaces h. It may be null, and then the read has
        // failed.
        if (is_kaveril)
            return kav;
        if (r < 0)
            return nullptr;
        read_common = r == 1;
    }
    fixpart &c = h->common;
    if (read_common) {
        // An embedded header does not record these itself, so it takes them from the state that
        // the outermost header set.
        c.obx = static_cast<int16_t>(current->obx);
        c.machine_code = static_cast<int16_t>(current->machine_code);
        In in = stream_in(fp);
        read_fixed(in, c, false);
        if (!in.ok())
            return fail(level, "error reading common part of header");
    }
    // Tested before the other fields because a wrong value here means that the position or byte
    // order is off and the rest is meaningless.
    if (c.check != CHECK)
        return fail(level, "bad check value");
    // The size fields are not checked for machine code 22. For others the fixed part must be at
    // least 36 and smaller than the whole header.
    if (c.machine_code != 22 && (c.fixpartsiz >= c.hsize || c.fixpartsiz < 36))
        return fail(level, "bad header size");
    // Has to precede the version tests and the debug print, which treat hdvers as a C string.
    if (!fixed_texts_terminated(c))
        return fail(level, "unterminated text in fixed part");
    if (!counts_fit(c))
        return fail(level, "bad element counts");
    if (ZunaDebug)
        std::fprintf(stderr, "read_header: header version: %s\n", c.hdvers);

    // Made anew because for an old header the machine code became known only in read_top.
    In in = stream_in(fp);
    header *ok = nullptr;
    switch (c.type) {
    case FT_SD: ok = read_sd(in, h.get(), level); break;
    case FT_SPEC: ok = read_spec(in, h.get(), level); break;
    case FT_FILT: ok = read_filt(fp, in, h.get(), level); break;
    case FT_SCBK: ok = read_scbk(in, h.get(), level); break;
    case FT_FEA:
        debug(old_version(c.hdvers, "1.70") ? "read_header: old FEA header.\n"
                                            : "read_header: new FEA header.\n");
        ok = read_fea(fp, in, h.get(), level);
        break;
    default: ok = fail(level, "unknown header type"); break;
    }
    // The type part comes first on file, and read_params also needs it in place to store zero/pole
    // functions.
    if (!ok || !read_params(fp, h.get(), level))
        return nullptr;
    return h.release();
}

header *read_header(FILE *fp)
{
    qrv_assert(fp != nullptr, "read_header: fp is NULL");
    // Gives this call a state of its own and restores the caller's on every return, so a bridge
    // may call read_header again in the middle of a read.
    StateScope<ReadState> scope(current);
    debug_from_env();
    HeaderPtr h(recursive_rh(fp, 0));
    if (!h) {
        debug("read_header: recursive_rh == NULL\n");
        // Each further format is tried from the first byte, so a stream that cannot be rewound
        // gets only the first attempt.
        if (std::fseek(fp, 0, SEEK_SET) != 0) {
            debug("read_header: cannot rewind\n");
            return nullptr;
        }
        debug("not a pipe\n");
        h.reset(sphere_to_feasd(fp));
        if (!h) {
            debug("not a NIST, rewinding\n");
            debug("read_header: not a Sphere\n");
            if (std::fseek(fp, 0, SEEK_SET) != 0)
                return nullptr;
            debug("read_header: see if its SIG\n");
            // A SIG file is turned away before the default header is considered; otherwise its own
            // header would be taken for records.
            if (is_SIG_file(fp)) {
                debug("read_header: it is SIG\n");
                return nullptr;
            }
            const char *def = std::getenv("DEF_HEADER");
            // Without DEF_HEADER, or when the file it names cannot be opened, the input counts as
            // unreadable.
            FILE *df = def ? std::fopen(def, "rb") : nullptr;
            if (!df) {
                debug("read_header: no default header\n");
                return nullptr;
            }
            if (ZunaDebug)
                std::fprintf(stderr, "read_header: def_header: %s\n", def);
            // Uses recursive_rh and not read_header because only the header itself comes from df;
            // the steps after this block work on fp.
            h.reset(recursive_rh(df, 0));
            std::fclose(df);
            if (!h) {
                std::fputs("DEF_HEADER not ZUNA\n", stderr);
                return nullptr;
            }
            // The SIG test consumed bytes of fp, and with a default header the data begin at its
            // start.
            if (std::fseek(fp, 0, SEEK_SET) != 0)
                return nullptr;
        }
    }
    // The writer puts the foreign header first and the pad after it.
    if (!read_foreign_header(h.get(), fp))
        return nullptr;
    const ReadState &st = *current;
    // The mere presence of ZUNA_NOALIGN, even with an empty value, turns the skipping off.
    if (!std::getenv("ZUNA_NOALIGN")) {
        debug("read_header: NOALIGN not set\n");
        // Padding is honoured only for headers of version 1.73 or later that announce a pad other
        // than 0.
        if (old_version(h->common.hdvers, "1.73") == 0 && st.align_pad_size != 0) {
            debug("read_header: skipping alignment pad\n");
            if (ZunaDebug) {
                std::fprintf(stderr, "offset: %x\n", static_cast<unsigned>(st.data_offset));
                std::fprintf(stderr, "align pad size: %x\n",
                             static_cast<unsigned>(st.align_pad_size));
            }
            if (!skip_bytes(fp, st.align_pad_size)) {
                badhead(0, "error reading alignment pad");
                return nullptr;
            }
        } else {
            debug("read_header: old_version or alignpad_size == 0\n");
        }
    }
    // Must come after the foreign header and the pad, since nrec counts from the current position
    // to the end of the file.
    h->common.ndrec = nrec(h.get(), fp);
    if (!present_encoded_samples(h.get())) {
        badhead(0, "bad specific part -fea layout");
        return nullptr;
    }
    return h.release();
}

int32_t nrec(header *hd, FILE *fp)
{
    qrv_assert(hd != nullptr && fp != nullptr, "nrec: bad arguments");
    int fd = fileno(fp);
    // Without a descriptor, or on a pipe, the remaining length cannot be known and the count is
    // reported as unknown.
    if (fd < 0 || lseek(fd, 0, SEEK_CUR) < 0)
        return -1;
    if (const char *e = std::getenv("OLD_SPHERE_FORMAT"))
        set_old_sphere_flag(static_cast<int>(std::strtol(e, nullptr, 10)));
    // For a SPHERE file the count comes from its items and not from the file size. With the
    // old-format flag, 16000 samples on 2 channels give 8000 records; without it they give 16000.
    if (get_sphere_hdr(hd)) {
        int64_t samples = zq::saturate_i32(std::trunc(get_genhd_val("sample_count", hd, 0.0)));
        int64_t channels = get_old_sphere_flag()
                               ? zq::saturate_i32(std::trunc(get_genhd_val("channel_count", hd, 1.0)))
                               : 1;
        // Keeps the division below away from zero.
        if (channels == 0)
            channels = 1;
        return zq::saturate_i32(static_cast<double>(samples / channels));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::fputs("nrec: can't get file size.\n", stderr);
        std::exit(1);
    }
    // Uses the stream position, because stdio reads ahead and the descriptor's offset may already
    // lie beyond it.
    int64_t p = ftello(fp);
    int64_t r = size_rec2(hd);
    if (r == -1)
        return -1;
    if (zq::saturate_i32(std::trunc(get_genhd_val("encoding", hd, 0.0))) != 0)
        r /= 2;
    // With 1000 bytes in the file, position 200 and records of 8 bytes, 800 / 8 gives 100 records.
    // With 7-byte records 800 leaves a remainder of 2, so the result is a warning and -1.
    int64_t q = static_cast<int64_t>(st.st_size) - p;
    // A record size of 0 gives no count: the records cannot be told apart.
    if (r > 0 && q >= 0 && q % r == 0 && q / r <= INT32_MAX)
        return static_cast<int32_t>(q / r);
    if (r > 0)
        std::fputs("Warning: inconsistent file size, offset, and record size.\n", stderr);
    return -1;
}

int read_preamble(preamble *pre, FILE *fp)
{
    qrv_assert(pre != nullptr && fp != nullptr, "read_preamble: bad arguments");
    int32_t v[8];
    if (miio_get_long(v, 8, 1, SUN4_CODE, fp) != 8)
        return 0;
    // A mismatch leads to swapping all eight words, with the OBX flag cleared as in read_top. The
    // result is 1 even if the check is still wrong afterwards, so the caller must test pre->check.
    if (v[4] != CHECK) {
        debug("trying byte swapping..");
        for (int32_t &x : v)
            x = swap32(x);
        v[5] = 0;
    }
    *pre = preamble{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    // Written to the current state, which outside a read_header call is idle_state.
    current->data_offset = pre->data_offset;
    current->align_pad_size = pre->align_pad_size;
    return 1;
}

int skip_header(FILE *fp)
{
    qrv_assert(fp != nullptr, "skip_header: file is NULL");
    debug_from_env();
    preamble pre{};
    if (!read_preamble(&pre, fp)) {
        std::fputs("skip_header: couldn't read preamble.\n", stderr);
        return 0;
    }
    if (pre.check != CHECK) {
        std::fputs("skip_header: no preamble.\n", stderr);
        return 0;
    }
    // An offset of 0 means that the writer did not know it, so it cannot be used as a position.
    if (pre.data_offset == 0) {
        std::fputs("skip_header: no data offset in preamble.\n", stderr);
        return 0;
    }
    if (pre.data_offset < 32) {
        std::fputs("skip_header: data offset too small.\n", stderr);
        return 0;
    }
    // On a stream that cannot seek, the 32 preamble bytes are already consumed, so an offset of
    // 500 leaves 468 bytes to read past.
    if (ftello(fp) < 0) {
        if (!skip_bytes(fp, pre.data_offset - 32)) {
            std::fputs("skip_header: premature end of file.\n", stderr);
            return 0;
        }
        return 1;
    }
    // The offset counts from the start of the file, so this holds only when the preamble stood at
    // position 0.
    if (std::fseek(fp, pre.data_offset, SEEK_SET) != 0) {
        std::fputs("skip_header: fseek error.\n", stderr);
        return 0;
    }
    return 1;
}

int is_SIG_file(FILE *fp)
{
    char b[3];
    // Consumes up to 3 bytes, so the caller has to rewind before reading on.
    return fp && std::fread(b, 1, 3, fp) == 3 && std::memcmp(b, "SIG", 3) == 0;
}

int is_an_zuna_header(int fd)
{
    if (fd < 0)
        return 0;
    // The duplicate shares its file offset with fd, so reading moves the caller's position; it is
    // noted here and put back at the end. On a pipe this gives -1 and the bytes read are gone.
    off_t at = lseek(fd, 0, SEEK_CUR);
    // Closing the stream closes only this duplicate and leaves the caller's descriptor open.
    int d = dup(fd);
    if (d < 0)
        return 0;
    FILE *fp = fdopen(d, "r");
    if (!fp) {
        close(d);
        return 0;
    }
    header *h = read_header(fp);
    int ok = h != nullptr;
    // A SPHERE handle owns the stream it reads: closing it closes fp.
    if (SP_FILE *sp = get_sphere_hdr(h)) {
        // The ids are withdrawn before the object is closed, so no lookup can return a closed
        // handle. The header is freed afterwards, since the handle was found through it.
        zuna::release_object(sp);
        sp_close(sp);
    } else {
        std::fclose(fp);
    }
    free_header(h);
    if (at >= 0)
        lseek(fd, at, SEEK_SET);
    return ok;
}
