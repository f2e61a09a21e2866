/*
 * Checks the statistics tables and functions against values obtained another way: normal tail
 * areas from erfc, chi-square points from chisq_ref, exact binomial fractions and samples worked
 * by hand. Printed reports are captured from standard output and compared as text, so wording,
 * tabs and newlines are part of what is fixed here. The chi-square numbers are checked twice, once
 * in the table in memory and once in its printed form, both against the same reference.
 */
#include "utils/sigtests.h"

#include "chisq_reference.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Entry c is the probability of exceeding the value in table column c, so the order must follow
// X2.levels: .99 belongs to "99%" and .001 to ".1%".
const double kExceedProb[X2_LEVELS] = {.99, .98, .95, .90, .80, .70, .50,
                                       .30, .20, .10, .05, .02, .01, .001};

// Blank lines are kept as empty strings, so an index is still a line number. A final newline adds
// no extra entry: "a\n\n" gives "a" and one empty string.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// --- Z tables --------------------------------------------------------------

TEST(ZTables, CriticalValuesAreNormalQuantiles)
{
    // Two-tailed: P(|Z| > z) = 1 - level; one-tailed: P(Z > z) = 1 - level.
    for (int i = 0; i < Z_TAIL_ROWS; i++) {
        // Rows go down by one percent: row 0 is 0.99 and row 4 is 0.95.
        const double level = 0.99 - 0.01 * i;
        EXPECT_NEAR(Z2tail[i].level, level, 1e-12);
        EXPECT_NEAR(Z1tail[i].level, level, 1e-12);
        // erfc(z / sqrt(2)) is the area of both normal tails beyond z, about 0.05 for z = 1.96.
        // Half of it is the area of one tail, as used in the next check.
        EXPECT_NEAR(std::erfc(Z2tail[i].z / std::sqrt(2.0)), 1 - level, 3e-4) << i;
        EXPECT_NEAR(0.5 * std::erfc(Z1tail[i].z / std::sqrt(2.0)), 1 - level, 3e-4) << i;
        const std::string conf = std::to_string(99 - i) + "%";
        // Alpha is the row number plus one, with a leading zero below ten: row 4 gives "05%" and
        // row 9 gives "10%".
        const std::string alpha = (i == 9 ? "10" : "0" + std::to_string(i + 1)) + "%";
        EXPECT_STREQ(Z2tail[i].confidence, conf.c_str());
        EXPECT_STREQ(Z1tail[i].confidence, conf.c_str());
        EXPECT_STREQ(Z2tail[i].alpha, alpha.c_str());
        EXPECT_STREQ(Z1tail[i].alpha, alpha.c_str());
    }
    // The tolerance above would let 1.961 pass for 1.96, so the two 95% values are also pinned
    // exactly.
    EXPECT_EQ(Z2tail[4].z, 1.96);
    EXPECT_EQ(Z1tail[4].z, 1.645);
}

// --- chi-square table ------------------------------------------------------

TEST(ChiSquareTable, EveryCellIsAStandardPercentagePoint)
{
    for (int r = 0; r < X2_ROWS; r++) {
        EXPECT_EQ(std::string(X2.rows[r].label), "df" + std::to_string(r + 1));
        for (int c = 0; c < X2_LEVELS; c++) {
            // Row r holds r + 1 degrees of freedom, hence the shift here and in the label.
            const double ref = chisq_ref::percentage_point(r + 1, kExceedProb[c]);
            const double v = X2.rows[r].values[c];
            // Two decimals (more places for the smallest values).
            const double tol = v < 0.1 ? 0.03 * ref : 0.0056;
            // For values below 0.1 the allowance is 3% of the reference, because 0.0056 would be
            // larger than an entry such as 0.004 itself.
            EXPECT_NEAR(v, ref, tol) << "df" << r + 1 << " at " << X2.levels[c];
        }
    }
}

