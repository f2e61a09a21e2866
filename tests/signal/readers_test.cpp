// Reading windows of a Signal: raw frames and their window rules, the cache,
// short files, ASCII data, ZUNA sampled data, general and tagged FEA records
// and the tag time methods.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "signal/readers.h"
#include "signal/zuna_signal.h"
#include "signal_fixtures.h"
#include "support/fuzz_seeds.h"
#include "support/tempdir.h"
#include "zuna/host.h"

namespace {

// Neighbouring frames differ by 7 and channels by 1000, so a shifted window or swapped channels
// cannot pass by chance: f(2, 0) is 17 and f(2, 1) is -983. The frames and channels used here stay
// within 16 bits.
int16_t f(int frame, int channel) { return static_cast<int16_t>(frame * 7 - channel * 1000 + 3); }

// type_code is written in hex, so a caller's 0x104 appears as 104.
std::string sig_text(int type, double freq, int samples, int dim)
{
    char t[256];
    std::snprintf(t, sizeof t, "version 1\ntype_code %x\nfrequency %g\nsamples %d\ndimensions %d\n", type,
                  freq, samples, dim);
    return t;
}

std::string with_sig_header(const std::string &text, const std::string &data)
{
    // Seven digits and a newline make eight bytes; with the four of "SIG\n" the text starts at
    // byte 12 and the data at 12 + text.size(). The field counts the text alone.
    char field[16];
    std::snprintf(field, sizeof field, "%7zu\n", text.size());
    return "SIG\n" + std::string(field) + text + data;
}

// Interleaved host-order shorts f(frame, channel).
std::string raw_frames(int frames, int dim)
{
    std::string d;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < dim; ++c) {
            int16_t v = f(i, c);
            d.append(reinterpret_cast<const char *>(&v), 2);
        }
    return d;
}

// Valid for 16-bit buffers only. k counts from the start of the buffer, not of the file, and is
// not checked against buff_size.
int16_t at(const Signal *s, int e, int k) { return static_cast<const int16_t *>(s->data[e])[k]; }

// Every buffered frame holds f of its file frame.
void expect_frames(const Signal *s, int first, int count)
{
    // The buffer's size is asserted before the loops index it. A failing ASSERT leaves only this
    // helper, and the calling test runs on.
    ASSERT_EQ(s->start_samp, first);
    ASSERT_EQ(s->buff_size, count);
    for (int e = 0; e < s->dim; ++e)
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(at(s, e, k), f(first + k, e)) << "element " << e << " index " << k;
}

