// ZUNA header to Signal: the descriptive fields of a Signal over a ZUNA
// file (old sampled data, FEA_SPEC, FEA_SD and general FEA), taken from its
// fixed part, FEA fields and generic items.
#include "signal/zuna_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/checked.h"
#include "signal/internal.h"
#include "zuna/fea.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/feasd.h"
#include "zuna/host.h"
#include "zuna/types.h"

// Turns a parsed header into the descriptive fields of a Signal: element count, record count,
// rate, band, times, element names and element types. read_zuna_hdr picks one of four readers by
// file type, and each returns 1 on success or 0 on failure. A reader sets dim before it asks for
// an estimated record count, and sets the count and rate before it derives an end time. Readers
// write into the Signal as they go, so a 0 return can leave it partly filled. The sampled-data
// readers may also add missing time items to the header itself.
int fea_sd_special = 0;

namespace sig::detail {

// Appends a node holding a copy of text. tail addresses the null link that ends the list and moves
// on to the new node's link, so appending needs no walk and an empty list is no special case. On
// failure the list and tail are unchanged, and the caller still owns the nodes already linked.
bool append_name(NameNode **&tail, const char *text)
{
    NameNode *n = static_cast<NameNode *>(std::calloc(1, sizeof(NameNode)));
    if (!n)
        return false;
    if (!(n->text = savestring(text))) {
        std::free(n);
        return false;
    }
    *tail = n;
    tail = &n->next;
    return true;
}

} // namespace sig::detail

