// modbarkdiff and barkdiff run end to end on spectrum files made here.
#include "distortion/driver.h"
#include "distortion/params.h"
#include "run_support.h"
#include "spec_fixtures.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Compared with the whole of stderr, so each bracket, tab and newline counts; a change to a
// program's usage text has to be mirrored here character for character.
const char ModUsage[] =
    "Usage: modbarkdiff [-a] ] [-{pr} range1 [-{pr} range2]] [-x debug_level] [-A]\n"
    "\t[-P paramFile] inFile1.spec inFile2.spec [outFile.fea]\n";
const char BarkUsage[] = "Usage: barkdiff [-a] [-e threshold] [-m distortionType]\n"
                         "\t[-{pr} range1 [-{pr} range2]] [-x debug_level] [-A] [-P paramFile]\n"
                         "\tinFile1.spec inFile2.spec [outFile.fea]\n";

// A speech-like power spectrum on n bins of spacing df: harmonics under a
// falling envelope over a floor; `level` scales it.
std::vector<float> voiced(int n, double df, double f0, double level)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        double f = k * df;
        // Distance to the nearest harmonic, whichever side it lies on: with f0 = 110, f = 200
        // leaves 90 above 110 but is 20 below 220, so h becomes 20.
        double h = std::fmod(f, f0);
        h = std::min(h, f0 - h);
        // Two resonances, a full one at 600 Hz and one of 0.3 at 1800 Hz. Each term falls to half
        // its height 300 or 200 Hz away from its centre.
        double env = 1.0 / (1.0 + std::pow((f - 600) / 300, 2)) +
                     0.3 / (1.0 + std::pow((f - 1800) / 200, 2));
        // The + 1 is a floor that keeps each bin above zero for a positive level, which matters
        // because the model takes logarithms of single bins. As level multiplies the floor too, it
        // acts as a pure gain and leaves the spectral shape alone.
        v[static_cast<size_t>(k)] =
            static_cast<float>(level * (1e3 * env * std::exp(-0.5 * std::pow(h / 20, 2)) + 1));
    }
    return v;
}