// Captures from construction until text(), which ends the capture. googletest allows one stderr
// capture at a time, so call text() exactly once for each object, and before another one is made.
struct Stderr {
    Stderr() { testing::internal::CaptureStderr(); }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

class Readers : public testing::Test {
protected:
    void SetUp() override
    {
        // A header named in the environment of whoever runs the tests must not influence how the
        // files are opened.
        unsetenv("DEF_HEADER");
        max_buff_bytes = 2000000;
    }
    // The limit is a global that ByteLimitOfAWindow lowers, so it is put back even when a test
    // stops early.
    void TearDown() override { max_buff_bytes = 2000000; }
    // A negative claimed puts the true frame count into the header; another value makes the header
    // disagree with the data. The file always has the same name, which stays in path so tests can
    // rewrite it or look for it in messages. The caller frees the Signal.
    Signal *raw_signal(int frames, int dim, int claimed = -1, double freq = 1000)
    {
        path = dir.file("raw");
        write_text(path, with_sig_header(sig_text(4, freq, claimed < 0 ? frames : claimed, dim),
                                         raw_frames(frames, dim)));
        return open_signal(path);
    }
    TempDir dir;
    std::string path;
};

TEST_F(Readers, TwoChannelRawFramesDeinterleave)
{
    Signal *s = raw_signal(1234, 2);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(read_data(s, 0, -1), 1);   // whole file: 500 + 500 + 234 frames
    expect_frames(s, 0, 1234);
    // 0.1005 s at 1000 Hz is frame 100.5, which rounds up to 101.
    ASSERT_EQ(read_data(s, 0.1005, 0.25), 1);
    expect_frames(s, 101, 250);
    // Frame 1200 onward leaves 34 of the 1234 frames. A page cut by the end of the data is still a
    // success.
    ASSERT_EQ(read_data(s, 1.2, 0.5), 1);   // runs past the end
    expect_frames(s, 1200, 34);
    free_signal(s);
}

TEST_F(Readers, WindowRules)
{
    struct Row {
        const char *what;
        double start, page;
        int result, first, count;
        const char *message;
    } rows[] = {
        {"start before the signal", -5, 0.01, 1, 0, 10, ""},
        {"one frame", 0.02, 0.001, 1, 20, 1, ""},
        {"last frame", 0.099, 0.01, 1, 99, 1, ""},
        {"rounding half up", 0.0105, 0.0104, 1, 11, 10, ""},
        {"whole file", 0, -1, 1, 0, 100, ""},
        {"after the end", 0.1, 0.01, 0, 0, 0, "File %s too small to reach requested segment at time 0.1\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new Signal for each row, so that no window cached by an earlier row can answer.
        Signal *s = raw_signal(100, 2);
        Stderr err;
        EXPECT_EQ(read_data(s, r.start, r.page), r.result);
        std::string expected = r.message;
        // The path is known only once the file exists, so the rows hold %s in its place.
        if (size_t p = expected.find("%s"); p != std::string::npos)
            expected.replace(p, 2, path);
        EXPECT_EQ(err.text(), expected);
        if (r.result) {
            expect_frames(s, r.first, r.count);
        } else {
            EXPECT_EQ(s->data, nullptr);
            EXPECT_EQ(s->buff_size, 0);
        }
        free_signal(s);
    }
}

TEST_F(Readers, ShortPageReadsNothing)
{
    Signal *s = raw_signal(100, 1);
    // Half a frame period is less than a frame. The call succeeds all the same, so a result of 1
    // does not promise that data is non-null.
    EXPECT_EQ(read_data(s, 0, 0.5 / 1000), 1);
    EXPECT_EQ(s->data, nullptr);
    free_signal(s);
}

// A page of exactly one frame period is no short page, even where the
// period times the rate rounds to just below 1 (as 1/49 * 49 does).
TEST_F(Readers, PageOfOnePeriodReadsOneFrame)
{
    for (double freq : {49.0, 98.0, 1000.0}) {
        SCOPED_TRACE(freq);
        Signal *s = raw_signal(100, 1, -1, freq);
        ASSERT_EQ(read_data(s, 0, 1 / freq), 1);
        ASSERT_NE(s->data, nullptr);
        expect_frames(s, 0, 1);
        free_signal(s);
    }
}

TEST_F(Readers, ByteLimitOfAWindow)
{
    Signal *s = raw_signal(1000, 2);
    max_buff_bytes = 400;   // 100 frames of two shorts
    Stderr err;
    ASSERT_EQ(read_data(s, 0, -1), 1);
    // The page is shortened rather than refused: 400 bytes hold 100 frames, or 0.1 s at 1000 Hz.
    EXPECT_EQ(err.text(), "get_binary: read request exceeds max_buff_size; limiting to 0.100000 sec.\n");
    expect_frames(s, 0, 100);
    free_signal(s);
}

TEST_F(Readers, RepeatedWindowComesFromTheCache)
{
    Signal *s = raw_signal(200, 2);
    ASSERT_EQ(read_data(s, 0.05, 0.05), 1);
    // New contents under the same name: the same window is not read again.
    write_text(path, with_sig_header(sig_text(4, 1000, 200, 2), std::string(800, '\0')));
    // Still the old values, although the file now holds zeros: start and length match the buffered
    // window, so the file is not consulted.
    ASSERT_EQ(read_data(s, 0.05, 0.05), 1);
    expect_frames(s, 50, 50);
    // A start 10 ms later is a different window and forces a real read. Its first sample is then
    // 0, where the old file had f(60, 0) = 423.
    ASSERT_EQ(read_data(s, 0.06, 0.05), 1);
    EXPECT_EQ(at(s, 0, 0), 0);
    free_signal(s);
}

TEST_F(Readers, ShorterFileThanItsHeaderClaims)
{
    Signal *s = raw_signal(600, 1, 1000);
    Stderr err;
    // The window asks for frames 400 to 899, but the file ends after 599, so 200 arrive. The
    // reader then corrects file_size and end_time (600 / 1000 = 0.6 s) for later requests.
    ASSERT_EQ(read_data(s, 0.4, 0.5), 1);
    EXPECT_EQ(err.text(), "Adjusting file size of " + path + " to 600 samples\n");
    expect_frames(s, 400, 200);
    EXPECT_EQ(s->file_size, 600);
    EXPECT_DOUBLE_EQ(s->end_time, 0.6);
    free_signal(s);
}

TEST_F(Readers, ZeroRateReadsNoFrames)
{
    Signal *s = raw_signal(100, 1, -1, 0);
    // With a rate of 0 no time maps to a frame, and a duration computed as frames / rate would be
    // infinite. Both kinds of page must succeed with nothing read and leave end_time finite.
    EXPECT_EQ(read_data(s, 0, 10), 1);
    EXPECT_EQ(read_data(s, 0, -1), 1);
    EXPECT_EQ(s->buff_size, 0);
    EXPECT_TRUE(std::isfinite(s->end_time));
    free_signal(s);
}

TEST_F(Readers, NirvonicsSamplesInTheirVariantsOrder)
{
    for (bool little : {false, true}) {
        std::string file;
        // Appends one 16-bit word in the byte order under test, low byte first when little is set.
        // Header and samples both go through it, so the two files differ in byte order alone.
        auto word = [&](uint16_t v) {
            file.push_back(static_cast<char>(little ? v & 0xff : v >> 8));
            file.push_back(static_cast<char>(little ? v >> 8 : v & 0xff));
        };
        word(0xFF01);   // FF 01 00 FF, or 01 FF FF 00 from a little-endian machine
        word(0x00FF);
        // The 8000 among these words is the sampling rate that the page lengths below rely on.
        for (uint16_t w : {16, 0, 2, 0, 8000, 0, 0, 1, 8, 0, 0, 0, 0, 0})
            word(w);
        for (int i = 0; i < 50; ++i)
            word(static_cast<uint16_t>(f(i, 0)));
        path = dir.file("nirv");
        write_text(path, file);
        // The bytes under test are also stored as a fuzz seed, under a name of its own for each
        // byte order.
        write_fuzz_seed("get_header", little ? "nirvonics_samples_l" : "nirvonics_samples_b", file.data(),
                        file.size());
        Signal *s = open_signal(path);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->header->magic, little ? NIRVONICS_MAGIC_L : NIRVONICS_MAGIC_B);
        // The header gives no sample count; the file's length does.
        ASSERT_EQ(read_data(s, 0, 50 / 8000.0), 1);
        EXPECT_EQ(s->file_size, 50);
        expect_frames(s, 0, 50);
        ASSERT_EQ(read_data(s, 0, 50 / 8000.0), 1);   // a cached window is not swapped again
        // A second swap would turn f(1, 0) = 10, or 0x000A, into 0x0A00 = 2560.
        expect_frames(s, 0, 50);
        free_signal(s);
    }
}

TEST_F(Readers, MixedTypeWithoutZunaHeader)
{
    path = dir.file("m");
    write_text(path, with_sig_header(sig_text(P_MIXED, 1000, 10, 1), std::string(20, '\0')));
    Signal *s = open_signal(path);
    Stderr err;
    // P_MIXED means the elements differ in type, and only a ZUNA header describes their fields. A
    // SIG header with this type therefore fails at the read, while opening the file still works.
    EXPECT_EQ(read_data(s, 0, 0.005), 0);
    EXPECT_EQ(err.text(), "read_data: signal type P_MIXED but not ZUNA FEA file.\n");
    free_signal(s);
}

TEST_F(Readers, AsciiWideFramesAndOddItems)
{
    const int dim = 1500;   // lines far longer than 8000 bytes
    std::string data;
    for (int k = 0; k < 4; ++k) {
        // Tabs and double blanks alternate, so items must be split at runs of white space. The
        // largest value, 30000 + 1499 - 700 = 30799, still fits a short.
        for (int e = 0; e < dim; ++e)
            data += std::to_string(k * 10000 + e - 700) + (e % 2 ? "\t" : "  ");
        data += "\n";
    }
    // These two lines are frames 4 and 5, which completes the six that the header states.
    data += "12 word 7\n5\n";
    path = dir.file("a");
    write_text(path, with_sig_header(sig_text(0x104, 100, 6, dim), data));
    // A small file of the same kind serves as the seed, since the wide one is many kilobytes long.
    const std::string small = with_sig_header(sig_text(0x104, 100, 3, 3), "1 -2 3\n4\t5 6\n12 word 7\n");
    write_fuzz_seed("get_header", "ascii_shorts", small.data(), small.size());
    Signal *s = open_signal(path);
    ASSERT_NE(s, nullptr);
    // At 100 Hz this is frames 1 to 3, hence the k + 1 in the expected values. Columns 749 and
    // 1499 lie deep in the long lines, where a fixed line buffer would have lost them.
    ASSERT_EQ(read_data(s, 0.01, 0.03), 1);
    EXPECT_EQ(s->file, -1);   // closed after every ASCII read
    EXPECT_EQ(s->start_samp, 1);
    ASSERT_EQ(s->buff_size, 3);
    for (int k = 0; k < 3; ++k)
        for (int e : {0, 1, 749, 1499})
            EXPECT_EQ(at(s, e, k), static_cast<int16_t>((k + 1) * 10000 + e - 700));
    // Another start, same length: fresh double buffers, then shorts again.
    ASSERT_EQ(read_data(s, 0.04, 0.03), 1);
    EXPECT_EQ(s->start_samp, 4);
    EXPECT_EQ(s->buff_size, 2);   // the file ends
    EXPECT_EQ(at(s, 0, 0), 12);
    EXPECT_EQ(at(s, 1, 0), 0);    // a word reads as 0
    EXPECT_EQ(at(s, 2, 0), 7);
    EXPECT_EQ(at(s, 3, 0), 0);    // missing
    EXPECT_EQ(at(s, 0, 1), 5);
    // A line with too few items is filled up with zeros and does not borrow from the next line.
    EXPECT_EQ(at(s, 1, 1), 0);
    free_signal(s);
}

TEST_F(Readers, AsciiOfDoublesKeepsDoubles)
{
    path = dir.file("d");
    const std::string file = with_sig_header(sig_text(0x108, 10, 3, 2), "1.5 -2.25\n3e2 4\n0.125 8\n");
    write_text(path, file);
    write_fuzz_seed("get_header", "ascii_doubles", file.data(), file.size());
    Signal *s = open_signal(path);
    // Type 0x108 keeps the parsed numbers as doubles where 0x104 turned them into shorts. The
    // values are exact in binary, so plain equality is enough, and "3e2" shows that exponents are
    // understood.
    ASSERT_EQ(read_data(s, 0, -1), 1);
    ASSERT_EQ(s->buff_size, 3);
    EXPECT_EQ(static_cast<double *>(s->data[0])[2], 0.125);
    EXPECT_EQ(static_cast<double *>(s->data[1])[0], -2.25);
    EXPECT_EQ(static_cast<double *>(s->data[0])[1], 300);
    free_signal(s);
}

// FEA_SD records of two channels f(frame, channel), stored as `type`.
Bytes feasd_records(int frames, int type)
{
    Bytes b;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            if (type == SHORT) {
                append_be16(b, f(i, c));
            } else {
                // A float holds these small integers exactly. Its bits are copied out with memcpy,
                // which avoids an aliasing cast, and then stored big-endian like the shorts. The
                // vector grows first because put_be32 writes at an existing offset.
                float v = f(i, c);
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                b.resize(b.size() + 4);
                put_be32(b, b.size() - 4, bits);
            }
        }
    return b;
}

