// Signal writers: each kind of file written in place and read back through
// an independent path (raw bytes, or the header library's record
// functions), the window rules, exact ASCII bytes and the tags.
#include "signal/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "signal/sig_header.h"
#include "support/tempdir.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A file that can't be opened reads as an empty string, so a missing file shows up as a mismatch
// in the byte comparison and not as an error of its own.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that dies at the end of the statement, so the bytes are flushed and
// the file closed before a test opens it again. Whatever the file held before is truncated away.
void spit(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A Signal over path holding frames start_samp .. start_samp + n - 1 of
// each element, element e of frame f being value(e, f).
template <typename T>
Signal *window_signal(const std::string &path, int type, int dim, int start_samp, int n,
                      double freq, T (*value)(int, int))
{
    // The pointer array and the element buffers come from calloc and are handed to the Signal. The
    // tests never free them on their own, except where a buffer is swapped for another one.
    void **data = static_cast<void **>(std::calloc(static_cast<size_t>(dim), sizeof(void *)));
    for (int e = 0; e < dim; ++e) {
        T *b = static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T)));
        // Values are made from the frame's number in the file, not its index in the buffer. With
        // start_samp 5, buffer index 2 holds value(e, 7), so a writer that mixes up the two
        // numberings puts visibly wrong data in the file.
        for (int i = 0; i < n; ++i)
            b[i] = value(e, start_samp + i);
        data[e] = b;
    }
    // The descriptor is -1, so unless a test opens one itself the writer has to open the file by
    // name.
    Signal *s = new_signal(path.c_str(), -1, nullptr, data, n, freq, dim);
    s->type = type;
    s->start_samp = start_samp;
    // Deliberately beyond the last buffered frame, so the end of the buffer and the recorded size
    // of the file are different numbers.
    s->file_size = start_samp + n + 10;
    return s;
}

// Element 0 of frame 7 is 1007 and element 1 is 2007, so both a swapped element and a shifted
// frame show. The largest value used, element 1 of frame 1199, is 3199 and fits 16 bits.
int16_t new_short(int e, int f) { return static_cast<int16_t>(1000 * (e + 1) + f); }
// Halves are exact in binary, so the printed digits are exact too: frame 3 gives 3.5 and 4.0.
double new_double(int e, int f) { return (e + 1) * 0.5 + f; }

// Little frames of the host order, as the raw format keeps them.
std::string shorts(std::initializer_list<int> v)
{
    std::string out;
    for (int x : v) {
        int16_t s = static_cast<int16_t>(x);
        out.append(reinterpret_cast<const char *>(&s), 2);
    }
    return out;
}

TEST(PutBinary, OneElementWritesExactlyTheWindow)
{
    TempDir dir;
    std::string path = dir.file("raw");
    // 16 bytes of header and 20 frames of two bytes, filled with a pattern that none of the new
    // samples contain, so one stray byte is enough to fail the comparison of the whole file.
    std::string before(16 + 20 * 2, '\x55');
    spit(path, before);
    Signal *s = window_signal<int16_t>(path, P_SHORT, 1, 5, 10, 8.0, new_short);
    s->bytes_skip = 16;
    // Frames 7, 8 and 9: T = 7/8 s, P = 3/8 s.
    ASSERT_EQ(write_data(s, 7 / 8.0, 3 / 8.0), 1);
    std::string want = before;
    // The buffer starts at frame 5, so the window begins at buffer index 2, but its place in the
    // file counts from frame 0: 16 + 7 * 2 = byte 30, for three samples of two bytes.
    want.replace(16 + 7 * 2, 6, shorts({1007, 1008, 1009}));
    EXPECT_EQ(slurp(path), want);
    free_signal(s);
}

