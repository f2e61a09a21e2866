// wavpack: stream decoding, settings, and the encoder's byte-exact choices.
#include "sphere/codecs/wavpack.h"

#include "codec_fob.h"
#include "support/fuzz_seeds.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs the wavpack encoder and decoder in memory and checks their bytes, error text and exit
// status. run() wraps the input in a fob, calls the codec with stderr captured and returns an
// Outcome; pack() and unpack() are its two uses. The codec's settings are process-wide, so the
// fixture resets them around each test and a test changes them before the call. Decoder tests feed
// hand-built records, while encoder tests compare exact records, split the stream with walk() or
// decode it again. Several tests also save their streams as fuzz seeds.
const std::string magic("wavpack1.0\0", 11);

// What one codec call left behind. The output is kept after a failure as well, so a test can check
// what was written before the error.
struct Outcome {
    bool ok = false;
    int status = 0;
    std::string out;
    std::string err;
};

// The codec's settings as the library sets them before each call.
class Wavpack : public testing::Test {
protected:
    // The program name has to be set because error messages start with it. A maximum of -1 lets
    // the tests decode output of any length they produce.
    void SetUp() override
    {
        wavpack_set_progname("wavpack");
        wavpack_set_monoflg(0);
        wavpack_set_byteflg(0);
        wavpack_set_vflg(0);
        wavpack_set_oflg(0);
        wavpack_set_max_output(-1);
    }
    // Restores the same values and releases the name, so nothing set by a test reaches code that
    // runs after it.
    void TearDown() override
    {
        wavpack_free_progname();
        wavpack_set_monoflg(0);
        wavpack_set_byteflg(0);
        wavpack_set_vflg(0);
        wavpack_set_oflg(0);
        wavpack_set_max_output(-1);
    }
};

// exit_status turns an error exit of the codec into a return value, so the test program goes on
// and the stderr capture is always ended. Both fobs are released when the function returns.
template <typename Codec>
Outcome run(Codec codec, const std::string &input)
{
    Outcome r;
    FobPtr in = fob_holding(input);
    FobPtr out = empty_fob();
    testing::internal::CaptureStderr();
    r.status = exit_status([&] { codec(in.get(), out.get()); });
    r.ok = r.status == 0; // an exit's status is never 0
    r.err = testing::internal::GetCapturedStderr();
    r.out = fob_bytes(out.get());
    return r;
}

Outcome unpack(const std::string &stream) { return run(wavpack_unpack, stream); }
Outcome pack(const std::string &input) { return run(wavpack_pack, input); }

// ---------------------------------------------------------------------------
// Decoder: streams worked out by hand from the record layout.

struct DecodeCase {
    // Serves as the trace label on failure and as the name of the fuzz seed.
    const char *name;
    std::string records; // after the magic
    std::string expected;
};

