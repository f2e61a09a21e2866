/*
 * Reports a failed allocation on standard error and ends the process.
 */
#include "utils/allocfail.h"

#include <cstdio>
#include <cstdlib>

void malloc_died(int size)
{
    std::fprintf(stderr, "Malloc could not allocate memory of size %d\n", size);
    std::exit(-1);
}
