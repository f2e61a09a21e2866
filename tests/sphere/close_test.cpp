// Closing in every mode: round trips through the codecs, a shorten stream
// worked out by hand, the final header (count, checksum, size), the "wv"
// read-back, updates in place and through the copy, checksum computation
// and verification, and file conversion.
#include "sp_writer.h"

#include "sphere/codecs/wavpack.h"
#include "support/fuzz_seeds.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace spfix;

// The byte order of 16-bit samples on this machine. Reads deliver that order by default, so the
// expected bytes of a read depend on it.
const SP_sample_byte_fmt host2 = get_natural_sbf(2);

struct Coding {
    const char *name; // sample_coding word
    int n_bytes;
    // Byte order of the samples in the file: "01" is low byte first, "10" high byte first, and "1"
    // is used for one-byte codes.
    const char *sbf;
};

const Coding pcm2_01{"pcm", 2, "01"};
const Coding pcm2_10{"pcm", 2, "10"};

// frames * channels values: 16-bit numbers for pcm2, byte codes otherwise.
std::vector<int> test_values(const Coding &c, int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    // A fixed seed makes repeated calls return the same values, so a test can rebuild its
    // expectation. The unsigned multiplication wraps by definition. The wave runs from -12000 to
    // 11940 and the noise from -512 to 511, so the sum stays within -12512 to 12451 and fits 16
    // bits; shifted by 7 and raised by 128 it gives byte codes 30 to 225.
    uint32_t x = 777;
    for (int i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // A slow wave with some noise, so the predictors have work to do.
        const int wave = (i % 400) * 60 - 12000 + static_cast<int>((x >> 20) & 0x3FF) - 512;
        v[i] = c.n_bytes == 2 ? static_cast<int16_t>(wave) : ((wave >> 7) + 128) & 0xFF;
    }
    return v;
}

// The values as file bytes in the coding's byte order.
std::string file_bytes(const Coding &c, const std::vector<int> &v)
{
    // With one byte per sample there is no order to choose, so sbf is not looked at.
    if (c.n_bytes == 1) {
        std::string s;
        for (int b : v)
            s += static_cast<char>(b);
        return s;
    }
    return std::strcmp(c.sbf, "01") == 0 ? le16(v) : be16(v);
}

// The checksum a header must carry: 16-bit sum of pcm2 values, else of bytes.
int64_t expected_checksum(const Coding &c, const std::vector<int> &v)
{
    // For raw data the sum runs over single bytes although a sample has two. The value 0x0102
    // counts as 1 + 2 = 3 here, and as 258 in a pcm file.
    if (std::strcmp(c.name, "raw") == 0) {
        unsigned sum = 0;
        for (char b : file_bytes(c, v))
            sum += static_cast<unsigned char>(b);
        return sum & 0xFFFF;
    }
    // Negative samples enter as their unsigned 16-bit pattern: 100, -200, 300 add up as 100 +
    // 65336 + 300 = 65736, which leaves 200 after the mask. Overflow of the 32-bit sum does no
    // harm, since the lower 16 bits are unaffected.
    unsigned sum = 0;
    for (int x : v)
        sum += c.n_bytes == 2 ? static_cast<uint16_t>(x) : static_cast<unsigned>(x & 0xFF);
    return sum & 0xFFFF;
}

// Everything a read handle delivers in its default mode.
std::string read_all(const std::string &path, int frame_bytes)
{
    // Failures are returned as text in place of the data. The caller's comparison then fails and
    // prints the reason, with no separate error path.
    SP_FILE *sp = sp_open(path.c_str(), "r");
    if (!sp)
        return "(open failed: " + status_message() + ")";
    std::string out;
    std::vector<char> buf(static_cast<size_t>(frame_bytes) * 1000);
    for (;;) {
        // The result counts frames, so it is multiplied by frame_bytes to get bytes. Both the end
        // of the data and an error stop the loop; the return status read afterwards tells them
        // apart.
        int got = sp_mc_read_data(buf.data(), 1000, sp);
        if (got <= 0)
            break;
        out.append(buf.data(), static_cast<size_t>(got) * frame_bytes);
    }
    if (sp_get_return_status() != 0)
        out += "(read failed: " + status_message() + ")";
    // EXPECT and not ASSERT: a fatal googletest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(sp_close(sp), 0);
    return out;
}