TEST(PutBinary, SeveralElementsWriteToTheEndOfTheBufferInterleaved)
{
    TempDir dir;
    std::string path = dir.file("raw2");
    // 1,200 buffered frames cross the 500-frame blocks.
    std::string before(2 * 2 * 1300, '\x11');
    spit(path, before);
    Signal *s = window_signal<int16_t>(path, P_SHORT, 2, 0, 1200, 100.0, new_short);
    // The page asks for one frame, yet with two elements everything from frame 3 (0.03 s at 100
    // Hz) to the buffer's last frame, 1199, is expected in the file. The page size sets no end
    // here.
    ASSERT_EQ(write_data(s, 0.03, 0.01), 1);
    std::string got = slurp(path);
    ASSERT_EQ(got.size(), before.size());
    // A frame is 4 bytes, so frames 0 to 2 fill the first 12 bytes. They are in the buffer but lie
    // before the start time, and must stay as they were.
    EXPECT_EQ(got.substr(0, 12), before.substr(0, 12));
    for (int f = 3; f < 1200; ++f)
        ASSERT_EQ(got.substr(static_cast<size_t>(f) * 4, 4),
                  shorts({new_short(0, f), new_short(1, f)}))
            << f;
    // The file has 100 frames more than the buffer. They must survive, so the file may be neither
    // truncated nor overrun.
    EXPECT_EQ(got.substr(1200 * 4), before.substr(1200 * 4));
    free_signal(s);
}

TEST(PutBinary, ExtendsAFileThatEndsEarly)
{
    TempDir dir;
    std::string path = dir.file("short");
    Signal *s = window_signal<int16_t>(path, P_SHORT, 1, 2, 3, 1.0, new_short);
    ASSERT_EQ(write_data(s, 2, 3), 1);   // the file did not exist: made 0664
    // Frames 0 and 1 were never buffered. The writer still places frame 2 at byte 4, and the gap
    // before it reads as zeros.
    EXPECT_EQ(slurp(path), std::string(4, '\0') + shorts({1002, 1003, 1004}));
    free_signal(s);
}

struct WindowRow {
    double start, page;   // in frames of a buffer of frames 0 .. 9
    int accepted;
};

TEST(WriteDataWindow, AcceptsHalfAFrameEitherWayAndNoMore)
{
    WindowRow rows[] = {
        {0, 1, 1},         // one frame
        {-0.4, 1, 1},      // up to half a frame early: the buffer's first frame
        {0, 0.4, 0},       // below half a frame
        {-0.6, 2, 0},      // starts before the buffer
        {9, 1.6, 0},       // ends past the buffer
        {0.5, 9.5, 1},     // rounded separately, one frame past the end: cut
        {0, 10, 1},
    };
    // The rows are in frames and the Signal runs at 8 Hz, so each value is divided by 8 to get
    // seconds. A fresh file and Signal per row keep one row's write from affecting the next.
    for (const auto &r : rows) {
        TempDir dir;
        std::string path = dir.file("w");
        spit(path, std::string(40, '\0'));
        Signal *s = window_signal<int16_t>(path, P_SHORT, 1, 0, 10, 8.0, new_short);
        CaptureStdout();
        EXPECT_EQ(write_data(s, r.start / 8, r.page / 8), r.accepted) << r.start << " " << r.page;
        std::string out = GetCapturedStdout();
        if (!r.accepted) {
            char want[200];
            // The buffer of 10 frames at 8 Hz spans 0 to 1.25 s. These are the limits the message
            // reports, followed by the start and page as they were passed, before any rounding.
            std::snprintf(want, sizeof want,
                          "Bad start time or page size in write_data()\n"
                          "wd: START:%f END:%f; start:%f page_size:%f\n",
                          0.0, 1.25, r.start / 8, r.page / 8);
            EXPECT_EQ(out, want);
        }
        free_signal(s);
    }
}

