// Element-wise conversion between the numeric type codes. Each pair of part
// types gets its own loop so the per-element work is only the conversion.
#include "zuna/convert.h"

#include <cstdio>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/checked.h"
#include "base/cpu.h"
#include "base/qrv_assert.h"

namespace {

template <class T> inline constexpr bool is_integer_v = std::is_integral_v<T>;

template <class D> struct Range;
template <> struct Range<int32_t> { static constexpr int32_t lo = -2147483647 - 1, hi = 2147483647; };
template <> struct Range<int16_t> { static constexpr int32_t lo = -32768, hi = 32767; };
template <> struct Range<int8_t> { static constexpr int32_t lo = -128, hi = 127; };

// Half away from zero. x is within the destination's range here, so the
// truncations below are exact and the fraction x - t needs no rounding
// (adding 0.5 first would round 0.49999999999999994 up to 1).
inline int64_t round_half_away(double x)
{
    int64_t t = static_cast<int64_t>(x);
    if (x > 0) {
        if (x - static_cast<double>(t) >= 0.5)
            ++t;
    } else if (static_cast<double>(t) - x >= 0.5) {
        --t;
    }
    return t;
}

// One part from S to D; sets clipped when the value lay outside D's range.
template <class S, class D> inline D convert_part(S v, bool &clipped)
{
    if constexpr (std::is_same_v<S, D>) {
        return v;
    } else if constexpr (std::is_same_v<D, double>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, float>) {
        if constexpr (std::is_same_v<S, double>) {
            constexpr double big = 3.4028234663852886e38;
            if (v < -big) {
                clipped = true;
                return static_cast<float>(-big);
            }
            if (v > big) {
                clipped = true;
                return static_cast<float>(big);
            }
        }
        return static_cast<float>(v);
    } else if constexpr (!is_integer_v<S>) {
        const double x = static_cast<double>(v);
        constexpr double lo = Range<D>::lo, hi = Range<D>::hi;
        if (x < lo) {
            clipped = true;
            return static_cast<D>(Range<D>::lo);
        }
        if (x > hi) {
            clipped = true;
            return static_cast<D>(Range<D>::hi);
        }
        if (x != x)
            return 0;  // NaN has no integer value; 0 rather than undefined
        return static_cast<D>(round_half_away(x));
    } else if constexpr (sizeof(S) > sizeof(D)) {
        const int32_t w = v;
        if (w < Range<D>::lo) {
            clipped = true;
            return static_cast<D>(Range<D>::lo);
        }
        if (w > Range<D>::hi) {
            clipped = true;
            return static_cast<D>(Range<D>::hi);
        }
        return static_cast<D>(w);
    } else {
        return static_cast<D>(v);
    }
}

// The same results as convert_part without the clip flag, in a form the
// compiler vectorises: a real value to an integer type is clamped (NaN
// kept apart), truncated and stepped away from zero by its fraction. A
// float going to a type of at most 16 bits is worked in float, where the
// bounds, the truncation and the fraction are exact; anything else in double.
template <class S, class D> inline D convert_fast(S v)
{
    if constexpr (!std::is_integral_v<S> && std::is_integral_v<D>) {
        using W = std::conditional_t<std::is_same_v<S, float> && sizeof(D) <= 2, float, double>;
        constexpr W lo = static_cast<W>(Range<D>::lo), hi = static_cast<W>(Range<D>::hi);
        const W x = static_cast<W>(v);
        W c = x < lo ? lo : x;
        c = c > hi ? hi : c;
        c = c == c ? c : W(0);
        const int32_t t = static_cast<int32_t>(c);
        const W frac = c - static_cast<W>(t);
        return static_cast<D>(t + (frac >= W(0.5)) - (frac <= W(-0.5)));
    } else {
        bool clipped = false;
        return convert_part<S, D>(v, clipped);
    }
}

template <class S, class D> void convert_real_fast(int32_t n, const S *__restrict src, D *__restrict dst)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = convert_fast<S, D>(src[i]);
}

#ifdef ZQ_HAVE_AVX2_DISPATCH
template <class S, class D>
__attribute__((target("avx2"))) void convert_real_avx2(int32_t n, const S *__restrict src, D *__restrict dst)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = convert_fast<S, D>(src[i]);
}

// Eight floats to shorts as convert_fast does it: NaN to 0, clamped,
// truncated, then stepped away from zero by a fraction of at least a half.
__attribute__((target("avx2"))) inline __m256i floats_to_shorts8(__m256 x)
{
    const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 c = _mm256_andnot_ps(nan, _mm256_min_ps(_mm256_max_ps(x, lo), hi));
    const __m256i t = _mm256_cvttps_epi32(c);
    const __m256 frac = _mm256_sub_ps(c, _mm256_cvtepi32_ps(t));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
    const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
    // The masks are -1 where set.
    return _mm256_add_epi32(_mm256_sub_epi32(t, up), down);
}

template <>
__attribute__((target("avx2"))) void convert_real_avx2<float, int16_t>(int32_t n, const float *__restrict src,
                                                                         int16_t *__restrict dst)
{
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = floats_to_shorts8(_mm256_loadu_ps(src + i));
        const __m256i b = floats_to_shorts8(_mm256_loadu_ps(src + i + 8));
        // Within range already, so the saturating pack only narrows; the
        // permute undoes its lane interleaving.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), packed);
    }
    for (; i < n; ++i)
        dst[i] = convert_fast<float, int16_t>(src[i]);
}
#endif

