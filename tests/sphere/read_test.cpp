// The read path over hand-built files: codings x data modes against values
// worked out from the coding rules, block sizes, checksum states, setup
// failures, positioning on files and pipes.
#include "sp_fixtures.h"

#include "support/fuzz_seeds.h"
#include "support/tempdir.h"
#include "zuna/g711_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace spfix;

// Resolves the host case in expected(): a ModeSpec with user_sbf 0 wants 2-byte samples in this
// machine's own order, which is little-endian exactly when this is true.
const bool host_le = get_natural_sbf(2) == SP_sbf_01;

// The switches below handle pculaw in their default branch, so a new enumerator would be treated
// as pculaw until it gets a case of its own.
enum class Coding { pcm2, ulaw, alaw, pculaw };

const char *coding_text(Coding c)
{
    switch (c) {
    case Coding::pcm2: return "pcm";
    case Coding::ulaw: return "ulaw";
    case Coding::alaw: return "alaw";
    default: return "pculaw";
    }
}

// The values of a file: 16-bit numbers for pcm2, byte codes otherwise.
struct FileSpec {
    Coding coding = Coding::pcm2;
    bool big_endian = false; // pcm2 only
    // Sizes of values should be a multiple of this: frame counts come from an integer division,
    // which drops a partial last frame.
    int channels = 2;
    std::vector<int> values; // frames * channels, interleaved
    bool with_checksum = true;
    // Added to the true checksum when the header is written, so any nonzero value gives a header
    // that disagrees with the data.
    int checksum_delta = 0;
    int count_delta = 0; // header count minus frames present
};

// A linear congruential sequence with a fixed seed, so each run gets the same values and a failure
// can be repeated. The arithmetic is on uint32_t, where overflow wraps by definition.
std::vector<int> test_values(Coding c, int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    uint32_t x = 12345;
    for (int i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes the upper bits, since the low bits of such a generator have short periods. For
        // pcm2, bits 12 to 27 become a signed 16-bit number; for the others, bits 16 to 23 become
        // a code from 0 to 255.
        v[i] = c == Coding::pcm2 ? static_cast<int16_t>(x >> 12) : static_cast<int>((x >> 16) & 0xFF);
    }
    return v;
}

// Byte order is applied here and nowhere else on the file side; values themselves stay plain
// numbers, so file_checksum() and expected() need not know how they were stored.
std::string data_bytes(const FileSpec &f)
{
    if (f.coding == Coding::pcm2)
        return f.big_endian ? be16(f.values) : le16(f.values);
    std::string s;
    for (int v : f.values)
        s += static_cast<char>(v);
    return s;
}

// Sums sample values, not stored bytes, so a big-endian and a little-endian pcm2 file with the
// same values have the same checksum. Byte codings add up as unsigned codes modulo 65536: codes
// 255 and 2 give 257, not 1.
int file_checksum(const FileSpec &f)
{
    if (f.coding == Coding::pcm2)
        return sum16(f.values);
    unsigned s = 0;
    for (int v : f.values)
        s += static_cast<unsigned>(v) & 0xFF;
    return static_cast<int>(s & 0xFFFF);
}

std::string file_image(const FileSpec &f)
{
    // Empty values give 0 frames and a header with a zero count, which DataAlloc relies on.
    const int frames = static_cast<int>(f.values.size()) / f.channels;
    const int n = f.coding == Coding::pcm2 ? 2 : 1;
    // String fields carry their length in the type, so the coding's length is computed: "ulaw"
    // becomes "-s4 ulaw" and "pculaw" becomes "-s6 pculaw".
    std::vector<std::string> lines = {
        "sample_count -i " + std::to_string(frames + f.count_delta),
        "channel_count -i " + std::to_string(f.channels),
        "sample_n_bytes -i " + std::to_string(n),
        "sample_rate -i 8000",
        std::string("sample_coding -s") + std::to_string(std::strlen(coding_text(f.coding))) + " " +
            coding_text(f.coding),
    };
    if (f.coding == Coding::pcm2)
        lines.push_back(std::string("sample_byte_format -s2 ") + (f.big_endian ? "10" : "01"));
    // The mask keeps the altered checksum within 16 bits, so a delta that passes 65535 wraps to 0
    // and on.
    if (f.with_checksum)
        lines.push_back("sample_checksum -i " +
                        std::to_string((file_checksum(f) + f.checksum_delta) & 0xFFFF));
    return header_image(lines) + data_bytes(f);
}

