// Natural logarithm and exponential over arrays of doubles, for the
// per-frame loops of the distortion programs. Within two units in the last
// place of the C library's results; written without calls or branches so
// that the compiler vectorises them. Values outside the polynomials' reach
// (zero, negatives, subnormals, infinities, NaN, huge exponents) are handed
// to the C library, so every result is what std::log and std::exp give
// there.
#pragma once

// out[j] = log(x[j]) for j < n; out and x must not overlap.
void log_array(int n, const double *x, double *out);
// out[j] = exp(x[j]) for j < n; out and x must not overlap.
void exp_array(int n, const double *x, double *out);
