// barkdiff: Bark spectral distortion between a reference and a test FEA_SPEC
// file whose frequencies are listed in their headers: levels in dB,
// perceptually weighted, as loudness in sone; per frame the summed squared
// loudness difference, on average normalised by the reference's loudness.
#include "distortion/driver.h"

#include "base/checked.h"
#include "distortion/fastmath.h"
#include "distortion/params.h"
#include "zuna/fea.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "zuna/types.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

// The driver sets this from -x. Above 0 the run reports its settings, above 1 the frequency and
// weight lists, above 2 each record, and above 3 the values as they are converted.
int debug_level = 0;

namespace {

// The driver looks up the output value under this name, so it must stay equal to the field name
// that output_defs adds.
const char outfld[] = "BSD";

// A colon in the option string marks a letter that takes an argument. The driver handles a, p, r,
// x, A and P itself; e and m reach option().
const program_spec Barkdiff = {
    "barkdiff",
    "ae:m:p:r:x:AP:",
    "barkdiff [-a] [-e threshold] [-m distortionType]\n"
    "\t[-{pr} range1 [-{pr} range2]] [-x debug_level] [-A] [-P paramFile]\n"
    "\tinFile1.spec inFile2.spec [outFile.fea]",
    "1.2",
    "9/2/98",
    BSD,
    outfld,
};

// Static, so that everything the run made stays reachable to its end.
distortion_driver drv;

int distortion_type = BSD;
char *m_arg, *distypesym;
char *e_arg;
double threshold;
// Set only when threshold is above 0, and then both files are known to define tot_power.
int check_thresh;
int tot_power_defined1, tot_power_defined2;
// These point into the input records and are set once, only when check_thresh is on. process
// relies on read_pair refreshing the values behind them.
float *tot_power1, *tot_power2;
int frame_meth1, frame_meth2;
float *freqs1, *freqs2;
int nfreqs1, nfreqs2;  // element counts of the "freqs" items
// Set by agree_on_frequencies. It exceeds neither file's num_freqs nor either "freqs" count, so it
// can bound the loops over both buffers and both lists.
int num_freqs;
// log_wts is p_wts in dB: to_sones adds log_wts to the levels, while p_wts goes into the output
// header.
float *p_wts, *log_wts;
double frame_distortion, sum_distortion, norm;
double *work_in, *work_out;  // for the array exponential

// Only the argument pointers are kept here. The settle functions interpret them later, once the
// parameter file has been read, so that an option can take precedence over a parameter.
void option(distortion_driver &d, int letter, const char *arg)
{
    if (letter == 'e')
        e_arg = const_cast<char *>(arg);
    else if (letter == 'm')
        m_arg = const_cast<char *>(arg);
    else {
        std::fprintf(stderr, "Usage: %s\n", d.prog->usage);
        std::exit(1);
    }
}

// to_sones converts PWR and takes everything else as dB already, so any other type has to be
// refused here.
int spec_type_of(distortion_driver &d, int which)
{
    int t = coded_item(d, "spec_type", which);
    if (t != SPTYP_PWR && t != SPTYP_DB)
        fatal(which == 1 ? "spec_type in first input file is not DB or PWR"
                         : "spec_type in second input file is not DB or PWR");
    return t;
}

// The FLOAT test is what makes the cast valid. The count is the item's own size, which may differ
// from the num_freqs item, so users of the list must respect both.
float *freqs_of(header *hd, int *count, const char *fail)
{
    if (genhd_type("freqs", count, hd) != FLOAT)
        fatal(fail);
    return static_cast<float *>(get_genhd("freqs", hd));
}

// Codes come straight from the file headers, so idx_ok checks each one before it indexes a name
// table; a code outside the table prints as "bad value".
void print_summary(distortion_driver &d, int which)
{
    header *hd = which == 1 ? d.inhd1 : d.inhd2;
    int spec_type = which == 1 ? d.spec_type1 : d.spec_type2;
    int meth = which == 1 ? frame_meth1 : frame_meth2;
    int nf = which == 1 ? d.num_freqs1 : d.num_freqs2;
    std::fprintf(stderr,
                 "%s: in %s---\n\tspec_type = \"%s\", tot_power is%sdefined, contin = %d,\n"
                 "\tnum_freqs = %ld, frame_meth = %d (%s), record_freq = %g,\n"
                 "\tfile is%stagged, src_sf = %g\n",
                 ProgName, which == 1 ? d.inname1 : d.inname2,
                 idx_ok(spec_type, sptyp_names) ? sptyp_names[spec_type] : "bad value",
                 (which == 1 ? tot_power_defined1 : tot_power_defined2) ? " " : " not ",
                 which == 1 ? d.contin1 : d.contin2, static_cast<long>(nf), meth,
                 idx_ok(meth, spfrm_names) ? spfrm_names[meth] : "bad value",
                 which == 1 ? d.record_freq1 : d.record_freq2, hd->common.tag ? " " : " not ",
                 which == 1 ? d.src_sf1 : d.src_sf2);
    if (debug_level > 1) {
        const float *f = which == 1 ? freqs1 : freqs2;
        int count = which == 1 ? nfreqs1 : nfreqs2;
        std::fprintf(stderr, "\tfreqs = {");
        // Bounded by the item's size too, because the header's num_freqs may be larger than the
        // list.
        for (int i = 0; i < nf && i < count; ++i) {
            if (i % 5 == 0)
                std::fprintf(stderr, "\n\t [%2ld] ", static_cast<long>(i));
            std::fprintf(stderr, " %11.6g", static_cast<double>(f[i]));
        }
        std::fprintf(stderr, "}\n");
    }
}

// The driver calls this right after opening the inputs and then compares their record_freq and
// src_sf, so both must be read here. Parameter symbols are not loaded yet at this point.
void check_headers(distortion_driver &d)
{
    d.freq_format1 = coded_item(d, "freq_format", 1);
    if (d.freq_format1 != SPFMT_ARB_FIXED)
        fatal("freq_format in first input file is not ARB_FIXED");
    d.freq_format2 = coded_item(d, "freq_format", 2);
    if (d.freq_format2 != SPFMT_ARB_FIXED)
        fatal("freq_format in second input file is not ARB_FIXED");
    d.spec_type1 = spec_type_of(d, 1);
    d.spec_type2 = spec_type_of(d, 2);
    tot_power_defined1 = get_fea_type("tot_power", d.inhd1) != UNDEF;
    tot_power_defined2 = get_fea_type("tot_power", d.inhd2) != UNDEF;
    check_contin(d);
    read_num_freqs(d, 1);
    read_num_freqs(d, 2);
    frame_meth1 = coded_item(d, "frame_meth", 1);
    frame_meth2 = coded_item(d, "frame_meth", 2);
    read_record_freq(d, 1);
    read_record_freq(d, 2);
    freqs1 = freqs_of(d.inhd1, &nfreqs1,
                      "header item \"freqs\" wrong type or missing in first input file");
    freqs2 = freqs_of(d.inhd2, &nfreqs2,
                      "header item \"freqs\" wrong type or missing in second input file");
    read_src_sf(d, 1);
    read_src_sf(d, 2);
    if (debug_level > 0) {
        print_summary(d, 1);
        print_summary(d, 2);
    }
}

// The leading frequencies below 4000 Hz on which both inputs agree within 1%.
void agree_on_frequencies(distortion_driver &d)
{
    // The first frequency at or above 4000 Hz in either list ends the comparison for both. With
    // 3920, 3980 in one file and 3930, 4010 in the other, only one frequency is used.
    int i = 0;
    while (i < d.num_freqs1 && i < d.num_freqs2 && i < nfreqs1 && i < nfreqs2 &&
           freqs1[i] < 4000 && freqs2[i] < 4000) {
        // For 1000 Hz in the first file, the second must lie strictly between 990 and 1010 Hz.
        if (!(0.99 * freqs1[i] < freqs2[i] && freqs2[i] < 1.01 * freqs1[i]))
            fatal("frequencies in the input file headers disagree");
        ++i;
    }
    num_freqs = i;
    if (debug_level > 0)
        std::fprintf(stderr, "%s: using %d frequencies\n", ProgName, num_freqs);
}

// At least one element is requested, since an allocation of zero bytes may return null and would
// look like a failure. The arrays stay in use until the program ends.
float *new_floats(int count, const char *what)
{
    auto *p = static_cast<float *>(
        zq::checked_malloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(float)));
    if (!p)
        alloc_failure(what);
    return p;
}

