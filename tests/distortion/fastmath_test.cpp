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

TEST(FastMath, LogWithinTwoUlpsOverTheWholeRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {1.0, 2.0, 0.5, std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 3.0),
                             1e-300, 1e300, std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(), 0.0, -0.0, -1.0, inf, -inf,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::denorm_min(), 3e-310};
    for (double v = 1e-12; v < 1e12; v *= 1.0007)
        x.push_back(v);
    std::vector<double> out(x.size());
    log_array(static_cast<int>(x.size()), x.data(), out.data());
    for (size_t j = 0; j < x.size(); ++j) {
        double want = std::log(x[j]);
        // Near 1 the logarithm is tiny: measure against the argument's scale.
        double err = std::fabs(want) < 1e-3
                         ? std::fabs(out[j] - want) / std::numeric_limits<double>::epsilon()
                         : ulps(out[j], want);
        EXPECT_LE(err, 2.0) << x[j] << " " << out[j] << " " << want;
    }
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

} // namespace
