// Whole-signal I/O: headerless data described by a default header found
// along the search path, files with known headers, the header of a named
// file, writing a Signal's window as a new file, and one run through the
// whole library from a ZUNA FEA_SD file and back.
#include "signal/whole_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signal/convert.h"
#include "signal/sig_header.h"
#include "support/env_guard.h"
#include "support/tempdir.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/host.h"
#include "zuna/types.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be opened at once. Binary mode keeps sample bytes from being altered.
void write_bytes(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A SIG file: "SIG\n", the text length as "%7d\n", the keyword text.
std::string sig_file(const std::string &text)
{
    // The length line always takes 8 characters for texts below ten million bytes: 41 gives five
    // spaces, the digits and a newline. With "SIG\n" in front, the text starts at byte 12.
    char length[16];
    std::snprintf(length, sizeof length, "%7d\n", static_cast<int>(text.size()));
    return "SIG\n" + std::string(length) + text;
}

// The samples exactly as they lie in memory, two bytes each in the host's byte order, which is how
// these tests store SIG and headerless data.
std::string host_shorts(const std::vector<int16_t> &v)
{
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 2);
}

// The byte order ZUNA data has in a file. The cast to unsigned keeps the shift free of sign bits:
// -900 is 0xFC7C and becomes the bytes FC 7C.
std::string big_endian_shorts(const std::vector<int16_t> &v)
{
    std::string out;
    for (int16_t x : v) {
        auto u = static_cast<uint16_t>(x);
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xff);
    }
    return out;
}

// Each sample differs from its neighbours by 37, so a window that is off by one sample or has
// swapped bytes cannot compare equal. Values start at -900 and fit 16 bits up to n = 910.
std::vector<int16_t> ramp(int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<int16_t>(i * 37 - 900);
    return v;
}

// Copies the samples now in memory, buff_size of them, from the first element only. It reads them
// as shorts, so it suits only Signals of that type.
std::vector<int16_t> window(const Signal *s)
{
    const auto *d = static_cast<const int16_t *>(s->data[0]);
    return std::vector<int16_t>(d, d + s->buff_size);
}

// An FEA_SD header of one channel of `type` samples at `rate`.
header *feasd_header(int type, double rate)
{
    header *hd = new_header(FT_FEA);
    double start = 0.0;
    init_feasd_hd(hd, type, 1, &start, 0, rate);
    return hd;
}

// Writes a ZUNA FEA_SD file of SHORT samples with the header library.
void write_feasd_file(const std::string &path, const std::vector<int16_t> &samples, double rate)
{
    // The header goes out first because the records follow it directly in the file. The record
    // block and its data are separate allocations and are freed separately; the header is needed
    // until the last record is written.
    header *hd = feasd_header(SHORT, rate);
    FILE *fp = std::fopen(path.c_str(), "w");
    write_header(hd, fp);
    feasd *rec = allo_feasd_recs(hd, SHORT, static_cast<int32_t>(samples.size()), nullptr, 0);
    std::memcpy(rec->data, samples.data(), samples.size() * 2);
    put_feasd_recs(rec, 0, static_cast<int32_t>(samples.size()), hd, fp);
    std::fclose(fp);
    std::free(rec->data);
    std::free(rec);
    free_header(hd);
}

// Turns a missing comment into an empty string, so callers can search it without a null test.
std::string comment_of(header *hd) { return hd->variable.comment ? hd->variable.comment : ""; }

// Each test gets its own directory, which is also the search path, while ZUNA_BASE names a
// directory nobody creates; a default header is therefore found only if the test writes one. dir
// is declared first because the initializers of the other members use it.
struct WholeSignal : testing::Test {
    TempDir dir;
    EnvGuard path{"MIREL_INPUT_PATH", dir.path().c_str()};
    EnvGuard base{"ZUNA_BASE", (dir.path() / "nobase").c_str()};
    EnvGuard def{"DEF_HEADER", nullptr};
    std::string def_path = dir.file("def_head.feasd");

