// Field definitions of FT_FEA headers: the per-field arrays, the type groups
// with their starts and counts, lookups, CODED names and element numbers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/fea.h"
#include "zuna/fea_internal.h"
#include "zuna/genhd_priv.h"
#include "zuna/header_generation.h"
#include "zuna/types.h"

namespace zuna {

// CODED shares the group and count of SHORT, and BYTE those of CHAR. Other types give -1, which
// must be caught before a count is asked for.
int fea_group_of(int type)
{
    switch (type) {
    case DOUBLE: return G_DOUBLE;
    case DOUBLE_CPLX: return G_DCPLX;
    case FLOAT: return G_FLOAT;
    case FLOAT_CPLX: return G_FCPLX;
    case LONG: return G_LONG;
    case LONG_CPLX: return G_LCPLX;
    case SHORT:
    case CODED: return G_SHORT;
    case SHORT_CPLX: return G_SCPLX;
    case CHAR:
    case BYTE: return G_BYTE;
    case BYTE_CPLX: return G_BCPLX;
    default: return -1;
    }
}

int32_t &fea_group_count(fea_header *f, int group)
{
    switch (group) {
    case G_DOUBLE: return f->ndouble;
    case G_DCPLX: return f->ndcplx;
    case G_FLOAT: return f->nfloat;
    case G_FCPLX: return f->nfcplx;
    case G_LONG: return f->nlong;
    case G_LCPLX: return f->nlcplx;
    case G_SHORT: return f->nshort;
    case G_SCPLX: return f->nscplx;
    case G_BYTE: return f->nbyte;
    case G_BCPLX: return f->nbcplx;
    default: qrv_assert_fail("fea_group_count: bad group");
    }
}

// Real and complex fields of one base type share a counter here, and a complex element counts as
// 2: a FLOAT_CPLX field of size 5 adds 5 to nfcplx but 10 to common.nfloat.
int32_t &fea_common_count(fixpart &c, int group)
{
    switch (group) {
    case G_DOUBLE:
    case G_DCPLX: return c.ndouble;
    case G_FLOAT:
    case G_FCPLX: return c.nfloat;
    case G_LONG:
    case G_LCPLX: return c.nlong;
    case G_SHORT:
    case G_SCPLX: return c.nshort;
    case G_BYTE:
    case G_BCPLX: return c.nchar;
    default: qrv_assert_fail("fea_common_count: bad group");
    }
}

// Linear, case-sensitive search. A null argument, a header of another type or one without names
// gives -1, the same as an unknown name.
int fea_find_field(const char *name, const header *hd)
{
    if (!name || !hd || hd->common.type != FT_FEA || !hd->hd.fea || !hd->hd.fea->names)
        return -1;
    const fea_header *f = hd->hd.fea;
    for (int i = 0; i < f->field_count; ++i)
        if (f->names[i] && std::strcmp(f->names[i], name) == 0)
            return i;
    return -1;
}

void fea_fatal_exit(const char *text)
{
    std::fprintf(stderr, "%s\n", text);
    std::exit(1);
}

} // namespace zuna

using namespace zuna;