TEST(WriteDataWindow, RefusalsBeforeAnyWriter)
{
    CaptureStdout();
    EXPECT_EQ(write_data(nullptr, 0, 1), 0);
    EXPECT_EQ(GetCapturedStdout(), "Bad Signal structure in write_data()\n");
    TempDir dir;
    // The refusal is for the type, which the message prints in decimal: 0x14 is 20.
    Signal *s = window_signal<int16_t>(dir.file("t"), 0x14, 1, 0, 4, 1.0, new_short);
    CaptureStdout();
    EXPECT_EQ(write_data(s, 0, 1), 0);
    EXPECT_EQ(GetCapturedStdout(), "Unknown data type in write_data(20)\n");
    s->type = P_MIXED;
    CaptureStdout();
    EXPECT_EQ(write_data(s, 0, 1), 0);
    EXPECT_EQ(GetCapturedStdout(), "write_data: data type P_MIXED but not ZUNA FEA file.\n");
    free(s->name);
    // With neither a name nor a descriptor there is nothing to open. The type is still P_MIXED, so
    // getting this message shows that the file is opened before the mixed type is tested. The null
    // also keeps free_signal from seeing the freed pointer.
    s->name = nullptr;
    s->file = -1;
    CaptureStdout();
    EXPECT_EQ(write_data(s, 0, 1), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "write_data(): Can't open the output data file or file doesn't exist\n");
    free_signal(s);
}

TEST(WriteData, ReadOnlyDescriptorIsReopenedForWriting)
{
    TempDir dir;
    std::string path = dir.file("ro");
    spit(path, std::string(8, '\0'));
    Signal *s = window_signal<int16_t>(path, P_SHORT, 1, 0, 4, 1.0, new_short);
    // A write through this descriptor would fail, so the writer has to notice the access mode and
    // open the file again by its name. Frames 1 and 2 change, and the samples on either side stay
    // zero.
    s->file = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(write_data(s, 1, 2), 1);
    EXPECT_EQ(slurp(path), std::string(2, '\0') + shorts({1001, 1002}) + std::string(2, '\0'));
    free_signal(s);
}

TEST(PutAscii, LinesOfFixedWidthAtTheirPlace)
{
    TempDir dir;
    std::string path = dir.file("asc");
    // A number takes 14 characters: sign or space, eight for the digits and point, four for the
    // exponent, and a blank. Two numbers and a newline make 29 bytes, and this fixed width is what
    // lets a line be replaced in place.
    std::string line(2 * 14, ' ');
    line += '\n';
    std::string before = "HEADER\n";   // bytes_skip 7
    for (int i = 0; i < 6; ++i)
        before += line;
    spit(path, before);
    Signal *s = window_signal<double>(path, 0x108, 2, 0, 6, 1.0, new_double);
    s->bytes_skip = 7;
    // Printed in full, -1.000000e+100 would use all 14 characters and lose the blank after it. The
    // value is expected to be limited to -9.999999e+99, which keeps the field's width.
    static_cast<double *>(s->data[1])[4] = -1e100;   // too wide for its field
    ASSERT_EQ(write_data(s, 3, 2), 1);
    std::string want = before;
    want.replace(7 + 3 * 29, 58,
                 " 3.500000e+00  4.000000e+00 \n"
                 " 4.500000e+00 -9.999999e+99 \n");
    EXPECT_EQ(slurp(path), want);
    EXPECT_EQ(s->file, -1);   // closed with its stream
    // The next write opens it again by name.
    ASSERT_EQ(write_data(s, 0, 1), 1);
    want.replace(7, 29, " 5.000000e-01  1.000000e+00 \n");
    EXPECT_EQ(slurp(path), want);
    free_signal(s);
}

TEST(PutAscii, ShortBuffersPrintAsDoubles)
{
    TempDir dir;
    std::string path = dir.file("asc2");
    spit(path, "");
    Signal *s = window_signal<int16_t>(path, 0x104, 1, 0, 2, 1.0, new_short);
    ASSERT_EQ(write_data(s, 0, 2), 1);
    EXPECT_EQ(slurp(path), " 1.000000e+03 \n 1.001000e+03 \n");
    // The samples are converted for printing only. The buffer must still hold shorts afterwards,
    // so the conversion may not be done in place.
    EXPECT_EQ(static_cast<int16_t *>(s->data[0])[1], 1001);
    free_signal(s);
}

