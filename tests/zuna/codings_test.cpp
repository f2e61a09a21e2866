/*
 * Checks the mu-law and A-law sample coders against reference G.711 functions, over every input
 * where that is feasible and at fixed values, then the in-place decoder, the bit and byte reversal
 * helpers and zero filling. The references use a larger scale than the coders, so values are
 * scaled by 4 for mu-law and by 8 for A-law before they are compared. decode_data is checked
 * against the same references, with its encoding number choosing the law and the bit order. The
 * mu_debug flag is shared state: the test that sets it clears it again so that later calls print
 * nothing.
 */
#include "zuna/codings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "g711_reference.h"
#include "zuna/types.h"

namespace {

using namespace g711;

TEST(MuLaw, DecodesAllCodesAsG711QuarterScale)
{
    for (int b = 0; b < 256; ++b) {
        const uint8_t code = static_cast<uint8_t>(b);
        int16_t v;
        EXPECT_EQ(mu_to_linear(&code, &v, 1), 0);
        // Scaling the result up instead of the reference down keeps the check exact, as a division
        // would hide a remainder. Code 0x80 gives 8031, and 8031 * 4 = 32124.
        EXPECT_EQ(v * 4, g711_mu_decode(b)) << "code " << b;
    }
}

// The encoder sends an input lying exactly on a G.711 decision threshold to
// the smaller magnitude; everywhere else it is G.711 of 4x.
TEST(MuLaw, EncodesAllInputsAsG711ExceptOnThresholds)
{
    int thresholds_pos = 0, thresholds_neg = 0;
    for (int x = -32768; x <= 32767; ++x) {
        const int16_t in = static_cast<int16_t>(x);
        uint8_t code;
        EXPECT_EQ(linear_to_mu(&in, &code, 1), 0);
        // The magnitude is taken in int, where 32768 fits; in int16_t the negation of -32768 would
        // not.
        const int a = x < 0 ? -x : x;
        int want = g711_mu_encode(4 * x);
        // A magnitude is a threshold when the reference code changes between it and the magnitude
        // one below. The expected code is then that of the smaller one: 3 is a threshold, so it
        // shares 0xFE with 2, and 4 is the first to give 0xFD.
        if (a > 0 && g711_mu_encode(4 * a) != g711_mu_encode(4 * (a - 1))) {
            want = g711_mu_encode(x < 0 ? -4 * (a - 1) : 4 * (a - 1));
            // For x = -1 the scaled input above becomes 0 and loses its sign, so the reference
            // cannot supply the negative zero code.
            if (x < 0 && a == 1)
                want = 0x7F;  // magnitude 0 with the sign bit of a negative value
            ++(x < 0 ? thresholds_neg : thresholds_pos);
        }
        ASSERT_EQ(code, want) << "x " << x;
    }
    // Each sign has 128 codes and so 127 boundaries between them. The counts prove that the
    // exception was applied at each boundary and nowhere else.
    EXPECT_EQ(thresholds_pos, 127);
    EXPECT_EQ(thresholds_neg, 127);
}

TEST(MuLaw, StatedCodes)
{
    const struct { int16_t x; uint8_t code; } rows[] = {
        {0, 0xFF}, {1, 0xFF}, {2, 0xFE}, {3, 0xFE}, {4, 0xFD}, {-1, 0x7F},
        {8159, 0x80}, {32767, 0x80}, {-32767, 0x00}, {-32768, 0x00}};
    for (const auto &r : rows) {
        uint8_t code;
        linear_to_mu(&r.x, &code, 1);
        EXPECT_EQ(code, r.code) << r.x;
    }
    // Mu-law has a positive and a negative zero code, and both decode to plain 0. The 5s make sure
    // that something was written.
    const uint8_t zeros[2] = {0xFF, 0x7F};
    int16_t v[2] = {5, 5};
    mu_to_linear(zeros, v, 2);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0);
}

TEST(MuLaw, NonPositiveCountsDoNothing)
{
    int16_t x = 100;
    uint8_t code = 0x42;
    // The loaded values 100 and 0x42 would change if a zero or negative count still processed an
    // element.
    EXPECT_EQ(linear_to_mu(&x, &code, 0), 0);
    EXPECT_EQ(linear_to_mu(&x, &code, -3), 0);
    EXPECT_EQ(linear_to_a(&x, &code, -1), 0);
    EXPECT_EQ(mu_to_linear(&code, &x, -1), 0);
    EXPECT_EQ(code, 0x42);
    EXPECT_EQ(x, 100);
}