// ---- the caller's form, worked out from the coding rules ----

struct ModeSpec {
    // The text given to sp_set_data_mode. expected() does not parse it, so the fields below have
    // to be kept in step with it by hand.
    const char *mode;
    Coding user;             // the caller's coding
    int user_sbf;            // 0 host, 1 "01", 2 "10" (pcm2 only)
    // One inner list per output channel, holding 1-based source channels; several sources are
    // summed. "CH-2,1+2" is {{2}, {1, 2}}.
    std::vector<std::vector<int>> outputs; // empty: every channel as it is
    bool array = false;
};

// The decoding half of convert(). pculaw is mu-law with the bits of each byte reversed, so the
// reversal is undone before decoding.
int to_linear(Coding c, int v)
{
    switch (c) {
    case Coding::pcm2: return v;
    case Coding::ulaw: return g711::g711_mu_decode(v);
    case Coding::alaw: return g711::g711_a_decode(v);
    default: return g711::g711_mu_decode(g711::reverse8(v));
    }
}

// The inverse order of to_linear(): pculaw encodes first and reverses the bits last. The A-law
// encoder takes a 13-bit value, so the 16-bit sample loses its three low bits: 800 goes in as 100.
int from_linear(Coding c, int v)
{
    switch (c) {
    case Coding::pcm2: return v;
    case Coding::ulaw: return g711::g711_mu_encode(v);
    case Coding::alaw: return g711::g711_a_encode13(v >> 3);
    default: return g711::reverse8(g711::g711_mu_encode(v));
    }
}

// Equal codings bypass the linear form, because decoding and encoding again need not return the
// same code: mu-law 0x7F and 0xFF both decode to 0, and only one of them can come back.
int convert(Coding from, Coding to, int v)
{
    return from == to ? v : from_linear(to, to_linear(from, v));
}

// Expected caller bytes: interleaved, or one string per output.
std::vector<std::string> expected(const FileSpec &f, const ModeSpec &m)
{
    const int frames = static_cast<int>(f.values.size()) / f.channels;
    std::vector<std::vector<int>> outs = m.outputs;
    // With no outputs given, builds the identity list: two channels become {{1}, {2}}.
    if (outs.empty())
        for (int c = 1; c <= f.channels; c++)
            outs.push_back({c});
    const bool le = m.user_sbf == 1 || (m.user_sbf == 0 && host_le);
    // Appends one caller sample: a single byte for the byte codings, two bytes in the chosen order
    // for pcm2.
    auto put = [&](std::string &s, int v) {
        if (m.user != Coding::pcm2) {
            s += static_cast<char>(v);
        } else if (le) {
            s += le16({v});
        } else {
            s += be16({v});
        }
    };
    // In array form each output has its own string; otherwise all outputs share string 0 and the
    // loop order, frames outside and outputs inside, makes them interleaved.
    std::vector<std::string> result(m.array ? outs.size() : 1);
    for (int i = 0; i < frames; i++) {
        for (size_t o = 0; o < outs.size(); o++) {
            int v;
            if (outs[o].size() == 1) {
                v = convert(f.coding, m.user, f.values[i * f.channels + outs[o][0] - 1]);
            } else {
                // Each source is converted to the caller's coding first and only then made linear
                // and added, so the loss from a lossy coding enters the sum once per source.
                // Adding the file's linear values and encoding once could give different bytes.
                long sum = 0;
                for (int src : outs[o])
                    sum += to_linear(m.user, convert(f.coding, m.user, f.values[i * f.channels + src - 1]));
                // Clips before encoding: 30000 + 10000 = 40000 becomes 32767.
                v = from_linear(m.user, static_cast<int>(std::clamp<long>(sum, -32768, 32767)));
            }
            put(result[m.array ? o : 0], v);
        }
    }
    return result;
}

