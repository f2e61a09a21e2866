// Significance tests: normal and chi-square critical-value tables, one- and
// two-sample Z statistics, the 95% two-tailed Z test with its printed report,
// and the cumulative binomial probability.
#pragma once

// One row of a normal critical-value table.
struct z_tail_entry {
    double z;
    const char *confidence;  // "99%" ... "90%"
    const char *alpha;       // "01%" ... "10%"
    double level;            // 0.99 ... 0.90
};

inline constexpr int Z_TAIL_ROWS = 10;
inline constexpr int X2_LEVELS = 14;
inline constexpr int X2_ROWS = 30;

// Two-tailed and one-tailed critical values, confidence 99% down to 90%.
extern const z_tail_entry Z2tail[Z_TAIL_ROWS];
extern const z_tail_entry Z1tail[Z_TAIL_ROWS];

struct x2_row {
    const char *label;  // "df1" ... "df30"
    double values[X2_LEVELS];
};

struct x2_table {
    const char *levels[X2_LEVELS];       // probability of exceeding the value
    const char *complements[X2_LEVELS];  // 100% minus the level
    x2_row rows[X2_ROWS];                // 1 to 30 degrees of freedom
};

// Percentage points of the chi-square distribution.
extern const x2_table X2;

// Prints X2 on standard output; returns the result of the last printf.
int dump_X2_table();

// Mean, variance, standard deviation and the one-sample Z statistic against
// a mean of 0. All of var, sd and z are 0 when the values do not vary.
void calc_mean_var_std_dev_Zstat(const int *x, int n, double *mean, double *var,
                                 double *sd, double *z);
void calc_mean_var_std_dev_Zstat_double(const double *x, int n, double *mean,
                                        double *var, double *sd, double *z);

// The two-sample Z statistic of x against y.
void calc_two_sample_z_test_double(const double *x, const double *y, int nx, int ny,
                                   double *z);

// 1 when the two-tailed test at 95% finds a significant difference.
int Z_pass(double z);

// Prints the report of the two-tailed test at 95%; 1 when significant.
int print_Z_analysis(double z);

// P(X <= k) for X binomial with n trials and success probability p.
double compute_acc_binomial(int k, int n, double p);

// a * (a + 1) * ... * b; 1 when a > b.
double seq_mult(int a, int b);

// The binomial coefficient; 0 when r is outside 0..n.
double n_CHOOSE_r(int n, int r);
