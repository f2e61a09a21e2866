// Classification of signal files by their headers: the record get_header
// makes, where it leaves the descriptor, what w_read_header puts into the
// Signal; malformed headers, pipes, and the SPHERE-backed helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "bridges/sphere_bridge.h"
#include "support/sphere_file.h"
#include "signal_fixtures.h"
#include "support/fuzz_seeds.h"
#include "support/tempdir.h"
#include "zuna/handles.h"

namespace {

// A Nirvonics 32-bit value of variant B: low word first, each big-endian.
void nirv32(Bytes &b, uint32_t v)
{
    // A rate of 16000 is 0x00003E80 and is written as the bytes 3E 80 00 00.
    append_be16(b, static_cast<int>(v & 0xffff));
    append_be16(b, static_cast<int>(v >> 16));
}

// Variant B header: a 16-byte format chunk, the extra chunks, an end chunk;
// then 4 bytes and `samples` bytes of data.
Bytes nirvonics_b(int32_t rate, int format, const Bytes &extra = {}, size_t samples = 20)
{
    // The length in front of a chunk counts itself: 4 for the length, 4 for the kind, 4 for the
    // rate and 4 for the last two words make 16. The end chunk is just its length 8 and the kind
    // 0. Without extra chunks the file has 4 + 16 + 8 bytes, then the 4 bytes before the samples,
    // so data starts at 32.
    Bytes b = {0xFF, 0x01, 0x00, 0xFF};
    nirv32(b, 16);
    nirv32(b, 2);
    nirv32(b, static_cast<uint32_t>(rate));
    append_be16(b, 0);
    append_be16(b, format);
    b.insert(b.end(), extra.begin(), extra.end());
    nirv32(b, 8);
    nirv32(b, 0);
    b.resize(b.size() + 4 + samples, 0x11);
    return b;
}

// The same file written with little-endian words.
Bytes swapped(Bytes b)
{
    // Swapping goes pair by pair over the whole file, the leading magic included. A last odd byte
    // would stay where it is.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        std::swap(b[i], b[i + 1]);
    return b;
}

Bytes sppack(size_t length, int code, float rate)
{
    // The header takes the first 512 bytes, so the length decides the sample count: 1512 bytes
    // leave 1000, which is 500 shorts. The rate is stored as the bits of a big-endian float at
    // 244, the magic at 252 and the sample code at 254.
    Bytes b(length, 0);
    uint32_t bits;
    std::memcpy(&bits, &rate, 4);
    put_be32(b, 244, bits);
    put_be16(b, 252, 16579);
    put_be16(b, 254, code);
    return b;
}

Bytes sig_file(const std::string &text, size_t data)
{
    char field[16];
    // The length field is seven characters, right-aligned, and a newline. With "SIG\n" in front
    // the text always starts at byte 12.
    std::snprintf(field, sizeof field, "%7zu\n", text.size());
    std::string s = "SIG\n" + std::string(field) + text + std::string(data, 'd');
    return Bytes(s.begin(), s.end());
}

std::string sig_text_100()
{
    std::string t = "version 1\ntype_code 4\nfrequency 8000\nsamples 50\ndimensions 1\n";
    // The lines take 61 bytes and blanks fill them up to 100. The lines must not grow beyond 100,
    // since the unsigned subtraction would wrap.
    return t + std::string(100 - t.size(), ' ');
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class FileKind : public testing::Test {
protected:
    // Clearing the variable before each test keeps the results independent of the environment the
    // tests are started from.
    void SetUp() override { unsetenv("DEF_HEADER"); }
    TempDir dir;
};

struct KindRow {
    const char *name;
    Bytes bytes;
    int magic;
    int nbytes;
    off_t left_at;   // descriptor offset after get_header
    double freq;
    int type;
    int bytes_skip;
    int file_size;
};

TEST_F(FileKind, ForeignHeadersTable)
{
    Bytes odd_chunk;
    // The length 3 is less than the 8 bytes that length and kind take up, so the reader has to
    // move on by 8. The header thus grows from 28 to 36 bytes and the data start from 32 to 40.
    nirv32(odd_chunk, 3);   // counts as 8
    nirv32(odd_chunk, 7);
    // The SIG offset is 4 + 8 + 100 = 112. For Nirvonics, nbytes leaves out the 4 magic bytes, so
    // 28 goes with an offset of 32. Sppack files of 912 bytes carry 400 bytes of data, which is
    // 100 samples of 4 bytes or 50 of 8.
    const KindRow rows[] = {
        {"SIG", sig_file(sig_text_100(), 100), signal_magic(), 100, 112, 8000, 4, 112, 50},
        {"Nirvonics B", nirvonics_b(16000, 1), NIRVONICS_MAGIC_B, 28, 32, 16000, 4, 32, 0},
        {"Nirvonics L", swapped(nirvonics_b(16000, 1)), NIRVONICS_MAGIC_L, 28, 32, 16000, 4, 32, 0},
        {"Nirvonics format 0", nirvonics_b(8000, 0), NIRVONICS_MAGIC_B, 28, 32, 8000, 3, 32, 0},
        {"Nirvonics short chunk", nirvonics_b(11025, 1, odd_chunk), NIRVONICS_MAGIC_B, 36, 40, 11025, 4,
         40, 0},
        {"Sppack shorts", sppack(1512, -1000, 10000), SPPACK_MAGIC, 0, 512, 10000, 4, 512, 500},
        {"Sppack longs", sppack(912, 2000, 8000), SPPACK_MAGIC, 0, 512, 8000, 5, 512, 100},
        {"Sppack floats", sppack(912, -3999, 8000), SPPACK_MAGIC, 0, 512, 8000, 7, 512, 100},
        {"Sppack doubles", sppack(912, 4000, 8000), SPPACK_MAGIC, 0, 512, 8000, 8, 512, 50},
    };
    for (const KindRow &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file("f");
        write_bytes(path, r.bytes);
        write_fuzz_seed("get_header", r.name, r.bytes.data(), r.bytes.size());
        int fd = ::open(path.c_str(), O_RDONLY);
        MirelHeader *h = get_header(fd);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->magic, r.magic);
        // The record is checked before new_signal gets it, because making the Signal can replace
        // the text: an Sppack header starts with nbytes 0 and gets keyword lines then.
        EXPECT_EQ(h->nbytes, r.nbytes);
        EXPECT_EQ(h->zuna_hdr, nullptr);
        EXPECT_EQ(h->stream, nullptr);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), r.left_at);
        // Rate, length and dimension are passed as 0, so what the Signal reports afterwards comes
        // from the header and the file. It takes over both the record and the descriptor.
        Signal *s = new_signal(path.c_str(), fd, h, nullptr, 0, 0.0, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->freq, r.freq);
        EXPECT_EQ(s->type, r.type);
        EXPECT_EQ(s->bytes_skip, r.bytes_skip);
        EXPECT_EQ(s->file_size, r.file_size);
        free_signal(s);
        EXPECT_FALSE(fd_open(fd));   // the Signal owned it
    }
}