TEST(MuLaw, DebugTraces)
{
    const int16_t x = -5;  // magnitude 5 is the third threshold of segment 0
    uint8_t code;
    mu_debug = 1;
    testing::internal::CaptureStderr();
    linear_to_mu(&x, &code, 1);
    int16_t back;
    mu_to_linear(&code, &back, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    mu_debug = 0;
    EXPECT_EQ(err, "linear2mu: input = -5, init output = 0\n"
                   "linear2mu: P = 1, S = 0, Q = 2\n"
                   "mu_to_linear: S = 0,   Q = 2\n");
    // Since -5 lies on a threshold it falls to the smaller step, Q = 2, which decodes to magnitude
    // 4.
    EXPECT_EQ(back, -4);

    testing::internal::CaptureStderr();
    linear_to_mu(&x, &code, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ALaw, DecodesAllCodesAsG711EighthScale)
{
    for (int b = 0; b < 256; ++b) {
        // The raw form is the standard code XORed with 0xD5. XOR with a constant maps the 256
        // codes onto themselves, so this one loop covers all codes of both decoders.
        const uint8_t std_code = static_cast<uint8_t>(b), raw = static_cast<uint8_t>(b ^ 0xD5);
        int16_t v2, v;
        EXPECT_EQ(a_to_linear_2(&std_code, &v2, 1), 0);
        EXPECT_EQ(a_to_linear(&raw, &v, 1), 0);
        EXPECT_EQ(v2 * 8, g711_a_decode(b)) << "code " << b;
        EXPECT_EQ(v * 8, g711_a_decode(b)) << "raw code " << (b ^ 0xD5);
    }
}

TEST(ALaw, EncodesAllInputsAsG711)
{
    for (int x = -32768; x <= 32767; ++x) {
        const int16_t in = static_cast<int16_t>(x);
        uint8_t raw, std_code;
        EXPECT_EQ(linear_to_a(&in, &raw, 1), 0);
        EXPECT_EQ(linear_to_a_2(&in, &std_code, 1), 0);
        // The A-law reference takes x unscaled, unlike the mu-law one, and there is no exception
        // for thresholds.
        const int want = g711_a_encode13(x);
        ASSERT_EQ(std_code, want) << "x " << x;
        ASSERT_EQ(raw, want ^ 0xD5) << "x " << x;
        int16_t d, d2;
        a_to_linear(&raw, &d, 1);
        a_to_linear_2(&std_code, &d2, 1);
        ASSERT_EQ(d, d2) << "x " << x;
    }
}

TEST(ALaw, StatedValues)
{
    // A-law has no zero level, so 0 comes back as 1. Each code decodes to the middle of its
    // interval: 3967 ends the one around 3904 and 3968 starts the last, around 4032, which also
    // takes everything larger. The negative side is shifted by one, so -1 and -2 pair up as 0 and
    // 1 do.
    const struct { int16_t x; uint8_t raw, std_code; int16_t back; } rows[] = {
        {0, 0x00, 0xD5, 1}, {1, 0x00, 0xD5, 1}, {-1, 0x80, 0x55, -1}, {-2, 0x80, 0x55, -1},
        {32, 0x10, 0xC5, 33}, {33, 0x10, 0xC5, 33}, {3967, 0x7E, 0xAB, 3904},
        {3968, 0x7F, 0xAA, 4032}, {32767, 0x7F, 0xAA, 4032}, {-3969, 0xFF, 0x2A, -4032},
        {-32768, 0xFF, 0x2A, -4032}};
    for (const auto &r : rows) {
        uint8_t raw, std_code;
        int16_t back;
        linear_to_a(&r.x, &raw, 1);
        linear_to_a_2(&r.x, &std_code, 1);
        a_to_linear(&raw, &back, 1);
        EXPECT_EQ(raw, r.raw) << r.x;
        EXPECT_EQ(std_code, r.std_code) << r.x;
        EXPECT_EQ(back, r.back) << r.x;
    }
}

TEST(Mu2, DecodesAllCodesAsBitReversedMuLawHalved)
{
    for (int b = 0; b < 256; ++b) {
        const uint8_t code = static_cast<uint8_t>(b);
        int16_t v;
        mu2_to_linear(&code, &v, 1);
        EXPECT_EQ(v, mu2_reference(b)) << "code " << b;
    }
    // Halving truncates toward zero. Code 0x01 reversed is 0x80, whose mu-law value 8031 gives
    // 4015, and 0x00 gives -4015, not -4016. Code 0x7F reversed is 0xFE, value 2, giving 1.
    const uint8_t codes[] = {0x00, 0x01, 0xFE, 0xFF, 0x7F};
    const int16_t want[] = {-4015, 4015, 0, 0, 1};
    int16_t v[5];
    mu2_to_linear(codes, v, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(v[i], want[i]) << i;
}

TEST(DecodeData, EachEncodingOverAllBytes)
{
    struct Enc {
        int encoding;
        int (*expect)(int b);
    };
    // Encodings 2 and 4 are 1 and 3 with the bits of each byte reversed; 5 and 6 are the raw and
    // the standard A-law forms.
    const Enc encs[] = {
        {1, [](int b) { return g711_mu_decode(b) / 4; }},
        {2, [](int b) { return g711_mu_decode(reverse8(b)) / 4; }},
        {3, [](int b) { return mu2_reference(b); }},
        {4, [](int b) { return mu2_reference(reverse8(b)); }},
        {5, [](int b) { return g711_a_decode(b ^ 0xD5) / 8; }},
        {6, [](int b) { return g711_a_decode(b) / 8; }},
    };
    for (const Enc &e : encs) {
        std::vector<int16_t> data(256);
        // The codes sit packed at the front of the buffer that receives the samples. Sample 0
        // covers bytes 0 and 1, so decoding from the front would destroy code 1 before it is read;
        // the distinct bytes make such a loss visible.
        auto *bytes = reinterpret_cast<uint8_t *>(data.data());
        for (int b = 0; b < 256; ++b)
            bytes[b] = static_cast<uint8_t>(b);
        decode_data(data.data(), 256, e.encoding);
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(data[b], e.expect(b)) << "encoding " << e.encoding << " byte " << b;
    }
}

TEST(DecodeData, StatedValues)
{
    const struct { int encoding; uint8_t byte; int16_t value; } rows[] = {
        {4, 0xFF, 0}, {1, 0x80, 8031}, {4, 0x80, 4015}, {3, 0x01, 4015}};
    for (const auto &r : rows) {
        int16_t data[1];
        std::memcpy(data, &r.byte, 1);
        decode_data(data, 1, r.encoding);
        EXPECT_EQ(data[0], r.value) << "encoding " << r.encoding;
    }
}

TEST(DecodeData, UnknownEncodingWarnsOnceAndTakesSignedBytes)
{
    int16_t data[3];
    const uint8_t bytes[3] = {0xFF, 0x7F, 0x80};
    std::memcpy(data, bytes, 3);
    testing::internal::CaptureStderr();
    decode_data(data, 3, 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unknown value for header item encoding ignored\n");
    // The bytes are sign-extended, so 0xFF becomes -1 and 0x80 becomes -128. Three samples still
    // give a single warning.
    EXPECT_EQ(data[0], -1);
    EXPECT_EQ(data[1], 127);
    EXPECT_EQ(data[2], -128);
}

TEST(Reverse, BitsAndBytes)
{
    EXPECT_EQ(rev(1, 2), 2);
    EXPECT_EQ(rev(1, 4), 8);
    EXPECT_EQ(rev(1, 8), 0x80);
    // The low byte 0xF2 is 11110010, which reads backwards as 01001111, or 0x4F.
    EXPECT_EQ(rev(0x1F2, 8), 0x4F);  // only the low 8 bits count
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(rev(b, 8), reverse8(b));
    uint8_t buf[3] = {0x01, 0x0F, 0xA0};
    bit_reverse(buf, 3);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 0xF0);
    EXPECT_EQ(buf[2], 0x05);

    // Swapping gives 0x8001, which is -32767 as a signed 16-bit value.
    EXPECT_EQ(short_reverse(0x0180), -32767);
    EXPECT_EQ(short_reverse(-32767), 0x0180);
    EXPECT_EQ(long_reverse(0x01020304), 0x04030201);
    // With the top bit set, a signed right shift would smear ones into the other bytes; the exact
    // result rules that out.
    EXPECT_EQ(long_reverse(static_cast<int32_t>(0xFF000080u)), static_cast<int32_t>(0x800000FFu));
    EXPECT_DEATH(rev(1, 3), "QRV assertion failed: error in call to rev \\(bits\\)");
}

TEST(ZeroFill, ClearsExactlyNElements)
{
    double d[4] = {1, 2, 3, 4};
    EXPECT_EQ(zero_fill(3, DOUBLE, d), d);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[2], 0.0);
    // The equality tests above accept -0.0 as well, so the sign bit is checked separately.
    EXPECT_FALSE(std::signbit(d[1]));
    EXPECT_EQ(d[3], 4.0);

    long_cplx l[2] = {{5, 6}, {7, 8}};
    zero_fill(1, LONG_CPLX, l);
    EXPECT_EQ(l[0].real, 0);
    EXPECT_EQ(l[0].imag, 0);
    EXPECT_EQ(l[1].real, 7);

    // With a null destination the function allocates the block, and the caller has to free it.
    auto *s = static_cast<short_cplx *>(zero_fill(3, SHORT_CPLX, nullptr));
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].real, 0);
        EXPECT_EQ(s[i].imag, 0);
    }
    std::free(s);

    void *empty = zero_fill(-2, SHORT, nullptr);  // nothing to fill, still a block to free
    EXPECT_NE(empty, nullptr);
    std::free(empty);
}

TEST(ZeroFill, NonNumericTypesEndTheProcess)
{
    char buf[8];
    for (int type : {CHAR, CODED, EFILE, AFILE}) {
        // An unsupported type ends the process with status 1, so each call runs in a child
        // process.
        EXPECT_EXIT(zero_fill(1, type, buf), testing::ExitedWithCode(1),
                    "zero_fill: type code " + std::to_string(type) + " not recognized\\.\n");
    }
}

} // namespace
