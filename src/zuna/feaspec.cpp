// FEA_SPEC records: header items and fields, the record view, and the
// conversion between float spectral values and dB values packed in bytes.
#include "zuna/feaspec.h"

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/genhd.h"
#include "zuna/types.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Describes spectral FEA files through header items and record fields, and gives callers a view of
// one record whose pointers lead either into the record or to arrays the view owns.
// init_feaspec_hd prepares the header and allo_feaspec_rec builds a view from it. get_feaspec_rec
// and put_feaspec_rec then move one record at a time, converting the real values when the view and
// the file hold them in different forms. The same header must go with a view from allocation to
// release, because types, counts and ownership are looked up in it again on each call.
const char *standard_fields[] = {"tag", "tot_power", "re_spec_val", "im_spec_val",
                                 "n_frqs", "frqs", "frame_len", nullptr};

namespace {

const char *contin_codes[] = {"NO", "YES", nullptr};

// The type test comes first so that the FEA part is looked at only in a FEA header, and the null
// test comes before fea_type is read through it.
bool is_feaspec(header *hd)
{
    return hd->common.type == FT_FEA && hd->hd.fea && hd->hd.fea->fea_type == FEA_SPEC;
}

bool has_item(const char *name, header *hd) { return get_genhd(name, hd) != nullptr; }

// The first value of a CODED or numeric item, 0 when absent.
int item_value(const char *name, header *hd)
{
    int size = 0;
    // CODED values have to be read straight from the item's int16_t storage, since the numeric
    // getter has no case for that type and would return its default. An absent item reports UNDEF
    // and so reaches the getter, which yields 0.
    if (genhd_type(name, &size, hd) == CODED)
        return *static_cast<const int16_t *>(get_genhd(name, hd));
    return static_cast<int>(get_genhd_val_l(name, hd, 0));
}

// The number of spectral values a view handles: "num_freqs", but never more
// than the record's n-valued fields hold (the count comes from the file).
int32_t view_count(header *hd)
{
    // Every FEA_SPEC record holds "re_spec_val"; without it nothing bounds
    // the count, so the view holds no values.
    if (get_fea_type("re_spec_val", hd) == UNDEF)
        return 0;
    // A missing count gives 0, and a negative one is raised to 0, so callers can use the result as
    // an array size.
    int32_t n = get_genhd_val_l("num_freqs", hd, 0);
    if (n < 0)
        n = 0;
    // The smallest field wins: "num_freqs" of 100 with a "re_spec_val" of 64 values gives 64.
    // Absent fields are skipped because allo_feaspec_rec makes arrays of the resulting length for
    // them.
    for (const char *field : {"re_spec_val", "im_spec_val", "frqs"}) {
        if (get_fea_type(field, hd) == UNDEF)
            continue;
        int32_t size = get_fea_siz(field, hd, nullptr, nullptr);
        if (size < n)
            n = size;
    }
    return n;
}

// dB value to its byte: integer part of v + 64.5, clipped to 0..127.
int8_t db_to_byte(float v, int *clipped)
{
    // The 64 moves the dB range onto the byte range and the extra 0.5 makes the truncating cast
    // round. For example -10.2 becomes 54.3 and is stored as 54, which byte_to_db turns back into
    // -10.
    double sum = static_cast<double>(v) + 64.5;
    // NaN compares false with everything, so without this test it would pass both range checks and
    // reach the integer cast, whose result is then undefined.
    if (std::isnan(sum)) {
        ++*clipped;
        return 0;
    }
    // The limit is 128 and not 127 because the cast drops the fraction: 127.9 still fits as 127. A
    // value of 63.5 dB gives exactly 128.0 and is the first one counted as clipped at the top.
    if (sum >= 128.0) {
        ++*clipped;
        return 127;
    }
    if (sum < 0.0) {
        ++*clipped;
        return 0;
    }
    return static_cast<int8_t>(sum);
}

// Undoes the offset of db_to_byte, so bytes 0 to 127 give -64 to 63 dB in whole steps.
float byte_to_db(int8_t b) { return static_cast<float>(b - 64); }

// Gives the view a zeroed array of its own, which free_feaspec_rec later releases. Callers pass 1
// or a result of view_count, which is never negative, so the cast to size_t cannot wrap.
void *own_array(int32_t n, size_t size, const char *what)
{
    void *p = zq::checked_calloc(static_cast<size_t>(n), size);
    qrv_assert(p != nullptr, what);
    return p;
}

// Computes evenly spaced frequencies from a step d and a start f. With s = 8000 and n = 4, SYM_CTR
// gives 500, 1500, 2500, 3500 and ASYM_CTR gives -3000, -1000, 1000, 3000. The edge formats put
// the first and last values on the ends of the range, 0 to 4000 or -4000 to 4000, and hence divide
// by n - 1. Any other format leaves the array as it was.
void fill_grid(float *frqs, int32_t n, int freq_format, double s)
{
    double d = 0, f = 0;
    switch (freq_format) {
    case SPFMT_SYM_CTR: d = s / (2.0 * n); f = d / 2; break;
    case SPFMT_SYM_EDGE: d = s / (2.0 * (n - 1)); f = 0; break;
    case SPFMT_ASYM_CTR: d = s / n; f = (d - s) / 2; break;
    case SPFMT_ASYM_EDGE: d = s / (n - 1); f = -s / 2; break;
    default: return;
    }
    // The running value is kept in double and narrowed only when stored, so the rounding to float
    // does not add up along the grid.
    for (int32_t i = 0; i < n; ++i, f += d)
        frqs[i] = static_cast<float>(f);
}

// Names the header item whose value called for the absent field: "freq_format" for "frqs",
// otherwise "frame_meth". It ends the process, so callers need no path for its return.
[[noreturn]] void missing_field(const char *what)
{
    std::fprintf(stderr, "%s: %s field required by %s but not present.\n", "allo_feaspec_rec",
                 what, std::strcmp(what, "frqs") == 0 ? "freq_format" : "frame_meth");
    std::exit(1);
}

// Whether the view's real values are the record's field itself.
bool direct_view(const feaspec *s, int file_type)
{
    // These are the two pairings in which allo_feaspec_rec points the view into the record, so
    // reading or writing the record already moves the view's values and nothing has to be
    // converted.
    return (s->re_spec_val_b && file_type == BYTE) || (s->re_spec_val && file_type == FLOAT);
}

// The record's "re_spec_val" when it holds the form that a converting view
// converts from and to (floats for a byte view, bytes for a float view);
// null for a field of any other type, whose values would not fit the loop.
void *convertible_field(feaspec *s, header *hd, int file_type)
{
    // A byte view needs a float field and a float view needs a byte field, where CHAR counts as
    // bytes too. An absent field has type UNDEF, matches neither and gives null.
    const bool fits = s->re_spec_val_b ? file_type == FLOAT : file_type == BYTE || file_type == CHAR;
    return fits ? get_fea_ptr(s->fea_rec, "re_spec_val", hd) : nullptr;
}

// Tells borrowed storage from owned: an address equal to that of the record's field belongs to the
// record. The type is checked first, so for a field the header lacks the answer is false without
// asking for its address.
template <typename T>
bool points_at_field(const T *p, fea_data *rec, const char *name, header *hd)
{
    return get_fea_type(name, hd) != UNDEF &&
           static_cast<const void *>(p) == get_fea_ptr(rec, name, hd);
}

} // namespace

