// Sample type conversion: the value rules, the identity and refusal cases,
// the new Signal's fields and header lines, and ownership of what the
// converted Signal shares with its source.
#include "signal/convert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "signal/sig_header.h"
#include "zuna/header.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A Signal of one or more elements holding the given values in each.
template <typename T>
Signal *holding(int type, const std::vector<T> &values, int dim = 1)
{
    // T has to fit the type code: int8_t for 1 and 2, int16_t for 4, int32_t for 5, float for 7,
    // double for 8. Nothing checks this, and values_of relies on the same match when it reads the
    // buffers.
    int n = static_cast<int>(values.size());
    void **data = static_cast<void **>(std::calloc(static_cast<size_t>(dim), sizeof(void *)));
    for (int e = 0; e < dim; ++e) {
        // Each element gets a buffer of its own. The extra sample keeps the allocation from being
        // empty when there are no values.
        T *b = static_cast<T *>(std::calloc(values.size() + 1, sizeof(T)));
        for (int i = 0; i < n; ++i)
            b[i] = values[static_cast<size_t>(i)];
        data[e] = b;
    }
    // File -1 and a null header leave a Signal that has only these buffers. It takes them over, so
    // the tests free the Signal and not the arrays.
    Signal *s = new_signal("conv", -1, nullptr, data, n, 8000.0, dim);
    s->type = type;
    return s;
}

template <typename T>
std::vector<T> values_of(Signal *s, int e = 0)
{
    const T *b = static_cast<const T *>(s->data[e]);
    return std::vector<T>(b, b + s->buff_size);
}

TEST(ConvertRounding, DoublesToIntHalvesAwayAndSaturates)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Halves go away from zero: 2.5 gives 3 and -0.5 gives -1, while 0.49999 and -0.4 give 0.
    // Values beyond the range stop at its ends, so 1e10 becomes INT32_MAX, and NaN also ends up
    // there.
    Signal *s = holding<double>(8, {2.5, -2.5, 0.49999, -0.5, 1e10, -1e10, nan, -0.4});
    Signal *c = convert(s, 5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, 5);
    EXPECT_EQ(values_of<int32_t>(c),
              (std::vector<int32_t>{3, -3, 0, -1, INT32_MAX, INT32_MIN, INT32_MAX, 0}));
    free_signal(c);
    free_signal(s);
}

TEST(ConvertRounding, CharAndShortKeepLowBitsWithoutClipping)
{
    // Values are rounded to int first and then cut to their low bits. 127.6 becomes 128, which is
    // -128 as a byte. 40000 is 0x9C40, so the byte is 0x40 = 64 and the short is 40000 - 65536 =
    // -25536. 1e10 first saturates to 0x7FFFFFFF, and its low bits are all ones, giving -1.
    Signal *s = holding<double>(8, {127.6, 200.0, 1e10, -128.4, 40000.0, -1.5});
    Signal *c = convert(s, 1);
    Signal *h = convert(s, 4);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(values_of<int8_t>(c), (std::vector<int8_t>{-128, -56, -1, -128, 64, -2}));
    EXPECT_EQ(values_of<int16_t>(h), (std::vector<int16_t>{128, 200, -1, -128, -25536, -2}));
    free_signal(c);
    free_signal(h);
    free_signal(s);
}

TEST(ConvertRounding, FloatIsNearestAndOverflowsToInfinity)
{
    // FLT_MAX is the largest value that must come through unchanged, 1e300 is far above it, and
    // 1e-50 lies below the smallest subnormal float and so becomes 0.
    Signal *s = holding<double>(8, {0.1, 1e300, -1e300, FLT_MAX, 1e-50});
    Signal *f = convert(s, 7);
    ASSERT_NE(f, nullptr);
    std::vector<float> v = values_of<float>(f);
    EXPECT_EQ(v[0], 0.1f);
    EXPECT_TRUE(std::isinf(v[1]) && v[1] > 0);
    EXPECT_TRUE(std::isinf(v[2]) && v[2] < 0);
    EXPECT_EQ(v[3], FLT_MAX);
    EXPECT_EQ(v[4], 0.0f);
    free_signal(f);
    free_signal(s);
}

TEST(ConvertExact, EveryInputTypeToDoubles)
{
    Signal *c = holding<int8_t>(2, {-128, 127, -1});
    Signal *h = holding<int16_t>(4, {-32768, 32767, -1});
    Signal *i = holding<int32_t>(5, {INT32_MIN, INT32_MAX, -1});
    Signal *f = holding<float>(7, {0.1f, -3.5f, 1e30f});
    // A double holds every value of these types exactly, so the comparison needs no tolerance. The
    // float row expects the double value of 0.1f, which differs from 0.1: the float's own rounding
    // has to survive.
    struct Row { Signal *s; std::vector<double> want; } rows[] = {
        {c, {-128, 127, -1}},
        {h, {-32768, 32767, -1}},
        {i, {-2147483648.0, 2147483647.0, -1}},
        {f, {static_cast<double>(0.1f), -3.5, static_cast<double>(1e30f)}},
    };
    for (auto &r : rows) {
        Signal *d = convert(r.s, 8);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, 8);
        EXPECT_EQ(values_of<double>(d), r.want);
        free_signal(d);
        free_signal(r.s);
    }
}

