// The write path: first-write setup (required fields, placeholders, the
// output stream and its buffering), conversions, channel selection, arrays,
// the running count and checksum, and retries after a failed setup.
#include "sp_writer.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace spfix;

// Writes samples through sp_mc_write_data and checks the returned count, the library status, the
// running state in write_spifr and the bytes on disk. Setup happens at the first write, so a test
// sets header fields and the data mode between open_writer and that call. Tests release the handle
// with free_sphere_t before OnDisk reads the file, which therefore shows what the writes alone
// left there. Expected data is built in the host's 16-bit order, so the same cases serve either
// order.
const SP_sample_byte_fmt host2 = get_natural_sbf(2);
const char *host_order = host2 == SP_sbf_01 ? "01" : "10";
const char *other_order = host2 == SP_sbf_01 ? "10" : "01";

// The bytes of these samples as they lie in memory, which is what a file in host order must
// contain.
std::string host16(const std::vector<int> &v)
{
    return host2 == SP_sbf_01 ? le16(v) : be16(v);
}

class Write : public testing::Test {
protected:
    // Must stay above path: members are initialised in declaration order, and path is built from
    // dir.
    TempDir dir;
    std::string path = dir.file("out.sph");
};

TEST_F(Write, RefusesBadArguments)
{
    short v = 0;
    // The handle is really a short and must not be read as a structure, so the null buffer has to
    // be caught first. Otherwise this call would read past the variable.
    EXPECT_EQ(sp_mc_write_data(nullptr, 1, reinterpret_cast<SP_FILE *>(&v)), 0);
    EXPECT_EQ(sp_get_return_status(), 100);
    EXPECT_EQ(status_message(), "Null memory buffer");
    EXPECT_EQ(sp_mc_write_data(&v, 1, nullptr), 0);
    EXPECT_EQ(sp_get_return_status(), 101);
    EXPECT_EQ(status_message(), "Null SPFILE structure");
    // A complete one-sample file, so opening succeeds and only the write is refused.
    write_file(path, header_image({"sample_count -i 1", "sample_rate -i 8000", "channel_count -i 1",
                                   "sample_n_bytes -i 2", "sample_coding -s3 pcm",
                                   "sample_checksum -i 0"}) +
                         le16({0}));
    SP_FILE *sp = sp_open(path.c_str(), "r");
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp_mc_write_data(&v, 1, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 104);
    EXPECT_EQ(status_message(), "Unable to write data to a file opened for reading");
    free_sphere_t(sp);
}

TEST_F(Write, FirstWritePutsPlaceholdersIntoADiskHeader)
{
    SP_FILE *sp = open_writer(path);
    ASSERT_NE(sp, nullptr);
    short v[3] = {1, 2, 3};
    EXPECT_EQ(sp_mc_write_data(v, 3, sp), 3);
    // The placeholder 999999999 reduced to 16 bits: 999999999 - 15258 * 65536 = 51711.
    EXPECT_EQ(sp->write_spifr->status->file_checksum, 51711);
    EXPECT_EQ(sp->write_spifr->status->file_sample_count, -1);
    EXPECT_EQ(sp->write_spifr->waveform->samples_written, 3);
    // The checksum runs over the sample values: 1 + 2 + 3.
    EXPECT_EQ(sp->write_spifr->waveform->checksum, 6);
    free_sphere_t(sp);
    OnDisk f(path);
    // The real count, 3, is known only in memory here. The header still holds the placeholders
    // because free_sphere_t does not fill them in.
    EXPECT_EQ(f.field("sample_count"), -1);
    EXPECT_EQ(f.field("sample_checksum"), 999999999);
    EXPECT_EQ(f.header_size, 1024);
    EXPECT_EQ(f.data, host16({1, 2, 3}));
}

TEST_F(Write, StandardOutputGetsNoPlaceholders)
{
    const std::string out = dir.file("stdout.bin");
    // Text still buffered in stdout would otherwise end up in the file once descriptor 1 is
    // redirected.
    std::fflush(stdout);
    // Keeps the real standard output so that it can be put back below.
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    SP_FILE *sp = open_writer("-");
    short v[2] = {5, 6};
    // The result is stored and checked later. A failed assertion here would print into the file,
    // and a fatal one would return with stdout still redirected.
    const int written = sp ? sp_mc_write_data(v, 2, sp) : -1;
    free_sphere_t(sp);
    // Pushes out whatever the library left in stdout's buffer while descriptor 1 still leads to
    // the file.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(written, 2);
    OnDisk f(out);
    EXPECT_EQ(f.text("sample_coding"), "pcm");
    // The placeholders -1 and 999999999 must not appear in this header.
    EXPECT_EQ(f.field("sample_count"), -999);
    EXPECT_EQ(f.field("sample_checksum"), -999);
    EXPECT_EQ(f.data, host16({5, 6}));
}

