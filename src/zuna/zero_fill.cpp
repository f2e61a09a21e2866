// Zero fill of typed arrays (the record readers pad short reads with it).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/codings.h"
#include "zuna/types.h"

void *zero_fill(int32_t n, int type, void *ptr)
{
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    if (!ptr) {
        ptr = zq::checked_malloc(count, static_cast<size_t>(typesiz(type)));
        qrv_assert(ptr != nullptr, "zero_fill: can't allocate space for array.");
    }
    switch (type) {
    case DOUBLE: case FLOAT: case LONG: case SHORT: case BYTE:
    case DOUBLE_CPLX: case FLOAT_CPLX: case LONG_CPLX: case SHORT_CPLX: case BYTE_CPLX:
        // All-zero bits are 0 for the integers and +0.0 for IEEE reals.
        std::memset(ptr, 0, count * static_cast<size_t>(typesiz(type)));
        return ptr;
    default:
        std::fprintf(stderr, "zero_fill: type code %d not recognized.\n", type);
        std::exit(1);
    }
}