namespace {

bool is_fea(const header *hd) { return hd->common.type == FT_FEA && hd->hd.fea; }

// The FEA part of hd after the two usual assertions.
fea_header *fea_of(header *hd, const char *null_text, const char *type_text)
{
    qrv_assert(hd != nullptr, null_text);
    qrv_assert(is_fea(hd), type_text);
    return hd->hd.fea;
}

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// An empty name fails at once, as its terminator is no legal first character. Digits are allowed
// from the second character on.
bool legal_name(const char *name)
{
    if (!name_start(*name))
        return false;
    for (const char *p = name + 1; *p; ++p)
        if (!name_start(*p) && !(*p >= '0' && *p <= '9'))
            return false;
    return true;
}

// The product is built in 64 bits with an overflow check, so a wrapped product cannot pass for
// size. Dimensions {2, 3} match size 6; a zero or negative dimension matches nothing.
bool dims_match(const int32_t *dimen, int rank, int32_t size)
{
    int64_t product = 1;
    for (int i = 0; i < rank; ++i) {
        if (dimen[i] < 1 || !zq::checked_mul<int64_t>(product, dimen[i], &product))
            return false;
    }
    return product == size;
}

// Grows a per-field array from old_n to new_n entries; new entries are zero.
template <typename T>
void grow(T *&array, size_t old_n, size_t new_n)
{
    // A missing array counts as empty, so the entries of fields already present are zeroed too
    // instead of being left undefined.
    if (!array)
        old_n = 0;
    T *p = static_cast<T *>(std::realloc(array, new_n * sizeof(T)));
    qrv_assert(p != nullptr, "add_fea_fld: realloc failed");
    std::memset(p + old_n, 0, (new_n - old_n) * sizeof(T));
    array = p;
}

// Removes entry i of an n-entry per-field array.
template <typename T>
void remove_entry(T *array, int i, int n)
{
    // Only the slot goes; what it points to must be freed beforehand. The array keeps its length,
    // and its last slot still holds the old value afterwards.
    if (array)
        std::memmove(array + i, array + i + 1, static_cast<size_t>(n - i - 1) * sizeof(T));
}

// Whether a field of `size` elements of `group` still fits the 32-bit counts.
bool counts_have_room(header *hd, int group, int32_t size)
{
    // The sums g and c are thrown away, as only their overflow matters. growth is set by
    // checked_mul before checked_add reads it, so the order of the && terms counts.
    int32_t g = 0, c = 0;
    const int32_t weight = fea_group_complex(group) ? 2 : 1;
    int32_t growth;
    return hd->hd.fea->field_count < std::numeric_limits<uint16_t>::max() &&
           zq::checked_add(fea_group_count(hd->hd.fea, group), size, &g) &&
           zq::checked_mul(size, weight, &growth) &&
           zq::checked_add(fea_common_count(hd->common, group), growth, &c);
}

int32_t saturate(int64_t v)
{
    return static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
}

int64_t elem_count_of(const fea_header *f, int i)
{
    return is_type_complex(f->types[i]) ? 2 * int64_t{f->sizes[i]} : f->sizes[i];
}

} // namespace