TEST_F(Write, RequiredFields)
{
    struct Case {
        WriteForm form;
        bool ok;
        const char *inner; // part of the subordinated message
    };
    // Both forms lack a sample rate; raw data may be written without one, pcm may not.
    const Case cases[] = {
        {WriteForm{"raw", 1, 1, nullptr, 0}, true, ""},
        {WriteForm{"pcm", 2, 1, nullptr, 0}, false,
         "Code: 151 Message: Header field 'sample_rate' is missing from wave type file"},
    };
    for (const Case &c : cases) {
        SP_FILE *sp = open_writer(path, c.form);
        ASSERT_NE(sp, nullptr);
        char v[2] = {};
        EXPECT_EQ(sp_mc_write_data(v, 1, sp), c.ok ? 1 : 0) << c.form.coding;
        if (!c.ok) {
            // The caller sees the general code 100, and the specific reason is nested in the
            // message.
            EXPECT_EQ(sp_get_return_status(), 100);
            EXPECT_NE(status_message().find(c.inner), std::string::npos) << status_message();
            EXPECT_NE(status_message().find("sp_write_data V2.6:spw_file_init"), std::string::npos);
            // The flag stays 0 after a failed setup, so the next write runs the setup again.
            EXPECT_EQ(sp->write_spifr->status->write_occured_flag, 0);
        }
        free_sphere_t(sp);
    }
    // No sample_n_bytes at all.
    SP_FILE *sp = sp_open(path.c_str(), "w");
    short v = 0;
    EXPECT_EQ(sp_mc_write_data(&v, 1, sp), 0);
    EXPECT_NE(status_message().find("Code: 150 Message: Header field 'sample_n_bytes' is missing"),
              std::string::npos)
        << status_message();
    free_sphere_t(sp);
}

TEST_F(Write, UnchangedDataGoesOutInOnePieceSwappedDataInBlocks)
{
    // With every sample 1 the checksum equals the count, 2048, whichever order goes to disk.
    const std::vector<short> ones(2048, 1);
    for (const char *order : {host_order, other_order}) {
        // The caller's data is declared in host order both times; the mode below decides the order
        // in the file.
        SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 1, host_order});
        ASSERT_NE(sp, nullptr);
        const std::string mode = std::string("SBF-") + order;
        ASSERT_EQ(sp_set_data_mode(sp, mode.c_str()), 0);
        testing::internal::CaptureStderr();
        // At this level the writer traces its blocks to stderr, which shows the path it took.
        sp_set_verbose(12);
        EXPECT_EQ(sp_mc_write_data(const_cast<short *>(ones.data()), 2048, sp), 2048);
        sp_set_verbose(0);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sp->write_spifr->waveform->checksum, 2048);
        EXPECT_EQ(sp->write_spifr->waveform->samples_written, 2048);
        // This compares pointers, which works because the loop copies host_order and other_order
        // themselves.
        const bool swapped = order != host_order;
        EXPECT_EQ(trace.find("Block 1:") != std::string::npos, swapped) << trace;
        free_sphere_t(sp);
        OnDisk f(path);
        // The length is given because one of the two bytes is zero and would end a C string.
        const std::string one = std::strcmp(order, "01") == 0 ? std::string("\x01\x00", 2)
                                                              : std::string("\x00\x01", 2);
        std::string expected;
        for (int i = 0; i < 2048; i++)
            expected += one;
        EXPECT_EQ(f.data, expected) << order;
        EXPECT_EQ(f.text("sample_byte_format"), order);
    }
}

