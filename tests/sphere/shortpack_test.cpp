// shortpack: chunk coding worked out by hand, chunk choices, whole-waveform
// and streaming decoding, checksums and the header helpers.
#include "sphere/codecs/shortpack.h"
#include "sphere/codecs/shortpack_internal.h"

#include "codec_fob.h"
#include "support/fuzz_seeds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace sphere::shortpack;

// Ties sp_create_header to sp_close_header, so a header built by a test is released at scope end,
// even when a failed ASSERT leaves the test early.
struct HeaderDeleter {
    void operator()(SP_HEADER *h) const { sp_close_header(h); }
};
using HeaderPtr = std::unique_ptr<SP_HEADER, HeaderDeleter>;

// Without a checksum argument the sample_checksum field stays absent, and the decoder then prints
// its "can't read checksum" notice. A test that expects empty standard output must therefore pass
// a matching sum.
HeaderPtr header_with(int32_t count, const int32_t *checksum = nullptr)
{
    HeaderPtr h(sp_create_header());
    sp_add_field(h.get(), "sample_count", T_INTEGER, &count);
    if (checksum)
        sp_add_field(h.get(), "sample_checksum", T_INTEGER, checksum);
    return h;
}

std::string encode(const std::vector<short> &samples)
{
    FobPtr out = empty_fob();
    // The writer returns the number of samples taken, not of bytes written. EXPECT is needed here
    // because a failing ASSERT returns void, which a function with a result can't do.
    EXPECT_EQ(write_shortpacked_data(samples.data(), static_cast<int>(samples.size()), out.get()),
              static_cast<int>(samples.size()));
    return fob_bytes(out.get());
}

// Copies the samples as they lie in memory, in the byte order of the machine running the test. The
// decoder's output is compared with this form.
std::string host_bytes(const std::vector<short> &samples)
{
    return std::string(reinterpret_cast<const char *>(samples.data()), 2 * samples.size());
}

struct Uncompressed {
    int result = 0;
    int status = 0; // of a caught codec exit
    std::string out, stdout_text, stderr_text;
};

// Decodes stream with both console streams captured. If the codec takes its error exit, the
// assignment to result is never completed, so result stays 0 and status tells the failure; a test
// must look at the right one of the two. The header remains the caller's and can be used again.
Uncompressed uncompress(const std::string &stream, SP_HEADER *header)
{
    Uncompressed u;
    FobPtr in = fob_holding(stream);
    FobPtr out = empty_fob();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    u.status = exit_status([&] { u.result = shortpack_uncompress(in.get(), out.get(), header); });
    u.stderr_text = testing::internal::GetCapturedStderr();
    u.stdout_text = testing::internal::GetCapturedStdout();
    u.out = fob_bytes(out.get());
    return u;
}

// Narrowing to 16 signed bits turns sums from 32768 up into negative values: {3, -5, 1} sums to
// 65535 in compute_checksum and comes out here as -1.
int16_t checksum_of(const std::vector<short> &s)
{
    return static_cast<int16_t>(compute_checksum(s.data(), static_cast<int>(s.size())));
}

// ---------------------------------------------------------------------------

TEST(Shortpack, MagnitudeBits)
{
    // The width counts the bits of the absolute value without the sign, so 255 takes 8 and -256
    // takes 9. The value -32768 has no 15-bit magnitude and reports 0: it is coded as a set sign
    // bit over a zero magnitude, a pattern no other sample needs.
    const std::vector<std::pair<short, int>> cases = {
        {0, 0}, {1, 1}, {-1, 1}, {2, 2}, {3, 2}, {-5, 3}, {255, 8}, {-256, 9},
        {16384, 15}, {32767, 15}, {-32767, 15}, {-32768, 0}};
    for (const auto &[v, bits] : cases)
        EXPECT_EQ(find_bits_needed(v), bits) << v;
}

