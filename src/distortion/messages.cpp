/*
 * Reports fatal errors on standard error and leaves through std::exit, so open stdio streams are
 * still flushed.
 */
#include "distortion/messages.h"

#include <cstdio>
#include <cstdlib>

const char *ProgName = "distortion";

void fatal(const char *text)
{
    std::fprintf(stderr, "%s: %s - exiting\n", ProgName, text);
    std::exit(1);
}

void alloc_failure(const char *what)
{
    std::fprintf(stderr, "%s: can't allocate memory--%s - exiting\n", ProgName, what);
    std::exit(1);
}