TEST_F(Readers, SampledDataOfTwoChannels)
{
    for (int type : {SHORT, FLOAT}) {
        SCOPED_TRACE(type);
        header *hd = feasd_header(type, 2);
        item_d(hd, "record_freq", 1000);
        path = dir.file("fsd");
        write_zuna_file(path, hd, feasd_records(1200, type));
        // The test's header is finished with once the file is written; open_signal builds the
        // Signal's own from the file.
        free_header(hd);
        Signal *s = open_signal(path);
        ASSERT_NE(s, nullptr);
        // Shorts can use the plain 16-bit type. Float samples make the Signal P_MIXED, so at() and
        // expect_frames must not be used on it.
        EXPECT_EQ(s->type, type == SHORT ? P_SHORT : P_MIXED);
        ASSERT_EQ(read_data(s, 0, -1), 1);   // blocks of 500, 500 and 200 records
        if (type == SHORT) {
            expect_frames(s, 0, 1200);
        } else {
            ASSERT_EQ(s->buff_size, 1200);
            // 499 and 500 lie on either side of the first block boundary, where a wrong offset
            // between blocks would show.
            for (int k : {0, 499, 500, 1199})
                for (int e : {0, 1})
                    EXPECT_EQ(static_cast<float *>(s->data[e])[k], f(k, e));
        }
        ASSERT_EQ(read_data(s, 0.7, 0.2), 1);
        EXPECT_EQ(s->start_samp, 700);
        EXPECT_EQ(s->buff_size, 200);
        free_signal(s);
    }
}