TEST(ChiSquareTable, LevelTexts)
{
    const char *levels[] = {"99%", "98%", "95%", "90%", "80%", "70%", "50%",
                            "30%", "20%", "10%", "5%",  "2%",  "1%",  ".1%"};
    // Each complement and its level add up to 100%: "5%" stands with "95%" and ".1%" with "99.9%".
    const char *complements[] = {"1%",  "2%",  "5%",  "10%", "20%", "30%", "50%",
                                 "70%", "80%", "90%", "95%", "98%", "99%", "99.9%"};
    for (int c = 0; c < X2_LEVELS; c++) {
        EXPECT_STREQ(X2.levels[c], levels[c]);
        EXPECT_STREQ(X2.complements[c], complements[c]);
    }
}

TEST(ChiSquareTable, DumpPrintsHeaderAndRowsExactly)
{
    CaptureStdout();
    const int rc = dump_X2_table();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(rc, 2);  // the closing "\n\n"

    const std::string head = "\n\n\t\t\t\tX2 DISTRIBUTION TABLE\n\n"
                             "\t99%\t98%\t95%\t90%\t80%\t70%\t50%\t30%\t20%\t10%\t5%\t2%\t1%\t.1%\t"
                             "\n\n";
    // Stops the test on a wrong heading, because the row checks below count their offsets from its
    // end.
    ASSERT_EQ(out.substr(0, head.size()), head);
    const std::string df1 = "df1\t0.000\t0.001\t0.004\t0.016\t0.064\t0.150\t0.460\t1.070\t"
                            "1.640\t2.710\t3.840\t5.410\t6.640\t10.830\t\n";
    const std::string df2 = "df2\t0.020\t0.040\t0.100\t0.210\t0.450\t0.710\t1.390\t2.410\t"
                            "3.220\t4.600\t5.990\t7.820\t9.210\t13.820\t\n";
    const std::string df30 = "df30\t14.950\t16.310\t18.490\t20.600\t23.360\t25.510\t29.340\t"
                             "33.530\t36.250\t40.260\t43.770\t47.960\t50.890\t59.700\t\n";
    EXPECT_EQ(out.substr(head.size(), df1.size() + df2.size()), df1 + df2);
    const std::string tail = df30 + "\n\n";
    // With shorter output the unsigned subtraction below would wrap round and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    // Every printed row: its label and 14 values that are percentage points.
    const std::vector<std::string> lines = split_lines(out.substr(head.size()));
    for (int r = 0; r < X2_ROWS; r++) {
        // at() throws if the dump has too few lines, so a missing row fails the test instead of
        // reading out of bounds.
        std::istringstream row(lines.at(r));
        std::string label;
        std::getline(row, label, '\t');
        EXPECT_EQ(label, "df" + std::to_string(r + 1));
        for (int c = 0; c < X2_LEVELS; c++) {
            std::string cell;
            // A row with too few cells stops here, before stod is given an empty string.
            ASSERT_TRUE(std::getline(row, cell, '\t'));
            const double ref = chisq_ref::percentage_point(r + 1, kExceedProb[c]);
            // Wider than the 0.0056 used for the table itself, since printing with three decimals
            // can add up to 0.0005 of rounding.
            EXPECT_NEAR(std::stod(cell), ref, 0.0061) << "df" << r + 1 << " col " << c;
        }
    }
    // The line after the last row must exist and be blank, which comes from the closing newlines.
    EXPECT_EQ(lines.at(X2_ROWS), "");
}

// --- one- and two-sample statistics ----------------------------------------

struct StatsCase {
    std::vector<int> x;
    // The variance divides by n - 1, and z is mean / (sd / sqrt(n)). For {1, 2, 3} the squared
    // deviations sum to 2, so var = 2 / 2 = 1 and z = 2 * sqrt(3).
    double mean, var, sd, z;
};

