/*
 * Checks type_convert between the ten numeric element types: rounding, clipping, clip reports,
 * allocation and the preconditions that end the process. The usual path is that store writes a
 * source element, type_convert converts it and load reads the result back as two doubles for an
 * exact comparison. record_clip collects the reports in one shared vector, which tests clear
 * before a conversion whose reports they check. The last test covers warn_on_clip, the callback
 * that prints to stderr, alone and as an argument to type_convert.
 */
#include "zuna/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One call of the clip callback: the element index and the source value as it was before clipping.
struct Report {
    int32_t index;
    double real, imag;
};
// Kept at namespace scope because the callback receives only an index and a value, with no
// argument through which a test could pass its own container.
std::vector<Report> reports;

void record_clip(int32_t index, double_cplx value)
{
    reports.push_back({index, value.real, value.imag});
}

// Used for both source and destination in the matrix test, which therefore covers 100 pairs.
const int numeric_codes[] = {DOUBLE, FLOAT, LONG, SHORT, BYTE,
                             DOUBLE_CPLX, FLOAT_CPLX, LONG_CPLX, SHORT_CPLX, BYTE_CPLX};

// Element i of an array of `type`, both parts as doubles (imag 0 for reals).
double_cplx load(int type, const void *p, int i)
{
    // Every type here converts to double without loss, so callers can compare with == rather than
    // a tolerance.
    switch (type) {
    case DOUBLE: return {static_cast<const double *>(p)[i], 0};
    case FLOAT: return {static_cast<const float *>(p)[i], 0};
    case LONG: return {static_cast<double>(static_cast<const int32_t *>(p)[i]), 0};
    case SHORT: return {static_cast<double>(static_cast<const int16_t *>(p)[i]), 0};
    case BYTE: return {static_cast<double>(static_cast<const int8_t *>(p)[i]), 0};
    case DOUBLE_CPLX: { auto e = static_cast<const double_cplx *>(p)[i]; return {e.real, e.imag}; }
    case FLOAT_CPLX: { auto e = static_cast<const float_cplx *>(p)[i]; return {e.real, e.imag}; }
    case LONG_CPLX: { auto e = static_cast<const long_cplx *>(p)[i];
        return {static_cast<double>(e.real), static_cast<double>(e.imag)}; }
    case SHORT_CPLX: { auto e = static_cast<const short_cplx *>(p)[i];
        return {static_cast<double>(e.real), static_cast<double>(e.imag)}; }
    case BYTE_CPLX: { auto e = static_cast<const byte_cplx *>(p)[i];
        return {static_cast<double>(e.real), static_cast<double>(e.imag)}; }
    }
    // An unknown code marks the test as failed and yields zeros, since a function that returns a
    // value cannot use a fatal assertion.
    ADD_FAILURE() << "type " << type;
    return {};
}

// Stores values that the type can hold exactly.
void store(int type, void *p, int i, double re, double im)
{
    // The casts truncate and do not clip, and an integer cast of a value out of range is
    // undefined, so callers must pass values that fit. Real types drop the imaginary part.
    switch (type) {
    case DOUBLE: static_cast<double *>(p)[i] = re; break;
    case FLOAT: static_cast<float *>(p)[i] = static_cast<float>(re); break;
    case LONG: static_cast<int32_t *>(p)[i] = static_cast<int32_t>(re); break;
    case SHORT: static_cast<int16_t *>(p)[i] = static_cast<int16_t>(re); break;
    case BYTE: static_cast<int8_t *>(p)[i] = static_cast<int8_t>(re); break;
    case DOUBLE_CPLX: static_cast<double_cplx *>(p)[i] = {re, im}; break;
    case FLOAT_CPLX: static_cast<float_cplx *>(p)[i] = {static_cast<float>(re), static_cast<float>(im)}; break;
    case LONG_CPLX: static_cast<long_cplx *>(p)[i] = {static_cast<int32_t>(re), static_cast<int32_t>(im)}; break;
    case SHORT_CPLX: static_cast<short_cplx *>(p)[i] = {static_cast<int16_t>(re), static_cast<int16_t>(im)}; break;
    case BYTE_CPLX: static_cast<byte_cplx *>(p)[i] = {static_cast<int8_t>(re), static_cast<int8_t>(im)}; break;
    default: ADD_FAILURE() << "type " << type;
    }
}

