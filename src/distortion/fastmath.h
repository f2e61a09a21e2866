// The exponential over an array of doubles, for barkdiff's per-frame loop.
// Within two units in the last place of the C library's result; written
// without calls or branches so that the compiler vectorises it. Arguments
// beyond 708 in size (infinities and NaN among them) are handed to the C
// library. Rounded to a float, as barkdiff stores it, the result is that
// of std::exp for every argument (v - 40) 0.0693... of a float level v.
#pragma once

// out[j] = exp(x[j]) for j < n; out and x must not overlap.
void exp_array(int n, const double *x, double *out);
