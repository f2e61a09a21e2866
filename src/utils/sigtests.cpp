/*
 * Supplies critical-value tables for the normal and chi-square distributions, sample statistics, Z
 * tests and cumulative binomial probabilities. A Z value comes from the one-sample or two-sample
 * routines, which share one template for the statistics. Z_pass and print_Z_analysis then compare
 * its absolute value with the 95% row of the two-tailed table. The binomial sum is built from
 * coefficients that rest on a range product, and changes to logarithms when factorials grow too
 * large. Nothing here keeps changing state, so the functions can be called in any order.
 */
#include "utils/sigtests.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

// Two-tailed critical values, strictest level first. print_Z_analysis steps between neighbouring
// rows and Z95 is a fixed index, so neither the order nor the position of the 95% row may change.
const z_tail_entry Z2tail[Z_TAIL_ROWS] = {
    {2.575, "99%", "01%", 0.99}, {2.329, "98%", "02%", 0.98},
    {2.17, "97%", "03%", 0.97},  {2.055, "96%", "04%", 0.96},
    {1.96, "95%", "05%", 0.95},  {1.881, "94%", "06%", 0.94},
    {1.811, "93%", "07%", 0.93}, {1.751, "92%", "08%", 0.92},
    {1.695, "91%", "09%", 0.91}, {1.645, "90%", "10%", 0.90},
};

// One-tailed counterpart with the same row order. All the error lies on one side, so 95% needs
// only 1.645 instead of 1.96.
const z_tail_entry Z1tail[Z_TAIL_ROWS] = {
    {2.33, "99%", "01%", 0.99},  {2.055, "98%", "02%", 0.98},
    {1.881, "97%", "03%", 0.97}, {1.751, "96%", "04%", 0.96},
    {1.645, "95%", "05%", 0.95}, {1.555, "94%", "06%", 0.94},
    {1.474, "93%", "07%", 0.93}, {1.405, "92%", "08%", 0.92},
    {1.34, "91%", "09%", 0.91},  {1.282, "90%", "10%", 0.90},
};