TEST(Shortpack, KnownChunks)
{
    struct Case {
        const char *name;
        std::vector<short> samples;
        std::string stream;
    };
    // A chunk is a count byte, a magnitude-width byte and then 16-bit words, high byte first, with
    // zero bits filling the last word. Three samples of width 3 use 3 * 4 = 12 bits, which leaves
    // four bits of padding in one word.
    const std::vector<Case> cases = {
        // Sign bits only: 0 then 1 -> 0100 0000 0000 0000.
        {"zero_and_min", {0, -32768}, bytes({2, 0, 0x40, 0x00})},
        // Four bits each: 0 011, 1 101, 0 001 -> 0x3D10.
        {"three_small", {3, -5, 1}, bytes({3, 3, 0x3D, 0x10})},
        {"one_zero", {0}, bytes({1, 0, 0x00, 0x00})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.samples), c.stream);
        int16_t sum = checksum_of(c.samples);
        // Brings the signed sum back to the 0 to 65535 range that compute_checksum uses: -1
        // becomes 65535, and the -32768 of zero_and_min becomes 32768.
        int32_t sum32 = sum < 0 ? sum + 65536 : sum;
        HeaderPtr h = header_with(static_cast<int32_t>(c.samples.size()), &sum32);
        Uncompressed u = uncompress(c.stream, h.get());
        EXPECT_EQ(u.result, 0);
        EXPECT_EQ(u.out, host_bytes(c.samples));
        EXPECT_EQ(u.stdout_text, "");
        // The seed puts the sample count, as three bytes with the high one first, before the
        // stream. The first two can be constant zeros because these cases hold fewer than 256
        // samples.
        write_fuzz_seed("shortpack_uncompress", c.name,
                        (bytes({0, 0, static_cast<int>(c.samples.size())}) + c.stream).data(),
                        3 + c.stream.size());
    }
}

// Chunk lengths and widths of an encoded stream, read from its headers.
std::vector<std::pair<int, int>> chunks_of(const std::string &s)
{
    std::vector<std::pair<int, int>> out;
    size_t at = 0;
    while (at + 2 <= s.size()) {
        // The casts matter: where char is signed, a count of 255 would otherwise be read as -1 and
        // the walk would lose its place.
        const int count = static_cast<unsigned char>(s[at]), bits = static_cast<unsigned char>(s[at + 1]);
        out.emplace_back(count, bits);
        // Skips the two header bytes and the data, rounded up to whole words. Three samples of
        // width 3 give (12 + 15) / 16 = 1 word, so the step is 4 bytes.
        at += 2 + 2 * static_cast<size_t>((count * (bits + 1) + 15) / 16);
    }
    // A last chunk that is cut short, or a stray byte after it, leaves the position different from
    // the stream's size.
    EXPECT_EQ(at, s.size());
    return out;
}

TEST(Shortpack, ChunkChoices)
{
    using Chunks = std::vector<std::pair<int, int>>;
    // At most 255 samples a chunk.
    EXPECT_EQ(chunks_of(encode(std::vector<short>(256, 3))), (Chunks{{255, 2}, {1, 2}}));
    // 255 samples of 15-bit magnitudes: 255 words after the two header bytes.
    std::string big = encode(std::vector<short>(255, -20000));
    EXPECT_EQ(big.size(), 2u + 2 * 255);
    EXPECT_EQ(chunks_of(big), (Chunks{{255, 15}}));
    // 20 samples of 12 bits, then 2-bit ones: two look-ahead samples already
    // save 20 bits, and no later cut does better.
    std::vector<short> s(20, 4095);
    s.insert(s.end(), 30, 2);
    // Kept as one chunk, the 50 samples would take 50 * 13 = 650 bits, or 41 words. Split, they
    // take 17 and 6 words plus two header words, 25 in total.
    EXPECT_EQ(chunks_of(encode(s)), (Chunks{{20, 12}, {30, 2}}));
    // A wider sample that costs more than a new chunk header starts one.
    std::vector<short> t(40, 1);
    t.push_back(30000);
    // Widening the first chunk to 15 bits would cost 41 words for 41 samples. Cutting costs 5
    // words for the ones, 1 for the wide sample and 2 for the headers.
    EXPECT_EQ(chunks_of(encode(t)), (Chunks{{40, 1}, {1, 15}}));
    // A short dip is not worth a new chunk.
    std::vector<short> d(10, 1000);
    d.insert(d.begin() + 5, 1);
    // One chunk takes 11 * 11 = 121 bits, so 8 words and a header. Cutting around the dip gives
    // three chunks of 5, 2 and 5 words, headers included, which is 12 against 9.
    EXPECT_EQ(chunks_of(encode(d)), (Chunks{{11, 10}}));
}

TEST(Shortpack, CuttingRules)
{
    // words(width * n) + 1 < words(need * n)
    EXPECT_FALSE(better_to_chop_here_vs_using_more_bits(3, 2, 16)); // 2 + 1 < 3 fails
    // The arguments are need, width and n in the terms of the formula above. With n at 16, each
    // bit of width costs exactly one word, and the 1 stands for the new chunk's header.
    EXPECT_TRUE(better_to_chop_here_vs_using_more_bits(4, 2, 16));  // 2 + 1 < 4
    // A single sample fills one word at either width, so a cut can't pay for its header: 1 + 1 < 1
    // fails.
    EXPECT_FALSE(better_to_chop_here_vs_using_more_bits(15, 1, 1));
}

