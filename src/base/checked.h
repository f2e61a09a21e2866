// Checked arithmetic and allocation for sizes that come from outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zq {

// a * b into out; false (out untouched) when it overflows.
template <typename T>
inline bool checked_mul(T a, T b, T *out)
{
    T r;
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

template <typename T>
inline bool checked_add(T a, T b, T *out)
{
    T r;
    if (__builtin_add_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

// calloc that refuses an overflowing count * size and never asks for zero
// bytes (a zero request gets one byte, so success is never null).
inline void *checked_calloc(size_t count, size_t size)
{
    size_t total;
    if (!checked_mul(count, size, &total))
        return nullptr;
    if (total == 0)
        total = 1, count = 1, size = 1;
    return std::calloc(count, size);
}

inline void *checked_malloc(size_t count, size_t size)
{
    size_t total;
    if (!checked_mul(count, size, &total))
        return nullptr;
    return std::malloc(total ? total : 1);
}

// Saturating conversion of a double to a 32-bit signed value; NaN gives nan_value.
inline int32_t saturate_i32(double v, int32_t nan_value = 0)
{
    if (v != v)
        return nan_value;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

} // namespace zq