// Each row's values follow the order of the first list of levels, the chance of exceeding the
// value. For df1 the 5% column, the eleventh, holds 3.84. The second list gives the complements in
// the same order.
const x2_table X2 = {
    {"99%", "98%", "95%", "90%", "80%", "70%", "50%", "30%", "20%", "10%", "5%", "2%",
     "1%", ".1%"},
    {"1%", "2%", "5%", "10%", "20%", "30%", "50%", "70%", "80%", "90%", "95%", "98%",
     "99%", "99.9%"},
    {
        {"df1", {0.00016, 0.00063, 0.0039, 0.016, 0.064, 0.15, 0.46, 1.07, 1.64, 2.71, 3.84, 5.41, 6.64, 10.83}},
        {"df2", {0.02, 0.04, 0.10, 0.21, 0.45, 0.71, 1.39, 2.41, 3.22, 4.60, 5.99, 7.82, 9.21, 13.82}},
        {"df3", {0.12, 0.18, 0.35, 0.58, 1.00, 1.42, 2.37, 3.66, 4.64, 6.25, 7.82, 9.84, 11.34, 16.27}},
        {"df4", {0.30, 0.43, 0.71, 1.06, 1.65, 2.20, 3.36, 4.88, 5.99, 7.78, 9.49, 11.67, 13.28, 18.47}},
        {"df5", {0.55, 0.75, 1.14, 1.61, 2.34, 3.00, 4.35, 6.06, 7.29, 9.24, 11.07, 13.39, 15.09, 20.52}},
        {"df6", {0.87, 1.13, 1.64, 2.20, 3.07, 3.83, 5.35, 7.23, 8.56, 10.64, 12.59, 15.03, 16.81, 22.46}},
        {"df7", {1.24, 1.56, 2.17, 2.83, 3.82, 4.67, 6.35, 8.38, 9.80, 12.02, 14.07, 16.62, 18.48, 24.32}},
        {"df8", {1.65, 2.03, 2.73, 3.49, 4.59, 5.53, 7.34, 9.52, 11.03, 13.36, 15.51, 18.17, 20.09, 26.12}},
        {"df9", {2.09, 2.53, 3.32, 4.17, 5.38, 6.39, 8.34, 10.66, 12.24, 14.68, 16.92, 19.68, 21.67, 27.88}},
        {"df10", {2.56, 3.06, 3.94, 4.86, 6.18, 7.27, 9.34, 11.78, 13.44, 15.99, 18.31, 21.16, 23.21, 29.59}},
        {"df11", {3.05, 3.61, 4.58, 5.58, 6.99, 8.15, 10.34, 12.90, 14.63, 17.28, 19.68, 22.62, 24.72, 31.26}},
        {"df12", {3.57, 4.18, 5.23, 6.30, 7.81, 9.03, 11.34, 14.01, 15.81, 18.55, 21.03, 24.05, 26.22, 32.91}},
        {"df13", {4.11, 4.76, 5.89, 7.04, 8.63, 9.93, 12.34, 15.12, 16.98, 19.81, 22.36, 25.47, 27.69, 34.53}},
        {"df14", {4.66, 5.37, 6.57, 7.79, 9.47, 10.82, 13.34, 16.22, 18.15, 21.06, 23.68, 26.87, 29.14, 36.12}},
        {"df15", {5.23, 5.98, 7.26, 8.55, 10.31, 11.72, 14.34, 17.32, 19.31, 22.31, 25.00, 28.26, 30.58, 37.70}},
        {"df16", {5.81, 6.61, 7.96, 9.31, 11.15, 12.62, 15.34, 18.42, 20.46, 23.54, 26.30, 29.63, 32.00, 39.25}},
        {"df17", {6.41, 7.26, 8.67, 10.08, 12.00, 13.53, 16.34, 19.51, 21.62, 24.77, 27.59, 31.00, 33.41, 40.79}},
        {"df18", {7.02, 7.91, 9.39, 10.86, 12.86, 14.44, 17.34, 20.60, 22.76, 25.99, 28.87, 32.35, 34.80, 42.31}},
        {"df19", {7.63, 8.57, 10.12, 11.65, 13.72, 15.35, 18.34, 21.69, 23.90, 27.20, 30.14, 33.69, 36.19, 43.82}},
        {"df20", {8.26, 9.24, 10.85, 12.44, 14.58, 16.27, 19.34, 22.78, 25.04, 28.41, 31.41, 35.02, 37.57, 45.32}},
        {"df21", {8.90, 9.92, 11.59, 13.24, 15.44, 17.18, 20.34, 23.86, 26.17, 29.62, 32.67, 36.34, 38.93, 46.80}},
        {"df22", {9.54, 10.60, 12.34, 14.04, 16.31, 18.10, 21.34, 24.94, 27.30, 30.81, 33.92, 37.66, 40.29, 48.27}},
        {"df23", {10.20, 11.29, 13.09, 14.85, 17.19, 19.02, 22.34, 26.02, 28.43, 32.01, 35.17, 38.97, 41.64, 49.73}},
        {"df24", {10.86, 11.99, 13.85, 15.66, 18.06, 19.94, 23.34, 27.10, 29.55, 33.20, 36.42, 40.27, 42.98, 51.18}},
        {"df25", {11.52, 12.70, 14.61, 16.47, 18.94, 20.87, 24.34, 28.17, 30.68, 34.38, 37.65, 41.57, 44.31, 52.62}},
        {"df26", {12.20, 13.41, 15.38, 17.29, 19.82, 21.79, 25.34, 29.25, 31.80, 35.56, 38.88, 42.86, 45.64, 54.05}},
        {"df27", {12.88, 14.12, 16.15, 18.11, 20.70, 22.72, 26.34, 30.32, 32.91, 36.74, 40.11, 44.14, 46.96, 55.48}},
        {"df28", {13.56, 14.85, 16.93, 18.94, 21.59, 23.65, 27.34, 31.39, 34.03, 37.92, 41.34, 45.42, 48.28, 56.89}},
        {"df29", {14.26, 15.57, 17.71, 19.77, 22.48, 24.58, 28.34, 32.46, 35.14, 39.09, 42.56, 46.69, 49.59, 58.30}},
        {"df30", {14.95, 16.31, 18.49, 20.60, 23.36, 25.51, 29.34, 33.53, 36.25, 40.26, 43.77, 47.96, 50.89, 59.70}},
    },
};

namespace {

// The row of both Z tables that holds the 95% level.
constexpr int Z95 = 4;

} // namespace

