// shorten's predictor searches: the four fixed polynomials and linear
// prediction by the autocorrelation method. The arithmetic is single
// precision with double-precision logarithms, in the order written here;
// the library is built without floating-point contraction so the choices
// are the same on every machine.
#include "sphere/codecs/shorten_internal.h"

#include "base/checked.h"

#include <algorithm>
#include <cmath>

using namespace sphere::shn;

namespace {

// Picks a predictor for a block of n samples and estimates its cost in bits per sample. wav2poly
// compares the absolute sums of successive differences; wav2lpc solves for coefficients order by
// order and charges for each one. Both put the estimate for the offset-corrected signal in sigbit
// and that for the chosen predictor in resbit. wav2lpc works on a float copy of the block in fbuf,
// which is kept between calls until release_lpc_state.
constexpr double ln2 = 0.69314718055994530942;
constexpr int max_lpc_order = 64;

// LPC work buffer: grows, never shrinks within a run.
owned<float> fbuf;
int nfbuf = 0, nflpc = 0;

uint32_t magnitude(uint32_t v) { return static_cast<int32_t>(v) < 0 ? 0u - v : v; }

// The sums are signed 32-bit values: a sum that wrapped negative counts as
// no bits and wins the comparisons.
float sum_bits(int32_t sum, float factor, int n)
{
    if (sum <= 0)
        return 0.0f;
    // This is log2 of the scaled mean magnitude: a mean of 8 with factor 1.5 gives log2(12), about
    // 3.58.
    const float product = static_cast<float>(sum) * factor;
    return static_cast<float>(std::log(static_cast<double>(product) / n) / ln2);
}

float energy_bits(float energy, float scale)
{
    if (energy <= 0.0f)
        return 0.0f;
    // The energy is a sum of squares, so halving the logarithm takes the root: a product of 16
    // gives 2 bits.
    const float product = scale * energy;
    return static_cast<float>(0.5 * std::log(static_cast<double>(product)) / ln2);
}

} // namespace

namespace sphere::shn {

void release_lpc_state()
{
    fbuf.reset();
    nfbuf = nflpc = 0;
}

} // namespace sphere::shn

int wav2poly(int32_t *x, int n, int32_t offset, int version, float *sigbit, float *resbit)
{
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // Three samples of history must precede x. e0, e1 and e2 hold the previous sample's
    // differences of order 0, 1 and 2.
    uint32_t e0 = u(x[-1]) - u(offset);
    uint32_t e1 = u(x[-1]) - u(x[-2]);
    uint32_t e2 = e1 - (u(x[-2]) - u(x[-3]));
    uint32_t u0 = 0, u1 = 0, u2 = 0, u3 = 0; // wrapping sums
    for (int i = 0; i < n; i++) {
        const uint32_t d0 = u(x[i]) - u(offset);
        const uint32_t d1 = d0 - e0;
        const uint32_t d2 = d1 - e1;
        const uint32_t d3 = d2 - e2;
        u0 += magnitude(d0);
        u1 += magnitude(d1);
        u2 += magnitude(d2);
        u3 += magnitude(d3);
        e0 = d0;
        e1 = d1;
        e2 = d2;
    }
    int order;
    int32_t chosen;
    const int32_t s0 = static_cast<int32_t>(u0), s1 = static_cast<int32_t>(u1),
                  s2 = static_cast<int32_t>(u2), s3 = static_cast<int32_t>(u3);
    // Ties go to the higher order. Samples 4, 5 after 1, 2, 3 with offset 0 give the sums 9, 2, 0,
    // 0 and so order 3.
    if (s0 < std::min({s1, s2, s3}))
        order = 0, chosen = s0;
    else if (s1 < std::min(s2, s3))
        order = 1, chosen = s1;
    else if (s2 < s3)
        order = 2, chosen = s2;
    else
        order = 3, chosen = s3;
    const float factor = version == 0 ? 1.5f : 0.6931472f;
    *sigbit = sum_bits(s0, factor, n);
    *resbit = sum_bits(chosen, factor, n);
    return order;
}

void wav2lpc_init() { release_lpc_state(); }

int wav2lpc(int32_t *x, int n, int32_t offset, int32_t *coefs, int maxorder, int version,
            float *sigbit, float *resbit)
{
    (void)version;
    // Lag p needs at least p + 1 samples, and the arrays below have max_lpc_order + 1 entries.
    if (maxorder >= n)
        maxorder = n - 1;
    if (maxorder > max_lpc_order)
        maxorder = max_lpc_order;
    if (n > nfbuf || maxorder > nflpc) {
        fbuf.reset();
        nfbuf = std::max(n, nfbuf);
        nflpc = std::max(maxorder, nflpc);
        int64_t bytes = (int64_t{nfbuf} + nflpc) * static_cast<int64_t>(sizeof(float));
        if (bytes > 0x7fffffff)
            bytes = -1;
        fbuf.reset(static_cast<float *>(pmalloc(static_cast<int>(bytes))));
    }
    float *f = fbuf.get() + nflpc;

    float autoc[max_lpc_order + 1], coef[max_lpc_order + 1], refl[max_lpc_order + 1],
        prev[max_lpc_order + 1];
    float energy = 0.0f;
    for (int i = 0; i < n; i++) {
        f[i] = static_cast<float>(
            static_cast<int32_t>(static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(offset)));
        energy += f[i] * f[i];
    }
    autoc[0] = energy;

    const float scale = static_cast<float>(0.2402265069591007 / n);
    const float sig = energy_bits(energy, scale);
    *sigbit = sig;
    int best_order = 0;
    int best_cost = zq::saturate_i32(static_cast<double>(static_cast<float>(n) * sig));
    float best_resbit = sig;

    // Levinson-Durbin recursion, building order p from order p - 1. With autoc[0] = 10 and
    // autoc[1] = 5, k is 0.5 and the energy left is 7.5. The loop stops at zero energy, before it
    // would divide by it.
    for (int p = 1; p <= maxorder && energy > 0.0f; p++) {
        float a = 0.0f;
        for (int j = p; j < n; j++)
            a += f[j] * f[j - p];
        autoc[p] = a;
        float s = 0.0f;
        for (int j = 1; j < p; j++)
            s += coef[j] * autoc[p - j];
        const float k = (autoc[p] - s) / energy;
        refl[p] = k;
        // The update below reads coef[p - j], which the same loop overwrites, hence the copy.
        for (int j = 1; j < p; j++)
            prev[j] = coef[j];
        coef[p] = k;
        for (int j = 1; j < p; j++)
            coef[j] = prev[j] - k * prev[p - j];
        energy = energy * (1.0f - k * k);
        const float res = energy_bits(energy, scale);
        // Each coefficient is charged 7 bits, so a higher order must save more than that; a tie
        // keeps the lower order.
        const float cost = static_cast<float>(n) * res + 7.0f * static_cast<float>(p);
        if (cost < static_cast<float>(best_cost)) {
            best_order = p;
            best_cost = zq::saturate_i32(static_cast<double>(cost));
            best_resbit = res;
            // Coefficients are in units of 1/32, so 0.75 becomes 24. When order 0 wins, coefs
            // stays untouched.
            for (int j = 0; j < p; j++)
                coefs[j] = zq::saturate_i32(static_cast<double>(coef[j + 1] * 32.0f));
        }
    }
    (void)refl;
    *resbit = best_resbit;
    return best_order;
}
