// vocast end to end: the built program in a subprocess over the recording
// test device.
#include <cstring>

#include "support/sphere_images.h"
#include "vocast_runner.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

namespace {

// VOCAST is a placeholder that usage_text replaces with the path the program is started by.
const std::string kUsage =
    "Usage: VOCAST [-f<sample frequency>] [-c<channel> (0, 1 or 2)] [-r<range>] [-s<start time>] "
    "[-e<end time>] [-x<debug level>] [-H] [[-i]<input file>]\n"
    "If no channel is specified and files are headerless, input is assumed to be mono.\n"
    "For mono files with headers, Channel == 2: send to both outputs; 1: to channel 1; 0: to channel 0.\n"
    "For headerless files, Channel == 2: stereo data, stereo output; 1: to channel 1; 0: to channel 0.\n"
    "If no input file is specified, input is taken from stdin.\n"
    "If -H is specified, the file is treated as headerless.\n";

std::string usage_text()
{
    std::string u = kUsage;
    // Replaces the first match only, which is the program name; 6 is the length of the
    // placeholder.
    u.replace(u.find("VOCAST"), 6, vocast_path());
    return u;
}

// Describes a sampled-data file for write_zuna. The default is a ramp whose values equal their
// frame index, with a peak of 20000. That peak already lies between 16384 and 32767, so vocast
// does not shift the samples and a test can compare them with ramp_values directly.
struct ZunaFile {
    int frames = 20000;
    int channels = 1;
    double rate = 8000;
    double start_time = 0;
    bool has_max = true;
    double max_value = 20000;
    std::function<short(int frame, int channel)> value = [](int k, int) { return short(k); };
};

void write_zuna(const std::string &path, const ZunaFile &z)
{
    header *hd = new_header(FT_FEA);
    // One start time per channel, all equal.
    std::vector<double> st(size_t(z.channels), z.start_time);
    init_feasd_hd(hd, SHORT, z.channels, st.data(), 0, z.rate);
    if (z.has_max) {
        auto *m = static_cast<double *>(std::malloc(sizeof(double)));
        *m = z.max_value;
        add_genhd_d("max_value", m, 1, hd);
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    write_header(hd, f);
    feasd *r = allo_feasd_recs(hd, SHORT, z.frames, nullptr, 0);
    auto *d = static_cast<int16_t *>(r->data);
    // Channels are interleaved: frame k of channel c sits at k * channels + c.
    for (int k = 0; k < z.frames; ++k)
        for (int c = 0; c < z.channels; ++c)
            d[k * z.channels + c] = z.value(k, c);
    put_feasd_recs(r, 0, z.frames, hd, f);
    std::fclose(f);
    std::free(r->data);
    std::free(r);
    free_header(hd);
}

class Vocast : public ::testing::Test {
protected:
    std::string audio(const std::string &options = "speed=50") const
    {
        return "fake:" + dir_.path().string() + (options.empty() ? "" : "," + options);
    }
    VocastRun run(std::vector<std::string> args, const std::string &options = "speed=50")
    {
        VocastCall c;
        c.args = std::move(args);
        c.audio = audio(options);
        return run(c);
    }
    // Both overloads end here, so a run that hits the timeout fails the test without a check of
    // its own.
    VocastRun run(const VocastCall &c)
    {
        VocastRun r = run_vocast(c);
        EXPECT_FALSE(r.timed_out) << "vocast hung";
        return r;
    }
    std::vector<short> played() const { return read_shorts(dir_.file("play.raw")); }
    std::vector<std::string> log() const { return read_lines(dir_.file("log")); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // Until the first block has reached the device: the handlers are in place.
    void wait_for_playback() const
    {
        // Gives up after 500 polls of 10 ms, about 5 s, and returns without reporting it; the
        // caller then goes on as if playback had begun.
        for (int i = 0; i < 500; ++i) {
            for (auto &l : log())
                if (l.rfind("write play", 0) == 0)
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The frames played, without the decay ramp that follows them.
    std::vector<short> played_frames(size_t frames, int channels = 1) const
    {
        auto p = played();
        size_t n = frames * size_t(channels);
        EXPECT_GE(p.size(), n);
        // Shortened to the frames asked for but not lengthened, so a play that stopped early also
        // fails the caller's comparison instead of being padded with zeros.
        p.resize(std::min(p.size(), n));
        return p;
    }
    // Whatever was played beyond the given frames; empty if there was nothing more.
    std::vector<short> ramp_after(size_t frames, int channels = 1) const
    {
        auto p = played();
        size_t n = frames * size_t(channels);
        return n < p.size() ? std::vector<short>(p.begin() + long(n), p.end()) : std::vector<short>{};
    }

    TempDir dir_;
};

std::string raw_ramp(int n) { return shorts_bytes(ramp_values(0, n)); }

} // namespace

// Checks the exact error text, output and exit status for a table of command lines. Time options
// and -r exclude one another, and the message names the option that came second. The obsolete
// letters are accepted in silence, but with -x 1 set first they bring up a notice and the usage
// text.
TEST_F(Vocast, OptionTable)
{
    write_file(file("f.raw"), raw_ramp(2000));
    std::string f = file("f.raw");
    struct Row { std::vector<std::string> args; std::string err, out; int status; };
    std::vector<Row> rows = {
        {{}, usage_text(), "", 4},
        {{"-h"}, usage_text(), "", 4},
        {{"-?"}, usage_text(), "", 4},
        {{"-z", f}, usage_text(), "", 4},
        {{"-H", "-f"}, usage_text(), "", 4},
        {{"-s", "1", "-r", "5", f}, "Cannot use -r with -s or -e\n", "", 1},
        {{"-e", "1", "-r", "5", f}, "Cannot use -r with -s or -e\n", "", 1},
        {{"-r", "5", "-s", "1", f}, "Cannot use -s with -r\n", "", 1},
        {{"-r", "5", "-e", "1", f}, "Cannot use -e with -r\n", "", 1},
        {{"-c", "3", f}, "Bad channel specification (3)\n", "", 4},
        {{"-c", "-1", f}, "Bad channel specification (-1)\n", "", 4},
        {{"-x", "1", "-k", f}, "Options [wkRgC] are now obsolete.\n" + usage_text(), "", 4},
        {{"-k", "-w", "-R", "-g", "-C", "-q", "-H", f}, "", "", 0},
        {{file("missing")}, "Can't open " + file("missing") + " for input.\n", "", 4},
        {{""}, "Can't open  for input.\n", "", 4},
        {{"-H", f, file("missing")}, "Can't open " + file("missing") + " for input.\n", "", 4},
    };
    for (auto &r : rows) {
        // Joins the arguments in brackets, so that a failure shows which row it came from, even
        // one with an empty argument.
        std::string shown;
        for (auto &a : r.args)
            shown += "[" + a + "]";
        VocastRun got = run(r.args);
        EXPECT_EQ(got.err, r.err) << shown;
        EXPECT_EQ(got.out, r.out) << shown;
        EXPECT_EQ(got.status, r.status) << shown;
    }
}

TEST_F(Vocast, RateOptionTakesKilohertzOrHertz)
{
    write_file(file("f.raw"), raw_ramp(400));
    struct Row { const char *f; uint32_t device_rate; std::string note; };
    // The number 96 is still taken as kilohertz, giving 96000 Hz and 48000 as the nearest rate the
    // device has. 97 is taken as hertz, and 8000 is then the nearest. The note shows the rate
    // after this conversion.
    Row rows[] = {
        {"8000", 8000, ""},
        {"8", 8000, ""},
        {"8.0", 8000, ""},
        {"96", 48000, "Closest rate available to that requested (96000.000000) is 48000\n"},
        {"97", 8000, "Closest rate available to that requested (97.000000) is 8000\n"},
        {"44.1", 44100, ""},
    };
    for (auto &r : rows) {
        // last_play_word looks for the last settings in the log, so an old log could hide a run
        // that sent none.
        std::remove(file("log").c_str());
        VocastRun got = run({"-H", "-f", r.f, file("f.raw")});
        EXPECT_EQ(got.status, 0) << r.f;
        EXPECT_EQ(got.err, r.note) << r.f;
        EXPECT_EQ(last_play_word(log(), 0), r.device_rate) << r.f;
    }
}

TEST_F(Vocast, HeaderlessMonoPlaysEveryFrameThenTheRamp)
{
    write_file(file("f.raw"), raw_ramp(20000));
    VocastRun got = run({"-H", "-f", "8", file("f.raw")});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(played_frames(20000), ramp_values(0, 20000));
    auto l = log();
    EXPECT_EQ(last_play_word(l, 4), 1u);   // one channel
    EXPECT_EQ(last_play_word(l, 12), 3u);  // linear
    // drained before it was closed
    ASSERT_GE(l.size(), 3u);
    // One more entry lies between the drain and the close; its text is not checked here.
    EXPECT_EQ(l[l.size() - 3], "drain play");
    EXPECT_EQ(l.back(), "close play");
}

TEST_F(Vocast, DecayRampFromFullScale)
{
    std::vector<short> v = {100, 32767};
    write_file(file("f.raw"), shorts_bytes(v));
    ASSERT_EQ(run({"-H", file("f.raw")}).status, 0);
    auto ramp = ramp_after(2);
    // The 98th step is 32767 * 0.9^98, about 1.07, and the 99th about 0.97. The 99th value is thus
    // the first to truncate to 0, and it ends the ramp.
    ASSERT_EQ(ramp.size(), 99u);
    EXPECT_EQ(ramp.front(), 29490);  // 32767 * 0.9
    EXPECT_EQ(ramp.back(), 0);
    for (size_t i = 1; i < ramp.size(); ++i)
        EXPECT_LE(ramp[i], ramp[i - 1]);

    // a last value of magnitude 1 or less: no ramp
    write_file(file("g.raw"), shorts_bytes({500, -1}));
    // The first run's samples must go, as the whole file is compared next.
    std::remove(file("play.raw").c_str());
    ASSERT_EQ(run({"-H", file("g.raw")}).status, 0);
    EXPECT_EQ(played(), (std::vector<short>{500, -1}));
}

// The last frame holds both extremes, 32767 and -32768. Both fall below magnitude 1 at the same
// step, so the ramp is 99 frames, or 198 values, long.
TEST_F(Vocast, StereoRampEndsAtSilenceOnBothSides)
{
    write_file(file("s.raw"), shorts_bytes({1, 2, 32767, -32768}));
    ASSERT_EQ(run({"-H", "-c", "2", file("s.raw")}).status, 0);
    EXPECT_EQ(last_play_word(log(), 4), 2u);
    auto ramp = ramp_after(2, 2);
    ASSERT_EQ(ramp.size(), 2u * 99);
    EXPECT_EQ(ramp[ramp.size() - 2], 0);
    EXPECT_EQ(ramp.back(), 0);
}

TEST_F(Vocast, HeaderlessStereoLengthIsSizeOverFour)
{
    // 4001 values are 8002 bytes, and 8002 / 4 is 2000 whole frames; the value 4000 at the end has
    // no partner.
    std::vector<short> v = ramp_values(0, 4001);  // an odd value out: 2000 frames
    write_file(file("s.raw"), shorts_bytes(v));
    ASSERT_EQ(run({"-H", "-c", "2", "-f", "8", file("s.raw")}).status, 0);
    EXPECT_EQ(played_frames(2000, 2), ramp_values(0, 4000));
}

TEST_F(Vocast, HeaderlessTimesSkipAndEnd)
{
    write_file(file("f.raw"), raw_ramp(20000));
    // At 8000 Hz the start is frame 8000 and the end frame 12000, which leaves 4000 frames. The
    // last one played is 11999, and the ramp has to start from that value times 0.9, or 10799, not
    // from the end of the file.
    ASSERT_EQ(run({"-H", "-f", "8", "-s", "1", "-e", "1.5", file("f.raw")}).status, 0);
    EXPECT_EQ(played_frames(4000), ramp_values(8000, 4000));
    EXPECT_EQ(ramp_after(4000).front(), short(11999 * 0.9f));
}

TEST_F(Vocast, SampleRangesOnAHeaderFile)
{
    write_zuna(file("z.zuna"), {});
    struct Row { const char *range; int first; int count; };
    // Ranges count frames from 1 and include both ends, so 100-200 is 101 frames starting at index
    // 99. With a plus sign the second number is added to the first: 100:+50 means 100 to 150. An
    // end past the file is cut back: 19990 to 20000 is 11 frames.
    Row rows[] = {
        {"100", 99, 1},
        {"100:", 99, 20000 - 99},
        {":500", 0, 500},
        {"100:+50", 99, 51},
        {"100-200", 99, 101},
        {"19990:30000", 19989, 11},
        {"0:9", 0, 9},  // nothing before the first frame
    };
    for (auto &r : rows) {
        std::remove(file("play.raw").c_str());
        VocastRun got = run({"-r", r.range, file("z.zuna")});
        ASSERT_EQ(got.status, 0) << r.range << ": " << got.err;
        EXPECT_EQ(played_frames(size_t(r.count)), ramp_values(r.first, r.count)) << r.range;
        auto ramp = ramp_after(size_t(r.count));
        // The ramp continues from the last frame of the range. For the range 100 the sample is 99
        // and the ramp begins at 89. A last value of 1 or less would give no ramp to check.
        if (r.first + r.count - 1 > 1) {
            ASSERT_FALSE(ramp.empty()) << r.range;
            EXPECT_EQ(ramp.front(), short(float(r.first + r.count - 1) * 0.9f)) << r.range;
        }
    }
}

TEST_F(Vocast, TimeRangesFollowTheFilesStartTime)
{
    ZunaFile z;
    // Times on the command line are on the file's own scale, so 2.5 lies 0.5 s, or 4000 frames,
    // into this file, and 2.25 ends it after 2000.
    z.start_time = 2.0;
    write_zuna(file("z.zuna"), z);
    struct Row { std::vector<std::string> args; int first; int count; };
    std::vector<Row> rows = {
        {{"-s", "2.5"}, 4000, 16000},
        {{"-s", "2.5", "-e", "3.0"}, 4000, 4000},
        {{"-s", "1.0"}, 0, 20000},          // before the start: nothing skipped
        {{"-s", "2.0"}, 0, 20000},
        {{"-e", "10"}, 0, 20000},           // beyond the end: the length stays
        {{"-e", "2.25"}, 0, 2000},
    };
    for (auto &r : rows) {
        std::remove(file("play.raw").c_str());
        auto args = r.args;
        args.push_back(file("z.zuna"));
        VocastRun got = run(args);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(played_frames(size_t(r.count)), ramp_values(r.first, r.count)) << r.args[1];
    }
}

TEST_F(Vocast, EmptyRangeIsReportedAndTheNextFilePlays)
{
    write_zuna(file("z.zuna"), {});
    write_file(file("f.raw"), raw_ramp(300));
    // The file has 20000 frames, so 30000 lies beyond its end. The message comes once for each
    // name and the status stays 0, because an empty range does not end the run.
    VocastRun got = run({"-r", "30000:", file("z.zuna"), file("z.zuna")});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "The requested range is not present in the file, or the file has zero length.\n"
                       "The requested range is not present in the file, or the file has zero length.\n");
    EXPECT_TRUE(played().empty());
}

TEST_F(Vocast, SeveralFilesInOneRun)
{
    write_file(file("a.raw"), shorts_bytes({1, 1, 1}));
    write_zuna(file("z.zuna"), {});
    // The last value is 1, which gives no ramp, so the two plays follow each other with nothing in
    // between. The device is opened anew for the second file.
    VocastRun got = run({"-H", "-f", "8", file("a.raw"), file("a.raw")});
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(played(), (std::vector<short>{1, 1, 1, 1, 1, 1}));
    int opens = 0;
    for (auto &l : log())
        opens += l == "open play";
    EXPECT_EQ(opens, 2);

    std::remove(file("play.raw").c_str());
    got = run({"-r", "1:3", file("z.zuna"), "-r", "5", file("z.zuna")});  // options end at the first name
    // The second -r is taken as a file name after z.zuna, and a name that cannot be opened ends
    // the run with status 4.
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(got.err, "Can't open -r for input.\n");
}

// The header's peak sets the shift: the samples move left until the peak lies between 16384 and
// 32767. 10000 * 2 is 20000 and 300 * 64 is 19200. A peak that is missing, too small, not a number
// or out of range leaves the samples as they are.
TEST_F(Vocast, PeakRules)
{
    struct Row { bool has; double max; int shift; };
    Row rows[] = {
        {true, 200, 7},       // 200 * 128 lies between 16384 and 32767
        {true, 16384, 0},
        {true, 10000, 1},
        {true, -300, 6},      // the magnitude counts
        {true, 100, 0},       // below 128: taken as full scale
        {false, 0, 0},        // missing: full scale
        {true, NAN, 0},
        {true, 1e30, 0},
    };
    for (auto &r : rows) {
        ZunaFile z;
        z.frames = 50;
        z.has_max = r.has;
        z.max_value = r.max;
        // The samples run from -25 to 24 whatever the header says, so the result shows that the
        // stored peak decides and not the data.
        z.value = [](int k, int) { return short(k - 25); };
        write_zuna(file("z.zuna"), z);
        std::remove(file("play.raw").c_str());
        ASSERT_EQ(run({file("z.zuna")}).status, 0);
        std::vector<short> want;
        // The shift is done on the unsigned bit pattern, which is well defined for negative
        // samples too: -25 shifted by 7 comes back as -3200.
        for (int k = 0; k < 50; ++k)
            want.push_back(short(uint16_t(uint32_t(uint16_t(short(k - 25))) << r.shift)));
        EXPECT_EQ(played_frames(50), want) << r.max;
    }
}

TEST_F(Vocast, StereoZunaFilePlaysStereo)
{
    ZunaFile z;
    z.frames = 100;
    z.channels = 2;
    // The second channel is the first one negated, so swapped channels or a start in the middle of
    // a frame would show.
    z.value = [](int k, int c) { return short(c ? -k : k); };
    write_zuna(file("z.zuna"), z);
    // The range counts frames, not values: 11:20 is ten frames, or twenty values.
    ASSERT_EQ(run({"-r", "11:20", file("z.zuna")}).status, 0);
    EXPECT_EQ(last_play_word(log(), 4), 2u);
    std::vector<short> want;
    for (int k = 10; k < 20; ++k)
        want.push_back(short(k)), want.push_back(short(-k));
    EXPECT_EQ(played_frames(10, 2), want);
}

// The same 16000 values are fed to three runs. As mono at 8000 Hz, skipping 1 s leaves the values
// from 8000 on, up to the end of the pipe. As stereo, 0.5 s is 4000 frames or again 8000 values,
// so the expected samples are the same. A skip of 3 s needs 24000 frames, more than there are, and
// ends the run with an error.
TEST_F(Vocast, HeaderlessDataOnAPipe)
{
    std::string data = raw_ramp(16000);
    VocastCall c;
    c.audio = audio();
    c.stdin_pipe = &data;

    c.args = {"-H", "-f", "8", "-s", "1", "-e", "1.5", "-"};  // -e does not apply to a pipe
    VocastRun got = run(c);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(played_frames(8000), ramp_values(8000, 8000));

    std::remove(file("play.raw").c_str());
    c.args = {"-H", "-f", "8", "-c", "2", "-s", "0.5"};  // no name: standard input
    got = run(c);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(played_frames(4000, 2), ramp_values(8000, 8000));

    c.args = {"-H", "-f", "8", "-s", "3", "-"};
    got = run(c);
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, "Exhausted samples while seeking to requested start time (3.000000)\n");
}

// A pipe cannot seek, so the 1000 frames before the range have to be read and dropped.
TEST_F(Vocast, ZunaFileOnAPipeSkipsByReading)
{
    write_zuna(file("z.zuna"), {});
    // The whole file, header included, becomes the bytes sent through the pipe.
    std::ifstream in(file("z.zuna"), std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), {}};
    VocastCall c;
    c.audio = audio();
    c.stdin_pipe = &data;
    c.args = {"-r", "1001:1100", "-"};
    VocastRun got = run(c);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(played_frames(100), ramp_values(1000, 100));
}

TEST_F(Vocast, RedirectedFileOnStandardInput)
{
    write_zuna(file("z.zuna"), {});
    VocastCall c;
    c.audio = audio();
    // Here standard input is a regular file, unlike the pipe in the tests above; the name -
    // selects it.
    c.stdin_file = file("z.zuna");
    c.args = {"-r", "11:20", "-"};
    VocastRun got = run(c);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(played_frames(10), ramp_values(10, 10));
}

TEST_F(Vocast, ZunaFileThatIsNotSampledDataIsRefused)
{
    header *hd = new_header(FT_FEA);
    // A single float field makes a valid header that describes no sampled data.
    add_fea_fld("power", 1, 0, nullptr, FLOAT, nullptr, hd);
    FILE *f = std::fopen(file("p.fea").c_str(), "wb");
    write_header(hd, f);
    std::fclose(f);
    free_header(hd);
    VocastRun got = run({file("p.fea")});
    EXPECT_EQ(got.status, 255);
    // Only the start is compared, since the type number follows it.
    EXPECT_EQ(got.err.rfind("Can't play signals of type 0x", 0), 0u) << got.err;
    EXPECT_TRUE(played().empty());
}

// A device that cannot be opened gives one message per file and does not change the exit status.
// The option string replaces the default speed setting.
TEST_F(Vocast, DeviceFailuresAreShownAndTheRunGoesOn)
{
    write_file(file("f.raw"), raw_ramp(100));
    VocastRun got = run({"-H", file("f.raw"), file("f.raw")}, "busy");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "dacmaster_linux: Cannot open audio device for output: Device or resource busy\n"
                       "dacmaster_linux: Cannot open audio device for output: Device or resource busy\n");
    got = run({"-H", file("f.raw")}, "absent");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "dacmaster_linux: can't play audio data on this hardware platform\n");
}

