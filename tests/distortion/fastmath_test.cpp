#include "distortion/fastmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Relative distance in units of the double epsilon; 0 for equal values,
// equal infinities and two NaNs.
double ulps(double got, double want)
{
    if (got == want || (std::isnan(got) && std::isnan(want)))
        return 0;
    return std::fabs(got - want) / (std::fabs(want) * std::numeric_limits<double>::epsilon());
}

TEST(FastMath, ExpWithinTwoUlpsOverTheWholeRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {0.0, -0.0, 1.0, -1.0, 707.9, -707.9, 708.0, -708.0, 709.7, -745.0,
                             -800.0, 800.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    for (double v = -700; v < 700; v += 0.0137)
        x.push_back(v);
    std::vector<double> out(x.size());
    exp_array(static_cast<int>(x.size()), x.data(), out.data());
    for (size_t j = 0; j < x.size(); ++j)
        EXPECT_LE(ulps(out[j], std::exp(x[j])), 2.0) << x[j];
}

TEST(FastMath, ExpRoundsToTheFloatOfTheCLibrary)
{
    // barkdiff's use: the loudness of a float level v, stored as a float.
    std::vector<double> x;
    for (float v = -300; v < 400; v += 3e-3f)
        x.push_back((static_cast<double>(v) - 40) * 0.06931471805599453);
    std::vector<double> out(x.size());
    exp_array(static_cast<int>(x.size()), x.data(), out.data());
    for (size_t j = 0; j < x.size(); ++j)
        ASSERT_EQ(static_cast<float>(out[j]), static_cast<float>(std::exp(x[j]))) << x[j];
}

} // namespace
