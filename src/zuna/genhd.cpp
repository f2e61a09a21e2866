// Generic header items: the 100-bucket table inside a header, with the add,
// find, typed get, list and copy operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/genhd.h"
#include "zuna/genhd_priv.h"
#include "zuna/header_generation.h"

namespace {

// Storage of replaced items stays valid for callers that still hold it, so it
// is kept here (pointer -> whether it is a code-name list) and released with
// its header.
using RetiredSet = std::unordered_map<void *, bool>;

// Holds the replaced storage of all headers, keyed by header address and created on first use.
// free_genhd_table must erase a header's entry, or a later header at the same address would
// inherit pointers that are not its own.
std::unordered_map<const header *, RetiredSet> &retired()
{
    static std::unordered_map<const header *, RetiredSet> table;
    return table;
}

// An item that is being filled for the first time has no old storage, hence the null test. The
// flag picks the way of release later: a code-name list is freed with its strings, other storage
// as one block.
void retire(const header *hd, void *p, bool strlist)
{
    if (p)
        retired()[hd][p] = strlist;
}

// A caller may hand back storage it got before a replacement: it is owned
// by the item again, not by the retired set.
void unretire(const header *hd, void *p)
{
    // Looked up with find and not with [], which would create an empty set for a header that has
    // retired nothing.
    auto it = retired().find(hd);
    if (it != retired().end())
        it->second.erase(p);
}

// Adds up the characters, so names with the same letters in another order share a bucket and find
// has to compare the full names. With 100 buckets, "sf" gives 115 + 102 = 217 and lands in bucket
// 17.
int hash(const char *name)
{
    int sum = 0;
    for (const char *p = name; *p; ++p)
        sum += static_cast<signed char>(*p);
    int r = sum % GENTABSIZ;
    // Bytes above 127 count as negative, and the remainder of a negative sum is negative in C++,
    // so it is shifted into the range of bucket numbers.
    return r < 0 ? r + GENTABSIZ : r;
}

// Names are matched exactly, case included. add_genhd reuses an entry that already has the name,
// so the first match is the only one.
gen_hd *find(const char *name, const header *hd)
{
    for (gen_hd *g = hd->variable.gentab[hash(name)]; g; g = g->next)
        if (std::strcmp(g->name, name) == 0)
            return g;
    return nullptr;
}

// Items in table order: bucket 0 to 99, newest first within a bucket.
std::vector<gen_hd *> items_of(const header *hd)
{
    std::vector<gen_hd *> out;
    for (gen_hd *const bucket : hd->variable.gentab)
        for (gen_hd *g = bucket; g; g = g->next)
            out.push_back(g);
    return out;
}

size_t storage_bytes(const gen_hd *g)
{
    size_t n;
    // The size times the element width is checked for overflow, since the product is used as a
    // memcpy length.
    qrv_assert(zq::checked_mul<size_t>(g->size, typesiz(g->type), &n), "calloc failed");
    return n;
}

// Adds a copy of item g (fresh storage holding its values) to dest as `name`.
void copy_item(header *dest, const gen_hd *g, const char *name)
{
    // Pointer and length are taken before add_genhd, because dest and name may denote the very
    // item being copied. In that case g gets new storage, but the old block is only retired, so
    // src_values can still be read.
    void *src_values = g->d_ptr;
    size_t n = storage_bytes(g);
    const char *const *codes = g->type == CODED ? g->codes : nullptr;
    void *p = add_genhd(name, g->type, static_cast<int32_t>(g->size), nullptr, codes, dest);
    if (n)
        std::memcpy(p, src_values, n);
}

// The item's value i as a double; false for a type without a numeric value.
bool value_at(const gen_hd *g, uint32_t i, double *out)
{
    // The index is not checked here, so the caller must keep it below g->size. Text, file-name and
    // CODED items fall to the default and report false.
    switch (g->type) {
    case DOUBLE: *out = static_cast<const double *>(g->d_ptr)[i]; return true;
    case FLOAT: *out = static_cast<const float *>(g->d_ptr)[i]; return true;
    case LONG: *out = static_cast<const int32_t *>(g->d_ptr)[i]; return true;
    case SHORT: *out = static_cast<const int16_t *>(g->d_ptr)[i]; return true;
    case BYTE: *out = static_cast<const int8_t *>(g->d_ptr)[i]; return true;
    default: return false;
    }
}

const char *type_name(int type)
{
    return idx_ok(type, type_codes) ? type_codes[type] : "unknown";
}

// Value `index` of an item as a double. False when the item is absent or
// shorter (silently) or not numeric (after a message naming `who`).
bool numeric_value(const char *name, const header *hd, uint32_t index, const char *who, double *out)
{
    const gen_hd *g = find(name, hd);
    // The index test has to precede value_at, which reads without checking. Absent items and short
    // ones are ordinary cases for callers with a default, so no message is printed.
    if (!g || index >= g->size)
        return false;
    if (value_at(g, index, out))
        return true;
    std::fprintf(stderr, "%s: default value returned for %s because type is %s\n", who, name,
                 type_name(g->type));
    return false;
}

// Returns the file name in a form that does not depend on the current directory, in new storage
// that the item can own. "host:/a/b" and "/a/b" are copied unchanged, while "b" used in /tmp
// becomes "/tmp/b". A host followed by a relative path ends the program.
char *xfile_value(const char *value)
{
    const char *colon = std::strchr(value, ':');
    if (colon) {
        if (colon[1] != '/') {
            std::fprintf(stderr, "add_genhd_xfile: when using a host name, a full path must be given.\n");
            std::exit(1);
        }
    } else if (value[0] != '/') {
        std::error_code ec;
        std::string dir = std::filesystem::current_path(ec).string();
        if (ec) {
            std::fprintf(stderr, "add_genhd_xfile: cannot get cwd!\n");
            dir.assign(1, ' ');
        }
        std::string full = dir;
        full.append("/").append(value);
        char *text = static_cast<char *>(std::malloc(full.size() + 1));
        qrv_assert(text != nullptr, "malloc failed in add_genhd_xfile");
        std::memcpy(text, full.c_str(), full.size() + 1);
        return text;
    }
    char *text = savestring(value);
    qrv_assert(text != nullptr, "malloc failed in add_genhd_xfile");
    return text;
}

char *add_xfile(const char *name, int type, const char *value, header *hd)
{
    char *text = xfile_value(value);
    // The stored size includes the terminating zero, so copying the item by its size keeps the
    // text terminated.
    size_t len = std::strlen(text) + 1;
    qrv_assert(len <= INT32_MAX, "malloc failed in add_genhd_xfile");
    // The text is handed over without a copy, and the table releases it later.
    return static_cast<char *>(add_genhd(name, type, static_cast<int32_t>(len), text, nullptr, hd));
}

char *xfile_name(const char *name, header *hd, int type)
{
    const gen_hd *g = find(name, hd);
    // Asking for one kind of file item under the name of another kind gives null, not the other's
    // text.
    return g && g->type == type ? static_cast<char *>(g->d_ptr) : nullptr;
}

} // namespace