TEST(SampleStats, HandComputedSamples)
{
    // The last two samples have no spread. A single value would make n - 1 zero and equal values
    // would make sd zero, so both cases require z = 0 rather than a division by zero.
    const StatsCase cases[] = {
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5.0, 32.0 / 7, std::sqrt(32.0 / 7), 2.5 * std::sqrt(7.0)},
        {{1, 2, 3}, 2.0, 1.0, 1.0, 2 * std::sqrt(3.0)},
        {{-1, -2, -3}, -2.0, 1.0, 1.0, -2 * std::sqrt(3.0)},
        {{3, 3, 3}, 3.0, 0.0, 0.0, 0.0},
        {{7}, 7.0, 0.0, 0.0, 0.0},
    };
    for (const StatsCase &c : cases) {
        const int n = static_cast<int>(c.x.size());
        double m, v, s, z;
        calc_mean_var_std_dev_Zstat(c.x.data(), n, &m, &v, &s, &z);
        EXPECT_DOUBLE_EQ(m, c.mean);
        EXPECT_DOUBLE_EQ(v, c.var);
        EXPECT_DOUBLE_EQ(s, c.sd);
        EXPECT_DOUBLE_EQ(z, c.z);

        // The same numbers as doubles must give the same four results as the integer version.
        const std::vector<double> xd(c.x.begin(), c.x.end());
        calc_mean_var_std_dev_Zstat_double(xd.data(), n, &m, &v, &s, &z);
        EXPECT_DOUBLE_EQ(m, c.mean);
        EXPECT_DOUBLE_EQ(v, c.var);
        EXPECT_DOUBLE_EQ(s, c.sd);
        EXPECT_DOUBLE_EQ(z, c.z);
    }
}