// What read_all should return for v: whichever order the file has, 16-bit samples arrive in the
// machine's own, while one-byte codes are unchanged.
std::string host_order_bytes(const Coding &c, const std::vector<int> &v)
{
    if (c.n_bytes == 1)
        return file_bytes(c, v);
    return host2 == SP_sbf_01 ? le16(v) : be16(v);
}

// Writes v (file bytes, the caller's form equal to the file's) with the
// compression token given; the close's result.
int write_file_with(const std::string &path, const Coding &c, int channels,
                    const std::vector<int> &v, const char *compress, const char *open_mode = "w")
{
    SP_FILE *sp = open_writer(path, WriteForm{c.name, c.n_bytes, channels, c.sbf}, open_mode);
    if (!sp)
        return -1;
    // Joins the compression token and the byte order: "SE-SHORTEN" with pcm2_01 becomes
    // "SE-SHORTEN:SBF-01", and an empty token gives just "SBF-01". The colon must be left out when
    // there is nothing before it.
    std::string mode = compress;
    if (c.n_bytes == 2)
        mode += std::string(mode.empty() ? "" : ":") + "SBF-" + c.sbf;
    // The negative results tell which step failed: -1 the open, -2 the mode, -3 a write. The close
    // codes tested in this file are 0 or positive, so the two do not mix. The handle is closed on
    // the failing paths too.
    if (sp_set_data_mode(sp, mode.c_str()) != 0) {
        sp_close(sp);
        return -2;
    }
    std::string bytes = file_bytes(c, v);
    const int frames = static_cast<int>(v.size()) / channels;
    // Two calls, so the running count and checksum cross a call.
    const int first = frames / 3;
    const int64_t frame = int64_t{channels} * c.n_bytes;
    // 1500 frames are written as 500 and 1000. For fewer than 3 frames the first call writes 0
    // frames, and for an empty v both do, so a write of nothing has to return 0 and not an error.
    if (sp_mc_write_data(bytes.data(), first, sp) != first ||
        sp_mc_write_data(bytes.data() + first * frame, frames - first, sp) != frames - first) {
        sp_close(sp);
        return -3;
    }
    return sp_close(sp);
}

// Gives a test its own directory, which the tests that count directory entries rely on. path must
// stay declared after dir, because members are initialized in that order and path is built from
// dir.
class Close : public testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("out.sph");
};

struct RoundTrip {
    Coding coding;
    const char *compress; // data-mode token, "" for none
    const char *suffix;   // what it adds to sample_coding
};

TEST_F(Close, RoundTripsThroughEveryCompression)
{
    // Raw bytes are delivered in the file's order, so the host's is used.
    const Coding codings[] = {pcm2_01,          pcm2_10,          {"ulaw", 1, "1"},
                              {"pcm", 1, "1"},  {"alaw", 1, "1"}, {"pculaw", 1, "1"},
                              {"raw", 2, get_natural_byte_order(2)}};
    const std::pair<const char *, const char *> compressions[] = {
        {"", ""}, {"SE-SHORTEN", ",embedded-shorten-v2.00"}, {"SE-WAVPACK", ",embedded-wavpack1.0"}};
    for (const Coding &c : codings) {
        for (const auto &[token, suffix] : compressions) {
            for (int channels : {1, 2}) {
                SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.n_bytes) + "/" + c.sbf +
                             " " + token + " x" + std::to_string(channels));
                const std::vector<int> v = test_values(c, 1500 * channels);
                // "wv": the close reads the file back and tests its checksum.
                ASSERT_EQ(write_file_with(path, c, channels, v, token, "wv"), 0) << status_message();
                OnDisk f(path);
                // The count is in frames, so it is 1500 for one channel and for two, although the
                // second case holds 3000 values.
                EXPECT_EQ(f.field("sample_count"), 1500);
                EXPECT_EQ(f.field("channel_count"), channels);
                // The checksum covers the samples before compression, so the same value is
                // expected with each of the three tokens.
                EXPECT_EQ(f.field("sample_checksum"), expected_checksum(c, v));
                EXPECT_EQ(f.text("sample_coding"), std::string(c.name) + suffix);
                // Uncompressed data must be on disk byte for byte as written. For compressed data
                // the size is compared, and the reading back below checks the content.
                if (*token == '\0') {
                    EXPECT_EQ(f.data, file_bytes(c, v));
                } else if (std::strcmp(c.name, "raw") != 0) { // raw bytes need not shrink
                    EXPECT_LT(f.data.size(), file_bytes(c, v).size());
                }
                EXPECT_EQ(read_all(path, channels * c.n_bytes), host_order_bytes(c, v));
            }
        }
    }
}

