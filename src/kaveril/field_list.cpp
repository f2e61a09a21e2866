// Kaveril data model: type table, message channel, field specs and lists,
// lookup by path, record layouts and the "fieldOrder" field.
#include "kaveril/internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace kaveril;

// Highest level that gets through. At the initial 0, messages of level 1 and above are dropped; at
// 1, those of level 2 still are.
int DebugMsgLevel = 0;
// While this is NULL no message is delivered, whatever the level. DebugPrint has the right
// signature to be installed here.
void (*DebugMsgFunc)(const char *message) = nullptr;

#if defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Native files carry the host's byte order, so the name must say which host
// wrote them: never the big-endian workstation's "Sun4".
const char *KaverilArch = "x86_64";
#else
#error "KaverilArch: name this host's native layout"
#endif

// Sends one message to stderr with a newline; NULL prints an empty line.
void DebugPrint(const char *message)
{
    std::fprintf(stderr, "%s\n", message ? message : "");
}

namespace kaveril::detail {

// The text is passed on without a newline, which is up to the installed function.
void report(int level, const char *text)
{
    if (DebugMsgFunc && DebugMsgLevel >= level)
        DebugMsgFunc(text);
}

// Returns the element count for these dimensions, or -1 when it is negative, exceeds INT32_MAX or
// has no dims to go by. Rank 0 is a scalar and gives 1.
int64_t checked_count(int rank, const int32_t *dims)
{
    if (rank < 0 || (rank > 0 && !dims))
        return -1;
    // Zeros are looked for before multiplying, so {70000, 70000, 0} gives 0 instead of failing on
    // its first product. This pass also finds a negative dimension anywhere, even beside a zero.
    bool zero = false;
    for (int i = 0; i < rank; i++) {
        if (dims[i] < 0)
            return -1;
        if (dims[i] == 0)
            zero = true;
    }
    if (zero)
        return 0;
    int64_t n = 1;
    for (int i = 0; i < rank; i++) {
        // n is at most INT32_MAX before each step and so is the factor, so the product stays below
        // 2^62 and cannot overflow int64_t.
        n *= dims[i];
        if (n > INT32_MAX)
            return -1;
    }
    return n;
}

// Releases what the items own but not the items block itself, which stays with the caller. The
// pointers are cleared, so a second call on the same items frees nothing twice.
void free_array_contents(Array *items, int64_t n)
{
    if (!items)
        return;
    for (int64_t i = 0; i < n; i++) {
        Array &a = items[i];
        // Nested items are released first, while dim still tells how many there are; LongProd
        // would read through a NULL dim if rank were positive.
        if (a.type == ARRAY && a.data && (a.rank <= 0 || a.dim))
            free_array_contents(static_cast<Array *>(a.data), LongProd(a.rank, a.dim));
        std::free(a.dim);
        std::free(a.data);
        a.dim = nullptr;
        a.data = nullptr;
    }
}

// The number of ARRAY elements comes from the spec's type, rank and dim, so these must still be
// the ones the data was made with. Call this before changing or freeing them.
void free_field_data(FieldSpec *spec)
{
    if (spec->type == ARRAY && spec->data)
        free_array_contents(static_cast<Array *>(spec->data), FieldLength(spec));
    std::free(spec->data);
    spec->data = nullptr;
}

} // namespace kaveril::detail

using kaveril::detail::report;

