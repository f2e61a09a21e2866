// The Kaveril bridge: a Kaveril header becomes a ZUNA FEA header, and the
// file's records are read with the Kaveril library into ZUNA FEA records
// and sampled-data buffers.
#include "bridges/kaveril_bridge.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kaveril/kaveril.h"
#include "zuna/convert.h"
#include "zuna/fea.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/types.h"

// Turns a Kaveril field list into an FEA header and keeps the Kaveril side in a kaveril_hd,
// registered under an integer id that the header carries as its kaveril_hd_ptr item.
// kaveril_to_fea builds both, the read functions take the kaveril_hd, and kaveril_release takes it
// down. Records are read by pointing field specs at the caller's memory before ReadRecord. Those
// bindings persist between calls, so code that reads elsewhere or frees the specs has to unbind
// them first.
int KaverilPrefixSize = 8;

namespace {

constexpr int kPreambleSize = 48;

// Problems of the bridge operations, through the Kaveril message channel.
void say(const char *text)
{
    if (DebugMsgLevel >= 1 && DebugMsgFunc)
        DebugMsgFunc(text);
}

// Notes on what the conversion cannot carry over.
__attribute__((format(printf, 1, 2))) void note(const char *fmt, ...)
{
    // Unlike say, this writes straight to stderr and needs no message function, so notes appear
    // even when DebugMsgFunc is unset.
    if (DebugMsgLevel == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

bool named(const FieldSpec *s, const char *name) { return s->name && std::strcmp(s->name, name) == 0; }

// Items that hold registry ids: a file must never supply one.
bool reserved_name(const char *name)
{
    // get_kaveril_hdr turns the value of such an item into a pointer, so a number taken from a
    // file could name an object that belongs to another header.
    return std::strcmp(name, "kaveril_hd_ptr") == 0 || std::strcmp(name, "sphere_hd_ptr") == 0 ||
           std::strcmp(name, "foreign_hd_ptr") == 0;
}

// What add_fea_fld accepts as a field name.
bool legal_fea_name(const char *name)
{
    auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    // An empty name fails here too, since its terminating NUL is neither a letter nor an
    // underscore.
    if (!start(*name))
        return false;
    for (const char *p = name + 1; *p; p++)
        if (!start(*p) && !(*p >= '0' && *p <= '9'))
            return false;
    return true;
}

// Copies n values into malloc storage that the receiver owns. When memory runs out it throws, and
// convert_list catches that and drops the half-built header.
template <typename T>
T *copy_of(const void *data, size_t n)
{
    T *p = static_cast<T *>(std::malloc(n * sizeof(T)));
    if (!p)
        throw std::bad_alloc();
    std::memcpy(p, data, n * sizeof(T));
    return p;
}

} // namespace

// Maps between two sets of constants that share names but are separate enumerations. Signed char
// becomes BYTE, while plain and unsigned char both become CHAR. Any type without a counterpart
// gives UNDEF, which makes take_required leave the field out.
int NolvuTypeToZuna(int type)
{
    switch (type) {
    case kaveril::DOUBLE: return DOUBLE;
    case kaveril::FLOAT: return FLOAT;
    case kaveril::LONG: return LONG;
    case kaveril::SHORT: return SHORT;
    case kaveril::SCHAR: return BYTE;
    case kaveril::UCHAR: case kaveril::CHAR: return CHAR;
    case kaveril::DOUBLE_COMPLEX: return DOUBLE_CPLX;
    case kaveril::FLOAT_COMPLEX: return FLOAT_CPLX;
    case kaveril::LONG_COMPLEX: return LONG_CPLX;
    case kaveril::SHORT_COMPLEX: return SHORT_CPLX;
    case kaveril::SCHAR_COMPLEX: return BYTE_CPLX;
    default: return UNDEF;
    }
}

namespace {

// A field named Tag that fails one of these tests is noted and then converted like any other
// field, so a REQUIRED Tag of type SHORT can end up as an ordinary FEA field.
bool FieldIsTag(const FieldSpec *s)
{
    if (!named(s, "Tag"))
        return false;
    if (s->occurrence != kaveril::REQUIRED)
        note("FieldIsTag: non-REQUIRED field named \"%s\".\n", s->name);
    else if (s->type != kaveril::LONG)
        note("FieldIsTag: type of field named \"%s\" not LONG.\n", s->name);
    else if (s->rank != 0)
        note("FieldIsTag: rank of field named \"%s\" not 0.\n", s->name);
    else
        return true;
    return false;
}

// The type and data tests let convert_list read the value through an int16_t pointer. A field that
// fails them is treated as an ordinary one.
bool FieldIsFeaSubtype(const FieldSpec *s)
{
    if (!named(s, "FeaSubtype"))
        return false;
    if (s->occurrence != kaveril::GLOBAL)
        note("FieldIsFeaSubtype: non-GLOBAL field named \"%s\".\n", s->name);
    else if (s->type != kaveril::SHORT)
        note("FieldIsFeaSubtype: type of field named \"%s\" not SHORT.\n", s->name);
    else if (s->rank != 0)
        note("FieldIsFeaSubtype: rank of field named \"%s\" not 0.\n", s->name);
    else if (!s->data)
        note("FieldIsFeaSubtype: field named \"%s\" has NULL data pointer.\n", s->name);
    else
        return true;
    return false;
}

// Row i of a CHAR matrix up to its first NUL, for every row: the code names.
char **StrArrayFromRect(const FieldSpec *sub)
{
    const int32_t rows = sub->dim[0], cols = sub->dim[1];
    // The extra zeroed slot ends the list, and the zeroed rest keeps it terminated while rows are
    // being added, so free_strlist can take a partly filled list.
    char **names = static_cast<char **>(std::calloc(size_t(rows) + 1, sizeof(char *)));
    if (!names)
        throw std::bad_alloc();
    const char *data = static_cast<const char *>(sub->data);
    for (int32_t i = 0; i < rows; i++) {
        const char *row = data + size_t(i) * size_t(cols);
        // A row that fills its full width has no NUL, hence the bound. With 4 columns, the rows
        // "ab" padded by two NULs and "cdef" give names of 2 and 4 characters.
        const size_t n = strnlen(row, size_t(cols));
        names[i] = static_cast<char *>(std::malloc(n + 1));
        if (!names[i]) {
            free_strlist(names);
            throw std::bad_alloc();
        }
        std::memcpy(names[i], row, n);
        names[i][n] = '\0';
    }
    return names;
}

// The code names a field's subfields give it, or null.
char **code_names(const FieldSpec *s)
{
    char **codes = nullptr;
    for (FieldSpec **p = s->subfields; p && *p; p++) {
        const FieldSpec *sub = *p;
        if (!named(sub, "enumStrings")) {
            note("FieldList_to_fea: subfields not supported in ZUNA FEA files.\n");
        } else if (s->type != kaveril::SHORT) {
            note("FieldList_to_fea: Non-SHORT field has subfield enumStrings.\n");
        } else if (sub->type != kaveril::CHAR) {
            note("FieldList_to_fea: enumStrings not CHAR.\n");
        } else if (sub->rank != 2) {
            note("FieldList_to_fea: enumStrings not of rank 2.\n");
        } else if (!sub->data || !sub->dim || sub->dim[0] < 1 || sub->dim[1] < 1) {
            // Without its characters (a record field) it names nothing.
            note("FieldList_to_fea: enumStrings without values.\n");
        } else {
            // If enumStrings occurs more than once, the last usable one wins and the earlier list
            // is freed.
            free_strlist(codes);
            codes = StrArrayFromRect(sub);
        }
    }
    return codes;
}

// Adds a global field as a generic header item, or notes why it was left out. The codes list stays
// with convert_list, which frees it after this call.
void take_global(const FieldSpec *s, int index, char **codes, header *hd)
{
    note("FieldList_to_fea: global field[%d]: \"%s\".\n", index, s->name);
    // A higher rank is only noted: the values are still added, as one flat run without their
    // dimensions.
    if (s->rank > 1)
        note("FieldList_to_fea: rank %d globals not supported in ZUNA FEA files.\n", s->rank);
    const int32_t n = FieldLength(s);
    if (n <= 0 || !s->data) {
        note("FieldList_to_fea: empty globals not supported in ZUNA FEA files.\n");
        return;
    }
    if (!*s->name || reserved_name(s->name)) {
        note("FieldList_to_fea: global field name \"%s\" not usable.\n", s->name);
        return;
    }
    // The items own copies: header and field list are freed apart.
    const size_t count = size_t(n);
    // code_names returns a list only for SHORT fields, so reading the data as int16_t matches its
    // type.
    if (codes) {
        add_genhd_e(s->name, copy_of<int16_t>(s->data, count), n, codes, hd);
        return;
    }
    switch (s->type) {
    case kaveril::DOUBLE: add_genhd_d(s->name, copy_of<double>(s->data, count), n, hd); break;
    case kaveril::FLOAT: add_genhd_f(s->name, copy_of<float>(s->data, count), n, hd); break;
    case kaveril::LONG: add_genhd_l(s->name, copy_of<int32_t>(s->data, count), n, hd); break;
    case kaveril::SHORT: add_genhd_s(s->name, copy_of<int16_t>(s->data, count), n, hd); break;
    case kaveril::SCHAR: case kaveril::UCHAR: case kaveril::CHAR:
        add_genhd_c(s->name, copy_of<char>(s->data, count), n, hd);
        break;
    default:
        note("FieldList_to_fea: global type %d not supported in ZUNA FEA files.\n", s->type);
    }
}

// Adds a per-record field to the FEA header. The codes pointer comes by reference so that it can
// be cleared once the names are handed to add_fea_fld; otherwise convert_list would free them as
// well.
void take_required(FieldSpec *s, int index, char **&codes, header *hd, FieldSpec **samples)
{
    note("FieldList_to_fea: required field[%d]: \"%s\".\n", index, s->name);
    const int type = codes ? CODED : NolvuTypeToZuna(s->type);
    if (type == UNDEF)
        return;
    const int32_t n = FieldLength(s);
    if (!legal_fea_name(s->name) || n < 1 || s->rank < 0 || (s->rank > 0 && !s->dim)) {
        note("FieldList_to_fea: field \"%s\" cannot be an FEA field.\n", s->name);
        return;
    }
    // Only rank 2 and above needs a list of dimensions; for a scalar or vector the length n
    // already says it.
    int32_t *dims = s->rank >= 2 ? copy_of<int32_t>(s->dim, size_t(s->rank)) : nullptr;
    char **enums = codes;
    codes = nullptr;  // add_fea_fld takes them over
    // The spec is reported as samples only if the header accepted the field, so kaveril_getsd_recs
    // can later rely on it matching the header's field.
    if (add_fea_fld(s->name, n, s->rank, dims, int16_t(type), enums, hd) == 0 && samples &&
        named(s, "samples"))
        *samples = s;
}

// Records a source file of this one. Subfields are converted recursively into the source's own
// header, and CHAR data gives its name; either may be absent, leaving a null header or an empty
// name.
void take_virtual(const FieldSpec *s, header *hd)
{
    if (std::strncmp(s->name, "source_", 7) != 0 || (!s->subfields && s->type != kaveril::CHAR)) {
        note("Field_List_to_fea: VIRTUAL field other than source_<n>.\n");
        return;
    }
    header *source = s->subfields ? FieldList_to_fea(s->subfields) : nullptr;
    std::string name;
    // The stored text may fill the field without a NUL, so its length is bounded by the field's
    // length.
    if (s->type == kaveril::CHAR && s->data && FieldLength(s) > 0)
        name.assign(static_cast<const char *>(s->data), strnlen(static_cast<const char *>(s->data),
                                                                size_t(FieldLength(s))));
    add_source_file(hd, name.c_str(), source);
}

// FEA_SD only with a numeric "samples" field to read.
void settle_subtype(header *hd)
{
    if (hd->hd.fea->fea_type == FEA_SD &&
        !(get_fea_siz("samples", hd, nullptr, nullptr) > 0 &&
          is_type_numeric(get_fea_type("samples", hd)))) {
        note("FieldList_to_fea: FEA_SD subtype without numeric field \"samples\" ignored.\n");
        hd->hd.fea->fea_type = 0;
    }
}

// Builds an FEA header from the list, which is only read and stays the caller's. The result is
// null for a null list, an unknown occurrence code or exhausted memory. If samples is not null, it
// receives the spec that became the header's samples field.
header *convert_list(FieldList list, FieldSpec **samples)
{
    if (!list)
        return nullptr;
    header *hd = new_header(FT_FEA);
    try {
        int index = 0;
        for (FieldSpec **p = list; *p; p++, index++) {
            FieldSpec *s = *p;
            if (!s->name)
                continue;
            // The subfields of a VIRTUAL field describe a source header, not code names, so they
            // are left for take_virtual.
            char **codes = s->occurrence != kaveril::VIRTUAL && s->subfields ? code_names(s) : nullptr;
            if (FieldIsTag(s)) {
                hd->common.tag = 1;
            } else if (FieldIsFeaSubtype(s)) {
                hd->hd.fea->fea_type = *static_cast<const int16_t *>(s->data);
            } else {
                switch (s->occurrence) {
                case kaveril::GLOBAL: take_global(s, index, codes, hd); break;
                case kaveril::REQUIRED: take_required(s, index, codes, hd, samples); break;
                case kaveril::OPTIONAL:
                    note("FieldList_to_fea: optional fields not supported in ZUNA FEA files.\n");
                    break;
                case kaveril::VIRTUAL: take_virtual(s, hd); break;
                case kaveril::INCLUDED:
                    note("FieldList_to_fea: included fields not supported in ZUNA FEA files.\n");
                    break;
                default:
                    free_strlist(codes);
                    std::fprintf(stderr, "FieldList_to_fea: unrecognized occurrence code.\n");
                    free_header(hd);
                    return nullptr;
                }
            }
            // This frees names that were not handed on; after take_required has passed them to
            // add_fea_fld, codes is null here.
            free_strlist(codes);
        }
    } catch (const std::bad_alloc &) {
        free_header(hd);
        return nullptr;
    }
    settle_subtype(hd);
    return hd;
}

// The preamble from the bytes in hand and the rest read from the stream,
// then the field list.
FieldList GetHeader(const char *prefix, int count, FILE *stream, int *arch,
                    int32_t sizes[3])
{
    // The prefix bytes are already gone from the stream and count towards the 48-byte preamble.
    // With 8 in hand, 40 more are read; beyond 48, part of the field list would be lost.
    if (count > kPreambleSize) {
        say("GetHeader: read too far ahead.");
        return nullptr;
    }
    if (count < 0 || (count > 0 && !prefix))
        return nullptr;
    char buf[kPreambleSize];
    if (count > 0)
        std::memcpy(buf, prefix, size_t(count));
    const size_t rest = size_t(kPreambleSize - count);
    if (rest > 0 && std::fread(buf + count, 1, rest, stream) != rest) {
        say("GetHeader: couldn't read rest of Kaveril preamble.");
        return nullptr;
    }
    char *architecture = nullptr;
    // The sizes come out in the order preamble, header, record. An architecture code of 0 stands
    // for a failed parse as well as an unknown name, and stops the read before the field list.
    const int ok = ParsePreamble(buf, sizeof buf, nullptr, &architecture, &sizes[0], &sizes[1],
                                 &sizes[2]);
    *arch = ok ? ArchitectureCode(architecture) : 0;
    std::free(architecture);
    FieldList list = nullptr;
    if (!*arch || !ReadFieldList(&list, *arch, stream)) {
        FreeFieldList(list);  // what a reader kept before failing
        return nullptr;
    }
    return list;
}

// The spec of the record array whose full name is name, or null.
FieldSpec *record_field(kaveril_hd *k, const char *name)
{
    for (FieldSpec **p = k->record_fields; p && *p; p++)
        if ((*p)->fullname && std::strcmp((*p)->fullname, name) == 0)
            return *p;
    return nullptr;
}

int index_of(const kaveril_hd *k, const FieldSpec *s)
{
    for (int i = 0; k->record_fields && k->record_fields[i]; i++)
        if (k->record_fields[i] == s)
            return i;
    return -1;
}

// Points a record spec at storage of the caller's; what the encodings
// allocated for it before is released.
void bind(kaveril_hd *k, FieldSpec *s, void *place)
{
    const int i = index_of(k, s);
    if (i < 0)
        return;
    // borrowed runs parallel to record_fields: 1 means that data points at the caller's memory and
    // must not be freed, 0 that the spec owns whatever it points to.
    if (!k->borrowed[i])
        std::free(s->data);
    s->data = place;
    k->borrowed[i] = 1;
}

// Forgets every binding, so no spec points into a record or buffer the
// caller may free; specs then read into storage of their own.
void unbind_all(kaveril_hd *k)
{
    for (int i = 0; k->record_fields && k->record_fields[i]; i++) {
        if (k->borrowed[i]) {
            // Only borrowed pointers are cleared; storage that a spec owns stays with it for the
            // next read.
            k->record_fields[i]->data = nullptr;
            k->borrowed[i] = 0;
        }
    }
    // Forgetting the remembered record as well makes the next kaveril_get_rec bind afresh instead
    // of trusting bindings that are gone.
    k->bound_record = nullptr;
    std::memset(k->bound_data, 0, sizeof k->bound_data);
}

// Collects the record's ten group pointers in a fixed order, so that kaveril_get_rec can compare
// them with the set it bound last time.
void group_pointers(const fea_data *r, void *out[10])
{
    void *p[10] = {r->d_data, r->f_data, r->l_data, r->s_data, r->b_data,
                   r->dc_data, r->fc_data, r->lc_data, r->sc_data, r->bc_data};
    std::memcpy(out, p, sizeof p);
}

} // namespace

// Converts the list alone, with no kaveril_hd attached, so get_kaveril_hdr finds nothing for the
// result. take_virtual uses it for the headers of source files.
header *FieldList_to_fea(FieldList list)
{
    return convert_list(list, nullptr);
}

// Accepts exactly the seven letters and a newline, the 8 bytes that KaverilPrefixSize counts. The
// eighth byte is looked at only after the first seven have matched.
int kaveril_check_prefix(const char *bytes)
{
    // strncmp stops at a NUL, so a shorter text is never read past its end.
    return bytes && std::strncmp(bytes, "Kaveril", 7) == 0 && bytes[7] == '\n' ? 1 : 0;
}

// A header without the item gives id 0, the value that kaveril_to_fea also treats as a failed
// registration.
kaveril_hd *get_kaveril_hdr(header *hd)
{
    if (!hd)
        return nullptr;
    const int32_t id = get_genhd_val_l("kaveril_hd_ptr", hd, 0);
    return static_cast<kaveril_hd *>(zuna::lookup_handle(zuna::handle_kind::kaveril, id));
}

// Reads a Kaveril header from fp, of which the caller has already consumed count bytes, passed in
// bytes. On success the FEA header carries the handle needed to read records; on failure the
// result is null and the stream is not moved back.
header *kaveril_to_fea(const char *bytes, int count, FILE *fp)
{
    // These settings are global to the Kaveril library, and say stays silent until they are set.
    DebugMsgLevel = ZunaDebug;
    DebugMsgFunc = DebugPrint;
    if (!fp)
        return nullptr;
    int arch = 0;
    int32_t sizes[3] = {0, 0, 0};
    FieldList list = GetHeader(bytes, count, fp, &arch, sizes);
    if (!list) {
        say("kaveril_to_fea: get header failed.");
        return nullptr;
    }
    FieldList fields = nullptr;
    // Frees the field list and the ordered array, but not the FEA header, which has to be freed
    // before calling this. The array holds pointers to the list's specs, so only the array itself
    // is freed.
    auto fail = [&](const char *text) -> header * {
        say(text);
        std::free(fields);
        FreeFieldList(list);
        return nullptr;
    };
    // Skipping moves by the record size stated in the preamble, so a size that disagrees with the
    // fields would land between records.
    if (RecordSize(list, arch) != sizes[2])
        return fail("kaveril_to_fea: inconsistent record size.");
    int ordering;
    if (!GetFieldOrdering(list, &ordering))
        return fail("kaveril_to_fea: can't get field ordering of input.");
    if (ordering == kaveril::TYPE_ORDER) {
        note("making type-ordered field array.\n");
        fields = TypeOrder(list);
    } else {
        note("making field-ordered field array.\n");
        fields = FieldOrder(list);
    }
    FieldSpec *samples = nullptr;
    header *hd = convert_list(list, &samples);
    if (!hd)
        return fail("failure converting Kaveril field list to ZUNA header.");
    if (ordering == kaveril::FIELD_ORDER)
        hd->hd.fea->field_order = 1;

    // An explicit FeaSubtype wins. Without one, a numeric samples field is enough to make the file
    // FEA_SD.
    FieldSpec *subtype = FindField(list, "FeaSubtype");
    if (subtype && subtype->occurrence == kaveril::GLOBAL && subtype->type == kaveril::SHORT &&
        subtype->data)
        hd->hd.fea->fea_type = *static_cast<const int16_t *>(subtype->data);
    else if (samples && is_type_numeric(NolvuTypeToZuna(samples->type)))
        hd->hd.fea->fea_type = FEA_SD;
    // convert_list has done this check already, but the lines above may have set the subtype
    // again.
    settle_subtype(hd);

    const char *const timing[][2] = {{"recordFreq", "record_freq"}, {"startTime", "start_time"}};
    for (const auto &t : timing) {
        const FieldSpec *s = FindField(list, t[0]);
        if (s && s->occurrence == kaveril::GLOBAL && s->data && FieldLength(s) > 0 &&
            is_type_numeric(NolvuTypeToZuna(s->type))) {
            auto *v = static_cast<double *>(std::malloc(sizeof(double)));
            if (v) {
                // Only the first value is converted. A SHORT recordFreq of 8000 becomes a double
                // record_freq of 8000.0, beside any item that take_global made under the original
                // name.
                type_convert(1, s->data, NolvuTypeToZuna(s->type), v, DOUBLE, nullptr);
                add_genhd_d(t[1], v, 1, hd);
            }
        }
    }
    std::snprintf(hd->common.prog, sizeof hd->common.prog, "%s", "kaveril_to_fea");
    add_comment(hd, "Converted from Kaveril header");

    kaveril_hd *k = new (std::nothrow) kaveril_hd{};
    const int n = FieldListLength(fields);
    // The extra byte keeps the request above zero when there are no record fields.
    uint8_t *borrowed = static_cast<uint8_t *>(std::calloc(size_t(n) + 1, 1));
    const int32_t id = k && borrowed ? zuna::register_handle(zuna::handle_kind::kaveril, k) : 0;
    auto *item = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    if (!id || !item) {
        delete k;
        std::free(borrowed);
        std::free(item);
        free_header(hd);
        return fail("kaveril_to_fea: out of memory.");
    }
    k->arch = arch;
    k->preamble_size = sizes[0];
    k->header_size = sizes[1];
    k->record_size = sizes[2];
    // From here on the kaveril_hd owns the list and the ordered array, and kaveril_release frees
    // both.
    k->field_list = list;
    k->record_fields = fields;
    // With a single REQUIRED field the records hold nothing else, so kaveril_getsd_recs can read
    // many of them in one call.
    k->single_field = n == 1 && fields[0]->occurrence == kaveril::REQUIRED;
    k->samples = samples;
    k->borrowed = borrowed;
    *item = id;
    add_genhd_l("kaveril_hd_ptr", item, 1, hd);
    return hd;
}

// Frees the Kaveril side of a header but not the header itself, and does nothing if there is no
// handle. The id is stored in the header, so call this while the header still exists.
void kaveril_release(header *hd)
{
    kaveril_hd *k = get_kaveril_hdr(hd);
    if (!k)
        return;
    zuna::release_handle(get_genhd_val_l("kaveril_hd_ptr", hd, 0));
    unbind_all(k);  // the caller's storage is not the field list's to free
    // unbind_all walks this array together with borrowed, so both have to outlive that call.
    std::free(k->record_fields);
    FreeFieldList(k->field_list);
    std::free(k->borrowed);
    delete k;
}

// A negative result is not only the null case: kaveril_skip_recs takes a negative record size to
// mean that records vary in length.
int32_t kaveril_rec_size(kaveril_hd *k)
{
    if (!k) {
        say("kaveril_rec_size: Kaveril header pointer is NULL.");
        return -1;
    }
    return k->record_size;
}

// Records of fixed size are skipped by position, and n may be negative to go back. Records of
// variable size have to be read one by one, so only forward skips work there.
void kaveril_skip_recs(FILE *file, int32_t n, kaveril_hd *k)
{
    if (!k) {
        say("kaveril_skip_recs: Kaveril header pointer is NULL.");
        return;
    }
    if (n == 0 || !file)
        return;
    if (k->record_size >= 0) {
        skiprec(file, n, k->record_size);
        return;
    }
    if (n < 0) {
        say("kaveril_skip_recs: Can't back up in file with variable record size.");
        return;
    }
    // Without this the skipped records would be read into the record that the caller last filled.
    unbind_all(k);
    int32_t i = 0;
    while (i < n && ReadRecord(k->record_fields, k->arch, file))
        i++;
    if (i < n)
        say("kaveril_skip_recs: ReadRecord failed.");
}

// Reads one record into rec and returns 1, or -1 at the end of the data as well as on an error.
// Fields that are not bound to rec are still read, into storage of their own, so the stream stays
// in step.
int kaveril_get_rec(fea_data *rec, kaveril_hd *k, header *hd, FILE *file)
{
    if (!rec || !k || !file || !hd) {
        say("kaveril_get_rec: NULL argument.");
        return -1;
    }
    void *now[10];
    group_pointers(rec, now);
    // Bindings are reused while the same record comes in. Comparing the group pointers too catches
    // a record whose arrays were replaced, or a new one allocated at the old address.
    if (rec != k->bound_record || std::memcmp(now, k->bound_data, sizeof now) != 0) {
        unbind_all(k);
        k->bound_record = rec;
        std::memcpy(k->bound_data, now, sizeof now);
        if (hd->common.tag) {
            FieldSpec *tag = record_field(k, "Tag");
            if (tag && tag->type == kaveril::LONG && tag->rank == 0)
                bind(k, tag, &rec->tag);
        }
        const fea_header *f = hd->hd.fea;
        for (int i = 0; f && i < f->field_count; i++) {
            // A CODED field holds its codes as shorts, so its spec has to be SHORT; other types
            // are compared after mapping. A mismatch in length or type would make ReadRecord write
            // past the field's place.
            FieldSpec *s = record_field(k, f->names[i]);
            // Only a spec that fits the field's place in the record.
            if (!s || FieldLength(s) != f->sizes[i] ||
                (f->types[i] == CODED ? s->type != kaveril::SHORT
                                      : NolvuTypeToZuna(s->type) != f->types[i]))
                continue;
            if (void *place = get_fea_ptr(rec, f->names[i], hd))
                bind(k, s, place);
        }
    }
    return ReadRecord(k->record_fields, k->arch, file) ? 1 : -1;
}

// Reads the samples field of up to n records into buffer, one after another, and returns how many
// were read. Fewer than n means that the data ended or a read failed, and 0 also covers bad
// arguments.
int kaveril_getsd_recs(void *buffer, int32_t n, kaveril_hd *k, FILE *file)
{
    if (!buffer || !k || !file) {
        say("kaveril_getsd_recs: NULL arguments.");
        return 0;
    }
    if (n == 0)
        return 0;
    if (!k->record_fields) {
        say("kaveril_getsd_recs: no fields to be read.");
        return 0;
    }
    FieldSpec *s = FindField(k->field_list, "samples");
    if (!s || s != k->samples) {
        // Only the field that the header's "samples" was made from fits the buffer.
        say("kaveril_getsd_recs: couldn't find field \"samples\".");
        return 0;
    }
    if (k->single_field)
        return ReadSamples(buffer, n, k->record_fields, k->arch, file);
    unbind_all(k);
    // This is the size of one record's samples in memory. For two channels of 2-byte shorts the
    // step is 4, so record 3 goes to byte 12 of the buffer.
    const size_t step = size_t(FieldLength(s)) * size_t(InternTypeSize(s->type));
    char *out = static_cast<char *>(buffer);
    int32_t got = 0;
    for (; got < n; got++) {
        bind(k, s, out + size_t(got) * step);
        if (!ReadRecord(k->record_fields, k->arch, file))
            break;
    }
    // The buffer belongs to the caller and may be gone before the next read, so no spec may keep
    // pointing into it.
    unbind_all(k);
    return got;
}
