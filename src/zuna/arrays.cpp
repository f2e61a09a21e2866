// Multi-dimensional arrays: one zero-filled data block under rank - 1 levels
// of pointer tables, so the result can be indexed with rank subscripts.
#include "zuna/types.h"

#include "base/checked.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Being noreturn, it spares the checks below an error value of their own; a failure ends the
// process with status 1.
[[noreturn]] void array_error(const char *func, const char *problem)
{
    std::fprintf(stderr, "%s: %s\n", func, problem);
    std::exit(1);
}

bool storable_type(int type)
{
    switch (type) {
    case DOUBLE: case FLOAT: case LONG: case SHORT: case CHAR: case CODED: case BYTE:
    case DOUBLE_CPLX: case FLOAT_CPLX: case LONG_CPLX: case SHORT_CPLX: case BYTE_CPLX:
        return true;
    default:
        return false;
    }
}

// Level 0 elements are the values themselves, higher levels hold pointers. The type is checked at
// level 1 too, where the pointers lead straight to values; from level 2 up it is ignored.
size_t element_size(const char *func, int type, int level)
{
    if (level <= 1 && !storable_type(type))
        array_error(func, "unrecognized type");
    return level == 0 ? static_cast<size_t>(typesiz(type)) : sizeof(void *);
}

// Product of dims[0..count-1]; every extent must be at least 1.
size_t extent_product(const char *func, const int32_t *dims, int count)
{
    size_t n = 1;
    for (int i = 0; i < count; ++i) {
        if (dims[i] < 1 || !zq::checked_mul(n, static_cast<size_t>(dims[i]), &n))
            array_error(func, "unable to allocate storage");
    }
    return n;
}

void check_rank_level(const char *func, int rank, int level)
{
    if (rank < 1)
        array_error(func, "rank < 1");
    if (level < 0)
        array_error(func, "level < 0");
}

} // namespace

// Builds the tables from the last dimension outwards. With dims {2, 3, 4} the first pass makes 6
// pointers spaced 4 elements apart, the second makes 2 pointers spaced 3 pointers apart, and that
// 2-entry table is returned. Rank 1 returns data itself.
void *marg_index(void *data, int rank, const int32_t *dims, int type, int level)
{
    check_rank_level("marg_index", rank, level);
    // The product is discarded; the call rejects bad extents even for rank 1, where the loop does
    // not run.
    extent_product("marg_index", dims, rank);
    void *block = data;
    while (rank > 1) {
        size_t esize = element_size("marg_index", type, level);
        size_t m = extent_product("marg_index", dims, rank - 1);
        size_t c = static_cast<size_t>(dims[rank - 1]);
        void **table = static_cast<void **>(zq::checked_calloc(m, sizeof(void *)));
        if (!table)
            array_error("marg_index", "unable to allocate storage");
        char *base = static_cast<char *>(block);
        for (size_t i = 0; i < m; ++i)
            table[i] = base + i * c * esize;
        block = table;
        --rank;
        // The next table indexes pointers, so its stride must be sizeof(void *) and no longer the
        // value size.
        ++level;
    }
    return block;
}

void *arr_alloc(int rank, const int32_t *dims, int type, int level)
{
    check_rank_level("arr_alloc", rank, level);
    size_t esize = element_size("arr_alloc", type, level);
    size_t n = extent_product("arr_alloc", dims, rank);
    void *data = zq::checked_calloc(n, esize);
    if (!data)
        array_error("arr_alloc", "unable to allocate storage");
    return marg_index(data, rank, dims, type, level);
}

// Follows entry 0 of each table, which marg_index points at the start of the block below. With
// level > 0 it stops after rank blocks and leaves alone what the last one points to.
void arr_free(void *array, int rank, int type, int level)
{
    if (rank == 0)
        return;
    if (rank < 0)
        array_error("arr_free", "rank < 0");
    if (level < 0)
        array_error("arr_free", "level < 0");
    if ((rank + level == 2 || rank + level == 3) && !storable_type(type))
        array_error("arr_free", "unrecognized type");
    void *block = array;
    while (block) {
        if (rank + level == 1) {
            std::free(block);
            return;
        }
        void *below = *static_cast<void **>(block);
        std::free(block);
        if (--rank == 0)
            return;
        block = below;
    }
}
