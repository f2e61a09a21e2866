// modbarkdiff: modified Bark spectral distortion between a reference and a
// test FEA_SPEC file, frame by frame, in two passes: the first finds each
// input's mean and largest frame power, the second runs the auditory model.
#include "distortion/driver.h"
#include "distortion/mbsd_model.h"

#include "base/checked.h"
#include "zuna/fea.h"
#include "zuna/feaspec.h"
#include "zuna/files.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/host.h"
#include "zuna/types.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Levels add up: above 0 come summaries and pass notices, above 1 the model's tables, above 2 a
// few lines per record, above 3 whole arrays.
int debug_level = 0;

namespace {

const program_spec Modbarkdiff = {
    "modbarkdiff",
    "ap:r:x:AP:",
    "modbarkdiff [-a] ] [-{pr} range1 [-{pr} range2]] [-x debug_level] [-A]\n"
    "\t[-P paramFile] inFile1.spec inFile2.spec [outFile.fea]",
    "1.1",
    "9/10/98",
    MBSD,
    "MBSD",
};

const char *const noyes[] = {"NO", "YES", nullptr};

// Static, so that everything the run made stays reachable to its end.
distortion_driver drv;

double sf1, sf2;
// Views into the input records, not owned here; reread points them at the new records before the
// second pass.
float *inbufim1, *inbufim2;
double delta_f;
int num_freqs;
double fmax;
FILE *tmpfile1, *tmpfile2;
header *tmphd1, *tmphd2;
// The unit depends on the pass: power times bin spacing in the first, a plain sum over normalised
// bins in the second.
double tot_pwr1, tot_pwr2;
// During the first pass the means hold running sums; between_passes divides them by the number of
// pairs.
double max_xpower, max_ypower, mean_xpower, mean_ypower;
double XTHRESHOLD, YTHRESHOLD;
// Working spectra of the current frame, num_freqs long. The second pass normalises them in place,
// so to_power has to refill them for each record.
double *PSX, *PSY;
// X arrays belong to the reference and Y arrays to the test signal. Those of 18 cover the critical
// bands, those of 15 the loudness bands, where element i stands for band i + 3.
double BX[18], BY[18], CX[18], CY[18], CNMT[18];
double PX[15], PY[15], PN[15];
double SX[15], SY[15], SN[15];
double alpha;
int included;
double frame_distortion;
double sum_distortion;
// Counts the frames that passed check_frame, not the frames read; it is the divisor of the printed
// average.
long num_proc;
// Points into the output record; stays null with -a, when no record is written.
int16_t *outflag;

void print_summary(distortion_driver &d, int which)
{
    header *hd = which == 1 ? d.inhd1 : d.inhd2;
    int spec_type = which == 1 ? d.spec_type1 : d.spec_type2;
    std::fprintf(stderr,
                 "%s: in %s---\n\tspec_type = \"%s\", contin = %d, src_sf = %g,\n"
                 "\tsf = %g, num_freqs = %ld, record_freq = %g,\n\tfile is%stagged\n",
                 ProgName, which == 1 ? d.inname1 : d.inname2,
                 idx_ok(spec_type, sptyp_names) ? sptyp_names[spec_type] : "bad value",
                 which == 1 ? d.contin1 : d.contin2, which == 1 ? d.src_sf1 : d.src_sf2,
                 which == 1 ? sf1 : sf2,
                 static_cast<long>(which == 1 ? d.num_freqs1 : d.num_freqs2),
                 which == 1 ? d.record_freq1 : d.record_freq2, hd->common.tag ? " " : " not ");
}

double read_sf(distortion_driver &d, int which)
{
    // The default of 0 sends a missing item down the same path as a value that is not positive.
    // The negated test catches NaN too.
    double sf = get_genhd_val("sf", which == 1 ? d.inhd1 : d.inhd2, 0.0);
    if (!(sf > 0))
        fatal(which == 1 ? "sf missing or not positive in first input file"
                         : "sf missing or not positive in second input file");
    return sf;
}

// The uniform grid from 0 Hz to about 4000 Hz at input 1's spacing.
void settle_grid(distortion_driver &d)
{
    // A SYM_EDGE spectrum runs from 0 to sf / 2 with both ends included, so 257 bins at sf 8000
    // are 8000 / 512 = 15.625 Hz apart. A one-bin spectrum gives an infinite spacing, which the
    // next test rejects.
    delta_f = sf1 / (2.0 * (d.num_freqs1 - 1));
    if (!(delta_f < 100.0))
        fatal("frequency spacing not small enough");
    double delta_f2 = sf2 / (2.0 * (d.num_freqs2 - 1));
    // The spacings may differ by one part in ten thousand, since a single grid serves both inputs;
    // 15.625 Hz accepts about 15.6234 to 15.6266 Hz.
    if (!(0.9999 * delta_f < delta_f2 && delta_f2 < 1.0001 * delta_f))
        fatal("inconsistent frequency spacing in the two input files");
    // std::round takes halves away from zero; saturated for tiny spacings.
    num_freqs = zq::saturate_i32(std::round(4000.0 / delta_f));
    // One more bin for 0 Hz: at 15.625 Hz, 4000 / 15.625 = 256 becomes 257 bins and fmax is 256 *
    // 15.625 = 4000. The test keeps a saturated count from overflowing.
    if (num_freqs < INT32_MAX)
        ++num_freqs;
    fmax = (num_freqs - 1) * delta_f;
    // An input that ends below the grid's top shortens the grid to its own bins, the last of which
    // lies at sf / 2. The second test compares with the count already reduced, so the shorter
    // input decides.
    if (d.num_freqs1 < num_freqs) {
        num_freqs = d.num_freqs1;
        fmax = sf1 / 2;
    }
    if (d.num_freqs2 < num_freqs) {
        num_freqs = d.num_freqs2;
        fmax = sf2 / 2;
    }
}

void check_headers(distortion_driver &d)
{
    d.freq_format1 = coded_item(d, "freq_format", 1);
    if (d.freq_format1 != SPFMT_SYM_EDGE)
        fatal("freq_format in first input file is not SYM_EDGE");
    d.freq_format2 = coded_item(d, "freq_format", 2);
    if (d.freq_format2 != SPFMT_SYM_EDGE)
        fatal("freq_format in second input file is not SYM_EDGE");
    d.spec_type1 = coded_item(d, "spec_type", 1);
    d.spec_type2 = coded_item(d, "spec_type", 2);
    check_contin(d);
    read_src_sf(d, 1);
    read_src_sf(d, 2);
    sf1 = read_sf(d, 1);
    sf2 = read_sf(d, 2);
    read_num_freqs(d, 1);
    read_num_freqs(d, 2);
    // Needs sf and num_freqs of both inputs, so it has to follow the four reads above.
    settle_grid(d);
    read_record_freq(d, 1);
    read_record_freq(d, 2);
    if (debug_level > 0) {
        print_summary(d, 1);
        print_summary(d, 2);
        std::fprintf(stderr, "%s: num_freqs = %d\n", ProgName, num_freqs);
    }
}

void output_defs(distortion_driver &d)
{
    add_fea_fld("MBSD", 1, 0, nullptr, FLOAT, nullptr, d.outhd);
    // The header takes over the code names.
    auto **codes = static_cast<char **>(std::calloc(3, sizeof(char *)));
    if (!codes)
        alloc_failure("output field codes");
    codes[0] = savestring(noyes[0]);
    codes[1] = savestring(noyes[1]);
    add_fea_fld("MBSD_included", 1, 0, nullptr, CODED, codes, d.outhd);
}

void allocate(distortion_driver &d)
{
    inbufim1 = d.inrec1->im_spec_val;
    inbufim2 = d.inrec2->im_spec_val;
    if (!d.a_specified)
        outflag = static_cast<int16_t *>(get_fea_ptr(d.outrec, "MBSD_included", d.outhd));
    // The shared grid's length is enough, because to_power converts no bins beyond num_freqs.
    PSX = static_cast<double *>(zq::checked_malloc(static_cast<size_t>(num_freqs), sizeof(double)));
    if (!PSX)
        alloc_failure("first power spectrum");
    PSY = static_cast<double *>(zq::checked_malloc(static_cast<size_t>(num_freqs), sizeof(double)));
    if (!PSY)
        alloc_failure("second power spectrum");
}

// A piped input is copied to a temporary file as it is read, for the second pass.
void copy_pipes(distortion_driver &d)
{
    // Seeking by 0 from the current position moves nothing but fails on a pipe, which makes it a
    // test for whether the input can be rewound. This has to happen before first_pass consumes
    // records that a pipe can't deliver again.
    if (lseek(fileno(d.infile1), 0, SEEK_CUR) < 0) {
        if (debug_level > 0)
            std::fprintf(stderr, "%s: first input is a pipe; making temp file\n", ProgName);
        tmpfile1 = zuna::tmpfile();
        tmphd1 = copy_header(d.inhd1);
        write_header(tmphd1, tmpfile1);
    }
    if (lseek(fileno(d.infile2), 0, SEEK_CUR) < 0) {
        if (debug_level > 0)
            std::fprintf(stderr, "%s: second input is a pipe; making temp file\n", ProgName);
        tmpfile2 = zuna::tmpfile();
        tmphd2 = copy_header(d.inhd2);
        write_header(tmphd2, tmpfile2);
    }
}

void print_inputs(long recnum, const char *text)
{
    print_farray(1, recnum, text, num_freqs, drv.inbuf1);
    print_farray(2, recnum, text, num_freqs, drv.inbuf2);
}

void print_power(long recnum, const char *text)
{
    print_darray(1, recnum, text, num_freqs, PSX);
    print_darray(2, recnum, text, num_freqs, PSY);
}

void to_power()
{
    // Both inputs are converted by their own spec_type, so a dB file can be compared with a power
    // file.
    spec_to_pwr(num_freqs, drv.inbuf1, inbufim1, drv.spec_type1, PSX);
    spec_to_pwr(num_freqs, drv.inbuf2, inbufim2, drv.spec_type2, PSY);
}

// Returns the number of pairs read and leaves the largest frame powers and the sums of frame
// powers in the globals. These must be known for the whole range before a single frame can be
// normalised, hence the separate pass.
int64_t first_pass(distortion_driver &d)
{
    if (debug_level > 0)
        std::fprintf(stderr, "%s: reading data---first pass\n", ProgName);
    max_xpower = max_ypower = mean_xpower = mean_ypower = 0;
    int64_t n = 0;
    for (; read_pair(d, n); ++n) {
        long rec = static_cast<long>(n + 1);
        if (debug_level > 2)
            std::fprintf(stderr, "%s: read record %ld\n", ProgName, rec);
        if (tmpfile1) {
            if (debug_level > 2)
                std::fprintf(stderr, "%s: writing record to temp file 1\n", ProgName);
            // The record goes out as it was read, before conversion to power, so the second pass
            // can treat the copy like the original input.
            put_fea_rec(d.inrec1->fea_rec, tmphd1, tmpfile1);
        }
        if (tmpfile2) {
            if (debug_level > 2)
                std::fprintf(stderr, "%s: writing record to temp file 2\n", ProgName);
            put_fea_rec(d.inrec2->fea_rec, tmphd2, tmpfile2);
        }
        if (debug_level > 3)
            print_inputs(rec, "input data");
        to_power();
        if (debug_level > 3)
            print_power(rec, "input data (PWR)");
        tot_pwr1 = frame_pwr(num_freqs, PSX, delta_f);
        tot_pwr2 = frame_pwr(num_freqs, PSY, delta_f);
        if (debug_level > 2)
            std::fprintf(stderr, "%s: tot_pwr = {%g, %g}\n", ProgName, tot_pwr1, tot_pwr2);
        mean_xpower += tot_pwr1;
        mean_ypower += tot_pwr2;
        if (max_xpower < tot_pwr1)
            max_xpower = tot_pwr1;
        if (max_ypower < tot_pwr2)
            max_ypower = tot_pwr2;
    }
    return n;
}

// The header of one input read again from its rewound stream, with a new
// record view over it.
void reread(distortion_driver &d, int which)
{
    // References, so that the assignments below change the driver's own stream, header and record.
    FILE *&fp = which == 1 ? d.infile1 : d.infile2;
    FILE *tmp = which == 1 ? tmpfile1 : tmpfile2;
    header *&hd = which == 1 ? d.inhd1 : d.inhd2;
    feaspec *&rec = which == 1 ? d.inrec1 : d.inrec2;
    if (tmp) {
        // The drained pipe is closed and its copy takes over as the input stream, to be rewound
        // like an ordinary file.
        std::fclose(fp);
        fp = tmp;
    }
    std::rewind(fp);
    header *again = read_header(fp);
    if (!again)
        fatal(which == 1 ? "can't reread header of first input file"
                         : "can't reread header of second input file");
    // Without -a the old header stays a source of the output header.
    free_feaspec_rec(rec, hd);
    if (!d.outhd)
        free_header(hd);
    hd = again;
    // The buffers below pointed into the record just freed, so they must be taken afresh from the
    // new one; otherwise to_power would read released memory.
    rec = allo_feaspec_rec(hd, FLOAT);
    (which == 1 ? d.inbuf1 : d.inbuf2) = rec->re_spec_val;
    (which == 1 ? d.intag1 : d.intag2) = rec->tag;
    (which == 1 ? inbufim1 : inbufim2) = rec->im_spec_val;
    // A file is again at its first record and must skip to the start of the range: startrec 5
    // skips 4 records. A temporary copy holds just the pairs read in the first pass and so begins
    // there already.
    if (!tmp)
        fea_skiprec(fp, (which == 1 ? d.startrec1 : d.startrec2) - 1, hd);
}

void between_passes(distortion_driver &d, int64_t n)
{
    // With no pairs the sums stay 0 rather than becoming 0 / 0.
    if (n > 0) {
        mean_xpower /= static_cast<double>(n);
        mean_ypower /= static_cast<double>(n);
    }
    if (debug_level > 0)
        std::fprintf(stderr,
                     "%s: end of first pass; read %ld records\n\tmean_xpower = %g, mean_ypower = "
                     "%g\n\tmax_xpower = %g, max_ypower = %g\n",
                     ProgName, static_cast<long>(n), mean_xpower, mean_ypower, max_xpower,
                     max_ypower);
    // The second pass then reads exactly as many pairs as the first, even where the range was
    // open-ended.
    d.nan = n;
    // The factors 320 and 375000 / mean match what normalize does to a frame, so the thresholds
    // lie on the scale of the normalised powers: 15 dB below the loudest reference frame and 35 dB
    // below the loudest test frame. An input without power gives 0 times infinity, a NaN, and
    // check_frame then excludes its frames.
    XTHRESHOLD = std::pow(10.0, -1.5) * (320 * max_xpower) * (375000 / mean_xpower);
    YTHRESHOLD = std::pow(10.0, -3.5) * (320 * max_ypower) * (375000 / mean_ypower);
    if (debug_level > 0)
        std::fprintf(stderr, "%s: XTHRESHOLD = %g, YTHRESHOLD = %g\n", ProgName, XTHRESHOLD,
                     YTHRESHOLD);
    FREQ = init_freqs(num_freqs, fmax);
    S = init_spread_func();
    ABS_TH = init_thresh(num_freqs - 1, FREQ);
    if (debug_level > 1) {
        print_darray(0, 0, "freqs", num_freqs, FREQ);
        // S points at the centre, so the table's 35 values start at S - 17.
        print_darray(0, 0, "spread function", 35, S - 17);
        print_darray(0, 0, "absolute hearing thresh", 18, ABS_TH);
    }
    reread(d, 1);
    reread(d, 2);
    sum_distortion = 0;
    num_proc = 0;
    if (debug_level > 0)
        std::fprintf(stderr, "%s: reading data---second pass\n", ProgName);
}

void print_pair(long rec, const char *text, int count, const double *x, const double *y)
{
    print_darray(1, rec, text, count, x);
    print_darray(2, rec, text, count, y);
}

void second_pass(distortion_driver &d)
{
    for (int64_t n = 0; n < d.nan; ++n) {
        long rec = static_cast<long>(n + 1);
        // The first pass has already read this many pairs, so an end of file here means that the
        // input changed or can't be read, and is fatal.
        if (get_feaspec_rec(d.inrec1, d.inhd1, d.infile1) == EOF)
            fatal("premature end of file in rereading first input file");
        if (get_feaspec_rec(d.inrec2, d.inhd2, d.infile2) == EOF)
            fatal("premature end of file in rereading second input file");
        if (debug_level > 2)
            std::fprintf(stderr, "%s: read record %ld\n", ProgName, rec);
        if (debug_level > 3)
            print_inputs(rec, "input data");
        to_power();
        if (debug_level > 3)
            print_power(rec, "input data (PWR)");
        // Frame powers include delta_f, so putting it in the factor cancels the spacing: a frame
        // of mean power comes to a bin sum of about 375000 * 320 = 1.2e8 on whatever grid. Scaling
        // by the mean over the run, not by the frame's own power, keeps level differences between
        // frames.
        normalize(num_freqs, PSX, mean_xpower, 320 * delta_f);
        normalize(num_freqs, PSY, mean_ypower, 320 * delta_f);
        if (debug_level > 3)
            print_power(rec, "normalized power spectrum");
        // Spacing 1.0, because delta_f already went into the normalisation; this is the scale of
        // the two thresholds.
        tot_pwr1 = frame_pwr(num_freqs, PSX, 1.0);
        tot_pwr2 = frame_pwr(num_freqs, PSY, 1.0);
        included = check_frame(tot_pwr1, tot_pwr2, XTHRESHOLD, YTHRESHOLD);
        if (debug_level > 2)
            std::fprintf(stderr,
                         "%s: tot_pwr = {%g, %g}\n\tframe%sincluded in overall distortion\n",
                         ProgName, tot_pwr1, tot_pwr2, included ? " " : " NOT ");
        bk_frq(num_freqs, FREQ, PSX, BX);
        bk_frq(num_freqs, FREQ, PSY, BY);
        if (debug_level > 3)
            print_pair(rec, "critical-band spectrum", 18, BX, BY);
        spread(BX, CX);
        spread(BY, CY);
        if (debug_level > 3)
            print_pair(rec, "spread critical-band spectrum", 18, CX, CY);
        dbtophon(CX, PX);
        dbtophon(CY, PY);
        if (debug_level > 3)
            print_pair(rec, "spread spectrum (phon)", 15, PX, PY);
        // Flatness and the masking threshold come from the reference alone, as its sound is what
        // hides the distortion.
        alpha = sfm(num_freqs, PSX);
        if (debug_level > 2)
            std::fprintf(stderr, "%s: spectral flatness %g\n", ProgName, alpha);
        thresh2(alpha, CX, CNMT);
        if (debug_level > 3)
            print_darray(0, rec, "noise masking threshold", 18, CNMT);
        // The threshold passes through the same phon and sone steps as the signals, so that
        // measure can subtract it from a loudness difference.
        dbtophon(CNMT, PN);
        if (debug_level > 3)
            print_darray(0, rec, "noise masking threshold (phon)", 15, PN);
        phontoson(PX, SX);
        phontoson(PY, SY);
        phontoson(PN, SN);
        if (debug_level > 3) {
            print_pair(rec, "spread spectrum (sone)", 15, SX, SY);
            print_darray(0, 0, "noise spectrum (sone)", 15, SN);
        }
        frame_distortion = measure(SX, SY, SN);
        if (debug_level > 2)
            std::fprintf(stderr, "%s: frame %ld distortion %g\n", ProgName, rec, frame_distortion);
        // A frame that fails the power test is left out of the average, yet its distortion is
        // still written below, with the flag set to 0.
        if (included) {
            ++num_proc;
            sum_distortion += frame_distortion;
        }
        if (!d.a_specified) {
            *d.outdata = static_cast<float>(frame_distortion);
            *outflag = static_cast<int16_t>(included);
            // Both output fields have to be filled first, since they are part of the record
            // written here.
            write_output_record(d, n);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The option step can be null because the letters in Modbarkdiff.options are those the
    // skeleton handles itself.
    program_steps steps{nullptr, check_headers, nullptr, nullptr, output_defs, allocate};
    distortion_startup(drv, Modbarkdiff, steps, argc, argv);
    copy_pipes(drv);
    int64_t n = first_pass(drv);
    // Has to stand between the passes: it turns the sums into means, sets the thresholds, builds
    // the model's tables and rewinds both inputs.
    between_passes(drv, n);
    second_pass(drv);
    if (debug_level > 0)
        std::fprintf(stderr, "%s: sum of %ld distortions out of %ld processed is %g.\n", ProgName,
                     num_proc, static_cast<long>(drv.nan), sum_distortion);
    // The average covers the included frames and is printed as 0 when there were none. Without -a
    // or -A nothing goes to standard output here.
    if (drv.a_specified || drv.A_specified)
        std::printf("%g\n", num_proc ? sum_distortion / static_cast<double>(num_proc) : 0.0);
    return 0;
}