// One conversion of a single element. The reported field says whether the clip callback must be
// called, which is not the same as whether the value changed.
struct Row {
    const char *label;
    int from;
    double re, im;  // source element
    int to;
    double want_re, want_im;
    bool reported;
};

// The largest finite float, written as a double.
const double fmax_ = 3.4028234663852886e38;

// Clipping is tested on the source value before rounding: 32766.6 is inside the range and rounds
// to 32767 unreported, while 32767.3 is above it and is reported though it also ends as 32767. The
// double just below a half guards against rounding by adding 0.5 and truncating, because that sum
// rounds to 1.0. NaN counts as neither clipped nor reported. 16777217 is 2^24 + 1, which a float
// cannot hold, so it becomes 16777216 as ordinary rounding.
const Row rows[] = {
    {"halves go away from zero", DOUBLE, 2.5, 0, SHORT, 3, 0, false},
    {"negative half", DOUBLE, -2.5, 0, SHORT, -3, 0, false},
    {"below a half", DOUBLE, 0.49, 0, SHORT, 0, 0, false},
    {"the double just below a half", DOUBLE, 0.49999999999999994, 0, SHORT, 0, 0, false},
    {"minus a half", DOUBLE, -0.5, 0, SHORT, -1, 0, false},
    {"rounds up to the bound unreported", DOUBLE, 32766.6, 0, SHORT, 32767, 0, false},
    {"tested before rounding", DOUBLE, 32767.3, 0, SHORT, 32767, 0, true},
    {"below the range", DOUBLE, -40000, 0, SHORT, -32768, 0, true},
    {"infinity", DOUBLE, INFINITY, 0, SHORT, 32767, 0, true},
    {"NaN to an integer gives 0", DOUBLE, NAN, 0, LONG, 0, 0, false},
    {"NaN to a short gives 0", FLOAT, NAN, 0, SHORT, 0, 0, false},
    {"double beyond LONG", DOUBLE, 3e9, 0, LONG, 2147483647, 0, true},
    {"just above LONG", DOUBLE, 2147483647.4, 0, LONG, 2147483647, 0, true},
    {"LONG's lowest", DOUBLE, -2147483648.0, 0, LONG, -2147483648.0, 0, false},
    {"just below LONG", DOUBLE, -2147483648.4, 0, LONG, -2147483648.0, 0, true},
    {"float rounds half away", FLOAT, -7.5, 0, BYTE, -8, 0, false},
    {"float beyond BYTE", FLOAT, 127.5, 0, BYTE, 127, 0, true},
    {"LONG to SHORT high", LONG, 40000, 0, SHORT, 32767, 0, true},
    {"LONG to SHORT low", LONG, -40000, 0, SHORT, -32768, 0, true},
    {"LONG to SHORT bound", LONG, 32767, 0, SHORT, 32767, 0, false},
    {"SHORT to BYTE", SHORT, -129, 0, BYTE, -128, 0, true},
    {"SHORT to BYTE bound", SHORT, -128, 0, BYTE, -128, 0, false},
    {"LONG to FLOAT rounds, never clips", LONG, 16777217, 0, FLOAT, 16777216, 0, false},
    {"DOUBLE to FLOAT clips", DOUBLE, 1e39, 0, FLOAT, fmax_, 0, true},
    {"DOUBLE to FLOAT clips infinity", DOUBLE, -INFINITY, 0, FLOAT, -fmax_, 0, true},
    {"DOUBLE to FLOAT rounds", DOUBLE, 0.1, 0, FLOAT, static_cast<double>(0.1f), 0, false},
    {"BYTE sign-extends", BYTE, -1, 0, LONG, -1, 0, false},
    {"real to complex", BYTE, 5, 0, BYTE_CPLX, 5, 0, false},
    {"real to complex clipped", DOUBLE, -1e6, 0, SHORT_CPLX, -32768, 0, true},
    {"imaginary part dropped untested", DOUBLE_CPLX, 1.0, 1e40, FLOAT, 1.0, 0, false},
    {"both parts clipped, one report", DOUBLE_CPLX, 300, -300, BYTE_CPLX, 127, -128, true},
    {"imaginary part alone clipped", DOUBLE_CPLX, 1, 300, BYTE_CPLX, 1, 127, true},
    {"complex integers", LONG_CPLX, -70000, 70000, SHORT_CPLX, -32768, 32767, true},
    {"complex widening", SHORT_CPLX, -3, 4, DOUBLE_CPLX, -3, 4, false},
};