// The -m option wins over the "distortion_type" parameter, and BSD is the default. Any search
// result other than BSD ends the run, so the index into d_types below is valid.
void settle_measure()
{
    distortion_type = BSD;
    if (m_arg) {
        distortion_type = lin_search(d_types, m_arg);
    } else if (symtype("distortion_type") != ST_UNDEF) {
        distypesym = getsym_s("distortion_type");
        if (!distypesym)
            fatal("type of symbol \"distortion_type\" is not STRING");
        distortion_type = lin_search(d_types, distypesym);
    }
    if (distortion_type != BSD)
        fatal("distortion_type is not BSD");
    if (debug_level > 0)
        std::fprintf(stderr, "%s: distortion_type = \"%s\"\n", ProgName, d_types[distortion_type]);
}

// The -e option wins over the "threshold" parameter; with neither, the threshold is 0 and no frame
// is excluded.
void settle_threshold()
{
    check_thresh = 0;
    if (e_arg) {
        threshold = std::atof(e_arg);
    } else {
        switch (symtype("threshold")) {
        case ST_UNDEF: threshold = 0; break;
        case ST_FLOAT: threshold = getsym_d("threshold"); break;
        default: fatal("type of symbol \"threshold\" is not FLOAT");
        }
    }
    // NaN compares false with everything, so it needs its own test to be refused.
    if (threshold < 0 || std::isnan(threshold))
        fatal("threshold is negative");
    if (debug_level > 0)
        std::fprintf(stderr, "%s: threshold = %g\n", ProgName, threshold);
    // A threshold above 0 needs the total power of both inputs, since process reads both for each
    // frame it averages.
    if (threshold > 0) {
        if (!tot_power_defined1)
            fatal("non-zero threshold specified, but no tot_power field defined in first input "
                  "file");
        if (!tot_power_defined2)
            fatal("non-zero threshold specified, but no tot_power field defined in second input "
                  "file");
        check_thresh = 1;
    }
    if (debug_level > 0)
        std::fprintf(stderr, "%s: total power of input frames will%sbe compared with threshold\n",
                     ProgName, check_thresh ? " " : " not ");
}