TEST(SampleStats, EmptySampleGivesZerosNotNaN)
{
    // Preset to 1, so the zeros must be written by the call; the null sample must not be read.
    double m = 1, v = 1, s = 1, z = 1;
    calc_mean_var_std_dev_Zstat_double(nullptr, 0, &m, &v, &s, &z);
    EXPECT_EQ(m, 0.0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(z, 0.0);
}

TEST(SampleStats, TwoSampleZ)
{
    // x: mean 2, sd 1; y: mean 6, sd 2.
    const double x[] = {1, 2, 3};
    const double y[] = {4, 6, 8};
    double z = 0;
    calc_two_sample_z_test_double(x, y, 3, 3, &z);
    // The difference of the means is divided by sqrt(var_x / n_x + var_y / n_y): (2 - 6) /
    // sqrt(1/3 + 4/3), about -3.10. Swapping the samples below only turns the sign.
    EXPECT_DOUBLE_EQ(z, -4.0 / std::sqrt(1.0 / 3 + 4.0 / 3));
    calc_two_sample_z_test_double(y, x, 3, 3, &z);
    EXPECT_DOUBLE_EQ(z, 4.0 / std::sqrt(1.0 / 3 + 4.0 / 3));
    // Samples of different sizes: each variance goes with its own count.
    const double w[] = {4, 6, 8, 10, 12};   // mean 8, variance 10
    calc_two_sample_z_test_double(x, w, 3, 5, &z);
    // Exchanged counts would give 1/5 + 10/3 under the root instead of 1/3 + 10/5, which equal
    // sizes cannot reveal.
    EXPECT_DOUBLE_EQ(z, -6.0 / std::sqrt(1.0 / 3 + 10.0 / 5));
}

// --- the Z test and its report ---------------------------------------------

TEST(ZTest, PassIsStrictlyAbove196)
{
    // The limit itself does not pass and the sign does not matter: 1.96 and -1.96 give 0, while
    // 1.9601 and -1.9601 give 1.
    const struct {
        double z;
        int pass;
    } cases[] = {{0.0, 0}, {1.96, 0}, {-1.96, 0}, {1.9601, 1}, {-1.9601, 1}, {-2.5, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(Z_pass(c.z), c.pass) << c.z;
}

TEST(ZTest, FullReportText)
{
    CaptureStdout();
    EXPECT_EQ(print_Z_analysis(2.1), 1);
    const std::string out = GetCapturedStdout();
    const std::string b34(34, ' '), b25(25, ' ');
    // The bracket line ends without a newline here, unlike the "less than 90%" ending in the next
    // test.
    EXPECT_EQ(out, b34 + "Reject if\n" + b25 + "Z > (+1.960) or Z < (-1.960)\n\n" + b34 +
                       "Z = 2.100\n"
                       "\n\n\t\tSUMMARY:\n\t\t-------\n\n"
                       "\tThere is a significant difference between the test results\n"
                       "\tusing a 95% confidence level.\n"
                       "\n"
                       "\tFurther, the probablity of there being a difference is\n"
                       "\tbetween 96% to 97%.");
}

TEST(ZTest, NotSignificantReportBody)
{
    CaptureStdout();
    EXPECT_EQ(print_Z_analysis(-0.25), 0);
    const std::string out = GetCapturedStdout();
    const std::string body = "\tThere is no significant difference between the test\n"
                             "\tresults using a 95% confidence level.\n"
                             "\n"
                             "\tFurther, the probablity of there being a difference is\n"
                             "\tless than 90%.\n";
    ASSERT_GE(out.size(), body.size());
    // Compared from the end, because the report opens with the rejection limits and the z line,
    // which is looked up separately.
    EXPECT_EQ(out.substr(out.size() - body.size()), body);
    EXPECT_NE(out.find(std::string(34, ' ') + "Z = -0.250\n"), std::string::npos);
}

TEST(ZTest, BracketLineAtAndAroundTableLimits)
{
    // Limits do not all fall on the same side: 2.575 and 2.055 belong to the bracket above them,
    // while 1.96 and 1.645 belong to the one below. The value 1.96 therefore reads "94% to 95%",
    // in step with its result of 0.
    const struct {
        double z;
        int result;
        const char *last;
    } cases[] = {
        {3.0, 1, "\tgreater that 99%.\n"},
        {-3.0, 1, "\tgreater that 99%.\n"},
        {2.575, 1, "\tgreater that 99%.\n"},
        {2.5749, 1, "\tbetween 98% to 99%."},
        {2.1, 1, "\tbetween 96% to 97%."},
        {2.055, 1, "\tbetween 96% to 97%."},
        {2.0549, 1, "\tbetween 95% to 96%."},
        {1.9601, 1, "\tbetween 95% to 96%."},
        {1.96, 0, "\tbetween 94% to 95%."},
        {1.9, 0, "\tbetween 94% to 95%."},
        {-1.7, 0, "\tbetween 91% to 92%."},
        {1.6451, 0, "\tbetween 90% to 91%."},
        {1.645, 0, "\tless than 90%.\n"},
        {0.5, 0, "\tless than 90%.\n"},
        {0.0, 0, "\tless than 90%.\n"},
    };
    const std::string lead = "difference is\n";
    for (const auto &c : cases) {
        CaptureStdout();
        EXPECT_EQ(print_Z_analysis(c.z), c.result) << c.z;
        const std::string out = GetCapturedStdout();
        // Everything after the lead is compared, so a missing or an extra newline at the end also
        // fails.
        const size_t at = out.rfind(lead);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(out.substr(at + lead.size()), c.last) << c.z;
    }
}

// --- binomial --------------------------------------------------------------

TEST(Binomial, CumulativeMatchesExactFractions)
{
    // n = 10, p = 1/2: P(X <= k) = (sum of C(10, i), i <= k) / 1024.
    const int m[] = {1, 11, 56, 176, 386, 638, 848, 968, 1013, 1023, 1024};
    // The numerators are running sums of the coefficients: for k = 2, 1 + 10 + 45 = 56, giving 56
    // / 1024.
    for (int k = 0; k <= 10; k++)
        EXPECT_DOUBLE_EQ(compute_acc_binomial(k, 10, 0.5), m[k] / 1024.0) << k;
    EXPECT_DOUBLE_EQ(compute_acc_binomial(0, 3, 0.5), 0.125);
    // p = 1/4, n = 3: P(X <= 1) = (27 + 27) / 64.
    EXPECT_DOUBLE_EQ(compute_acc_binomial(1, 3, 0.25), 54.0 / 64);
    EXPECT_NEAR(compute_acc_binomial(40, 40, 0.37), 1.0, 1e-12);
    // No count of successes can be -1 or less, so the sum is empty.
    EXPECT_EQ(compute_acc_binomial(-1, 10, 0.5), 0.0);
}

TEST(Binomial, KAboveNStaysAtOne)
{
    EXPECT_DOUBLE_EQ(compute_acc_binomial(11, 10, 0.5), 1.0);
    EXPECT_DOUBLE_EQ(compute_acc_binomial(25, 10, 0.2), compute_acc_binomial(10, 10, 0.2));
    // With k at INT_MAX the sum has to end at n; the small margin allows for rounding in the added
    // terms.
    EXPECT_LE(compute_acc_binomial(INT_MAX, 10, 0.7), 1.0 + 1e-12);
}

TEST(Binomial, LargeNIsFinite)
{
    // For odd n and p = 1/2, P(X <= (n-1)/2) is exactly 1/2 by symmetry.
    for (int n : {11, 169, 171, 173, 1001, 4001}) {
        // The sizes 169, 171 and 173 lie around 170, the largest number whose factorial fits in a
        // double. A direct quotient of factorials breaks down beyond it.
        const double v = compute_acc_binomial((n - 1) / 2, n, 0.5);
        EXPECT_NEAR(v, 0.5, 1e-9) << n;
    }
    // P(X <= k) + P(X <= n-1-k) = 1 for p = 1/2.
    EXPECT_NEAR(compute_acc_binomial(99, 200, 0.5) + compute_acc_binomial(100, 200, 0.5), 1.0,
                1e-9);
    EXPECT_NEAR(compute_acc_binomial(500, 500, 0.01), 1.0, 1e-9);
    // With p = 0 the count is surely 0, so P(X <= 0) = 1; with p = 1 it is surely 300, so P(X <=
    // 299) = 0. Terms built from log(p) or log(1 - p) would meet log(0) in these two calls.
    EXPECT_NEAR(compute_acc_binomial(0, 300, 0.0), 1.0, 1e-12);
    EXPECT_NEAR(compute_acc_binomial(299, 300, 1.0), 0.0, 1e-12);
}

TEST(Binomial, Coefficients)
{
    EXPECT_EQ(n_CHOOSE_r(5, 2), 10.0);
    EXPECT_EQ(n_CHOOSE_r(5, 0), 1.0);
    EXPECT_EQ(n_CHOOSE_r(5, 5), 1.0);
    EXPECT_EQ(n_CHOOSE_r(52, 5), 2598960.0);
    EXPECT_EQ(n_CHOOSE_r(0, 0), 1.0);
    // An r below 0 or above n, or a negative n, gives 0 rather than an error.
    EXPECT_EQ(n_CHOOSE_r(5, -1), 0.0);
    EXPECT_EQ(n_CHOOSE_r(5, 6), 0.0);
    EXPECT_EQ(n_CHOOSE_r(-3, 0), 0.0);
    // Beyond 170! the quotient of products overflows; the value does not.
    EXPECT_NEAR(n_CHOOSE_r(200, 100) / 9.0548514656103281e58, 1.0, 1e-12);
    // 1100 * 1099 / 2 = 604450 is small and exact, although 1100! is far too large for a double.
    EXPECT_EQ(n_CHOOSE_r(1100, 2), 604450.0);
    // Here the coefficient itself exceeds the range of a double, so infinity is the expected
    // result.
    EXPECT_TRUE(std::isinf(n_CHOOSE_r(1100, 550)));
}

TEST(Binomial, SequenceProducts)
{
    // Multiplies the integers from the first argument to the second, both included: 4 * 5 * 6 =
    // 120. A range that runs backwards is empty and gives 1.
    EXPECT_EQ(seq_mult(5, 4), 1.0);
    EXPECT_EQ(seq_mult(3, 3), 3.0);
    EXPECT_EQ(seq_mult(1, 5), 120.0);
    EXPECT_EQ(seq_mult(4, 6), 120.0);
    EXPECT_EQ(seq_mult(-3, -1), -6.0);
    // The range passes through 0, which makes the whole product 0.
    EXPECT_EQ(seq_mult(-2, 2), 0.0);
    // Overflow ends the product at once, with the sign of the full product.
    EXPECT_EQ(seq_mult(1, INT_MAX), INFINITY);
    // An even number of negative factors, 200, gives a positive product; the 201 factors of the
    // next call give a negative one.
    EXPECT_EQ(seq_mult(-200, -1), INFINITY);
    EXPECT_EQ(seq_mult(-201, -1), -INFINITY);
}

} // namespace