TEST(TypeConvert, RoundingAndClippingRows)
{
    for (const Row &r : rows) {
        // Sixteen bytes hold the largest element, a complex of two doubles, and the alignment
        // suits every type laid over the buffer.
        alignas(16) unsigned char src[16], dst[16];
        store(r.from, src, 0, r.re, r.im);
        reports.clear();
        EXPECT_EQ(type_convert(1, src, r.from, dst, r.to, record_clip), dst);
        const double_cplx got = load(r.to, dst, 0);
        EXPECT_EQ(got.real, r.want_re) << r.label;
        EXPECT_EQ(got.imag, r.want_im) << r.label;
        // Fatal, because reports[0] is read next. A complex element with both parts clipped still
        // counts as one report.
        ASSERT_EQ(reports.size(), r.reported ? 1u : 0u) << r.label;
        if (r.reported) {
            EXPECT_EQ(reports[0].index, 0) << r.label;
            // The report must carry the original value and not the clipped one: for LONG 40000 to
            // SHORT it is 40000, not 32767.
            const double_cplx seen = load(r.from, src, 0);
            EXPECT_EQ(reports[0].real, seen.real) << r.label;
            EXPECT_EQ(reports[0].imag, seen.imag) << r.label;
        }
    }
}

// The loop without a clip report is another path from the one that reports;
// both give the same bytes for every pair of real types, over values that
// sit on every rounding and clipping edge and random ones of every size.
TEST(TypeConvert, UnreportedConversionsMatchTheReportingPath)
{
    // Halves, the bounds of BYTE, SHORT, LONG and FLOAT with their neighbours on both sides, the
    // smallest positive double, and NaN and infinity in both signs.
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994,
                                  -0.49999999999999994, 127.5, -128.5, 128.0, -129.0, 32767.4, 32767.5,
                                  -32768.5, -32768.49, 32768.0, -32769.0, 2147483647.0, 2147483647.5,
                                  -2147483648.0, -2147483648.5, 2147483648.0, -2147483649.0, 3.5e38, -3.5e38,
                                  1e300, -1e300, 5e-324, std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL};
    // A fixed seed gives the same values on every run, so a failure can be repeated. The unsigned
    // arithmetic wraps modulo 2^64, which this generator relies on.
    uint64_t state = 12345;
    auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
    for (int i = 0; i < 4000; ++i) {
        // The top five bits are used because the low bits of such a generator repeat after short
        // periods.
        const int scale = static_cast<int>(next() >> 59);   // 0 .. 31
        // Read as signed and divided by 2^63, the state becomes a fraction between -1 and 1.
        const double unit = static_cast<double>(static_cast<int64_t>(next())) / 9.2233720368547758e18;
        // The magnitude can reach 2^32 for every third value and 2^31 for the others, so some lie
        // beyond LONG and have to be clipped.
        values.push_back(std::ldexp(unit, scale + (i % 3 == 0 ? 0 : -1)) * 2.0);
        // Doubling, rounding and halving lands on a multiple of 0.5: 3.3 becomes 6.6, then 7, then
        // 3.5.
        values.push_back(std::round(values.back() * 2.0) / 2.0);   // exact halves
    }
    const int n = static_cast<int>(values.size());
    for (int from : {DOUBLE, FLOAT, LONG, SHORT, BYTE}) {
        // Eight bytes for each element suffice for DOUBLE, the widest of the real types.
        std::vector<unsigned char> src(static_cast<size_t>(n) * 8);
        for (int i = 0; i < n; ++i) {
            const double v = values[static_cast<size_t>(i)];
            if (from == DOUBLE)
                static_cast<double *>(static_cast<void *>(src.data()))[i] = v;
            else if (from == FLOAT)
                static_cast<float *>(static_cast<void *>(src.data()))[i] = static_cast<float>(v);
            else {   // integers of every sign and size that the type holds
                // fmod keeps the magnitude strictly below the span, so the cast in store stays in
                // range. The factor i % 7 varies the sizes, and NaN and infinity become 0 because
                // they have no integer value.
                const double span = from == BYTE ? 128.0 : from == SHORT ? 32768.0 : 2147483648.0;
                store(from, src.data(), i, std::isfinite(v) ? std::fmod(std::trunc(v) * (i % 7), span) : 0, 0);
            }
        }
        for (int to : {DOUBLE, FLOAT, LONG, SHORT, BYTE}) {
            SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
            // Both buffers start with the same fill, and eight spare bytes follow the data so that
            // a write past the end can be seen.
            std::vector<unsigned char> fast(static_cast<size_t>(n) * 8 + 8, 0xAA), reported(fast);
            // A null clip function selects the path without reports; the next call does the same
            // work with them.
            type_convert(n, src.data(), from, fast.data(), to, nullptr);
            type_convert(n, src.data(), from, reported.data(), to, record_clip);
            // The reports are only a side effect here, so they are dropped before they pile up
            // over the 25 pairs.
            reports.clear();
            const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(typesiz(to));
            // Comparing bytes is stricter than comparing values: it tells -0.0 from 0.0 and also
            // works for NaN, which is unequal to itself.
            for (size_t k = 0; k < bytes; ++k)
                ASSERT_EQ(fast[k], reported[k]) << "byte " << k << ", value " << values[k / typesiz(to)];
            EXPECT_EQ(fast[bytes], 0xAA);
        }
    }
}