// Needs num_freqs settled first. The weights come from the parameter array if there is one,
// otherwise from a formula over the first file's frequencies, and the same weights serve both
// inputs.
void settle_weights()
{
    if (symtype("perceptual_weights") != ST_UNDEF) {
        int size = symsize("perceptual_weights");
        // A longer array is accepted; only its first num_freqs values are read and used.
        if (symtype("perceptual_weights") != ST_FARRAY || size < num_freqs)
            fatal("parameter \"perceptual_weights\" is too short or not a FLOAT array");
        p_wts = new_floats(size, "p_wts");
        log_wts = new_floats(size, "log_wts");
        getsym_fa("perceptual_weights", p_wts, num_freqs);
        for (int i = 0; i < num_freqs; ++i) {
            // Written as a negated comparison so that NaN is refused as well; the logarithm below
            // needs a positive value.
            if (!(p_wts[i] > 0))
                fatal("non-positive value in perceptual_weights array");
            log_wts[i] = static_cast<float>(10 * std::log10(static_cast<double>(p_wts[i])));
        }
    } else {
        p_wts = new_floats(num_freqs, "p_wts");
        log_wts = new_floats(num_freqs, "log_wts");
        // |1 + a e^jw|^2 / |1 + b e^jw|^2 at w = pi f / 4000, 1 at 0 Hz.
        const double a = 2.6, b = 1.6;
        const double w0 = (1 + a) * (1 + a) / ((1 + b) * (1 + b));
        for (int i = 0; i < num_freqs; ++i) {
            // With x = 2 cos w, |1 + a e^jw|^2 equals (a + x) * a + 1. At 0 Hz x is 2, giving
            // 12.96 / 6.76, which is w0, so the weight is 1 or 0 dB. At 2000 Hz x is 0 and the
            // weight is about 1.137, or 0.56 dB.
            double x = 2 * std::cos(std::numbers::pi * freqs1[i] / 4000);
            p_wts[i] = static_cast<float>(((a + x) * a + 1) / ((b + x) * b + 1) / w0);
            log_wts[i] = static_cast<float>(10 * std::log10(static_cast<double>(p_wts[i])));
        }
    }
    if (debug_level > 1) {
        std::fprintf(stderr, "%s: log perceptual weighting factors (dB) ...", ProgName);
        for (int i = 0; i < num_freqs; ++i) {
            if (i % 5 == 0)
                std::fprintf(stderr, "\n [%2ld]\t", static_cast<long>(i));
            std::fprintf(stderr, " %13.6g", static_cast<double>(log_wts[i]));
        }
        std::fprintf(stderr, "\n");
    }
}