namespace {

constexpr const char *kWho = "read_zuna_hdr";

// Returns true, after printing a message, when the item is absent or has another type. Callers
// must return 0 on true, because the later fetches cast the item's data to the type checked here.
bool missing_item(header *hd, const char *name, int type, const char *type_name)
{
    if (genhd_type(name, nullptr, hd) == type)
        return false;
    std::printf("%s: header item \"%s\" missing or not %s.\n", kWho, name, type_name);
    return true;
}

// The value of a CODED item that missing_item has found.
int coded_value(header *hd, const char *name)
{
    const int16_t *v = static_cast<const int16_t *>(get_genhd(name, hd));
    return v ? *v : 0;
}

// A rate of 0 would make every time infinite; such files are taken at one
// record per second, as "record_freq" 0 is for spectra and general FEA.
double nonzero_rate(double rate) { return rate == 0 ? 1.0 : rate; }

// Takes ownership of list and frees the one it replaces. Readers call it even after a failed
// append, so that a partial list belongs to the Signal and is not leaked.
void set_identifiers(Signal *s, NameNode *list)
{
    sig::detail::free_name_list(s->identifiers);
    s->identifiers = list;
}

// An ndrec of -1 stands for an unknown count and is replaced by an estimate from the file's
// length. The estimate divides by s->dim, so dim must be set before this call.
void set_file_size(Signal *s, int32_t ndrec)
{
    s->file_size = ndrec == -1 ? est_file_size(s) : ndrec;
    sig::detail::trace1("read_zuna_hdr: sig->file_size = %d.\n", s->file_size);
}

// The value of a one-value DOUBLE item, added with the Signal's value when
// the header lacks it.
void item_or_add(header *hd, const char *name, double *field)
{
    if (genhd_type(name, nullptr, hd) == UNDEF) {
        if (double *d = add_genhd_d(name, nullptr, 1, hd))
            *d = *field;
    }
}

// start_time and end_time of the sampled-data paths: from the items, each
// added when the header has none.
void sampled_times(Signal *s, header *hd)
{
    // start_time, file_size and a nonzero freq must be ready before the end_time default is
    // formed. With start 0.5, 8000 records and freq 8000, the default is 0.5 + 1 = 1.5.
    s->start_time = get_genhd_val("start_time", hd, 0.0);
    item_or_add(hd, "start_time", &s->start_time);
    s->end_time = get_genhd_val("end_time", hd, s->start_time + s->file_size / s->freq);
    item_or_add(hd, "end_time", &s->end_time);
}

int read_ft_sd(Signal *s, header *hd)
{
    MirelHeader *mh = s->header;
    NameNode *ids = nullptr, **tail = &ids;
    if (!sig::detail::append_name(tail, "samples")) {
        std::fprintf(stderr, "%s: can't allocate ident node.\n", kWho);
        return 0;
    }
    set_identifiers(s, ids);
    mh->e_scrsd = 1;
    if (get_sd_type(hd) == SHORT) {
        mh->e_short = 1;
        sig::detail::trace1("read_zuna_hdr: FT_SD is SHORT, setting e_short\n");
    }
    s->version = 1;
    s->dim = 1;
    s->file_size = hd->common.ndrec;
    sig::detail::trace1("read_zuna_hdr: sig->file_size = %d.\n", s->file_size);
    // A header with no sd part counts as rate 0. The band is taken from the raw rate and only freq
    // goes through nonzero_rate, so rate 0 gives band 0 and freq 1.
    double sf = hd->hd.sd ? hd->hd.sd->sf : 0.0;
    s->band = sf * 0.5;
    s->freq = nonzero_rate(sf);
    sig::detail::trace1("read_zuna_hdr: sig->freq = %g.\n", s->freq);
    s->type = P_SHORT;
    sampled_times(s, hd);
    return 1;
}

int read_fea_spec(Signal *s, header *hd)
{
    if (missing_item(hd, "freq_format", CODED, "CODED"))
        return 0;
    int format = coded_value(hd, "freq_format");
    // These codes are refused before the Signal is touched, so this failure leaves it as it was.
    switch (format) {
    case 1: std::printf("%s: freq_format SYM_CTR not supported.\n", kWho); return 0;
    case 3: std::printf("%s: freq_format ASYM_CTR not supported.\n", kWho); return 0;
    case 5: std::printf("%s: freq_format ARB_VAR not supported.\n", kWho); return 0;
    default: break;
    }
    if (missing_item(hd, "spec_type", CODED, "CODED"))
        return 0;
    if (coded_value(hd, "spec_type") != 2) {
        std::printf("%s: only spec_type SPTYP_DB supported in FEA_SPEC.\n", kWho);
        return 0;
    }
    s->version = 1;
    if (missing_item(hd, "num_freqs", LONG, "LONG"))
        return 0;
    int32_t n = get_genhd_val_l("num_freqs", hd, 0);
    if (n < 1 || n > sig::detail::kMaxSignalDim) {
        std::printf("%s: num_freqs %d out of range.\n", kWho, n);
        return 0;
    }
    s->dim = n;
    set_file_size(s, hd->common.ndrec);
    if (format == 2 || format == 4) {
        if (missing_item(hd, "sf", FLOAT, "FLOAT"))
            return 0;
        double sf = get_genhd_val("sf", hd, 0.0);
        // Format 2 covers 0 to sf/2 and format 4 covers -sf/2 to sf/2; band is the width of that
        // range. For sf 8000 that is low_freq 0 and band 4000, or low_freq -4000 and band 8000.
        s->band = format == 2 ? sf * 0.5 : sf;
        s->low_freq = format == 2 ? 0.0 : sf * -0.5;
        // These two formats are described by low_freq and band alone, so a list left from an
        // earlier header must go.
        std::free(s->spec_freqs);
        s->spec_freqs = nullptr;
    } else if (format == 6) {
        if (missing_item(hd, "freqs", FLOAT, "FLOAT"))
            return 0;
        int count = 0;
        // Fetches the element count, since the copy below reads n floats and a shorter item would
        // be read past its end.
        genhd_type("freqs", &count, hd);
        // count is the item's element count; one above INT_MAX reads negative.
        if (count >= 0 && count < n) {
            std::printf("%s: header item \"freqs\" holds %d values, fewer than num_freqs (%d).\n",
                        kWho, count, n);
            return 0;
        }
        const float *f = static_cast<const float *>(get_genhd("freqs", hd));
        double *copy = static_cast<double *>(zq::checked_calloc(static_cast<size_t>(n), sizeof(double)));
        if (!copy || !f) {
            std::free(copy);
            std::printf("%s: can't allocate space for freqs array.\n", kWho);
            return 0;
        }
        for (int i = 0; i < n; ++i)
            copy[i] = f[i];
        // The old array is released only once the new one is filled, so the failures above leave
        // the Signal's list intact. The array must come from the calloc family because it is
        // released with free.
        std::free(s->spec_freqs);
        s->spec_freqs = copy;
        s->low_freq = copy[0];
        // n is at least 1 here, so both ends exist. Frequencies 100, 200, 400 give low_freq 100
        // and band 300; a single frequency gives band 0.
        s->band = copy[n - 1] - copy[0];
    }
    s->freq = nonzero_rate(get_genhd_val("record_freq", hd, 1.0));
    s->type = 0x6001;
    s->start_time = get_genhd_val("start_time", hd, 0.0);
    // The end time is computed from the record count here; an end_time item in the header is not
    // consulted.
    s->end_time = s->start_time + s->file_size / s->freq;
    return 1;
}

// True when "samples" is the sole field, is not complex and is SHORT, or of another type with
// fea_sd_special set. Failing that, a nonzero "encoding" item still selects the sampled path. The
// caller must have checked that hd.fea is not null.
bool takes_sampled_path(header *hd)
{
    if (!is_field_complex(hd, "samples") && hd->hd.fea->field_count == 1 &&
        (fea_sd_special || get_fea_type("samples", hd) == SHORT))
        return true;
    return get_genhd_val_l("encoding", hd, 0) != 0;
}

int read_fea_sd(Signal *s, header *hd)
{
    MirelHeader *mh = s->header;
    int32_t c = get_fea_siz("samples", hd, nullptr, nullptr);
    if (c < 1 || c > sig::detail::kMaxSignalDim) {
        std::printf("%s: field \"samples\" of size %d cannot be read.\n", kWho, c);
        return 0;
    }
    if (c == 1) {
        mh->e_scrsd = 1;
        if (debug_level >= 1)
            std::fprintf(stderr, "read_zuna_hdr: 1-chan., non-complex, FEA_SD; setting e_scrsd flag\n");
    }
    if (get_fea_type("samples", hd) == SHORT) {
        mh->e_short = 1;
        if (debug_level >= 1)
            std::fprintf(stderr, "read_zuna_hdr: \"samples\" is SHORT, setting e_short\n");
    }
    NameNode *ids = nullptr, **tail = &ids;
    bool ok = true;
    if (mh->e_scrsd == 1) {
        ok = sig::detail::append_name(tail, "samples");
    } else {
        // The longest name, eight characters, ten digits, a bracket and the terminator, takes 20
        // bytes.
        char name[32];
        for (int i = 0; ok && i < c; ++i) {
            std::snprintf(name, sizeof name, "samples[%d]", i);
            ok = sig::detail::append_name(tail, name);
        }
    }
    // Done before ok is tested, so the names built before a failure are owned by the Signal.
    set_identifiers(s, ids);
    if (!ok) {
        std::fprintf(stderr, "%s: can't allocate ident node.\n", kWho);
        return 0;
    }
    s->version = 1;
    s->dim = c;
    set_file_size(s, hd->common.ndrec);
    double rate = get_genhd_val("record_freq", hd, 1.0);
    s->band = rate * 0.5;
    s->freq = nonzero_rate(rate);
    sig::detail::trace1("read_zuna_hdr: sig->freq = %g.\n", s->freq);
    // The reader delivers these records as 16-bit samples.
    s->type = P_SHORT;
    sampled_times(s, hd);
    return 1;
}

// Element kind and complexity of an FEA field type; false for a type that no
// Signal element can hold.
bool element_kind(int type, int *kind, bool *complex)
{
    *complex = is_type_complex(type) != 0;
    switch (type) {
    case DOUBLE: case DOUBLE_CPLX: *kind = 8; return true;
    case FLOAT: case FLOAT_CPLX: *kind = 7; return true;
    case LONG: case LONG_CPLX: *kind = 5; return true;
    case SHORT: case CODED: case SHORT_CPLX: *kind = 4; return true;
    case CHAR: case BYTE: case BYTE_CPLX: *kind = 1; return true;
    default: return false;
    }
}

// Values that the FEA fields of a readable type hold, complex ones counting
// twice: the element slots that naming the fields can fill.
int64_t field_values(const fea_header *f)
{
    // Summed in 64 bits so that large sizes in the header cannot overflow the total. Three FLOAT
    // values and two SHORT_CPLX values give 3 + 4 = 7.
    int64_t total = 0;
    for (int i = 0; i < f->field_count; ++i) {
        int kind;
        bool complex;
        if (element_kind(f->types[i], &kind, &complex) && f->sizes[i] > 0)
            total += int64_t{f->sizes[i]} * (complex ? 2 : 1);
    }
    return total;
}

// Appends the identifiers and element kinds of field i; 0 after a message.
int walk_field(const fea_header *f, int i, NameNode **&tail, int *types, int *next_type)
{
    int kind;
    bool complex;
    element_kind(f->types[i], &kind, &complex);
    int32_t size = f->sizes[i];
    // Without a ranks table a field counts as one-dimensional, and its size serves as its only
    // dimension. Rank 0 gives a name with no index, which fits only a size of 1.
    int rank = f->ranks ? f->ranks[i] : 1;
    const int32_t *dims = &f->sizes[i];
    if (f->dimens && rank != 1)
        dims = f->dimens[i];
    // A field of several dimensions must list them all.
    if (rank < 0 || (rank > 1 && (!f->dimens || !dims))) {
        std::printf("%s: field %s has inconsistent size and dimensions.\n", kWho, f->names[i]);
        return 0;
    }
    if (debug_level) {
        std::fprintf(stderr, "%s: size %d,  rank %d,\n\tdim  ", kWho, size, rank);
        for (int k = 0; k < rank; ++k)
            std::fprintf(stderr, "%d ", dims[k]);
        std::fprintf(stderr, "\n");
    }
    std::vector<int32_t> coord;
    try {
        coord.assign(static_cast<size_t>(rank), 0);
    } catch (const std::bad_alloc &) {
        std::printf("%s: can't allocate coordinate array.\n", kWho);
        return 0;
    }
    // Becomes true only if the coordinates wrap exactly at the last element. With size 6,
    // dimensions whose product is 4 wrap too early and those whose product is 8 never wrap; both
    // are refused, as is a field of size 0.
    bool wrapped = false;
    std::string text;
    for (int32_t e = 0; e < size; ++e) {
        text = f->names[i];
        char index[16];
        for (int k = 0; k < rank; ++k) {
            std::snprintf(index, sizeof index, "[%d]", coord[static_cast<size_t>(k)]);
            text += index;
        }
        // A complex element takes two names, real part first, and two type slots of the same kind,
        // which keeps names and types in step.
        bool ok = complex ? sig::detail::append_name(tail, (text + ".r").c_str()) &&
                                sig::detail::append_name(tail, (text + ".i").c_str())
                          : sig::detail::append_name(tail, text.c_str());
        if (!ok) {
            std::printf("%s: can't allocate ident node.\n", kWho);
            return 0;
        }
        types[(*next_type)++] = kind;
        if (complex)
            types[(*next_type)++] = kind;
        // Advance, the last coordinate fastest; wrapping past the first
        // means every element has been named.
        int k = rank - 1;
        // Resets each trailing coordinate that is at its limit and stops at the first that can
        // still grow. k becomes -1 when all were at their limit. For {2,3}, [0][2] becomes [1][0].
        while (k >= 0 && coord[static_cast<size_t>(k)] >= dims[k] - 1)
            coord[static_cast<size_t>(k--)] = 0;
        if (k >= 0) {
            ++coord[static_cast<size_t>(k)];
        } else if (e + 1 < size) {
            break;   // wrapped before the last element
        } else {
            wrapped = true;
        }
    }
    if (!wrapped) {
        std::printf("%s: field %s has inconsistent size and dimensions.\n", kWho, f->names[i]);
        return 0;
    }
    return 1;
}

int read_general_fea(Signal *s, header *hd)
{
    const fea_header *f = hd->hd.fea;
    s->version = 1;
    int dim = get_rec_len(hd);
    if (dim < 1 || dim > sig::detail::kMaxSignalDim) {
        std::printf("%s: record length %d cannot be read.\n", kWho, dim);
        return 0;
    }
    s->dim = dim;
    set_file_size(s, hd->common.ndrec);
    double rate = get_genhd_val("record_freq", hd, 1.0);
    s->band = rate * 0.5;
    s->freq = nonzero_rate(rate);
    s->start_time = get_genhd_val("start_time", hd, 0.0);
    // With a zero tag the end follows from count and rate. Otherwise the header's end_time is
    // used, and if it is absent the end is set one below the start, so start 0 gives end -1.
    if (hd->common.tag == 0)
        s->end_time = s->start_time + s->file_size / s->freq;
    else
        s->end_time = get_genhd_val("end_time", hd, s->start_time - 1);
    s->type = P_MIXED;
    int *types = static_cast<int *>(zq::checked_calloc(static_cast<size_t>(dim), sizeof(int)));
    if (!types) {
        std::printf("%s: can't allocate space for type array.\n", kWho);
        return 0;
    }
    std::free(s->types);
    s->types = types;
    // Every value needs its own element slot; slots beyond the fields keep
    // kind 0 and have no name.
    int64_t values = field_values(f);
    // This bound is what keeps walk_field's writes inside types, which has dim slots.
    if (values > dim) {
        std::printf("%s: the fields hold %lld values, the record length is %d.\n", kWho,
                    static_cast<long long>(values), dim);
        return 0;
    }
    NameNode *ids = nullptr, **tail = &ids;
    int next_type = 0;
    int ok = 1;
    for (int i = 0; ok && i < f->field_count; ++i) {
        int kind;
        bool complex;
        if (!element_kind(f->types[i], &kind, &complex)) {
            std::printf("%s: unrecognized ZUNA data type.\n", kWho);
            ok = 0;
            break;
        }
        ok = walk_field(f, i, tail, types, &next_type);
    }
    // Runs on failure too, so names from the fields already walked replace the old list and are
    // freed with the Signal's later one.
    set_identifiers(s, ids);
    return ok;
}

} // namespace