    void SetUp() override
    {
        // get_any_signal overwrites default_header with the path it finds and sets valid_header,
        // and both are globals. Without this reset a test would start with the results of the one
        // before it.
        std::strcpy(default_header, "def_head.feasd");
        valid_header = 0;
    }
    // A path found during the test points into a directory that goes away with the fixture.
    void TearDown() override { std::strcpy(default_header, "def_head.feasd"); }

    // The type is written in hex, so 0x104 appears as 104. The sample count 7 and the remark are
    // wrong for the data on purpose: a test can then see that get_any_signal replaced them with
    // its own.
    void sig_default_header(int type = 4, int dim = 1, double freq = 8000)
    {
        char text[200];
        std::snprintf(text, sizeof text,
                      "type_code %x\ndimensions %d\nfrequency %f\nsamples 7\nremark none\n",
                      type, dim, freq);
        write_bytes(def_path, sig_file(text));
    }
};

// The input has no header, so get_any_signal looks for the bare default name along
// MIREL_INPUT_PATH, stores the full path in default_header and describes the data with the header
// found there.
TEST_F(WholeSignal, RawDataWithSigDefaultHeaderFromMirelInputPath)
{
    sig_default_header();
    std::vector<int16_t> samples = ramp(100);
    std::string raw = dir.file("raw.d");
    write_bytes(raw, host_shorts(samples));
    // The message naming the header used goes to stderr and is wanted here, so the flag is raised
    // for this one call and lowered again before the checks.
    w_verbose = 1;
    CaptureStderr();
    // 100 samples at 8000 per second last 0.0125 s, so the request covers the whole file.
    Signal *s = get_any_signal(raw.c_str(), 0.0, 100 / 8000.0, nullptr);
    std::string err = GetCapturedStderr();
    w_verbose = 0;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(default_header), def_path);
    EXPECT_NE(err.find("Headerless input file; using header " + def_path + "\n"),
              std::string::npos);
    EXPECT_EQ(s->header->magic, signal_magic());
    // Zero means that the header did not come from the input file itself. For the same reason
    // bytes_skip is 0: the samples begin at the first byte.
    EXPECT_EQ(valid_header, 0);
    EXPECT_EQ(s->bytes_skip, 0);
    EXPECT_EQ(s->file_size, 100);
    EXPECT_DOUBLE_EQ(s->freq, 8000);
    EXPECT_EQ(window(s), samples);
    // The header file said 7; the count now comes from the size of the input, 200 bytes / 2.
    int n = 0;
    head_scanf(s->header, "samples", &n);
    EXPECT_EQ(n, 100);
    std::string text(s->header->text, static_cast<size_t>(s->header->nbytes));
    EXPECT_NE(text.find("remark Header created by mirel\n"), std::string::npos);
    free_signal(s);

    // The path found is kept for later calls.
    Signal *again = get_any_signal(raw.c_str(), 0.0, 0.001, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(default_header), def_path);
    free_signal(again);
}

// Reads nothing, so that the sizes seen are get_any_signal's own.
int good_reader(Signal *, double, double) { return 1; }

