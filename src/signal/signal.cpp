// The Signal object: construction with its default methods, release of a
// chain, closing and renaming its file, type queries, extremes, element
// lookup by identifier and the default time/index methods.
#include "signal/signal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/checked.h"
#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "sphere/sphere.h"
#include "signal/internal.h"
#include "signal/sig_header.h"
#include "signal/views.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "zuna/miio.h"
#include "zuna/types.h"

namespace {

// More elements per frame than this is no signal but a broken header.
constexpr int kMaxDim = 1 << 20;

// A null header counts as not Zuna, so callers may test s->header here without checking it first.
bool is_zuna(const MirelHeader *h) { return h && h->magic == ZUNA_MAGIC; }

// Releases what new_signal made before it failed; the header stays with
// the caller, who still owns it.
void discard(Signal *s)
{
    s->header = nullptr;
    s->data = nullptr;
    // With file at -1, close_sig_file skips its close calls, so the caller's descriptor stays
    // open. The null data pointer likewise makes free_data leave the caller's arrays alone.
    s->file = -1;
    free_signal(s);
}

// Needs n >= 1, since v[0] is read unconditionally to seed both results; get_maxmin rejects empty
// windows before coming here. Values are compared as doubles: {3, -2, 7} starts with hi = lo = 3,
// then lo becomes -2 and hi becomes 7.
template <typename T>
void extremes(const void *buffer, int n, double *max, double *min)
{
    const T *v = static_cast<const T *>(buffer);
    double hi = static_cast<double>(v[0]), lo = hi;
    for (int i = 1; i < n; ++i) {
        double x = static_cast<double>(v[i]);
        if (x > hi)
            hi = x;
        else if (x < lo)
            lo = x;
    }
    *max = hi;
    *min = lo;
}

// Kind 3 is left out although sig_type_size gives it two bytes. Keep this set in step with the
// switch in element_extremes, whose default case reads the buffer as double and would misread an
// unlisted kind.
bool maxmin_kind(int kind) { return kind == 1 || kind == 2 || (kind >= 4 && kind <= 8); }

void element_extremes(int kind, const void *buffer, int n, double *max, double *min)
{
    switch (kind) {
    case 1: case 2: extremes<signed char>(buffer, n, max, min); break;
    case 4: extremes<int16_t>(buffer, n, max, min); break;
    case 5: case 6: extremes<int32_t>(buffer, n, max, min); break;
    case 7: extremes<float>(buffer, n, max, min); break;
    default: extremes<double>(buffer, n, max, min); break;
    }
}

} // namespace

// Returns null on any failure, with fd, header and data still the caller's. On success the Signal
// holds all three, and free_signal releases them. A null or empty name leaves s->name null.
Signal *new_signal(const char *name, int fd, MirelHeader *header, void **data, int size,
                   double freq, int dim)
{
    if (debug_level)
        std::fprintf(stderr, "new_signal: function entered\n");
    Signal *s = static_cast<Signal *>(std::calloc(1, sizeof(Signal)));
    if (!s)
        return nullptr;
    s->file = fd;
    if (name && *name && !(s->name = savestring(name))) {
        std::free(s);
        std::printf("Can't allocate memory in new_signal()\n");
        return nullptr;
    }
    s->dim = 1;
    s->type = P_SHORT;
    s->version = 1;
    s->freq = 10000.0;
    // Uses the freq argument, not the 10000.0 default just set, so a call with freq 0 starts with
    // band 0.
    s->band = freq / 2;
    // The header's "maximum" and "minimum" land here until the arrays exist.
    double first_max = 0, first_min = 0;
    // These point at locals, so they must be replaced or nulled before this function returns, and
    // before free_signal, which passes both pointers to free().
    s->max = &first_max;
    s->min = &first_min;
    // The table is filled by position below, so the initializer order must follow the member order
    // of SignalMethods.
    s->methods = static_cast<SignalMethods *>(std::calloc(1, sizeof(SignalMethods)));
    if (!s->methods) {
        std::free(s->name);
        std::free(s);
        std::printf("Can't allocate memory in new_signal()\n");
        return nullptr;
    }
    *s->methods = {write_data,   read_data,       free_data,        vec_sig_dur,
                   vec_buf_start, vec_buf_end,    vec_index_to_time, vec_time_to_index};
    s->bytes_skip = 0;
    s->header = header;
    // The order sets precedence: the defaults above come first, then what the header supplies,
    // then the nonzero arguments below. The exception is size, which sets file_size only if that
    // is still zero, yet always sets buff_size.
    w_read_header(s, header);
    sig::detail::release_access(s);
    if (size) {
        if (!s->file_size)
            s->file_size = size;
        s->buff_size = size;
    }
    int n;
    if (dim) {
        s->dim = dim;
        n = dim;
    } else {
        n = s->dim < 1 ? 1 : s->dim;
    }
    if (freq)
        s->freq = freq;
    double *max = nullptr, *min = nullptr;
    // A negative dim argument or an oversized header dimension skips the allocation and takes the
    // failure path below. The upper limit of 1048576 elements keeps each array to 8 MB.
    if (n >= 1 && n <= kMaxDim) {
        max = static_cast<double *>(zq::checked_calloc(static_cast<size_t>(n), sizeof(double)));
        min = static_cast<double *>(zq::checked_calloc(static_cast<size_t>(n), sizeof(double)));
    }
    if (!max || !min) {
        std::free(max);
        std::free(min);
        // Drops the pointers to the locals before discard, because free_signal would otherwise
        // free stack addresses.
        s->max = s->min = nullptr;
        std::printf("Can't allocate memory in new_signal()\n");
        discard(s);
        return nullptr;
    }
    max[0] = first_max;
    min[0] = first_min;
    s->max = max;
    s->min = min;
    s->data = data;
    return s;
}