TEST(Shortpack, RoundTripsOverManyInputs)
{
    // The fixed seed gives the same inputs on each run, so the input number in a failure message
    // is enough to find the case again.
    std::mt19937 rng(99);
    for (int k = 0; k < 1500; k++) {
        std::vector<short> s(rng() % 2000);
        const int shape = k % 4;
        const int width = 1 + static_cast<int>(rng() % 16);
        for (size_t i = 0; i < s.size(); i++) {
            // Shape 0 covers the full range. Shape 1 stays within one signed width, such as -4 to
            // 3 for width 3. Shape 2 switches between wide and small values after every 37 samples
            // to force cuts, and the last mixes -32768 with 0 to 2, so the zero-magnitude code
            // appears inside narrow chunks.
            switch (shape) {
            case 0: s[i] = static_cast<short>(rng()); break;
            case 1: s[i] = static_cast<short>(static_cast<int>(rng() % (1u << width)) - (1 << (width - 1))); break;
            case 2: s[i] = static_cast<short>((i / 37) % 2 ? rng() % 8 : rng()); break;
            default: s[i] = static_cast<short>(rng() % 5 == 0 ? -32768 : rng() % 3); break;
            }
        }
        const std::string stream = encode(s);
        // The filler 77 makes samples the decoder failed to write show up in the comparison.
        // Lengths start at 0, so empty input is covered too.
        std::vector<short> back(s.size(), 77);
        FobPtr in = fob_holding(stream);
        ASSERT_EQ(read_shortpacked_data(back.data(), static_cast<int>(back.size()), in.get()),
                  static_cast<int>(s.size()));
        ASSERT_EQ(back, s) << "input " << k;
        if (k % 150 == 0) {
            // Lengths reach 1999 here, so the count has to be spread over the three prefix bytes:
            // 1999 is stored as 0, 7, 207.
            const int n = static_cast<int>(s.size());
            std::string seed = bytes({n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF}) + stream;
            write_fuzz_seed("shortpack_uncompress", "round_trip_" + std::to_string(k), seed.data(),
                            seed.size());
        }
    }
}

TEST(Shortpack, StreamingCodecsRoundTripInBothOrders)
{
    std::mt19937 rng(5);
    for (int k = 0; k < 200; k++) {
        // Odd rounds hold the low byte first. The loop below keeps the high byte of each sample in
        // 0 to 3 in either order, so values stay under 1024 and there is something to pack.
        const int low_first = k % 2;
        std::string raw(2 * (rng() % 3000), '\0');
        for (size_t i = 0; i < raw.size(); i++)
            raw[i] = static_cast<char>(i % 2 == static_cast<size_t>(low_first) ? rng() % 4 : rng());
        FobPtr in = fob_holding(raw);
        FobPtr packed = empty_fob();
        write_shortpack_reading_from_file(in.get(), packed.get(), low_first);
        // The packed fob was just written to its end, so it must go back to the start before the
        // decoder reads it.
        fob_rewind(packed.get());
        FobPtr out = empty_fob();
        read_shortpack_writing_to_file(packed.get(), out.get(), low_first);
        ASSERT_EQ(fob_bytes(out.get()), raw) << k;
    }
    // The stream itself is the same whatever order the raw side has.
    std::vector<short> v = {0x1234, -2, 300};
    std::string be = bytes({0x12, 0x34, 0xFF, 0xFE, 0x01, 0x2C});
    std::string le = bytes({0x34, 0x12, 0xFE, 0xFF, 0x2C, 0x01});
    for (int low_first = 0; low_first < 2; low_first++) {
        FobPtr in = fob_holding(low_first ? le : be);
        FobPtr packed = empty_fob();
        write_shortpack_reading_from_file(in.get(), packed.get(), low_first);
        // Comparing with encode also ties the streaming writer to the whole-waveform one: both
        // must choose the same chunks.
        EXPECT_EQ(fob_bytes(packed.get()), encode(v));
    }
}

TEST(Shortpack, ChecksumsAreSignedSumsModulo65536)
{
    const std::vector<short> a = {32767, 1};
    EXPECT_EQ(compute_checksum(a.data(), 2), 32768);
    const std::vector<short> b = {-1};
    EXPECT_EQ(compute_checksum(b.data(), 1), 65535);
    // The sum is -65531, and adding 65536 once gives 5.
    const std::vector<short> c = {-32768, -32768, 5};
    EXPECT_EQ(compute_checksum(c.data(), 3), 5);
    EXPECT_EQ(compute_checksum(nullptr, 0), 0);
}