// Makes its checks before it changes the header. An illegal name or unknown type ends the program;
// a duplicate name or a full counter returns -1 with the header untouched. By then the dimensions
// and code names it took over are freed, so the caller must not use them again.
int add_fea_fld(const char *name, int32_t size, int16_t rank, int32_t *dimen, int16_t type,
                char **enums, header *hd)
{
    qrv_assert(name != nullptr, "add_fea_fld: name is NULL");
    qrv_assert(size >= 1, "add_fea_fld: size is zero or less");
    qrv_assert(rank >= 0, "add_fea_fld: rank is negative");
    qrv_assert(rank != 0 || size == 1, "add_fea_fld: size given for scalar is not 1");
    if (rank >= 2) {
        qrv_assert(dimen != nullptr, "add_fea_fld: rank >= 2, but dimen is NULL");
        qrv_assert(dims_match(dimen, rank, size), "add_fea_fld: dimensions inconsistent with size");
    }
    fea_header *f = fea_of(hd, "add_fea_fld: hd is NULL", "add_fea_fld: file not FEA");

    if (!legal_name(name)) {
        std::fprintf(stderr, "add_fea_fld: %s not a valid field name.\n", name);
        std::fprintf(stderr, "add_fea_fld: exiting program.\n");
        std::exit(1);
    }

    // What the header takes over on success; released when the field is refused.
    int32_t *own_dimen = rank >= 2 ? dimen : nullptr;
    char **own_enums = type == CODED ? enums : nullptr;
    auto refuse = [&] {
        std::free(own_dimen);
        free_strlist(own_enums);
        return -1;
    };

    if (fea_find_field(name, hd) >= 0) {
        std::fprintf(stderr, "add_fea_fld: name %s already defined\n", name);
        return refuse();
    }
    const int group = fea_group_of(type);
    if (group < 0) {
        std::fprintf(stderr, "add_fea_fld: bad type found for %s\n", name);
        std::exit(1);
    }
    // Tested while a refusal is still possible; the additions at the end rely on it and do no
    // checks of their own.
    if (!counts_have_room(hd, group, size)) {
        std::fprintf(stderr, "add_fea_fld: no room for field %s\n", name);
        return refuse();
    }

    header_changed();
    const size_t old_n = f->field_count;
    const size_t n = old_n + 1;
    // One slot more than the other arrays: the zeroed entry at n ends the list, which encode
    // searches without passing a count.
    grow(f->names, old_n, n + 1);
    grow(f->sizes, old_n, n);
    grow(f->ranks, old_n, n);
    grow(f->dimens, old_n, n);
    grow(f->types, old_n, n);
    grow(f->enums, old_n, n);
    grow(f->starts, old_n, n);
    grow(f->derived, old_n, n);
    grow(f->srcfields, old_n, n);
    f->field_count = static_cast<uint16_t>(n);

    const size_t i = old_n;
    f->names[i] = savestring(name);
    qrv_assert(f->names[i] != nullptr, "add_fea_fld: savestring failed");
    f->sizes[i] = size;
    f->ranks[i] = rank;
    f->types[i] = type;
    f->derived[i] = 0;
    f->srcfields[i] = nullptr;
    f->enums[i] = own_enums;
    if (rank == 1) {
        f->dimens[i] = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
        qrv_assert(f->dimens[i] != nullptr, "add_fea_fld: realloc failed");
        f->dimens[i][0] = size;
    } else {
        f->dimens[i] = own_dimen;
    }

    // The field starts where its group ended so far: FLOAT fields of sizes 3 and 2 get starts 0
    // and 3 and leave nfloat at 5. A complex element counts as 1 in starts.
    int32_t &count = fea_group_count(f, group);
    f->starts[i] = count;
    count += size;
    fea_common_count(hd->common, group) += fea_group_complex(group) ? 2 * size : size;
    return 0;
}

// Takes the field's size out of both counters, frees what the entry owns and closes the gap in the
// per-field arrays. Later fields move down by one, so indices from earlier lookups no longer hold.
// An unknown name gives -1 with nothing changed.
int del_fea_fld(const char *name, header *hd)
{
    qrv_assert(name != nullptr, "del_fea_fld: name is NULL");
    qrv_assert(hd != nullptr, "del_fea_fld: hd is NULL");
    const int i = fea_find_field(name, hd);
    if (i < 0)
        return -1;
    fea_header *f = hd->hd.fea;
    const int group = fea_group_of(f->types[i]);
    if (group < 0) {
        std::fprintf(stderr, "del_fea_fld: bad type found for %s\n", name);
        return -1;
    }
    header_changed();
    const int32_t size = f->sizes[i];
    fea_group_count(f, group) -= size;
    fea_common_count(hd->common, group) -= fea_group_complex(group) ? 2 * size : size;

    // Freed before the entries shift, because remove_entry overwrites these pointers and they
    // would be lost.
    std::free(f->names[i]);
    if (f->dimens)
        std::free(f->dimens[i]);
    if (f->enums)
        free_strlist(f->enums[i]);
    if (f->srcfields)
        free_strlist(f->srcfields[i]);

    // Later fields of the same group slide down over the removed elements. FLOAT sizes 3, 2, 4
    // have starts 0, 3, 5; deleting the second leaves 0 and 3. This must run before the arrays
    // shift, since j still counts old positions.
    const int n = f->field_count;
    for (int j = i + 1; j < n; ++j)
        if (fea_group_of(f->types[j]) == group)
            f->starts[j] -= size;
    remove_entry(f->names, i, n);
    remove_entry(f->sizes, i, n);
    remove_entry(f->ranks, i, n);
    remove_entry(f->dimens, i, n);
    remove_entry(f->types, i, n);
    remove_entry(f->enums, i, n);
    remove_entry(f->starts, i, n);
    remove_entry(f->derived, i, n);
    remove_entry(f->srcfields, i, n);
    f->field_count = static_cast<uint16_t>(n - 1);
    // The last slot still holds a stale pointer; clearing it ends the list again for encode.
    f->names[n - 1] = nullptr;
    return 0;
}