MirelHeader *sig_header()
{
    MirelHeader *h = w_new_header(0);
    // With this magic new_signal reads the header's text as keyword lines. The text starts out
    // empty, so a test sees just the lines it caused.
    h->magic = signal_magic();
    return h;
}

// The version of a Signal made over a header comes from its text; the
// chain's count rests on that.
TEST(ConvertChain, NewSignalTakesItsVersionFromTheHeaderText)
{
    MirelHeader *h = sig_header();
    // head_printf takes the address of the value, not the value itself.
    int five = 5;
    head_printf(h, "version", &five);
    Signal *probe = new_signal("probe", -3, h, nullptr, 0, 0.0, 1);
    EXPECT_EQ(probe->version, 5);
    free_signal(probe);
}

TEST(ConvertChain, ShortToCharGoesThroughDoublesAndStampsTwice)
{
    // The byte results are low bits again: 300 is 0x12C and leaves 0x2C = 44, and -129 ends in
    // 0x7F, which is 127.
    Signal *s = holding<int16_t>(4, {1, 300, -129});
    s->header = sig_header();
    Signal *c = convert(s, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type & 0xf, 1);   // both byte codes give 1
    EXPECT_EQ(values_of<int8_t>(c), (std::vector<int8_t>{1, 44, 127}));
    // Each step raises the version by one. A single conversion gives 2, so the two steps through
    // doubles give 3.
    EXPECT_EQ(c->version, 3);
    ASSERT_NE(c->header, nullptr);
    // The text is taken by its byte count. Both history lines have to be there, in the order in
    // which the steps ran.
    std::string text(c->header->text, static_cast<size_t>(c->header->nbytes));
    size_t first = text.find("convert: from short to double");
    size_t second = text.find("convert: from double to char");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    free_signal(c);
    free_signal(s);
}

TEST(ConvertIdentity, SameKindReturnsTheSource)
{
    // Only the low four bits decide whether the kinds are the same: 0x104 and 4 both give 4,
    // 0x6001 gives 1 and 0x108 gives 8. No new Signal is made even when the higher bits differ.
    struct Row { int type, to; } rows[] = {{4, 4}, {0x104, 4}, {4, 0x104}, {0x6001, 1}, {0x108, 8}};
    for (auto &r : rows) {
        Signal *s = holding<int16_t>(r.type, {1, 2});
        // The result is the source itself, so a caller that frees both the result and the source
        // must first check that they differ.
        EXPECT_EQ(convert(s, r.to), s) << std::hex << r.type << " to " << r.to;
        free_signal(s);
    }
}

