/*
 * Carries one frame's power spectrum through to loudness per band and sums the audible difference
 * between two frames. A caller takes both signals through spec_to_pwr, normalize, bk_frq, spread,
 * dbtophon and phontoson, and takes a masking threshold from thresh2 through the same two loudness
 * steps to get the noise argument of measure. init_spread_func must run before spread, and
 * init_thresh before thresh2, because these read their tables through the globals S and ABS_TH.
 * Both tables live in static arrays, so the returned pointers must not be freed.
 */
#include "distortion/mbsd_model.h"

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "distortion/messages.h"
#include "zuna/feaspec.h"

#include <cmath>
#include <cstdlib>

const int BARK[19] = {0,    100,  200,  300,  400,  510,  630,  770,  920, 1080,
                      1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700, 4400};

const double phons[13] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};

// Values rise strictly down each column; the search in dbtophon and its division by the difference
// of two rows depend on that.
const double eqlcon[13][15] = {
    {12, 7, 4, 1, 0, 0, 0, -0.5, -2, -3, -7, -8, -8.5, -8.5, -8.5},
    {20, 17, 14, 12, 10, 9.5, 9, 8.5, 7.5, 6.5, 4, 3, 2.5, 2, 2.5},
    {29, 26, 23, 21, 20, 19.5, 19.5, 19, 18, 17, 15, 14, 13.5, 13, 13.5},
    {36, 34, 32, 30, 29, 28.5, 28.5, 28.5, 28, 27.5, 26, 25, 24.5, 24, 24.5},
    {45, 43, 41, 40, 40, 40, 40, 40, 40, 39.5, 38, 37, 36.5, 36, 36.5},
    {53, 51, 50, 49, 48.5, 48.5, 49, 49, 49, 49, 48, 47, 46.5, 45.5, 46},
    {62, 60, 59, 58, 58, 58.5, 59, 59, 59, 59, 58, 57.5, 57, 56, 56},
    {70, 69, 68, 67.5, 67.5, 68, 68, 68, 68, 68, 67, 66, 65.5, 64.5, 64.5},
    {79, 79, 79, 79, 79, 79, 79, 79, 78, 77.5, 76, 75, 74.5, 73, 73},
    {89, 89, 89, 89.5, 90, 90, 90, 89.5, 89, 88.5, 87, 86, 85.5, 84, 83.5},
    {100, 100, 100, 100, 100, 99.5, 99, 99, 98.5, 98, 96, 95, 94.5, 93.5, 93},
    {112, 112, 112, 112, 111, 110.5, 109.5, 109, 108.5, 108, 106, 105, 104.5, 103, 102.5},
    {122, 122, 121, 121, 120.5, 120, 119, 118, 117, 116.5, 114.5, 113.5, 113, 111, 110.5},
};

double *S = nullptr;
double *ABS_TH = nullptr;
double *FREQ = nullptr;

namespace {

constexpr int NBANDS = 18;
constexpr int NLOUD = 15;   // bands 3 to 17
constexpr int SPREAD = 17;  // the spreading function covers -17 to 17

double spread_func[2 * SPREAD + 1];
double abs_th_table[NBANDS];
double *thresh_work = nullptr;  // init_thresh's working array, kept to the end

// The band that f falls into, or -1 below 0 Hz or at 4400 Hz and above.
int band_of(double f)
{
    // Bands are half open, so 100 Hz belongs to band 1 and not to band 0.
    for (int i = 0; i < NBANDS; ++i)
        if (BARK[i] <= f && f < BARK[i + 1])
            return i;
    return -1;
}

} // namespace

int spec_to_pwr(int num, const float *src, const float *src_im, int src_type, double *dest)
{
    switch (src_type) {
    case SPTYP_PWR:
        for (int j = 0; j < num; ++j)
            dest[j] = src[j];
        break;
    // Decibels of power, so 30 dB becomes 1000.
    case SPTYP_DB:
        for (int j = 0; j < num; ++j)
            dest[j] = std::pow(10.0, 0.1 * src[j]);
        break;
    // Widening to double before multiplying keeps a large float from overflowing when squared.
    case SPTYP_REAL:
        for (int j = 0; j < num; ++j)
            dest[j] = static_cast<double>(src[j]) * src[j];
        break;
    case SPTYP_CPLX:
        for (int j = 0; j < num; ++j)
            dest[j] = static_cast<double>(src[j]) * src[j] +
                      static_cast<double>(src_im[j]) * src_im[j];
        break;
    default: fatal("unrecognized spec_type");
    }
    return num;
}