// Takes its argument by value, so the caller's spectrum is untouched. The tilt grows linearly with
// the bin index: with tilt 0.5 and 257 bins, bin 0 is multiplied by factor alone and bin 256 by
// about 1.498 times factor.
std::vector<float> scaled(std::vector<float> v, double factor, double tilt = 0)
{
    for (size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<float>(v[k] * factor * (1 + tilt * static_cast<double>(k) / v.size()));
    return v;
}

// Frequencies for barkdiff: n values from `first` Hz at `step` Hz.
std::vector<float> freq_list(int n, double first, double step)
{
    std::vector<float> f(static_cast<size_t>(n));
    // Each value is computed from its index and not by repeated addition, so rounding does not
    // build up along the list. freq_list(40, 50, 90) runs from 50 to 3560 Hz.
    for (int i = 0; i < n; ++i)
        f[static_cast<size_t>(i)] = static_cast<float>(first + i * step);
    return f;
}

// Bins lie sf / (2 (n - 1)) apart, so the defaults give 8000 / 512 = 15.625 Hz. That is also the
// default df of uniform_frames; a test that changes sf or n has to pass the matching df there.
SpecLayout uniform(double sf = 8000, int n = 257)
{
    return layout([&](SpecLayout &l) {
        l.sf = sf;
        l.num_freqs = n;
    });
}

// The frequency count is taken from the list itself, so the two cannot disagree; frames written
// under this layout need one value per listed frequency. With tot_power 0 the file has no such
// field, and barkdiff then refuses a non-zero threshold.
SpecLayout listed(const std::vector<float> &freqs, int spec_type = SPTYP_PWR, int tot_power = 1)
{
    return layout([&](SpecLayout &l) {
        l.freq_format = SPFMT_ARB_FIXED;
        l.spec_type = spec_type;
        l.num_freqs = static_cast<int32_t>(freqs.size());
        l.freqs = freqs;
        l.tot_power = tot_power;
    });
}

// Each test gets a new object and with it a directory of its own. A test writes a.spec and b.spec,
// runs a built program on them through run(), then checks its exit status, stdout, stderr and,
// through read_output, the file it wrote. The three paths are reused within a test, so results in
// out must be read before the next run that writes there.
class Programs : public testing::Test {
protected:
    // Declared first because members are initialised in declaration order and the paths below are
    // made from it.
    TempDir dir;
    std::string a = dir.file("a.spec"), b = dir.file("b.spec"), out = dir.file("out.fea");
    std::string mod = built_program("modbarkdiff"), bark = built_program("barkdiff");

    // stdin_path is for the pipe tests, where one input is named "-" and its data arrives on
    // standard input.
    RunResult run(const std::string &exe, const std::vector<std::string> &args,
                  const std::string &stdin_path = "")
    {
        return run_program(dir.path().string(), exe, args, stdin_path);
    }
    std::string params(const std::string &text)
    {
        // One fixed file name, so a second call in the same test replaces the first text. The
        // stream is a temporary, destroyed at the end of its statement, which flushes and closes
        // the file before a program is started on it.
        std::string p = dir.file("params");
        std::ofstream(p) << text;
        return p;
    }
    // Gives, for example, "barkdiff: threshold is negative - exiting" and a newline. Tests compare
    // it with the whole of stderr where nothing else should be printed, and search for it where
    // other lines may stand beside it.
    static std::string fatal(const char *prog, const std::string &text)
    {
        return std::string(prog) + ": " + text + " - exiting\n";
    }
    // n frames of voiced spectra on the uniform grid, pitch moving.
    std::vector<SpecFrame> uniform_frames(int n, double level = 1, double tilt = 0, int bins = 257,
                                          double df = 15.625)
    {
        std::vector<SpecFrame> f;
        // The pitch rises by 7 Hz a frame from 110 Hz, so neighbouring frames differ and a skipped
        // or repeated frame shows up in the results. The second SpecFrame argument counts from 1
        // and comes back as the tag in PipeAndFileGiveTheSameRecords.
        for (int i = 0; i < n; ++i)
            f.emplace_back(scaled(voiced(bins, df, 110 + 7 * i, level), 1, tilt), i + 1);
        return f;
    }
    // Values swing between 50 and 150 times level, so they stay positive and can be turned into
    // dB. Two calls that differ in level alone give frames whose values are in exactly that ratio,
    // apart from float rounding.
    std::vector<SpecFrame> listed_frames(const std::vector<float> &freqs, int n, double level,
                                         float tot_power = 1)
    {
        std::vector<SpecFrame> f;
        for (int i = 0; i < n; ++i) {
            std::vector<float> v(freqs.size());
            for (size_t k = 0; k < v.size(); ++k)
                v[k] = static_cast<float>(level * (100 + 50 * std::sin(0.3 * k + i)));
            f.emplace_back(v, i + 1);
            f.back().tot_power = tot_power;
        }
        return f;
    }
};

// What "%g\n" prints for 0 divided by 0 on this machine.
std::string zero_by_zero()
{
    // volatile forces the division to happen at run time. A constant folded by the compiler could
    // carry the other sign bit, and the text would then be "nan" where the machine gives "-nan",
    // or the reverse.
    volatile double zero = 0;
    char text[16];
    std::snprintf(text, sizeof text, "%g\n", zero / zero);
    return text;
}

TEST_F(Programs, UsageTexts)
{
    // The threshold option -e belongs to barkdiff; modbarkdiff treats it as unknown and answers
    // with its usage text.
    RunResult r = run(mod, {"-e", "1", a, b, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, ModUsage);
    r = run(bark, {"-q", a, b, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, BarkUsage);
    // One name where two are needed: the reason is printed ahead of the usage text.
    r = run(bark, {"-a", a});
    EXPECT_EQ(r.err, std::string("barkdiff: not enough file names.\n") + BarkUsage);
}

TEST_F(Programs, IdenticalInputsGiveZeroEveryFrame)
{
    write_spec(a, uniform(), uniform_frames(6));
    // With -A the average is printed and the output file is written as well; the runs with -a name
    // no output file and just print.
    RunResult r = run(mod, {"-A", a, a, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    OutputFile o;
    ASSERT_TRUE(read_output(out, "MBSD", "MBSD_included", &o));
    // Exact equality is right here: both sides go through the same arithmetic, so each difference
    // is exactly 0 and not merely small.
    EXPECT_EQ(o.values, std::vector<float>(6, 0.0f));
    EXPECT_EQ(o.flags, std::vector<int16_t>(6, 1));
    EXPECT_EQ(*static_cast<int16_t *>(get_genhd("distortion_type", o.hd)), MBSD);
    EXPECT_STREQ(o.hd->common.prog, "modbarkdiff");
    EXPECT_STREQ(o.hd->common.vers, "1.1");
    EXPECT_STREQ(o.hd->common.progdate, "9/10/98");
    // The codes name the values of the flag field by index, so a stored 1 reads as YES, meaning
    // the frame was counted.
    char **codes = get_fea_codes("MBSD_included", o.hd);
    ASSERT_NE(codes, nullptr);
    EXPECT_STREQ(codes[0], "NO");
    EXPECT_STREQ(codes[1], "YES");

    // 50 to 3560 Hz, all below the 4000 Hz at which barkdiff stops using frequencies.
    std::vector<float> f = freq_list(40, 50, 90);
    write_spec(b, listed(f), listed_frames(f, 5, 1));
    r = run(bark, {"-A", b, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    OutputFile ob;
    ASSERT_TRUE(read_output(out, "BSD", nullptr, &ob));
    EXPECT_EQ(ob.values, std::vector<float>(5, 0.0f));
    EXPECT_STREQ(ob.hd->common.prog, "barkdiff");
    EXPECT_STREQ(ob.hd->common.vers, "1.2");
    EXPECT_STREQ(ob.hd->common.progdate, "9/2/98");
    EXPECT_EQ(*static_cast<int16_t *>(get_genhd("distortion_type", ob.hd)), BSD);
    // -1 is the fallback for a missing item, so reading 0 proves that the default threshold was
    // really written to the header.
    EXPECT_EQ(get_genhd_val("threshold", ob.hd, -1), 0.0);
}

TEST_F(Programs, TenDecibelsLouderIsAnAverageOfOne)
{
    // +10 dB doubles the loudness everywhere: (s - 2s)^2 sums to the norm s^2.
    std::vector<float> f = freq_list(60, 40, 60);
    write_spec(a, listed(f), listed_frames(f, 8, 1));
    // Level 10 multiplies each power by 10, which is the 10 dB. The perceptual weights add the
    // same dB to both inputs at a given frequency, so they leave the loudness ratio at 2.
    write_spec(b, listed(f), listed_frames(f, 8, 10));
    RunResult r = run(bark, {"-a", a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(std::stod(r.out), 1.0, 1e-5);
    // The same with dB spectra.
    auto db_frames = [&](double offset) {
        std::vector<SpecFrame> frames = listed_frames(f, 8, 1);
        // The logarithm is taken here and the layout says SPTYP_DB, so the program has to use the
        // values as levels as they stand. The offset of 10 dB replaces the factor of 10 used
        // above.
        for (auto &fr : frames)
            for (float &v : fr.re)
                v = static_cast<float>(10 * std::log10(v) + offset);
        return frames;
    };
    write_spec(a, listed(f, SPTYP_DB), db_frames(0));
    write_spec(b, listed(f, SPTYP_DB), db_frames(10));
    r = run(bark, {"-a", a, b});
    EXPECT_NEAR(std::stod(r.out), 1.0, 1e-5);
}

TEST_F(Programs, ExcludedFramesLeaveTheNumeratorOnly)
{
    // 10 equal frames, 3 of them below the threshold in input 2's power.
    std::vector<float> f = freq_list(30, 100, 100);
    // Ten copies of a single frame, so each one contributes the same distortion and the same norm
    // and the average depends on nothing but how many are counted.
    write_spec(a, listed(f), std::vector<SpecFrame>(10, listed_frames(f, 1, 1, 5)[0]));
    std::vector<SpecFrame> quiet(10, listed_frames(f, 1, 10, 5)[0]);
    for (int i : {1, 4, 8})
        quiet[static_cast<size_t>(i)].tot_power = 0.5;
    write_spec(b, listed(f), quiet);
    RunResult r = run(bark, {"-A", "-e", "1", a, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The inputs are 10 dB apart, so each frame's distortion equals its norm. Three frames drop
    // out of the numerator while the norm still covers ten, giving 7 / 10; had they left both sums
    // the result would be 1.
    EXPECT_NEAR(std::stod(r.out), 0.7, 1e-5);
    OutputFile o;
    ASSERT_TRUE(read_output(out, "BSD", nullptr, &o));
    ASSERT_EQ(o.values.size(), 10u); // excluded frames are written too
    // An excluded frame keeps its computed distortion in the file instead of being set to 0, so it
    // matches its identical neighbour that was counted.
    EXPECT_EQ(o.values[1], o.values[0]);
    // The threshold from the parameter file, and a NaN power counts as below.
    quiet[2].tot_power = std::nanf("");
    write_spec(b, listed(f), quiet);
    r = run(bark, {"-a", "-P", params("float threshold = 1;\n"), a, b});
    // Frame 2 now joins frames 1, 4 and 8, which leaves 6 of 10.
    EXPECT_NEAR(std::stod(r.out), 0.6, 1e-5);
}

// |1 + a e^jw|^2 / |1 + b e^jw|^2 at w = pi f / 4000, scaled to 1 at 0 Hz.
double weight(double f)
{
    // std::norm is the squared magnitude, so no further squaring is needed. At 0 Hz z is 1 and the
    // ratio is (3.6 / 2.6)^2 = 1.917; at 4000 Hz z is -1 and it is (1.6 / 0.6)^2 = 7.111. Dividing
    // the second by the first gives 3.709.
    auto w = [&](double f0) {
        std::complex<double> z = std::polar(1.0, std::numbers::pi * f0 / 4000);
        return std::norm(1.0 + 2.6 * z) / std::norm(1.0 + 1.6 * z);
    };
    return w(f) / w(0);
}

TEST_F(Programs, DefaultWeightsFollowTheirClosedForm)
{
    // The ends lie just inside the usable range: a list that starts at 0 Hz is refused, and a
    // frequency of 4000 Hz is not used.
    std::vector<float> f = {0.001f, 1000, 2000, 3000, 3999.99f};
    write_spec(a, listed(f), listed_frames(f, 1, 1));
    RunResult r = run(bark, {a, a, out});
    ASSERT_EQ(r.status, 0) << r.err;
    OutputFile o;
    ASSERT_TRUE(read_output(out, "BSD", nullptr, &o));
    int size = 0;
    ASSERT_EQ(genhd_type("perceptual_weights", &size, o.hd), FLOAT);
    ASSERT_EQ(size, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(get_genhd_val_array("perceptual_weights", i, o.hd, 0), weight(f[i]), 1e-5)
            << f[i];
    // Fixed numbers beside the comparison with weight(), so that an error made both there and in
    // the program would still be caught.
    EXPECT_NEAR(get_genhd_val_array("perceptual_weights", 0, o.hd, 0), 1.0, 1e-6);
    EXPECT_NEAR(get_genhd_val_array("perceptual_weights", 2, o.hd, 0), 1.137, 1e-3);
    EXPECT_NEAR(get_genhd_val_array("perceptual_weights", 4, o.hd, 0), 3.709, 1e-3);
}

TEST_F(Programs, WeightsFromTheParameterFile)
{
    std::vector<float> f = freq_list(3, 100, 100);
    write_spec(a, listed(f), listed_frames(f, 1, 1));
    // A louder test by 3 dB through weights of 2 on input 2 would need two
    // files; here the extra value is ignored and the item holds 3 values.
    RunResult r =
        run(bark, {"-P", params("float perceptual_weights = {2, 0.5, 1, 7};\n"), a, a, out});
    ASSERT_EQ(r.status, 0) << r.err;
    OutputFile o;
    ASSERT_TRUE(read_output(out, "BSD", nullptr, &o));
    int size = 0;
    genhd_type("perceptual_weights", &size, o.hd);
    EXPECT_EQ(size, 3);
    // Exact comparison works because 0.5 has an exact float representation.
    EXPECT_EQ(get_genhd_val_array("perceptual_weights", 1, o.hd, 0), 0.5);
}

TEST_F(Programs, InclusionAtJustAboveAndBelowTheThreshold)
{
    // A frame counts when its power exceeds 10^-1.5 of the loudest frame's
    // (bin 0 empty, so that its halving does not matter).
    std::vector<float> base = voiced(257, 15.625, 130, 1);
    base[0] = 0;
    // 15 dB down, a factor of about 0.0316. The second and third frames sit 0.1 percent above and
    // below it, close enough to catch a slightly wrong limit and far enough to survive float
    // rounding.
    double t = std::pow(10.0, -1.5);
    std::vector<SpecFrame> frames = {SpecFrame(base), SpecFrame(scaled(base, t * 1.001)),
                                     SpecFrame(scaled(base, t * 0.999))};
    // Both files get the same frames. Input 2's limit is far lower, about 0.000316, so all three
    // frames pass it and input 1's limit alone decides the flags.
    write_spec(a, uniform(), frames);
    write_spec(b, uniform(), frames);
    RunResult r = run(mod, {a, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    OutputFile o;
    ASSERT_TRUE(read_output(out, "MBSD", "MBSD_included", &o));
    EXPECT_EQ(o.flags, (std::vector<int16_t>{1, 1, 0}));
    // Input 2's threshold is 10^-3.5 of its loudest frame.
    double t2 = std::pow(10.0, -3.5);
    write_spec(b, uniform(),
               {SpecFrame(base), SpecFrame(scaled(base, t2 * 1.001)),
                SpecFrame(scaled(base, t2 * 0.999))});
    // Input 1 is now at full power in each frame, which leaves the decision to input 2.
    write_spec(a, uniform(), {SpecFrame(base), SpecFrame(base), SpecFrame(base)});
    r = run(mod, {a, b, out});
    OutputFile o2;
    ASSERT_TRUE(read_output(out, "MBSD", "MBSD_included", &o2));
    EXPECT_EQ(o2.flags, (std::vector<int16_t>{1, 1, 0}));
}

// The records of an output file: the bytes after its header.
std::string record_bytes(const std::string &path)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    // Reading the header leaves the stream at the first record. Headers are kept out of the
    // comparison because the runs being compared are given different arguments, which a header may
    // record.
    header *hd = read_header(fp);
    std::string rest;
    // c is an int so that a data byte of 0xFF, read as 255, stays distinct from EOF; in a char it
    // could end the loop early.
    for (int c; (c = std::fgetc(fp)) != EOF;)
        rest += static_cast<char>(c);
    free_header(hd);
    std::fclose(fp);
    return rest;
}

TEST_F(Programs, PipeAndFileGiveTheSameRecords)
{
    // Tagged, so that the temporary copy must carry the tags too.
    SpecLayout tagged = layout([](SpecLayout &l) {
        l.num_freqs = 257;
        l.tagged = 1;
        l.src_sf = 8000;
    });
    write_spec(a, tagged, uniform_frames(12));
    // The factor of 3 alone would be lost when the level is normalised; the tilt changes the
    // spectral shape, so the records hold distortions worth comparing.
    write_spec(b, tagged, uniform_frames(12, 3, 0.5));
    std::string from_file = dir.file("file.fea"), from_pipe = dir.file("pipe.fea");
    RunResult f = run(mod, {"-A", "-p", "3:", a, b, from_file});
    ASSERT_EQ(f.status, 0) << f.err;
    OutputFile o;
    ASSERT_TRUE(read_output(from_file, "MBSD", "MBSD_included", &o));
    // The range "3:" runs from frame 3 to the end, so 10 of the 12 frames are written and their
    // tags start at 3, not at 1.
    EXPECT_EQ(o.tags, (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Each input takes its turn on standard input while the other is read from its file. A fifo
    // cannot be rewound, so whatever the program needs a second time has to come from its
    // temporary copy.
    for (int which = 1; which <= 2; ++which) {
        RunResult p =
            through_fifo(dir.path().string(), which == 1 ? a : b, [&](const std::string &fifo) {
                return run(
                    mod, {"-A", "-p", "3:", which == 1 ? "-" : a, which == 1 ? b : "-", from_pipe},
                    fifo);
            });
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, f.out);
        // Compared byte by byte, which covers the tags and flags as well as the distortions and
        // allows no rounding difference between the two paths.
        EXPECT_EQ(record_bytes(from_pipe), record_bytes(from_file));
    }
    std::vector<float> fl = freq_list(50, 30, 70);
    write_spec(a, listed(fl), listed_frames(fl, 7, 1));
    write_spec(b, listed(fl), listed_frames(fl, 7, 2));
    f = run(bark, {"-A", a, b, from_file});
    RunResult p = through_fifo(dir.path().string(), b, [&](const std::string &fifo) {
        return run(bark, {"-A", a, "-", from_pipe}, fifo);
    });
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, f.out);
    EXPECT_EQ(record_bytes(from_pipe), record_bytes(from_file));
}

// The model worked again from its formulas, for a file of one frame pair:
// with one frame, the mean and largest powers are that frame's own.
double mbsd_by_hand(const std::vector<float> &x, const std::vector<float> &y, double df)
{
    // 19 edges bound 18 bands, each including its lower edge and not its upper one: 400 Hz is in
    // band 4 and 510 Hz in band 5.
    static const double bark[19] = {0,    100,  200,  300,  400,  510,  630,  770,  920, 1080,
                                    1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700, 4400};
    // Rows are 10 phon apart, from 0 in row 0 to 120 in row 12, and hold the level in dB that
    // sounds that loud. The 15 columns belong to bands 3 to 17, so column i goes with band i + 3.
    static const double contour[13][15] = {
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
    const size_t n = x.size();
    // Returns -1 at 4400 Hz and above; callers must test for it before using the result as an
    // index.
    auto band = [&](double f) {
        for (int i = 0; i < 18; ++i)
            if (f >= bark[i] && f < bark[i + 1])
                return i;
        return -1;
    };
    // Level scaled so that the frame's power per 320 Hz is 375000; bin 0 halved.
    auto normalised = [&](const std::vector<float> &s) {
        // Trapezoidal sum with the two end bins at half weight. The df in the scale below cancels,
        // so a flat spectrum of 257 bins comes out at 375000 * 320 / 256 = 468750 in each bin
        // whatever its input level.
        double trapz = 0;
        for (size_t k = 0; k < n; ++k)
            trapz += (k == 0 || k == n - 1 ? 0.5 : 1.0) * s[k];
        std::vector<double> p(n);
        for (size_t k = 0; k < n; ++k)
            p[k] = s[k] * 375000.0 * 320 * df / (trapz * df);
        // Done after the sum, so the scale is worked out from the full bin 0 while the band powers
        // and the tonality see the halved one.
        p[0] /= 2;
        return p;
    };
    auto spread_bands = [&](const std::vector<double> &p) {
        std::vector<double> bk(18, 0.0), c(18, 0.0);
        for (size_t k = 0; k < n; ++k)
            if (int i = band(k * df); i >= 0)
                bk[static_cast<size_t>(i)] += p[k];
        for (int i = 0; i < 18; ++i)
            for (int j = 0; j < 18; ++j) {
                // Band j spreads its power into band i. The gain is about 0 dB for i = j, -4.3 dB
                // one band up and -7.9 dB one band down, so power leaks more towards higher bands.
                // The result is added as power, not in dB.
                double z = i - j + 0.474;
                c[static_cast<size_t>(i)] +=
                    std::pow(10.0, (15.81 + 7.5 * z - 17.5 * std::sqrt(1 + z * z)) / 10) *
                    bk[static_cast<size_t>(j)];
            }
        return c;
    };
    auto sones = [&](const std::vector<double> &c) {
        std::vector<double> s(15);
        for (int i = 0; i < 15; ++i) {
            // The first three bands have no contour column and add nothing to the loudness, though
            // their power still reaches higher bands through the spreading.
            double level = 10 * std::log10(c[static_cast<size_t>(i) + 3]);
            int r = 0;
            // r ends as the first row above the level, or 13 if there is none; the bound is tested
            // first so that row 13 is never read. In column 0 a level of 50 dB lies between 45 and
            // 53, so r is 5 and the result is 40 + 10 * 5 / 8 = 46.25 phon.
            while (r < 13 && level >= contour[r][i])
                ++r;
            double phon = r == 0    ? 0
                          : r == 13 ? 120
                                    : 10 * (r - 1) + 10 * (level - contour[r - 1][i]) /
                                                         (contour[r][i] - contour[r - 1][i]);
            // The two branches meet at 40 phon, where both give 1. Above it each 10 phon doubles
            // the loudness, so 50 phon gives 2; below it the fall is steeper, and 20 phon gives
            // about 0.16.
            s[static_cast<size_t>(i)] =
                phon >= 40 ? std::pow(2.0, (phon - 40) / 10) : std::pow(phon / 40, 2.642);
        }
        return s;
    };
    std::vector<double> px = normalised(x), py = normalised(y);
    std::vector<double> cx = spread_bands(px), cy = spread_bands(py);
    // Tonality of the reference from the normalised spectrum.
    double arith = 0, logsum = 0;
    for (double v : px) {
        arith += v / static_cast<double>(n);
        logsum += std::log(v) / static_cast<double>(n);
    }
    // Geometric over arithmetic mean, in dB, is 0 for a flat spectrum and more negative the more
    // peaked it is. Dividing by -60 turns that into 0 for noise-like and 1 for tone-like: -30 dB
    // gives 0.5, and -60 dB or less is held at 1. A bin of 0 would make the logarithm infinite, so
    // the reference needs positive bins throughout.
    double alpha = std::min(1.0, 10 * std::log10(std::exp(logsum) / arith) / -60);
    // Threshold in quiet per band, over bins 1 to n - 2 of the grid.
    std::vector<double> quiet(18, 0.0);
    std::vector<int> count(18, 0);
    // Starting at 1 also keeps f above 0, where the power of -0.8 below would be infinite.
    for (size_t k = 1; k + 1 < n; ++k) {
        double f = k * df / 1000;
        int i = band(k * df);
        if (i < 0)
            continue;
        // f is in kHz here, unlike the band edges, which are in Hz.
        quiet[static_cast<size_t>(i)] += 3.64 * std::pow(f, -0.8) -
                                         6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) +
                                         1e-3 * std::pow(f, 4);
        ++count[static_cast<size_t>(i)];
    }
    std::vector<double> noise(18);
    for (size_t i = 0; i < 18; ++i) {
        // A band without bins gets 0 dB, which avoids a division by zero.
        double th = count[i] ? quiet[i] / count[i] : 0;
        // How far the masking threshold lies below the reference, between 5.5 dB for noise and
        // 15.5 + i dB for a tone. With alpha 0.5 in band 4 that is 9.75 + 2.75 = 12.5 dB.
        double offset = alpha * (15.5 + static_cast<double>(i)) + (1 - alpha) * 5.5;
        // The larger of the two thresholds is picked in dB and then turned back into power,
        // because sones() takes the logarithm itself.
        noise[i] = std::pow(10.0, std::max(10 * std::log10(cx[i]) - offset, th) / 10);
    }
    std::vector<double> sx = sones(cx), sy = sones(cy), sn = sones(noise);
    double sum = 0;
    for (size_t i = 0; i < 15; ++i)
        sum += std::max(0.0, std::fabs(sx[i] - sy[i]) - sn[i]);
    return sum;
}

TEST_F(Programs, OneModbarkdiffFrameWorkedByHand)
{
    std::vector<float> x = voiced(257, 15.625, 140, 1);
    // Tilted down and with a rippled floor 7 dB below the peaks.
    std::vector<float> y(x.size());
    // The shape has to differ and not just the level, since the model normalises the level of each
    // input. The ripple reaches 200 against harmonic peaks near 1000.
    for (size_t k = 0; k < x.size(); ++k)
        y[k] = static_cast<float>(x[k] * std::pow(1 - 0.8 * k / 257.0, 2) +
                                  200 * (0.5 + 0.5 * std::sin(1.7 * k)));
    write_spec(a, uniform(), {SpecFrame(x)});
    write_spec(b, uniform(), {SpecFrame(y)});
    RunResult r = run(mod, {"-A", a, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    double expect = mbsd_by_hand(x, y, 15.625);
    // Guards against a vacuous pass: the tolerance below is relative, and a distortion near 0
    // would not exercise the loudness and masking steps.
    ASSERT_GT(expect, 0.1);
    EXPECT_NEAR(std::stod(r.out), expect, 1e-4 * expect);
    OutputFile o;
    ASSERT_TRUE(read_output(out, "MBSD", "MBSD_included", &o));
    EXPECT_NEAR(o.values.at(0), expect, 1e-4 * expect);
}

TEST_F(Programs, OneBarkdiffFrameWorkedByHand)
{
    std::vector<float> f = freq_list(45, 20, 88);
    std::vector<SpecFrame> f1 = listed_frames(f, 1, 1), f2 = listed_frames(f, 1, 1);
    // A gain growing by 2 percent per frequency, up to 1.88 at the last, so each term of the sum
    // is different and a misplaced index would change the result.
    for (size_t k = 0; k < f.size(); ++k)
        f2[0].re[k] = static_cast<float>(f2[0].re[k] * (1 + 0.02 * static_cast<double>(k)));
    write_spec(a, listed(f), f1);
    write_spec(b, listed(f), f2);
    RunResult r = run(bark, {"-A", a, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    double bsd = 0, norm = 0;
    for (size_t k = 0; k < f.size(); ++k) {
        // The weight multiplies the power, so in dB it is added to both levels.
        double w = 10 * std::log10(weight(f[k]));
        // Loudness is 1 at 40 dB and doubles with each 10 dB. The same formula holds below 40,
        // unlike modbarkdiff's, which changes to a power law there.
        double s1 = std::pow(2.0, (10 * std::log10(f1[0].re[k]) + w - 40) / 10);
        double s2 = std::pow(2.0, (10 * std::log10(f2[0].re[k]) + w - 40) / 10);
        bsd += (s1 - s2) * (s1 - s2);
        norm += s1 * s1;
    }
    OutputFile o;
    ASSERT_TRUE(read_output(out, "BSD", nullptr, &o));
    // The file holds the plain sum of squared differences, while the printed average is divided by
    // the norm, taken from input 1 alone.
    EXPECT_NEAR(o.values.at(0), bsd, 1e-4 * bsd);
    EXPECT_NEAR(std::stod(r.out), bsd / norm, 1e-4 * bsd / norm);
}

TEST_F(Programs, BarkdiffFrameBitForBitFromItsFormulas)
{
    // dB levels and weights of 1: each loudness is exp((v - 40) 0.0693...)
    // from the level in double, stored as a float; the differences of those
    // floats are formed, squared and summed in double. Low levels (frame 2)
    // and far apart loudnesses (frame 1) are where float arithmetic rounds.
    std::vector<float> f = freq_list(6, 100, 100);
    std::vector<std::vector<float>> l1 = {{3.3f, 11.7f, 17.9f, 55.5f, 0.25f, 90.1f},
                                          {3.3f, 11.7f, 17.9f, 1.1f, 0.25f, 7.7f}};
    std::vector<std::vector<float>> l2 = {{60.1f, 0.7f, 13.2f, 19.9f, 30.3f, 7.7f},
                                          {-60.1f, -50.5f, -70.3f, -45.2f, -80.9f, -55.5f}};
    write_spec(a, listed(f, SPTYP_DB), {SpecFrame(l1[0]), SpecFrame(l1[1])});
    write_spec(b, listed(f, SPTYP_DB), {SpecFrame(l2[0]), SpecFrame(l2[1])});
    // Weights of 1 add 0 dB, which takes the weighting out of the exact comparison.
    std::string p = params("float perceptual_weights = {1, 1, 1, 1, 1, 1};\n");
    RunResult r = run(bark, {"-P", p, a, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The constant is ln 2 / 10, so 50 dB gives about 2. The order matters for equality to the
    // last bit: exponent and exp in double, then a single rounding to float. An equivalent form
    // such as a power of 2 could round differently.
    auto sone = [](float v) {
        return static_cast<float>(std::exp((static_cast<double>(v) - 40) * 0.06931471805599453));
    };
    OutputFile o;
    ASSERT_TRUE(read_output(out, "BSD", nullptr, &o));
    ASSERT_EQ(o.values.size(), 2u);
    for (size_t n = 0; n < 2; ++n) {
        double sum = 0;
        for (size_t k = 0; k < f.size(); ++k) {
            // The cast makes the subtraction happen in double; between two floats it could be
            // rounded to float before squaring.
            double d = static_cast<double>(sone(l1[n][k])) - sone(l2[n][k]);
            sum += d * d;
        }
        EXPECT_EQ(o.values[n], static_cast<float>(sum)) << n;
    }
    // A negative power: the NaN that 10 log10 gives (the C library's, with
    // its sign bit clear), carried through to the average.
    ASSERT_FALSE(std::signbit(10 * std::log10(-2.0)));
    write_spec(a, listed(f), {SpecFrame({1, -2, 3, 4, 5, 6})});
    // One bad value is enough, even with a file compared with itself: NaN minus NaN is NaN, and it
    // passes through both sums into the quotient.
    r = run(bark, {"-a", a, a});
    EXPECT_EQ(r.out, "nan\n");
}

TEST_F(Programs, ModbarkdiffGrid)
{
    // The grid has the spacing sf / (2 (n - 1)) and runs to the first bin at or above 4000 Hz, or
    // to the end of the shorter input. At 10000 Hz and 257 bins the spacing is 19.53 Hz, 4000 Hz
    // falls at 204.8 bins, and bins 0 to 205 make 206. 6218.75 Hz with 200 bins has the same
    // 15.625 Hz spacing as 8000 Hz with 257, so that pair is accepted and cut to 200.
    struct Case {
        double sf1;
        int n1;
        double sf2;
        int n2;
        std::string expect; // the grid's debug line, or the fatal text
    } cases[] = {
        {8000, 257, 8000, 257, "modbarkdiff: num_freqs = 257\n"},
        {16000, 257, 16000, 257, "modbarkdiff: num_freqs = 129\n"},
        {10000, 257, 10000, 257, "modbarkdiff: num_freqs = 206\n"},
        {8000, 257, 16000, 513, "modbarkdiff: num_freqs = 257\n"},
        {8000, 257, 6218.75, 200, "modbarkdiff: num_freqs = 200\n"},
        {20000, 101, 20000, 101, fatal("modbarkdiff", "frequency spacing not small enough")},
        {8000, 1, 8000, 1, fatal("modbarkdiff", "frequency spacing not small enough")},
        {8000, 257, 8000, 256,
         fatal("modbarkdiff", "inconsistent frequency spacing in the two input files")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        // The frames must be built on the spacing their header implies; max keeps the case with a
        // single bin from dividing by zero.
        write_spec(a, uniform(c.sf1, c.n1),
                   uniform_frames(2, 1, 0, c.n1, c.sf1 / (2.0 * std::max(1, c.n1 - 1))));
        write_spec(b, uniform(c.sf2, c.n2),
                   uniform_frames(2, 1, 0, c.n2, c.sf2 / (2.0 * std::max(1, c.n2 - 1))));
        RunResult r = run(mod, {"-x", "1", "-a", a, b});
        // The word "exiting" occurs in the texts made by fatal() and not in the debug lines, so it
        // tells which outcome a case expects.
        if (c.expect.find("exiting") != std::string::npos) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        }
    }
}

TEST_F(Programs, ModbarkdiffHeaderErrors)
{
    // Puts a character item in place of the numeric sf, so that no usable number is found under
    // that name.
    auto no_sf = [](header *h) { add_genhd_c("sf", savestring("x"), 0, h); };
    struct Case {
        SpecLayout first, second;
        std::string err;
    } cases[] = {
        {layout([](SpecLayout &l) { l.freq_format = SPFMT_SYM_CTR; }), uniform(),
         "freq_format in first input file is not SYM_EDGE"},
        {uniform(), layout([](SpecLayout &l) { l.freq_format = SPFMT_ASYM_EDGE; }),
         "freq_format in second input file is not SYM_EDGE"},
        {layout([&](SpecLayout &l) { l.edit = no_sf; }), uniform(),
         "sf missing or not positive in first input file"},
        {uniform(), layout([](SpecLayout &l) { l.sf = -8000; }),
         "sf missing or not positive in second input file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // No frames are written: these errors have to come from the headers alone.
        write_spec(a, c.first, {});
        write_spec(b, c.second, {});
        RunResult r = run(mod, {a, b, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(fatal("modbarkdiff", c.err)), std::string::npos) << r.err;
    }
}

TEST_F(Programs, UnknownSpecTypeIsRefusedAfterTheOutputHeader)
{
    write_spec(a, uniform(), uniform_frames(2));
    write_spec(b, layout([](SpecLayout &l) {
                   l.spec_type = 0;
                   l.num_freqs = 257;
               }),
               uniform_frames(2));
    RunResult r = run(mod, {a, b, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fatal("modbarkdiff", "unrecognized spec_type"));
    OutputFile o;
    EXPECT_TRUE(read_output(out, "MBSD", "MBSD_included", &o)); // the header was written
    // After the failure the output is left as a readable file with a header and no records.
    EXPECT_TRUE(o.values.empty());
}

TEST_F(Programs, NothingToAverage)
{
    // No records: the means stay 0 and the average is 0.
    write_spec(a, uniform(), {});
    RunResult r = run(mod, {"-a", a, a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    // Silent spectra: no frame is included.
    std::vector<SpecFrame> silent(3, SpecFrame(std::vector<float>(257, 0.0f)));
    write_spec(a, uniform(), silent);
    r = run(mod, {"-A", a, a, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    OutputFile o;
    ASSERT_TRUE(read_output(out, "MBSD", "MBSD_included", &o));
    // A frame must exceed a fraction of the loudest power. With silence that is 0 against 0, so
    // the strict comparison fails and each frame is flagged 0.
    EXPECT_EQ(o.flags, std::vector<int16_t>(3, 0));
    // barkdiff over no frames: 0 / 0.
    std::vector<float> f = freq_list(4, 100, 100);
    write_spec(a, listed(f), {});
    r = run(bark, {"-a", a, a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, zero_by_zero());
}

TEST_F(Programs, BarkdiffHeaderAndOptionErrors)
{
    std::vector<float> f = freq_list(5, 100, 100);
    // Starts from a layout that barkdiff accepts and applies one change, so the message can be
    // traced to that change.
    auto with = [&](const std::function<void(SpecLayout &)> &change) {
        SpecLayout l = listed(f);
        change(l);
        return l;
    };
    // Options are given as they would be typed, except that the word after "-P" holds the text of
    // a parameter file. A NaN threshold is expected to be refused with the same message as a
    // negative one.
    struct Case {
        SpecLayout first, second;
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {uniform(), listed(f), {}, "freq_format in first input file is not ARB_FIXED"},
        {listed(f), uniform(), {}, "freq_format in second input file is not ARB_FIXED"},
        {with([](SpecLayout &l) { l.spec_type = SPTYP_REAL; }),
         listed(f),
         {},
         "spec_type in first input file is not DB or PWR"},
        {listed(f),
         with([](SpecLayout &l) { l.spec_type = SPTYP_CPLX; }),
         {},
         "spec_type in second input file is not DB or PWR"},
        {with([](SpecLayout &l) {
             l.edit = [](header *h) { add_genhd_d("freqs", nullptr, 5, h); };
         }),
         listed(f),
         {},
         "header item \"freqs\" wrong type or missing in first input file"},
        {listed(freq_list(5, 0, 100)),
         listed(freq_list(5, 0, 100)),
         {},
         "frequencies in the input file headers disagree"},
        {listed(f),
         listed(freq_list(5, 102, 100)),
         {},
         "frequencies in the input file headers disagree"},
        {listed(f), listed(f), {"-m", "MBSD"}, "distortion_type is not BSD"},
        {listed(f), listed(f), {"-m", "xyz"}, "distortion_type is not BSD"},
        {listed(f),
         listed(f),
         {"-P", "int distortion_type = 1;\n"},
         "type of symbol \"distortion_type\" is not STRING"},
        {listed(f), listed(f), {"-e", "-1"}, "threshold is negative"},
        {listed(f), listed(f), {"-P", "float threshold = nan;\n"}, "threshold is negative"},
        {listed(f),
         listed(f),
         {"-P", "int threshold = 1;\n"},
         "type of symbol \"threshold\" is not FLOAT"},
        {listed(f, SPTYP_PWR, 0),
         listed(f),
         {"-e", "2"},
         "non-zero threshold specified, but no tot_power field defined in first input file"},
        {listed(f),
         listed(f, SPTYP_PWR, 0),
         {"-e", "2"},
         "non-zero threshold specified, but no tot_power field defined in second input file"},
        {listed(f),
         listed(f),
         {"-P", "float perceptual_weights = {1, 2};\n"},
         "parameter \"perceptual_weights\" is too short or not a FLOAT array"},
        {listed(f),
         listed(f),
         {"-P", "int perceptual_weights = {1, 2, 3, 4, 5};\n"},
         "parameter \"perceptual_weights\" is too short or not a FLOAT array"},
        {listed(f),
         listed(f),
         {"-P", "float perceptual_weights = {1, 2, 0, 4, 5};\n"},
         "non-positive value in perceptual_weights array"},
        {listed(freq_list(3, 4000, 10)),
         listed(freq_list(3, 4000, 10)),
         {},
         "no frequencies below 4000 Hz to compare"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        write_spec(a, c.first, {});
        write_spec(b, c.second, {});
        // Copied because the cases are const and the "-P" text is replaced below by the path of a
        // file holding it. The size test comes first, as most cases have no options to index.
        std::vector<std::string> args = c.options;
        if (args.size() == 2 && args[0] == "-P")
            args[1] = params(args[1]);
        args.insert(args.end(), {a, b, out});
        RunResult r = run(bark, args);
        EXPECT_EQ(r.status, 1);
        // The whole of stderr must match, so a second message or a stray debug line fails the case
        // too.
        EXPECT_EQ(r.err, fatal("barkdiff", c.err));
    }
}

TEST_F(Programs, BarkdiffFrequencyListsAndOptionsThatPass)
{
    // 4100 Hz ends the list: two frequencies used. A threshold that atof
    // reads as 0 asks for no test, so no tot_power field is needed.
    std::vector<float> f = {100, 200, 4100, 300};
    write_spec(a, listed(f, SPTYP_PWR, 0), listed_frames(f, 1, 1));
    RunResult r = run(bark, {"-x", "1", "-m", "bsd", "-e", "none", a, a, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The list 100, 200, 4100, 300 is cut at its first entry of 4000 Hz or more, so the 300 behind
    // it is not used although it is in range.
    EXPECT_NE(r.err.find("barkdiff: using 2 frequencies\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("barkdiff: total power of input frames will not be compared with "
                         "threshold\n"),
              std::string::npos);
    // Without -a, no frequency below 4000 Hz is fatal; with -a it runs.
    std::vector<float> high = freq_list(3, 4000, 10);
    write_spec(a, listed(high), listed_frames(high, 2, 1));
    r = run(bark, {"-a", a, a});
    EXPECT_EQ(r.status, 0) << r.err;
    // With no frequency to compare, both the distortion and the norm stay at 0 despite the two
    // frames.
    EXPECT_EQ(r.out, zero_by_zero());
    // A shorter second list bounds the frequencies used.
    write_spec(a, listed(freq_list(6, 100, 100)), listed_frames(freq_list(6, 100, 100), 1, 1));
    write_spec(b, listed(freq_list(4, 100, 100)), listed_frames(freq_list(4, 100, 100), 1, 1));
    r = run(bark, {"-x", "1", "-a", a, b});
    // The lists agree over their first four entries; the extra 500 and 600 Hz of the longer one
    // are dropped and not reported as a disagreement.
    EXPECT_NE(r.err.find("barkdiff: using 4 frequencies\n"), std::string::npos) << r.err;
}

} // namespace

namespace {

TEST_F(Programs, ExampleSpectraOfTheReadme)
{
    std::string d = dir.path().string();
    RunResult made = run(built_program("make_spectra"), {d});
    ASSERT_EQ(made.status, 0) << made.err;
    // Matched in full, so the order of the four paths is checked as well as their names.
    EXPECT_EQ(made.out, d + "/ref.spec\n" + d + "/test.spec\n" + d + "/ref_arb.spec\n" + d +
                            "/test_arb.spec\n");
    RunResult m = run(mod, {"-a", d + "/ref.spec", d + "/test.spec"});
    ASSERT_EQ(m.status, 0) << m.err;
    // Just a lower bound: no expected value is worked out for these spectra, so the test shows no
    // more than that the example pair gives a clear distortion.
    EXPECT_GT(std::stod(m.out), 0.1);
    RunResult b2 = run(bark, {"-a", d + "/ref_arb.spec", d + "/test_arb.spec"});
    ASSERT_EQ(b2.status, 0) << b2.err;
    EXPECT_GT(std::stod(b2.out), 0.01);
    // The silent frames fall below a threshold of 1000 and leave the numerator.
    std::string p = params("int start = 11;\nint nan = 50;\nfloat threshold = 1000;\n");
    // In the parameter text, nan is the name of an integer parameter and not a floating-point
    // value. The debug level is raised so that the message for a single excluded frame is printed.
    RunResult t = run(bark, {"-x", "3", "-P", p, "-a", d + "/ref_arb.spec", d + "/test_arb.spec"});
    ASSERT_EQ(t.status, 0);
    EXPECT_NE(t.err.find("barkdiff: excluding frame 40 distortion---power below threshold\n"),
              std::string::npos);
}

} // namespace
