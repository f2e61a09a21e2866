#include "distortion/mbsd_model.h"

#include "distortion/messages.h"
#include "zuna/feaspec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

double db(double p) { return 10.0 * std::log10(p); }

TEST(SpreadingFunction, PeaksAtZeroDbWithTheKnownSlopes)
{
    double *s = init_spread_func();
    ASSERT_EQ(s, S);
    // Schroeder's spreading function: about 0 dB at its centre, its maximum.
    EXPECT_NEAR(db(s[0]), 0.0, 0.01);
    for (int k = -17; k <= 17; ++k)
        EXPECT_LE(s[k], s[0]) << k;
    // Far from the centre it falls 25 dB per Bark below and 10 dB per Bark above.
    EXPECT_NEAR(db(s[-16] / s[-17]), 25.0, 0.1);
    EXPECT_NEAR(db(s[16] / s[17]), 10.0, 0.05);
    // Masking spreads further upward than downward.
    EXPECT_GT(s[3], s[-3]);
}

TEST(SpreadingFunction, OneBandSpreadsAsTheFunction)
{
    init_spread_func();
    double bk[18] = {}, out[18];
    bk[7] = 2.0;
    spread(bk, out);
    for (int i = 0; i < 18; ++i)
        EXPECT_DOUBLE_EQ(out[i], 2.0 * S[i - 7]) << i;
}

TEST(Loudness, SoneLawOneAtFortyPhonDoublingEveryTen)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double phon[15] = {40, 50, 60, 30, 20, 0, 45, nan, 120};
    double sone[15];
    phontoson(phon, sone);
    EXPECT_DOUBLE_EQ(sone[0], 1.0);
    EXPECT_DOUBLE_EQ(sone[1], 2.0);
    EXPECT_DOUBLE_EQ(sone[2], 4.0);
    EXPECT_DOUBLE_EQ(sone[3], std::pow(0.75, 2.642));
    EXPECT_DOUBLE_EQ(sone[4], std::pow(0.5, 2.642));
    EXPECT_DOUBLE_EQ(sone[5], 0.0);
    EXPECT_DOUBLE_EQ(sone[6], std::sqrt(2.0));
    EXPECT_TRUE(std::isnan(sone[7]));
    EXPECT_DOUBLE_EQ(sone[8], 256.0);
}

// A spread spectrum whose band `band` has `level` dB, every other band 0 dB.
void phon_of(int band, double level, double *phon)
{
    double spread_spec[18];
    for (double &v : spread_spec)
        v = 1.0;
    spread_spec[band] = std::pow(10.0, level / 10.0);
    dbtophon(spread_spec, phon);
}

TEST(Loudness, AtOneKilohertzPhonEqualsDecibels)
{
    // 1 kHz lies in band 8 (920 to 1080 Hz); there loudness level in phon is
    // the sound level in dB by definition, within the contours' rounding.
    double phon[15];
    phon_of(8, 40.0, phon);
    EXPECT_DOUBLE_EQ(phon[8 - 3], 40.0);
    for (double level = 10; level <= 110; level += 10) {
        phon_of(8, level, phon);
        EXPECT_NEAR(phon[5], level, 2.0) << level;
    }
}

TEST(Loudness, ContourEdgesAndOddLevels)
{
    double phon[15];
    phon_of(3, 12.0, phon);  // equal to the 0 phon contour: interpolated from there
    EXPECT_DOUBLE_EQ(phon[0], 0.0);
    phon_of(3, 16.0, phon);
    EXPECT_DOUBLE_EQ(phon[0], 5.0);
    phon_of(3, 122.0, phon);
    EXPECT_DOUBLE_EQ(phon[0], 120.0);
    phon_of(3, 500.0, phon);
    EXPECT_DOUBLE_EQ(phon[0], 120.0);
    double zero[18] = {}, nan_spec[18];
    for (double &v : nan_spec)
        v = std::numeric_limits<double>::quiet_NaN();
    dbtophon(zero, phon);
    EXPECT_DOUBLE_EQ(phon[0], 0.0);
    dbtophon(nan_spec, phon);
    EXPECT_DOUBLE_EQ(phon[14], 120.0);
}