// Integrates by the trapezoidal rule, the two end bins counting half: powers 2, 3, 4 at spacing 10
// give (0.5 * 6 + 3) * 10 = 60. A single bin counts in full, since it is both ends.
double frame_pwr(int num, const double *pwr_spec, double df)
{
    if (num <= 0)
        return 0.0;
    // The interior is summed on its own, then added to the halved ends.
    double interior = 0.0;
    for (int j = 1; j < num - 1; ++j)
        interior += pwr_spec[j];
    return (0.5 * (pwr_spec[0] + pwr_spec[num - 1]) + interior) * df;
}

// Spaces num points evenly from 0 to fmax inclusive: 5 points up to 4000 give 0, 1000, 2000, 3000,
// 4000. The caller owns the array. A single point is set to 0, which avoids 0 / 0.
double *init_freqs(int num, double fmax)
{
    auto *f = static_cast<double *>(zq::checked_malloc(num > 0 ? static_cast<size_t>(num) : 1,
                                                       sizeof(double)));
    if (!f)
        alloc_failure("frequencies");
    for (int j = 0; j < num; ++j)
        f[j] = num > 1 ? (static_cast<double>(j) / (num - 1)) * fmax : 0.0;
    return f;
}

double *init_spread_func()
{
    for (int k = -SPREAD; k <= SPREAD; ++k) {
        double x = k + 0.474;
        spread_func[k + SPREAD] =
            std::pow(10.0, 0.1 * (15.81 + 7.5 * x - 17.5 * std::sqrt(1.0 + x * x)));
    }
    // Pointing at the middle of the array makes S[-17] to S[17] valid indices.
    S = spread_func + SPREAD;
    return S;
}

// Evaluates the threshold in quiet at the grid points, in dB with f in kHz, and averages it within
// each band. Element 0 is taken to be 0 Hz and is left out, because the power -0.8 has no finite
// value there.
double *init_thresh(int num, const double *freqs)
{
    std::free(thresh_work);
    thresh_work = static_cast<double *>(
        zq::checked_malloc(num > 0 ? static_cast<size_t>(num) : 1, sizeof(double)));
    if (!thresh_work)
        alloc_failure("working storage for \"init_thresh\"");
    double *L = thresh_work;
    if (num > 0)
        L[0] = 0.0;
    for (int j = 1; j < num; ++j) {
        double f = freqs[j] / 1000.0;
        double d = f - 3.3;
        L[j] = 3.64 / std::pow(f, 0.8) - 6.5 * std::exp(-0.6 * (d * d)) + 0.001 * std::pow(f, 4.0);
    }
    double sum[NBANDS] = {};
    int count[NBANDS] = {};
    for (int j = 1; j < num; ++j) {
        int b = band_of(freqs[j]);
        if (b >= 0) {
            sum[b] += L[j];
            ++count[b];
        }
    }
    // A band that received no grid point gets 0 dB instead of 0 / 0.
    for (int i = 0; i < NBANDS; ++i)
        abs_th_table[i] = count[i] ? sum[i] / count[i] : 0.0;
    ABS_TH = abs_th_table;
    return ABS_TH;
}

void normalize(int num, double *pwr_spec, double mean_pwr, double factor)
{
    // A signal without power stays as it is; this return also skips the halving of the first bin.
    if (mean_pwr == 0.0)
        return;
    double ratio = 375000.0 * factor / mean_pwr;
    for (int j = 0; j < num; ++j)
        pwr_spec[j] *= ratio;
    if (num > 0)
        pwr_spec[0] *= 0.5;
}

int check_frame(double pwr1, double pwr2, double XTHRESH, double YTHRESH)
{
    return pwr1 > XTHRESH && pwr2 > YTHRESH;
}