TEST_F(Vocast, ZeroRateNeverHangs)
{
    write_file(file("f.raw"), raw_ramp(100));
    VocastRun got = run({"-H", "-f", "0", file("f.raw")});
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.err.find("Bad args to closest_srate()\n"), std::string::npos) << got.err;
    // The value is in kilohertz, so 0.001 means 1 Hz.
    got = run({"-H", "-f", "0.001", file("f.raw")});  // one frame a second
    EXPECT_EQ(got.status, 0);
}

TEST_F(Vocast, MuLawDevice)
{
    // Silence at 16 kHz has to come out at the device's 8000 Hz, so 1600 values become 800, one
    // byte apiece. 0xFF is the mu-law code for zero, and a last value of zero adds no ramp.
    write_file(file("f.raw"), shorts_bytes(std::vector<short>(1600, 0)));
    ASSERT_EQ(run({"-H", "-f", "16", file("f.raw")}, "mulaw,speed=50").status, 0);
    std::ifstream in(file("play.raw"), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, std::string(800, char(0xFF)));
    EXPECT_EQ(last_play_word(log(), 0), 8000u);
}

// Stops at random moments: always a drain, then the exit with status 0.
TEST_F(Vocast, InterruptsAlwaysDrainAndExitZero)
{
    write_file(file("f.raw"), raw_ramp(24000));  // 1.5 s at 16 kHz
    std::srand(unsigned(std::time(nullptr)));
    for (int sig : {SIGINT, SIGQUIT, SIGINT, SIGQUIT, SIGINT, SIGQUIT}) {
        std::remove(file("log").c_str());
        // The delay stays below 1.1 s and the file lasts 1.5 s at speed 1, so the signal is meant
        // to land while the first file is playing. The delay is printed on failure because it
        // changes from run to run.
        int delay_ms = std::rand() % 1100;
        VocastCall c;
        c.audio = audio("speed=1");
        // The file is named twice so that the count of opens shows whether the signal ended the
        // whole run or just the current file.
        c.args = {"-H", file("f.raw"), file("f.raw")};
        c.on_start = [&](pid_t pid) {
            wait_for_playback();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            kill(pid, sig);
        };
        VocastRun got = run(c);
        EXPECT_EQ(got.status, 0) << "signal " << sig << " after " << delay_ms << " ms: " << got.err;
        auto l = log();
        int opens = 0;
        for (auto &line : l)
            opens += line == "open play";
        EXPECT_EQ(opens, 1) << "the second file must not play";
        ASSERT_GE(l.size(), 3u);
        EXPECT_EQ(l[l.size() - 3], "drain play") << delay_ms;
        EXPECT_EQ(l.back(), "close play");
    }
}