// Fixture that writes a FileSpec to a temporary file, opens it through the library and collects
// what the caller would receive, for comparison with expected().
class Read : public testing::Test {
protected:
    // The flag is global and changes how a short file is treated, so it is put back even when a
    // test leaves it set.
    void TearDown() override { called_by_mirel = 0; }
    // Each call writes a new numbered file, so a test can change its FileSpec and open again
    // without touching an earlier file. The result is not checked here, and the caller releases it
    // with free_sphere_t.
    SP_FILE *open(const FileSpec &f, const char *mode = "r")
    {
        std::string p = dir.file("f" + std::to_string(files++) + ".sph");
        write_file(p, file_image(f));
        return sp_open(p.c_str(), mode);
    }
    // Reads everything in pieces of chunk samples; the caller's bytes.
    static std::vector<std::string> read_all(SP_FILE *sp, int chunk, int *last_code = nullptr)
    {
        // Sample size, channel count and layout are taken from the status before the first read,
        // so a test has to set the data mode before calling read_all().
        const SP_STATUS *s = sp->read_spifr->status;
        const int nb = s->user_sample_n_bytes, ch = s->user_channel_count;
        const bool array = s->user_data_fmt == SP_df_array;
        std::vector<std::string> out(array ? ch : 1);
        void *buf = sp_data_alloc(sp, chunk);
        for (;;) {
            // The count is in samples per channel, not values: the interleaved branch multiplies
            // it by the channel count as well as by the sample size to get bytes.
            int got = sp_mc_read_data(buf, chunk, sp);
            if (got <= 0)
                break;
            if (array) {
                // In array form the buffer is a table of pointers, one per channel, and each holds
                // that channel's samples without gaps.
                for (int c = 0; c < ch; c++)
                    out[c].append(static_cast<char **>(buf)[c], static_cast<size_t>(got) * nb);
            } else {
                out[0].append(static_cast<char *>(buf), static_cast<size_t>(got) * nb * ch);
            }
        }
        // Fetched before sp_data_free, so that the code belongs to the read that ended the loop.
        // It tells a normal end (0) from a failure, since both stop the loop with no samples.
        if (last_code)
            *last_code = sp_get_return_status();
        sp_data_free(sp, buf);
        return out;
    }
    TempDir dir;
    int files = 0;
};

// Five files (pcm2 in both byte orders, ulaw, alaw, pculaw) go through nine modes each, and the
// two pcm2 files through four more that encode.
TEST_F(Read, CodingsTimesModes)
{
    const int frames = 700;
    std::vector<FileSpec> specs;
    for (Coding c : {Coding::pcm2, Coding::ulaw, Coding::alaw, Coding::pculaw}) {
        FileSpec f;
        f.coding = c;
        f.values = test_values(c, frames * 2);
        specs.push_back(f);
        // The vector holds copies, so the same object can be flipped to big-endian and added a
        // second time with identical values.
        if (c == Coding::pcm2) {
            f.big_endian = true;
            specs.push_back(f);
        }
    }
    for (const FileSpec &f : specs) {
        const Coding native = f.coding;
        std::vector<ModeSpec> modes = {
            {"", native, 0, {}},
            {"SE-PCM-2", Coding::pcm2, 0, {}},
            {"SE-PCM-2:SBF-01", Coding::pcm2, 1, {}},
            {"SE-PCM-2:SBF-10", Coding::pcm2, 2, {}},
            {"CH-2,1", native, 0, {{2}, {1}}},
            {"CH-1+2", native, 0, {{1, 2}}},
            {"CH-2:DF-ARRAY", native, 0, {{2}}, true},
            {"DF-ARRAY", native, 0, {}, true},
            {"SE-PCM-2:CH-1+2,1:DF-ARRAY", Coding::pcm2, 0, {{1, 2}, {1}}, true},
        };
        if (native == Coding::pcm2) {
            modes.push_back({"SE-ULAW", Coding::ulaw, 0, {}});
            modes.push_back({"SE-ALAW", Coding::alaw, 0, {}});
            modes.push_back({"SE-PCULAW:CH-2,1+2", Coding::pculaw, 0, {{2}, {1, 2}}});
            modes.push_back({"SE-ULAW:DF-ARRAY", Coding::ulaw, 0, {}, true});
        }
        for (const ModeSpec &m : modes) {
            SCOPED_TRACE(std::string(coding_text(f.coding)) + (f.big_endian ? "-10" : "") + " mode '" +
                         m.mode + "'");
            SP_FILE *sp = open(f);
            ASSERT_NE(sp, nullptr) << get_return_status_message();
            // Only the empty mode writes a seed, which gives one per file instead of one per mode.
            if (std::string(m.mode).empty()) {
                std::string seed = file_image(f);
                write_fuzz_seed("sphere_file", std::string(coding_text(f.coding)) + (f.big_endian ? "10" : ""),
                                seed.data(), seed.size());
            }
            ASSERT_EQ(sp_set_data_mode(sp, m.mode), 0) << get_return_status_message();
            // Starts at -1 so that the check for 0 cannot pass unless read_all() stored a code.
            int code = -1;
            std::vector<std::string> got = read_all(sp, 4096, &code);
            EXPECT_EQ(code, 0) << get_return_status_message();
            // Comparing inside EXPECT_TRUE reports a mismatch without printing kilobytes of binary
            // data.
            EXPECT_TRUE(got == expected(f, m));
            // samples_read counts frames: 700 here, though the file holds 1400 values.
            EXPECT_EQ(sp->read_spifr->waveform->samples_read, frames);
            free_sphere_t(sp);
        }
    }
}