TEST(Power, ConversionFollowsTheSpectrumType)
{
    const float re[3] = {10, 20, 3}, im[3] = {4, 0, 1};
    double out[3];
    struct Case {
        int type;
        double expect[3];
    } cases[] = {
        {SPTYP_PWR, {10, 20, 3}},
        {SPTYP_DB, {10, 100, std::pow(10.0, 0.3)}},
        {SPTYP_REAL, {100, 400, 9}},
        {SPTYP_CPLX, {116, 400, 10}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(spec_to_pwr(3, re, im, c.type, out), 3);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(out[j], c.expect[j], 1e-9 * c.expect[j]) << c.type << " " << j;
    }
}

TEST(PowerDeath, UnknownSpectrumTypeIsFatal)
{
    ProgName = "modbarkdiff";
    const float v[1] = {1};
    double out[1];
    EXPECT_EXIT(spec_to_pwr(1, v, v, 0, out), testing::ExitedWithCode(1),
                "^modbarkdiff: unrecognized spec_type - exiting\n$");
    EXPECT_EXIT(spec_to_pwr(1, v, v, 5, out), testing::ExitedWithCode(1), "unrecognized spec_type");
}

TEST(Power, FramePowerIsTheTrapezoidRule)
{
    const double ramp[5] = {0, 1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(frame_pwr(5, ramp, 1.0), 8.0);  // integral of x from 0 to 4
    EXPECT_DOUBLE_EQ(frame_pwr(4, ramp, 2.0), 9.0);
    const double flat[3] = {2, 2, 2};
    EXPECT_DOUBLE_EQ(frame_pwr(3, flat, 0.5), 2.0);
    // The interior is summed before the halved ends join it: 1 + 2^53 rounds
    // to 2^53 there, where (1 + 1) + 2^53 would not.
    const double wide[4] = {1, 1, 0x1p53, 1};
    EXPECT_EQ(frame_pwr(4, wide, 1.0), 0x1p53);
}

TEST(Power, NormalizeScalesThenHalvesTheFirstBin)
{
    double p[3] = {4, 2, 6};
    normalize(3, p, 0.0, 10.0);  // no mean: untouched, bin 0 included
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(p[2], 6);
    normalize(3, p, 375000.0, 2.0);  // ratio 2
    EXPECT_DOUBLE_EQ(p[0], 4.0);
    EXPECT_DOUBLE_EQ(p[1], 4.0);
    EXPECT_DOUBLE_EQ(p[2], 12.0);
}

TEST(Frames, InclusionIsStrictAndNanFails)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(check_frame(2, 2, 1, 1), 1);
    EXPECT_EQ(check_frame(1, 2, 1, 1), 0);
    EXPECT_EQ(check_frame(2, 1, 1, 1), 0);
    EXPECT_EQ(check_frame(nan, 2, 1, 1), 0);
    EXPECT_EQ(check_frame(2, 2, nan, 1), 0);
}

TEST(Bands, EdgesBelongToTheUpperBandAnd4400HzToNone)
{
    const double freqs[6] = {0, 99.9, 100, 1000, 4399, 4400};
    const double pwr[6] = {1, 2, 4, 8, 16, 32};
    double bk[18];
    bk_frq(6, freqs, pwr, bk);
    EXPECT_EQ(bk[0], 3);
    EXPECT_EQ(bk[1], 4);
    EXPECT_EQ(bk[8], 8);
    EXPECT_EQ(bk[17], 16);
    double total = 0;
    for (double v : bk)
        total += v;
    EXPECT_EQ(total, 31);  // the 4400 Hz bin is in no band
    // Bins are added one by one in their order, also when a band comes back:
    // 2^53 + 0 + 1 + 1 stays 2^53, where (2^53 + 0) + (1 + 1) would not.
    const double back[5] = {100, 150, 600, 110, 120};
    const double big[5] = {0x1p53, 0, 7, 1, 1};
    bk_frq(5, back, big, bk);
    EXPECT_EQ(bk[1], 0x1p53);
    EXPECT_EQ(bk[5], 7);
}

TEST(Grid, RunsFromZeroToFmax)
{
    double *f = init_freqs(5, 4000.0);
    EXPECT_EQ(f[0], 0.0);
    EXPECT_EQ(f[1], 1000.0);
    EXPECT_EQ(f[4], 4000.0);
    std::free(f);
}

// The threshold in quiet, Terhardt's approximation (dB), at f kHz.
double quiet(double f)
{
    return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
           1e-3 * std::pow(f, 4);
}

TEST(Thresholds, BandMeansWithoutTheFirstBin)
{
    // Bin 0 lies in band 0 but never counts; band 8 averages two bins.
    const double freqs[4] = {50, 950, 1050, 3000};
    double *th = init_thresh(4, freqs);
    ASSERT_EQ(th, ABS_TH);
    EXPECT_EQ(th[0], 0.0);
    EXPECT_DOUBLE_EQ(th[8], (quiet(0.95) + quiet(1.05)) / 2);
    EXPECT_DOUBLE_EQ(th[15], quiet(3.0));
    EXPECT_EQ(th[1], 0.0);  // no bin: 0 dB
    // About 3.4 dB at 1 kHz, lowest near 3.3 kHz.
    EXPECT_NEAR(quiet(1.0), 3.37, 0.01);
    EXPECT_LT(th[15], 0.0);
    // Bit for bit 3.64 / f^0.8 - 6.5 exp(-0.6 (f - 3.3)^2) + 0.001 f^4, one
    // bin per band.
    auto exact = [](double f) {
        return 3.64 / std::pow(f, 0.8) - 6.5 * std::exp(-0.6 * ((f - 3.3) * (f - 3.3))) +
               0.001 * std::pow(f, 4.0);
    };
    const double single[3] = {0, 1600, 1860};
    th = init_thresh(3, single);
    EXPECT_EQ(th[11], exact(1.6));
    EXPECT_EQ(th[12], exact(1.86));
}

TEST(Flatness, FlatSpectrumIsZeroAndPeakedReachesOne)
{
    std::vector<double> flat(64, 3.0);
    EXPECT_NEAR(sfm(64, flat.data()), 0.0, 1e-12);
    std::vector<double> peaked(64, 1e-9);
    peaked[10] = 1e9;
    EXPECT_EQ(sfm(64, peaked.data()), 1.0);
    flat[3] = 0;
    EXPECT_EQ(sfm(64, flat.data()), 1.0);  // a zero bin
    // Two levels a decade apart: 10 log10(g / a) / -60 in closed form.
    double two[2] = {1, 100};
    EXPECT_NEAR(sfm(2, two), db(10.0 / 50.5) / -60.0, 1e-12);
    // Bit for bit the formula with the natural logarithm of every bin (the
    // first value is one whose logarithm approximations tend to miss by an ulp).
    const double few[3] = {0x1.25fee402d90b2p-20, 1, 0x1.396aa13b565e3p-20};
    double sum = 0, log_sum = 0;
    for (double v : few)
        sum += v;
    for (double v : few)
        log_sum += std::log(v);
    EXPECT_EQ(sfm(3, few), 10.0 * std::log10(std::exp(log_sum / 3) / (sum / 3)) / -60.0);
}

TEST(Masking, OffsetFollowsTonality)
{
    const double freqs[2] = {0, 5000};  // no band gets a threshold
    init_thresh(2, freqs);
    double spread_spec[18], thr[18];
    for (double &v : spread_spec)
        v = 1e6;  // 60 dB
    thresh2(0.0, spread_spec, thr);
    for (int i = 0; i < 18; ++i)
        EXPECT_NEAR(db(thr[i]), 60 - 5.5, 1e-9) << i;
    thresh2(1.0, spread_spec, thr);
    EXPECT_NEAR(db(thr[0]), 60 - 15.5, 1e-9);
    EXPECT_NEAR(db(thr[17]), 60 - 32.5, 1e-9);
    // Never below the threshold in quiet.
    const double grid[3] = {0, 1000, 1010};
    double *th = init_thresh(3, grid);
    for (double &v : spread_spec)
        v = 1.0;  // 0 dB
    thresh2(0.0, spread_spec, thr);
    EXPECT_NEAR(db(thr[8]), th[8], 1e-9);
}

TEST(Measure, OnlyDifferencesAboveTheNoiseCount)
{
    double orig[15], dist[15], noise[15];
    for (int i = 0; i < 15; ++i) {
        orig[i] = 2.0;
        dist[i] = 2.5;
        noise[i] = 1.0;
    }
    EXPECT_EQ(measure(orig, dist, noise), 0.0);
    dist[0] = 4.0;   // 2 - 1 counts
    dist[1] = -0.5;  // |2 - -0.5| - 1 = 1.5 counts
    EXPECT_DOUBLE_EQ(measure(orig, dist, noise), 2.5);
}

} // namespace
