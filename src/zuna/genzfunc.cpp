// Zero/pole filters kept as three generic items of any header:
// <name>_siz (SHORT nsiz, dsiz), <name>_zeros and <name>_poles (FLOAT).
#include <cstdlib>
#include <cstring>

#include "base/qrv_assert.h"
#include "zuna/fea.h"
#include "zuna/genhd.h"
#include "zuna/types.h"

namespace {

// name followed by suffix, in storage of the caller's to free.
char *item_name(const char *name, const char *suffix, const char *fail_text)
{
    const size_t a = std::strlen(name), b = std::strlen(suffix);
    // The extra byte holds the terminator, which the second memcpy brings along with the suffix:
    // "gain" and "_siz" need 4 + 4 + 1 = 9 bytes.
    char *p = static_cast<char *>(std::malloc(a + b + 1));
    qrv_assert(p != nullptr, fail_text);
    std::memcpy(p, name, a);
    std::memcpy(p + a, suffix, b + 1);
    return p;
}

// The values of a FLOAT item of exactly n values, or null.
const float *float_item(const char *name, int n, header *hd)
{
    int size = 0;
    // Both type and count must match, because the caller goes on to read n floats through the
    // returned pointer.
    if (genhd_type(name, &size, hd) != FLOAT || size != n)
        return nullptr;
    return static_cast<const float *>(get_genhd(name, hd));
}

} // namespace

void add_genzfunc(const char *name, zfunc *filter, header *hd)
{
    qrv_assert(name != nullptr, "add_genzfunc: name NULL");
    qrv_assert(hd != nullptr, "add_genzfunc: hd NULL");
    qrv_assert(filter != nullptr, "add_genzfunc: filter NULL");
    const char *fail = "add_genzfunc: memory allocation failed";

    char *siz = item_name(name, "_siz", fail);
    // This array is handed over to the item, so only the name built above is freed here.
    auto *sizes = static_cast<int16_t *>(std::malloc(2 * sizeof(int16_t)));
    qrv_assert(sizes != nullptr, fail);
    sizes[0] = filter->nsiz;
    sizes[1] = filter->dsiz;
    add_genhd_s(siz, sizes, 2, hd);
    std::free(siz);

    // A negative size has no values to store.
    if (filter->nsiz > 0) {
        char *zeros = item_name(name, "_zeros", fail);
        // The item adopts the array it gets, so it is given a copy and the filter's own arrays
        // stay with the caller.
        add_genhd_f(zeros, copy_floats(filter->zeros, filter->nsiz), filter->nsiz, hd);
        std::free(zeros);
    }
    if (filter->dsiz > 0) {
        char *poles = item_name(name, "_poles", fail);
        add_genhd_f(poles, copy_floats(filter->poles, filter->dsiz), filter->dsiz, hd);
        std::free(poles);
    }
}

zfunc *get_genzfunc(const char *name, header *hd)
{
    qrv_assert(name != nullptr, "get_genzfunc: name NULL");
    qrv_assert(hd != nullptr, "get_genzfunc: hd NULL");
    const char *fail = "get_genzfunc: memory allocation failed";

    char *siz = item_name(name, "_siz", fail);
    int size = 0;
    const int16_t *sizes = nullptr;
    if (genhd_type(siz, &size, hd) == SHORT && size == 2)
        sizes = static_cast<const int16_t *>(get_genhd(siz, hd));
    std::free(siz);
    // A filter stored with either size at 0 or below comes back as null. The sizes pointer aims at
    // the item's storage, so it outlives the freed name.
    if (!sizes || sizes[0] < 1 || sizes[1] < 1)
        return nullptr;

    char *zname = item_name(name, "_zeros", fail);
    char *pname = item_name(name, "_poles", fail);
    // The arrays must agree with the recorded sizes: {3, 2} needs exactly 3 zeros and 2 poles. The
    // pointers stay the header's property, and new_zfunc takes copies.
    const float *zeros = float_item(zname, sizes[0], hd);
    const float *poles = float_item(pname, sizes[1], hd);
    std::free(zname);
    std::free(pname);
    if (!zeros || !poles)
        return nullptr;
    return new_zfunc(sizes[0], sizes[1], zeros, poles);
}