// ZUNA files: a header written by the header library, records after it.
struct ZunaFile {
    std::string path;
    // Byte position of record 0, just after the header. It becomes the Signal's bytes_skip.
    long data_offset = 0;
};

ZunaFile write_zuna(const std::string &path, header *hd, int records,
                    void (*fill)(fea_data *, header *, int))
{
    FILE *fp = std::fopen(path.c_str(), "w+");
    write_header(hd, fp);
    // The position has to be taken between the header and the first record, since each put_fea_rec
    // moves it on.
    ZunaFile z{path, std::ftell(fp)};
    fea_data *rec = allo_fea_rec(hd);
    for (int r = 0; r < records; ++r) {
        // One record is reused for the whole file, so a field that fill leaves alone keeps its
        // value from the record before.
        fill(rec, hd, r);
        put_fea_rec(rec, hd, fp);
    }
    free_fea_rec(rec);
    std::fclose(fp);
    return z;
}

// A Signal over a ZUNA file as the readers leave it: closed, so that the
// writer opens it by name.
Signal *zuna_signal(const ZunaFile &z, header *hd, Signal *s)
{
    MirelHeader *h = w_new_header(0);
    h->magic = ZUNA_MAGIC;
    h->zuna_hdr = hd;
    // The Signal's header takes over hd here, so free_signal releases it. Tests may go on using hd
    // until then but must not free it themselves.
    h->owns_zuna_hdr = 1;
    s->header = h;
    s->bytes_skip = static_cast<int>(z.data_offset);
    return s;
}

// Owns what read_back puts in it and frees it at the end of the scope. It is passed by pointer
// because a copy would free the same records and header twice.
struct Records {
    header *hd = nullptr;
    std::vector<fea_data *> recs;
    ~Records()
    {
        for (auto *r : recs)
            free_fea_rec(r);
        free_header(hd);
    }
};

// Returns through a parameter because ASSERT_NE needs a void function. A failed assertion leaves
// only this function, not the test, so callers check the number of records before they index them.
void read_back(const std::string &path, Records *out)
{
    FILE *fp = std::fopen(path.c_str(), "r");
    out->hd = read_header(fp);
    ASSERT_NE(out->hd, nullptr);
    for (;;) {
        // The end of the file is known only after trying to read, so a record is allocated each
        // time and the last, unused one is freed here.
        fea_data *r = allo_fea_rec(out->hd);
        if (get_fea_rec(r, out->hd, fp) == EOF) {
            free_fea_rec(r);
            break;
        }
        out->recs.push_back(r);
    }
    std::fclose(fp);
}

// "a" holds two floats and "b" one short, so a record has three elements, found at f_data[0],
// f_data[1] and s_data[0].
header *two_field_header(bool tagged)
{
    header *hd = new_header(FT_FEA);
    add_fea_fld("a", 2, 1, nullptr, FLOAT, nullptr, hd);
    add_fea_fld("b", 1, 0, nullptr, SHORT, nullptr, hd);
    hd->common.tag = tagged ? 1 : 0;
    return hd;
}

// Tags run 1, 81, 161 and so on, 80 apart, which is 10 ms at 8000 Hz. The data are zero or
// negative while the window's values are not negative, so an untouched record can be told from a
// rewritten one.
void old_record(fea_data *rec, header *, int r)
{
    rec->tag = 1 + 80 * r;
    rec->f_data[0] = -1;
    rec->f_data[1] = -2;
    rec->s_data[0] = static_cast<int16_t>(-r);
}