// Returns 1 on success and 0 on failure, silently for null arguments. The file type is tested
// together with its header part, so the FEA readers can use hd.fea without checking it.
int read_zuna_hdr(Signal *s, header *hd)
{
    if (!s || !hd || !s->header)
        return 0;
    int type = hd->common.type;
    if (type == FT_SD && hd->hd.sd)
        return read_ft_sd(s, hd);
    if (type == FT_FEA && hd->hd.fea) {
        switch (hd->hd.fea->fea_type) {
        case FEA_SPEC: return read_fea_spec(s, hd);
        case FEA_SD: return takes_sampled_path(hd) ? read_fea_sd(s, hd) : read_general_fea(s, hd);
        default: return read_general_fea(s, hd);
        }
    }
    std::printf("The only ZUNA files supported so far are %s, %s, and %s.\n", "sampled-data",
                "FEA_SPEC", "general FEA files");
    return 0;
}

// Estimates records as the bytes after bytes_skip divided by dim, counting one byte per element,
// so wider elements make the result too high. For 1000 bytes, 200 skipped and dim 4, it gives 200.
// Returns 0 when no file can be opened, and the largest 32-bit int when the descriptor cannot
// seek, as with a pipe.
int est_file_size(Signal *s)
{
    if (!s)
        return 0;
    int fd = s->file;
    bool opened = false;
    // A Signal without an open descriptor is opened by name just for the measurement; opened
    // records that, so a descriptor owned by the Signal is not closed below.
    if (fd < 0 && s->name) {
        fd = ::open(s->name, O_RDONLY);
        opened = fd >= 0;
    }
    if (fd < 0)
        return 0;
    int64_t n = 2147483647;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0) {
        off_t end = lseek(fd, 0, SEEK_END);
        // Puts the offset back, because the descriptor may be the one the Signal's data is read
        // from.
        lseek(fd, at, SEEK_SET);
        n = end < 0 ? 0 : static_cast<int64_t>(end) - s->bytes_skip;
        if (n < 0)
            n = 0;
        if (s->dim > 1)
            n /= s->dim;
        if (n > 2147483647)
            n = 2147483647;
    }
    if (opened)
        ::close(fd);
    return static_cast<int>(n);
}