// Adds the header items first and the record fields after them, each only where the chosen formats
// call for it. Bad arguments go to qrv_assert, while a field that cannot be added makes it return
// 1, with the items and fields added so far left in the header.
int init_feaspec_hd(header *hd, int tot_power_def, int freq_format, int spec_type, int16_t contin,
                    int32_t num_freqs, int frame_meth, const float *freqs, double sf,
                    int32_t frmlen, int re_spec_format)
{
    qrv_assert(hd != nullptr, "init_feaspec_hd: hd is NULL");
    qrv_assert(hd->common.type == FT_FEA, "init_feaspec_hd: file not FEA");
    if (spec_type == SPTYP_DB)
        qrv_assert(re_spec_format == BYTE || re_spec_format == FLOAT,
                   "init_feaspec_hd: re_spec_format not BYTE or FLOAT");

    *add_genhd_e("freq_format", nullptr, 1, spfmt_names, hd) = static_cast<int16_t>(freq_format);
    *add_genhd_e("spec_type", nullptr, 1, sptyp_names, hd) = static_cast<int16_t>(spec_type);
    *add_genhd_e("contin", nullptr, 1, contin_codes, hd) = contin;
    *add_genhd_l("num_freqs", nullptr, 1, hd) = num_freqs;
    *add_genhd_e("frame_meth", nullptr, 1, spfrm_names, hd) = static_cast<int16_t>(frame_meth);

    // The frequencies are copied into the item's storage, so the caller keeps its array, which
    // must hold at least num_freqs values. The count has to be 1 or more here, since add_genhd_f
    // asserts that.
    if (freq_format == SPFMT_ARB_FIXED) {
        qrv_assert(freqs != nullptr, "init_feaspec_hd: vector of freqs is NULL");
        float *item = add_genhd_f("freqs", nullptr, num_freqs, hd);
        std::memcpy(item, freqs, sizeof(float) * static_cast<size_t>(num_freqs));
    }
    // The range test relies on the four grid codes being consecutive, 1 to 4. allo_feaspec_rec
    // computes their frequencies from "sf" and insists on finding it.
    if (freq_format >= SPFMT_SYM_CTR && freq_format <= SPFMT_ASYM_EDGE)
        *add_genhd_f("sf", nullptr, 1, hd) = static_cast<float>(sf);
    if (frame_meth == SPFRM_FIXED)
        *add_genhd_l("frmlen", nullptr, 1, hd) = frmlen;

    if (tot_power_def && add_fea_fld("tot_power", 1, 0, nullptr, FLOAT, nullptr, hd) == -1)
        return 1;
    // Bytes are used only for dB spectra. Power, real and complex spectra are stored as floats
    // whatever re_spec_format says.
    int re_type = (spec_type == SPTYP_DB && re_spec_format != FLOAT) ? BYTE : FLOAT;
    if (add_fea_fld("re_spec_val", num_freqs, 1, nullptr, static_cast<int16_t>(re_type), nullptr,
                    hd) == -1)
        return 1;
    if (spec_type == SPTYP_CPLX &&
        add_fea_fld("im_spec_val", num_freqs, 1, nullptr, FLOAT, nullptr, hd) == -1)
        return 1;
    // Variable frequencies need both fields: "frqs" has room for num_freqs values, and "n_frqs"
    // tells how many of them a given record uses.
    if (freq_format == SPFMT_ARB_VAR &&
        (add_fea_fld("n_frqs", 1, 0, nullptr, LONG, nullptr, hd) == -1 ||
         add_fea_fld("frqs", num_freqs, 1, nullptr, FLOAT, nullptr, hd) == -1))
        return 1;
    if (frame_meth == SPFRM_VARIABLE &&
        add_fea_fld("frame_len", 1, 0, nullptr, LONG, nullptr, hd) == -1)
        return 1;

    // Set last, so that a new header whose setup stopped halfway does not yet pass is_feaspec.
    hd->hd.fea->fea_type = FEA_SPEC;
    return 0;
}

