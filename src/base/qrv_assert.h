// The library's assertion: a broken precondition is a programming error, so
// the process ends. Unlike assert(), it cannot be compiled out.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void qrv_assert_fail(const char *text)
{
    std::fprintf(stderr, "QRV assertion failed: %s\n", text);
    std::fflush(stderr);
    std::abort();
}

inline void qrv_assert(bool ok, const char *text)
{
    if (!ok)
        qrv_assert_fail(text);
}