TEST_F(FileKind, NirvonicsTextIsTheChunkBytes)
{
    Bytes b = nirvonics_b(16000, 1);
    for (const Bytes &file : {b, swapped(b)}) {
        std::string path = dir.file("n");
        write_bytes(path, file);
        int fd = ::open(path.c_str(), O_RDONLY);
        MirelHeader *h = get_header(fd);
        ASSERT_NE(h, nullptr);
        // Both variants read as variant B once the text is swapped.
        EXPECT_EQ(std::memcmp(h->text, b.data() + 4, 28), 0);
        // The terminator lies after the counted bytes, so the text buffer is one byte longer than
        // nbytes.
        EXPECT_EQ(h->text[28], '\0');
        // No Signal took over the record here, so the test frees its parts and closes the
        // descriptor itself.
        std::free(h->text);
        std::free(h);
        ::close(fd);
    }
}

TEST_F(FileKind, SppackSignalFieldsAndKeywordText)
{
    std::string path = dir.file("s");
    write_bytes(path, sppack(1512, -1000, 10000));
    Signal *s = open_signal(path);
    ASSERT_NE(s, nullptr);
    // The band is half the rate of 10000, and 500 samples at that rate last 0.05 s.
    EXPECT_EQ(s->band, 5000);
    EXPECT_DOUBLE_EQ(s->end_time, 0.05);
    // The raw bytes gave way to a keyword text built from the Signal.
    ASSERT_GT(s->header->nbytes, 0);
    EXPECT_EQ(s->header->npad, 0);
    int samples = 0;
    EXPECT_EQ(head_scanf(s->header, "samples", &samples), 1);
    EXPECT_EQ(samples, 500);
    // A second look at the same record reads that text, never past it.
    Signal *again = new_signal(path.c_str(), -1, dup_header(s->header), nullptr, 0, 0.0, 0);
    EXPECT_EQ(again->file_size, 500);
    EXPECT_EQ(again->freq, 10000);
    EXPECT_EQ(again->bytes_skip, 512);
    free_signal(again);
    free_signal(s);
}