TEST_F(WholeSignal, FileSizeCountsElementsByTypeWidth)
{
    // For binary types file_size is the number of bytes divided by the width of one element,
    // whatever the dimension: 300 / 2 = 150 for shorts and 400 / 8 = 50 for doubles. With two
    // dimensions, 400 bytes of shorts still give 200, twice the number of frames.
    struct Case {
        int type, dim, bytes, file_size;
    } cases[] = {
        {4, 1, 300, 150},   // shorts
        {5, 1, 400, 100},   // 32-bit ints
        {8, 1, 400, 50},    // doubles
        {4, 2, 400, 200},   // an upper bound: elements, not frames
        {0x104, 2, 400, 100},  // ASCII: two bytes per element
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        // The previous round left a full path here; each round starts the search from the bare
        // name again.
        std::strcpy(default_header, "def_head.feasd");
        sig_default_header(k.type, k.dim, 100);
        std::string raw = dir.file("sized.d");
        std::string data;
        // Writes a digit and a newline in turn, so 400 bytes hold 200 values of two bytes each.
        // The expected 100 matches those 200 shared between two dimensions, whereas the binary
        // case above is not divided that way.
        if (k.type & 0x100)
            for (int i = 0; i < k.bytes; ++i)
                data += i % 2 ? "\n" : "5";
        else
            data.assign(static_cast<size_t>(k.bytes), '\0');
        write_bytes(raw, data);
        CaptureStdout();
        Signal *s = get_any_signal(raw.c_str(), 0.0, 0.01, good_reader);
        GetCapturedStdout();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->file_size, k.file_size);
        int n = 0;
        head_scanf(s->header, "samples", &n);
        EXPECT_EQ(n, k.file_size);
        free_signal(s);
    }
}

// Type 9 has no element width, so the size of the file cannot be turned into a count and the call
// must fail before reading any samples.
TEST_F(WholeSignal, UnknownBinaryTypeInDefaultHeaderFails)
{
    sig_default_header(9);
    std::string raw = dir.file("raw.d");
    write_bytes(raw, std::string(64, '\0'));
    CaptureStdout();
    EXPECT_EQ(get_any_signal(raw.c_str(), 0.0, 0.01, nullptr), nullptr);
    EXPECT_NE(GetCapturedStdout().find("Unknown type specified (9)\n"), std::string::npos);
}

// The default header file holds a ZUNA header and no records. It also decides how the raw bytes
// are read: they are written big-endian here, and the window must still equal the samples in host
// order.
TEST_F(WholeSignal, RawDataWithZunaDefaultHeader)
{
    header *hd = feasd_header(SHORT, 16000);
    FILE *fp = std::fopen(def_path.c_str(), "w");
    write_header(hd, fp);
    std::fclose(fp);
    free_header(hd);
    std::vector<int16_t> samples = ramp(64);
    std::string raw = dir.file("raw.d");
    write_bytes(raw, big_endian_shorts(samples));

    Signal *s = get_any_signal(raw.c_str(), 0.0, 64 / 16000.0, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->header->magic, ZUNA_MAGIC);
    EXPECT_EQ(s->bytes_skip, 0);
    EXPECT_EQ(s->file_size, 64);  // 128 bytes of 2-byte records
    EXPECT_DOUBLE_EQ(s->freq, 16000);
    EXPECT_EQ(window(s), samples);
    std::string comment = comment_of(s->header->zuna_hdr);
    const std::string mark = "Header created by mirel+";
    // Without this check a comment shorter than the mark would make the subtraction below wrap
    // around. The mark has to stand at the end, so it is compared with the tail of the comment and
    // not just searched for.
    ASSERT_GE(comment.size(), mark.size());
    EXPECT_EQ(comment.substr(comment.size() - mark.size()), mark);
    free_signal(s);
}

TEST_F(WholeSignal, ZunaDefaultHeaderWithEmptyRecordsNeverDividesByZero)
{
    // An SD header that declares no record values: records of zero bytes.
    header *hd = new_header(FT_SD);
    // Only the rate is set and no sample type, which leaves the record size at 0; the assertion
    // below confirms this before the test relies on it.
    hd->hd.sd->sf = 100;
    FILE *fp = std::fopen(def_path.c_str(), "w");
    write_header(hd, fp);
    std::fclose(fp);
    ASSERT_EQ(size_rec(hd), 0);
    free_header(hd);
    std::string raw = dir.file("raw.d");
    write_bytes(raw, std::string(10, '\0'));
    // good_reader stands in for the real reader, so only the size computation is exercised and no
    // zero-byte records are read.
    CaptureStdout();
    Signal *s = get_any_signal(raw.c_str(), 0.0, 0.01, good_reader);
    GetCapturedStdout();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->file_size, 10);  // one byte per element
    free_signal(s);
}