// Runs after the parameter file is read, which the symbol lookups in all three functions depend
// on.
void after_range(distortion_driver &)
{
    settle_measure();
    settle_threshold();
    settle_weights();
}

void output_defs(distortion_driver &d)
{
    // The item would have no elements, which a header cannot hold.
    if (num_freqs == 0)
        fatal("no frequencies below 4000 Hz to compare");
    *add_genhd_d("threshold", nullptr, 1, d.outhd) = threshold;
    add_genhd_f("perceptual_weights", p_wts, num_freqs, d.outhd);
    add_fea_fld("BSD", 1, 0, nullptr, FLOAT, nullptr, d.outhd);
}

double *new_doubles(int count)
{
    auto *p = static_cast<double *>(
        zq::checked_malloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(double)));
    if (!p)
        alloc_failure("working storage");
    return p;
}

// Runs after the driver has allocated the input records, because the total power pointers are
// taken from them.
void allocate(distortion_driver &d)
{
    work_in = new_doubles(num_freqs);
    work_out = new_doubles(num_freqs);
    if (check_thresh) {
        tot_power1 = d.inrec1->tot_power;
        tot_power2 = d.inrec2->tot_power;
    }
}

// One input's values from its spectrum type to loudness in sone.
void to_sones(float *v, int spec_type, int filenum, long rec)
{
    // Works in place on the record's own buffer, so the input values are gone afterwards; the next
    // read fills it again. A power of 10000 becomes 40 dB.
    if (spec_type == SPTYP_PWR)
        for (int i = 0; i < num_freqs; ++i)
            v[i] = static_cast<float>(10 * std::log10(static_cast<double>(v[i])));
    if (debug_level > 3)
        print_farray(filenum, rec, "input data (DB)", num_freqs, v);
    for (int i = 0; i < num_freqs; ++i)
        v[i] += log_wts[i];
    if (debug_level > 3)
        print_farray(filenum, rec, "input data (phones)", num_freqs, v);
    // Loudness doubles for every 10 phones above 40: the factor is ln 2 / 10, so the exponential
    // gives 2^((v - 40) / 10). 40 phones give 1 sone, 50 give 2 and 30 give 0.5.
    for (int i = 0; i < num_freqs; ++i)
        work_in[i] = (static_cast<double>(v[i]) - 40) * 0.06931471805599453;
    exp_array(num_freqs, work_in, work_out);
    for (int i = 0; i < num_freqs; ++i)
        v[i] = static_cast<float>(work_out[i]);
    if (debug_level > 3)
        print_farray(filenum, rec, "input data (sones)", num_freqs, v);
}