// The chunk sizes run from a single sample, through both sides of 1024, to exactly the 3000 frames
// of the file and beyond them. The result for chunk 1 is the reference for the others.
TEST_F(Read, ChunkSizesGiveTheSameBytes)
{
    FileSpec f;
    f.values = test_values(Coding::pcm2, 3000 * 2);
    f.big_endian = true;
    for (const char *mode : {"", "SE-ULAW", "CH-2"}) {
        std::vector<std::string> first;
        for (int chunk : {1, 1023, 1024, 1025, 3000, 5000}) {
            SP_FILE *sp = open(f);
            ASSERT_EQ(sp_set_data_mode(sp, mode), 0);
            int code = -1;
            auto got = read_all(sp, chunk, &code);
            EXPECT_EQ(code, 0) << mode << " " << chunk << ": " << get_return_status_message();
            if (first.empty())
                first = got;
            EXPECT_TRUE(got == first) << mode << " " << chunk;
            free_sphere_t(sp);
        }
        // Bytes per frame: the empty mode has 2 channels of 2 bytes (4), SE-ULAW 2 channels of 1
        // byte, and CH-2 one channel of 2 bytes (2 each).
        EXPECT_EQ(first[0].size(), 3000u * (std::string(mode) == "" ? 4 : 2));
    }
}