// Releases s and every Signal linked after it through next; null does nothing. The type test masks
// first, so a type of 0x6004 still matches 0x6000.
void free_signal(Signal *s)
{
    while (s) {
        if ((s->type & 0xff000) == 0x6000 && s->spectrogram)
            free_spectrogram(s->spectrogram);
        sig::detail::release_access(s);
        std::free(s->max);
        std::free(s->min);
        std::free(s->rec_times);
        std::free(s->spec_freqs);
        std::free(s->types);
        s->max = s->min = nullptr;
        // A Signal made in memory shares its source's SPHERE handle; only
        // the Signal over the file closes it.
        bool in_memory = s->file == -3;
        close_sig_file(s);
        std::free(s->name);
        s->name = nullptr;
        // Read only after close_sig_file, which itself needs the header to find the stream or the
        // SPHERE handle.
        MirelHeader *h = s->header;
        if (is_zuna(h)) {
            if (!in_memory && is_feasd_sphere(s))
                close_feasd_sphere(s);
            if (h->owns_zuna_hdr && h->zuna_hdr)
                free_header(h->zuna_hdr);
        }
        if (h) {
            std::free(h->text);
            std::free(h);
            s->header = nullptr;
        }
        // Runs when the header and name are already gone, so a replacement free_data method must
        // work from the other fields, such as dim and data. The table itself is freed afterwards
        // because the call goes through it.
        if (s->methods && s->methods->free_data)
            s->methods->free_data(s);
        std::free(s->methods);
        sig::detail::free_name_list(s->identifiers);
        for (View *v = s->views; v;) {
            View *next = v->next;
            free_view(v);
            v = next;
        }
        Signal *next = s->next;
        std::free(s);
        s = next;
    }
}

// Each data[i] and the pointer array must come from malloc, and dim must still equal the number of
// arrays. Nulling data makes a second call harmless.
int free_data(Signal *s)
{
    if (s && s->dim && s->data) {
        for (int i = s->dim - 1; i >= 0; --i)
            std::free(s->data[i]);
        std::free(s->data);
        s->data = nullptr;
    }
    return 1;
}

Signal *close_sig_file(Signal *s)
{
    if (debug_level >= 1) {
        if (!s)
            std::printf("%s: signal is NULL.\n", "close_sig_file");
        else
            std::printf("%s: closing \"%s\", descriptor %d, header->magic 0x%x.\n",
                        "close_sig_file", s->name ? s->name : "NULL", s->file,
                        s->header ? static_cast<unsigned>(s->header->magic) : 0u);
    }
    if (!s)
        return s;
    // A Signal made in memory (file -3) has no file: closing it must not
    // rewind the SPHERE handle that its source reads through.
    if (s->file != -3 && is_feasd_sphere(s)) {
        // Such a Signal keeps its descriptor and SPHERE handle for life.
        if (debug_level)
            std::fprintf(stderr, "rewinding sphere file.\n");
        if (SP_FILE *sp = get_sphere_hdr(s->header->zuna_hdr))
            sp_rewind(sp);
        return s;
    }
    if (s->file >= 0) {
        MirelHeader *h = s->header;
        // A stream owns its descriptor, so fclose also closes that; the plain close is for headers
        // that have no stream.
        if (is_zuna(h)) {
            if (h->stream)
                std::fclose(h->stream);
            else
                ::close(s->file);
            h->stream = nullptr;
        } else {
            ::close(s->file);
        }
    }
    // Makes a repeated close do nothing. It also overwrites the -3 marker, which is why
    // free_signal saves that test before calling here.
    s->file = -1;
    return s;
}

