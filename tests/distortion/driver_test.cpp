// The skeleton through a small program built on it: "testdiff" checks the
// common header items and takes as distortion the difference of the first
// spectral values of each pair.
#include "distortion/driver.h"

#include "distortion/params.h"
#include "run_support.h"
#include "spec_fixtures.h"
#include "support/tempdir.h"
#include "zuna/host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs a small distortion program in a child process and compares its exit status, its messages
// and the feature file it writes with fixed expectations. testdiff plays the part of main: it
// builds an argument vector, hands the start-up to distortion_startup with two callbacks, then
// loops over record pairs. The Driver fixture writes two spectral files whose first values differ
// by 100 at equal record numbers, so a shift between the ranges shows up directly in the
// differences. Tests rewrite those files to bring about header, tag and length problems.
const char Usage[] = "testdiff [-a] [-{pr} range1 [-{pr} range2]] [-x debug_level] [-A] "
                     "[-P paramFile] inFile1.spec inFile2.spec [outFile.fea]";
const program_spec TestProgram = {"testdiff", "ap:r:x:AP:", Usage, "1.1", "9/10/98", MBSD, "DIFF"};

// Kept static: the child ends with everything still reachable.
distortion_driver drv;
// Not reset by testdiff, which therefore counts on running once in a process.
double sum;

// Stores both files' values in the driver, item by item. The two coded items are fetched here
// without being compared.
void check_headers(distortion_driver &d)
{
    d.freq_format1 = coded_item(d, "freq_format", 1);
    d.freq_format2 = coded_item(d, "freq_format", 2);
    d.spec_type1 = coded_item(d, "spec_type", 1);
    d.spec_type2 = coded_item(d, "spec_type", 2);
    check_contin(d);
    read_src_sf(d, 1);
    read_src_sf(d, 2);
    read_num_freqs(d, 1);
    read_num_freqs(d, 2);
    read_record_freq(d, 1);
    read_record_freq(d, 2);
}

void output_defs(distortion_driver &d)
{
    // One float of rank 0, which the golden header shows as "DIFF FLOAT[1] rank 0".
    add_fea_fld("DIFF", 1, 0, nullptr, FLOAT, nullptr, d.outhd);
}

int testdiff(std::vector<std::string> args)
{
    // Static, like argv below, because argv holds pointers into these strings. The program name
    // has to be inserted before the pointers are taken, since inserting moves the strings.
    static std::vector<std::string> keep;
    keep = std::move(args);
    keep.insert(keep.begin(), "testdiff");
    static std::vector<char *> argv;
    for (auto &a : keep)
        argv.push_back(a.data());
    // The closing null that argv has in a real main; the count passed on comes from keep.size()
    // and leaves it out.
    argv.push_back(nullptr);
    // With GNU getopt, 0 makes the scan start afresh, even if option parsing has already run in
    // this process.
    optind = 0;
    debug_level = 0;
    drv = distortion_driver{};
    program_steps steps{nullptr, check_headers, nullptr, nullptr, output_defs, nullptr};
    distortion_startup(drv, TestProgram, steps, static_cast<int>(keep.size()), argv.data());
    int64_t n = 0;
    // n counts pairs from 0 relative to the start of the ranges, so after the loop it is the
    // number of pairs read and the divisor of the mean.
    for (; read_pair(drv, n); ++n) {
        double diff = drv.inbuf1[0] - drv.inbuf2[0];
        sum += diff;
        // With -a nothing is written and the mean alone is printed; with -A the records are
        // written and the mean is printed too.
        if (!drv.a_specified) {
            *drv.outdata = static_cast<float>(diff);
            write_output_record(drv, n);
        }
    }
    // An empty range prints 0 instead of dividing by zero.
    if (drv.a_specified || drv.A_specified)
        std::printf("%g\n", n ? sum / static_cast<double>(n) : 0.0);
    return 0;
}

// Frames whose first value is base + record number.
std::vector<SpecFrame> frames(int count, float base, int tag_step = 0)
{
    std::vector<SpecFrame> v;
    for (int i = 0; i < count; ++i) {
        SpecFrame f{{base + static_cast<float>(i + 1), 1, 1, 1, 1}};
        // A tag_step of 0 stands for 1, so by default the tag is the record number: 1, 2, 3 and so
        // on.
        f.tag = (i + 1) * (tag_step ? tag_step : 1);
        v.push_back(f);
    }
    return v;
}