// Builds a view for hd, pointing into a new FEA record where a field exists in the wanted form and
// to owned arrays elsewhere. Failures go to qrv_assert or end the process, so null is not used as
// an error result. Release the view with free_feaspec_rec and the same header.
feaspec *allo_feaspec_rec(header *hd, int re_spec_format)
{
    qrv_assert(hd != nullptr, "allo_feaspec_rec: hd is NULL");
    qrv_assert(is_feaspec(hd), "allo_feaspec_rec: file not FEA or not FEA_SPEC");
    // The SPTYP codes start at 1, so a value of 0 is treated like a missing item.
    qrv_assert(has_item("spec_type", hd) && item_value("spec_type", hd) != 0,
               "allo_feaspec_rec: missing header item spec_type");
    // Only dB spectra have a byte form, so for the other types the requested format is replaced by
    // FLOAT instead of being checked.
    if (item_value("spec_type", hd) == SPTYP_DB)
        qrv_assert(re_spec_format == BYTE || re_spec_format == FLOAT,
                   "allo_feaspec_rec: re_spec_format not BYTE or FLOAT");
    else
        re_spec_format = FLOAT;

    auto *s = static_cast<feaspec *>(std::calloc(1, sizeof(feaspec)));
    qrv_assert(s != nullptr, "allo_feaspec_rec: calloc failed on spec_rec");
    s->fea_rec = allo_fea_rec(hd);
    if (hd->common.tag)
        s->tag = &s->fea_rec->tag;

    qrv_assert(has_item("num_freqs", hd), "allo_feaspec_rec: num_freqs undefined.");
    int32_t n = view_count(hd);

    // Exactly one of the two real-value pointers gets set, and the rest of the code tells the
    // view's form by which one is not null. If a file holds bytes and floats were asked for, the
    // view gets n floats of its own, which get_feaspec_rec fills and put_feaspec_rec converts
    // back.
    int re_type = get_fea_type("re_spec_val", hd);
    if (re_spec_format == FLOAT && re_type == FLOAT)
        s->re_spec_val = static_cast<float *>(get_fea_ptr(s->fea_rec, "re_spec_val", hd));
    else if (re_spec_format == BYTE && re_type == BYTE)
        s->re_spec_val_b = static_cast<int8_t *>(get_fea_ptr(s->fea_rec, "re_spec_val", hd));
    else if (re_spec_format == BYTE)
        s->re_spec_val_b = static_cast<int8_t *>(
            own_array(n, 1, "allo_feaspec_rec: malloc failed on re_spec_val_b."));
    else
        s->re_spec_val = static_cast<float *>(
            own_array(n, sizeof(float), "allo_feaspec_rec: malloc failed on re_spec_val."));

    // The code below takes a null from these lookups to mean that the field is absent. tot_power
    // gets no substitute, so users of the view must test it before reading.
    s->tot_power = static_cast<float *>(get_fea_ptr(s->fea_rec, "tot_power", hd));
    s->im_spec_val = static_cast<float *>(get_fea_ptr(s->fea_rec, "im_spec_val", hd));
    s->n_frqs = static_cast<int32_t *>(get_fea_ptr(s->fea_rec, "n_frqs", hd));
    s->frqs = static_cast<float *>(get_fea_ptr(s->fea_rec, "frqs", hd));
    s->frame_len = static_cast<int32_t *>(get_fea_ptr(s->fea_rec, "frame_len", hd));

    // The substitute is zeroed and nothing here fills it, so a spectrum without an imaginary field
    // starts with imaginary parts of 0.
    if (!s->im_spec_val)
        s->im_spec_val = static_cast<float *>(
            own_array(n, sizeof(float), "allo_feaspec_rec: malloc failed on im_spec_val."));

    // Without the field, the frequencies come from the header once, at allocation, and reading
    // records does not change them. The count is replaced together with the array so that the two
    // agree.
    if (!s->frqs) {
        qrv_assert(has_item("freq_format", hd), "allo_feaspec_rec: freq_format undefined.");
        s->n_frqs = static_cast<int32_t *>(
            own_array(1, sizeof(int32_t), "allo_feaspec_rec: malloc failed on n_frqs."));
        *s->n_frqs = n;
        s->frqs = static_cast<float *>(
            own_array(n, sizeof(float), "allo_feaspec_rec: malloc failed on frqs."));
        int format = item_value("freq_format", hd);
        if (format >= SPFMT_SYM_CTR && format <= SPFMT_ASYM_EDGE) {
            qrv_assert(has_item("sf", hd), "allo_feaspec_rec: sf undefined.");
            fill_grid(s->frqs, n, format, get_genhd_val("sf", hd, 0.0));
        } else if (format == SPFMT_ARB_VAR) {
            missing_field("frqs");
        } else if (format == SPFMT_ARB_FIXED) {
            qrv_assert(has_item("freqs", hd), "allo_feaspec_rec: header item freqs undefined.");
            int size = 0;
            genhd_type("freqs", &size, hd);
            // Bounded by both lengths, because the item may hold fewer values than the view. With
            // n = 10 and 8 values in the item, the last two frequencies keep the 0 from
            // allocation.
            for (int32_t i = 0; i < n && i < size; ++i)
                s->frqs[i] = static_cast<float>(get_genhd_val_array("freqs", i, hd, 0.0));
        }
    }

    // A fixed length is copied from the header into owned storage. With SPFRM_NONE the pointer
    // stays null, so it must be tested before use.
    if (!s->frame_len) {
        qrv_assert(has_item("frame_meth", hd), "allo_feaspec_rec: frame_meth undefined.");
        int meth = item_value("frame_meth", hd);
        if (meth == SPFRM_FIXED) {
            qrv_assert(has_item("frmlen", hd), "allo_feaspec_rec: frmlen undefined.");
            s->frame_len = static_cast<int32_t *>(
                own_array(1, sizeof(int32_t), "allo_feaspec_rec: malloc failed on frame_len."));
            *s->frame_len = get_genhd_val_l("frmlen", hd, 0);
        } else if (meth == SPFRM_VARIABLE) {
            missing_field("frame_len");
        }
    }
    return s;
}

