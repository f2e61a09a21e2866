// Chi-square percentage points computed from the incomplete gamma function,
// as an independent reference for the printed table.
#pragma once

#include <cmath>

namespace chisq_ref {

// Upper regularised incomplete gamma Q(a, x).
inline double upper_gamma_q(double a, double x)
{
    if (x <= 0.0)
        return 1.0;
    const double front = std::exp(-x + a * std::log(x) - std::lgamma(a));
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 1000 && std::fabs(term) > std::fabs(sum) * 1e-16; n++) {
            term *= x / (a + n);
            sum += term;
        }
        return 1.0 - sum * front;
    }
    // Continued fraction, modified Lentz.
    const double tiny = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 1000; i++) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny)
            d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny)
            c = tiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < 1e-16)
            break;
    }
    return front * h;
}

// The value that a chi-square variable with df degrees of freedom exceeds
// with probability p.
inline double percentage_point(int df, double p)
{
    double lo = 0.0, hi = 1000.0;
    for (int i = 0; i < 200; i++) {
        const double mid = 0.5 * (lo + hi);
        if (upper_gamma_q(df / 2.0, mid / 2.0) > p)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

} // namespace chisq_ref
