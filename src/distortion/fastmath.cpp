#include "distortion/fastmath.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

constexpr double Ln2Hi = 6.93147180369123816490e-01;  // ln 2, upper 32 bits
constexpr double Ln2Lo = 1.90821492927058770002e-10;  // ln 2 - Ln2Hi
constexpr double TwoTo52 = 4503599627370496.0;
constexpr double RoundMagic = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer

constexpr uint64_t MantMask = 0x000fffffffffffffu;
constexpr uint64_t SignBit = 0x8000000000000000u;
constexpr uint64_t Bits708 = std::bit_cast<uint64_t>(708.0);

// exp r for |r| <= ln 2 / 2: the Taylor series to r^14.
inline double exp_core(double r)
{
    double p = 1.0 / 87178291200.0;  // 1/14!
    p = p * r + 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    return 1.0 + r + r * r * p;
}

} // namespace

// clang 14 mangles target clones so that their callers in other files do not
// link; it gets the plain loop.
#if defined(__clang__)
#define ZQ_CLONES
#else
#define ZQ_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Clones for wider vectors where the processor has them; no fused
// multiply-add in either, so that all machines give the same bits. The
// choices inside the loop are made on integers, which the vectoriser can
// turn into selections.
ZQ_CLONES void exp_array(int n, const double *x, double *out)
{
    uint64_t special = 0;
    for (int j = 0; j < n; ++j) {
        uint64_t bits = std::bit_cast<uint64_t>(x[j]);
        // Beyond 708 in size (NaN included) 2^k or the result would leave
        // the normal range; such values are computed as 0 and replaced.
        uint64_t outside = (bits & ~SignBit) > Bits708;
        special |= outside;
        double y = std::bit_cast<double>(bits & (outside - 1));
        double k = (y * 1.4426950408889634 + RoundMagic) - RoundMagic;
        double r = (y - k * Ln2Hi) - k * Ln2Lo;
        double scale = std::bit_cast<double>(
            (std::bit_cast<uint64_t>(k + (TwoTo52 + 1023.0)) & MantMask) << 52);
        out[j] = exp_core(r) * scale;
    }
    if (special)
        for (int j = 0; j < n; ++j)
            if ((std::bit_cast<uint64_t>(x[j]) & ~SignBit) > Bits708)
                out[j] = std::exp(x[j]);
}