template <typename T>
static T *add_typed(const char *name, int type, T *data, int32_t size, header *hd, const char *bad)
{
    qrv_assert(name && hd && size >= 1, bad);
    return static_cast<T *>(add_genhd(name, type, size, data, nullptr, hd));
}

// Makes a deep copy of a null-terminated list, so the item does not depend on the caller's array
// or strings. A null list gives null, and the zeroed extra entry is the terminator.
char **dup_strlist(const char *const *list)
{
    if (!list)
        return nullptr;
    size_t n = 0;
    while (list[n])
        ++n;
    char **out = static_cast<char **>(zq::checked_calloc(n + 1, sizeof(char *)));
    qrv_assert(out != nullptr, "calloc failed");
    for (size_t i = 0; i < n; ++i) {
        out[i] = savestring(list[i]);
        qrv_assert(out[i] != nullptr, "savestring failed");
    }
    return out;
}

gen_hd *find_genhd(const char *name, const header *hd) { return find(name, hd); }

bool genhd_value_at(const gen_hd *g, uint32_t i, double *out) { return value_at(g, i, out); }

// Adds an item or replaces the one of the same name, and returns its value storage. Data passed in
// is stored, not copied: the header then owns it and releases it with std::free, so it must come
// from the malloc family and belong to no other owner. With null data the item gets zeroed storage
// for the caller to fill.
void *add_genhd(const char *name, int type, int32_t size, void *data,
                const char *const *codes, header *hd)
{
    qrv_assert(name && hd && size >= 1, "error in add_genhd");
    qrv_assert(type >= 1 && type <= 10 && type != UNDEF, "Bad type in add_genhd");
    qrv_assert(type != CODED || codes, "Bad codes in add_genhd");
    qrv_assert(type != BYTE, "Type BYTE not implemented for generics yet");
    zuna::header_changed();

    // An existing entry keeps its name and its place in the bucket, and only its size, type, codes
    // and values change, so ngen grows for new names only.
    gen_hd *g = find(name, hd);
    if (!g) {
        g = static_cast<gen_hd *>(std::calloc(1, sizeof(gen_hd)));
        qrv_assert(g != nullptr, "calloc failed");
        g->name = savestring(name);
        qrv_assert(g->name != nullptr, "savestring failed");
        int b = hash(name);
        // New items go to the head of the chain, which gives the newest-first order that items_of
        // reports.
        g->next = hd->variable.gentab[b];
        hd->variable.gentab[b] = g;
        hd->variable.ngen++;
    }
    g->size = static_cast<uint32_t>(size);
    g->type = static_cast<int16_t>(type);
    // Codes are replaced only when the new type is CODED. An item changed to another type keeps
    // its old list until release, which is why genhd_codes checks the type before returning it.
    if (type == CODED) {
        char **copy = dup_strlist(codes);   // before retiring: codes may be the old list
        retire(hd, g->codes, true);
        g->codes = copy;
    }
    if (!data) {
        data = zq::checked_calloc(static_cast<size_t>(size), static_cast<size_t>(typesiz(type)));
        qrv_assert(data != nullptr, "calloc failed");
    } else {
        // If this storage was retired earlier it must leave the retired set, or free_genhd_table
        // would free it twice, once as the item's values and once as retired storage.
        unretire(hd, data);
    }
    // Passing in the item's present storage again, for instance to change only the size, must not
    // retire it, because it stays in use.
    if (g->d_ptr != data)
        retire(hd, g->d_ptr, false);
    g->d_ptr = data;
    return data;
}