TEST_F(Readers, SampledDataOneChannelAndEmptyWindow)
{
    header *hd = feasd_header(SHORT, 1);
    item_d(hd, "record_freq", 100);
    Bytes b;
    for (int i = 0; i < 30; ++i)
        append_be16(b, f(i, 0));
    path = dir.file("one");
    write_zuna_file(path, hd, b);
    free_header(hd);
    Signal *s = open_signal(path);
    // At 100 Hz the page starts at record 5 and asks for 50, of which 25 exist.
    ASSERT_EQ(read_data(s, 0.05, 0.5), 1);
    expect_frames(s, 5, 25);
    EXPECT_EQ(get_zuna_sd(s, 0, 0, 2), 1);   // a window of no frames
    // An empty window succeeds but drops the buffer of the read before, so old samples cannot be
    // mistaken for the new window.
    EXPECT_EQ(s->data, nullptr);
    EXPECT_EQ(s->buff_size, 0);
    free_signal(s);
}

// Samples with no numeric conversion to 16 bits (old CHAR sampled data, or
// FEA_SD "samples" of CHAR or CODED taken by the sampled-data reader) are
// refused with a message, not converted.
TEST_F(Readers, SampledDataOfUnconvertibleTypeIsRefused)
{
    struct Row {
        const char *name;
        header *hd;
    };
    header *sd = new_header(FT_SD);
    sd->hd.sd->sf = 8000;
    set_sd_type(sd, CHAR);
    header *one = feasd_header(CHAR, 1), *two = feasd_header(CHAR, 2), *coded = feasd_header(CODED, 1);
    const Row rows[] = {{"FT_SD CHAR", sd}, {"FEA_SD CHAR", one}, {"FEA_SD CHAR x2", two},
                        {"FEA_SD CODED", coded}};
    // A global switch that sends FEA_SD files to the sampled-data reader. It has to return to 0
    // after the loop, or later tests would open such files differently.
    fea_sd_special = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        path = dir.file("char");
        write_zuna_file(path, r.hd, Bytes{0x12, 0x34, 0x56, 0x78});
        free_header(r.hd);
        Signal *s = open_signal(path);
        ASSERT_NE(s, nullptr);
        Stderr err;
        // The files open normally and fail only at the read, which also leaves no frames counted
        // in the buffer.
        EXPECT_EQ(read_data(s, 0, -1), 0);
        EXPECT_EQ(err.text(), "get_zuna_sd: samples of this type cannot be read as 16-bit samples.\n");
        EXPECT_EQ(s->buff_size, 0);
        free_signal(s);
    }
    fea_sd_special = 0;
}