// A usable default header is in place, so the failure comes from the empty input alone. The header
// probe complains first and the seek after it, and the order of the two messages is checked.
TEST_F(WholeSignal, EmptyFileCannotBeSought)
{
    sig_default_header();
    std::string empty = dir.file("empty.d");
    write_bytes(empty, "");
    CaptureStdout();
    EXPECT_EQ(get_any_signal(empty.c_str(), 0.0, 1.0, nullptr), nullptr);
    std::string out = GetCapturedStdout();
    size_t read = out.find("Can't read the file\n");
    size_t seek = out.find("Can't seek in file " + empty + " in get_any_signal()\n");
    // A message that was not found would give npos, the largest value, and could make the order
    // check below pass by accident.
    ASSERT_NE(read, std::string::npos);
    ASSERT_NE(seek, std::string::npos);
    EXPECT_LT(read, seek);
}

// The search path names a directory that exists but holds no header, so get_any_signal falls back
// to lib/mirel/files under ZUNA_BASE. The path found there is kept in default_header just like one
// from the search path.
TEST_F(WholeSignal, LastResortIsTheInstallationDirectory)
{
    std::filesystem::path files = dir.path() / "base" / "lib" / "mirel" / "files";
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(dir.path() / "empty");
    // These two guards replace the fixture's settings for the rest of this test.
    EnvGuard b("ZUNA_BASE", (dir.path() / "base").c_str());
    EnvGuard p("MIREL_INPUT_PATH", (dir.path() / "empty").c_str());
    write_bytes((files / "def_head.feasd").string(),
                sig_file("type_code 4\ndimensions 1\nfrequency 100.0\n"));
    std::string raw = dir.file("raw.d");
    write_bytes(raw, host_shorts(ramp(10)));
    CaptureStdout();
    Signal *s = get_any_signal(raw.c_str(), 0.0, 0.1, nullptr);
    std::string out = GetCapturedStdout();
    ASSERT_NE(s, nullptr);
    std::string found = (files / "def_head.feasd").string();
    EXPECT_EQ(std::string(default_header), found);
    EXPECT_NE(out.find("get_any_signal: no readable default_header\n\ttrying " + found +
                       " as last resort\n"),
              std::string::npos);
    EXPECT_EQ(window(s), ramp(10));
    free_signal(s);
}