TEST(ConvertRefusals, MessagesAndNull)
{
    // Codes 0 and 0x10 both have 0 in the low four bits and are refused as output, with the full
    // code printed in decimal. The other rows cover an unknown input kind and an unknown output
    // kind. The int16_t buffers don't fit every type here, but a refused call has no use for the
    // samples.
    struct Row { int type, to; const char *message; } rows[] = {
        {4, 0x10, "Signal (4) is not a VECTOR_SIGNAL; can't convert to type 16\n"},
        {4, 0, "Signal (4) is not a VECTOR_SIGNAL; can't convert to type 0\n"},
        {3, 8, "Unknown type 3 for input in convert()\n"},
        {6, 4, "Unknown type 6 for input in convert()\n"},
        {P_MIXED, 4, "Unknown type 10 for input in convert()\n"},
        {4, 3, "Unknown output type 3 in convert()\n"},
        {8, 6, "Unknown output type 6 in convert()\n"},
    };
    for (auto &r : rows) {
        Signal *s = holding<int16_t>(r.type, {1, 2});
        // The messages go to stdout, so capturing stderr would miss them.
        CaptureStdout();
        EXPECT_EQ(convert(s, r.to), nullptr);
        EXPECT_EQ(GetCapturedStdout(), r.message);
        free_signal(s);
    }
    CaptureStdout();
    EXPECT_EQ(convert(nullptr, 4), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Null Signal structure on input\n");
}

TEST(ConvertRefusals, SourceWithoutBuffersIsRefused)
{
    // The Signal claims 10 samples in 2 elements but has no data array at all, so convert has to
    // notice this before it reads a buffer.
    Signal *s = new_signal("nodata", -1, nullptr, nullptr, 10, 8000.0, 2);
    CaptureStdout();
    EXPECT_EQ(convert(s, 8), nullptr);
    EXPECT_NE(GetCapturedStdout().find("No sample buffers to convert in s_to_d"), std::string::npos);
    free_signal(s);
}

TEST(ConvertFields, WindowBecomesTheWholeInMemorySignal)
{
    // The buffer is a window of 4 samples at position 1000 of a 50000-sample file. After
    // conversion those 4 samples are the whole Signal: start_samp returns to 0 and the offset
    // moves into the start time, 0 + 1000 / 10000 = 0.1 s.
    Signal *s = holding<int16_t>(0x104, {10, 20, 30, 40}, 2);
    s->freq = 10000;
    s->start_time = 0;
    s->start_samp = 1000;
    s->file_size = 50000;
    s->header = sig_header();
    Signal *d = convert(s, 8);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d, s);
    // The result has no file behind it: -3 stands in place of a descriptor, and file_size becomes
    // the number of samples in memory.
    EXPECT_EQ(d->file, -3);
    EXPECT_STREQ(d->name, "conv");
    EXPECT_EQ(d->dim, 2);
    EXPECT_EQ(d->type, 0x108);   // the ASCII mark stays
    EXPECT_DOUBLE_EQ(d->freq, 10000);
    EXPECT_DOUBLE_EQ(d->start_time, 0.1);
    EXPECT_EQ(d->start_samp, 0);
    EXPECT_EQ(d->buff_size, 4);
    EXPECT_EQ(d->file_size, 4);
    EXPECT_EQ(d->version, 2);
    EXPECT_EQ(values_of<double>(d, 1), (std::vector<double>{10, 20, 30, 40}));
    ASSERT_NE(d->header, nullptr);
    // The result needs a header of its own because conversion adds lines to it. The source's text
    // must remain empty, which is checked at the end.
    EXPECT_NE(d->header, s->header);
    // The start values differ from the expected ones, so a keyword that was not read can't pass by
    // accident.
    int version = 0, samples = 0, type = 0;
    double start = -1;
    EXPECT_TRUE(head_scanf(d->header, "version", &version));
    EXPECT_TRUE(head_scanf(d->header, "samples", &samples));
    EXPECT_TRUE(head_scanf(d->header, "type_code", &type));
    EXPECT_TRUE(head_scanf(d->header, "start_time", &start));
    EXPECT_EQ(version, 2);
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(type, 0x108);
    EXPECT_DOUBLE_EQ(start, 0.1);
    // The source is untouched.
    EXPECT_EQ(s->type, 0x104);
    EXPECT_EQ(s->start_samp, 1000);
    EXPECT_EQ(values_of<int16_t>(s, 0), (std::vector<int16_t>{10, 20, 30, 40}));
    EXPECT_EQ(s->header->nbytes, 0);
    free_signal(d);
    free_signal(s);
}

TEST(ConvertFields, UnchangedTimeAndLengthGiveNoLines)
{
    Signal *s = holding<int16_t>(4, {1, 2, 3});
    s->header = sig_header();
    Signal *d = convert(s, 8);
    ASSERT_NE(d, nullptr);
    std::string text(d->header->text, static_cast<size_t>(d->header->nbytes));
    // The source begins at time 0 and all its samples are in the buffer, so neither value changes
    // and no line is written for it. The type does change, so its line is there.
    EXPECT_EQ(text.find("start_time"), std::string::npos);
    EXPECT_EQ(text.find("samples"), std::string::npos);
    EXPECT_NE(text.find("type_code"), std::string::npos);
    free_signal(d);
    free_signal(s);
}

TEST(ConvertFields, SourceWithoutHeaderGivesNone)
{
    Signal *s = holding<float>(7, {1.5f});
    Signal *d = convert(s, 4);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->header, nullptr);
    // 1.5 is rounded away from zero to 2, as in the conversion from doubles.
    EXPECT_EQ(values_of<int16_t>(d), (std::vector<int16_t>{2}));
    free_signal(d);
    free_signal(s);
}

// The converted Signals share the source's ZUNA header; the source still
// owns it, so freeing everything releases it exactly once (the sanitizers
// report a leak or a double free otherwise).
TEST(ConvertOwnership, ZunaSourceOutlivesAndReleasesItsHeader)
{
    Signal *s = holding<int16_t>(4, {5, 6, 7});
    // The header is attached after the Signal was made, so new_signal never interprets it. The
    // flag set below makes this header the owner of the ZUNA header.
    s->header = w_new_header(0);
    s->header->magic = ZUNA_MAGIC;
    s->header->zuna_hdr = new_header(FT_FEA);
    s->header->owns_zuna_hdr = 1;
    Signal *c = convert(s, 1);
    Signal *f = convert(s, 7);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c->header->zuna_hdr, s->header->zuna_hdr);
    // Both results point to the same ZUNA header with the owner flag at 0, so freeing them leaves
    // it alone. The source has to be freed last, since the results' pointers would dangle after
    // that.
    EXPECT_EQ(c->header->owns_zuna_hdr, 0);
    EXPECT_EQ(s->header->owns_zuna_hdr, 1);
    free_signal(c);
    free_signal(f);
    EXPECT_EQ(s->header->zuna_hdr->common.type, FT_FEA);   // still alive
    free_signal(s);
}

} // namespace