// Seeds of the write-and-read-back fuzz target: a form byte (coding + 6 x
// compression), a channel byte, then samples.
TEST(CloseSeeds, WriteRoundTrip)
{
    const Coding c = pcm2_01;
    const std::string samples = file_bytes(c, test_values(c, 600));
    // The form byte splits into coding (form % 6) and compression (form / 6): 2 + 6 = 8 is coding
    // 2 with compression 1, and 3 + 12 = 15 is coding 3 with compression 2. The sample bytes are
    // the same 1200 for all seeds, whatever coding the form names.
    for (int form : {0, 1, 2 + 6, 3 + 12, 1 + 6}) {
        for (int channel_byte : {0, 1}) {
            std::string seed;
            seed += static_cast<char>(form);
            seed += static_cast<char>(channel_byte);
            seed += samples;
            write_fuzz_seed("sphere_write", "form" + std::to_string(form) + "_" +
                                                std::to_string(channel_byte),
                            seed.data(), seed.size());
        }
    }
}

TEST_F(Close, WavpackFlagsFollowTheFile)
{
    struct Case {
        Coding coding;
        int channels;
        int mono, byte;
    };
    for (const Case &c : {Case{pcm2_01, 2, 0, 0}, Case{{"ulaw", 1, "1"}, 1, 1, 1}}) {
        const std::vector<int> v = test_values(c.coding, 100 * c.channels);
        ASSERT_EQ(write_file_with(path, c.coding, c.channels, v, "SE-WAVPACK"), 0);
        // The getters take no handle, so they report the state left by the latest use of the
        // codec. They must be read before another WavPack file is written.
        EXPECT_EQ(wavpack_get_monoflg(), c.mono) << c.coding.name;
        EXPECT_EQ(wavpack_get_byteflg(), c.byte) << c.coding.name;
    }
}

TEST_F(Close, LargeDataToCompressGoesThroughATemporaryFile)
{
    // 160000 samples make 320000 bytes to compress.
    const std::vector<int> v = test_values(pcm2_01, 160000);
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, "SE-SHORTEN"), 0) << status_message();
    EXPECT_EQ(read_all(path, 2), host_order_bytes(pcm2_01, v));
    // out.sph has to be the single entry left. A temporary file forgotten beside it would raise
    // the count to 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// The stream for the mono samples 1 2 3 4 worked out from the format:
// "ajkg", version 2, then the codes ulong(5 s16lh) ulong(1 channel)
// ulong(256) ulong(0 lpc) ulong(4 means) ulong(0 skip), BLOCKSIZE ulong(4),
// DIFF2 (its sums 10 4 1 2 pick order 2; residual width 0), residuals
// 1 0 0 0, QUIT, and the closing 1 bit that fills the third word.
TEST_F(Close, ShortenStreamOfATinyFileAsWorkedOutByHand)
{
    const std::vector<int> v = {1, 2, 3, 4};
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, "SE-SHORTEN"), 0) << status_message();
    OnDisk f(path);
    const unsigned char stream[] = {'a',  'j',  'k',  'g',  0x02, 0xfb, 0x72, 0xe0, 0x13,
                                    0xf2, 0x57, 0xe6, 0x85, 0x52, 0x40, 0x00, 0x00};
    // The string is built with an explicit length because the stream contains zero bytes, at which
    // a plain C string would end. The 17 bytes are the four letters, the version byte and three
    // 4-byte words.
    EXPECT_EQ(f.data, std::string(reinterpret_cast<const char *>(stream), sizeof stream));
    EXPECT_EQ(f.field("sample_count"), 4);
    EXPECT_EQ(f.field("sample_checksum"), 10);
    EXPECT_EQ(f.text("sample_coding"), "pcm,embedded-shorten-v2.00");
}