// Two different failures. With no default header the message gives the bare name, since the search
// put no path in its place. A missing input file is reported alone: the exact comparison shows
// that no search for a header followed.
TEST_F(WholeSignal, NoDefaultHeaderAnywhere)
{
    std::string raw = dir.file("raw.d");
    write_bytes(raw, host_shorts(ramp(10)));
    CaptureStdout();
    EXPECT_EQ(get_any_signal(raw.c_str(), 0.0, 0.1, nullptr), nullptr);
    EXPECT_NE(GetCapturedStdout().find("Can't open(def_head.feasd) for header in "
                                       "get_any_signal()\n"),
              std::string::npos);
    CaptureStdout();
    EXPECT_EQ(get_any_signal(dir.file("missing").c_str(), 0.0, 0.1, nullptr), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Can't open(" + dir.file("missing") + ") in get_any_signal()\n");
}

TEST_F(WholeSignal, SearchPathOfAnyLengthIsSafe)
{
    // Far longer than default_header: the search gives up instead of
    // overrunning it, and the name stays as it was.
    std::string deep = dir.path().string() + "/" + std::string(250, 'd');
    // Eight long entries come before the directory that really holds the header, so both the whole
    // path list and the final file name are far longer than usual.
    std::string long_path;
    for (int i = 0; i < 8; ++i)
        long_path += deep + std::to_string(i) + ":";
    std::filesystem::path far = deep + "7";
    // Each name has 250 characters, below the usual limit of 255 for one name, so the length has
    // to come from nesting. The four levels and the directory above them add up to over 1250
    // characters.
    for (char c : {'e', 'f', 'g', 'h'})
        far /= std::string(250, c);
    std::filesystem::create_directories(far);
    // Checks that the test still tests something: if default_header grew beyond this path, the
    // search could rightly succeed.
    ASSERT_GT((far / "def_head.feasd").string().size(), sizeof default_header);
    write_bytes((far / "def_head.feasd").string(), sig_file("type_code 4\n"));
    EnvGuard p("MIREL_INPUT_PATH", (long_path + far.string()).c_str());
    std::string raw = dir.file("raw.d");
    write_bytes(raw, host_shorts(ramp(4)));
    CaptureStdout();
    EXPECT_EQ(get_any_signal(raw.c_str(), 0.0, 0.1, nullptr), nullptr);
    GetCapturedStdout();
    EXPECT_EQ(std::string(default_header), "def_head.feasd");
}

// Counts its calls and reports failure with 0, so a test can tell one attempt from a second one
// with a substitute header.
int reader_calls;
int failing_reader(Signal *, double, double)
{
    ++reader_calls;
    return 0;
}

// The file has its own SIG header, and a usable default header lies on the search path as a
// temptation. When the reader fails, get_any_signal must return null after one call instead of
// treating the file as headerless data.
TEST_F(WholeSignal, KnownHeaderThatCannotBeReadIsNotRetried)
{
    sig_default_header();
    std::string file = dir.file("known.sig");
    write_bytes(file, sig_file("type_code 4\ndimensions 1\nfrequency 100.0\n") +
                          host_shorts(ramp(8)));
    reader_calls = 0;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(get_any_signal(file.c_str(), 0.0, 0.05, failing_reader), nullptr);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(reader_calls, 1);
    // The header was recognised, so the flag is 1 even though the call as a whole failed.
    EXPECT_EQ(valid_header, 1);
    EXPECT_EQ(out.find("default"), std::string::npos);
    EXPECT_EQ(std::string(default_header), "def_head.feasd");  // never looked up
}

// The file describes itself, so its own header is used and no note about a created header is added
// to the comment. 50 samples at 1000 per second last 0.05 s, which makes the window the whole
// file.
TEST_F(WholeSignal, ZunaFileIsReadAsByGetSignal)
{
    std::vector<int16_t> samples = ramp(50);
    std::string file = dir.file("a.feasd");
    write_feasd_file(file, samples, 1000);
    Signal *s = get_any_signal(file.c_str(), 0.0, 0.05, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(valid_header, 1);
    EXPECT_EQ(s->header->magic, ZUNA_MAGIC);
    EXPECT_EQ(s->file_size, 50);
    EXPECT_EQ(window(s), samples);
    EXPECT_EQ(comment_of(s->header->zuna_hdr).find("Header created by mirel"), std::string::npos);
    free_signal(s);

    EXPECT_EQ(get_signal(dir.file("missing").c_str(), 0, 1, nullptr), nullptr);
}

// A null name and an empty one both mean the file that default_header names, which is set to a
// full path here. A real name is opened directly.
TEST_F(WholeSignal, HeaderFromFile)
{
    sig_default_header();
    std::strcpy(default_header, def_path.c_str());
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        MirelHeader *h = header_from_file(name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->magic, signal_magic());
        int type = 0;
        head_scanf(h, "type_code", &type);
        EXPECT_EQ(type, 4);
        // No Signal owns this header, so the test frees its text and then the struct.
        std::free(h->text);
        std::free(h);
    }
    std::string file = dir.file("a.feasd");
    write_feasd_file(file, ramp(4), 1000);
    MirelHeader *z = header_from_file(file.c_str());
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->magic, ZUNA_MAGIC);
    // The header does not keep the file open: the stream is null by the time the caller gets it.
    // The ZUNA header hanging on it is a separate object with its own release function.
    EXPECT_EQ(z->stream, nullptr);
    free_header(z->zuna_hdr);
    std::free(z->text);
    std::free(z);

    CaptureStdout();
    EXPECT_EQ(header_from_file(dir.file("none").c_str()), nullptr);
    EXPECT_EQ(GetCapturedStdout(),
              "Can't open file " + dir.file("none") + " in header_from_file()\n");
}