TEST(TypeConvert, NaNToFloatStaysNaN)
{
    const double nan = NAN;
    float f = 0;
    reports.clear();
    type_convert(1, &nan, DOUBLE, &f, FLOAT, record_clip);
    // NaN survives here because a float can represent it; the integer destinations in the table
    // above turn it into 0. It needs isnan, since an equality test with NaN is false.
    EXPECT_TRUE(std::isnan(f));
    EXPECT_TRUE(reports.empty());
}

// Every pair of numeric codes over values that all of them hold: exact, with
// the imaginary part kept, dropped or zero; and 1000, which only BYTE clips.
TEST(TypeConvert, FullMatrixOfNumericCodes)
{
    // Every part lies within -128 to 127, so even BYTE holds it and no pair may clip the first
    // five elements.
    const double values[][2] = {{0, 0}, {1, -1}, {-1, 2}, {100, -100}, {-128, 127}};
    const int n = 5;
    for (int from : numeric_codes) {
        for (int to : numeric_codes) {
            alignas(16) unsigned char src[16 * (n + 1)], dst[16 * (n + 1)];
            for (int i = 0; i < n; ++i)
                store(from, src, i, values[i][0], values[i][1]);
            // A BYTE source cannot hold 1000, so those pairs run without the sixth element and
            // skip the checks on it.
            const bool wide_source = from != BYTE && from != BYTE_CPLX;
            if (wide_source)
                store(from, src, n, 1000, -1000);
            const int count = wide_source ? n + 1 : n;
            reports.clear();
            type_convert(count, src, from, dst, to, record_clip);
            for (int i = 0; i < n; ++i) {
                const double_cplx got = load(to, dst, i);
                EXPECT_EQ(got.real, values[i][0]) << from << "->" << to << " #" << i;
                // The imaginary part survives only when both sides are complex. From a real source
                // it must be 0, and for a real destination load supplies the 0.
                const double want_im = is_type_complex(from) && is_type_complex(to) ? values[i][1] : 0;
                EXPECT_EQ(got.imag, want_im) << from << "->" << to << " #" << i;
            }
            if (!wide_source)
                continue;
            const bool to_byte = to == BYTE || to == BYTE_CPLX;
            const double_cplx big = load(to, dst, n);
            EXPECT_EQ(big.real, to_byte ? 127 : 1000) << from << "->" << to;
            if (is_type_complex(from) && is_type_complex(to)) {
                EXPECT_EQ(big.imag, to_byte ? -128 : -1000) << from << "->" << to;
            }
            // This count also proves that the five small elements raised no report, since the
            // vector was cleared just before the call.
            ASSERT_EQ(reports.size(), to_byte ? 1u : 0u) << from << "->" << to;
            if (to_byte) {
                // The element after the five small ones has index n, and the report shows the
                // source pair even when the destination is real and drops the imaginary part.
                EXPECT_EQ(reports[0].index, n);
                EXPECT_EQ(reports[0].real, 1000);
                EXPECT_EQ(reports[0].imag, is_type_complex(from) ? -1000 : 0);
            }
        }
    }
}