// SIGUSR1 without -n: the run ends with status 0 and the second file is not opened. Unlike the
// interrupt test, nothing is said here about draining.
TEST_F(Vocast, StopRequestEndsTheRunWithStatusZero)
{
    write_file(file("f.raw"), raw_ramp(24000));
    VocastCall c;
    c.audio = audio("speed=1");
    c.args = {"-H", file("f.raw"), file("f.raw")};
    c.on_start = [&](pid_t pid) {
        wait_for_playback();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGUSR1);
    };
    VocastRun got = run(c);
    EXPECT_EQ(got.status, 0) << got.err;
    int opens = 0;
    for (auto &line : log())
        opens += line == "open play";
    EXPECT_EQ(opens, 1);
}

TEST_F(Vocast, SignalLibraryTextHeader)
{
    std::string text = "frequency 8000\nsamples 300\ndimensions 1\ntype_code 4\nstart_time 1\n"
                       "maximum 200\nminimum -100\n";
    // Holds the length of the text part, right-aligned in seven characters and closed by a
    // newline. It must be worked out from the finished text, which follows it directly.
    char count[16];
    std::snprintf(count, sizeof count, "%7d\n", int(text.size()));
    write_file(file("a.sig"), "SIG\n" + std::string(count) + text + raw_ramp(300));
    VocastRun got = run({"-s", "1.01", file("a.sig")});
    ASSERT_EQ(got.status, 0) << got.err;
    // 80 frames skipped from the file's start time; peak 200: shifted by 7
    std::vector<short> want;
    // The samples go past the header's maximum of 200. From 256 on, the shifted value no longer
    // fits and wraps: 256 * 128 is 32768 and comes out as -32768.
    for (int k = 80; k < 300; ++k)
        want.push_back(short(uint16_t(k << 7)));
    EXPECT_EQ(played_frames(220), want);

    // The layout is the same with another type code, which must be refused after the header has
    // been read.
    std::string other = "frequency 8000\nsamples 3\ndimensions 1\ntype_code 2\n";
    std::snprintf(count, sizeof count, "%7d\n", int(other.size()));
    write_file(file("f.sig"), "SIG\n" + std::string(count) + other + std::string(12, '\0'));
    got = run({file("f.sig")});
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, "Can't play signals of type 0x2 and dimension 1\n");
}

