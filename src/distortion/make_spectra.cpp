// make_spectra: writes example inputs for modbarkdiff and barkdiff, a
// reference and a distorted copy of two seconds of a synthetic voiced
// sound: ref.spec and test.spec on a uniform grid (SYM_EDGE) and
// ref_arb.spec and test_arb.spec with listed frequencies (ARB_FIXED).
#include "zuna/fea.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/host.h"
#include "zuna/types.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

int debug_level = 0;

namespace {

constexpr int Bins = 257;          // 0 to 4000 Hz at 15.625 Hz
constexpr double Rate = 8000.0;    // sampling rate of the signal analysed
constexpr double Spacing = Rate / (2 * (Bins - 1));
constexpr int Frames = 200;        // 10 ms apart
constexpr double FrameRate = 100.0;

// Power of a vowel-like spectrum at f Hz in frame t: harmonics of a slowly
// moving pitch under three formants, over a low noise floor; every 50th
// frame is nearly silent.
double voiced(double f, int t)
{
    double f0 = 120 + 30 * std::sin(2 * std::numbers::pi * t / 100.0);
    double formants[3][2] = {{500 + 200 * std::sin(2 * std::numbers::pi * t / 80.0), 80},
                             {1500, 120},
                             {2500, 160}};
    double envelope = 0;
    for (auto &fm : formants)
        envelope += 1.0 / (1.0 + std::pow((f - fm[0]) / fm[1], 2));
    double harmonic = std::fmod(f, f0);
    harmonic = std::min(harmonic, f0 - harmonic);
    double line = std::exp(-0.5 * std::pow(harmonic / 25.0, 2));
    double gain = t % 50 == 49 ? 1e-6 : 1.0;
    return gain * (1e3 * envelope * line + 1e-2);
}

// A small deterministic noise source, so that every run writes the same files.
double noise(unsigned &state)
{
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
}

struct Pair {
    const char *ref, *test;
    int freq_format;
};

bool write_pair(const std::string &dir, const Pair &p)
{
    std::vector<float> freqs(Bins - 1);
    for (int k = 0; k < Bins - 1; ++k)
        freqs[static_cast<size_t>(k)] = static_cast<float>((k + 1) * Spacing);
    int n = p.freq_format == SPFMT_SYM_EDGE ? Bins : Bins - 1;
    for (int which = 0; which < 2; ++which) {
        std::string path = dir + "/" + (which == 0 ? p.ref : p.test);
        header *hd = new_header(FT_FEA);
        init_feaspec_hd(hd, 1, p.freq_format, SPTYP_PWR, 1, n, SPFRM_FIXED, freqs.data(), Rate,
                        80, FLOAT);
        *add_genhd_d("record_freq", nullptr, 1, hd) = FrameRate;
        *add_genhd_d("src_sf", nullptr, 1, hd) = Rate;
        hd->common.tag = 1;
        add_comment(hd, "example spectra made by make_spectra\n");
        FILE *fp = std::fopen(path.c_str(), "wb");
        if (!fp) {
            std::fprintf(stderr, "make_spectra: can't write %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
        write_header(hd, fp);
        feaspec *rec = allo_feaspec_rec(hd, FLOAT);
        unsigned state = 12345;
        for (int t = 0; t < Frames; ++t) {
            double total = 0;
            for (int k = 0; k < n; ++k) {
                double f = p.freq_format == SPFMT_SYM_EDGE ? k * Spacing : freqs[k];
                double v = voiced(f, t);
                // The test signal: tilted, with noise about 7 dB below the peaks.
                if (which == 1)
                    v = v * std::pow(1 - 0.8 * f / 4000, 2) + 200 * noise(state);
                rec->re_spec_val[k] = static_cast<float>(v);
                total += v * Spacing;
            }
            *rec->tot_power = static_cast<float>(total);
            *rec->tag = 1 + 80 * t;
            put_feaspec_rec(rec, hd, fp);
        }
        free_feaspec_rec(rec, hd);
        free_header(hd);
        if (std::fclose(fp) != 0) {
            std::fprintf(stderr, "make_spectra: can't write %s\n", path.c_str());
            return false;
        }
        std::printf("%s\n", path.c_str());
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "Usage: make_spectra [directory]\n");
        return 1;
    }
    std::string dir = argc == 2 ? argv[1] : ".";
    bool ok = write_pair(dir, {"ref.spec", "test.spec", SPFMT_SYM_EDGE}) &&
              write_pair(dir, {"ref_arb.spec", "test_arb.spec", SPFMT_ARB_FIXED});
    return ok ? 0 : 1;
}