// Elements a[0], a[1] (float) and b (short) of frame f.
Signal *mixed_window(const std::string &path, int start_samp, int n)
{
    Signal *s = window_signal<float>(path, P_MIXED, 3, start_samp, n, 100.0,
                                     [](int e, int f) { return static_cast<float>(10 * f + e); });
    s->types = static_cast<int *>(std::calloc(3, sizeof(int)));
    s->types[0] = s->types[1] = 7;
    s->types[2] = P_SHORT;
    // window_signal made this element as floats. Its type is now P_SHORT, so the buffer has to be
    // replaced by one of that type; frame 3 then holds 30, 31 and 103.
    std::free(s->data[2]);
    int16_t *b = static_cast<int16_t *>(std::calloc(static_cast<size_t>(n), sizeof(int16_t)));
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<int16_t>(100 + start_samp + i);
    s->data[2] = b;
    return s;
}

TEST(PutZunaFea, OnlyTheWindowsRecordsChange)
{
    TempDir dir;
    header *hd = two_field_header(false);
    ZunaFile z = write_zuna(dir.file("fea"), hd, 8, old_record);
    Signal *s = zuna_signal(z, hd, mixed_window(z.path, 2, 4));
    ASSERT_EQ(write_data(s, 0.03, 0.02), 1);   // records 3 and 4
    Records back;
    // The file is read while the Signal still has it in use, so the records must have reached the
    // file by the time write_data returns.
    read_back(z.path, &back);
    ASSERT_EQ(back.recs.size(), 8u);
    for (int r = 0; r < 8; ++r) {
        bool written = r == 3 || r == 4;
        EXPECT_EQ(back.recs[r]->f_data[0], written ? 10.0f * r : -1.0f) << r;
        EXPECT_EQ(back.recs[r]->f_data[1], written ? 10.0f * r + 1 : -2.0f) << r;
        EXPECT_EQ(back.recs[r]->s_data[0], written ? 100 + r : -r) << r;
    }
    free_signal(s);
}

TEST(PutZunaFea, RewritingATaggedFileKeepsItsTags)
{
    TempDir dir;
    header *hd = two_field_header(true);
    ZunaFile z = write_zuna(dir.file("tagged"), hd, 5, old_record);
    Signal *s = zuna_signal(z, hd, mixed_window(z.path, 0, 5));
    // Without "src_sf" the plain writer serves.
    ASSERT_EQ(write_data(s, 0.01, 0.03), 1);
    Records back;
    read_back(z.path, &back);
    ASSERT_EQ(back.recs.size(), 5u);
    for (int r = 0; r < 5; ++r)
        EXPECT_EQ(back.recs[r]->tag, 1 + 80 * r) << r;
    EXPECT_EQ(back.recs[2]->s_data[0], 102);
    free_signal(s);
}

double first_rec_time(Signal *s) { return s->rec_times[0]; }
// The buffer ends at the time of its last record, not one period after it.
double last_rec_time(Signal *s) { return s->rec_times[s->buff_size - 1]; }

// A tagged FEA Signal over records 1 .. 4 of a file tagged 1, 81, 161, ...
// (src_sf 8000, "start" 1: one record per 10 ms from S = 2).
Signal *tagged_window(const ZunaFile &z, header *hd)
{
    Signal *s = zuna_signal(z, hd, mixed_window(z.path, 1, 4));
    s->start_time = 2.0;
    s->rec_times = static_cast<double *>(std::calloc(4, sizeof(double)));
    for (int i = 0; i < 4; ++i)
        s->rec_times[i] = 2.0 + (1 + i) * 0.01;
    // By its position this record would be at 2.04 with tag 321. The odd time separates the two
    // numberings: its place in the file follows the record count, its tag follows the time, 0.25 *
    // 8000 + 1 = 2001.
    s->rec_times[3] = 2.25;   // a record moved to S + 0.25: tag 2001
    s->methods->write_data = tag_write_data;
    s->methods->buf_start = first_rec_time;
    s->methods->buf_end = last_rec_time;
    return s;
}