TEST_F(Vocast, DiagnosticsWithDebugLevel)
{
    write_file(file("f.raw"), raw_ramp(2000));
    // 0.1 s at 8000 Hz is 800 frames, which leaves 1200 of the 2000.
    VocastRun got = run({"-x", "1", "-H", "-f", "8", "-s", "0.1", file("f.raw")});
    ASSERT_EQ(got.status, 0);
    // Each line is looked for anywhere in the output, so their order is not checked.
    for (const char *line : {"Seeking after header setup\n",
                             "Seeking to sample # 800; sizeof_sample:2\n",
                             "Calling play_from_file. length=1200 srate=8.000000 channel=1 amp=32767.000000\n",
                             "setting signals\n", "clearing signals\n"})
        EXPECT_NE(got.err.find(line), std::string::npos) << line << got.err;
    EXPECT_EQ(played_frames(1200), ramp_values(800, 1200));

    // a skip past the data is still shown before the range is found empty
    write_zuna(file("z.zuna"), {});
    got = run({"-x", "1", "-r", "30000:", file("z.zuna")});
    ASSERT_EQ(got.status, 0);
    // Range positions count from 1, so a start of 30000 means skipping 29999 samples.
    size_t seek = got.err.find("Seeking to sample # 29999; sizeof_sample:2\n");
    EXPECT_NE(seek, std::string::npos) << got.err;
    EXPECT_GT(got.err.find("The requested range is not present"), seek) << got.err;
}