// G.711 codes known from the standard's table: 0 is 0xFF in mu-law and
// 0xD5 in A-law; the top of the positive range is 0x80 and 0xAA.
TEST_F(Write, LinearCallerToOneByteFile)
{
    struct Case {
        const char *mode;
        std::string codes;
        const char *coding;
    };
    // The pculaw codes are the mu-law ones with the bits of each byte reversed: 0xFF is unchanged
    // and 0x80 becomes 0x01.
    const Case cases[] = {
        {"SE-ULAW", "\xFF\x80", "ulaw"},
        {"SE-ALAW", "\xD5\xAA", "alaw"},
        {"SE-PCULAW", "\xFF\x01", "pculaw"},
    };
    for (const Case &c : cases) {
        SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 1, host_order});
        ASSERT_NE(sp, nullptr);
        ASSERT_EQ(sp_set_data_mode(sp, c.mode), 0);
        short v[2] = {0, 32767};
        EXPECT_EQ(sp_mc_write_data(v, 2, sp), 2) << c.mode;
        // The sum is taken over the codes in the file, not the linear input: 0xFF + 0x80 is 383
        // for mu-law. The casts keep codes above 0x7F from counting as negative.
        EXPECT_EQ(sp->write_spifr->waveform->checksum,
                  static_cast<unsigned char>(c.codes[0]) + static_cast<unsigned char>(c.codes[1]));
        free_sphere_t(sp);
        OnDisk f(path);
        EXPECT_EQ(f.data, c.codes) << c.mode;
        EXPECT_EQ(f.field("sample_n_bytes"), 1);
        EXPECT_EQ(f.text("sample_coding"), c.coding);
    }
}

TEST_F(Write, OneByteCallerToLinearFile)
{
    // mu-law 0x80 decodes to 32124, A-law 0xD5 to 8.
    SP_FILE *sp = open_writer(path, WriteForm{"ulaw", 1, 1, "1"});
    ASSERT_NE(sp, nullptr);
    // Asks for the order the host does not use, so the samples must be both decoded and swapped.
    ASSERT_EQ(sp_set_data_mode(sp, host2 == SP_sbf_01 ? "SE-PCM-2:SBF-10" : "SE-PCM-2:SBF-01"), 0);
    unsigned char codes[2] = {0xFF, 0x80};
    EXPECT_EQ(sp_mc_write_data(codes, 2, sp), 2);
    free_sphere_t(sp);
    OnDisk f(path);
    EXPECT_EQ(f.data, host2 == SP_sbf_01 ? be16({0, 32124}) : le16({0, 32124}));
    EXPECT_EQ(f.field("sample_n_bytes"), 2);
}

TEST_F(Write, ChannelSelectionAndSums)
{
    struct Case {
        const char *mode;
        std::vector<int> expected;
        int file_channels;
    };
    // The input frames are (30000, 10000) and (-32768, -5). Sums are limited to 16 bits: 40000
    // becomes 32767 and -32773 becomes -32768. "CH-2,1" keeps both channels and exchanges them.
    const Case cases[] = {
        {"CH-2", {10000, -5}, 1},
        {"CH-1+2", {32767, -32768}, 1},
        {"CH-2,1", {10000, 30000, -5, -32768}, 2},
    };
    for (const Case &c : cases) {
        SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 2, host_order});
        ASSERT_NE(sp, nullptr);
        ASSERT_EQ(sp_set_data_mode(sp, c.mode), 0) << status_message();
        short v[4] = {30000, 10000, -32768, -5};
        // The count and the result are in frames: two here, whether the file gets one channel or
        // two.
        EXPECT_EQ(sp_mc_write_data(v, 2, sp), 2) << c.mode;
        free_sphere_t(sp);
        OnDisk f(path);
        EXPECT_EQ(f.data, host16(c.expected)) << c.mode;
        EXPECT_EQ(f.field("channel_count"), c.file_channels);
    }
}

TEST_F(Write, ArraysAreInterleavedFromTheRunningIndex)
{
    SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 3, host_order});
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(sp_set_data_mode(sp, "DF-ARRAY"), 0);
    std::vector<short> a(1500), b(1500), c(1500);
    // The three channels have different slopes, so a mixed-up channel or an index that starts over
    // partway would change the data.
    for (int i = 0; i < 1500; i++) {
        a[i] = static_cast<short>(i);
        b[i] = static_cast<short>(-i);
        c[i] = static_cast<short>(i * 3);
    }
    // In this mode the buffer argument is a table of pointers, one for each channel.
    void *arrays[3] = {a.data(), b.data(), c.data()};
    EXPECT_EQ(sp_mc_write_data(arrays, 1500, sp), 1500);
    free_sphere_t(sp);
    std::vector<int> expected;
    for (int i = 0; i < 1500; i++)
        expected.insert(expected.end(), {i, -i, i * 3});
    OnDisk f(path);
    EXPECT_EQ(f.data, host16(expected));
}