double *add_genhd_d(const char *name, double *data, int32_t size, header *hd)
{
    return add_typed(name, DOUBLE, data, size, hd, "Bad args in add_genhd_d");
}

float *add_genhd_f(const char *name, float *data, int32_t size, header *hd)
{
    return add_typed(name, FLOAT, data, size, hd, "Bad args in add_genhd_f");
}

int32_t *add_genhd_l(const char *name, int32_t *data, int32_t size, header *hd)
{
    return add_typed(name, LONG, data, size, hd, "Bad args in add_genhd_l");
}

int16_t *add_genhd_s(const char *name, int16_t *data, int32_t size, header *hd)
{
    return add_typed(name, SHORT, data, size, hd, "Bad args in add_genhd_s");
}

char *add_genhd_c(const char *name, char *data, int32_t size, header *hd)
{
    // Size 0 with data given means a C string whose length is measured here: "abc" is stored with
    // size 4, the terminating zero included.
    if (data && size == 0) {
        size_t len = std::strlen(data) + 1;
        qrv_assert(len <= INT32_MAX, "Bad args in add_genhd_c");
        size = static_cast<int32_t>(len);
    }
    return add_typed(name, CHAR, data, size, hd, "Bad args in add_genhd_c");
}

int16_t *add_genhd_e(const char *name, int16_t *data, int32_t size,
                     const char *const *codes, header *hd)
{
    qrv_assert(name && hd && size >= 1 && codes, "Bad args in add_genhd_e");
    return static_cast<int16_t *>(add_genhd(name, CODED, size, data, codes, hd));
}