void bk_frq(int num, const double *freqs, const double *pwr_spec, double *bk_spec)
{
    for (int i = 0; i < NBANDS; ++i)
        bk_spec[i] = 0.0;
    // A rising grid stays in a band for many bins: the band of the last bin
    // is tried first. Each bin is added to its band in order.
    int b = -1;
    for (int j = 0; j < num; ++j) {
        double f = freqs[j];
        if (b < 0 || !(BARK[b] <= f && f < BARK[b + 1]))
            b = band_of(f);
        if (b >= 0)
            bk_spec[b] += pwr_spec[j];
    }
}

// Convolves the band powers with the spreading function. With 18 bands, i - j runs from -17 to 17,
// exactly the range that S covers.
void spread(const double *bk_spec, double *spread_spec)
{
    qrv_assert(S != nullptr, "spread: init_spread_func not called");
    for (int i = 0; i < NBANDS; ++i) {
        double sum = 0.0;
        for (int j = 0; j < NBANDS; ++j)
            sum += S[i - j] * bk_spec[j];
        spread_spec[i] = sum;
    }
}

// Finds the first row whose level exceeds T and interpolates linearly from the row above it. For i
// = 0 and T = 40.5, rows 3 and 4 hold 36 and 45, giving 30 + 10 * 4.5 / 9 = 35 phon. Levels off
// the table are held at 0 or 120 phon; zero power gives minus infinity and so 0 phon.
void dbtophon(const double *spread_spec, double *phon_spec)
{
    for (int i = 0; i < NLOUD; ++i) {
        double T = 10.0 * std::log10(spread_spec[i + 3]);
        int j = 0;
        while (j < 13 && !(T < eqlcon[j][i]))
            ++j;
        if (j == 0)
            phon_spec[i] = phons[0];
        else if (j == 13)
            phon_spec[i] = phons[12];
        else
            phon_spec[i] = phons[j - 1] + (phons[j] - phons[j - 1]) * (T - eqlcon[j - 1][i]) /
                                              (eqlcon[j][i] - eqlcon[j - 1][i]);
    }
}

// The two branches meet at 40 phon, which is 1 sone; above it 10 phon double the loudness, so 50
// phon is 2 sones. Input must not be negative, as a fractional power would then give NaN; dbtophon
// keeps to 0 and above.
void phontoson(const double *phon_spec, double *sone_spec)
{
    for (int i = 0; i < NLOUD; ++i) {
        double P = phon_spec[i];
        sone_spec[i] = P >= 40.0 ? std::pow(2.0, (P - 40.0) * 0.1) : std::pow(P / 40.0, 2.642);
    }
}

double measure(const double *orig, const double *dist, const double *noise)
{
    double sum = 0.0;
    for (int i = 0; i < NLOUD; ++i) {
        // A difference counts only by what exceeds the noise loudness: 5 against 3 sones with
        // noise 0.5 adds 1.5, with noise 2.5 nothing.
        double t = std::fabs(orig[i] - dist[i]) - noise[i];
        if (t > 0)
            sum += t;
    }
    return sum;
}

// Compares the geometric with the arithmetic mean in dB, scaled so that a flat spectrum gives 0
// and -30 dB gives 0.5. From -60 dB down the result is held at 1, which is also where a single
// zero bin among positive ones leads.
double sfm(int num, const double *pwr_spec)
{
    double sum = 0.0, log_sum = 0.0;
    for (int j = 0; j < num; ++j)
        sum += pwr_spec[j];
    for (int j = 0; j < num; ++j)
        log_sum += std::log(pwr_spec[j]);
    double a = sum / num;
    double g = std::exp(log_sum / num);
    double alpha = 10.0 * std::log10(g / a) / -60.0;
    if (alpha > 1.0)
        alpha = 1.0;
    return alpha;
}

void thresh2(double alpha, const double *spread_spec, double *noise_thr)
{
    qrv_assert(ABS_TH != nullptr, "thresh2: init_thresh not called");
    for (int i = 0; i < NBANDS; ++i) {
        // The masking offset moves with alpha from 5.5 dB in every band to 15.5 dB in band 0 and
        // 32.5 dB in band 17.
        double O = alpha * (14.5 + i + 1) + (1.0 - alpha) * 5.5;
        double t = 10.0 * std::log10(spread_spec[i]) - O;
        if (t < ABS_TH[i])
            t = ABS_TH[i];
        // Back to power, because dbtophon takes the logarithm itself.
        noise_thr[i] = std::pow(10.0, t / 10.0);
    }
}
