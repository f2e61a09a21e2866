// Whole files in the four encodings against images worked out from the
// layout, the preamble rules, and the header and dispatch entry points.
#include "kaveril_support.h"
#include "support/tempdir.h"

#include <unistd.h>

#include <thread>

using namespace kaveril;

namespace {

// Holds whole Kaveril files against byte images put together by hand, so that writer and reader
// are each measured against the layout and not just against one another. An image is a preamble, a
// field list and record data; the image helpers give the last two for the four encodings, and the
// FileLayout tests run once per encoding. The other tests cover malformed preambles, refused
// arguments, files opened by name and a pipe. Arrays from TypeOrder point into the list, so they
// are freed apart from it. The constants here are DOUBLE bit patterns for Image::f64.
constexpr uint64_t kOne = 0x3FF0000000000000ull;   // 1.0
constexpr uint64_t kHalf = 0x3FE0000000000000ull;  // 0.5
// 8000 = 1.953125 * 2^12: the exponent field is 1023 + 12 = 0x40B and the fraction .953125 is 0xF4
// / 256, which gives 0x40BF4 followed by zeros.
constexpr uint64_t k8000 = 0x40BF400000000000ull;  // 8000.0

const int kEncodings[] = {OBX1, OBX2, NATIVE, ASCII};

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Right-justifies the text to 7 characters and adds a newline, 8 bytes in all: "OBX2" becomes
// three blanks, OBX2 and the newline.
std::string line(const char *text)
{
    char b[16];
    std::snprintf(b, sizeof b, "%7s\n", text);
    return b;
}
std::string line(long v) { return line(std::to_string(v).c_str()); }

// Six lines of 8 bytes make up the 48 of the fourth line. The fifth tells where the data starts:
// the OBX1 example list has 150 bytes, which gives 48 + 150 = 198. A record size of -1 means that
// records have no fixed size.
Bytes preamble(const char *arch, long list_size, long record_size)
{
    return bytes_of(line("Kaveril") + line("0.0B") + line(arch) + line(48L) + line(48 + list_size) +
                    line(record_size));
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char *arch_name(int enc)
{
    return enc == OBX1 ? "OBX1" : enc == OBX2 ? "OBX2" : enc == NATIVE ? "x86_64" : "ASCII";
}

// A binary string follows its length, and dimensions follow the rank if it is above 0, so samples
// carries a 2 where the scalars carry nothing. Binary also starts with a field count and spells
// out the default scale 1 and offset 0, which the text leaves out. The value of a GLOBAL, 8000 for
// rate, is part of the list itself.
Bytes example_list_image(int enc)
{
    if (enc == ASCII)
        return bytes_of("rate: DOUBLE <g> 8000\n"
                        "samples: SHORT 2 {units: \"volts\"; scale: 0.5} <r>\n"
                        "flag: BOOL <o>\n");
    Image im(enc);
    im.l32(3);
    im.str("rate").s16(DOUBLE).s16(0).str("").f64(kOne).f64(0).l32(0).s16(GLOBAL).f64(k8000).l32(0);
    im.str("samples").s16(SHORT).s16(1).l32(2).str("volts").f64(kHalf).f64(0).l32(0).s16(REQUIRED).l32(0);
    im.str("flag").s16(BOOL).s16(0).str("").f64(kOne).f64(0).l32(0).s16(OPTIONAL).l32(0);
    return im.bytes();
}

// {3, -4} with the flag set; {7, 8} without it.
Bytes example_records_image(int enc)
{
    if (enc == ASCII)
        return bytes_of("3 -4\n1\n7 8\n*\n");
    // A binary record starts with a presence byte whose top bit stands for flag. In OBX1 the first
    // record is 80 00 03 FF FC 01 and the second 00 00 07 00 08, one byte shorter because an
    // absent flag takes no room. The text puts * in its place.
    Image im(enc);
    im.u8(0x80).elem(3, 2).elem(uint16_t(-4), 2).u8(1);
    im.u8(0x00).elem(7, 2).elem(8, 2);
    return im.bytes();
}

// A samples file: recordFreq = 8000 (GLOBAL DOUBLE) and samples (REQUIRED SHORT).
FieldList samples_list()
{
    FieldList list = nullptr;
    FieldSpec *freq = make_spec("recordFreq", DOUBLE, GLOBAL);
    set_data<double>(freq, {8000});
    AddField(&list, freq);
    AddField(&list, make_spec("samples", SHORT, REQUIRED));
    return list;
}

Bytes samples_list_image(int enc)
{
    if (enc == ASCII)
        return bytes_of("recordFreq: DOUBLE <g> 8000\nsamples: SHORT <r>\n");
    Image im(enc);
    im.l32(2);
    im.str("recordFreq").s16(DOUBLE).s16(0).str("").f64(kOne).f64(0).l32(0).s16(GLOBAL).f64(k8000).l32(0);
    im.str("samples").s16(SHORT).s16(0).str("").f64(kOne).f64(0).l32(0).s16(REQUIRED).l32(0);
    return im.bytes();
}

Bytes samples_data_image(int enc)
{
    if (enc == ASCII)
        return bytes_of("1 -2 3\n");
    // There is no presence byte, as no field is OPTIONAL, so three samples take 6 bytes in binary;
    // in text they share one line.
    Image im(enc);
    im.elem(1, 2).elem(uint16_t(-2), 2).elem(3, 2);
    return im.bytes();
}

class FileLayout : public KaverilTest, public ::testing::WithParamInterface<int> {};

TEST_P(FileLayout, ExampleFileIsWrittenByteForByte)
{
    const int enc = GetParam();
    FieldList list = example_list();
    // Type order puts the SHORT samples first and the BOOL flag second; the GLOBAL rate is not in
    // the array. Both specs then borrow the locals below, so changing pcm between the writes makes
    // the second record.
    FieldList fields = TypeOrder(list);
    int16_t pcm[2] = {3, -4};
    Bool flag = 1;
    fields[0]->data = pcm;
    fields[1]->data = &flag;
    FILE *f = std::tmpfile();
    ASSERT_EQ(WriteHeader(list, enc, f, nullptr), 1);
    ASSERT_EQ(WriteRecord(fields, enc, f, nullptr), 1);
    pcm[0] = 7, pcm[1] = 8, fields[1]->present = 0;
    ASSERT_EQ(WriteRecord(fields, enc, f, nullptr), 1);
    const Bytes list_image = example_list_image(enc);
    const Bytes expected =
        cat(cat(preamble(arch_name(enc), long(list_image.size()), -1), list_image),
            example_records_image(enc));
    EXPECT_EQ(contents(f), expected);
    std::fclose(f);
    // Detached before FreeFieldList, which would otherwise call free on stack variables.
    fields[0]->data = fields[1]->data = nullptr;
    std::free(fields);
    FreeFieldList(list);
    if (enc == ASCII) {
        const Bytes text = cat(list_image, example_records_image(enc));
        write_fuzz_seed("kaveril_ascii", "example", text.data(), text.size());
    }
}

TEST_P(FileLayout, ExampleFileReadsBack)
{
    const int enc = GetParam();
    const Bytes list_image = example_list_image(enc);
    FILE *f = stream_of(cat(cat(preamble(arch_name(enc), long(list_image.size()), -1), list_image),
                            example_records_image(enc)));
    char *version = nullptr;
    int arch = -1;
    int32_t psize = 0, hsize = 0, rsize = 0;
    FieldList list = ReadHeader(&version, &arch, &psize, &hsize, &rsize, f);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(version, "0.0B");
    EXPECT_EQ(arch, enc);
    EXPECT_EQ(psize, 48);
    EXPECT_EQ(hsize, 48 + int32_t(list_image.size()));
    EXPECT_EQ(rsize, -1);
    // Even in binary there is no fixed size here: a record takes 6 or 5 bytes, depending on flag.
    EXPECT_EQ(RecordSize(list, enc), -1);
    EXPECT_EQ(value<double>(FindField(list, "rate")), 8000.0);
    EXPECT_STREQ(FindField(list, "samples")->units, "volts");
    FieldList fields = TypeOrder(list);
    ASSERT_EQ(ReadRecord(fields, enc, f), 1);
    EXPECT_EQ(value<int16_t>(fields[0], 1), -4);
    EXPECT_EQ(fields[1]->present, 1);
    ASSERT_EQ(ReadRecord(fields, enc, f), 1);
    EXPECT_EQ(value<int16_t>(fields[0], 0), 7);
    EXPECT_EQ(fields[1]->present, 0);
    EXPECT_EQ(ReadRecord(fields, enc, f), 0);
    std::free(fields);
    FreeFieldList(list);
    std::free(version);
    std::fclose(f);
}

TEST_P(FileLayout, SamplesFileBothWays)
{
    const int enc = GetParam();
    FieldList list = samples_list();
    FieldList fields = TypeOrder(list);
    const int16_t v[] = {1, -2, 3};
    FILE *f = std::tmpfile();
    ASSERT_EQ(WriteHeader(list, enc, f, nullptr), 1);
    ASSERT_EQ(WriteSamples(v, 3, fields, enc, f, nullptr), 3);
    const Bytes list_image = samples_list_image(enc);
    const Bytes expected = cat(cat(preamble(arch_name(enc), long(list_image.size()),
                                            enc == ASCII ? -1 : 2),
                                   list_image),
                               samples_data_image(enc));
    EXPECT_EQ(contents(f), expected);
    std::rewind(f);
    int arch;
    int32_t rsize;
    FieldList back = ReadHeader(nullptr, &arch, nullptr, nullptr, &rsize, f);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(rsize, RecordSize(back, arch));
    FieldList bf = TypeOrder(back);
    // Room for one sample more than the file holds, so the read has to stop at the end of the data
    // and return 3 instead of failing.
    auto *buf = static_cast<int16_t *>(AllocSamples(4, bf));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(ReadSamples(buf, 4, bf, arch, f), 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], -2);
    EXPECT_EQ(buf[2], 3);
    std::free(buf);
    std::free(bf);
    FreeFieldList(back);
    std::fclose(f);
    std::free(fields);
    FreeFieldList(list);
}

TEST_P(FileLayout, FullDiskIsAFailure)
{
    const int enc = GetParam();
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    FieldList list = samples_list();
    // /dev/full can be opened but fails writes for lack of space. The header is small enough to
    // sit in a usual stdio buffer, so the failure shows up only if the buffer is flushed before
    // the result is returned.
    EXPECT_EQ(WriteHeader(list, enc, full, nullptr), 0);
    FieldList fields = TypeOrder(list);
    // 100000 SHORTs are 200000 bytes in binary, well beyond a usual stdio buffer, so writes reach
    // the device during the call. A count below the one asked for is the sign of failure.
    std::vector<int16_t> v(100000, 7);
    EXPECT_LT(WriteSamples(v.data(), int32_t(v.size()), fields, enc, full, nullptr), int32_t(v.size()));
    std::fclose(full);
    std::free(fields);
    FreeFieldList(list);
}

INSTANTIATE_TEST_SUITE_P(Encodings, FileLayout, ::testing::ValuesIn(kEncodings),
                         [](const auto &info) { return std::string(arch_name(info.param)); });

struct PreambleCase {
    const char *name;
    std::string text;
    int ok;
    const char *arch;
    int32_t sizes[3];
};

TEST_F(KaverilTest, PreambleLines)
{
    const std::string magic = line("Kaveril"), v = line("0.0B");
    // Text and numbers must end at the seventh column: "    +48" passes, "48     " does not. A
    // blank version is accepted, a blank number is not. The nul case hands std::string a length of
    // 8, because the text would otherwise end at the embedded NUL.
    const PreambleCase cases[] = {
        {"obx2", magic + v + line("OBX2") + line(48L) + line(172L) + line(-1L), 1, "OBX2", {48, 172, -1}},
        {"capitals", line("KAVERIL") + v + line("OBX2") + line(48L) + line(172L) + line(-1L), 0, "", {}},
        {"left_number", magic + v + line("OBX2") + "48     \n" + line(172L) + line(-1L), 0, "", {}},
        {"plus", magic + v + line("OBX2") + "    +48\n" + line(172L) + line(-1L), 1, "OBX2", {48, 172, -1}},
        {"blank_number", magic + v + line("OBX2") + "       \n" + line(172L) + line(-1L), 0, "", {}},
        {"left_text", magic + "0.0B   \n" + line("OBX2") + line(48L) + line(172L) + line(-1L), 0, "", {}},
        {"blank_version", magic + "       \n" + line("ASCII") + line(48L) + line(48L) + line(-1L), 1, "ASCII", {48, 48, -1}},
        {"short_line", magic + "0.0B\n" + line("OBX2") + line(48L) + line(172L) + line(-1L), 0, "", {}},
        {"nul", magic + std::string("  0\0.0B\n", 8) + line("OBX2") + line(48L) + line(172L) + line(-1L), 0, "", {}},
        {"no_newline", magic + "   0.0B " + line("OBX2") + line(48L) + line(172L) + line(-1L), 0, "", {}},
    };
    for (const PreambleCase &c : cases) {
        for (int from_memory = 0; from_memory < 2; from_memory++) {
            char *version = nullptr, *arch = nullptr;
            int32_t s[3] = {0, 0, 0};
            int ok;
            if (from_memory) {
                ok = ParsePreamble(c.text.data(), c.text.size(), &version, &arch, &s[0], &s[1], &s[2]);
            } else {
                FILE *f = stream_of(bytes_of(c.text));
                ok = ReadPreamble(&version, &arch, &s[0], &s[1], &s[2], f);
                std::fclose(f);
            }
            EXPECT_EQ(ok, c.ok) << c.name;
            if (c.ok) {
                EXPECT_STREQ(arch, c.arch) << c.name;
                EXPECT_EQ(s[0], c.sizes[0]);
                EXPECT_EQ(s[1], c.sizes[1]);
                EXPECT_EQ(s[2], c.sizes[2]);
            }
            std::free(version);
            std::free(arch);
        }
    }
    // Ending anywhere inside fails cleanly.
    const std::string whole = cases[0].text;
    // Covers lengths 0 to 47, the last one lacking just the final newline.
    for (size_t n = 0; n < whole.size(); n++) {
        FILE *f = stream_of(bytes_of(whole.substr(0, n)));
        EXPECT_EQ(ReadPreamble(nullptr, nullptr, nullptr, nullptr, nullptr, f), 0) << n;
        std::fclose(f);
        // The bytes after n are still there in memory, so a parser that read past its length would
        // succeed and be caught.
        EXPECT_EQ(ParsePreamble(whole.data(), n, nullptr, nullptr, nullptr, nullptr, nullptr), 0) << n;
    }
    EXPECT_EQ(ArchitectureCode("x86_64"), NATIVE);
    EXPECT_EQ(ArchitectureCode("Sun4"), 0);
    EXPECT_EQ(ArchitectureCode("ASCII"), ASCII);
}

TEST_F(KaverilTest, HeaderReaderRefusals)
{
    // Another host's native layout names no readable encoding.
    Bytes other = cat(preamble("Sun4", 4, 0), Image(NATIVE).l32(0).bytes());
    FILE *f = stream_of(other);
    int arch = -1;
    EXPECT_EQ(ReadHeader(nullptr, &arch, nullptr, nullptr, nullptr, f), nullptr);
    // The preamble itself was readable, so arch is overwritten with 0, the code for a name without
    // a readable encoding.
    EXPECT_EQ(arch, 0);
    std::fclose(f);
    // A list of no fields reads, but gives no header.
    f = stream_of(cat(preamble("ASCII", 0, -1), bytes_of("1 2\n")));
    EXPECT_EQ(ReadHeader(nullptr, &arch, nullptr, nullptr, nullptr, f), nullptr);
    EXPECT_EQ(arch, ASCII);
    // The next character is the first of the data: reading an empty list consumes no more than the
    // 48 preamble bytes.
    EXPECT_EQ(std::fgetc(f), '1');
    std::fclose(f);
    // A malformed name fails the header; what was read before it is released.
    f = stream_of(cat(preamble("ASCII", 24, -1), bytes_of("x: LONG <r>\nx: LONG <r>\n")));
    EXPECT_EQ(ReadHeader(nullptr, &arch, nullptr, nullptr, nullptr, f), nullptr);
    EXPECT_TRUE(said("ReadAsciiFieldList: bad name length."));
    std::fclose(f);
    // Has to be refused before any input is taken, since a read from stdin could block the test.
    EXPECT_EQ(ReadFieldList(nullptr, 0, stdin), 0);
    EXPECT_EQ(RecordSize(nullptr, ASCII), -1);
    EXPECT_EQ(RecordSize(nullptr, OBX1), 0);
    // LONG widens to 8 bytes in OBX2, as in Image::l32, stays at 4 in the native form and has no
    // fixed size as text.
    EXPECT_EQ(ExternTypeSize(LONG, OBX2), 8);
    EXPECT_EQ(ExternTypeSize(LONG, NATIVE), 4);
    EXPECT_EQ(ExternTypeSize(LONG, ASCII), -1);
}

TEST_F(KaverilTest, WriterRefusals)
{
    FieldList list = samples_list();
    EXPECT_EQ(WriteHeader(list, 0, stdout, nullptr), 0);
    EXPECT_TRUE(said("WriteHeader: unrecognized architecture code."));
    EXPECT_EQ(OpenOut(nullptr, list, ASCII, nullptr, nullptr), 0);
    EXPECT_TRUE(said("OpenOut: NULL file name."));
    EXPECT_EQ(OpenOut("/nonexistent-dir/x", list, ASCII, nullptr, nullptr), 0);
    EXPECT_TRUE(said("OpenOut: couldn't open file."));
    // A field list that fails leaves the output untouched.
    FILE *f = std::tmpfile();
    // Breaks the second field, so the failure comes after a good first one. The preamble states
    // the size of the list, so the list has to be worked out before the first byte goes out.
    list[1]->type = 99;
    EXPECT_EQ(WriteHeader(list, ASCII, f, nullptr), 0);
    EXPECT_TRUE(contents(f).empty());
    list[1]->type = SHORT;
    std::fclose(f);

    FieldList fields = TypeOrder(list);
    int16_t v[2];
    // The sample functions want a list of one field. This array lives on the stack and holds the
    // same spec twice, so it is not to be freed.
    FieldSpec *two[] = {fields[0], fields[0], nullptr};
    EXPECT_EQ(ReadSamples(v, 1, two, ASCII, stdin), 0);
    EXPECT_EQ(ReadSamples(v, 0, fields, ASCII, stdin), 0);
    EXPECT_EQ(ReadSamples(nullptr, 1, fields, ASCII, stdin), 0);
    EXPECT_EQ(AllocSamples(0, fields), nullptr);
    EXPECT_EQ(AllocSamples(1, two), nullptr);
    // An OPTIONAL field needs a presence mark in each record, which a bare run of samples has no
    // place for.
    fields[0]->occurrence = OPTIONAL;
    EXPECT_EQ(ReadSamples(v, 1, fields, NATIVE, stdin), 0);
    EXPECT_EQ(AllocSamples(1, fields), nullptr);
    std::free(fields);
    FreeFieldList(list);
}

TEST_F(KaverilTest, OpenInAndOutByName)
{
    TempDir dir;
    const std::string path = dir.file("s.kav");
    FieldList list = samples_list();
    FILE *out = nullptr;
    // The same Annot goes through the header and the sample writer; the reader below must still
    // find the four values.
    Annot annot{0, 0, 60, 0};
    ASSERT_EQ(OpenOut(path.c_str(), list, ASCII, &out, &annot), 1);
    FieldList fields = TypeOrder(list);
    const int16_t v[] = {5, 6, 7, 8};
    EXPECT_EQ(WriteSamples(v, 4, fields, ASCII, out, &annot), 4);
    std::fclose(out);
    FILE *in = nullptr;
    int arch;
    FieldList back = OpenIn(path.c_str(), nullptr, &arch, nullptr, nullptr, nullptr, &in);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(arch, ASCII);
    FieldList bf = TypeOrder(back);
    int16_t got[4];
    EXPECT_EQ(ReadSamples(got, 4, bf, arch, in), 4);
    EXPECT_EQ(got[3], 8);
    std::fclose(in);
    EXPECT_EQ(OpenIn(dir.file("missing").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &in),
              nullptr);
    std::free(bf);
    FreeFieldList(back);
    std::free(fields);
    FreeFieldList(list);
}

// The readers look one character ahead and never seek: a pipe reads like a file.
TEST_F(KaverilTest, PipeReadsLikeAFile)
{
    const Bytes list_image = example_list_image(ASCII);
    // The bracketed [c] is skipped by the reader and * marks flag as absent, so the two records
    // come out as "2-" and "4+".
    const Bytes file = cat(cat(preamble("ASCII", long(list_image.size()), -1), list_image),
                           bytes_of("1 2 [c]\n*\n3 4\n1\n"));
    auto read_all = [](FILE *f) {
        std::vector<std::string> got;
        FieldList list = ReadHeader(nullptr, nullptr, nullptr, nullptr, nullptr, f);
        FieldList fields = TypeOrder(list);
        while (ReadRecord(fields, ASCII, f))
            got.push_back(std::to_string(value<int16_t>(fields[0], 1)) +
                          (fields[1]->present ? "+" : "-"));
        std::free(fields);
        FreeFieldList(list);
        return got;
    };
    FILE *f = stream_of(file);
    const std::vector<std::string> from_file = read_all(f);
    std::fclose(f);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        // Writing single bytes lets the reader find the pipe empty in the middle of an item, where
        // it has to wait and not stop.
        for (uint8_t b : file)
            (void)!write(fds[1], &b, 1);
        // Without this close the reader would wait for more input after the last record and not
        // see the end.
        close(fds[1]);
    });
    FILE *p = fdopen(fds[0], "r");
    const std::vector<std::string> from_pipe = read_all(p);
    writer.join();
    std::fclose(p);
    // Pinned to literal values, since two equally wrong results would pass the comparison below.
    EXPECT_EQ(from_file, (std::vector<std::string>{"2-", "4+"}));
    EXPECT_EQ(from_pipe, from_file);
}

} // namespace