// Byte spectrograms: the frame-length method counts as allo_feaspec_rec
// reads it (a non-CODED item by its value), so a header that would make the
// record view end the process is refused first.
TEST_F(Readers, SpectrogramFrameMethodOfAnyItemType)
{
    struct Row {
        const char *name;
        std::function<void(header *)> item;
        int read;
    };
    // Only the coded value NONE lets the read through. The number 2 means VARIABLE whether stored
    // as double or long, and a header without the item is refused as well, so absence does not
    // count as NONE.
    const Row rows[] = {
        {"CODED NONE", [](header *hd) { item_s(hd, "frame_meth", 0); }, 1},
        {"DOUBLE VARIABLE", [](header *hd) { item_d(hd, "frame_meth", 2.0); }, 0},
        {"LONG VARIABLE", [](header *hd) { item_l(hd, "frame_meth", 2); }, 0},
        {"absent", [](header *) {}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        header *hd = spec_header(2, 4);
        item_f(hd, "sf", 8000);
        item_d(hd, "record_freq", 100);
        r.item(hd);
        path = dir.file("spec");
        // Two records of four bytes each: record 1 is 5, 6, 7, 8, so its element 3 is the 8
        // expected below.
        write_zuna_file(path, hd, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
        free_header(hd);
        Signal *s = open_signal(path);
        ASSERT_NE(s, nullptr);
        Stderr err;
        EXPECT_EQ(read_data(s, 0, -1), r.read);
        // The capture has to end in either case, so the text is fetched before the branch.
        const std::string text = err.text();
        if (r.read) {
            ASSERT_EQ(s->buff_size, 2);
            EXPECT_EQ(static_cast<int8_t *>(s->data[3])[1], 8);
        } else {
            EXPECT_EQ(text, "get_zuna_fspec: header does not describe byte spectra of the Signal's size.\n");
        }
        free_signal(s);
    }
}

struct MixedRecord {
    float a[2];
    double re, im;
};

// Field a gives two elements and the complex field z two more, real and imaginary part, so a
// Signal on this header has dim 4. At 10 records a second, record i lies at i / 10 s. The caller
// frees the header.
header *mixed_header()
{
    header *hd = new_header(FT_FEA);
    add_fea_fld("a", 2, 1, nullptr, FLOAT, nullptr, hd);
    add_fea_fld("z", 1, 1, nullptr, DOUBLE_CPLX, nullptr, hd);
    item_d(hd, "record_freq", 10);
    return hd;
}

// Each element follows its own formula in i, so swapped fields or shifted records show up. Tags
// run 1, 1 + tag_step and so on; with the default step they stay at 1. The header must be written
// before the records, and it remains the caller's.
void write_mixed(const std::string &path, header *hd, int n, int tag_step = 0)
{
    FILE *fp = std::fopen(path.c_str(), "wb");
    write_header(hd, fp);
    fea_data *rec = allo_fea_rec(hd);
    for (int i = 0; i < n; ++i) {
        rec->tag = 1 + i * tag_step;
        rec->f_data[0] = i + 0.5f;
        rec->f_data[1] = -i;
        rec->dc_data[0].real = i * 2.0;
        rec->dc_data[0].imag = i * -3.0;
        put_fea_rec(rec, hd, fp);
    }
    free_fea_rec(rec);
    std::fclose(fp);
}

TEST_F(Readers, MixedTypeFeaIntoTypedBuffers)
{
    header *hd = mixed_header();
    path = dir.file("mix");
    write_mixed(path, hd, 20);
    free_header(hd);
    Signal *s = open_signal(path);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->dim, 4);
    // 0.5 s at 10 Hz is record 5, so buffer index k holds record 5 + k.
    ASSERT_EQ(read_data(s, 0.5, 1.0), 1);
    ASSERT_EQ(s->buff_size, 10);
    for (int k = 0; k < 10; ++k) {
        int i = 5 + k;
        EXPECT_EQ(static_cast<float *>(s->data[0])[k], i + 0.5f);
        EXPECT_EQ(static_cast<float *>(s->data[1])[k], -i);
        EXPECT_EQ(static_cast<double *>(s->data[2])[k], i * 2.0);
        EXPECT_EQ(static_cast<double *>(s->data[3])[k], i * -3.0);
    }
    // A header that promises more records than the file holds.
    s->file_size = 40;
    Stderr err;
    // Records 15 to 24 are wanted, but the last one is 19, so five arrive and the count of 40 is
    // corrected to 20. Index 4 is then record 19.
    ASSERT_EQ(read_data(s, 1.5, 1.0), 1);
    EXPECT_EQ(err.text(), "Adjusting file size of " + path + " to 20 samples\n");
    EXPECT_EQ(s->buff_size, 5);
    EXPECT_EQ(s->file_size, 20);
    EXPECT_EQ(static_cast<double *>(s->data[3])[4], 19 * -3.0);
    free_signal(s);
}

TEST(SetupFeaPointers, SlotsMatchTheFields)
{
    header *hd = mixed_header();
    fea_data *rec = allo_fea_rec(hd);
    void **p = nullptr;
    // The slots follow the order of the fields, with a complex value split into real and imaginary
    // part. They point into rec itself, so they show whichever record it currently holds and must
    // not outlive it.
    ASSERT_EQ(setup_fea_pointers(hd, 4, rec, &p), 1);
    EXPECT_EQ(p[0], &rec->f_data[0]);
    EXPECT_EQ(p[1], &rec->f_data[1]);
    EXPECT_EQ(p[2], &rec->dc_data[0].real);
    EXPECT_EQ(p[3], &rec->dc_data[0].imag);
    // The array alone is freed; what its slots point to belongs to rec.
    std::free(p);
    // Too few slots for the fields, or too many: refused, nothing written past.
    for (int count : {3, 5}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(setup_fea_pointers(hd, count, rec, &p), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "setup_fea_pointers: the fields do not hold " + std::to_string(count) + " elements.\n");
    }
    free_fea_rec(rec);
    free_header(hd);
}

// Tagged records 1, 81, 161, ... of an 8000 Hz source.
std::string tagged_file(TempDir &dir, bool start_item, bool src_sf_item, bool end_item, int n = 10)
{
    // Tags 80 apart at 8000 Hz put the records 0.01 s apart; the tenth has tag 721 and lies at 720
    // / 8000 = 0.09 s, the same as the end_time item. Each flag leaves out one item to see what
    // the reader uses instead.
    header *hd = mixed_header();
    hd->common.tag = 1;
    if (src_sf_item)
        item_d(hd, "src_sf", 8000);
    if (start_item)
        item_d(hd, "start", 1);
    if (end_item)
        item_d(hd, "end_time", 0.09);
    std::string path = dir.file("tag");
    write_mixed(path, hd, n, 80);
    free_header(hd);
    return path;
}

TEST(TaggedRecords, WindowByRecordTimes)
{
    TempDir dir;
    Signal *s = open_signal(tagged_file(dir, true, true, true));
    ASSERT_NE(s, nullptr);
    // The window runs from 0.015 to 0.035 s. It starts with record 2 at 0.02 s and takes in the
    // first record past its end, 0.04 s, which makes three.
    ASSERT_EQ(read_data(s, 0.015, 0.02), 1);
    EXPECT_EQ(s->start_samp, 2);
    ASSERT_EQ(s->buff_size, 3);
    // 320 is the tag distance from record 0 (tag 1) to record 4 (tag 321), and 5 is the number of
    // records in that stretch.
    EXPECT_EQ(s->freq, 125);   // 8000 * 5 / 320
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(s->rec_times[k], 0.01 * (2 + k));
        EXPECT_EQ(static_cast<float *>(s->data[0])[k], 2 + k + 0.5f);
    }
    // The tagged methods answer the time questions.
    EXPECT_EQ(s->methods->buf_start, tag_buf_start);
    EXPECT_DOUBLE_EQ(s->methods->buf_start(s), 0.02);
    EXPECT_DOUBLE_EQ(s->methods->buf_end(s), 0.04);
    EXPECT_DOUBLE_EQ(s->methods->sig_dur(s), 0.09);
    // Index 7 is past the three buffered records, so the time of the last one is returned.
    EXPECT_DOUBLE_EQ(s->methods->index_to_time(s, 7), 0.04);
    free_signal(s);
}