TEST_F(FileKind, SppackWithoutOpenFileMeasuresByName)
{
    std::string path = dir.file("s");
    write_bytes(path, sppack(1512, -1000, 10000));
    int fd = ::open(path.c_str(), O_RDONLY);
    MirelHeader *h = get_header(fd);
    ::close(fd);
    // The descriptor is closed and the Signal gets -1, so the size can only come from the file's
    // name: (1512 - 512) / 2 = 500.
    Signal *s = new_signal(path.c_str(), -1, h, nullptr, 0, 0.0, 0);
    EXPECT_EQ(s->file_size, 500);
    free_signal(s);
}

TEST_F(FileKind, SppackUnknownSampleCode)
{
    std::string path = dir.file("s");
    write_bytes(path, sppack(1512, 5000, 10000));
    int fd = ::open(path.c_str(), O_RDONLY);
    MirelHeader *h = get_header(fd);
    ASSERT_NE(h, nullptr);
    // This Signal lives on the stack and must not go to free_signal. The header record and the
    // descriptor stay with the test, which releases them after the refusal.
    Signal s{};
    s.file = fd;
    testing::internal::CaptureStdout();
    EXPECT_EQ(w_read_header(&s, h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "not able to handle this data type\n");
    std::free(h->text);
    std::free(h);
    ::close(fd);
}

struct RefusalRow {
    const char *name;
    Bytes bytes;
    const char *message;
};

TEST_F(FileKind, NoHeaderOrMalformedHeader)
{
    auto text = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
    Bytes huge_chunk = {0xFF, 0x01, 0x00, 0xFF};
    // The length claims almost 2 GiB in a file of 64 bytes, so the reader must fail on what is
    // really there and not trust the number.
    nirv32(huge_chunk, 0x7ffffff0);
    nirv32(huge_chunk, 2);
    huge_chunk.resize(64);
    Bytes endless = {0xFF, 0x01, 0x00, 0xFF};   // chunks run to the end of the file
    for (int i = 0; i < 8; ++i) {
        nirv32(endless, 8);
        nirv32(endless, 9);
    }
    Bytes truncated = nirvonics_b(8000, 1, {}, 0);
    // The header with its 4 trailing bytes is 32 long. Cutting 10 leaves 22, which ends two bytes
    // into the end chunk at offset 20.
    truncated.resize(truncated.size() - 10);
    Bytes not_sppack(600, 0x20);
    // The file is long enough for an Sppack header, but the magic is one less than 16579, so only
    // the value check can turn it down.
    put_be16(not_sppack, 252, 16578);
    // An empty message means the file simply has no known header, while a header that starts
    // properly and then breaks gets a message. The length field needs all seven characters and
    // then a newline: a blank in eighth place, a field that ends early and a negative number are
    // each refused.
    const RefusalRow rows[] = {
        {"raw 300 bytes", Bytes(300, 0x41), ""},
        {"600 bytes, no Sppack magic", not_sppack, ""},
        {"511-byte Sppack", sppack(511, 1000, 8000), ""},
        {"three bytes", Bytes{1, 2, 3}, "Can't read the file\n"},
        {"empty", Bytes{}, "Can't read the file\n"},
        {"SIG length 0", text("SIG\n      0\nabc"), "Zero header size in get_header()\n"},
        {"SIG length field unterminated", text("SIG\n    100 abcdef"), "Can't read header count in get_header()\n"},
        {"SIG length field short", text("SIG\n  10"), "Can't read header count in get_header()\n"},
        {"SIG length negative", text("SIG\n    -40\nabc"), "Can't read header count in get_header()\n"},
        {"SIG length past the end", text("SIG\n9999999\nabc"),
         "Can't allocate header and read file in get_header()\n"},
        {"Nirvonics chunk past the end", huge_chunk, "Trouble reading Nirvonics header"},
        {"Nirvonics without end chunk", endless, "Trouble reading Nirvonics header"},
        {"Nirvonics truncated", truncated, "Trouble reading Nirvonics header"},
    };
    for (const RefusalRow &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file("bad");
        write_bytes(path, r.bytes);
        int fd = ::open(path.c_str(), O_RDONLY);
        testing::internal::CaptureStdout();
        MirelHeader *h = get_header(fd);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
        EXPECT_EQ(h, nullptr);
        // After a refusal the descriptor still belongs to the caller, unlike after a Signal has
        // been made from it.
        EXPECT_TRUE(fd_open(fd));
        ::close(fd);
        write_fuzz_seed("get_header", r.name, r.bytes.data(), r.bytes.size());
    }
}

TEST_F(FileKind, NegativeDescriptor)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_header(-1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad file descriptor in get_header()\n");
}

struct HeaderFree {
    void operator()(header *h) const { free_header(h); }
};

Bytes shorts_be(int n)
{
    Bytes b;
    for (int i = 0; i < n; ++i)
        append_be16(b, i * 3 - 100);
    return b;
}

TEST_F(FileKind, ZunaFamilyFiles)
{
    struct Row {
        const char *name;
        header *hd;
        int dim;
        int type;
        double freq;
        int file_size;
    };
    header *sd = ft_sd_header(8000);
    header *fsd = feasd_header(SHORT, 2);
    item_d(fsd, "record_freq", 16000);
    header *spec = spec_header(2, 8);
    item_f(spec, "sf", 8000);
    item_d(spec, "record_freq", 100);
    // The same 80 data bytes give 40 records of one short, 20 records of two shorts or 10 records
    // of eight single bytes. For FEA_SPEC the rate is the 100 records per second from record_freq
    // and not the 8000 in sf.
    const Row rows[] = {
        {"FT_SD", sd, 1, P_SHORT, 8000, 40},
        {"FEA_SD", fsd, 2, P_SHORT, 16000, 20},
        {"FEA_SPEC", spec, 8, 0x6001, 100, 10},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file("z");
        long size = write_zuna_file(path, r.hd, shorts_be(40));
        // The header is needed only for writing the file and is freed here, so r.hd must not be
        // used after this line.
        free_header(r.hd);
        std::string image = file_text(path);
        write_fuzz_seed("get_header", r.name, image.data(), image.size());
        int fd = ::open(path.c_str(), O_RDONLY);
        MirelHeader *h = get_header(fd);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->magic, ZUNA_MAGIC);
        EXPECT_EQ(h->owns_zuna_hdr, 1);
        EXPECT_EQ(h->zuna_nbytes, size);
        ASSERT_NE(h->stream, nullptr);
        // The stream works on the same descriptor and stands right behind the header, at the first
        // record. Position and ownership therefore concern both handles at once.
        EXPECT_EQ(fileno(h->stream), fd);
        EXPECT_EQ(std::ftell(h->stream), size);
        Signal *s = new_signal(path.c_str(), fd, h, nullptr, 0, 0.0, 0);
        EXPECT_EQ(s->bytes_skip, size);
        EXPECT_EQ(s->dim, r.dim);
        EXPECT_EQ(s->type, r.type);
        EXPECT_EQ(s->freq, r.freq);
        EXPECT_EQ(s->file_size, r.file_size);
        // The header's text now describes the Signal.
        int dim = 0;
        EXPECT_EQ(head_scanf(s->header, "dimensions", &dim), 1);
        EXPECT_EQ(dim, r.dim);
        free_signal(s);
    }
}