// Prints the table tab-separated, one row per degree of freedom. The return value is only that of
// the last printf: 2, or negative on an output error.
int dump_X2_table()
{
    std::printf("\n\n\t\t\t\tX2 DISTRIBUTION TABLE\n\n");
    std::printf("\t");
    for (const char *level : X2.levels)
        std::printf("%s\t", level);
    std::printf("\n\n");
    for (const x2_row &row : X2.rows) {
        std::printf("%s\t", row.label);
        for (double v : row.values)
            std::printf("%2.3f\t", v);
        std::printf("\n");
    }
    return std::printf("\n\n");
}

namespace {

// Computes the mean, the variance with divisor n - 1, its root, and Z as the mean divided by its
// standard error. For 1, 2, 3 the mean is 2, the variance 2 / 2 = 1 and Z = 2 / (1 / sqrt(3)),
// about 3.46.
template <typename T>
void sample_stats(const T *x, int n, double *mean, double *var, double *sd, double *z)
{
    // An empty sample has no mean; report it as all zeros rather than NaN.
    if (n <= 0) {
        *mean = *var = *sd = *z = 0.0;
        return;
    }
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += static_cast<double>(x[i]);
    const double m = sum / n;
    double ss = 0.0;
    for (int i = 0; i < n; i++) {
        const double d = static_cast<double>(x[i]) - m;
        ss += d * d;
    }
    *mean = m;
    // Covers identical values and a single value, where Z would divide by zero and n - 1 may be 0
    // as well. Z is then reported as 0 even if the mean is not.
    if (ss == 0.0) {
        *var = *sd = *z = 0.0;
        return;
    }
    const double v = ss / (n - 1);
    *var = v;
    *sd = std::sqrt(v);
    *z = m / (std::sqrt(v) / std::sqrt(static_cast<double>(n)));
}

} // namespace

void calc_mean_var_std_dev_Zstat(const int *x, int n, double *mean, double *var,
                                 double *sd, double *z)
{
    sample_stats(x, n, mean, var, sd, z);
}

void calc_mean_var_std_dev_Zstat_double(const double *x, int n, double *mean,
                                        double *var, double *sd, double *z)
{
    sample_stats(x, n, mean, var, sd, z);
}

// Divides the difference of the means by its combined standard error. Means 5 and 3, both
// deviations 2 and 8 values each give 2 / sqrt(0.5 + 0.5) = 2. Both samples must be non-empty and
// at least one must vary.
void calc_two_sample_z_test_double(const double *x, const double *y, int nx, int ny,
                                   double *z)
{
    double mx, vx, sx, zx, my, vy, sy, zy;
    calc_mean_var_std_dev_Zstat_double(x, nx, &mx, &vx, &sx, &zx);
    calc_mean_var_std_dev_Zstat_double(y, ny, &my, &vy, &sy, &zy);
    *z = (mx - my) / std::sqrt(sx * sx / nx + sy * sy / ny);
}

// Returns 1 when the difference is significant at 95% in either direction, otherwise 0. Exactly
// 1.96 is not significant.
int Z_pass(double z)
{
    return std::fabs(z) > Z2tail[Z95].z ? 1 : 0;
}

// Prints the verdict and the confidence band around Z, and returns the same 1 or 0 as Z_pass.
int print_Z_analysis(double z)
{
    const char *indent = "";
    const double crit = Z2tail[Z95].z;
    std::printf("%s                                  Reject if\n", indent);
    std::printf("%s                         Z > (+%1.3f) or Z < (-%1.3f)\n", indent, crit,
                crit);
    std::printf("\n");
    std::printf("%s                                  Z = %1.3f\n", indent, z);
    std::printf("\n\n%s\t\tSUMMARY:\n\t\t-------\n\n", indent);

    const double a = std::fabs(z);
    if (a > crit) {
        std::printf("\tThere is a significant difference between the test results\n");
        std::printf("\tusing a %s confidence level.\n", Z2tail[Z95].confidence);
        std::printf("\n");
        std::printf("\tFurther, the probablity of there being a difference is\n");
        // Moves towards stricter rows while the value still reaches them. For 2.1 it passes 2.055
        // and stops before 2.17, so the text says between 96% and 97%.
        int k = Z95;
        while (k > 0 && !(a < Z2tail[k - 1].z))
            k--;
        if (k == 0)
            std::printf("\tgreater that %s.\n", Z2tail[0].confidence);
        else
            std::printf("\tbetween %s to %s.", Z2tail[k].confidence,
                        Z2tail[k - 1].confidence);
        return 1;
    }
    std::printf("\tThere is no significant difference between the test\n");
    std::printf("\tresults using a %s confidence level.\n", Z2tail[Z95].confidence);
    std::printf("\n");
    std::printf("\tFurther, the probablity of there being a difference is\n");
    // Moves towards weaker rows until the next one is exceeded. For 1.7 it stops at 1.751, because
    // 1.7 is above 1.695, and prints 91% to 92%. Reaching the last row means less than 90%.
    int k = Z95;
    while (k <= Z_TAIL_ROWS - 2 && !(a > Z2tail[k + 1].z))
        k++;
    if (k == Z_TAIL_ROWS - 1)
        std::printf("\tless than %s.\n", Z2tail[Z_TAIL_ROWS - 1].confidence);
    else
        std::printf("\tbetween %s to %s.", Z2tail[k + 1].confidence, Z2tail[k].confidence);
    return 0;
}