TEST(TypeConvert, ReportsCarryTheElementIndex)
{
    // Only 200 and -200 leave the BYTE range, at indexes 1 and 3; 127 sits on the bound and must
    // pass unreported. Having unclipped elements in between shows that the index counts elements
    // and not reports.
    const int16_t src[5] = {1, 200, -3, -200, 127};
    int8_t dst[5];
    reports.clear();
    type_convert(5, src, SHORT, dst, BYTE, record_clip);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].index, 1);
    EXPECT_EQ(reports[1].index, 3);
    EXPECT_EQ(reports[1].real, -200);
    EXPECT_EQ(dst[1], 127);
    EXPECT_EQ(dst[3], -128);
    EXPECT_EQ(dst[4], 127);
    // Without a clip function the clipped values are stored just the same.
    int8_t quiet[5];
    type_convert(5, src, SHORT, quiet, BYTE, nullptr);
    EXPECT_EQ(std::vector<int8_t>(quiet, quiet + 5), std::vector<int8_t>(dst, dst + 5));
}

TEST(TypeConvert, AllocatesANullDestination)
{
    const double src[3] = {1.4, -1.6, 7};
    // A null destination makes type_convert allocate the result, which the caller frees with
    // std::free.
    auto *out = static_cast<int16_t *>(type_convert(3, src, DOUBLE, nullptr, SHORT, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 7);
    std::free(out);

    // Counts of zero and below must still return a block that can be freed. The last one is the
    // lowest int32_t, written as a subtraction because 2147483648 does not fit in an int;
    // multiplying it by an element size in 32 bits would overflow.
    for (int32_t n : {0, -1, -2147483647 - 1}) {
        void *p = type_convert(n, src, DOUBLE, nullptr, DOUBLE_CPLX, nullptr);
        EXPECT_NE(p, nullptr) << n;
        std::free(p);
    }
    int16_t keep[1] = {42};
    // With a destination given, the same pointer comes back and the 42 stays in place.
    EXPECT_EQ(type_convert(0, src, DOUBLE, keep, SHORT, nullptr), keep);
    EXPECT_EQ(type_convert(-5, src, DOUBLE, keep, SHORT, nullptr), keep);
    EXPECT_EQ(keep[0], 42);
}

TEST(TypeConvert, BrokenPreconditionsEndWithTheAssertion)
{
    int16_t s[1] = {1};
    double d[1];
    // The order of the checks is fixed here. This call breaks all three preconditions and must
    // name the source pointer; the next breaks two and names the source type; the third breaks
    // only the destination type.
    EXPECT_DEATH(type_convert(1, nullptr, CHAR, d, CODED, nullptr),
                 "QRV assertion failed: type_convert: source is NULL\\.");
    EXPECT_DEATH(type_convert(1, s, CHAR, d, CODED, nullptr),
                 "QRV assertion failed: type_convert: source type not numeric\\.");
    EXPECT_DEATH(type_convert(1, s, SHORT, d, CODED, nullptr),
                 "QRV assertion failed: type_convert: destination type not numeric\\.");
    // Type codes are plain ints, so values that name no numeric type can be passed and have to be
    // refused as well.
    for (int bad : {0, 5, 6, 7, 9, 10, 16, -1})
        EXPECT_DEATH(type_convert(1, s, bad, d, DOUBLE, nullptr), "source type not numeric") << bad;
}

TEST(WarnOnClip, Texts)
{
    // The imaginary part is printed only when it is not zero. Since -0.0 compares equal to 0, the
    // last row shows a single number.
    const struct { double_cplx v; const char *text; } rows[] = {
        {{1e10, 0}, "warn_on_clip: element 7 clipped from 1e+10\n"},
        {{1, 2}, "warn_on_clip: element 7 clipped from [1, 2]\n"},
        {{0, 0}, "warn_on_clip: element 7 clipped from 0\n"},
        {{-40000, -0.0}, "warn_on_clip: element 7 clipped from -40000\n"},
    };
    for (const auto &r : rows) {
        testing::internal::CaptureStderr();
        warn_on_clip(7, r.v);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.text);
    }
    testing::internal::CaptureStderr();
    // Here the warning comes through type_convert itself: 0 fits and stays silent, while -1e9 is
    // below SHORT and is reported with index 1.
    const double src[2] = {0, -1e9};
    int16_t dst[2];
    type_convert(2, src, DOUBLE, dst, SHORT, warn_on_clip);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warn_on_clip: element 1 clipped from -1e+09\n");
}

} // namespace