// Copies from hd2 into hd1. Dimensions and code names are duplicated because add_fea_fld takes
// over what it is given, and both headers would otherwise own the same storage. Derivation marks
// and source fields are not carried over. The result is -1 when hd2 lacks the field or hd1 refuses
// it.
int copy_fea_fld(header *hd1, header *hd2, const char *name)
{
    qrv_assert(hd1 != nullptr, "copy_fea_fld: hd1 is NULL");
    qrv_assert(hd2 != nullptr, "copy_fea_fld: hd2 is NULL");
    qrv_assert(is_fea(hd1), "copy_fea_fld: file1 not FEA");
    qrv_assert(is_fea(hd2), "copy_fea_fld: file2 not FEA");
    const int i = fea_find_field(name, hd2);
    if (i < 0)
        return -1;
    const fea_header *f = hd2->hd.fea;
    const int16_t rank = f->ranks[i];
    int32_t *dimen = nullptr;
    if (rank >= 2 && f->dimens) {
        dimen = static_cast<int32_t *>(zq::checked_malloc(static_cast<size_t>(rank), sizeof(int32_t)));
        qrv_assert(dimen != nullptr, "copy_fea_fld: malloc failed");
        std::memcpy(dimen, f->dimens[i], static_cast<size_t>(rank) * sizeof(int32_t));
    }
    char **codes = f->types[i] == CODED && f->enums ? dup_strlist(f->enums[i]) : nullptr;
    return add_fea_fld(f->names[i], f->sizes[i], rank, dimen, f->types[i], codes, hd1);
}

// Fields already in dest stay, and those of src follow in their order. A name that both headers
// define makes copy_fea_fld return -1 and trips the assertion.
void copy_fea_fields(header *dest, header *src)
{
    qrv_assert(dest != nullptr, "copy_fea_fields: dest is NULL");
    qrv_assert(is_fea(dest), "copy_fea_fields: dest not FEA");
    qrv_assert(src != nullptr, "copy_fea_fields: src is NULL");
    qrv_assert(is_fea(src), "copy_fea_fields: src not FEA");
    const fea_header *f = src->hd.fea;
    if (f->segment_labeled)
        dest->hd.fea->segment_labeled = 1;
    // The copying happens inside the assertion, so qrv_assert has to evaluate its expression in
    // every build.
    for (int i = 0; f->names && i < f->field_count; ++i)
        qrv_assert(copy_fea_fld(dest, src, f->names[i]) == 0,
                   "copy_fea_fields: couldn't add field to dest header");
}

// files becomes the code list of the CODED field source_file, and the header owns it afterwards. A
// field that cannot be added ends the program; a tag that is also set only draws a warning.
void set_seg_lab(header *hd, char **files)
{
    fea_header *f = fea_of(hd, "set_seg_lab: hd is NULL", "set_seg_lab: file not FEA");
    if (hd->common.tag)
        std::fprintf(stderr, "set_seg_lab: warning: common.tag is also set\n");
    f->segment_labeled = 1;
    if (add_fea_fld("source_file", 1, 0, nullptr, CODED, files, hd) == -1)
        fea_fatal_exit("set_seg_lab: source_file already defined.");
    if (add_fea_fld("segment_start", 1, 0, nullptr, LONG, nullptr, hd) == -1)
        fea_fatal_exit("set_seg_lab: segment_start already defined.");
    if (add_fea_fld("segment_length", 1, 0, nullptr, LONG, nullptr, hd) == -1)
        fea_fatal_exit("set_seg_lab: segment_length already defined.");
}