header *tagged_header()
{
    header *hd = two_field_header(true);
    *add_genhd_d("src_sf", nullptr, 1, hd) = 8000;
    *add_genhd_d("start", nullptr, 1, hd) = 1;
    return hd;
}

TEST(TagWriteData, RecordsFoundByTimeGetTagsFromTheirTimes)
{
    TempDir dir;
    header *hd = tagged_header();
    ZunaFile z = write_zuna(dir.file("tw"), hd, 6, old_record);
    Signal *s = tagged_window(z, hd);
    // From S + 0.02 to the end of the buffer: records 2, 3 and 4.
    ASSERT_EQ(s->methods->write_data(s, 2.02, 0.23), 1);
    Records back;
    read_back(z.path, &back);
    ASSERT_EQ(back.recs.size(), 6u);
    int want_tags[] = {1, 81, 161, 241, 2001, 401};
    for (int r = 0; r < 6; ++r)
        EXPECT_EQ(back.recs[r]->tag, want_tags[r]) << r;
    // Record 1 is in the buffer as well but comes before the start time, so it keeps its old data.
    EXPECT_EQ(back.recs[1]->s_data[0], -1);
    EXPECT_EQ(back.recs[2]->s_data[0], 102);
    EXPECT_EQ(back.recs[4]->s_data[0], 104);
    EXPECT_EQ(back.recs[4]->f_data[1], 41.0f);
    free_signal(s);
}