// Changes the name held in memory and detaches the Signal from its file; nothing here renames a
// file on disk. Returns 1 on success or if the name is already the same, and 0 for a missing name
// or failed allocation.
int rename_signal(Signal *s, const char *newname)
{
    if (!newname || !*newname || !s || !s->name)
        return 0;
    if (!std::strcmp(newname, s->name))
        return 1;
    MirelHeader *h = s->header;
    if (is_zuna(h) && h->zuna_hdr) {
        // The comment goes into a copy, leaving the existing header unmodified. If the copy fails,
        // the rename carries on without the note. The note must be built before s->name is
        // replaced, as it quotes the old name.
        if (header *copy = copy_header(h->zuna_hdr)) {
            set_pvd(copy);
            std::string note = std::string("mirel rename_signal ") + s->name + " " + newname + "\n";
            add_comment(copy, note.c_str());
            h->zuna_hdr = copy;
        }
    }
    size_t len = std::strlen(newname);
    // The buffer holds at least strlen(s->name) + 1 bytes, so an equal or shorter name is written
    // in place, and len + 1 carries the NUL along.
    if (len > std::strlen(s->name)) {
        std::free(s->name);
        s->name = static_cast<char *>(std::malloc(len + 1));
        if (!s->name) {
            std::printf("Allocation failure in rename_signal()\n");
            return 0;
        }
    }
    std::memcpy(s->name, newname, len + 1);
    close_sig_file(s);
    // Must follow close_sig_file, which needs the real descriptor and then may write -1 over the
    // field.
    s->file = -2;
    return 1;
}

int isa_homogeneous_vector_signal_etc(Signal *s)
{
    if (!s || !s->header)
        return 0;
    MirelHeader *h = s->header;
    if (h->zuna_hdr && is_zuna(h)) {
        header *z = h->zuna_hdr;
        bool native = z->common.obx || obx_default(z->common.machine_code);
        if (get_kaveril_hdr(z) || get_genhd_val_l("sphere_hd_ptr", z, 0) ||
            get_genhd_val_l("encoding", z, 0) || z->common.tag)
            return 0;
        if (s->type != P_MIXED)
            return native && is_vector_signal(s->type);
        if (!s->types || s->types[0] == 0) {
            std::fprintf(stderr,
                         "Apparantly bogus header passed to isa_homogeneous_vector_signal_etc(%s)\n",
                         s->name ? s->name : "NULL");
            return 0;
        }
        // Compares every element type with the first: types {4, 4, 4} pass, while {4, 4, 7} fail
        // at i = 2. A single element passes without a comparison.
        for (int i = 1; i < s->dim; ++i)
            if (s->types[i] != s->types[0])
                return 0;
        return native && z->common.type == FT_FEA && z->hd.fea && z->hd.fea->field_count == 1;
    }
    if (h->magic == signal_magic())
        return is_vector_signal(s->type);
    return 0;
}

int type_of_signal(Signal *s)
{
    if (!s)
        return 0;
    if (s->type == P_MIXED && isa_homogeneous_vector_signal_etc(s))
        return s->types[0];
    return s->type;
}

// Returns bytes per element, or 0 for an unknown code, which size_of_fea_unmixed uses as its cue
// to fall back to 2.
int sig_type_size(int code)
{
    switch (code) {
    case 1: case 2: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 7: return 4;
    case 8: return 8;
    default: return 0;
    }
}

int size_of_fea_unmixed(Signal *s)
{
    if (!s || !is_zuna(s->header) || !s->header->zuna_hdr || !s->types)
        return 0;
    // Only the first element's type is examined, so the answer holds for all elements only if
    // their types agree.
    int w = sig_type_size(s->types[0]);
    if (w)
        return w;
    std::fprintf(stderr, "Faking element size to shorts (probably wrong)\n");
    return 2;
}