// Reads the next record into the view. Returns -1 when the record cannot be read, otherwise the
// number of values clipped on the way to bytes, which is 0 when nothing was converted or when
// bytes became floats.
int get_feaspec_rec(feaspec *spec_rec, header *hd, FILE *fp)
{
    qrv_assert(hd != nullptr, "get_feaspec_rec: hd is NULL");
    qrv_assert(spec_rec != nullptr, "get_feaspec_rec: spec_rec is NULL");
    qrv_assert(fp != nullptr, "get_feaspec_rec: file is NULL");
    qrv_assert(is_feaspec(hd), "get_feaspec_rec: file not FEA or not FEA_SPEC");

    int t = get_fea_type("re_spec_val", hd);
    if (direct_view(spec_rec, t))
        return get_fea_rec(spec_rec->fea_rec, hd, fp) == -1 ? -1 : 0;

    qrv_assert(has_item("num_freqs", hd), "get_feaspec_rec: num_freqs undefined");
    int32_t n = view_count(hd);
    // The read has to come before the conversion, which takes its input from the record's field
    // and writes to the view's own array.
    if (get_fea_rec(spec_rec->fea_rec, hd, fp) == -1)
        return -1;
    int clipped = 0;
    void *field = convertible_field(spec_rec, hd, t);
    if (!field)
        return 0;
    if (spec_rec->re_spec_val_b) {
        const float *in = static_cast<const float *>(field);
        for (int32_t i = 0; i < n; ++i)
            spec_rec->re_spec_val_b[i] = db_to_byte(in[i], &clipped);
    } else {
        const int8_t *in = static_cast<const int8_t *>(field);
        for (int32_t i = 0; i < n; ++i)
            spec_rec->re_spec_val[i] = byte_to_db(in[i]);
    }
    return clipped;
}