int set_fea_deriv(const char *name, char **srcfields, header *hd)
{
    fea_header *f = fea_of(hd, "set_fea_deriv: hd is NULL", "set_fea_deriv: file not FEA");
    qrv_assert(srcfields != nullptr, "set_fea_deriv: srcfield is NULL");
    const int i = fea_find_field(name, hd);
    if (i < 0)
        return -1;
    // A header copied without derivations may lack these arrays.
    const size_t n = f->field_count;
    if (!f->derived)
        grow(f->derived, 0, n);
    if (!f->srcfields)
        grow(f->srcfields, 0, n);
    // Passing the list that is already stored must not free it, or the header would keep a
    // dangling pointer.
    if (f->srcfields[i] != srcfields)
        free_strlist(f->srcfields[i]);
    f->derived[i] = 1;
    f->srcfields[i] = srcfields;
    return 0;
}

int16_t get_fea_type(const char *name, header *hd)
{
    fea_of(hd, "get_fea_type: hd is NULL", "get_fea_type: file not FEA");
    const int i = fea_find_field(name, hd);
    return i < 0 ? static_cast<int16_t>(UNDEF) : hd->hd.fea->types[i];
}

// 0 can mean an absent field because add_fea_fld insists on a size of at least 1; rank and dimen
// are then left unset. *dimen is the header's own array, so the caller must not free it.
int32_t get_fea_siz(const char *name, header *hd, int16_t *rank, int32_t **dimen)
{
    const fea_header *f = fea_of(hd, "get_fea_siz: hd is NULL", "get_fea_siz: file not FEA");
    const int i = fea_find_field(name, hd);
    if (i < 0)
        return 0;
    if (rank)
        *rank = f->ranks[i];
    if (dimen)
        *dimen = f->dimens ? f->dimens[i] : nullptr;
    return f->sizes[i];
}

char **get_fea_codes(const char *name, header *hd)
{
    const fea_header *f = fea_of(hd, "get_fea_codes: hd is NULL", "get_fea_codes: file not FEA");
    const int i = fea_find_field(name, hd);
    return i >= 0 && f->types[i] == CODED && f->enums ? f->enums[i] : nullptr;
}

char **get_fea_deriv(const char *name, header *hd)
{
    const fea_header *f = fea_of(hd, "get_fea_deriv: hd is NULL", "get_fea_deriv: file not FEA");
    const int i = fea_find_field(name, hd);
    return i >= 0 && f->derived && f->derived[i] && f->srcfields ? f->srcfields[i] : nullptr;
}

int is_field_complex(header *hd, const char *name)
{
    fea_of(hd, "h is NULL", "h is not a feature file");
    qrv_assert(name != nullptr, "name  is NULL");
    return is_type_complex(get_fea_type(name, hd)) ? 1 : 0;
}

// Looks at the group counts and not at the fields, so it depends on add_fea_fld and del_fea_fld
// keeping them in step.
int is_file_complex(header *hd)
{
    const fea_header *f = fea_of(hd, "h is NULL", "h is not a feature file");
    return f->ndcplx || f->nfcplx || f->nlcplx || f->nscplx || f->nbcplx ? 1 : 0;
}

char *fea_decode(int16_t value, const char *name, header *hd)
{
    const fea_header *f = fea_of(hd, "fea_decode: hd is NULL", "fea_decode: file not FEA");
    const int i = fea_find_field(name, hd);
    if (i < 0 || f->types[i] != CODED || !f->enums || !idx_ok(value, f->enums[i]))
        return nullptr;
    return f->enums[i][value];
}

namespace {

// Common part of fea_encode and fea_encode_ci; search is lin_search or lin_search2.
int16_t encode(const char *text, const char *name, header *hd,
               int (*search)(const char *const *, const char *))
{
    // The failures differ: -2 when name leads to no CODED field, -1 when an argument is null or
    // there is no list to search. One search serves both name and text, so both are matched by the
    // same rule.
    const fea_header *f = hd->hd.fea;
    if (!text || !name || !f->names || f->field_count == 0)
        return -1;
    const int i = search(f->names, name);
    if (i < 0 || i >= f->field_count || f->types[i] != CODED)
        return -2;
    if (!f->enums || !f->enums[i])
        return -1;
    const int code = search(f->enums[i], text);
    // A position above 32767 does not fit the int16_t result, so it is reported as -1.
    return code <= std::numeric_limits<int16_t>::max() ? static_cast<int16_t>(code) : -1;
}

} // namespace