TEST(Shortpack, ChecksumTestOnlyReports)
{
    const std::vector<short> s = {3, -5, 1};
    const std::string stream = bytes({3, 3, 0x3D, 0x10});
    int32_t wrong = 7;
    // The samples sum to -1, that is 65535, so 7 is a mismatch. The decoder prints both numbers
    // but still writes the samples and returns 0.
    HeaderPtr h = header_with(3, &wrong);
    Uncompressed u = uncompress(stream, h.get());
    EXPECT_EQ(u.result, 0);
    EXPECT_EQ(u.out, host_bytes(s));
    EXPECT_EQ(u.stdout_text, "read_wav_data: CHECKSUM ERROR: in header 7 computed 65535\n");

    HeaderPtr none = header_with(3);
    u = uncompress(stream, none.get());
    EXPECT_EQ(u.result, 0);
    EXPECT_EQ(u.stdout_text, "read_wav_data: HEY! can't read checksum in header!!\n");
}

TEST(Shortpack, MoreChunksThanSamplesAreTruncated)
{
    // The header promises two samples while the chunk holds three. The header's count wins: the
    // third is dropped with a message and the call still succeeds.
    HeaderPtr h = header_with(2);
    Uncompressed u = uncompress(bytes({3, 3, 0x3D, 0x10}), h.get());
    EXPECT_EQ(u.result, 0);
    EXPECT_EQ(u.out, host_bytes({3, -5}));
    EXPECT_EQ(u.stdout_text, "unpack_short_array_into_buffer:HEY! something seems wrong - ran out "
                             "of space in buffer!! (just truncating)\n"
                             "read_wav_data: HEY! can't read checksum in header!!\n");
}