class Driver : public testing::Test {
protected:
    // Must be declared before the paths below, whose initialisers call it; members are initialised
    // in order of declaration.
    TempDir dir;
    std::string a = dir.file("a.spec"), b = dir.file("b.spec"), out = dir.file("out.fea");

    void SetUp() override
    {
        // Record k holds 100 + k in a and k in b. These are small whole numbers, exact in float,
        // so the tests can compare differences with ==.
        write_spec(a, SpecLayout{}, frames(20, 100));
        write_spec(b, SpecLayout{}, frames(20, 0));
    }
    // stdin_path names the file to serve as standard input, for arguments that use "-".
    RunResult run(std::vector<std::string> args, const std::string &stdin_path = "")
    {
        return run_child(
            dir.path().string(), [&] { return testdiff(args); }, stdin_path);
    }
    std::string fatal(const char *text)
    {
        return std::string("testdiff: ") + text + " - exiting\n";
    }
    std::string usage_line() { return std::string("Usage: ") + Usage + "\n"; }
    std::string params(const std::string &text)
    {
        std::string p = dir.file("params");
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the child opens it. The name is fixed, so a second call within a test replaces the first
        // file.
        std::ofstream(p) << text;
        return p;
    }
    // Options, then -P with a parameter file holding `text` (unless empty),
    // then the three file names.
    std::vector<std::string> with_files(std::vector<std::string> options, const std::string &text)
    {
        if (!text.empty())
            options.insert(options.end(), {"-P", params(text)});
        options.insert(options.end(), {a, b, out});
        return options;
    }
};

// An empty prefix means that the usage line is the whole of the error output. The cases also pin
// the count of names: three without -a, two with it, and no more than two ranges, whether given by
// -p or -r.
TEST_F(Driver, UsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
    } cases[] = {
        {{"-z", a, b, out}, ""},
        {{"-x"}, ""},
        {{"-p", "1", "-r", "2", "-p", "3", a, b, out}, "testdiff: too may -r options.\n"},
        {{"-a", a, b, out}, "testdiff: too many file names.\n"},
        {{a, b, out, out}, "testdiff: too many file names.\n"},
        {{a, b}, "testdiff: not enough file names.\n"},
        {{"-a", a}, "testdiff: not enough file names.\n"},
    };
    for (const auto &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.prefix + usage_line()) << c.args[0];
    }
}

TEST_F(Driver, NameChecksComeBeforeAnyFileIsOpened)
{
    // This file does not exist, so a driver that opened its inputs first would report that instead
    // of the clash of names. The last case is refused because -A prints its mean on standard
    // output, where it would mix with the records.
    std::string missing = dir.file("missing");
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {{"-", "-", out}, "input files both standard input"},
        {{missing, b, missing}, "output file same as first input file"},
        {{a, missing, missing}, "output file same as second input file"},
        {{"-A", missing, b, "-"}, "-A specified, but output file is standard output"},
    };
    for (const auto &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fatal(c.text));
    }
}

// The names differ as text, through a symbolic link and a "/./" path, so comparing strings is not
// enough to find the clash. The last run reaches the same file through redirected standard input.
TEST_F(Driver, OutputThatIsAnInputUnderAnotherNameIsRefusedUntouched)
{
    std::string before = slurp(b);
    std::string link = dir.file("link.spec");
    ASSERT_EQ(symlink(b.c_str(), link.c_str()), 0);
    std::string dotted = dir.path().string() + "/./b.spec";
    for (const std::string &o : {link, dotted}) {
        RunResult r = run({a, b, o});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fatal("output file same as second input file"));
    }
    // Standard input that is the output file.
    RunResult r = run({"-", b, a}, a);
    EXPECT_EQ(r.err, fatal("output file same as first input file"));
    // Had the output been opened before the check, b would have been truncated.
    EXPECT_EQ(slurp(b), before);
}