Signal *install_signal_methods(Signal *s)
{
    if (s && is_zuna(s->header) && s->header->zuna_hdr) {
        header *z = s->header->zuna_hdr;
        // The default of -1 makes a header without "src_sf" fail the > 0 test, so the Signal keeps
        // its current methods.
        if (z->hd.fea && z->common.tag && get_genhd_val("src_sf", z, -1) > 0)
            install_tag_fea_methods(s);
    }
    return s;
}

// Fills max[e] and min[e] from the buff_size samples now in memory, not from the whole file. It
// returns 0 as soon as one element cannot be handled, and the elements before it then already have
// new values.
int get_maxmin(Signal *s)
{
    if (!s || !s->type || !s->data)
        return 0;
    int kind = s->type & 0xf;
    if (!is_vector_signal(s->type) || (kind != P_MIXED && !maxmin_kind(kind))) {
        std::printf("Unknown data type in get_maxmin(%x)\n", static_cast<unsigned>(s->type));
        return 0;
    }
    if (kind == P_MIXED && !s->types)
        return 0;
    // An empty window has no extremes.
    if (s->buff_size <= 0 || !s->max || !s->min)
        return 0;
    for (int e = 0; e < s->dim; ++e) {
        // A mixed signal takes the kind of each element from types; otherwise one kind applies to
        // all.
        int k = kind == P_MIXED ? s->types[e] : kind;
        if (!maxmin_kind(k)) {
            std::printf("Unknown element data type in get_maxmin(%x)\n", static_cast<unsigned>(k));
            return 0;
        }
        if (!s->data[e])
            return 0;
        element_extremes(k, s->data[e], s->buff_size, &s->max[e], &s->min[e]);
    }
    return 1;
}

void *get_signal_element(Signal *s, const char *identifier)
{
    if (!s || !s->data || (!s->header && !s->identifiers) || !identifier || !*identifier)
        return nullptr;
    // The list is read from the header on first use and kept in the Signal, which frees it in
    // free_signal.
    if (!s->identifiers && s->header)
        head_scanf(s->header, "identifiers", &s->identifiers);
    int i = 0;
    // Names and data arrays run in parallel: the third name selects data[2]. A node without text
    // still advances i, so later names keep their places, and the first of two equal names wins.
    for (NameNode *n = s->identifiers; n && i < s->dim; n = n->next, ++i)
        if (n->text && !std::strcmp(n->text, identifier))
            return s->data[i];
    return nullptr;
}

// file_size counts samples per element: 20000 at 10000 Hz gives 2 seconds.
double vec_sig_dur(Signal *s) { return s ? s->file_size / s->freq : 0.0; }

double vec_buf_start(Signal *s) { return s ? s->start_time + s->start_samp / s->freq : 0.0; }

// The end lies one sample period past the last sample. Adding in double keeps a large start_samp
// plus buff_size from overflowing an integer.
double vec_buf_end(Signal *s)
{
    return s ? s->start_time + (static_cast<double>(s->start_samp) + s->buff_size) / s->freq : 0.0;
}

double vec_index_to_time(Signal *s, int i)
{
    if (!s)
        return 0.0;
    // The upper clamp comes first: in an empty window it gives -1, which the next test raises to
    // 0.
    if (i >= s->buff_size)
        i = s->buff_size - 1;
    if (i < 0)
        i = 0;
    return s->start_time + (static_cast<double>(s->start_samp) + i) / s->freq;
}

int vec_time_to_index(Signal *s, double t)
{
    if (!s)
        return 0;
    // Goes through the method table so that a Signal with its own buffer limits is converted with
    // those; the vec_ functions serve only when a method is absent.
    double end = s->methods && s->methods->buf_end ? s->methods->buf_end(s) : vec_buf_end(s);
    double start = s->methods && s->methods->buf_start ? s->methods->buf_start(s) : vec_buf_start(s);
    if (t > end)
        t = end;
    double d = t - start;
    if (d < 0)
        d = 0;
    // Adding 0.5 rounds to the nearest sample: 123.4 becomes 123.9 and yields 123. A time at the
    // very end of a 100-sample buffer yields 100, which the clamp below turns into 99.
    int i = zq::saturate_i32(s->freq * d + 0.5);
    if (i >= s->buff_size)
        i = s->buff_size - 1;
    // An empty window: the first index, never one before it.
    if (i < 0)
        i = 0;
    return i;
}