TEST(TagWriteData, RefusalsAndRecordsPastTheFileEnd)
{
    TempDir dir;
    header *hd = tagged_header();
    ZunaFile z = write_zuna(dir.file("tw2"), hd, 2, old_record);
    Signal *s = tagged_window(z, hd);
    CaptureStderr();
    // 2.3 is later than the last buffered time, 2.25, so no record can begin the window.
    EXPECT_EQ(put_zuna_fea_tag(s, 2.3, 0.01, 8000), 0);
    EXPECT_EQ(GetCapturedStderr(), "Bad start time (2.300000) passed to put_zuna_fea_tag\n");
    CaptureStderr();
    EXPECT_EQ(tag_write_data(s, 2.0, 0.001), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "Bad start time or page size in tag_write_data()\n"
              "wd: START:2.010000 END:2.250000; start:2.000000 page_size:0.001000\n");
    // Every record of the file lies before T: the window goes after them,
    // from the buffer index of the file's end.
    ASSERT_EQ(tag_write_data(s, 2.03, 0.22), 1);
    {
        Records back;
        read_back(z.path, &back);
        ASSERT_EQ(back.recs.size(), 4u);
        EXPECT_EQ(back.recs[2]->tag, 161);
        EXPECT_EQ(back.recs[3]->tag, 241);
    }
    // A buffer that does not match the file: the file's end lies past the
    // buffer, so nothing is written and nothing is read past it.
    s->start_samp = 0;
    ASSERT_EQ(put_zuna_fea_tag(s, 2.25, 0.01, 8000), 1);
    // Anything written by mistake could still sit in the stream's buffer. Flushing it first makes
    // the count below a real check.
    std::fflush(s->header->stream);
    Records back;
    read_back(z.path, &back);
    EXPECT_EQ(back.recs.size(), 4u);
    free_signal(s);
    Signal *plain = window_signal<int16_t>(dir.file("x"), P_SHORT, 1, 0, 2, 1.0, new_short);
    CaptureStderr();
    EXPECT_EQ(tag_write_data(plain, 0, 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "Bad header or Signal structure in tag_write_data()\n");
    free_signal(plain);
}

TEST(PutZunaFeasd, TwoChannelsConvertedToTheFilesType)
{
    TempDir dir;
    header *hd = new_header(FT_FEA);
    double st = 0;
    // The file stores LONG samples while the Signal holds shorts, so the writer has to convert
    // each sample as well as interleave the two channels.
    init_feasd_hd(hd, LONG, 2, &st, 0, 8.0);
    ZunaFile z = write_zuna(dir.file("sd"), hd, 10, [](fea_data *r, header *, int i) {
        r->l_data[0] = -i;
        r->l_data[1] = -i;
    });
    Signal *s = zuna_signal(z, hd, window_signal<int16_t>(z.path, P_SHORT, 2, 4, 4, 8.0, new_short));
    s->header->e_short = 1;
    ASSERT_EQ(write_data(s, 5 / 8.0, 2 / 8.0), 1);
    FILE *fp = std::fopen(z.path.c_str(), "r");
    header *back = read_header(fp);
    feasd *block = allo_feasd_recs(back, LONG, 10, nullptr, 0);
    ASSERT_EQ(get_feasd_recs(block, 0, 10, back, fp), 10);
    const int32_t *v = static_cast<const int32_t *>(block->data);
    for (int f = 0; f < 10; ++f) {
        bool written = f == 5 || f == 6;
        // At 8 Hz the window is frames 5 and 6, indexes 1 and 2 of a buffer that starts at frame
        // 4. Frame 5 reads back as 1005 and 2005, and its neighbours keep -f in both channels.
        EXPECT_EQ(v[2 * f], written ? 1000 + f : -f) << f;
        EXPECT_EQ(v[2 * f + 1], written ? 2000 + f : -f) << f;
    }
    std::free(block->data);
    std::free(block);
    free_header(back);
    std::fclose(fp);
    free_signal(s);
}

// The sampled-data record functions take only headers of one "samples"
// field; a file with more fields is refused, not handed to them.
TEST(PutZunaFeasd, ExtraFieldsAreRefusedAndTheFileKept)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        TempDir dir;
        header *hd = new_header(FT_FEA);
        double st = 0;
        init_feasd_hd(hd, SHORT, channels, &st, 0, 8.0);
        add_fea_fld("extra", 1, 0, nullptr, FLOAT, nullptr, hd);
        ZunaFile z = write_zuna(dir.file("sd"), hd, 4, [](fea_data *r, header *, int i) {
            r->s_data[0] = static_cast<int16_t>(-i);
        });
        std::string before = slurp(z.path);
        Signal *s = zuna_signal(z, hd, window_signal<int16_t>(z.path, P_SHORT, channels, 0, 4, 8.0, new_short));
        s->header->e_short = 1;
        // Only the one-channel pass sets this flag, so both settings of it have to end in the same
        // refusal.
        s->header->e_scrsd = channels == 1;
        CaptureStdout();
        EXPECT_EQ(write_data(s, 0, 2 / 8.0), 0);
        EXPECT_EQ(GetCapturedStdout(), "write_data: sampled-data file with fields besides \"samples\".\n");
        EXPECT_EQ(slurp(z.path), before);
        free_signal(s);
    }
}

TEST(PutZunaSd, FtSdSamplesAndTheShortTypeTest)
{
    TempDir dir;
    header *hd = new_header(FT_SD);
    set_sd_type(hd, SHORT);
    // Written by hand because write_zuna makes FEA records, and this header is of type FT_SD.
    FILE *fp = std::fopen(dir.file("ftsd").c_str(), "w+");
    write_header(hd, fp);
    long offset = std::ftell(fp);
    int16_t zeros[6] = {};
    put_sd_recs(zeros, 6, hd, fp);
    std::fclose(fp);
    ZunaFile z{dir.file("ftsd"), offset};
    Signal *s = zuna_signal(z, hd, window_signal<int16_t>(z.path, P_SHORT, 1, 0, 6, 1.0, new_short));
    ASSERT_EQ(write_data(s, 2, 3), 1);
    fp = std::fopen(z.path.c_str(), "r");
    header *back = read_header(fp);
    int16_t v[6];
    ASSERT_EQ(get_sd_recs(v, 6, back, fp), 6);
    EXPECT_EQ(std::vector<int16_t>(v, v + 6), (std::vector<int16_t>{0, 0, 1002, 1003, 1004, 0}));
    free_header(back);
    std::fclose(fp);
    s->type = 5;
    CaptureStdout();
    // Called directly, so the refusal comes from this writer's own type test and not from
    // write_data.
    EXPECT_EQ(put_zuna_sd(s, 0, 1, 4), 0);
    EXPECT_EQ(GetCapturedStdout(), "write_data: SD file; Signal type not P_SHORT.\n");
    free_signal(s);
}