// Multiplies the integers from a to b inclusive, so 3 to 5 gives 60. An empty range gives 1, which
// n_CHOOSE_r needs when r equals n.
double seq_mult(int a, int b)
{
    if (a > b)
        return 1.0;
    // A range through zero has a zero factor.
    if (a <= 0 && b >= 0)
        return 0.0;
    double prod = 1.0;
    // 64-bit counter: b may be INT_MAX.
    for (int64_t i = a; i <= b; i++) {
        prod *= static_cast<double>(i);
        if (std::isinf(prod)) {
            // Every further factor is a non-zero integer: only the sign can
            // change, and only when the factors are negative.
            const int64_t left = b - i;
            // An odd number of negative factors still to come flips the sign of the infinity.
            if (a < 0 && left % 2 != 0)
                prod = -prod;
            break;
        }
    }
    return prod;
}

double n_CHOOSE_r(int n, int r)
{
    if (r < 0 || r > n)
        return 0.0;
    // Cancels r! from n! / (r! (n - r)!). For 5 over 2 this is (3 * 4 * 5) / (1 * 2 * 3) = 10. An
    // overflow leaves infinity or NaN, and the check below catches both.
    const double c = seq_mult(r + 1, n) / seq_mult(1, n - r);
    if (std::isfinite(c))
        return c;
    // n!/r! overflowed: build the coefficient up as C(n-k+i, i), which only
    // overflows when the result itself does.
    const int k = r < n - r ? r : n - r;
    // Multiplying before dividing makes each step a whole coefficient: for 5 over 2, 1 * 4 / 1 = 4
    // and then 4 * 5 / 2 = 10.
    double v = 1.0;
    for (int i = 1; i <= k && !std::isinf(v); i++)
        v = v * (static_cast<double>(n - k) + i) / i;
    return v;
}

namespace {

// One term C(n,i) p^i (1-p)^(n-i) in logarithms, for n whose factorials
// overflow a double.
double binomial_term_log(int i, int n, double p)
{
    // lgamma(n + 1) is the logarithm of n!, so the coefficient becomes a difference of moderate
    // numbers.
    const double lc = std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0);
    // A zero exponent is handled apart because 0 * log(0) would be NaN when p is 0; the next line
    // does the same for p of 1.
    const double lp = i == 0 ? 0.0 : i * std::log(p);
    const double lq = n - i == 0 ? 0.0 : (n - i) * std::log1p(-p);
    return std::exp(lc + lp + lq);
}

// Below this n, n! is finite and the direct product is exact enough.
constexpr int FACTORIAL_LIMIT = 171;

} // namespace

// Probability of at most k successes in n trials. For k = 1, n = 2 and p = 0.5 the terms 0.25 and
// 0.5 add up to 0.75. A negative k gives 0.
double compute_acc_binomial(int k, int n, double p)
{
    // Terms above n are zero: stop there.
    const int last = k < n ? k : n;
    double sum = 0.0;
    for (int i = 0; i <= last; i++) {
        // 170! still fits a double and 171! does not, so n of 170 takes the direct product and 171
        // the logarithms. In the direct form pow(0, 0) is 1, which keeps p of 0 or 1 correct.
        if (n < FACTORIAL_LIMIT)
            sum += n_CHOOSE_r(n, i) * std::pow(p, i) * std::pow(1.0 - p, n - i);
        else
            sum += binomial_term_log(i, n, p);
    }
    return sum;
}