TEST_F(Close, ACloseWithoutWritesLeavesAValidEmptyFile)
{
    for (const char *compress : {"", "SE-SHORTEN"}) {
        SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 1, "01"});
        ASSERT_NE(sp, nullptr);
        ASSERT_EQ(sp_set_data_mode(sp, compress), 0);
        // Nothing has been written when the close runs, so the close itself has to produce the
        // header, with count 0 and checksum 0, for the plain and the compressed mode alike.
        EXPECT_EQ(sp_close(sp), 0) << status_message();
        OnDisk f(path);
        EXPECT_EQ(f.field("sample_count"), 0);
        EXPECT_EQ(f.field("sample_checksum"), 0);
        SP_FILE *back = sp_open(path.c_str(), "r");
        ASSERT_NE(back, nullptr) << status_message();
        short buf[4];
        // Reading an empty file returns 0 frames, the normal end of data, and the handle then
        // closes without an error.
        EXPECT_EQ(sp_mc_read_data(buf, 4, back), 0);
        EXPECT_EQ(sp_close(back), 0);
    }
    // Without the fields a header needs nothing valid can be written.
    SP_FILE *sp = sp_open(path.c_str(), "w");
    EXPECT_EQ(sp_close(sp), 206);
    EXPECT_NE(status_message().find("sample_n_bytes"), std::string::npos) << status_message();
}

TEST_F(Close, ACallerChecksumIsVerified)
{
    const std::vector<int> v = {100, -200, 300};
    struct Case {
        int32_t checksum;
        int code;
    };
    // The samples add up to 100 - 200 + 300 = 200, which the first case supplies as the checksum.
    // The second gives 12345, and the close reports 203 after the samples have been accepted.
    for (const Case &c : {Case{static_cast<int32_t>(expected_checksum(pcm2_01, v)), 0}, Case{12345, 203}}) {
        SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 1, "01"});
        ASSERT_NE(sp, nullptr);
        // The field is set before the first write. Results below 100 are accepted as success here,
        // not just 0.
        ASSERT_LT(sp_h_set_field(sp, "sample_checksum", T_INTEGER, &c.checksum), 100);
        std::string bytes = le16(v);
        ASSERT_EQ(sp_mc_write_data(bytes.data(), 3, sp), 3);
        EXPECT_EQ(sp_close(sp), c.code);
        if (c.code) {
            EXPECT_EQ(status_message(), "Write verification of checksum failed");
        }
    }
}

TEST_F(Close, WriteModeCodes)
{
    EXPECT_EQ(sp_close(nullptr), 100);
    EXPECT_EQ(status_message(), "Null SPFILE pointer");
    const std::vector<int> v = {1, 2};
    // The code 211 comes from the close: had the mode or a write been refused, the helper would
    // have returned -2 or -3. An encoder that is not there thus shows up at the very end.
    EXPECT_EQ(write_file_with(path, pcm2_01, 1, v, "SE-SHORTPACK"), 211);
    EXPECT_EQ(status_message(), "Unable to Compress using shortpack");
}

TEST_F(Close, VerifiedWriteToStandardOutputWarns)
{
    const std::string out = dir.file("stdout.bin");
    // Text already buffered for the real standard output must go out before descriptor 1 is
    // redirected, or it would land in the file.
    std::fflush(stdout);
    const int saved = ::dup(1);
    FILE *f = std::fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::dup2(fileno(f), 1);
    // Closing f is fine here, since descriptor 1 keeps its own reference to the open file.
    std::fclose(f);
    SP_FILE *sp = open_writer("-", WriteForm{"pcm", 2, 1, "01"}, "wv");
    short v[2] = {1, 2};
    // No assertion runs while standard output is redirected: its report would go into the file,
    // and an ASSERT would return with descriptor 1 still pointing there. The results are kept in
    // variables and tested after the restore.
    const int written = sp ? sp_mc_write_data(v, 2, sp) : -1;
    const int code = sp ? sp_close(sp) : -1;
    // The return type and message describe the latest library call, so they are saved right after
    // the close.
    const int type = sp_get_return_type();
    const std::string message = status_message();
    // Flushed before descriptor 1 is restored, so that what is still buffered goes to the file and
    // not into the test output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(written, 2);
    // Code 1 and not 0: the samples have gone out, but "wv" could not read them back from standard
    // output.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(message, "Unable to verify checksum, file went to STDOUT");
}