TEST(PutZunaFspec, SpectrogramBytesAndTags)
{
    TempDir dir;
    header *hd = new_header(FT_FEA);
    ASSERT_EQ(init_feaspec_hd(hd, 0, SPFMT_SYM_CTR, SPTYP_DB, 0, 3, SPFRM_NONE, nullptr, 8000, 0,
                              BYTE),
              0);
    hd->common.tag = 1;
    *add_genhd_d("src_sf", nullptr, 1, hd) = 8000;
    *add_genhd_d("start", nullptr, 1, hd) = 99;   // plays no part here
    ZunaFile z = write_zuna(dir.file("spec"), hd, 5, [](fea_data *r, header *h, int i) {
        // Tags 1 to 5 are far from any computed from the times, so a kept tag and a new one can't
        // be confused.
        r->tag = i + 1;
        std::memset(get_fea_ptr(r, "re_spec_val", h), 0, 3);
    });
    Signal *s = zuna_signal(z, hd, window_signal<int8_t>(z.path, 0x6001, 3, 0, 5, 4.0,
                                                         [](int e, int f) {
                                                             return static_cast<int8_t>(10 * f + e);
                                                         }));
    s->rec_times = static_cast<double *>(std::calloc(5, sizeof(double)));
    for (int i = 0; i < 5; ++i)
        s->rec_times[i] = 0.25 * i;
    ASSERT_EQ(write_data(s, 0.25, 0.25), 1);
    Records back;
    read_back(z.path, &back);
    ASSERT_EQ(back.recs.size(), 5u);
    // Adding "start" to the 2000 samples, as the tagged writer does, would give 2099. The expected
    // 2001 shows that 99 is ignored.
    EXPECT_EQ(back.recs[1]->tag, 2001);   // R(0.25 * 8000 + 1.5)
    EXPECT_EQ(back.recs[0]->tag, 1);
    EXPECT_EQ(back.recs[2]->tag, 3);
    const char *b = back.recs[1]->b_data;
    // Record 1 holds 10, 11 and 12. The lengths are given explicitly because a zero byte would end
    // a C string, and the neighbouring record is all zeros.
    EXPECT_EQ(std::string(b, 3), std::string("\x0a\x0b\x0c", 3));
    EXPECT_EQ(std::string(back.recs[2]->b_data, 3), std::string(3, '\0'));
    free_signal(s);
}

TEST(PutZunaFspec, WrongFileKindsAreRefused)
{
    TempDir dir;
    // A valid FEA file, but its header was never set up as a spectrogram, so the refusal is for
    // the subtype and not for the file type.
    header *hd = two_field_header(false);
    ZunaFile z = write_zuna(dir.file("nf"), hd, 1, old_record);
    Signal *s = zuna_signal(z, hd, window_signal<int8_t>(z.path, 0x6001, 1, 0, 1, 1.0,
                                                         [](int, int) { return int8_t{0}; }));
    CaptureStdout();
    EXPECT_EQ(write_data(s, 0, 1), 0);
    EXPECT_EQ(GetCapturedStdout(), "write_data: wrong FEA subtype for spectrogram.\n");
    free_signal(s);
}

} // namespace