TEST_F(Driver, OutputNamedDashGoesToStandardOutput)
{
    RunResult r = run({a, b, "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string path = dir.file("from_stdout.fea");
    // The captured bytes are saved unchanged, in binary mode, so that the ordinary reader can take
    // them as a file.
    std::ofstream(path, std::ios::binary) << r.out;
    OutputFile o;
    ASSERT_TRUE(read_output(path, "DIFF", nullptr, &o));
    EXPECT_EQ(o.values.size(), 20u);
    EXPECT_EQ(o.values[0], 100.0f);
}

TEST_F(Driver, HeaderMismatchesAreFatal)
{
    // Only the second file is varied; the first keeps the default layout.
    struct Case {
        SpecLayout second;
        std::string err;
    } cases[] = {
        {layout([&](SpecLayout &l) { l.contin = 0; }),
         fatal("one input contains a spectral density, and one contains "
               "discrete powers")},
        {layout([&](SpecLayout &l) { l.record_freq = 100.01; }),
         fatal("input files are mismatched in record_freq and (if tagged) in src_sf")},
        {layout([&](SpecLayout &l) {
             // add_genhd_l returns a pointer to the new item's value, which the edit then sets.
             l.edit = [](header *h) { *add_genhd_l("num_freqs", nullptr, 1, h) = 0; };
         }),
         fatal("num_freqs missing or not positive in second input file")},
        {layout([&](SpecLayout &l) {
             // Far outside the range of an integer. Converting it before testing the range would
             // be undefined behaviour, yet the ordinary message is expected.
             l.edit = [](header *h) { *add_genhd_d("num_freqs", nullptr, 1, h) = -1e300; };
         }),
         fatal("num_freqs missing or not positive in second input file")},
        {layout([&](SpecLayout &l) {
             l.edit = [](header *h) { *add_genhd_d("num_freqs", nullptr, 1, h) = 1e300; };
         }),
         fatal("num_freqs larger than the spectrum field in second input file")},
        {layout([&](SpecLayout &l) {
             // One more than the five values that frames puts in a record.
             l.edit = [](header *h) { *add_genhd_l("num_freqs", nullptr, 1, h) = 6; };
         }),
         fatal("num_freqs larger than the spectrum field in second input file")},
        {layout([&](SpecLayout &l) {
             // A plain long where a coded item is wanted. This message names the item and the
             // path, so it is spelled out instead of built by fatal.
             l.edit = [](header *h) { add_genhd_l("contin", nullptr, 1, h); };
         }),
         "testdiff: header item \"contin\" in " + b + " undefined or wrong type - exiting\n"},
    };
    for (const auto &c : cases) {
        write_spec(b, c.second, frames(3, 0));
        // Header errors come before the test of -a with -A.
        RunResult r = run({"-a", "-A", a, b});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // With a valid second header the option conflict itself is reported, which shows that the runs
    // above did carry a second error that had to wait.
    write_spec(b, SpecLayout{}, frames(3, 0));
    EXPECT_EQ(run({"-a", "-A", a, b}).err, fatal("both -a and -A specified"));
}

TEST_F(Driver, RecordFreqOrMatchingTagsAreEnough)
{
    // Rates 0.01 percent apart: accepted only when tagged with matching src_sf.
    write_spec(a, layout([&](SpecLayout &l) {
                   l.tagged = 1;
                   l.src_sf = 8000;
               }),
               frames(3, 100));
    write_spec(b, layout([&](SpecLayout &l) {
                   l.tagged = 1;
                   l.record_freq = 100.01;
                   // 8000.5 is 0.00625 percent from 8000 and still matches; 8001 below is 0.0125
                   // percent away and does not.
                   l.src_sf = 8000.5;
               }),
               frames(3, 0));
    RunResult r = run({a, b, out});
    EXPECT_EQ(r.status, 0) << r.err;
    OutputFile o;
    ASSERT_TRUE(read_output(out, "DIFF", nullptr, &o));
    EXPECT_EQ(o.hd->common.tag, 1);
    // The output takes the value of the first input, not 8000.5.
    EXPECT_EQ(get_genhd_val("src_sf", o.hd, 0), 8000);
    // The two record rates disagree, so the output must not state one.
    EXPECT_EQ(get_genhd(("record_freq"), o.hd), nullptr);
    EXPECT_EQ(o.tags, (std::vector<int32_t>{1, 2, 3}));

    write_spec(b, layout([&](SpecLayout &l) {
                   l.tagged = 1;
                   l.record_freq = 100.01;
                   l.src_sf = 8001;
               }),
               frames(3, 0));
    r = run({a, b, out});
    EXPECT_EQ(r.err, fatal("input files are mismatched in record_freq and (if tagged) in src_sf"));
}

struct RangeCase {
    std::vector<std::string> args; // before the file names
    std::string params;            // parameter file text, when not empty
    // First record in input 1 and in input 2, counted from 1, as stored in the output header's
    // "start" item.
    std::vector<int32_t> start;
    // Number of records asked for, 0 when the range is left open. "5:+2" means records 5 to 7,
    // hence 3.
    int32_t nan;
    std::vector<float> diffs; // the output records
};

// A single range serves both inputs. With 3:5 and 10:12 the first difference is 103 - 10 = 93, and
// an open range takes its size from the bounded one. A count of -2 is a valid empty run. In the
// last case the range on the command line wins, so the wrongly typed parameters go unnoticed.
TEST_F(Driver, RangesThroughTheOutputItems)
{
    // Input 1 record k holds 100 + k, input 2 record k holds k.
    RangeCase cases[] = {
        {{}, "", {1, 1}, 0, std::vector<float>(20, 100)},
        {{"-p", "18:"}, "", {18, 18}, 0, {100, 100, 100}},
        {{"-p", "5:+2"}, "", {5, 5}, 3, {100, 100, 100}},
        {{"-r", "19"}, "", {19, 19}, 1, {100}},
        {{"-p", "3:5", "-r", "10:12"}, "", {3, 10}, 3, {93, 93, 93}},
        {{"-p", "3:", "-r", "10:12"}, "", {3, 10}, 3, {93, 93, 93}},
        {{"-p", "3:5", "-r", "10:"}, "", {3, 10}, 3, {93, 93, 93}},
        {{}, "int start = 18;\n", {18, 18}, 0, {100, 100, 100}},
        {{}, "int start = {2, 19};\nint nan = 2;\n", {2, 19}, 2, {83, 83}},
        {{}, "int nan = -2;\n", {1, 1}, -2, {}},
        {{"-p", "20"}, "string start = \"x\";\nfloat nan = 1;\n", {20, 20}, 1, {100}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = with_files(c.args, c.params);
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // A range that the data can satisfy, or an open one that simply runs out, must give no
        // warning.
        EXPECT_EQ(r.err, "");
        OutputFile o;
        ASSERT_TRUE(read_output(out, "DIFF", nullptr, &o));
        EXPECT_EQ(long_item(o.hd, "start"), c.start);
        EXPECT_EQ(long_item(o.hd, "nan"), std::vector<int32_t>{c.nan});
        EXPECT_EQ(o.values, c.diffs);
    }
}

// Ranges must hold a record, agree in size and start at 1 or later. "1:3" and "-4:-2" both have 3
// records, so the size check passes and the start is what fails. "-2147483648:2147483646" spans
// 4294967295 records, more than an int32_t holds, and must still be refused for its start.
TEST_F(Driver, BadRangesAreFatal)
{
    struct Case {
        std::vector<std::string> args;
        std::string params;
        const char *text;
    } cases[] = {
        {{"-p", "7:3"}, "", "empty range of records specified"},
        {{"-p", "3", "-r", "9:8"}, "", "empty range of records specified"},
        {{"-p", "3:7", "-r", "10:20"}, "", "inconsistent range sizes specified"},
        {{"-p", "0:5"}, "", "range starts before beginning of first input file"},
        {{"-p", "1:3", "-r", "-4:-2"}, "", "range starts before beginning of second input file"},
        {{"-p", "-2147483648:2147483646"}, "", "range starts before beginning of first input file"},
        {{}, "int start = {1, 2, 3};\n", "size of array parameter \"start\" is not 2"},
        {{}, "float start = 1;\n", "type of symbol \"start\" is not int or int array"},
        {{}, "int nan = {1, 2};\n", "type of symbol \"nan\" is not int"},
        {{}, "int start = {0, 1};\n", "range starts before beginning of first input file"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = with_files(c.args, c.params);
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fatal(c.text));
    }
}

TEST_F(Driver, PrematureEndWarnsAndSucceeds)
{
    write_spec(b, SpecLayout{}, frames(4, 0));
    // Asks for records 2 to 11 while the second file has 4, so records 2, 3 and 4 are read: a
    // warning, but exit status 0.
    RunResult r = run({"-p", "2:+9", a, b, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "testdiff: WARNING: premature end of file in \"" + b + "\"; only 3 records read\n");
    // Without a count, the shorter input just ends the data.
    r = run({"-a", a, b});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "100\n");
}

TEST_F(Driver, TagMismatchIsReportedOnceAndInputOneTagsStay)
{
    std::vector<SpecFrame> f2 = frames(9, 0);
    // Index 6 is record 7, whose tag in the first input is 7. Record 8 disagrees as well, but the
    // warning is expected once, for the first mismatch.
    f2[6].tag = 70;
    f2[7].tag = 80;
    write_spec(a, layout([&](SpecLayout &l) {
                   l.tagged = 1;
                   l.src_sf = 8000;
               }),
               frames(9, 100));
    write_spec(b, layout([&](SpecLayout &l) {
                   l.tagged = 1;
                   l.src_sf = 8000;
               }),
               f2);
    RunResult r = run({a, b, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "testdiff: WARNING: tags mismatch in record 7. (7 != 70)\n");
    OutputFile o;
    ASSERT_TRUE(read_output(out, "DIFF", nullptr, &o));
    EXPECT_EQ(o.tags, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(o.hd->common.tag, 1);
}

TEST_F(Driver, PipedInputReadsAsAFile)
{
    // A pipe cannot be repositioned, so records 1 and 2 have to be read past to reach record 3.
    // The -a after the file names depends on getopt accepting options there, as GNU getopt does.
    RunResult r = through_fifo(dir.path().string(), a, [&](const std::string &fifo) {
        return run({"-p", "3:+1", "-", b, "-a"}, fifo);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100\n");
}

// The output header, item by item, as a text.
std::string describe(header *hd)
{
    std::ostringstream s;
    s << "prog=" << hd->common.prog << " vers=" << hd->common.vers
      << " progdate=" << hd->common.progdate << " tag=" << hd->common.tag
      << " type=" << hd->common.type << " fea_type=" << hd->hd.fea->fea_type << "\n";
    for (int i = 0; i < hd->variable.nnames; ++i)
        s << "source " << hd->variable.source[i] << (hd->variable.srchead[i] ? " +header" : "")
          << "\n";
    // No newline is added here because the stored comment already ends in one, as the golden text
    // shows.
    s << "comment " << (hd->variable.comment ? hd->variable.comment : "(none)");
    s << "refer " << (hd->variable.refer ? hd->variable.refer : "(none)") << "\n";
    int count = 0;
    char **names = genhd_list(&count, hd);
    // The names are copied into strings before the array that holds them is freed.
    std::vector<std::string> items(names, names + count);
    std::free(names);
    // Sorted so that the text does not depend on the order in which items were added.
    std::sort(items.begin(), items.end());
    for (const auto &name : items) {
        int size = 0;
        int type = genhd_type(name.c_str(), &size, hd);
        s << name << " " << type_codes[type] << "[" << size << "]";
        for (int i = 0; i < size; ++i) {
            // Coded items are shown by name; the numeric getter below serves the other types.
            if (type == CODED) {
                const char **coded = get_genhd_coded(name.c_str(), hd);
                s << " " << coded[i];
                std::free(coded);
            }
            else
                s << " " << get_genhd_val_array(name.c_str(), i, hd, 0);
        }
        s << "\n";
    }
    for (unsigned i = 0; i < hd->hd.fea->field_count; ++i)
        s << "field " << hd->hd.fea->names[i] << " " << type_codes[hd->hd.fea->types[i]] << "["
          << hd->hd.fea->sizes[i] << "] rank " << hd->hd.fea->ranks[i] << "\n";
    return s.str();
}

TEST_F(Driver, GoldenOutputHeader)
{
    auto refer = [](header *h) { h->variable.refer = savestring("ref.sd"); };
    write_spec(a, layout([&](SpecLayout &l) {
                   l.tagged = 1;
                   l.src_sf = 8000;
                   l.edit = refer;
               }),
               frames(20, 100));
    write_spec(b, layout([&](SpecLayout &l) {
                   l.tagged = 1;
                   // 0.005 percent from the first file's 100, close enough to match, so
                   // record_freq stays in the output with the first file's value.
                   l.record_freq = 100.005;
                   l.src_sf = 8000;
               }),
               frames(20, 0));
    // Has to lose to the command line: 4:+1 gives 2 records, and "nan" is expected to be 2.
    std::string p = params("int nan = 99;\n");
    RunResult r = run({"-p", "4:+1", "-r", "6:", "-P", p, a, b, out});
    ASSERT_EQ(r.status, 0) << r.err;
    OutputFile o;
    ASSERT_TRUE(read_output(out, "DIFF", nullptr, &o));
    // start_time is 0.03 because three records at 100 per second come before record 4. Both
    // sources keep their headers embedded, and the reference comes from the first input.
    EXPECT_EQ(describe(o.hd), "prog=testdiff vers=1.1 progdate=9/10/98 tag=1 type=13 fea_type=0\n"
                              "source " +
                                  a +
                                  " +header\n"
                                  "source " +
                                  b +
                                  " +header\n"
                                  "comment testdiff -p 4:+1 -r 6: -P " +
                                  p + " " + a + " " + b + " " + out +
                                  "\n"
                                  "refer ref.sd\n"
                                  "distortion_type CODED[1] MBSD\n"
                                  "nan LONG[1] 2\n"
                                  "record_freq DOUBLE[1] 100\n"
                                  "src_sf DOUBLE[1] 8000\n"
                                  "start LONG[2] 4 6\n"
                                  "start_time DOUBLE[1] 0.03\n"
                                  "field DIFF FLOAT[1] rank 0\n");
    // Records 4 and 5 against 6 and 7: 104 - 6 and 105 - 7 are both 98. The tags follow the first
    // input.
    EXPECT_EQ(o.values, (std::vector<float>{98, 98}));
    EXPECT_EQ(o.tags, (std::vector<int32_t>{4, 5}));
}

TEST_F(Driver, DebugTracesOfTheStartUp)
{
    RunResult r = run({"-x", "1", "-p", "2:+0", a, b, out});
    EXPECT_EQ(r.status, 0);
    // The whole trace is compared, so the order of the start-up steps is fixed too. "2:+0" is a
    // single record, hence nan = 1.
    EXPECT_EQ(r.err, "testdiff: first input file = \"" + a +
                         "\"\n"
                         "testdiff: second input file = \"" +
                         b +
                         "\"\n"
                         "testdiff: start = {2, 2}, nan = 1\n"
                         "testdiff: creating output header\n"
                         "testdiff: output file is not tagged\n"
                         "testdiff: output record_freq defined; value is 100\n"
                         "testdiff: opening output file\n"
                         "testdiff: output file = \"" +
                         out +
                         "\"\n"
                         "testdiff: writing header\n"
                         "testdiff: allocating input and output record structrures\n");
}

// Six values force a second line, which starts with the index of its first value, [5]. File number
// 0 leaves the file and record out of the heading, although 7 is passed.
TEST(ArrayPrinters, HeadingsAndFiveValuesPerLine)
{
    ProgName = "prog";
    const float f[6] = {1, 2, 3, 4, 5, 6.5};
    const double d[2] = {0.25, -1e10};
    testing::internal::CaptureStderr();
    print_farray(2, 7, "input data", 6, f);
    print_darray(0, 7, "freqs", 2, d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: file 2 record 7 input data ...\n [0]\t"
              "             1             2             3             4             5\n [5]\t"
              "           6.5\n"
              "prog: freqs ...\n [0]\t          0.25        -1e+10\n");
}

} // namespace
