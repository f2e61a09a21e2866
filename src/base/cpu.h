// Run-time processor checks for the byte-swapping inner loops.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define ZQ_HAVE_AVX2_DISPATCH 1

namespace zq {

// True when the processor runs AVX2 code; checked once.
inline bool have_avx2()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

} // namespace zq
#endif