// The header starts with one field and no time items. output_header must take start_time and the
// rate from the Signal, add them as start_time and record_freq, and create the named file, since
// the descriptor is -1.
TEST_F(WholeSignal, OutputHeaderAddsTimeItemsToAZunaHeader)
{
    header *hd = new_header(FT_FEA);
    add_fea_fld("x", 1, 1, nullptr, SHORT, nullptr, hd);
    MirelHeader *mh = w_new_header(0);
    mh->magic = ZUNA_MAGIC;
    mh->zuna_hdr = hd;
    mh->owns_zuna_hdr = 1;
    std::string out = dir.file("out.fea");
    Signal *s = new_signal(out.c_str(), -1, mh, nullptr, 0, 0.0, 0);
    ASSERT_NE(s, nullptr);
    s->start_time = 1.75;
    s->freq = 500;
    ASSERT_NE(output_header(s), 0);
    EXPECT_GE(s->file, 0);
    // Samples are to follow the header directly, so the number of bytes to skip equals the
    // header's size in the file.
    EXPECT_EQ(s->bytes_skip, mh->zuna_nbytes);
    EXPECT_GT(s->bytes_skip, 0);
    close_sig_file(s);

    FILE *fp = std::fopen(out.c_str(), "r");
    header *back = read_header(fp);
    std::fclose(fp);
    ASSERT_NE(back, nullptr);
    // The third argument is what comes back when the item is missing, so -1 here would mean that
    // the item was never written.
    EXPECT_EQ(get_genhd_val("start_time", back, -1), 1.75);
    EXPECT_EQ(get_genhd_val("record_freq", back, -1), 500);
    free_header(back);
    free_signal(s);
}

TEST_F(WholeSignal, OutputHeaderWithoutTextWritesNothing)
{
    std::string out = dir.file("plain.d");
    Signal *s = new_signal(out.c_str(), -1, nullptr, nullptr, 0, 100.0, 1);
    // A value that cannot be right without a header, so the test sees that output_header resets it
    // to 0. The call still creates the file, empty, and counts as a success.
    s->bytes_skip = 99;
    EXPECT_EQ(output_header(s), 1);
    EXPECT_EQ(s->bytes_skip, 0);
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    free_signal(s);
}