// The value is copied by xfile_value, so the caller keeps its string. The item may hold a longer
// text than the one given, since relative names are made absolute.
char *add_genhd_efile(const char *name, const char *value, header *hd)
{
    qrv_assert(name && hd && value, "Bad args in add_genhd_efile");
    return add_xfile(name, EFILE, value, hd);
}

char *add_genhd_afile(const char *name, const char *value, header *hd)
{
    qrv_assert(name && hd && value, "Bad args in add_genhd_afile");
    return add_xfile(name, AFILE, value, hd);
}

// Returns the item's own storage, not a copy, so writing through it changes the header. After a
// replacement an older pointer can still be read but no longer shows the item's values.
void *get_genhd(const char *name, header *hd)
{
    qrv_assert(name && hd, "Bad args to get_genhd");
    const gen_hd *g = find(name, hd);
    return g ? g->d_ptr : nullptr;
}

int genhd_type(const char *name, int *size, header *hd)
{
    qrv_assert(name && hd, "Bad args to genhd_type");
    const gen_hd *g = find(name, hd);
    // For an absent item *size is left as it was, so a caller that reads it without testing the
    // type should set it beforehand.
    if (!g)
        return UNDEF;
    if (size)
        *size = static_cast<int>(g->size);
    return g->type;
}

char **genhd_codes(const char *name, header *hd)
{
    qrv_assert(name && hd, "Bad args in genhd_codes");
    const gen_hd *g = find(name, hd);
    return g && g->type == CODED ? g->codes : nullptr;
}

// Translates each value to its code name. The caller frees the returned array but not the strings,
// which belong to the item or are literals.
const char **get_genhd_coded(const char *name, header *hd)
{
    qrv_assert(name && hd, "Bad args in get_genhd_coded");
    const gen_hd *g = find(name, hd);
    if (!g || g->type != CODED)
        return nullptr;
    auto out = static_cast<const char **>(zq::checked_calloc(g->size, sizeof(char *)));
    qrv_assert(out != nullptr, "calloc failed in get_genhd_coded");
    const int16_t *v = static_cast<const int16_t *>(g->d_ptr);
    // A value outside the code list is replaced by a fixed text, so each entry of the result can
    // be printed.
    for (uint32_t i = 0; i < g->size; ++i)
        out[i] = idx_ok(v[i], g->codes) ? g->codes[v[i]] : "invalid code";
    return out;
}

// Returns the first value of a numeric item, or def when the item is absent or not numeric. A def
// that is no legal value lets the caller detect a missing item, as print_feaspec_rec does with -1.
double get_genhd_val(const char *name, header *hd, double def)
{
    qrv_assert(name && hd, "Bad args to get_genhd_val");
    double v;
    return numeric_value(name, hd, 0, "get_genhd_val", &v) ? v : def;
}

int32_t get_genhd_val_l(const char *name, header *hd, int32_t def)
{
    qrv_assert(name && hd, "Bad args to get_genhd_val");
    double v;   // DOUBLE and FLOAT truncate toward zero; out of range saturates
    return numeric_value(name, hd, 0, "get_genhd_val_l", &v) ? zq::saturate_i32(v, def) : def;
}

double get_genhd_val_array(const char *name, int index, header *hd, double def)
{
    qrv_assert(name && hd, "Bad args to get_genhd_val");
    qrv_assert(index >= 0, "index less than zero in get_genhd_val");
    double v;
    return numeric_value(name, hd, static_cast<uint32_t>(index), "get_genhd_val", &v) ? v : def;
}

// Returns the item names in table order with a closing null, or null when there are none. Only the
// array is new: the names are those of the items and become invalid when the table is freed.
char **genhd_list(int *count, header *hd)
{
    qrv_assert(hd != nullptr, "hd is NULL in genhd_list");
    std::vector<gen_hd *> items = items_of(hd);
    int ngen = hd->variable.ngen;
    // Finding more items than ngen records means the table and its counter have gone out of step.
    qrv_assert(items.size() <= static_cast<size_t>(ngen < 0 ? 0 : ngen),
               "internal error in genhd_list");
    if (count)
        *count = static_cast<int>(items.size());
    if (items.empty())
        return nullptr;
    char **names = static_cast<char **>(std::calloc(items.size() + 1, sizeof(char *)));
    qrv_assert(names != nullptr, "calloc failed in genhd_list");
    for (size_t i = 0; i < items.size(); ++i)
        names[i] = items[i]->name;
    return names;
}