// Writes the view's record, the reverse of get_feaspec_rec. Returns how many values were clipped
// in a float-to-byte conversion, and 0 in the other cases.
int put_feaspec_rec(feaspec *spec_rec, header *hd, FILE *fp)
{
    int t = get_fea_type("re_spec_val", hd);
    qrv_assert(spec_rec != nullptr, "put_feaspec_rec: spec_rec is NULL");
    qrv_assert(fp != nullptr, "put_feaspec_rec: file is NULL");
    qrv_assert(is_feaspec(hd), "put_feaspec_rec: file not FEA or not FEA_SPEC");

    if (direct_view(spec_rec, t)) {
        put_fea_rec(spec_rec->fea_rec, hd, fp);
        return 0;
    }
    qrv_assert(has_item("num_freqs", hd), "put_feaspec_rec: num_freqs undefined");
    int32_t n = view_count(hd);
    int clipped = 0;
    // The converted values go into the record's own field, so this must be done before the record
    // is written. If the field has a type that cannot be converted, it keeps its present contents
    // and the record is still written.
    if (void *field = convertible_field(spec_rec, hd, t)) {
        if (spec_rec->re_spec_val_b) {
            float *out = static_cast<float *>(field);
            for (int32_t i = 0; i < n; ++i)
                out[i] = byte_to_db(spec_rec->re_spec_val_b[i]);
        } else {
            int8_t *out = static_cast<int8_t *>(field);
            for (int32_t i = 0; i < n; ++i)
                out[i] = db_to_byte(spec_rec->re_spec_val[i], &clipped);
        }
    }
    put_fea_rec(spec_rec->fea_rec, hd, fp);
    return clipped;
}