// Filler text for a header whose size with the placeholders is before_size
// and with the final fields after_size (1024 and 2048 in some order). Both
// sizes grow with the filler, so the place where one of them first passes
// 1024 is found by bisection and its neighbourhood searched.
std::string filler_for(int before_size, int after_size, int32_t count_before, int32_t count_after,
                       int32_t sum_before, int32_t sum_after)
{
    // Builds a real header and asks for its size, so the filler is fitted to the library's own
    // layout. The size depends on the fields present, so this set must match the header that the
    // test later writes.
    auto size_with = [](int n, int32_t count, int32_t sum) {
        const std::string fill(static_cast<size_t>(n), 'x');
        SP_HEADER *h = sp_create_header();
        int32_t one = 1, two = 2, rate = 16000;
        h_set_field(h, "sample_n_bytes", T_INTEGER, &two);
        h_set_field(h, "channel_count", T_INTEGER, &one);
        h_set_field(h, "sample_coding", T_STRING, "pcm");
        h_set_field(h, "sample_rate", T_INTEGER, &rate);
        h_set_field(h, "sample_byte_format", T_STRING, "01");
        h_set_field(h, "filler", T_STRING, fill.c_str());
        h_set_field(h, "sample_count", T_INTEGER, &count);
        h_set_field(h, "sample_checksum", T_INTEGER, &sum);
        const int size = sp_header_size(h);
        sp_close_header(h);
        return size;
    };
    auto larger = [&](int n) {
        return std::max(size_with(n, count_before, sum_before), size_with(n, count_after, sum_after));
    };
    // Narrows down to the smallest filler whose larger size exceeds 1024. The upper end is sure to
    // qualify, since 1100 characters are more than 1024 on their own.
    int lo = 1, hi = 1100;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (larger(mid) > 1024)
            hi = mid;
        else
            lo = mid + 1;
    }
    // The sizes differ just for a few lengths. Going from -1 and 999999999 to 3 and 6 saves 1 + 8
    // = 9 characters, and going from count 1 to 10 adds one, so stepping 12 either way covers both
    // uses. The lower bound keeps the filler at 1 character or more.
    for (int n = std::max(1, lo - 12); n <= lo + 12; n++)
        if (size_with(n, count_before, sum_before) == before_size &&
            size_with(n, count_after, sum_after) == after_size)
            return std::string(static_cast<size_t>(n), 'x');
    // An empty result means that no length fits, and the callers assert against it before using
    // the filler.
    return "";
}

TEST_F(Close, AFinalHeaderNeverMovesTheData)
{
    // The placeholders are longer than the real values: the header that
    // would fit in 1024 bytes is padded to the 2048 the data start at.
    const std::string shrink = filler_for(2048, 1024, -1, 3, 999999999, 6);
    ASSERT_FALSE(shrink.empty());
    SP_FILE *sp = open_writer(path, WriteForm{"pcm", 2, 1, "01"});
    ASSERT_NE(sp, nullptr);
    sp_h_set_field(sp, "filler", T_STRING, shrink.c_str());
    std::string bytes = le16({1, 2, 3});
    ASSERT_EQ(sp_mc_write_data(bytes.data(), 3, sp), 3);
    ASSERT_EQ(sp_close(sp), 0) << status_message();
    OnDisk f(path);
    // The header keeps the 2048 bytes it had when the samples were written, although the final
    // fields would fit in 1024. Writing the shorter size would make a reader look for the samples
    // 1024 bytes too early.
    EXPECT_EQ(f.header_size, 2048);
    EXPECT_EQ(f.data, bytes);
    EXPECT_EQ(f.field("sample_count"), 3);
    EXPECT_EQ(read_all(path, 2), host_order_bytes(pcm2_01, {1, 2, 3}));

    // A header that grows past the data start is refused.
    const std::string grow = filler_for(1024, 2048, 1, 10, 10, 10);
    ASSERT_FALSE(grow.empty());
    sp = open_writer(path, WriteForm{"pcm", 2, 1, "01"});
    ASSERT_NE(sp, nullptr);
    int32_t one = 1, ten = 10;
    sp_h_set_field(sp, "filler", T_STRING, grow.c_str());
    // Supplying the count and checksum keeps the longer placeholders out, so the first header just
    // fits in 1024 bytes. The true count, 10, needs one digit more than 1 and pushes it over. Ten
    // samples of 1 do add up to the checksum 10, so a mismatch cannot be the reason for the
    // refusal.
    sp_h_set_field(sp, "sample_count", T_INTEGER, &one);
    sp_h_set_field(sp, "sample_checksum", T_INTEGER, &ten);
    std::string ones = le16(std::vector<int>(10, 1));
    ASSERT_EQ(sp_mc_write_data(ones.data(), 10, sp), 10);
    EXPECT_EQ(sp_close(sp), 205);
    EXPECT_EQ(status_message(), "Header size has changed on update");
}