namespace {

// One row of the type table; size is the size of an element in memory, not on disk.
struct TypeEntry {
    short code;
    const char *name;
    int size;
};

// TypeName and InternTypeSize index this by code minus one, so the rows must stand in the order of
// the type codes, with no gaps.
constexpr TypeEntry Types[] = {
    {NO_TYPE, "NO_TYPE", 0},
    {ARRAY, "ARRAY", sizeof(Array)},
    {DOUBLE, "DOUBLE", sizeof(double)},
    {FLOAT, "FLOAT", sizeof(float)},
    {LONG, "LONG", sizeof(int32_t)},
    {ULONG, "ULONG", sizeof(Ulong)},
    {SHORT, "SHORT", sizeof(int16_t)},
    {USHORT, "USHORT", sizeof(Ushort)},
    {SCHAR, "SCHAR", sizeof(Schar)},
    {UCHAR, "UCHAR", sizeof(Uchar)},
    {BOOL, "BOOL", sizeof(Bool)},
    {DOUBLE_COMPLEX, "DOUBLE_COMPLEX", sizeof(DoubleComplex)},
    {FLOAT_COMPLEX, "FLOAT_COMPLEX", sizeof(FloatComplex)},
    {LONG_COMPLEX, "LONG_COMPLEX", sizeof(LongComplex)},
    {SHORT_COMPLEX, "SHORT_COMPLEX", sizeof(ShortComplex)},
    {SCHAR_COMPLEX, "SCHAR_COMPLEX", sizeof(ScharComplex)},
    {CHAR, "CHAR", sizeof(char)},
    {WCHAR, "WCHAR", sizeof(Wchar)},
};

// Catches a missing or surplus row when a type is added. It compares only the count, so two
// swapped rows would still pass.
static_assert(sizeof(Types) / sizeof(Types[0]) == WCHAR);

// Searches one level only and returns the first match when names repeat. Unnamed fields are passed
// over.
FieldSpec *GetField(FieldList list, const char *name)
{
    if (!list || !name)
        return nullptr;
    for (FieldSpec **p = list; *p; p++)
        if ((*p)->name && std::strcmp((*p)->name, name) == 0)
            return *p;
    return nullptr;
}

// Copies the part before the first dot, so "a.b.c" gives "a", and a path without a dot comes back
// whole. The caller frees the copy.
char *FirstComponent(const char *path)
{
    const char *dot = std::strchr(path, '.');
    size_t n = dot ? size_t(dot - path) : std::strlen(path);
    char *s = static_cast<char *>(std::malloc(n + 1));
    if (!s)
        return nullptr;
    std::memcpy(s, path, n);
    s[n] = '\0';
    return s;
}

// Sets fullname along the walk and collects the record fields in list order.
bool SubFieldOrder(FieldList list, const char *prefix, std::vector<FieldSpec *> &out)
{
    if (!list)
        return true;
    for (FieldSpec **p = list; *p; p++) {
        FieldSpec *spec = *p;
        const char *name = spec->name ? spec->name : "";
        char *full;
        if (prefix) {
            // Room for the prefix, the dot, the name and the terminator: "a" and "b" take 1 + 1 +
            // 1 + 1 = 4 bytes for "a.b".
            size_t n = std::strlen(prefix) + 1 + std::strlen(name) + 1;
            full = static_cast<char *>(std::malloc(n));
            if (full)
                std::snprintf(full, n, "%s.%s", prefix, name);
        } else {
            full = StrDup(name);
        }
        if (!full)
            return false;
        std::free(spec->fullname);
        spec->fullname = full;
        // A VIRTUAL field gets its fullname but is not collected, and its whole subtree is
        // skipped.
        if (spec->occurrence == VIRTUAL)
            continue;
        // GLOBAL and NO_TYPE fields have no place in a record themselves, yet their subfields may,
        // so the walk goes on below them. A parent comes before its children in the result.
        if (spec->occurrence != GLOBAL && spec->type != NO_TYPE)
            out.push_back(spec);
        if (!SubFieldOrder(spec->subfields, spec->fullname, out))
            return false;
    }
    return true;
}

// The result is a new NULL-terminated array that shares the specs, so the caller frees only the
// array. NULL stands for an empty vector as well as for a failed allocation.
FieldList to_array(const std::vector<FieldSpec *> &v)
{
    if (v.empty())
        return nullptr;
    FieldList a = static_cast<FieldList>(std::malloc((v.size() + 1) * sizeof(FieldSpec *)));
    if (!a)
        return nullptr;
    std::memcpy(a, v.data(), v.size() * sizeof(FieldSpec *));
    a[v.size()] = nullptr;
    return a;
}

// Gives the rank of a type in type order. Signed and unsigned types of one size share a group, so
// they keep their field order among themselves.
int type_group(int type)
{
    switch (type) {
    case ARRAY: return 0;
    case DOUBLE: return 1;
    case DOUBLE_COMPLEX: return 2;
    case FLOAT: return 3;
    case FLOAT_COMPLEX: return 4;
    case LONG: case ULONG: return 5;
    case LONG_COMPLEX: return 6;
    case SHORT: case USHORT: case WCHAR: return 7;
    case SHORT_COMPLEX: return 8;
    case SCHAR: case UCHAR: case BOOL: case CHAR: return 9;
    case SCHAR_COMPLEX: return 10;
    default: return 11; // not a record type; kept last so nothing is lost
    }
}

bool double_to_long(double v, int32_t *out)
{
    // NaN fails the comparison with its own floor, and infinities fail the range test. The test
    // has to precede the cast, which is undefined for values out of range. 3.0 gives 3; 3.5 is
    // refused.
    if (!(v == std::floor(v)) || v > 2147483647.0 || v < -2147483648.0)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Copies the bytes out, so value need not be aligned for T.
template <typename T>
T first(const void *value)
{
    T v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

// Converts a single element to int32_t only when that loses nothing. Returns 1 on success;
// otherwise returns 0 and leaves *out alone. NO_TYPE and ARRAY have no such value.
int LongVal(const void *value, int type, int32_t *out)
{
    int32_t r;
    switch (type) {
    case LONG: r = first<int32_t>(value); break;
    case ULONG: {
        Ulong u = first<Ulong>(value);
        if (u > 2147483647u)
            return 0;
        r = int32_t(u);
        break;
    }
    case SHORT: r = first<int16_t>(value); break;
    case USHORT: case WCHAR: r = first<Ushort>(value); break;
    case SCHAR: r = first<Schar>(value); break;
    // Read as signed on every host, whatever the sign of plain char: byte 0xFF gives -1, where
    // UCHAR gives 255.
    case CHAR: r = first<signed char>(value); break;
    case UCHAR: case BOOL: r = first<Uchar>(value); break;
    case DOUBLE:
        if (!double_to_long(first<double>(value), &r))
            return 0;
        break;
    case FLOAT:
        if (!double_to_long(first<float>(value), &r))
            return 0;
        break;
    // A complex value converts only if its imaginary part is 0; the real part then follows the
    // rule for its own type.
    case DOUBLE_COMPLEX: {
        DoubleComplex c = first<DoubleComplex>(value);
        if (c.imag != 0 || !double_to_long(c.real, &r))
            return 0;
        break;
    }
    case FLOAT_COMPLEX: {
        FloatComplex c = first<FloatComplex>(value);
        if (c.imag != 0 || !double_to_long(c.real, &r))
            return 0;
        break;
    }
    case LONG_COMPLEX: {
        LongComplex c = first<LongComplex>(value);
        if (c.imag != 0)
            return 0;
        r = c.real;
        break;
    }
    case SHORT_COMPLEX: {
        ShortComplex c = first<ShortComplex>(value);
        if (c.imag != 0)
            return 0;
        r = c.real;
        break;
    }
    case SCHAR_COMPLEX: {
        ScharComplex c = first<ScharComplex>(value);
        if (c.imag != 0)
            return 0;
        r = c.real;
        break;
    }
    default: return 0;
    }
    *out = r;
    return 1;
}

} // namespace

// NO_TYPE counts as valid, so callers that need elements must test for it themselves.
int ValidType(int type)
{
    return type >= NO_TYPE && type <= WCHAR;
}

const char *TypeName(int type)
{
    return ValidType(type) ? Types[type - 1].name : nullptr;
}

// The match is exact, including case. An unknown or NULL name gives 0, which ValidType rejects.
int TypeCode(const char *name)
{
    if (!name)
        return 0;
    for (const TypeEntry &t : Types)
        if (std::strcmp(t.name, name) == 0)
            return t.code;
    return 0;
}

// Returns 0 for NO_TYPE and for an invalid code alike; read_alloc uses this to refuse elements of
// such types.
int InternTypeSize(int type)
{
    return ValidType(type) ? Types[type - 1].size : 0;
}

// The copy comes from malloc, so it can be handed to a spec as its name or units, which
// FreeFieldSpec releases with free.
char *StrDup(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char *s = static_cast<char *>(std::malloc(n));
    if (s)
        std::memcpy(s, text, n);
    return s;
}

// An empty product is 1, which is why a field or item of rank 0 has one element.
int32_t LongProd(int n, const int32_t *values)
{
    // Wraps rather than overflowing; counts from files are checked elsewhere.
    uint32_t p = 1;
    for (int i = 0; i < n; i++)
        p *= uint32_t(values[i]);
    return int32_t(p);
}

FieldSpec *NewFieldSpec(int type, int rank)
{
    // The upper bound is needed because the rank is stored in a short.
    if (!ValidType(type) || rank < 0 || rank > INT16_MAX)
        return nullptr;
    // calloc leaves name, units, data, axis_names and subfields NULL, so FreeFieldSpec works on a
    // spec that is only partly filled in.
    FieldSpec *spec = static_cast<FieldSpec *>(std::calloc(1, sizeof(FieldSpec)));
    if (!spec)
        return nullptr;
    spec->type = short(type);
    spec->rank = short(rank);
    // The dimensions start at 0, so FieldLength is 0 until the caller sets them. NO_TYPE keeps its
    // rank but gets no dim.
    if (type != NO_TYPE && rank != 0) {
        spec->dim = static_cast<int32_t *>(std::calloc(size_t(rank), sizeof(int32_t)));
        if (!spec->dim) {
            std::free(spec);
            return nullptr;
        }
    }
    spec->occurrence = REQUIRED;
    spec->scale = 1.0;
    spec->offset = 0.0;
    spec->present = 1;
    return spec;
}

// Frees the spec and what it owns except its subfields, which the caller must release or keep
// elsewhere; FreeFieldList does this for whole trees.
void FreeFieldSpec(FieldSpec *spec)
{
    if (!spec)
        return;
    std::free(spec->name);
    std::free(spec->units);
    if (spec->axis_names)
        FreeAxisNames(spec->axis_names, spec->rank);
    // Must come before dim is freed, since the number of ARRAY elements is worked out from it.
    detail::free_field_data(spec);
    std::free(spec->dim);
    std::free(spec->fullname);
    std::free(spec);
}

// Releases the array, the specs and all subfields below them. Do not pass it an array from
// FieldOrder or TypeOrder: those share their specs with the original list and may hold a parent
// next to its children.
void FreeFieldList(FieldList list)
{
    if (!list)
        return;
    for (FieldSpec **p = list; *p; p++) {
        FreeFieldList((*p)->subfields);
        FreeFieldSpec(*p);
    }
    std::free(list);
}

void FreeAxisNames(char **names, int n)
{
    if (!names)
        return;
    for (int i = 0; i < n; i++)
        std::free(names[i]);
    std::free(names);
}

// Number of elements, not bytes. NO_TYPE, or a nonzero rank without dims, gives 0, and the data
// readers and writers then move nothing.
int32_t FieldLength(const FieldSpec *spec)
{
    if (!spec || spec->type == NO_TYPE || (spec->rank != 0 && !spec->dim))
        return 0;
    return LongProd(spec->rank, spec->dim);
}

int FieldListLength(const FieldSpec *const *list)
{
    int n = 0;
    if (list)
        while (list[n])
            n++;
    return n;
}

// On success the list holds the spec, and FreeFieldList will free it. On failure *list is
// unchanged and the spec is still the caller's. *list must be NULL or come from malloc, and it may
// move.
int AddField(FieldList *list, FieldSpec *spec)
{
    if (!list || !spec)
        return 0;
    int n = FieldListLength(*list);
    // Two slots beyond the n fields: one for the new spec and one for the closing NULL.
    FieldList grown =
        static_cast<FieldList>(std::realloc(*list, (size_t(n) + 2) * sizeof(FieldSpec *)));
    if (!grown)
        return 0;
    grown[n] = spec;
    grown[n + 1] = nullptr;
    *list = grown;
    return 1;
}

int AddSubfield(FieldSpec *spec, FieldSpec *sub)
{
    if (!spec || !sub)
        return 0;
    return AddField(&spec->subfields, sub);
}

// Follows a dotted path one level per call: "a.b" looks for "a" here and then for "b" in its
// subfields. A field whose own name contains a dot cannot be found this way.
FieldSpec *FindField(FieldList list, const char *path)
{
    if (!list || !list[0] || !path)
        return nullptr;
    const char *dot = std::strchr(path, '.');
    if (!dot)
        return GetField(list, path);
    char *head = FirstComponent(path);
    if (!head)
        return nullptr;
    FieldSpec *spec = GetField(list, head);
    std::free(head);
    return spec ? FindField(spec->subfields, dot + 1) : nullptr;
}

// Lists the record fields depth first and sets fullname throughout the walk. The caller frees the
// array but not the specs. NULL means that there are no record fields or that memory ran out.
FieldList FieldOrder(FieldList list)
{
    try {
        std::vector<FieldSpec *> v;
        if (!SubFieldOrder(list, nullptr, v))
            return nullptr;
        return to_array(v);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

FieldList TypeOrder(FieldList list)
{
    FieldList fields = FieldOrder(list);
    if (!fields)
        return nullptr;
    FieldList result = nullptr;
    try {
        std::vector<FieldSpec *> v;
        // One pass per group keeps fields of the same group in field order: SHORT a, DOUBLE b,
        // USHORT c becomes b, a, c. The bound must match the highest value type_group returns, or
        // fields would drop out.
        for (int g = 0; g <= 11; g++)
            for (FieldSpec **p = fields; *p; p++)
                if (type_group((*p)->type) == g)
                    v.push_back(*p);
        result = to_array(v);
    } catch (const std::bad_alloc &) {
    }
    std::free(fields);
    return result;
}

// A list without the field means TYPE_ORDER. Callers may pass a NULL ordering just to check that
// the field is valid.
int GetFieldOrdering(FieldList list, int *ordering)
{
    FieldSpec *spec = FindField(list, "fieldOrder");
    if (!spec) {
        if (ordering)
            *ordering = TYPE_ORDER;
        return 1;
    }
    int32_t v;
    // The order of the tests matters: rank 0 and non-NULL data make sure there is one element to
    // convert, and v is set only once LongVal has succeeded.
    if (spec->occurrence == GLOBAL && spec->rank == 0 && spec->data &&
        LongVal(spec->data, spec->type, &v) && (v == TYPE_ORDER || v == FIELD_ORDER)) {
        if (ordering)
            *ordering = v;
        return 1;
    }
    report(1, "Bad field \"fieldOrder\".");
    return 0;
}

int SetFieldOrdering(FieldList *list, int ordering)
{
    if (!list || !*list) {
        report(1, "SetFieldOrdering: NULL field list.");
        return 0;
    }
    FieldSpec *spec = FindField(*list, "fieldOrder");
    if (spec) {
        if (spec->occurrence != GLOBAL) {
            report(1, "SetFieldOrdering: non-GLOBAL field \"fieldOrder\".");
            return 0;
        }
        // The old value may be of another type and shape: drop what it owned.
        detail::free_field_data(spec);
        // Uses the old rank to count the names, so it must run before rank is set to 0 below.
        FreeAxisNames(spec->axis_names, spec->rank);
        spec->axis_names = nullptr;
        std::free(spec->dim);
        spec->dim = nullptr;
        spec->type = SHORT;
        spec->rank = 0;
    } else {
        // GetFieldOrdering takes a missing field as TYPE_ORDER, so none needs to be added for it.
        if (ordering == TYPE_ORDER)
            return 1;
        spec = NewFieldSpec(SHORT, 0);
        if (!spec) {
            report(1, "SetFieldOrdering: Couldn't create field spec.");
            return 0;
        }
        spec->name = StrDup("fieldOrder");
        spec->occurrence = GLOBAL;
        // If AddField fails, the spec is not in the list and is freed here; once it succeeds, the
        // list owns the spec.
        if (!spec->name || !AddField(list, spec)) {
            FreeFieldSpec(spec);
            report(1, "SetFieldOrdering: Couldn't add field spec.");
            return 0;
        }
    }
    // data is NULL on both paths, freshly created or just cleared, so this acts as a plain malloc.
    void *data = std::realloc(spec->data, sizeof(int16_t));
    if (!data) {
        report(1, "SetFieldOrdering: couldn't (re)allocate data.");
        return 0;
    }
    // The value is stored as 16 bits to match the SHORT type that the spec has on both paths.
    int16_t v = int16_t(ordering);
    std::memcpy(data, &v, sizeof v);
    spec->data = data;
    return 1;
}