// The keyword text made for a ZUNA header takes only text and length from
// the built header: its pad blanks stay, and later lines follow them.
TEST_F(FileKind, ZunaKeywordTextKeepsItsPadBlanks)
{
    header *hd = ft_sd_header(8000);
    // 16000 records at 8000 per second give the end time of 2 seconds in the expected text, and
    // half the rate gives the bandwidth of 4000.
    hd->common.ndrec = 16000;
    ZunaSignal z(hd, -1, true);
    ASSERT_EQ(w_read_header(z.s, z->header), 1);
    const MirelHeader *h = z->header;
    // 189 bytes of lines, 3 pad blanks, the 30-byte time line, 1 pad blank.
    const std::string lines = "version 1\ntype_code 4\nfrequency 8000.000000\nsamples 16000\n"
                              "start_time 0.000000\nend_time 2.000000\nbandwidth 4000.000000\n"
                              "dimensions 1\nmaximum 0.000000\nminimum 0.000000\n"
                              "identifiers ; samples ;\n";
    ASSERT_EQ(lines.size(), 189u);
    ASSERT_EQ(h->nbytes, 220);
    std::string text(h->text, 220);
    // The time line starts right at offset 189 and its 30 bytes end with the newline at 218. One
    // blank follows, which makes 189 + 30 + 1 = 220.
    EXPECT_EQ(text.substr(0, 194), lines + "time ");
    EXPECT_EQ(text.substr(218), "\n ");
    EXPECT_EQ(h->npad, 0);
    // The result is the length of the added line, "operation x" and its newline. As npad is 0 the
    // blank at 219 is not overwritten: the line starts at 220 and the text grows to 232.
    EXPECT_EQ(head_printf(z->header, "operation", "x"), 12);
    ASSERT_EQ(h->nbytes, 232);
    EXPECT_EQ(std::string(h->text + 218, 14), "\n operation x\n");
}