TEST_F(Close, AReadHandleIsReleased)
{
    const std::vector<int> v = test_values(pcm2_01, 3000);
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, "SE-SHORTEN"), 0);
    // Closes the handle once before any read and once after 10 of 3000 frames, so the decoder is
    // released both untouched and in the middle of the stream.
    for (int reads : {0, 1}) {
        SP_FILE *sp = sp_open(path.c_str(), "r");
        ASSERT_NE(sp, nullptr);
        short buf[10];
        if (reads) {
            EXPECT_EQ(sp_mc_read_data(buf, 10, sp), 10);
        }
        EXPECT_EQ(sp_close(sp), 0); // the sanitizers see anything left behind
    }
}

// Runs f with writes past limit bytes of any file failing (EFBIG).
template <typename F>
auto with_file_size_limit(rlim_t limit, F f)
{
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // Just the soft limit is lowered. An unprivileged process could not raise the hard one again
    // afterwards.
    lim.rlim_cur = limit;
    // The default action of SIGXFSZ ends the process. With the signal ignored the write returns an
    // error that the library can report, so it must be ignored before the limit takes effect and
    // restored after the limit is lifted.
    auto *saved = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto result = f();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, saved);
    return result;
}

// 2000 bytes of samples wait in the stream's buffer until the close, whose
// flush then runs into the limit: the close fails and an update keeps the
// original.
TEST_F(Close, SamplesThatCannotBeFlushedFailTheClose)
{
    const std::vector<int> v = test_values(pcm2_01, 1000);
    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "write");
        if (update) {
            // The original for the update is written outside the limit, so that the update is the
            // step that fails.
            ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, ""), 0);
        }
        const std::string before = read_file(path);
        testing::internal::CaptureStderr();
        // A header of 1024 bytes and 2000 bytes of samples make 3024, so the limit of 2048 lets
        // the header through and cuts the samples.
        const int rc = with_file_size_limit(2048, [&] {
            return update ? do_update(path.c_str(), "SBF-10", "upd")
                          : write_file_with(path, pcm2_01, 1, v, "");
        });
        testing::internal::GetCapturedStderr();
        // do_update reports a failure as 100 whatever the cause, while the direct close returns
        // its own code, 209.
        EXPECT_EQ(rc, update ? 100 : 209);
        if (update) {
            EXPECT_EQ(read_file(path), before);
        } else {
            EXPECT_EQ(status_message(), "Unable to flush the waveform data to the file");
        }
    }
}

// Identifies the file behind a path: the same number after an update means the file was rewritten
// in place, a different one that another file took its name. A path that cannot be examined gives
// 0.
ino_t inode_of(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t entries(const TempDir &dir)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                             std::filesystem::directory_iterator()));
}

TEST_F(Close, HeaderOnlyUpdateRewritesTheHeaderInPlace)
{
    const std::vector<int> v = test_values(pcm2_01, 500);
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, ""), 0);
    const ino_t before = inode_of(path);
    SP_FILE *sp = sp_open(path.c_str(), "u");
    ASSERT_NE(sp, nullptr) << status_message();
    // Only a header field changes: no data mode is set and no samples are written. That is why the
    // original file can be kept, as the inode test below confirms.
    ASSERT_LT(sp_h_set_field(sp, "speaker_id", T_STRING, "spk7"), 100);
    EXPECT_EQ(sp_close(sp), 0) << status_message();
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(entries(dir), 1u); // the copy is gone
    OnDisk f(path);
    EXPECT_EQ(f.text("speaker_id"), "spk7");
    EXPECT_EQ(f.data, file_bytes(pcm2_01, v));
}