TEST_F(Vocast, ShortenSphereFilePlaysAsItsZunaTwin)
{
    ZunaFile z;
    z.frames = 20000;
    z.rate = 16000;
    z.max_value = 7000;
    // The first factor lies between -1000 and 999 and the second between 1 and 7, so values stay
    // within -7000 to 6993. These are the limits given to the coded file, and the larger magnitude
    // is the max_value of the ZUNA file.
    z.value = [](int k, int) { return short(((k * 37) % 2000 - 1000) * ((k % 7) + 1)); };
    write_zuna(file("z.zuna"), z);
    std::vector<int> values;
    for (int k = 0; k < z.frames; ++k)
        values.push_back(z.value(k, 0));
    write_file(file("s.sph"), sphimg::coded_file(sphimg::Codec::shorten, values, 1,
                                                 {"sample_min -i -7000", "sample_max -i 6993"}));

    // Two passes: the whole file, then a range that makes vocast skip into the coded data.
    for (std::vector<std::string> range : {std::vector<std::string>{}, {"-r", "1001:15000"}}) {
        std::vector<std::vector<short>> plays;
        for (const char *name : {"z.zuna", "s.sph"}) {
            std::remove(file("play.raw").c_str());
            auto args = range;
            args.push_back(file(name));
            VocastRun got = run(args);
            ASSERT_EQ(got.status, 0) << name << ": " << got.err;
            EXPECT_EQ(got.err, "") << name;
            plays.push_back(played());
        }
        // Everything played is compared, the decay ramp included.
        EXPECT_EQ(plays[0], plays[1]) << testing::PrintToString(range);
        // The two plays would also agree if both were wrong in the same way, so the full play is
        // checked against values computed here. 7000 * 4 is 28000, hence the shift by 2.
        if (range.empty()) {
            // Peak 7000: every sample shifted by 2.
            std::vector<short> want;
            for (int v : values)
                want.push_back(short(uint16_t(uint32_t(uint16_t(short(v))) << 2)));
            EXPECT_EQ(played_frames(values.size()), want);
        }
    }
}