int16_t fea_encode(const char *text, const char *name, header *hd)
{
    fea_of(hd, "fea_encode: hd is NULL", "fea_encode: file not FEA");
    return encode(text, name, hd, lin_search2);
}

int16_t fea_encode_ci(const char *text, const char *name, header *hd)
{
    fea_of(hd, "fea_encode_ci: hd is NULL", "fea_encode_ci: file not FEA");
    return encode(text, name, hd, lin_search);
}

// The tag is answered before the fields are searched. A complex field of size 3 counts 6; an
// unknown name gives 0.
int32_t get_fea_elem_count(const char *name, header *hd)
{
    qrv_assert(name != nullptr, "get_fea_elem_count: name is null");
    qrv_assert(hd != nullptr, "get_fea_elem_count: hd is null");
    if (std::strcmp(name, "tag") == 0)
        return 1;
    const int i = fea_find_field(name, hd);
    return i < 0 ? 0 : saturate(elem_count_of(hd->hd.fea, i));
}

int32_t get_fea_element(const char *name, header *hd)
{
    qrv_assert(name != nullptr, "get_fea_element: name is null");
    qrv_assert(hd != nullptr, "get_fea_element: hd is null");
    if (std::strcmp(name, "tag") == 0)
        return 0;
    const int i = fea_find_field(name, hd);
    if (i < 0)
        return -1;
    fea_header *f = hd->hd.fea;
    // Starts at 1 because 0 is the tag; 64 bits hold the sums until saturate caps them.
    int64_t number = 1;
    // With field_order 0 the groups follow each other, so the elements of lower groups come first,
    // then the field's start within its own group. If 4 real elements precede the group and a
    // complex field has start 3, its number is 1 + 4 + 6 = 11.
    if (f->field_order == 0) {
        const int group = fea_group_of(f->types[i]);
        if (group < 0)
            return -1;
        for (int g = 0; g < group; ++g)
            number += (fea_group_complex(g) ? 2 : 1) * int64_t{fea_group_count(f, g)};
        number += (fea_group_complex(group) ? 2 : 1) * int64_t{f->starts[i]};
    } else {
        // Here the fields lie in definition order: a LONG of size 3, a FLOAT_CPLX of size 2 and a
        // SHORT get numbers 1, 4 and 8.
        for (int j = 0; j < i; ++j)
            number += elem_count_of(f, j);
    }
    return saturate(number);
}

// Turns element indices within a complex field into value indices: {0, 3} becomes {0, 1, 6, 7} and
// *count goes from 2 to 4. The old array is then freed, so it must come from malloc and the caller
// goes on with the returned pointer. For other fields the same array comes back with *count
// unchanged.
int32_t *fea_index_to_elem(int32_t *elem_array, int32_t *count, const char *name, header *hd)
{
    qrv_assert(elem_array != nullptr, "fea_index_to_elem: elem_array is NULL");
    qrv_assert(name != nullptr, "fea_index_to_elem: name is NULL");
    qrv_assert(hd != nullptr, "fea_index_to_elem: hd is NULL");
    qrv_assert(count != nullptr && *count >= 0, "fea_index_to_elem: bad count");
    if (!is_field_complex(hd, name))
        return elem_array;
    const int32_t n = *count;
    int32_t doubled = 0;
    qrv_assert(zq::checked_mul(n, int32_t{2}, &doubled), "fea_index_to_elem: count too large");
    auto *out = static_cast<int32_t *>(zq::checked_calloc(static_cast<size_t>(doubled), sizeof(int32_t)));
    qrv_assert(out != nullptr, "fea_index_to_elem: calloc failed");
    for (int32_t k = 0; k < n; ++k) {
        out[2 * k] = 2 * elem_array[k];
        out[2 * k + 1] = 2 * elem_array[k] + 1;
    }
    std::free(elem_array);
    *count = doubled;
    return out;
}