TEST_F(Read, ChecksumStates)
{
    FileSpec f;
    f.values = test_values(Coding::pcm2, 100);
    f.channels = 1;
    f.checksum_delta = 1;
    SP_FILE *sp = open(f);
    std::vector<short> buf(200);
    // 60 of 100 samples do not reach the header's count, so the wrong checksum is not noticed yet.
    // The next call would take the last 40 and has to return 0 instead of them.
    EXPECT_EQ(sp_mc_read_data(buf.data(), 60, sp), 60);
    EXPECT_EQ(sp_mc_read_data(buf.data(), 60, sp), 0); // reaches the count: refused
    EXPECT_EQ(sp_get_return_status(), 1000);
    EXPECT_EQ(std::string(get_return_status_message()),
              "read_data_in failed, Checksum Test Failed Computed " +
                  std::to_string(file_checksum(f)) + " != Expected " +
                  std::to_string(file_checksum(f) + 1));
    // Asking for the error also resets the return status, as the next line checks, but the handle
    // stays failed: the later read is refused with 1001.
    EXPECT_EQ(sp_error(sp), 100);
    EXPECT_EQ(sp_get_return_status(), 0);
    EXPECT_EQ(sp_get_return_type(), 3);
    EXPECT_EQ(sp_mc_read_data(buf.data(), 60, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 1001);
    free_sphere_t(sp);

    // "rv": found before any sample is delivered.
    sp = open(f, "rv");
    EXPECT_EQ(sp_mc_read_data(buf.data(), 1, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 1001);
    EXPECT_EQ(std::string(get_return_status_message()),
              "pre_verify_checksum failed, Pre-Read Short Checksum Test Failed");
    free_sphere_t(sp);
    f.checksum_delta = 0;
    sp = open(f, "rv");
    // With a correct checksum the early pass leaves the data readable from the start: all 100
    // samples arrive, though 200 were asked for.
    EXPECT_EQ(sp_mc_read_data(buf.data(), 200, sp), 100);
    free_sphere_t(sp);
    // A byte coding takes the other checksum routine, which shows in the message: Char instead of
    // Short.
    FileSpec u;
    u.coding = Coding::ulaw;
    u.channels = 1;
    u.values = test_values(Coding::ulaw, 50);
    u.checksum_delta = 7;
    sp = open(u, "rv");
    EXPECT_EQ(sp_mc_read_data(buf.data(), 1, sp), 0);
    EXPECT_EQ(std::string(get_return_status_message()),
              "pre_verify_checksum failed, Pre-Read Char Checksum Test Failed");
    free_sphere_t(sp);

    // No checksum in the header: nothing is tested.
    f.with_checksum = false;
    f.checksum_delta = 0;
    sp = open(f);
    EXPECT_EQ(sp_mc_read_data(buf.data(), 200, sp), 100);
    EXPECT_EQ(sp_mc_read_data(buf.data(), 200, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 0);
    free_sphere_t(sp);
}

TEST_F(Read, PrematureEndAndTrailingBytes)
{
    FileSpec f;
    f.channels = 1;
    f.values = test_values(Coding::pcm2, 100);
    f.with_checksum = false;
    // The header promises 105 samples while 100 are present.
    f.count_delta = 5;
    std::vector<short> buf(200);
    SP_FILE *sp = open(f);
    // The shortage makes the whole call return 0; the 100 samples that were there are not reported
    // to the caller.
    EXPECT_EQ(sp_mc_read_data(buf.data(), 200, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 500);
    EXPECT_STREQ(get_return_status_message(), "read_data_in failed, Premature End-of-File 100 read != 105");
    EXPECT_EQ(sp_error(sp), 101);
    free_sphere_t(sp);
    // With this flag set, the same short file yields its 100 samples instead of an error.
    called_by_mirel = 1;
    sp = open(f);
    EXPECT_EQ(sp_mc_read_data(buf.data(), 200, sp), 100);
    free_sphere_t(sp);
    called_by_mirel = 0;

    // Bytes after the counted samples are not samples.
    f.count_delta = -10;
    sp = open(f);
    // The header now says 90, so the read stops there although 10 more samples follow in the file.
    EXPECT_EQ(sp_mc_read_data(buf.data(), 200, sp), 90);
    EXPECT_EQ(sp_mc_read_data(buf.data(), 200, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 0);
    free_sphere_t(sp);
}

TEST_F(Read, SumsAreClipped)
{
    FileSpec f;
    // Three frames of two channels, with sums of 40000, -40000 and 300: one clipped at each end
    // and one left alone.
    f.values = {30000, 10000, -30000, -10000, 100, 200};
    SP_FILE *sp = open(f);
    ASSERT_EQ(sp_set_data_mode(sp, "CH-1+2"), 0);
    short out[3];
    ASSERT_EQ(sp_mc_read_data(out, 3, sp), 3);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], 300);
    free_sphere_t(sp);

    // Far more sources than channels: the sum must not wrap before the clip.
    std::string many = "CH-1";
    // Gives 80001 sources. 30000 * 80001 is 2400030000, above the 32-bit maximum of 2147483647, so
    // a 32-bit sum would wrap negative and clip to the wrong end.
    for (int i = 0; i < 80000; i++)
        many += "+1";
    sp = open(f);
    ASSERT_EQ(sp_set_data_mode(sp, many.c_str()), 0);
    ASSERT_EQ(sp_mc_read_data(out, 2, sp), 2);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    free_sphere_t(sp);
}

TEST_F(Read, RefusalsAndSetupFailures)
{
    FileSpec f;
    f.values = test_values(Coding::pcm2, 20);
    short buf[40];
    SP_FILE *sp = open(f);
    // Refused arguments are told apart by code: 100 for a missing buffer, 101 for a missing
    // handle.
    EXPECT_EQ(sp_mc_read_data(nullptr, 1, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 100);
    EXPECT_EQ(sp_mc_read_data(buf, 1, nullptr), 0);
    EXPECT_EQ(sp_get_return_status(), 101);
    // Accepted by the data mode, but no conversion links the two.
    ASSERT_EQ(sp_set_data_mode(sp, "SE-RAW"), 0);
    EXPECT_EQ(sp_mc_read_data(buf, 1, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 400);
    // The data mode is fixed now, and a read after the failed setup is refused.
    EXPECT_EQ(sp_set_data_mode(sp, ""), 1000);
    EXPECT_EQ(sp_mc_read_data(buf, 1, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 111);
    // Seeking is refused after the failed setup as well, so the handle is of use only for being
    // freed.
    EXPECT_EQ(sp_seek(sp, 1, 0), 1);
    free_sphere_t(sp);

    SP_FILE *w = sp_open(dir.file("w.sph").c_str(), "w");
    EXPECT_EQ(sp_mc_read_data(buf, 1, w), 0);
    EXPECT_EQ(sp_get_return_status(), 104);
    // A size of -1 means the whole file, which a handle opened for writing cannot supply.
    EXPECT_EQ(sp_data_alloc(w, -1), nullptr);
    EXPECT_EQ(sp_get_return_status(), 103);
    free_sphere_t(w);

    // A compressed file kept compressed by the data mode cannot be read.
    std::string p = dir.file("c.sph");
    auto lines = std::vector<std::string>{"sample_count -i 4", "channel_count -i 1", "sample_n_bytes -i 2",
                                          "sample_rate -i 8000",
                                          "sample_coding -s26 pcm,embedded-shorten-v2.00"};
    // The data is not valid shorten, which does not matter because the read is refused before any
    // decoding result is expected.
    write_file(p, header_image(lines) + "junk");
    sp = sp_open(p.c_str(), "r");
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp_set_data_mode(sp, "SE-SHORTEN"), 1);
    EXPECT_EQ(sp_mc_read_data(buf, 1, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 110);
    free_sphere_t(sp);
}

TEST_F(Read, DataAlloc)
{
    FileSpec f;
    f.channels = 3;
    f.values = test_values(Coding::pcm2, 30);
    SP_FILE *sp = open(f);
    EXPECT_EQ(sp_data_alloc(sp, 0), nullptr);
    EXPECT_EQ(sp_get_return_status(), 100);
    EXPECT_EQ(sp_data_alloc(sp, -2), nullptr);
    EXPECT_EQ(sp_get_return_status(), 101);
    EXPECT_EQ(sp_data_alloc(nullptr, 1), nullptr);
    EXPECT_EQ(sp_get_return_status(), 102);
    ASSERT_EQ(sp_set_data_mode(sp, "DF-ARRAY"), 0);
    auto **arrays = static_cast<short **>(sp_data_alloc(sp, -1)); // the whole file
    ASSERT_NE(arrays, nullptr);
    ASSERT_EQ(sp_mc_read_data(arrays, 10, sp), 10);
    // Undoes the interleaving: with three channels, arrays[2][4] must equal values[4 * 3 + 2],
    // which is values[14].
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(arrays[c][i], f.values[i * 3 + c]);
    EXPECT_EQ(sp_data_free(sp, arrays), 0);
    // Freeing null returns 0 like a success, yet leaves status 100 behind.
    EXPECT_EQ(sp_data_free(sp, nullptr), 0);
    EXPECT_EQ(sp_get_return_status(), 100);
    free_sphere_t(sp);

    // An empty file's whole count is a buffer all the same, in both layouts.
    f.values.clear();
    for (const char *mode : {"", "DF-ARRAY"}) {
        sp = open(f);
        ASSERT_EQ(sp_set_data_mode(sp, mode), 0);
        void *buf = sp_data_alloc(sp, -1);
        ASSERT_NE(buf, nullptr) << mode << ": " << get_return_status_message();
        // Reading an empty file is a normal end: no samples and status 0.
        EXPECT_EQ(sp_mc_read_data(buf, 1, sp), 0);
        EXPECT_EQ(sp_get_return_status(), 0);
        sp_data_free(sp, buf);
        free_sphere_t(sp);
    }
}

// ---- positioning ----

TEST_F(Read, SeekTableOnAFile)
{
    FileSpec f;
    f.values = test_values(Coding::pcm2, 1000 * 2);
    struct Case {
        int32_t offset;
        int origin;
        int result;
        int code;
        int position; // -1: unchanged
    };
    // Origins are 0 for the start, 1 for the current position and 2 for the end. Targets outside
    // the file are not all treated alike: 5000 from the start stops at 1000 and -5000 from the
    // current position stops at 0, while 5 past the end and -1 from the start are refused.
    const Case cases[] = {
        {100, 0, 0, 0, 100},  {-10, 2, 0, 0, 990},   {5, 2, 1, 112, -1},   {0, 3, 1, 113, -1},
        {-1, 0, 1, 111, -1},  {5000, 0, 0, 0, 1000}, {-5000, 1, 0, 0, 0},  {0, 2, 0, 0, 1000},
    };
    for (const auto &c : cases) {
        SP_FILE *sp = open(f);
        short buf[2];
        ASSERT_EQ(sp_mc_read_data(buf, 1, sp), 1);
        EXPECT_EQ(sp_seek(sp, c.offset, c.origin), c.result) << c.offset << " " << c.origin;
        EXPECT_EQ(sp_get_return_status(), c.code);
        int pos = c.position < 0 ? 1 : c.position;
        EXPECT_EQ(sp_tell(sp), pos);
        int got = sp_mc_read_data(buf, 1, sp);
        // Positions count frames, so frame 990 starts at values[1980]. At position 1000 nothing is
        // left and the read must return 0.
        if (pos < 1000) {
            ASSERT_EQ(got, 1);
            EXPECT_EQ(buf[0], f.values[pos * 2]);
            EXPECT_EQ(buf[1], f.values[pos * 2 + 1]);
        } else {
            EXPECT_EQ(got, 0);
        }
        free_sphere_t(sp);
    }
}

TEST_F(Read, SeekBeforeTheFirstReadAndTheByteOffset)
{
    FileSpec f;
    f.values = test_values(Coding::pcm2, 1000 * 2);
    SP_FILE *sp = open(f);
    ASSERT_EQ(sp_seek(sp, 100, 0), 0);
    // A 1024-byte header plus 100 frames of 2 channels and 2 bytes each: the stream must stand at
    // byte 1424.
    EXPECT_EQ(std::ftell(sp->read_spifr->waveform->sp_fob->fp), 1024 + 100 * 4);
    // The skipped frames were never summed, so a test at the end of the data would fail; the seek
    // turns it off.
    EXPECT_EQ(sp->read_spifr->status->ignore_checksum, 1);
    std::vector<short> buf(2000);
    EXPECT_EQ(sp_mc_read_data(buf.data(), 1000, sp), 900); // no checksum test now
    EXPECT_EQ(sp_get_return_status(), 0);
    free_sphere_t(sp);
}

TEST_F(Read, RewindReadsTheSameAgain)
{
    FileSpec f;
    f.values = test_values(Coding::pcm2, 500 * 2);
    SP_FILE *sp = open(f);
    EXPECT_EQ(sp_rewind(sp), 0); // nothing read yet
    int code;
    auto first = read_all(sp, 128, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sp_tell(sp), 500);
    // Rewinding has to reset the position, the end state and the running checksum, and to unlock
    // the data mode; the steps below check each of these.
    ASSERT_EQ(sp_rewind(sp), 0);
    EXPECT_EQ(sp_tell(sp), 0);
    EXPECT_EQ(sp_eof(sp), 0);
    // The data mode may change again before the next read.
    ASSERT_EQ(sp_set_data_mode(sp, "SBF-10"), 0);
    auto second = read_all(sp, 500, &code);
    EXPECT_EQ(code, 0) << get_return_status_message(); // checksum test passes again
    ModeSpec be{"SBF-10", Coding::pcm2, 2, {}};
    EXPECT_TRUE(second == expected(f, be));
    free_sphere_t(sp);
    // Null and write handles get their own codes, or harmless values such as position 0 for the
    // write handle and -1 for null.
    EXPECT_EQ(sp_rewind(nullptr), 101);
    SP_FILE *w = sp_open(dir.file("w.sph").c_str(), "w");
    EXPECT_EQ(sp_rewind(w), 102);
    EXPECT_EQ(sp_eof(w), 0);
    EXPECT_EQ(sp_get_return_status(), 101);
    EXPECT_EQ(sp_tell(w), 0);
    free_sphere_t(w);
    EXPECT_EQ(sp_tell(nullptr), -1);
    EXPECT_EQ(sp_error(nullptr), 200);
    EXPECT_EQ(sp_eof(nullptr), 0);
}

TEST_F(Read, SeekTableOnAPipe)
{
    FileSpec f;
    f.values = test_values(Coding::pcm2, 5000 * 2);
    f.with_checksum = true;
    // The assertions inside the lambda leave only the lambda when they fail, not the test, so the
    // second pipe case still runs.
    with_stdin(file_image(f), [&] {
        SP_FILE *sp = sp_open("-", "r");
        ASSERT_NE(sp, nullptr);
        short buf[2];
        // A pipe cannot go back, so rewinding is refused even before anything has been read.
        EXPECT_EQ(sp_rewind(sp), 103);
        ASSERT_EQ(sp_seek(sp, 3000, 0), 0); // reads and discards
        EXPECT_EQ(sp_tell(sp), 3000);
        ASSERT_EQ(sp_mc_read_data(buf, 1, sp), 1);
        EXPECT_EQ(buf[0], f.values[6000]);
        // Position 10 lies behind the current 3001. Forward seeks work because they read and drop
        // samples.
        EXPECT_EQ(sp_seek(sp, 10, 0), 1);
        EXPECT_EQ(sp_get_return_status(), 110);
        // One before the end is position 4999, which leaves a single frame for the request of 5
        // below.
        ASSERT_EQ(sp_seek(sp, -1, 2), 0);
        std::vector<short> rest(10);
        EXPECT_EQ(sp_mc_read_data(rest.data(), 5, sp), 1); // checksum still covers it all
        EXPECT_EQ(sp_get_return_status(), 0);
        free_sphere_t(sp);
    });
    f.with_checksum = false;
    // The header claims 5010 frames and the pipe delivers 5000, so a seek to the counted end runs
    // out of data on the way.
    f.count_delta = 10;
    with_stdin(file_image(f), [&] {
        SP_FILE *sp = sp_open("-", "r");
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(sp_seek(sp, 0, 2), 1); // past the end of the data
        EXPECT_EQ(sp_get_return_status(), 112);
        free_sphere_t(sp);
    });
}

TEST_F(Read, EofAndErrorStates)
{
    FileSpec f;
    f.channels = 1;
    f.values = test_values(Coding::pcm2, 10);
    SP_FILE *sp = open(f);
    EXPECT_EQ(sp_eof(sp), 0); // the stream, before the first read
    short buf[20];
    // Asks for exactly the ten samples present, so the call is filled completely and meets no
    // shortage.
    EXPECT_EQ(sp_mc_read_data(buf, 10, sp), 10);
    // A file stream reports the end only once a read has met it.
    EXPECT_EQ(sp_eof(sp), 0);
    EXPECT_EQ(sp_error(sp), 0);
    EXPECT_STREQ(get_return_status_message(), "There was no file error");
    free_sphere_t(sp);
}

} // namespace