TEST_F(Close, UpdateThatRewritesTheDataReplacesTheFile)
{
    const std::vector<int> v = test_values(pcm2_01, 5000);
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, ""), 0);
    const ino_t before = inode_of(path);
    // 0640 differs from the mode a new file usually gets, so finding it afterwards shows that it
    // was carried over to the replacement.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(do_update(path.c_str(), "SE-SHORTEN", "upd"), 0) << status_message();
    EXPECT_NE(inode_of(path), before);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replacement keeps the file's permissions";
    EXPECT_EQ(entries(dir), 1u);
    {
        OnDisk f(path);
        EXPECT_EQ(f.text("sample_coding"), "pcm,embedded-shorten-v2.00");
        // Compression leaves the checksum as it was, because it is computed from the sample values
        // and not from the stored bytes.
        EXPECT_EQ(f.field("sample_checksum"), expected_checksum(pcm2_01, v));
    }
    EXPECT_EQ(read_all(path, 2), host_order_bytes(pcm2_01, v));
    // And back: a shorten file updated to plain samples.
    EXPECT_EQ(do_update(path.c_str(), "SE-PCM", "upd"), 0);
    OnDisk f(path);
    EXPECT_EQ(f.text("sample_coding"), "pcm");
    // The samples come out in the machine's byte order and not necessarily in the "01" order the
    // file began with. On a little-endian machine the two are the same.
    EXPECT_EQ(f.data, host_order_bytes(pcm2_01, v));
}

// The copy carries the original's checksum, which new samples must match
// unless the caller drops it; a mismatch keeps the original.
TEST_F(Close, SamplesWrittenThroughAnUpdateHandleReplaceTheData)
{
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, test_values(pcm2_01, 50), ""), 0);
    const std::string original = read_file(path);
    std::string bytes = le16({9, 8, 7});
    // The refused attempt comes first on purpose: it must leave the file intact for the second
    // pass. The checks after the loop describe the file left by the second pass, whose checksum is
    // 9 + 8 + 7 = 24.
    for (bool drop_checksum : {false, true}) {
        SP_FILE *sp = sp_open(path.c_str(), "u");
        ASSERT_NE(sp, nullptr) << status_message();
        if (drop_checksum) {
            // The field must be deleted before the close, where the old checksum would otherwise
            // be compared with the new samples and give 203.
            ASSERT_EQ(sp_h_delete_field(sp, "sample_checksum"), 0);
        }
        ASSERT_EQ(sp_mc_write_data(bytes.data(), 3, sp), 3) << status_message();
        EXPECT_EQ(sp_close(sp), drop_checksum ? 0 : 203) << status_message();
        EXPECT_EQ(entries(dir), 1u);
        if (!drop_checksum) {
            EXPECT_EQ(read_file(path), original);
        }
    }
    OnDisk f(path);
    EXPECT_EQ(f.field("sample_count"), 3);
    EXPECT_EQ(f.field("sample_checksum"), 24);
    EXPECT_EQ(f.data, bytes);
}

TEST_F(Close, AFailedUpdateKeepsTheOriginal)
{
    const std::vector<int> v = test_values(pcm2_01, 500);
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, ""), 0);
    const std::string original = read_file(path);
    testing::internal::CaptureStderr();
    // The library has no shortpack encoder: the copy's close fails.
    EXPECT_EQ(do_update(path.c_str(), "SE-SHORTPACK", "upd"), 100);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message starts with the program name passed as the last argument and contains the path,
    // so both are part of the expected text.
    EXPECT_NE(err.find("upd: In-place update of file '" + path + "' FAILED\n"), std::string::npos)
        << err;
    EXPECT_EQ(read_file(path), original);
    // The unfinished copy has to be removed too, not just left unused beside the original.
    EXPECT_EQ(entries(dir), 1u);
}