// A record is a flag byte, a count less one, a bit width, an optional odd byte, an optional first
// sample, an optional base and then the packed values, high bit first. In the flags 0x20 means
// 16-bit samples, 0x10 low byte first, 0x08 an odd byte, 0x04 differences, 0x02 stereo and 0x01
// the second channel.
TEST_F(Wavpack, DecodesHandBuiltRecords)
{
    // Each value is the base plus its packed bits, and with width 0 the base alone. Differences
    // add one sample: 04 02 00 0A 03 starts at 10 and adds 3 three times, giving 10, 13, 16, 19. A
    // one-bit record with base 0x40 and data 0xA5, bits 10100101, gives 41 40 41 40 40 41 40 41.
    // At full width no base is stored.
    const std::vector<DecodeCase> cases = {
        {"magic_only", "", ""},
        {"byte_nbits0_all_base", bytes({0x00, 2, 0, 'A'}), "AAA"},
        {"byte_delta_steps_by_base", bytes({0x04, 2, 0, 10, 3}), bytes({10, 13, 16, 19})},
        {"byte_delta_wraps_to_low_byte", bytes({0x04, 1, 0, 0xFF, 2}), bytes({0xFF, 0x01, 0x03})},
        {"byte_nbits8_has_no_base", bytes({0x00, 1, 8, 0x12, 0x34}), bytes({0x12, 0x34})},
        {"byte_one_bit_values", bytes({0x00, 7, 1, 0x40, 0xA5}),
         bytes({0x41, 0x40, 0x41, 0x40, 0x40, 0x41, 0x40, 0x41})},
        {"short_nbits16_high_first", bytes({0x20, 0, 16, 0x12, 0x34}), bytes({0x12, 0x34})},
        {"short_rev_low_first", bytes({0x30, 0, 16, 0x12, 0x34}), bytes({0x34, 0x12})},
        // 5, 2, 7 in three bits: 101 010 111 -> 0xAB 0x80, plus base 0x0100.
        {"short_three_bits", bytes({0x20, 2, 3, 0x01, 0x00, 0xAB, 0x80}),
         bytes({0x01, 0x05, 0x01, 0x02, 0x01, 0x07})},
        // 0x1FF, 0x001 in nine bits: 11111111 1|0000000 01|000000 -> FF 80 40.
        {"short_nine_bits_across_bytes", bytes({0x20, 1, 9, 0, 0, 0xFF, 0x80, 0x40}),
         bytes({0x01, 0xFF, 0x00, 0x01})},
        {"odd_byte_first", bytes({0x28, 0, 0, 0x7F, 0x12, 0x34}), bytes({0x7F, 0x12, 0x34})},
        {"odd_rev_delta", bytes({0x3C, 1, 0, 0x7F, 0x12, 0x34, 0x00, 0x01}),
         bytes({0x7F, 0x34, 0x12, 0x35, 0x12, 0x36, 0x12})},
        {"byte_stereo_interleaves", bytes({0x02, 1, 8, 'A', 'B', 0x03, 1, 8, 'a', 'b'}), "AaBb"},
        // 0x23 is the channel-1 record of 0x22; each channel keeps its own order.
        {"short_stereo_channel_orders",
         bytes({0x22, 0, 16, 0x12, 0x34, 0x33, 0, 16, 0x56, 0x78}),
         bytes({0x12, 0x34, 0x78, 0x56})},
        {"stereo_odd_byte_from_channel_0",
         bytes({0x2A, 0, 16, 0x99, 0x12, 0x34, 0x2B, 0, 16, 0x56, 0x78}),
         bytes({0x99, 0x12, 0x34, 0x56, 0x78})},
        {"two_runs", bytes({0x00, 0, 0, 'x', 0x20, 0, 16, 0xAB, 0xCD}), bytes({'x', 0xAB, 0xCD})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = unpack(magic + c.records);
        EXPECT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
        // The size is passed along with the data because the streams contain zero bytes.
        write_fuzz_seed("wavpack_unpack", c.name, (magic + c.records).data(),
                        magic.size() + c.records.size());
    }
}

TEST_F(Wavpack, LongestRecordsDecode)
{
    // 256 coded values of 16 bits after a first sample: 257 samples.
    std::string rec = bytes({0x24, 255, 16, 0x00, 0x05});
    for (int i = 0; i < 256; i++)
        rec += bytes({0x00, 0x01});
    // Every 16-bit difference is 1 and, at full width, no base follows the first sample, 5.
    Outcome r = unpack(magic + rec);
    ASSERT_TRUE(r.ok) << r.err;
    // 257 samples of two bytes each.
    ASSERT_EQ(r.out.size(), 514u);
    // The last sample is number 256, at offset 512. Its value 261 is 0x0105, stored high byte
    // first.
    EXPECT_EQ(static_cast<unsigned char>(r.out[512]), 0x01); // 5 + 256
    EXPECT_EQ(static_cast<unsigned char>(r.out[513]), 0x05);
}

struct BadCase {
    const char *name;
    std::string stream; // whole stream
    // The text between "wavpack err: " and the newline.
    const char *message;
};

TEST_F(Wavpack, BadStreamsEndInTheErrorExit)
{
    // The truncated streams stop one field later each time, so each names the field where reading
    // fails. A 16-bit record needs two bytes for its base and for its first sample, so one byte is
    // still incomplete. Channel 0 must be followed by a channel-1 record of the same count: 'A'
    // alone ends where that record should begin, and one sample against two is refused. Widths may
    // not exceed the sample size, hence 17 and 9.
    const std::vector<BadCase> cases = {
        {"short_magic", std::string("wavpack1.", 9), "fread err"},
        {"wrong_magic", std::string("wavpack2.0\0", 11), "not a wavpacked file"},
        {"unknown_flags", magic + bytes({0x40, 0, 0, 1}), "illegal header"},
        {"odd_without_short", magic + bytes({0x08, 0, 0, 1, 1}), "illegal header"},
        {"flags_only", magic + bytes({0x00}), "incomplete header"},
        {"no_nbits", magic + bytes({0x00, 0}), "incomplete header"},
        {"no_base", magic + bytes({0x00, 0, 0}), "incomplete header"},
        {"half_base", magic + bytes({0x20, 0, 0, 0x12}), "incomplete header"},
        {"no_first", magic + bytes({0x24, 0, 16, 0x12}), "incomplete header"},
        {"short_data", magic + bytes({0x00, 1, 8, 0x12}), "incomplete data"},
        {"missing_channel_1", magic + bytes({0x02, 0, 8, 'A'}), "illegal chan 1"},
        {"channel_lengths_differ", magic + bytes({0x02, 0, 8, 'A', 0x03, 1, 8, 'a', 'b'}),
         "nsobuf !="},
        {"short_width_17", magic + bytes({0x20, 0, 17, 0, 0, 0}), "illegal header"},
        {"byte_width_9", magic + bytes({0x00, 0, 9, 0, 0}), "illegal header"},
        // A run may not start with a channel-1 record whose odd byte is absent.
        {"run_starts_with_odd_channel_1", magic + bytes({0x2B, 0, 16, 0x12, 0x34, 0x2B, 0, 16, 1, 2}),
         "illegal header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = unpack(c.stream);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, 1);
        // The whole of stderr is compared, so exactly one message may be printed.
        EXPECT_EQ(r.err, std::string("wavpack err: ") + c.message + "\n");
        write_fuzz_seed("wavpack_unpack", c.name, c.stream.data(), c.stream.size());
    }
}

TEST_F(Wavpack, OutputIsCappedAtTheLimit)
{
    // A count byte of 3 means four samples, so each record decodes to four bytes and the stream to
    // eight.
    const std::string stream = magic + bytes({0x00, 3, 0, 'A', 0x00, 3, 0, 'B'});
    // Reaching the limit exactly is allowed.
    wavpack_set_max_output(8);
    EXPECT_TRUE(unpack(stream).ok);
    // The second run would end at 8, past 7. It is refused whole rather than cut to three bytes,
    // so just the first run is in the output.
    wavpack_set_max_output(7);
    Outcome r = unpack(stream);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "AAAA"); // nothing beyond the limit reaches the output
    EXPECT_EQ(r.err, "wavpack err: output exceeds expected size\n");
    // Decoding does not count the setting down; it still holds for the next call.
    EXPECT_EQ(wavpack_get_max_output(), 7);
}

TEST_F(Wavpack, FailedWriteIsReported)
{
    TempDir dir;
    std::string path = dir.file("ro");
    // Creates the file empty, because opening with "r" needs it to exist.
    std::fclose(std::fopen(path.c_str(), "w"));
    // Writing to a stream opened for reading fails whatever the file's permissions are, so the
    // test does not depend on the user it runs as.
    FILE *ro = std::fopen(path.c_str(), "r");
    FobPtr out(fob_create(ro));
    FobPtr in = fob_holding(magic + bytes({0x00, 0, 0, 'A'}));
    testing::internal::CaptureStderr();
    int status = exit_status([&] { wavpack_unpack(in.get(), out.get()); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wavpack err: fwrite err\n");
    EXPECT_EQ(status, 1);
    std::fclose(ro);
}

TEST_F(Wavpack, VerboseDecoderAnnouncesEachRecord)
{
    wavpack_set_vflg(2);
    Outcome r = unpack(magic + bytes({0x00, 0, 0, 'x', 0x02, 0, 8, 'A', 0x03, 0, 8, 'a'}));
    EXPECT_TRUE(r.ok);
    // k counts runs, not records: both channels of the stereo run print k=1. The name does not
    // tell the channels apart either, as 0x02 and 0x03 both give B___2.
    EXPECT_EQ(r.err, "k=0\tB____\nk=1\tB___2\nk=1\tB___2\n\n");
}

// ---------------------------------------------------------------------------
// Settings, names and the error exit.

TEST_F(Wavpack, StrategyNames)
{
    // A name has five places: S or B for the sample size, then R, O, D and 2, with an underscore
    // where the flag is off. 0x23 prints like 0x22 because bit 0x01 has no place of its own.
    const std::vector<std::pair<int, std::string>> cases = {
        {0x3E, "SROD2"}, {0x00, "B____"}, {0x23, "S___2"}, {0x24, "S__D_"}, {0x30, "SR___"}};
    for (const auto &[flags, name] : cases) {
        testing::internal::CaptureStderr();
        printstrat(flags);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), name);
    }
    EXPECT_EQ(wavpack_get_nstrat(), 20);
}

TEST_F(Wavpack, SettingsAndDump)
{
    wavpack_set_monoflg(1);
    wavpack_set_byteflg(1);
    wavpack_set_vflg(3);
    EXPECT_EQ(wavpack_get_monoflg(), 1);
    EXPECT_EQ(wavpack_get_byteflg(), 1);
    EXPECT_EQ(wavpack_set_oname("out.wv"), 0);
    char *text = nullptr;
    size_t len = 0;
    // open_memstream updates the text and length at a flush or close, so both are read only after
    // fclose.
    FILE *f = open_memstream(&text, &len);
    wavpack_dump_interface(f);
    // Freeing the name between the dumps shows that the second one prints (null) and leaves the
    // other settings as they were.
    wavpack_free_progname();
    wavpack_dump_interface(f);
    std::fclose(f);
    // oflg is still 0 although an output name was set: the name alone does not turn removal on.
    const std::string lines = "Wavpack: monoflg=1\nWavpack: byteflg=1\nWavpack: vflg=3\n"
                              "Wavpack: oflg=0\nWavpack: oname=out.wv\n";
    EXPECT_EQ(std::string(text, len), lines + "Wavpack: progname=wavpack\n" + lines +
                                          "Wavpack: progname=(null)\n");
    // The buffer of a memory stream belongs to the caller after fclose.
    std::free(text);
    // A null name is refused with -1.
    EXPECT_EQ(wavpack_set_progname(nullptr), -1);
    // The name was already freed above; freeing again still returns 0.
    EXPECT_EQ(wavpack_free_progname(), 0);
}

TEST_F(Wavpack, ErrorExitRemovesTheOutputFile)
{
    TempDir dir;
    const std::string path = dir.file("partial.wv");
    // The decoder writes to a memory fob, so the file to be removed has to be made by hand.
    std::fclose(std::fopen(path.c_str(), "w"));
    wavpack_set_oname(path.c_str());
    // Removal needs both the name and this flag.
    wavpack_set_oflg(1);
    // Three bytes cannot hold the 11-byte magic, so the decoder fails at its first read.
    Outcome r = unpack("bad");
    EXPECT_EQ(r.err, "wavpack err: fread err\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    // Gone already: the removal fails and says so.
    r = unpack("bad");
    // The failed removal is reported first, then the error that caused the exit. The status stays
    // 1.
    EXPECT_EQ(r.err, "wavpack err: unable to remove output file\nwavpack err: fread err\n");
    EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// Encoder.

struct Rec {
    // count is the number of coded values, already one more than the byte in the stream. A
    // difference record yields one sample beyond it.
    int flags, count, nbits;
    size_t at; // offset of the record in the stream
};

// Splits a stream into its records by the layout alone; false unless the
// last record ends exactly at the end of the stream.
bool walk(const std::string &s, std::vector<Rec> &recs)
{
    recs.clear();
    // The magic is 11 bytes, its final zero included, so the first record starts at offset 11.
    size_t at = magic.size();
    // Plain char may be signed; without the cast a count byte of 255 would read as -1.
    auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    while (at < s.size()) {
        // Flags, count and width are always present, so fewer than three bytes left cannot be a
        // record.
        if (at + 3 > s.size())
            return false;
        const int f = u(at), count = u(at + 1) + 1, nbits = u(at + 2);
        const int w = (f & 0x20) ? 2 : 1;
        // The odd byte is stored with channel 0 only, the first sample only with differences, and
        // the base only below full width, 8 or 16 bits. The packed bits are rounded up to whole
        // bytes. For 20 02 03 with three 3-bit values that is 3 + 2 + (9 + 7) / 8 = 7 bytes.
        const size_t len = 3 + (((f & 0x08) && !(f & 0x01)) ? 1 : 0) + ((f & 0x04) ? w : 0) +
                           ((nbits < 8 || (w == 2 && nbits < 16)) ? w : 0) +
                           (static_cast<size_t>(nbits) * count + 7) / 8;
        recs.push_back({f, count, nbits, at});
        at += len;
    }
    // A last record that claims more than the stream holds carries the offset past the end and
    // gives false.
    return at == s.size();
}

// Writes the low 16 bits of each value in the byte order asked for, so negative values come out in
// two's complement.
std::string samples16(const std::vector<int> &values, bool high_first)
{
    std::string s;
    for (int v : values) {
        const char hi = static_cast<char>((v >> 8) & 0xFF), lo = static_cast<char>(v & 0xFF);
        s += high_first ? std::string{hi, lo} : std::string{lo, hi};
    }
    return s;
}

struct EncodeCase {
    const char *name;
    // Copied into the codec's settings before packing, since they limit the strategies it may
    // choose.
    int monoflg, byteflg;
    std::string input;
    std::string records; // after the magic
};

TEST_F(Wavpack, EncodesHandWorkedChoices)
{
    // Strategies compete on output bytes per input byte covered, not on record size alone. In the
    // ramp, 5 bytes for 10 beats 7 for 8. In the two-byte case base 'A' leaves the values 0 and 1,
    // so the data bits 01 fill a byte as 0x40 and the record takes 3 + 1 + 1 = 5 bytes.
    const std::vector<EncodeCase> cases = {
        {"empty", 0, 0, "", ""},
        // Only the plain byte strategy can take a single byte.
        {"one_byte", 0, 0, "A", bytes({0x00, 0, 0, 'A'})},
        // 0x00, 0x04 and 0x20 all cost 5 bytes for 2: the first in the table wins.
        {"two_bytes_tie", 0, 0, "AB", bytes({0x00, 1, 1, 'A', 0x40})},
        // Two constant byte channels: 4 + 4 bytes for 8, beating 0x00's 10.
        {"byte_stereo_pair", 0, 1, "AaAaAaAa", bytes({0x02, 3, 0, 'A', 0x03, 3, 0, 'a'})},
        // A ramp: 0x00 at best 7 bytes for 8 (3 bits), 0x04 5 bytes for all 10.
        {"byte_delta_ramp", 1, 1, bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         bytes({0x04, 8, 0, 0, 1})},
        // Twelve frames of two constant 16-bit channels: 10 bytes for 48;
        // 0x32 reads the same constants at the same cost and loses the tie.
        {"short_stereo_constants", 0, 0,
         [] {
             std::string s;
             for (int i = 0; i < 12; i++)
                 s += bytes({0x12, 0x34, 0x56, 0x78});
             return s;
         }(),
         bytes({0x22, 11, 0, 0x12, 0x34, 0x23, 11, 0, 0x56, 0x78})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wavpack_set_monoflg(c.monoflg);
        wavpack_set_byteflg(c.byteflg);
        Outcome r = pack(c.input);
        ASSERT_TRUE(r.ok) << r.err;
        // Byte equality fixes the strategy as well as the data: another choice could decode to the
        // same input and still fail here.
        EXPECT_EQ(r.out, magic + c.records);
        write_fuzz_seed("wavpack_unpack", std::string("packed_") + c.name, r.out.data(),
                        r.out.size());
    }
}

TEST_F(Wavpack, EqualSamplesMakeWidthZeroRecords)
{
    // 0x30 reads the same constant and costs the same; it loses the tie.
    wavpack_set_monoflg(1);
    // The added "x" makes the length odd, so one byte is left that no 16-bit sample can take.
    Outcome r = pack(samples16(std::vector<int>(300, 0x1234), true) + "x");
    ASSERT_TRUE(r.ok) << r.err;
    std::vector<Rec> recs;
    ASSERT_TRUE(walk(r.out, recs));
    // Offset 11 is just after the magic. The count byte 127 stands for 128 samples, and width 0
    // means the base 0x1234 is all the record needs.
    EXPECT_EQ(r.out.substr(11, 5), bytes({0x20, 127, 0, 0x12, 0x34}));
    ASSERT_EQ(recs.size(), 4u); // 128 + 128 + 44 samples, then the odd byte
    EXPECT_EQ(recs[2].count, 44);
    // The leftover byte goes into a byte record of one sample, with the byte itself as its base.
    EXPECT_EQ(r.out.substr(recs[3].at), bytes({0x00, 0, 0, 'x'}));
}

TEST_F(Wavpack, WidthFollowsTheValueRange)
{
    // The fixed seed gives the same noise on every run.
    std::mt19937 rng(7);
    // Noise over 0..32767 with both ends present: range 32767 in 15 bits,
    // base 0 stored; every other reading of these bytes needs 16 bits.
    std::vector<int> v(300);
    for (int &x : v)
        x = static_cast<int>(rng() & 0x7FFF);
    // Both ends go into the first 128 samples, the part the first record covers, so its range does
    // not depend on the noise. 32767 is the largest value that fits 15 bits.
    v[0] = 0;
    v[1] = 32767;
    wavpack_set_monoflg(1);
    Outcome r = pack(samples16(v, true));
    ASSERT_TRUE(r.ok) << r.err;
    // Read as 16-bit, 128 samples, 15 bits each, base 0x0000.
    EXPECT_EQ(r.out.substr(11, 5), bytes({0x20, 127, 15, 0, 0}));

    // Full-range noise: 16 bits, which leaves the base out.
    for (int &x : v)
        x = static_cast<int>(rng() & 0xFFFF);
    r = pack(samples16(v, true));
    std::vector<Rec> recs;
    ASSERT_TRUE(walk(r.out, recs));
    ASSERT_FALSE(recs.empty());
    // Only the sample size is checked; the other flags are left open for this noise.
    EXPECT_TRUE(recs[0].flags & 0x20);
    EXPECT_EQ(recs[0].nbits, 16);
}

TEST_F(Wavpack, FlagsLimitTheStrategiesTried)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; trial++) {
        // Lengths run from 200 to 2199 bytes, odd ones included.
        std::string input(200 + rng() % 2000, '\0');
        int step = static_cast<int>(rng() % 7);
        // Pairs of bytes alternate between a rising and a falling sequence with noise of 0 to 2
        // added. That resembles two interleaved 16-bit channels, so the input gives stereo and
        // 16-bit strategies something to gain and the flags something to forbid.
        for (size_t i = 0; i < input.size(); i++)
            input[i] = static_cast<char>((i % 4 < 2 ? i * step : 255 - i) + (rng() % 3));
        for (int mono = 0; mono < 2; mono++) {
            for (int byte = 0; byte < 2; byte++) {
                wavpack_set_monoflg(mono);
                wavpack_set_byteflg(byte);
                Outcome r = pack(input);
                std::vector<Rec> recs;
                ASSERT_TRUE(walk(r.out, recs));
                for (const Rec &rec : recs) {
                    // monoflg rules out stereo records, and byteflg below rules out 16-bit ones.
                    if (mono) {
                        EXPECT_FALSE(rec.flags & 0x02);
                    }
                    if (byte) {
                        EXPECT_FALSE(rec.flags & 0x20);
                    }
                    if (mono && byte) {
                        // With both flags set, plain bytes and byte differences are what remains.
                        EXPECT_TRUE(rec.flags == 0x00 || rec.flags == 0x04);
                    }
                }
            }
        }
    }
}

// Inputs of many shapes: noise, sines in both byte orders, stereo, bytes,
// constants, lengths around the window.
std::vector<std::string> varied_inputs(int count)
{
    // The generator is seeded anew on each call, so a smaller count gives the first inputs of a
    // larger one.
    std::mt19937 rng(1234);
    std::vector<std::string> out;
    for (int k = 0; k < count; k++) {
        // The shapes repeat every six inputs, so small counts such as 12 still cover each of them.
        const int shape = k % 6;
        size_t len = rng() % 3000;
        // The general length is 0 to 2999; this one is 1020 to 1040, which falls on both sides of
        // the window size.
        if (k % 10 == 0)
            len = 1020 + rng() % 21; // around the 1029-byte window
        std::string s(len, '\0');
        const double f = 0.001 + (rng() % 1000) / 5000.0;
        // At most 32000, so the sine stays within a signed 16-bit sample.
        const int amp = 1 + static_cast<int>(rng() % 32000);
        for (size_t i = 0; i < len; i++) {
            switch (shape) {
            case 0: s[i] = static_cast<char>(rng()); break;
            case 1:
            case 2: { // 16-bit sine, high or low byte first
                // i / 2 is the same for both bytes of a sample, so they are cut from one value.
                const int v = static_cast<int>(amp * std::sin(f * static_cast<double>(i / 2)));
                // Comparing the two conditions flips the order by shape: shape 1 puts the high
                // byte at even offsets, shape 2 at odd ones.
                const bool high = (i % 2 == 0) == (shape == 1);
                s[i] = static_cast<char>(high ? v >> 8 : v);
                break;
            }
            case 3: { // stereo 16-bit: two sines, either order, maybe a byte in
                const size_t j = i + static_cast<size_t>(k % 3);
                const int ch = (j / 2) % 2;
                // The second channel has a third of the amplitude and 2.1 times the frequency, so
                // the two channels differ clearly. j / 4 numbers the four-byte frames.
                const int v = static_cast<int>((ch ? amp / 3 : amp) *
                                               std::sin((ch ? 2.1 : 1.0) * f * (j / 4)));
                const bool high = (j % 2 == 0) == (k % 4 < 2);
                s[i] = static_cast<char>(high ? v >> 8 : v);
                break;
            }
            // Values stay between 28 and 228, so the sine never wraps within its byte.
            case 4: s[i] = static_cast<char>(static_cast<int>(128 + 100 * std::sin(f * i))); break; // 8-bit
            // A constant first half followed by values of 0 to 3 makes the best strategy or width
            // change in mid-input.
            default: s[i] = static_cast<char>(i < len / 2 ? 0x55 : (rng() % 4)); break;
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

TEST_F(Wavpack, RoundTripsGiveBackTheInput)
{
    int k = 0;
    for (const std::string &input : varied_inputs(1500)) {
        // Successive inputs go through the four settings: bit 0 is monoflg, bit 1 byteflg. k has
        // already moved on, so the failure message prints k - 1.
        const int flags = k++ % 4;
        wavpack_set_monoflg(flags & 1);
        wavpack_set_byteflg(flags >> 1);
        Outcome packed = pack(input);
        ASSERT_TRUE(packed.ok) << packed.err;
        Outcome back = unpack(packed.out);
        ASSERT_TRUE(back.ok) << back.err;
        ASSERT_EQ(back.out, input) << "input " << k - 1 << " of " << input.size() << " bytes";
        // Keeps one stream in a hundred as a seed: inputs 0, 100 and so on up to 1400, named from
        // round_trip_1.
        if (k % 100 == 1)
            write_fuzz_seed("wavpack_unpack", "round_trip_" + std::to_string(k), packed.out.data(),
                            packed.out.size());
    }
}

TEST_F(Wavpack, FileStreamsCodeLikeMemory)
{
    // The window is refilled from whatever the stream gives; a file must
    // give the same decisions as memory.
    for (const std::string &input : varied_inputs(12)) {
        FILE *src = std::tmpfile();
        FILE *dst = std::tmpfile();
        ASSERT_TRUE(src && dst);
        std::fwrite(input.data(), 1, input.size(), src);
        // The position is at the end after writing, and C requires a reposition before the stream
        // switches from writing to reading.
        std::rewind(src);
        FobPtr in(fob_create(src)), out(fob_create(dst));
        EXPECT_EQ(exit_status([&] { wavpack_pack(in.get(), out.get()); }), 0);
        std::fflush(dst);
        // The position after the last write is the coded length.
        std::string coded(static_cast<size_t>(std::ftell(dst)), '\0');
        std::rewind(dst);
        EXPECT_EQ(std::fread(coded.data(), 1, coded.size(), dst), coded.size());
        // The settings are the same for both calls, so a difference can come only from the kind of
        // stream.
        EXPECT_EQ(coded, pack(input).out);
        std::fclose(src);
        std::fclose(dst);
    }
}

TEST_F(Wavpack, TotalsMatchTheBytesMoved)
{
    // The encoder predicts each record's size from its search; the totals
    // it reports must be the bytes it really read and wrote.
    wavpack_set_vflg(2);
    int k = 0;
    for (const std::string &input : varied_inputs(60)) {
        wavpack_set_monoflg(k % 2);
        Outcome r = pack(input);
        ASSERT_TRUE(r.ok);
        // Neither total can be negative, so a value that was not filled in cannot match a size.
        int ib = -1, ob = -1;
        ASSERT_EQ(std::sscanf(r.err.c_str(), "ib=%d\tob=%d", &ib, &ob), 2) << r.err;
        EXPECT_EQ(ib, static_cast<int>(input.size()));
        // The total includes the magic, as r.out does.
        EXPECT_EQ(ob, static_cast<int>(r.out.size()));
        k++;
    }
}

TEST_F(Wavpack, VerboseEncoderReport)
{
    wavpack_set_vflg(3);
    Outcome r = pack("AB");
    // The end of the input shows only at the read after the last run.
    EXPECT_EQ(r.err, "0\t0\tB____\tib=2\tob=5\t1\t2.50\n"
                     "ib=2\tob=16\trec=1\tcompression=-700.0%\n"
                     "B____\t1\t\n");
    // Level 1 reduces the report to the compression line.
    wavpack_set_vflg(1);
    r = pack("AB");
    EXPECT_EQ(r.err, "compression=-700.0%\n");
}

TEST_F(Wavpack, EncoderStreamFailures)
{
    TempDir dir;
    const std::string path = dir.file("f");
    std::fclose(std::fopen(path.c_str(), "w"));

    // Input that cannot be read.
    FILE *wo = std::fopen(path.c_str(), "a");
    // Append mode is write-only, so reading fails at once. The encoder has to tell this from the
    // end of the input, because an empty input is valid and packs to the bare magic.
    FobPtr in(fob_create(wo));
    FobPtr out = empty_fob();
    testing::internal::CaptureStderr();
    int status = exit_status([&] { wavpack_pack(in.get(), out.get()); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wavpack err: input file error\n");
    EXPECT_EQ(status, 1);
    std::fclose(wo);

    // Output that cannot be written.
    FILE *ro = std::fopen(path.c_str(), "r");
    // Opened for reading, so the encoder's writes fail while its input is sound.
    FobPtr sink(fob_create(ro));
    FobPtr src = fob_holding("abc");
    testing::internal::CaptureStderr();
    status = exit_status([&] { wavpack_pack(src.get(), sink.get()); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wavpack err: fwrite err\n");
    EXPECT_EQ(status, 1);
    std::fclose(ro);
}

} // namespace
