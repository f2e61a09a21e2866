// The OBX value codec against hand-made and IEEE 754 byte images.
#include "kaveril_support.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

using namespace kaveril;

namespace {

// Writes the values to a temporary file and returns the bytes that landed there. T must be the
// in-memory form of the type code, since ObxWrite gets only a pointer and the code. The count
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
template <typename T>
Bytes written(int type, std::initializer_list<T> values, int variant = OBX1)
{
    FILE *f = std::tmpfile();
    std::vector<T> v(values);
    EXPECT_EQ(ObxWrite(v.data(), type, int32_t(v.size()), f, variant), int32_t(v.size()));
    Bytes b = contents(f);
    std::fclose(f);
    return b;
}

// The counterpart of written(): one value is read from a stream over the given bytes. v starts
// value-initialised, so a read that stores nothing returns zero and not an indeterminate value.
template <typename T>
T read_one(int type, const Bytes &b, int variant = OBX1)
{
    FILE *f = stream_of(b);
    T v{};
    EXPECT_EQ(ObxRead(&v, type, 1, f, variant), 1);
    std::fclose(f);
    return v;
}

// Gives the low n bytes of v, most significant first, and drops any higher ones: be(0x01020304, 4)
// is 01 02 03 04, and with n = 8 four zero bytes come first.
Bytes be(uint64_t v, int n)
{
    Bytes b;
    for (int i = n - 1; i >= 0; i--)
        b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

uint64_t bits_of(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

uint32_t bits_of(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

double double_of(uint64_t u)
{
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

float float_of(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

TEST(ObxCodec, DoubleWritesTheStandardEncoding)
{
    // Exponent field zero and all 52 fraction bits set, which is one pattern below DBL_MIN
    // (0x0010000000000000). The two rows guard both sides of the subnormal boundary.
    const double largest_subnormal = double_of(0x000FFFFFFFFFFFFFull);
    struct Row {
        double x;
        uint64_t bits;
    };
    const Row rows[] = {
        {1.0, 0x3FF0000000000000ull},
        {-2.5, 0xC004000000000000ull},
        {0.0, 0},
        {-0.0, 0}, // the sign of zero is not kept
        {DBL_MAX, 0x7FEFFFFFFFFFFFFFull},
        {-DBL_MAX, 0xFFEFFFFFFFFFFFFFull},
        {DBL_MIN, 0x0010000000000000ull},
        {std::numeric_limits<double>::denorm_min(), 1},
        {largest_subnormal, 0x000FFFFFFFFFFFFFull},
        {-std::numeric_limits<double>::denorm_min(), 0x8000000000000001ull},
        {0.1, 0x3FB999999999999Aull},
        {HUGE_VAL, 0x7FF0000000000000ull},
        {-HUGE_VAL, 0xFFF0000000000000ull},
        {std::nan(""), 0x7FFFFFFFFFFFFFFFull},
        {-std::nan(""), 0x7FFFFFFFFFFFFFFFull},
    };
    // Comparing bytes lets the NaN rows be checked at all, as a NaN never equals itself. Both NaN
    // signs must give the same pattern, with the sign bit clear.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(written<double>(DOUBLE, {r.x}), be(r.bits, 8));
    }
}

// With exponent 0x7FF the fraction is ignored and only the sign counts. The pattern the writer
// produces for NaN therefore comes back as plus infinity, so NaN does not survive a round trip.
TEST(ObxCodec, DoubleReadsInfinityForEveryTopExponent)
{
    EXPECT_EQ(read_one<double>(DOUBLE, be(0x7FFFFFFFFFFFFFFFull, 8)), HUGE_VAL);
    EXPECT_EQ(read_one<double>(DOUBLE, be(0x7FF8000000000000ull, 8)), HUGE_VAL);
    EXPECT_EQ(read_one<double>(DOUBLE, be(0xFFF0000000000000ull, 8)), -HUGE_VAL);
    // Compared as bits, so a subnormal flushed to zero would show up as 0 instead of 1.
    EXPECT_EQ(bits_of(read_one<double>(DOUBLE, be(1, 8))), 1u);
    EXPECT_EQ(read_one<double>(DOUBLE, be(0xC004000000000000ull, 8)), -2.5);
}

TEST(ObxCodec, FloatWritesTheStandardEncoding)
{
    struct Row {
        float x;
        uint32_t bits;
    };
    const Row rows[] = {
        {1.0f, 0x3F800000u},
        {-2.5f, 0xC0200000u},
        {-0.0f, 0},
        {FLT_MAX, 0x7F7FFFFFu},
        {-FLT_MAX, 0xFF7FFFFFu},
        {FLT_MIN, 0x00800000u},
        {std::numeric_limits<float>::denorm_min(), 1},
        {float_of(0x007FFFFFu), 0x007FFFFFu},
        {0.1f, 0x3DCCCCCDu},
        {HUGE_VALF, 0x7F800000u},
        {-HUGE_VALF, 0xFF800000u},
        {std::nanf(""), 0x7FFFFFFFu},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(written<float>(FLOAT, {r.x}), be(r.bits, 4));
    }
}

// Floats differ from doubles here: exponent 0xFF reads as FLT_MAX with the stored sign, not as
// infinity. Infinities and NaNs that the writer encodes as top exponents thus come back finite.
TEST(ObxCodec, FloatReadsTheLargestFloatForEveryTopExponent)
{
    EXPECT_EQ(read_one<float>(FLOAT, be(0x7F800000u, 4)), FLT_MAX);
    EXPECT_EQ(read_one<float>(FLOAT, be(0xFF800000u, 4)), -FLT_MAX);
    EXPECT_EQ(read_one<float>(FLOAT, be(0x7FFFFFFFu, 4)), FLT_MAX);
    EXPECT_EQ(bits_of(read_one<float>(FLOAT, be(1, 4))), 1u);
}

// Every finite bit pattern survives a round trip and is written as itself.
TEST(ObxCodec, RandomDoublesAndFloatsRoundTripExactly)
{
    // The fixed seed gives the same values on every run, so an index printed by a failing
    // assertion can be reproduced.
    std::mt19937_64 rng(20240611);
    const int n = 100000;
    std::vector<double> d(n);
    std::vector<float> fl(n);
    for (int i = 0; i < n; i++) {
        uint64_t u;
        // Draws again while the exponent is all ones, because infinities and NaNs do not come back
        // as written. The shift binds tighter than the mask, so this tests bits 52 to 62.
        do
            u = rng();
        while ((u >> 52 & 0x7FF) == 0x7FF);
        d[i] = double_of(u);
        uint32_t v;
        do
            v = uint32_t(rng());
        while ((v >> 23 & 0xFF) == 0xFF);
        fl[i] = float_of(v);
    }
    FILE *f = std::tmpfile();
    ASSERT_EQ(ObxWriteDouble(d.data(), n, f), n);
    ASSERT_EQ(ObxWriteFloat(fl.data(), n, f), n);
    Bytes b = contents(f);
    // Each double takes 8 bytes and each float 4. All doubles come first, so double i starts at
    // byte 8 * i and the floats start at byte 8 * n.
    ASSERT_EQ(b.size(), size_t(n) * 12);
    // Checking every 997th double against its byte image is enough here, as the loop after the
    // read compares every value.
    for (int i = 0; i < n; i += 997) {
        uint64_t expect = bits_of(d[i]);
        if (expect == 0x8000000000000000ull)
            expect = 0;
        EXPECT_EQ(Bytes(b.begin() + 8 * i, b.begin() + 8 * i + 8), be(expect, 8));
    }
    // C requires a repositioning call between writing and reading the same stream, and the reads
    // must start at byte 0 and take the doubles before the floats.
    std::rewind(f);
    std::vector<double> d2(n);
    std::vector<float> f2(n);
    ASSERT_EQ(ObxReadDouble(d2.data(), n, f), n);
    ASSERT_EQ(ObxReadFloat(f2.data(), n, f), n);
    for (int i = 0; i < n; i++) {
        // A drawn -0.0 is written as plus zero, so its bits would not match. Zeros are compared by
        // value and everything else bit for bit.
        if (d[i] == 0)
            EXPECT_EQ(d2[i], 0.0);
        else
            ASSERT_EQ(bits_of(d2[i]), bits_of(d[i])) << i;
        if (fl[i] == 0)
            EXPECT_EQ(f2[i], 0.0f);
        else
            ASSERT_EQ(bits_of(f2[i]), bits_of(fl[i])) << i;
    }
    std::fclose(f);
}

TEST(ObxCodec, IntegersAreBigEndian)
{
    EXPECT_EQ(written<int16_t>(SHORT, {-2, 0x1234}), (Bytes{0xFF, 0xFE, 0x12, 0x34}));
    EXPECT_EQ(written<uint16_t>(USHORT, {0xBEEF}), (Bytes{0xBE, 0xEF}));
    EXPECT_EQ(written<uint16_t>(WCHAR, {0x00E9}), (Bytes{0x00, 0xE9}));
    EXPECT_EQ(written<int32_t>(LONG, {-1}), be(0xFFFFFFFFu, 4));
    // In OBX2 a LONG takes eight bytes on disk, so a negative value must be sign-extended, while
    // the ULONG below is extended with zeros.
    EXPECT_EQ(written<int32_t>(LONG, {-1}, OBX2), be(0xFFFFFFFFFFFFFFFFull, 8));
    EXPECT_EQ(written<int32_t>(LONG, {0x01020304}, OBX2), be(0x01020304u, 8));
    EXPECT_EQ(written<uint32_t>(ULONG, {0xFFFFFFFFu}, OBX2), be(0xFFFFFFFFu, 8));
    EXPECT_EQ(written<int8_t>(SCHAR, {-128, 127}), (Bytes{0x80, 0x7F}));
    // Any nonzero BOOL is stored as 1, and the reader normalises too: the stored byte 2 is read as
    // 1 further down.
    EXPECT_EQ(written<uint8_t>(BOOL, {7, 0, 1}), (Bytes{1, 0, 1}));
    EXPECT_EQ(written<ShortComplex>(SHORT_COMPLEX, {{1, -1}}), (Bytes{0, 1, 0xFF, 0xFF}));
    EXPECT_EQ(written<LongComplex>(LONG_COMPLEX, {{1, -1}}, OBX2),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    EXPECT_EQ(read_one<int16_t>(SHORT, {0x80, 0x00}), -32768);
    EXPECT_EQ(read_one<uint16_t>(USHORT, {0x80, 0x00}), 0x8000);
    EXPECT_EQ(read_one<int8_t>(SCHAR, {0x80}), -128);
    EXPECT_EQ(read_one<uint8_t>(UCHAR, {0xFE}), 0xFE);
    EXPECT_EQ(read_one<uint8_t>(BOOL, {0x02}), 1);
    EXPECT_EQ(read_one<int32_t>(LONG, be(0x80000000u, 4)), INT32_MIN);
}

TEST(ObxCodec, Obx2LongsSaturateToThirtyTwoBits)
{
    struct Row {
        uint64_t bytes;
        int32_t value;
    };
    // The edges lie one step apart: 0xFFFFFFFF80000000 is exactly INT32_MIN and fits, while
    // 0x0000000080000000 is INT32_MAX + 1 and is clamped. Keeping only the low word would turn
    // 0x0000000100000005 into 5 and 0xFFFFFFFEFFFFFFFF into -1.
    const Row rows[] = {
        {0x0000000100000000ull, INT32_MAX},
        {0xFFFFFFFF7FFFFFFFull, INT32_MIN},
        {0xFFFFFFFF80000000ull, INT32_MIN},
        {0x000000007FFFFFFFull, INT32_MAX},
        {0x0000000080000000ull, INT32_MAX},
        {0xFFFFFFFFFFFFFFFFull, -1},
        {0x8000000000000000ull, INT32_MIN},
        {0x7FFFFFFFFFFFFFFFull, INT32_MAX},
        {0x0000000000000005ull, 5},
        // A high word that is neither 0 nor all ones, whatever the low word.
        {0x0000000100000005ull, INT32_MAX},
        {0x80000000FFFFFFFFull, INT32_MIN},
        {0xFFFFFFFEFFFFFFFFull, INT32_MIN},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.bytes);
        EXPECT_EQ(read_one<int32_t>(LONG, be(r.bytes, 8), OBX2), r.value);
    }
    // For ULONG a nonzero high word means overflow, even where the low word looks plausible, as
    // with 0xDEADBEEF.
    EXPECT_EQ(read_one<uint32_t>(ULONG, be(0x0000000100000000ull, 8), OBX2), 0xFFFFFFFFu);
    EXPECT_EQ(read_one<uint32_t>(ULONG, be(0x01000000DEADBEEFull, 8), OBX2), 0xFFFFFFFFu);
    EXPECT_EQ(read_one<uint32_t>(ULONG, be(0x00000000DEADBEEFull, 8), OBX2), 0xDEADBEEFu);
}

TEST(ObxCodec, ShortStreamsCountWholeValuesOnly)
{
    // Eleven bytes hold one double and three bytes of a second. Those three are consumed, as the
    // position shows, but not counted.
    Bytes b(11, 0x40);
    FILE *f = stream_of(b);
    double d[2] = {7, 7};
    EXPECT_EQ(ObxReadDouble(d, 2, f), 1);
    EXPECT_EQ(d[1], 7); // the broken value is not stored
    EXPECT_EQ(std::ftell(f), 11);
    std::fclose(f);

    // Seven bytes are one complete pair and three bytes of the next. The second real part (0, 3)
    // is all there, yet c[1] must stay untouched because the pair is not whole.
    f = stream_of({0, 1, 0, 2, 0, 3, 0});
    ShortComplex c[2] = {{9, 9}, {9, 9}};
    EXPECT_EQ(ObxReadShortComplex(c, 2, f), 1);
    EXPECT_EQ(c[0].real, 1);
    EXPECT_EQ(c[0].imag, 2);
    EXPECT_EQ(c[1].real, 9);
    std::fclose(f);

    FILE *full = full_stream();
    int16_t s[3] = {1, 2, 3};
    EXPECT_EQ(ObxWriteShort(s, 3, full), 0);
    std::fclose(full);
}

TEST(ObxCodec, RefusedCallsLeaveTheStreamAlone)
{
    // Every refused call below must return 0 without consuming a byte. The position check and the
    // final read, which still gets 01 02 03 04, prove it.
    FILE *f = stream_of({1, 2, 3, 4, 5, 6, 7, 8});
    int32_t v = 0;
    EXPECT_EQ(ObxRead(&v, LONG, 0, f, OBX1), 0);
    EXPECT_EQ(ObxRead(&v, NO_TYPE, 1, f, OBX1), 0);
    EXPECT_EQ(ObxRead(&v, 19, 1, f, OBX1), 0);
    EXPECT_EQ(ObxRead(nullptr, LONG, 1, f, OBX1), 0);
    EXPECT_EQ(ObxRead(&v, LONG, 1, nullptr, OBX1), 0);
    EXPECT_EQ(ObxRead(&v, LONG, 1, f, NATIVE), 0);
    EXPECT_EQ(ObxReadLongComplex(nullptr, 1, f, OBX1), 0);
    EXPECT_EQ(std::ftell(f), 0);
    EXPECT_EQ(ObxRead(&v, LONG, 1, f, OBX1), 1);
    EXPECT_EQ(v, 0x01020304);
    std::fclose(f);
}

TEST(ObxCodec, ArrayItemsNest)
{
    // ( SHORT 2 : 1 2 ) inside an ARRAY item of rank 0.
    int16_t shorts[] = {1, 2};
    int32_t dim[] = {2};
    Array inner = {SHORT, 1, dim, shorts};
    // Rank 0 means no dimensions and a single element, so dim is null and data points at one
    // nested Array.
    Array outer = {ARRAY, 0, nullptr, &inner};
    FILE *f = std::tmpfile();
    ASSERT_EQ(ObxWriteArray(&outer, 1, f, OBX1), 1);
    // The outer header carries no dimensions and is followed directly by the inner item: its type
    // and rank 1, the dimension 2 in four bytes, then the two shorts.
    EXPECT_EQ(contents(f), (Bytes{0, 2, 0, 0, 0, 7, 0, 1, 0, 0, 0, 2, 0, 1, 0, 2}));
    std::rewind(f);
    Array back{};
    ASSERT_EQ(ObxReadArray(&back, 1, f, OBX1), 1);
    EXPECT_EQ(back.type, ARRAY);
    EXPECT_EQ(back.dim, nullptr);
    const Array *in = static_cast<const Array *>(back.data);
    EXPECT_EQ(in->type, SHORT);
    EXPECT_EQ(in->dim[0], 2);
    EXPECT_EQ(static_cast<const int16_t *>(in->data)[1], 2);
    // The caller owns what the read allocated. in points into back.data, so the inner blocks must
    // be freed before it.
    std::free(in->dim);
    std::free(in->data);
    std::free(back.data);
    std::fclose(f);
}

} // namespace