TEST_F(Write, Array2InterleavedFromAnIndex)
{
    const char x[] = "abcdef", y[] = "ABCDEF";
    const void *arrays[2] = {x, y};
    char out[8] = {};
    // The start index 1 counts two-byte samples, so "ab" and "AB" are skipped. The output
    // alternates between the arrays from there: cd, CD, ef, EF.
    array2interleaved(const_cast<void *const *>(arrays), 1, out, 2, 2, 2);
    // out has no terminator, so its length is given.
    EXPECT_EQ(std::string(out, 8), "cdCDefEF");
}

struct BufferCase {
    int32_t count; // -1: no sample_count field
    bool in_memory;
};

TEST_F(Write, DataToCompressIsBufferedInMemoryOrATemporaryFile)
{
    // For this mono 16-bit form the limit lies between 149999 and 150000. Without a sample_count
    // the size cannot be known in advance, so the temporary file is used.
    const BufferCase cases[] = {{100000, true}, {149999, true}, {150000, false}, {-1, false}};
    for (const BufferCase &c : cases) {
        SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 1, host_order});
        ASSERT_NE(sp, nullptr);
        if (c.count >= 0) {
            ASSERT_LT(sp_h_set_field(sp, "sample_count", T_INTEGER, &c.count), 100);
        }
        ASSERT_EQ(sp_set_data_mode(sp, "SE-SHORTEN"), 0);
        short v[2] = {1, 2};
        EXPECT_EQ(sp_mc_write_data(v, 2, sp), 2);
        SPIFR *w = sp->write_spifr;
        // A fob without a file pointer is one held in memory.
        EXPECT_EQ(w->waveform->sp_fob->fp == nullptr, c.in_memory) << c.count;
        EXPECT_EQ(w->status->is_temp_file, c.in_memory ? 0 : 1) << c.count;
        EXPECT_NE(w->waveform->sp_fp, nullptr); // still the file, after its header
        free_sphere_t(sp);
        OnDisk f(path);
        EXPECT_EQ(f.header_size, 1024);
        EXPECT_EQ(f.data, ""); // the samples wait for the close
    }
}

TEST_F(Write, AFailedSetupCanBeRetriedAndTheHeaderIsWrittenOnce)
{
    SP_FILE *sp = open_writer(path, WriteForm{"pcm", 1, 1, "1"});
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(sp_set_data_mode(sp, "SE-ULAW"), 0);
    unsigned char v[2] = {1, 2};
    EXPECT_EQ(sp_mc_write_data(v, 2, sp), 0); // pcm1 to ulaw is not converted
    EXPECT_NE(status_message().find("Code: 400"), std::string::npos) << status_message();
    EXPECT_EQ(sp->write_spifr->status->write_occured_flag, 0);
    // Changing the mode after the failure must be enough; the file is not reopened.
    ASSERT_EQ(sp_set_data_mode(sp, "SE-PCM-1"), 0);
    EXPECT_EQ(sp_mc_write_data(v, 2, sp), 2) << status_message();
    free_sphere_t(sp);
    OnDisk f(path);
    EXPECT_EQ(f.text("sample_coding"), "pcm");
    EXPECT_EQ(f.header_size, 1024);
    // A header of 1024 bytes plus two samples. A second header from the retry would make it 2050.
    EXPECT_EQ(f.bytes.size(), 1026u);
    EXPECT_EQ(f.data, "\x01\x02");
}

TEST_F(Write, AHeaderThatCannotBeWrittenFailsTheFirstWrite)
{
    // Not every system has this device.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // Opening /dev/full works, but data written to it fails for lack of space, so the error cannot
    // appear before the header goes out.
    SP_FILE *sp = sp_open("/dev/full", "w");
    ASSERT_NE(sp, nullptr);
    int32_t one = 1, two = 2, rate = 8000;
    sp_h_set_field(sp, "sample_n_bytes", T_INTEGER, &two);
    sp_h_set_field(sp, "channel_count", T_INTEGER, &one);
    sp_h_set_field(sp, "sample_rate", T_INTEGER, &rate);
    short v = 0;
    // Setup has to notice the failed header itself; a buffered write could otherwise seem to
    // succeed and return 1.
    EXPECT_EQ(sp_mc_write_data(&v, 1, sp), 0);
    EXPECT_NE(status_message().find("Code: 200 Message: Unable to write header to file"),
              std::string::npos)
        << status_message();
    free_sphere_t(sp);
}

} // namespace