TEST(TaggedRecords, FirstTagAndEndFromTheRecords)
{
    TempDir dir;
    Signal *s = open_signal(tagged_file(dir, false, true, false));
    ASSERT_NE(s, nullptr);
    // An end before the start marks the end time as unknown until records have been read.
    EXPECT_LT(s->end_time, s->start_time);
    // For tagged records a page of 0 still yields one record. The read also fills in what the
    // header lacked: "start" becomes the first tag, and the end time comes from the last one, (721
    // - 1) / 8000 = 0.09 s.
    ASSERT_EQ(read_data(s, 0, 0), 1);   // one record
    EXPECT_EQ(s->buff_size, 1);
    EXPECT_EQ(get_genhd_val_l("start", s->header->zuna_hdr, 0), 1);
    EXPECT_DOUBLE_EQ(s->end_time, 0.09);
    EXPECT_EQ(s->file_size, 10);
    free_signal(s);
}

TEST(TaggedRecords, MissingSourceRate)
{
    TempDir dir;
    Signal *s = open_signal(tagged_file(dir, true, false, true));
    Stderr err;
    ASSERT_EQ(read_data(s, 0.05, 0.001), 1);
    std::string out = err.text();
    EXPECT_NE(out.find("No vald source sampling frequency found in "), std::string::npos);
    EXPECT_EQ(s->start_samp, 5);
    // Record 5 has tag 401, and 400 / 8000 = 0.05 s, so the times still fit a source rate of 8000
    // although no item states it.
    EXPECT_DOUBLE_EQ(s->rec_times[0], 0.05);
    free_signal(s);
}