TEST_F(Close, ComputedChecksumAndVerification)
{
    const std::vector<int> v = test_values(pcm2_10, 3000);
    ASSERT_EQ(write_file_with(path, pcm2_10, 2, v, ""), 0);
    EXPECT_EQ(verify_file_checksum(path.c_str()), 0);
    EXPECT_EQ(status_message(), "Checksum verification passed");

    SP_FILE *sp = sp_open(path.c_str(), "r");
    ASSERT_NE(sp, nullptr);
    short buf[2 * 7];
    // Reading 7 frames first moves the position away from the start. The checksum must still cover
    // the whole file, and the later reads must go on from frame 7.
    ASSERT_EQ(sp_mc_read_data(buf, 7, sp), 7);
    short sum = 0;
    EXPECT_EQ(sp_compute_checksum(sp, &sum), 0) << status_message();
    // The sum comes back in a signed short, so a checksum above 32767 would look negative. The
    // cast makes it comparable with the expected 0 to 65535.
    EXPECT_EQ(static_cast<uint16_t>(sum), expected_checksum(pcm2_10, v));
    EXPECT_EQ(sp_tell(sp), 7); // the position is kept
    EXPECT_EQ(sp_close(sp), 0);

    // One byte of the data flipped.
    std::string bytes = read_file(path);
    // With the high byte first, the fifth byte from the end is the low byte of a sample. Flipping
    // its lowest bit changes that sample, and so the sum, by 1.
    bytes[bytes.size() - 5] ^= 0x01;
    write_file(path, bytes);
    EXPECT_EQ(verify_file_checksum(path.c_str()), 200);
    sp = sp_open(path.c_str(), "r");
    ASSERT_NE(sp, nullptr);
    // The same mismatch has different codes: 200 from verify_file_checksum, which takes a path,
    // and 120 from sp_compute_checksum, which takes an open handle.
    EXPECT_EQ(sp_compute_checksum(sp, &sum), 120);
    EXPECT_EQ(sp_close(sp), 0);

    EXPECT_EQ(verify_file_checksum(nullptr), 100);
    EXPECT_EQ(verify_file_checksum(dir.file("none").c_str()), 101);
    // A file without samples is neither passed nor reported as a mismatch; it has a code of its
    // own, 300.
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, {}, ""), 0);
    EXPECT_EQ(verify_file_checksum(path.c_str()), 300);
    EXPECT_EQ(sp_compute_checksum(nullptr, &sum), 101);
}

TEST_F(Close, ConvertFile)
{
    // Includes both ends of the 16-bit range and zero, the values where an encoder's clipping and
    // sign handling matter.
    const std::vector<int> v = {0, 32767, -32768, 1000};
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, ""), 0);
    const std::string out = dir.file("conv.sph");
    EXPECT_EQ(convert_file(path.c_str(), out.c_str(), "SE-ULAW", "conv"), 0) << status_message();
    {
        OnDisk f(out);
        EXPECT_EQ(f.text("sample_coding"), "ulaw");
        std::string codes;
        for (int x : v)
            codes += static_cast<char>(linear2ulaw(x));
        EXPECT_EQ(f.data, codes);
    }
    // The output already exists from the first conversion and is replaced. One mode string asks
    // for both compression and the other byte order, and the samples must still read back
    // unchanged.
    EXPECT_EQ(convert_file(path.c_str(), out.c_str(), "SE-SHORTEN:SBF-10", "conv"), 0);
    EXPECT_EQ(read_all(out, 2), host_order_bytes(pcm2_01, v));
    OnDisk f(out);
    EXPECT_EQ(f.text("sample_byte_format"), "10");
}

TEST_F(Close, ConvertFileRefusesItsOwnInput)
{
    const std::vector<int> v = {5, 6, 7};
    ASSERT_EQ(write_file_with(path, pcm2_01, 1, v, ""), 0);
    const std::string original = read_file(path);
    const std::string link = dir.file("link.sph");
    // A hard link is the same file under a different name, so comparing the two path strings would
    // not notice it. Opening the output for writing would then destroy the input.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(convert_file(path.c_str(), path.c_str(), "SE-ULAW", "conv"), 100);
    EXPECT_EQ(convert_file(path.c_str(), link.c_str(), "SE-ULAW", "conv"), 100);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("conv: "), std::string::npos);
    // Both refusals must come before the output is opened, since either path leads to the input
    // itself.
    EXPECT_EQ(read_file(path), original);

    testing::internal::CaptureStderr();
    const std::string out = dir.file("o.sph");
    EXPECT_EQ(convert_file(dir.file("none").c_str(), out.c_str(), "", "conv"), 100);
    EXPECT_EQ(convert_file(path.c_str(), out.c_str(), "SE-BOGUS", "conv"), 100);
    const std::string err2 = testing::internal::GetCapturedStderr();
    EXPECT_NE(err2.find("conv: Unable to open file '" + dir.file("none") + "' to update\n"),
              std::string::npos)
        << err2;
    EXPECT_NE(err2.find("conv: Unable to set data mode to 'SE-BOGUS'\n"), std::string::npos) << err2;
    // Neither failure may leave an output file behind, whether the input is missing or the data
    // mode is unknown.
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