int copy_genhd_if(header *dest, header *src, bool (*keep)(const char *name))
{
    // Taken first, so that copying a header into itself sees only the old items.
    std::vector<gen_hd *> items = items_of(src);
    int n = 0;
    for (const gen_hd *g : items) {
        // A null filter keeps every item. Items of the same name in dest are replaced, and the
        // result counts the items copied.
        if (keep && !keep(g->name))
            continue;
        copy_item(dest, g, g->name);
        ++n;
    }
    return n;
}

int copy_genhd(header *dest, header *src, const char *name)
{
    qrv_assert(dest && src, "Bad args in copy_genhd");
    // A null name stands for all items. For a single name the result is 1, or 0 when src does not
    // have it.
    if (!name)
        return copy_genhd_if(dest, src, nullptr);
    const gen_hd *g = find(name, src);
    if (!g)
        return 0;
    copy_item(dest, g, g->name);
    return 1;
}

// Copies like copy_genhd, but an item whose name is already used in dest gets a new name instead
// of replacing the old one.
int copy_genhd_uniq(header *dest, header *src, const char *name)
{
    qrv_assert(dest && src, "Bad header args in copy_genhd_uniq");
    // An empty destination has no names to clash with, so the plain copy is enough.
    if (items_of(dest).empty())
        return copy_genhd(dest, src, name);
    std::vector<gen_hd *> items;
    if (name) {
        if (gen_hd *g = find(name, src))
            items.push_back(g);
    } else {
        // The list is complete before anything is added, so with dest and src the same header the
        // new copies are not copied again.
        items = items_of(src);
    }
    for (const gen_hd *g : items) {
        // Checked against the names dest has now, so a renamed item can never
        // land on a name copied just before it.
        std::vector<const char *> names;
        for (const gen_hd *d : items_of(dest))
            names.push_back(d->name);
        names.push_back(nullptr);
        char *unique = uniq_name(g->name, names.data());
        copy_item(dest, g, unique);
        // uniq_name may return the name it was given, which belongs to the source item, so only a
        // different pointer is freed. This can be done at once because add_genhd stores its own
        // copy of the name.
        if (unique != g->name)
            std::free(unique);
    }
    return static_cast<int>(items.size());
}

char *get_genhd_efile_name(const char *name, header *hd)
{
    qrv_assert(name && hd, "Bad args in get_genhd_efile_name");
    return xfile_name(name, hd, EFILE);
}

char *get_genhd_afile_name(const char *name, header *hd)
{
    qrv_assert(name && hd, "Bad args in get_genhd_afile_name");
    return xfile_name(name, hd, AFILE);
}

// Releases all items of the header and the storage retired for it, and leaves an empty table that
// can be filled again. Pointers obtained from get_genhd or genhd_codes are invalid afterwards.
void free_genhd_table(header *hd)
{
    zuna::header_changed();
    for (gen_hd *&bucket : hd->variable.gentab) {
        for (gen_hd *g = bucket; g;) {
            // The link is read before the entry that holds it is freed.
            gen_hd *next = g->next;
            std::free(g->name);
            std::free(g->d_ptr);
            free_strlist(g->codes);
            std::free(g);
            g = next;
        }
        bucket = nullptr;
    }
    hd->variable.ngen = 0;
    auto it = retired().find(hd);
    if (it != retired().end()) {
        // Live and retired storage are kept apart by add_genhd, so nothing released in the loop
        // above is met again here.
        for (const auto &[p, strlist] : it->second) {
            if (strlist)
                free_strlist(static_cast<char **>(p));
            else
                std::free(p);
        }
        retired().erase(it);
    }
}