TEST(TaggedRecords, OneRecordKeepsAFiniteRate)
{
    TempDir dir;
    Signal *s = open_signal(tagged_file(dir, true, true, false, 1));
    // A single record has a tag distance of 0, so the rate formula used for several records would
    // divide by zero.
    ASSERT_EQ(read_data(s, 0, 1), 1);
    EXPECT_TRUE(std::isfinite(s->freq));
    EXPECT_GT(s->freq, 0);
    free_signal(s);
}

TEST(TagMethods, TimeToIndexAndEmptyBuffers)
{
    // A zeroed Signal without file or header is enough here, because the tag methods are called
    // directly and need little more than rec_times and buff_size.
    Signal s{};
    double times[] = {0.0, 0.25, 0.5};
    s.rec_times = times;
    s.buff_size = 3;
    // The nearest record wins, and a time exactly halfway goes to the earlier one: 0.125 gives 0
    // and 0.375 gives 1. Times outside the buffer go to its first or last index.
    struct Row {
        double t;
        int index;
    } rows[] = {{0.125, 0}, {0.2, 1}, {1.0, 2}, {0, 0}, {-1, 0}, {0.375, 1}, {0.3, 1}, {0.4, 2}};
    for (const Row &r : rows)
        EXPECT_EQ(tag_time_to_index(&s, r.t), r.index) << r.t;
    // Indexes are limited to the buffer in the same way, at both ends.
    EXPECT_EQ(tag_index_to_time(&s, -4), 0.0);
    EXPECT_EQ(tag_index_to_time(&s, 9), 0.5);
    s.buff_size = 0;
    EXPECT_EQ(tag_buf_end(&s), 0.0);
    EXPECT_EQ(tag_time_to_index(&s, 0.3), 0);
    EXPECT_EQ(tag_buf_start(nullptr), 0.0);
    // The message of tag_sig_dur prints the name, so it must be set first.
    s.name = const_cast<char *>("x");
    testing::internal::CaptureStderr();
    // end_time is still 0 from the initialisation, which counts as unset. The method then reports
    // it and answers a fixed 100 instead of failing.
    EXPECT_EQ(tag_sig_dur(&s), 100.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tag_sig_dur entered with end_time unset (x)\n");
    EXPECT_EQ(install_tag_fea_methods(nullptr), nullptr);
    // Without record times every tag method answers 0, silently.
    s.rec_times = nullptr;
    s.buff_size = 3;
    testing::internal::CaptureStderr();
    // end_time is still unset, yet neither the message nor the 100 appears: missing record times
    // take precedence.
    EXPECT_EQ(tag_sig_dur(&s), 0.0);
    EXPECT_EQ(tag_buf_start(&s), 0.0);
    EXPECT_EQ(tag_time_to_index(&s, 0.3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CheckFileSize, SlowRatesLeaveEndTime)
{
    Signal s{};
    s.file_size = 10;
    s.freq = 0.5;
    s.end_time = 3;
    // 10 frames at 0.5 Hz would last 20 s, but at this rate the old end time of 3 stays. At 2 Hz
    // it is recomputed as 10 / 2 = 5.
    check_file_size(&s, 0);
    EXPECT_EQ(s.end_time, 3);
    s.freq = 2;
    check_file_size(&s, 0);
    EXPECT_EQ(s.end_time, 5);
    // Nothing to compare here: the call just has to return when given no Signal.
    check_file_size(nullptr, 1);
}

} // namespace