TEST_F(FileKind, ZunaHeaderTheSignalCannotUseKeepsTheRecord)
{
    std::string path = dir.file("z");
    // get_header accepts this ZUNA type and makes a record, and only the step that fills the
    // Signal fails. new_signal still returns a Signal that holds record and descriptor, so freeing
    // it is all the cleanup needed.
    header *hd = new_header(FT_SPEC);
    write_zuna_file(path, hd);
    free_header(hd);
    int fd = ::open(path.c_str(), O_RDONLY);
    MirelHeader *h = get_header(fd);
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    Signal *s = new_signal(path.c_str(), fd, h, nullptr, 0, 0.0, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("w_read_header: call to read_zuna_hdr failed.\n"), std::string::npos);
    ASSERT_NE(s, nullptr);
    free_signal(s);
}

TEST_F(FileKind, PipeWithZunaHeader)
{
    header *hd = feasd_header(SHORT, 1);
    long size = 0;
    Bytes records = shorts_be(100);
    std::string image = zuna_image(hd, records, &size);
    free_header(hd);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The image is written before anyone reads, so it has to fit into the pipe's buffer or this
    // write would block forever. For larger data a second process has to do the writing.
    ASSERT_EQ(::write(p[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(p[1]);
    MirelHeader *h = get_header(p[0]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, ZUNA_MAGIC);
    EXPECT_EQ(h->zuna_nbytes, size);
    // A pipe has no size to measure, so the number of records remains unknown and is given as -1.
    EXPECT_EQ(h->zuna_hdr->common.ndrec, -1);
    ASSERT_NE(h->stream, nullptr);
    EXPECT_EQ(fileno(h->stream), p[0]);
    // Nothing past the header was taken from the pipe.
    std::string rest(records.size() + 1, '\0');
    // The buffer has room for one byte more than the records, so surplus data would show up in the
    // count. Reading goes through the stream, which may already hold bytes the descriptor no
    // longer has.
    EXPECT_EQ(std::fread(rest.data(), 1, rest.size(), h->stream), records.size());
    EXPECT_EQ(std::memcmp(rest.data(), records.data(), records.size()), 0);
    // Closing the stream also closes p[0], so there is no separate close for the read end.
    std::fclose(h->stream);
    free_header(h->zuna_hdr);
    std::free(h);
}

// A pipe fed by a child; everything it delivered must still be readable
// from the descriptor after get_header finds no header.
void expect_pipe_kept(const std::string &data)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The data can be larger than a pipe holds, so a child writes while the parent reads. A single
    // process would block in its own write.
    pid_t writer = fork();
    if (writer == 0) {
        ::close(p[0]);
        size_t done = 0;
        // A write to a pipe may take only part of the data, so the loop goes on from where the
        // last one stopped.
        while (done < data.size()) {
            ssize_t w = ::write(p[1], data.data() + done, data.size() - done);
            if (w <= 0)
                _exit(1);
            done += static_cast<size_t>(w);
        }
        // _exit leaves without running the exit handlers or flushing the output buffers that the
        // child copied from the test process.
        _exit(0);
    }
    ::close(p[1]);
    testing::internal::CaptureStdout();
    MirelHeader *h = get_header(p[0]);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fd_open(p[0]));
    // The bytes that get_header had already read must be available again, and the same descriptor
    // number must still count as a pipe for its later readers.
    EXPECT_EQ(its_a_pipe(p[0]), 1);
    // Reading to the end works only because the parent closed its own write end above. With that
    // still open the end of the data would never be seen.
    std::string got = read_all(p[0]);
    EXPECT_EQ(got.size(), data.size());
    // Comparing with == keeps a failure from printing hundreds of thousands of bytes.
    EXPECT_TRUE(got == data);
    ::close(p[0]);
    int status;
    waitpid(writer, &status, 0);
}

TEST_F(FileKind, PipeWithoutHeaderLosesNothing)
{
    std::string raw;
    for (int i = 0; i < 300000; ++i)
        raw.push_back(static_cast<char>(i * 7 + i / 256));
    expect_pipe_kept(raw);
    expect_pipe_kept("tiny");
    // A header that breaks off: the reader took much of it before giving up.
    header *hd = feasd_header(SHORT, 1);
    // The long comment makes the header larger than 3000 bytes. Cut 10 bytes before its end it
    // still looks valid at the start, so the reader has consumed a lot by the time it fails.
    add_comment(hd, std::string(3000, 'c').c_str());
    long size = 0;
    std::string image = zuna_image(hd, {}, &size);
    free_header(hd);
    expect_pipe_kept(image.substr(0, static_cast<size_t>(size) - 10));
}

TEST(ItsAPipe, Descriptors)
{
    EXPECT_EQ(its_a_pipe(-1), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(its_a_pipe(p[0]), 1);
    EXPECT_EQ(its_a_pipe(p[1]), 1);
    ::close(p[0]);
    ::close(p[1]);
    TempDir dir;
    write_bytes(dir.file("f"), Bytes(10));
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    EXPECT_EQ(its_a_pipe(fd), 0);
    ::close(fd);
}

TEST(ByteSwap, PairsOfTheFirstBytes)
{
    char b[] = {1, 2, 3, 4, 5};
    // Two pairs are swapped and the fifth byte stays, since it has no partner. The function works
    // in place and returns the pointer it was given.
    EXPECT_EQ(byte_swap(b, 5), b);
    EXPECT_EQ(std::string(b, 5), std::string("\2\1\4\3\5", 5));
    // One byte makes no pair, so nothing changes and b[0] is still the 2 from the first swap.
    byte_swap(b, 1);
    EXPECT_EQ(b[0], 2);
    byte_swap(b, 0);
    EXPECT_EQ(byte_swap(nullptr, 4), nullptr);
}

TEST(SphereBacked, HelpersFollowTheHandleItem)
{
    SphereFile file({1, 2, 3}, 1);
    header *hd = feasd_header(SHORT, 1);
    // The header item holds the number of an open SPHERE handle. The helpers follow it to the
    // file, and its presence marks the Signal as backed by SPHERE.
    item_l(hd, "sphere_hd_ptr", file.id());
    ZunaSignal z(hd, -1, true);
    EXPECT_EQ(is_feasd_sphere(z.s), 1);
    EXPECT_EQ(is_sphere_tempfile(z.s), 0);
    // The real close releases the handle; a second close finds nothing to
    // release (the sanitizers see a double release).
    EXPECT_EQ(close_feasd_sphere(z.s), 1);
    // Tells the fixture that its handle was already closed, so that its own cleanup doesn't
    // release it again.
    file.closed_elsewhere();
    EXPECT_EQ(get_sphere_hdr(hd), nullptr);   // the closed handle is unreachable
    EXPECT_EQ(close_feasd_sphere(z.s), 1);

    header *plain = feasd_header(SHORT, 1);
    ZunaSignal p(plain, -1, true);
    EXPECT_EQ(is_feasd_sphere(p.s), 0);
    header *general = new_header(FT_FEA);
    // The item alone is not enough: this header is a general FT_FEA without the sampled-data kind,
    // so it doesn't count as SPHERE-backed even though the item is set.
    item_l(general, "sphere_hd_ptr", 5);
    ZunaSignal g(general, -1, true);
    EXPECT_EQ(is_feasd_sphere(g.s), 0);
    EXPECT_EQ(is_feasd_sphere(nullptr), 0);
    // Closing a null Signal counts as success, just like closing one whose handle has already
    // gone.
    EXPECT_EQ(close_feasd_sphere(nullptr), 1);
}

TEST(WReadHeader, UnknownMagic)
{
    MirelHeader *h = w_new_header(0);
    h->magic = 1234;
    Signal s{};
    testing::internal::CaptureStdout();
    // An unknown magic is reported on stdout and answered with 0. A null Signal or a null header,
    // tried below, gives 0 as well.
    EXPECT_EQ(w_read_header(&s, h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Header type 1234 is not yet recognized.\nPlease add processing for this type to "
              "w_read_header() in header\n");
    EXPECT_EQ(w_read_header(nullptr, h), 0);
    EXPECT_EQ(w_read_header(&s, nullptr), 0);
    std::free(h);
}

} // namespace