// Below the threshold, or not a number.
bool quiet(const float *tot_power) { return !(*tot_power >= threshold); }

// The sums are gathered only for -a or -A, the output records written only without -a. For
// reference loudnesses 2 and 4 against 1 and 4, the frame distortion is 1 and norm grows by 20;
// that frame alone would average 0.05.
void process(distortion_driver &d)
{
    bool averaging = d.a_specified || d.A_specified;
    sum_distortion = 0;
    norm = 0;
    if (debug_level > 0)
        std::fprintf(stderr, "%s: reading and processing data\n", ProgName);
    int64_t n = 0;
    for (; read_pair(d, n); ++n) {
        long rec = static_cast<long>(n + 1);
        if (debug_level > 2)
            std::fprintf(stderr, "%s: processing record %ld\n", ProgName, rec);
        if (debug_level > 3) {
            print_farray(1, rec, "input data", num_freqs, d.inbuf1);
            print_farray(2, rec, "input data", num_freqs, d.inbuf2);
        }
        to_sones(d.inbuf1, d.spec_type1, 1, rec);
        to_sones(d.inbuf2, d.spec_type2, 2, rec);
        frame_distortion = 0;
        for (int i = 0; i < num_freqs; ++i) {
            double diff = static_cast<double>(d.inbuf1[i]) - d.inbuf2[i];
            frame_distortion += diff * diff;
        }
        if (debug_level > 2)
            std::fprintf(stderr, "%s: frame %ld distortion = %g\n", ProgName, rec,
                         frame_distortion);
        if (averaging) {
            // One quiet input is enough to exclude the frame: with a threshold of 100, powers of
            // 150 and 90 leave it out. Its distortion is still written to the output file.
            if (check_thresh && (quiet(tot_power1) || quiet(tot_power2))) {
                if (debug_level > 2)
                    std::fprintf(stderr,
                                 "%s: excluding frame %ld distortion---power below threshold\n",
                                 ProgName, rec);
            } else {
                sum_distortion += frame_distortion;
            }
            // Only the reference, the first file, enters the norm, and it does so for excluded
            // frames too.
            for (int i = 0; i < num_freqs; ++i)
                norm += static_cast<double>(d.inbuf1[i]) * d.inbuf1[i];
            if (debug_level > 2)
                std::fprintf(stderr, "%s: frame %ld cumulative distortion = %g, norm factor %g\n",
                             ProgName, rec, sum_distortion, norm);
        }
        if (!d.a_specified) {
            *d.outdata = static_cast<float>(frame_distortion);
            write_output_record(d, n);
        }
    }
    if (debug_level > 0)
        std::fprintf(stderr, "%s: processed %ld frames\n", ProgName, static_cast<long>(n));
}

// sum / norm as IEEE division gives it, without dividing by zero.
double average()
{
    // A NaN norm also passes this test and makes the result NaN.
    if (norm != 0)
        return sum_distortion / norm;
    if (std::isnan(sum_distortion))
        return sum_distortion;
    // 0 / 0 gives the processor's NaN of an invalid operation, as 0 times
    // infinity does; formed at run time, not by the compiler.
    volatile double inf = std::numeric_limits<double>::infinity();
    if (sum_distortion == 0)
        return inf * 0.0;
    return sum_distortion > 0 ? inf : -inf;
}

} // namespace

int main(int argc, char **argv)
{
    // The driver calls these steps in its own fixed order during startup, so process can start
    // with records allocated and both files at their first wanted record.
    program_steps steps{option, check_headers, agree_on_frequencies, after_range, output_defs,
                        allocate};
    distortion_startup(drv, Barkdiff, steps, argc, argv);
    process(drv);
    if (drv.a_specified || drv.A_specified)
        std::printf("%g\n", average());
    return 0;
}