void print_feaspec_rec(feaspec *spec_rec, header *hd, FILE *fp)
{
    qrv_assert(hd != nullptr, "print_feaspec_rec: hd is NULL");
    qrv_assert(spec_rec != nullptr, "print_feaspec_rec: p is NULL");
    qrv_assert(fp != nullptr, "print_feaspec_rec: file is NULL");
    qrv_assert(is_feaspec(hd), "print_feaspec_rec: file not FEA_SPEC");
    // The default of -1 makes a missing item fail the check below. NaN needs its own test because
    // it is not less than 0.
    double nf = get_genhd_val("num_freqs", hd, -1.0);
    qrv_assert(!(nf < 0) && !std::isnan(nf), "print_feaspec_rec: num_freqs < 0 or missing");

    const char *sep = "";
    if (hd->common.tag == 1) {
        std::fprintf(fp, "tag: %ld", static_cast<long>(spec_rec->fea_rec->tag));
        sep = ", ";
    }
    if (spec_rec->tot_power) {
        std::fprintf(fp, "%stot_power: %g", sep, static_cast<double>(*spec_rec->tot_power));
        sep = ", ";
    }
    if (spec_rec->frame_len)
        std::fprintf(fp, "%sframe_len: %d", sep, *spec_rec->frame_len);
    std::fprintf(fp, "\n");

    // The extra field names are built for this call only and released right after printing. The
    // standard fields are left out since they are printed separately.
    char **extras = get_feaspec_xfields(hd);
    print_fea_recf(spec_rec->fea_rec, hd, fp, extras);
    free_feaspec_xfields(extras);

    qrv_assert(has_item("freq_format", hd), "print_feaspec_rec: freq_format undefined.");
    qrv_assert(has_item("num_freqs", hd), "print_feaspec_rec: num_freqs undefined.");
    qrv_assert(has_item("spec_type", hd), "print_feaspec_rec: spec_type undefined.");
    int32_t n = view_count(hd);
    int32_t c = n;
    // With variable frequencies only the entries used by this record are printed. Its count comes
    // from the record, so it is held to 0..n: with n = 64, a count of 20 prints 20 rows and a
    // count of 80 prints 64.
    if (item_value("freq_format", hd) == SPFMT_ARB_VAR && spec_rec->n_frqs) {
        c = *spec_rec->n_frqs;
        if (c > n)
            c = n;
        if (c < 0)
            c = 0;
    }
    bool cplx = item_value("spec_type", hd) == SPTYP_CPLX;
    std::fprintf(fp, "freq\t\tre_spec_val\tim_spec_val\n");
    for (int32_t i = 0; i < c; ++i) {
        std::fprintf(fp, "%e", static_cast<double>(spec_rec->frqs[i]));
        // A byte view prints the stored byte itself, without the 64 taken off, so 54 stands for
        // -10 dB.
        if (spec_rec->re_spec_val)
            std::fprintf(fp, "\t%e", static_cast<double>(spec_rec->re_spec_val[i]));
        else
            std::fprintf(fp, "\t%d", spec_rec->re_spec_val_b[i]);
        if (cplx)
            std::fprintf(fp, "\t%e", static_cast<double>(spec_rec->im_spec_val[i]));
        std::fprintf(fp, "\n");
    }
    std::fprintf(fp, "\n");
}

// Returns copies of the names of the fields outside standard_fields, in header order and ended by
// a null. The caller releases the list with free_feaspec_xfields.
char **get_feaspec_xfields(header *hd)
{
    qrv_assert(hd != nullptr, "get_feaspec_xfields: hd is NULL");
    qrv_assert(is_feaspec(hd), "get_feaspec_xfields: hd is not FEA or not FEA_SPEC");
    const fea_header *fea = hd->hd.fea;
    // One entry more than there are fields, all zeroed, so the list ends in a null even if every
    // field is an extra.
    auto **list = static_cast<char **>(zq::checked_calloc(fea->field_count + 1u, sizeof(char *)));
    qrv_assert(list != nullptr, "get_feaspec_xfields: calloc failed");
    int k = 0;
    for (unsigned i = 0; i < fea->field_count; ++i) {
        if (lin_search2(standard_fields, fea->names[i]) != -1)
            continue;
        list[k] = savestring(fea->names[i]);
        qrv_assert(list[k] != nullptr, "get_feaspec_xfields: savestring failed");
        ++k;
    }
    return list;
}

void free_feaspec_xfields(char **list)
{
    if (!list)
        return;
    // The loop stops at the null entry, so the list must be terminated as get_feaspec_xfields
    // leaves it.
    for (char **p = list; *p; ++p)
        std::free(*p);
    std::free(list);
}

// Frees just those arrays that do not lie in the record, found by comparing addresses through hd.
// tag and tot_power are not looked at, because allo_feaspec_rec only ever points them into the
// record. A null view is accepted.
void free_feaspec_rec(feaspec *s, header *hd)
{
    if (!s)
        return;
    fea_data *rec = s->fea_rec;
    if (s->re_spec_val && !points_at_field(s->re_spec_val, rec, "re_spec_val", hd))
        std::free(s->re_spec_val);
    if (s->re_spec_val_b && !points_at_field(s->re_spec_val_b, rec, "re_spec_val", hd))
        std::free(s->re_spec_val_b);
    if (s->im_spec_val && !points_at_field(s->im_spec_val, rec, "im_spec_val", hd))
        std::free(s->im_spec_val);
    if (s->frqs && !points_at_field(s->frqs, rec, "frqs", hd))
        std::free(s->frqs);
    if (s->n_frqs && !points_at_field(s->n_frqs, rec, "n_frqs", hd))
        std::free(s->n_frqs);
    if (s->frame_len && !points_at_field(s->frame_len, rec, "frame_len", hd))
        std::free(s->frame_len);
    // The record goes after all the comparisons above, since they look up field addresses in it.
    free_fea_rec(rec);
    std::free(s);
}