TEST_F(WholeSignal, PutSignalWritesTheWindowAsTheWholeFile)
{
    std::vector<int16_t> samples = ramp(500);
    std::string in = dir.file("in.sig");
    write_bytes(in, sig_file("type_code 4\ndimensions 1\nfrequency 100.000000\nsamples 500\n"
                             "start_time 0.000000\n") +
                        host_shorts(samples));
    // At 100 samples per second, 2.5 s is sample 250 and 1.0 s is 100 samples, so the window
    // covers samples 250 to 349 of 500.
    Signal *s = get_signal(in.c_str(), 2.5, 1.0, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->start_samp, 250);
    ASSERT_EQ(s->buff_size, 100);
    std::string out = dir.file("out.sig");
    // Gives the Signal the name of the output file. This also closes the input, so put_signal
    // opens the new file and leaves in.sig alone.
    ASSERT_EQ(rename_signal(s, out.c_str()), 1);
    ASSERT_EQ(put_signal(s), 1);
    EXPECT_EQ(s->file, -1);
    // The new file holds nothing but the window, so its first sample is sample 0. The offset moves
    // into the start time instead, 0 + 250 / 100 = 2.5, and the samples keep their place in time.
    EXPECT_EQ(s->start_samp, 0);
    EXPECT_DOUBLE_EQ(s->start_time, 2.5);
    free_signal(s);

    // A negative duration asks for everything up to the end of the file.
    Signal *back = get_signal(out.c_str(), 0.0, -1.0, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_DOUBLE_EQ(back->start_time, 2.5);
    EXPECT_EQ(back->file_size, 100);
    EXPECT_EQ(window(back),
              std::vector<int16_t>(samples.begin() + 250, samples.begin() + 350));
    free_signal(back);
}

// A null Signal and one without a name are refused with the same message, before any file is
// touched. The second part has a name, but the directory it lies in does not exist, so opening the
// output fails.
TEST_F(WholeSignal, PutSignalNeedsANamedSignal)
{
    Signal *s = new_signal(nullptr, -1, nullptr, nullptr, 0, 100.0, 1);
    CaptureStdout();
    EXPECT_EQ(put_signal(nullptr), 0);
    EXPECT_EQ(put_signal(s), 0);
    EXPECT_EQ(GetCapturedStdout(), "Bad signal or no name in put_signal()\n"
                                   "Bad signal or no name in put_signal()\n");
    free_signal(s);
    Signal *t = new_signal(dir.file("no/such/dir").c_str(), -1, nullptr, nullptr, 0, 100.0, 1);
    CaptureStdout();
    EXPECT_EQ(put_signal(t), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Couldn't open an output file (" + dir.file("no/such/dir") + ") in put_signal()\n");
    free_signal(t);
}

// The whole library: a ZUNA FEA_SD file written by the header library is
// opened as a Signal, converted to doubles, scaled, converted back to
// shorts, written back over its file, and read again by the header library.
TEST_F(WholeSignal, EndToEndThroughTheWholeLibrary)
{
    // Odd values give halves that need rounding, in both signs, and the two ends of the 16-bit
    // range are included.
    const std::vector<int16_t> samples = {0, 1, -1, 3, -3, 5, 1000, -1001, 32767, -32768};
    std::string file = dir.file("e2e.feasd");
    write_feasd_file(file, samples, 8000);

    Signal *s = get_signal(file.c_str(), 0.0, -1.0, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->buff_size, static_cast<int>(samples.size()));
    Signal *d = convert(s, 8);
    ASSERT_NE(d, nullptr);
    // The conversion must give a new Signal and leave s as it was; each of the three Signals is
    // therefore freed separately at the end.
    ASSERT_NE(d, s);
    auto *values = static_cast<double *>(d->data[0]);
    for (int i = 0; i < d->buff_size; ++i)
        values[i] *= 0.5;
    Signal *back = convert(d, P_SHORT);
    ASSERT_NE(back, nullptr);
    // s still has the file open, and put_signal is about to write over that same file.
    close_sig_file(s);
    ASSERT_EQ(put_signal(back), 1);

    // Halves round away from zero.
    const std::vector<int16_t> expected = {0, 1, -1, 2, -2, 3, 500, -501, 16384, -16384};
    FILE *fp = std::fopen(file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    header *hd = read_header(fp);
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd->hd.fea->fea_type, FEA_SD);
    EXPECT_EQ(get_genhd_val("record_freq", hd, 0), 8000);
    // There is room for 16 records but the file has only 10, so the count returned shows that
    // nothing was left over or lost. The expected values follow from the halving: 3 gives 1.5 and
    // then 2, -1001 gives -500.5 and then -501, 32767 gives 16383.5 and then 16384.
    feasd *rec = allo_feasd_recs(hd, SHORT, 16, nullptr, 0);
    ASSERT_EQ(get_feasd_recs(rec, 0, 16, hd, fp), static_cast<int32_t>(expected.size()));
    std::vector<int16_t> got(static_cast<int16_t *>(rec->data),
                             static_cast<int16_t *>(rec->data) + expected.size());
    EXPECT_EQ(got, expected);
    std::fclose(fp);
    std::free(rec->data);
    std::free(rec);
    free_header(hd);
    free_signal(back);
    free_signal(d);
    free_signal(s);
}

} // namespace