// Real to real without a clip report: one loop over the block.
template <class S, class D> void convert_real(int32_t n, const void *source, void *dest)
{
    const S *src = static_cast<const S *>(source);
    D *dst = static_cast<D *>(dest);
#ifdef ZQ_HAVE_AVX2_DISPATCH
    if (zq::have_avx2()) {
        convert_real_avx2<S, D>(n, src, dst);
        return;
    }
#endif
    convert_real_fast<S, D>(n, src, dst);
}

template <class T> struct Cplx;
template <> struct Cplx<double> { using type = double_cplx; };
template <> struct Cplx<float> { using type = float_cplx; };
template <> struct Cplx<int32_t> { using type = long_cplx; };
template <> struct Cplx<int16_t> { using type = short_cplx; };
template <> struct Cplx<int8_t> { using type = byte_cplx; };

template <class S, class D, bool SC, bool DC>
void convert_all(int32_t n, const void *source, void *dest, clip_fn_t clip_fn)
{
    if constexpr (!SC && !DC) {
        if (!clip_fn) {
            convert_real<S, D>(n, source, dest);
            return;
        }
    }
    using SE = std::conditional_t<SC, typename Cplx<S>::type, S>;
    using DE = std::conditional_t<DC, typename Cplx<D>::type, D>;
    const SE *src = static_cast<const SE *>(source);
    DE *dst = static_cast<DE *>(dest);
    for (int32_t i = 0; i < n; ++i) {
        const SE &s = src[i];
        bool clipped = false;
        auto report = [&] {
            if constexpr (SC)
                clip_fn(i, double_cplx{static_cast<double>(s.real), static_cast<double>(s.imag)});
            else
                clip_fn(i, double_cplx{static_cast<double>(s), 0.0});
        };
        if constexpr (DC) {
            if constexpr (SC) {
                dst[i].real = convert_part<S, D>(s.real, clipped);
                bool reported = false;
                if (clipped && clip_fn) {
                    report();
                    reported = true;
                }
                clipped = false;
                dst[i].imag = convert_part<S, D>(s.imag, clipped);
                if (clipped && clip_fn && !reported)
                    report();
            } else {
                dst[i].real = convert_part<S, D>(s, clipped);
                if (clipped && clip_fn)
                    report();
                dst[i].imag = 0;
            }
        } else {
            if constexpr (SC)
                dst[i] = convert_part<S, D>(s.real, clipped);
            else
                dst[i] = convert_part<S, D>(s, clipped);
            if (clipped && clip_fn)
                report();
        }
    }
}

template <class T> struct Tag { using type = T; };

// Calls f with the part type of a numeric code and whether it is complex.
template <class F> void with_part_type(int code, F &&f)
{
    switch (code) {
    case DOUBLE: f(Tag<double>{}, std::false_type{}); break;
    case FLOAT: f(Tag<float>{}, std::false_type{}); break;
    case LONG: f(Tag<int32_t>{}, std::false_type{}); break;
    case SHORT: f(Tag<int16_t>{}, std::false_type{}); break;
    case BYTE: f(Tag<int8_t>{}, std::false_type{}); break;
    case DOUBLE_CPLX: f(Tag<double>{}, std::true_type{}); break;
    case FLOAT_CPLX: f(Tag<float>{}, std::true_type{}); break;
    case LONG_CPLX: f(Tag<int32_t>{}, std::true_type{}); break;
    case SHORT_CPLX: f(Tag<int16_t>{}, std::true_type{}); break;
    case BYTE_CPLX: f(Tag<int8_t>{}, std::true_type{}); break;
    default: qrv_assert_fail("type_convert: unexpected type code.");
    }
}

} // namespace

void *type_convert(int32_t n, const void *source, int source_type, void *dest, int dest_type,
                   clip_fn_t clip_fn)
{
    qrv_assert(source != nullptr, "type_convert: source is NULL.");
    qrv_assert(is_type_numeric(source_type), "type_convert: source type not numeric.");
    qrv_assert(is_type_numeric(dest_type), "type_convert: destination type not numeric.");
    if (!dest) {
        // A count of 0 or less still gets a (one-byte) block the caller can free.
        size_t count = n > 0 ? static_cast<size_t>(n) : 0;
        dest = zq::checked_malloc(count, static_cast<size_t>(typesiz(dest_type)));
        qrv_assert(dest != nullptr, "type_convert: destination is NULL.");
    }
    if (n <= 0)
        return dest;
    with_part_type(source_type, [&](auto s, auto sc) {
        with_part_type(dest_type, [&](auto d, auto dc) {
            convert_all<typename decltype(s)::type, typename decltype(d)::type, decltype(sc)::value,
                        decltype(dc)::value>(n, source, dest, clip_fn);
        });
    });
    return dest;
}

void warn_on_clip(int32_t index, double_cplx value)
{
    if (value.imag == 0.0)
        std::fprintf(stderr, "warn_on_clip: element %ld clipped from %g\n",
                     static_cast<long>(index), value.real);
    else
        std::fprintf(stderr, "warn_on_clip: element %ld clipped from [%g, %g]\n",
                     static_cast<long>(index), value.real, value.imag);
}