TEST(Shortpack, BadStreamsEndInTheErrorExit)
{
    struct Case {
        const char *name;
        std::string stream;
        int32_t count;
        std::string message;
    };
    // The sixteen_bits case supplies both words that 17 bits would need, so it is the width check
    // that refuses it and not a short read. A lone count byte with no width byte after it counts
    // as the end of the stream.
    const std::vector<Case> cases = {
        {"words_cut_short", bytes({3, 3, 0x3D}), 3,
         "read_shortpack_chunk_from_file: HEY! something is seriously wrong!  maybe you\n"
         "       are trying to read a non-shortpacked file with a shortpack reading\n"
         "       routine num_read 0 eld 1! num 3 bits_used 3 start 0 max 3\n"},
        {"ends_between_chunks", bytes({3, 3, 0x3D, 0x10}), 5,
         "read_wav_data: HEY! the stream ended after 3 of 5 samples\n"},
        {"ends_after_count_byte", bytes({3, 3, 0x3D, 0x10, 9}), 5,
         "read_wav_data: HEY! the stream ended after 3 of 5 samples\n"},
        {"empty_stream", "", 1, "read_wav_data: HEY! the stream ended after 0 of 1 samples\n"},
        // A huge count over a tiny stream: refused once the stream runs out,
        // without first allocating the count.
        {"huge_count", bytes({1, 0, 0, 0}), 2147483647,
         "read_wav_data: HEY! the stream ended after 1 of 2147483647 samples\n"},
        {"sixteen_bits", bytes({1, 16, 0, 0, 0, 0}), 1,
         "read_shortpack_chunk_from_file: HEY! a chunk of 1 samples has 16 magnitude bits, more "
         "than 15\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPtr h = header_with(c.count);
        Uncompressed u = uncompress(c.stream, h.get());
        EXPECT_EQ(u.status, -1);
        EXPECT_EQ(u.stderr_text, c.message);
        // Output is written after the whole waveform has been decoded, so even the streams that
        // yielded 3 of 5 samples leave nothing behind.
        EXPECT_EQ(u.out, "");
    }
}

TEST(Shortpack, UnreadableSampleCountFails)
{
    // A missing count is reported by a return value of -1, unlike the damaged streams above, which
    // end in the exit. A negative count gets the same result.
    HeaderPtr h(sp_create_header());
    Uncompressed u = uncompress(bytes({1, 0, 0, 0}), h.get());
    EXPECT_EQ(u.result, -1);
    EXPECT_EQ(u.stderr_text, "read_wav_data: HEY! couldn't read sample count from header!!\n");
    int32_t negative = -4;
    sp_add_field(h.get(), "sample_count", T_INTEGER, &negative);
    EXPECT_EQ(uncompress(bytes({1, 0, 0, 0}), h.get()).result, -1);
    EXPECT_EQ(shortpack_compress(), -1);
}

TEST(Shortpack, ChecksumFieldUpdaters)
{
    const std::vector<short> s = {10, 20, -40};
    // The -999 stands for a field that can't be read; it can't be confused with a checksum, which
    // lies in 0 to 65535.
    auto checksum_field = [](SP_HEADER *h) {
        int32_t v = -1;
        int n = 4;
        return sp_get_data(h, "sample_checksum", &v, &n) == 0 ? v : -999;
    };
    HeaderPtr h = header_with(3);
    update_checksum_unless_its_already_there(s.data(), h.get());
    // 10 + 20 - 40 is -10, stored as 65526. The updater takes the number of samples to add from
    // the header's sample_count, so the array must hold at least that many.
    EXPECT_EQ(checksum_field(h.get()), 65526);
    const std::vector<short> other = {1, 1, 1};
    update_checksum_unless_its_already_there(other.data(), h.get());
    EXPECT_EQ(checksum_field(h.get()), 65526); // kept

    testing::internal::CaptureStdout();
    update_checksum_even_if_its_already_there(other.data(), h.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "adding checksum 3\n");
    EXPECT_EQ(checksum_field(h.get()), 3);
    HeaderPtr fresh = header_with(3);
    testing::internal::CaptureStdout();
    update_checksum_even_if_its_already_there(s.data(), fresh.get());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(checksum_field(fresh.get()), 65526);

    // Both updaters need sample_count, and without it they take the error exit rather than return.
    HeaderPtr no_count(sp_create_header());
    for (auto update : {update_checksum_unless_its_already_there,
                        update_checksum_even_if_its_already_there}) {
        testing::internal::CaptureStderr();
        int status = exit_status([&] { update(s.data(), no_count.get()); });
        EXPECT_EQ(status, -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "HEY! couldn't read sample count from header!!\n");
    }
}

TEST(Shortpack, WriteWavDataByFormat)
{
    struct Case {
        const char *format;
        std::string out;
        std::string said;
    };
    // This host stores the low byte first: "10" swaps, "01" does not.
    const std::vector<Case> cases = {
        {"10", bytes({0x12, 0x34}), "write sample_byte_format 10 swapping \n"},
        {"01", bytes({0x34, 0x12}), "write sample_byte_format 01 \n"},
        {"shortpack-v0", encode({0x1234}),
         "write sample_byte_format shortpack-v0 writing with shortpack\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        HeaderPtr h = header_with(1);
        sp_add_field(h.get(), "sample_byte_format", T_STRING, c.format);
        short sample = 0x1234;
        FobPtr out = empty_fob();
        testing::internal::CaptureStdout();
        write_wav_data(out.get(), &sample, h.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
        EXPECT_EQ(fob_bytes(out.get()), c.out);
        EXPECT_EQ(sample, 0x1234); // the caller's array is left as it was
    }
    HeaderPtr h = header_with(1);
    sp_add_field(h.get(), "sample_byte_format", T_STRING, "0123");
    short sample = 1;
    FobPtr out = empty_fob();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = exit_status([&] { write_wav_data(out.get(), &sample, h.get()); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SORRY! don't know about sample_byte_format 0123\n");
    // The format name is printed before it is looked up, so an unknown one still leaves the start
    // of the line on standard output, without a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write sample_byte_format 0123 ");
    EXPECT_EQ(status, -1);
}

TEST(Shortpack, StreamingDecoderReportsFailedWrites)
{
    // A stream opened for reading refuses writes, which makes the decoder's output fail without
    // needing a full disk.
    FILE *ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    FobPtr out(fob_create(ro));
    FobPtr in = fob_holding(bytes({1, 0, 0, 0}));
    testing::internal::CaptureStderr();
    int status = exit_status([&] { read_shortpack_writing_to_file(in.get(), out.get(), 0); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_shortpack_writing_to_file: HAD_TROUBLE_WRITING!!\n");
    EXPECT_EQ(status, -1);
    std::fclose(ro);
}

TEST(Shortpack, HeaderWordsInNetworkOrder)
{
    // Two four-byte words, high byte first: 0x0102 is 258, and the second word, 3, comes back as a
    // flag of 1.
    FobPtr in = fob_holding(bytes({0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03}));
    int number = 0, flag = 0;
    read_shortpack_header(in.get(), nullptr, &number, &flag);
    EXPECT_EQ(number, 258);
    EXPECT_EQ(flag, 1);
}

} // namespace
