// The shorten codec: codes, typed I/O, bit shift, stream images worked out
// by hand, round trips, option refusals and damaged streams.
#include "sphere/codecs/shorten.h"

#include "support/fuzz_seeds.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using bytes = std::vector<unsigned char>;

// A memory FOB holding data, positioned at its start.
FOB *memory_fob(const bytes &data)
{
    // The caller owns the FOB and must destroy it; embedded() does so after copying the output
    // out.
    FOB *f = fob_create(nullptr);
    // An empty vector's data() may be null, so an empty input skips the write and leaves the FOB
    // as created.
    if (!data.empty())
        fob_fwrite(data.data(), 1, static_cast<int>(data.size()), f);
    // The write leaves the position at the end, so without the rewind a reader would meet end of
    // data at once.
    fob_rewind(f);
    return f;
}

// Copies from the start of the buffer up to length whatever the current position, so a FOB just
// written needs no rewind. A FOB without a buffer gives an empty vector.
bytes fob_bytes(const FOB *f)
{
    if (!f->buf)
        return {};
    return bytes(f->buf, f->buf + f->length);
}

// What one codec run left behind. threw decides how status is read: 1 is success for a normal
// return but a failure code after a codec_exit.
struct run_result {
    int status = 0;    // shorten_* result, or the codec_exit status
    bool threw = false;
    // Filled after a codec_exit as well, so it may hold the part written before the failure.
    bytes out;
    std::string message;
};

// Runs the embedded codec with flags over data.
run_result embedded(const std::vector<std::string> &flags, const bytes &data, bool extract,
                    int64_t limit = -1)
{
    run_result r;
    char msg[sphere::exit_message_capacity] = "";
    // The flags live in the codec's global vector, so each run starts a fresh one before adding
    // its own. Flags set before this call would be lost.
    shorten_init();
    for (const std::string &f : flags)
        shorten_set_flag(f.c_str());
    FOB *in = memory_fob(data);
    FOB *out = fob_create(nullptr);
    try {
        if (extract) {
            // Set on each extraction, with -1 by default, so that a cap from an earlier run can't
            // cut this one short.
            sphere::shorten_set_output_limit(limit);
            r.status = shorten_uncompress(in, out, msg);
        } else {
            r.status = shorten_compress(in, out, msg);
        }
    } catch (const sphere::codec_exit &e) {
        // The exception is turned into a result here, so a test can check a refusal and still have
        // the FOBs below destroyed.
        r.threw = true;
        r.status = e.status;
        shorten_reset_flags();
    }
    // The output must be copied before the FOB that owns the buffer is destroyed.
    r.out = fob_bytes(out);
    r.message = msg;
    fob_destroy(in);
    fob_destroy(out);
    // The global exitmessage may still point at msg, which goes out of scope on return; clearing
    // it keeps a later failure from writing to a dead buffer.
    exitmessage = nullptr;
    return r;
}

// Compresses data and expects success. The EXPECTs don't stop the test, so after a failure the
// caller still gets whatever was written.
bytes compress(const std::vector<std::string> &flags, const bytes &data)
{
    run_result r = embedded(flags, data, false);
    EXPECT_FALSE(r.threw);
    EXPECT_EQ(r.status, 1);
    return r.out;
}

bytes decompress(const bytes &stream, const std::vector<std::string> &flags = {})
{
    run_result r = embedded(flags, stream, true);
    EXPECT_FALSE(r.threw);
    EXPECT_EQ(r.status, 1);
    return r.out;
}

// A stream image from its bit string: "ajkg", the version byte, the bits,
// then the writer's end code (a 1 bit and 31 zeros, cut at the word end).
bytes image(int version, std::string bits)
{
    // The bit strings are written with spaces between fields for reading; those are dropped before
    // the length is counted.
    std::string clean;
    for (char c : bits)
        if (c == '0' || c == '1')
            clean += c;
    // The 1 bit is added even when the bits already fill whole words, and the padding then makes
    // one more word. For 64 bits of content, clean grows to 96.
    clean += '1';
    while (clean.size() % 32 != 0)
        clean += '0';
    bytes b = {'a', 'j', 'k', 'g', static_cast<unsigned char>(version)};
    // The padded length is a multiple of 32, so each substring has its full 8 digits and fits in
    // one byte, first bit highest.
    for (size_t i = 0; i < clean.size(); i += 8)
        b.push_back(static_cast<unsigned char>(std::stoi(clean.substr(i, 8), nullptr, 2)));
    return b;
}

bytes le16(const std::vector<int> &v)
{
    // Masking the low 16 bits gives two's complement for negative samples: -7 becomes F9 FF here
    // and FF F9 in be16().
    bytes b;
    for (int x : v) {
        b.push_back(static_cast<unsigned char>(x & 0xFF));
        b.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
    }
    return b;
}

bytes be16(const std::vector<int> &v)
{
    bytes b;
    for (int x : v) {
        b.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
        b.push_back(static_cast<unsigned char>(x & 0xFF));
    }
    return b;
}

// Header fields of a version-2 stream, as bits.
const std::string ulong_1 = "101 11";
// A ulong is a width coded as uvar with k=2, then the value as uvar with that width. Here 00101 is
// two zeros, the stop bit and 01, so 2 * 4 + 1 = 9, then a stop bit and the nine bits 100000000,
// which are 256.
const std::string ulong_256 = "00101 1100000000";
const std::string ulong_0 = "100 1";
const std::string ulong_4 = "111 1100";
const std::string ulong_3 = "110 111";
const std::string ulong_5 = "111 1101";
// Function codes are uvar with k=2: 0101 is one zero, the stop bit and 01, so 1 * 4 + 1 = 5,
// BLOCKSIZE, with the new size after it as a ulong.
const std::string blocksize_4 = "0101" + ulong_4;
// Function code 1 * 4 + 0 = 4.
const std::string quit = "0100";

// ---------------------------------------------------------------------------
// Codes

std::string code_bits(void (*write)(FOB *))
{
    // Runs write() between var_put_init() and var_put_quit() and returns the bytes as a string of
    // 0 and 1, highest bit first. The quit call must come before the bytes are read, since it puts
    // out the last partial word and the end code.
    FOB *f = fob_create(nullptr);
    var_put_init();
    write(f);
    var_put_quit(f);
    bytes b = fob_bytes(f);
    fob_destroy(f);
    std::string s;
    for (unsigned char c : b)
        for (int i = 7; i >= 0; i--)
            s += ((c >> i) & 1) ? '1' : '0';
    return s;
}

TEST(ShortenCodes, BitStringsOfTheCodes)
{
    // write is a plain function pointer, so the lambdas in the table can't capture anything.
    struct row {
        const char *name;
        void (*write)(FOB *);
        const char *bits;
    };
    // var folds the sign into the lowest bit, v >= 0 to 2v and v < 0 to -2v - 1, then codes the
    // result as uvar with k + 1. With k=0, -2 becomes 3, which is one zero, the stop bit and 1:
    // 011.
    const row table[] = {
        {"var 0,1,-1,-2 k=0",
         [](FOB *f) { var_put(0, 0, f), var_put(1, 0, f), var_put(-1, 0, f), var_put(-2, 0, f); },
         "10" "010" "11" "011"},
        {"ulong 0", [](FOB *f) { ulong_put(0, f); }, "100" "1"},
        {"ulong 5", [](FOB *f) { ulong_put(5, f); }, "111" "1101"},
        {"uvar 9 k=2", [](FOB *f) { uvar_put(9, 2, f); }, "00" "1" "01"},
        {"uvar 3 k=0", [](FOB *f) { uvar_put(3, 0, f); }, "0001"},
        {"ulong all ones",
         [](FOB *f) { ulong_put(0xFFFFFFFFu, f); },
         "000000001" "00" "1" "11111111111111111111111111111111"},
    };
    for (const row &r : table) {
        // Same end code and padding as in image(), so the table holds just the bits of the code
        // under test.
        std::string want = r.bits;
        want += '1';
        while (want.size() % 32 != 0)
            want += '0';
        EXPECT_EQ(code_bits(r.write), want) << r.name;
    }
}

TEST(ShortenCodes, WordAlignedEndStillEmitsAWord)
{
    // One full word leaves no room for the end code, so var_put_quit() has to add a second word
    // that holds nothing else.
    std::string bits = code_bits([](FOB *f) { word_put(0x12345678u, f); });
    EXPECT_EQ(bits, "00010010001101000101011001111000"
                    "10000000000000000000000000000000");
    // 31 zeros and the stop bit fill one word; the end code is the next.
    bits = code_bits([](FOB *f) { uvar_put(31, 0, f); });
    // The first 33 bits are the 31 zeros, the stop bit and the leading 1 of the end code in the
    // second word.
    EXPECT_EQ(bits.substr(0, 33), std::string(31, '0') + "11");
}

TEST(ShortenCodes, RoundTripThroughManyBlocks)
{
    // A fixed seed makes a failure repeat with the same values.
    std::mt19937 rng(7);
    std::vector<std::pair<int32_t, int>> values;
    for (int i = 0; i < 5000; i++) {
        int k = static_cast<int>(rng() % 20);
        // The arithmetic shift by 12 to 31 keeps the sign and spreads the sizes from 20 bits down
        // to 0 or -1. It also bounds the run of zeros: 524287 with k=0 is folded to 1048574 and
        // takes 524287 zeros, which is enough to run through many buffers.
        int32_t v = static_cast<int32_t>(rng()) >> (12 + rng() % 20);
        values.push_back({v, k});
    }
    FOB *f = fob_create(nullptr);
    var_put_init();
    for (auto [v, k] : values) {
        var_put(v, k, f);
        // The cast turns negative values into large unsigned ones, so widths up to 32 bits are
        // covered; -1 is written as 0xFFFFFFFF.
        ulong_put(static_cast<unsigned>(v), f);
    }
    // With k=32 the whole value sits in the low bits and the run of zeros is empty, the edge case
    // for shifts by the word size.
    uvar_put(0xFFFFFFFFu, 32, f);
    // The last word has to be flushed before the rewind, and the reader started after it, or the
    // tail of the stream would be missing.
    var_put_quit(f);
    fob_rewind(f);
    var_get_init();
    for (auto [v, k] : values) {
        // The reads must follow the order and widths of the writes, as the stream carries no k for
        // a var. ASSERT stops at the first mismatch, after which the reader would be out of step
        // anyway.
        ASSERT_EQ(var_get(k, f), v);
        ASSERT_EQ(ulong_get(f), static_cast<unsigned>(v));
    }
    EXPECT_EQ(uvar_get(32, f), 0xFFFFFFFFu);
    var_get_quit();
    fob_destroy(f);
    // The size counts the zeros and the low bits, without the stop bit: 9 with k=2 gives 2 + 2 =
    // 4. In the next line -9 folds to 17 and uses 3 low bits, so 17 / 8 = 2 and 2 + 3 = 5.
    EXPECT_EQ(sizeof_uvar(9, 2), 4);
    EXPECT_EQ(sizeof_var(-9, 2), 5);
}

// ---------------------------------------------------------------------------
// Typed I/O and bit shift

TEST(ShortenTypedIo, WritesLowBitsInFileOrder)
{
    fwrite_type_init();
    // 70000 is 0x11170 and doesn't fit in 16 bits. Just the low bits are written, 0x1170 for the
    // 16-bit types and 0x70 for the 8-bit one, with no clipping.
    int32_t v[2] = {70000, -1};
    int32_t *rows[1] = {v};
    FOB *f = fob_create(nullptr);
    fwrite_type(rows, 3, 1, 2, f); // s16hl
    fwrite_type(rows, 5, 1, 2, f); // s16lh
    fwrite_type(rows, 2, 1, 2, f); // u8
    fwrite_type_quit();
    // Four bytes from each 16-bit call and two from the 8-bit one, in the order of the calls.
    EXPECT_EQ(fob_bytes(f), (bytes{0x11, 0x70, 0xFF, 0xFF, 0x70, 0x11, 0xFF, 0xFF, 0x70, 0xFF}));
    fob_destroy(f);
}

TEST(ShortenTypedIo, ReadsAndDeinterleaves)
{
    fread_type_init();
    int32_t a[4], b[4];
    int32_t *rows[2] = {a, b};
    FOB *f = memory_fob({0x80, 0x01, 0xFF, 0xFE, 0x00, 0x02, 0x00, 0x03});
    // Four frames are asked for but the eight bytes hold two, since a stereo 16-bit frame takes 4
    // bytes. The result counts frames, not samples or bytes.
    EXPECT_EQ(fread_type(rows, 4, 2, 4, f), 2); // u16hl stereo, two frames
    // An unsigned type isn't sign-extended: 80 01 stays 32769.
    EXPECT_EQ(a[0], 0x8001);
    EXPECT_EQ(b[0], 0xFFFE);
    EXPECT_EQ(a[1], 2);
    EXPECT_EQ(b[1], 3);
    fob_rewind(f);
    // The same bytes as one signed 8-bit channel: 80 01 FF FE gives -128, 1, -1, -2, and the
    // request for four items leaves the rest unread.
    EXPECT_EQ(fread_type(rows, 1, 1, 4, f), 4); // s8
    EXPECT_EQ(a[0], -128);
    EXPECT_EQ(a[2], -1);
    fread_type_quit();
    fob_destroy(f);
}

TEST(ShortenTypedIo, AlignmentProblemNamesTheRemainder)
{
    // One stereo 16-bit frame takes 4 bytes, so inputs of 5, 6 and 7 bytes leave 1, 2 and 3 over.
    for (int extra = 1; extra <= 3; extra++) {
        const auto read_stereo = [extra] {
            fread_type_init();
            int32_t a[4], b[4];
            int32_t *rows[2] = {a, b};
            fread_type(rows, 5, 2, 4, memory_fob(bytes(4 + static_cast<size_t>(extra), 0)));
        };
        // The read ends the process, so it runs in a child of the death test; the FOB needs no
        // destroying there.
        EXPECT_EXIT(read_stereo(),
            testing::ExitedWithCode(1),
            "^shorten: alignment problem: " + std::to_string(extra) + " extra bytes\n");
    }
}

TEST(ShortenBitShift, LinearBlocks)
{
    int32_t zeros[4] = {0, 0, 0, 0};
    // A block of zeros has no lowest set bit, and 32 is the value that marks it.
    EXPECT_EQ(find_bitshift(zeros, 4, 5), 32);
    // The shift is shared by the block, so the odd 3 forces it to 0 although 8 and 16 could be
    // shifted, and the samples stay as they were.
    int32_t odd[3] = {3, 8, 16};
    EXPECT_EQ(find_bitshift(odd, 3, 5), 0);
    EXPECT_EQ(odd[1], 8);
    // The lowest set bit of both -8 and 24 is bit 3, and the 0 puts no limit on the shift. The
    // block is shifted in place, with the sign kept.
    int32_t even[3] = {-8, 24, 0};
    EXPECT_EQ(find_bitshift(even, 3, 3), 3);
    EXPECT_EQ(even[0], -1);
    EXPECT_EQ(even[1], 3);
    fix_bitshift(even, 3, 3, 3);
    EXPECT_EQ(even[0], -8);
    EXPECT_EQ(even[1], 24);
}

TEST(ShortenBitShift, MuLawTables)
{
    // ulaw_maxshift gives the largest shift a code allows. A block can be shifted by s when its
    // codes all allow at least s.
    EXPECT_EQ(ulaw_maxshift[0x00], 12);
    EXPECT_EQ(ulaw_maxshift[0xFF], 12);
    EXPECT_EQ(ulaw_maxshift[0x7F], 0);
    EXPECT_EQ(ulaw_maxshift[0x80], 7);
    EXPECT_EQ(ulaw_maxshift[0x8F], 11);
    EXPECT_EQ(ulaw_maxshift[0x0F], 11);
    // sizes[s] is the number of codes that allow a shift of s or more, leaving out 0x7F. It starts
    // at 256 - 1 = 255 and shrinks to the two codes 0x00 and 0xFF at 12.
    const int sizes[13] = {255, 239, 215, 187, 157, 127, 95, 63, 32, 16, 8, 4, 2};
    for (int s = 0; s < 13; s++) {
        int members = 0;
        for (int u = 0; u < 256; u++)
            members += u != 0x7F && ulaw_maxshift[u] >= s;
        EXPECT_EQ(members, sizes[s]) << s;
        // The round trip holds for the full 256 codes at each shift, so ulaw_inward[s] gives no
        // two codes the same ordinal. Ordinals are signed, and the 128 makes them an index.
        for (int u = 0; u < 256; u++)
            EXPECT_EQ(ulaw_outward[s][ulaw_inward[s][u] + 128], u);
    }
    // The block takes the smallest shift among its codes, so 0x7F with 0 overrides the 12, 12 and
    // 7 of the others.
    int32_t codes[4] = {0x7F, 0x00, 0xFF, 0x80};
    EXPECT_EQ(find_bitshift(codes, 4, 0), 0);
    int32_t ends[3] = {0x00, 0xFF, 0xFF};
    EXPECT_EQ(find_bitshift(ends, 3, 8), 12);
    EXPECT_EQ(ends[0], -2); // type 8 moves negative ordinals down by one
    EXPECT_EQ(ends[1], 0);
}

TEST(ShortenBitShift, MuLawOrdinalsComeBack)
{
    for (int type : {0, 8})
        for (int s = 0; s < 13; s++)
            for (int u = 0; u < 256; u++) {
                // Codes outside R(s) can't be in a block with shift s, as they would pull the
                // shift below it.
                if (u == 0x7F || ulaw_maxshift[u] < s)
                    continue;
                // A block whose codes all lie in R(s), with one at exactly s.
                int32_t block[2] = {u, 0};
                // u alone may allow more than s, so a second code that allows exactly s pins the
                // block's shift. Such a code exists for each s, because the set sizes in
                // MuLawTables shrink at each step: for s = 0 there are 255 - 239 = 16 of them.
                for (int v = 0; v < 256; v++)
                    if (v != 0x7F && ulaw_maxshift[v] == s) {
                        block[1] = v;
                        break;
                    }
                // find_bitshift() rewrites its block in place, so the original is kept for the
                // comparison.
                int32_t copy[2] = {block[0], block[1]};
                int shift = find_bitshift(copy, 2, type);
                ASSERT_EQ(shift, s);
                fix_bitshift(copy, 2, shift, type);
                ASSERT_EQ(copy[0], u) << type << " " << s;
                ASSERT_EQ(copy[1], block[1]);
            }
}

// ---------------------------------------------------------------------------
// Predictors

TEST(ShortenPredictors, ConstantAndRampBlocks)
{
    // The first 3 of the 11 samples are history: the third difference reads three samples before
    // the block, so the pointer passed must have that many in front of it.
    int32_t flat[11] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    float sig = -1, res = -1;
    // With the offset 5 taken off, the four sums are all 0, and a tie goes to the higher order.
    EXPECT_EQ(wav2poly(flat + 3, 8, 5, 2, &sig, &res), 3);
    EXPECT_EQ(sig, 0.0f);
    EXPECT_EQ(res, 0.0f);
    int32_t coefs[8];
    wav2lpc_init();
    // A block that equals its offset has no energy left to predict, so the order comes back as 0.
    EXPECT_EQ(wav2lpc(flat + 3, 8, 5, coefs, 4, 2, &sig, &res), 0);

    int32_t ramp[11];
    for (int i = 0; i < 11; i++)
        ramp[i] = 10 * i;
    // The second and third differences of a ramp are both 0, and again the tie goes to 3.
    EXPECT_EQ(wav2poly(ramp + 3, 8, 0, 2, &sig, &res), 3);
    EXPECT_EQ(res, 0.0f);
}

TEST(ShortenPredictors, PolynomialSumsAreSigned32Bit)
{
    // Full-scale alternation over 9000 samples: S3 (about 8 * 32767 per
    // sample) passes 2^31 and wraps negative, so it wins, with no bits.
    std::vector<int32_t> x(9003, 0);
    // Near 8 * 32767 = 262136 per sample it takes about 8192 samples to reach 2^31, so 9000 are
    // enough. The sum of second differences, about 4 * 32767 * 9000 = 1179612000, still fits, so
    // S3 is the one that wraps.
    for (int i = 0; i < 9000; i++)
        x[3 + static_cast<size_t>(i)] = i % 2 ? -32767 : 32767;
    float sig = -1, res = -1;
    EXPECT_EQ(wav2poly(x.data() + 3, 9000, 0, 2, &sig, &res), 3);
    EXPECT_EQ(res, 0.0f);
    EXPECT_GT(sig, 0.0f);
}

TEST(ShortenPredictors, LpcCoefficientsSolveTheNormalEquations)
{
    // 256 samples for the block and 3 of history in front of it.
    std::vector<int32_t> x(256 + 3);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = static_cast<int32_t>(std::lround(8000 * std::sin(0.05 * static_cast<double>(i))));
    const int32_t *b = x.data() + 3;
    // The products start at j = lag, so the history is left out and samples before the block count
    // as zero, as the autocorrelation method has it.
    double r[3] = {0, 0, 0};
    for (int lag = 0; lag < 3; lag++)
        for (int j = lag; j < 256; j++)
            r[lag] += static_cast<double>(b[j]) * b[j - lag];
    // Order 2 of the autocorrelation method, in closed form.
    const double det = r[0] * r[0] - r[1] * r[1];
    // Solves r0 * a1 + r1 * a2 = r1 and r1 * a1 + r0 * a2 = r2 by Cramer's rule.
    const double a1 = r[1] * (r[0] - r[2]) / det, a2 = (r[0] * r[2] - r[1] * r[1]) / det;
    int32_t coefs[32];
    float sig, res;
    wav2lpc_init();
    // The coefficients are written up to the order returned, so the checks below make sense just
    // when it is 2.
    ASSERT_EQ(wav2lpc(x.data() + 3, 256, 0, coefs, 2, 2, &sig, &res), 2);
    // Coefficients are integers in units of 1/32, so a true value of 1.5 would be stored as 48.
    EXPECT_NEAR(coefs[0], 32 * a1, 1.0);
    EXPECT_NEAR(coefs[1], 32 * a2, 1.0);
    EXPECT_EQ(coefs[0], static_cast<int>(32 * a1)); // truncated toward zero
    // r[0] is the block's energy, so sig depends on the samples alone and not on the predictor.
    EXPECT_NEAR(sig, 0.5 * std::log2(0.2402265069591007 / 256 * r[0]), 1e-4);
    EXPECT_LT(res, sig);
    // With maxorder at least n the search stops at n - 1.
    EXPECT_LE(wav2lpc(x.data() + 3, 4, 0, coefs, 32, 2, &sig, &res), 3);
    wav2lpc_init();
}

// ---------------------------------------------------------------------------
// Stream images worked out from the format

TEST(ShortenStream, AllZeroBlock)
{
    // Four zero samples: header, BLOCKSIZE 4, BITSHIFT 32, ZERO, QUIT.
    bytes want = image(2, ulong_5 + ulong_1 + ulong_256 + ulong_0 + ulong_4 + ulong_0 +
                              blocksize_4 + "0110" "00000000100" + "00100" + quit);
    // The block size isn't set, so the header holds the default 256 and the four samples need a
    // BLOCKSIZE command first. The shift 32 is written as uvar with k=2: eight zeros, the stop bit
    // and 00.
    bytes got = compress({"-ts16lh", "-c1"}, bytes(8, 0));
    EXPECT_EQ(got, want);
    // Decoding starts from the image built by hand, not from the compressor's output, so an error
    // shared by both sides can't hide.
    EXPECT_EQ(decompress(want), bytes(8, 0));
    // The image also becomes a starting input for the shorten_decode fuzzer.
    write_fuzz_seed("shorten_decode", "zero_block", want.data(), want.size());
}

TEST(ShortenStream, SmallRampInBothByteOrders)
{
    // 1, 2, 3, 4: the second difference wins (S0 10, S1 4, S2 1, S3 2),
    // width 0, residuals 1 0 0 0.
    const std::string block = "110" "1000" "010" "10" "10" "10";
    // Byte order shows just in the header's type field; the block's bits are the same, since
    // coding starts after the samples have been read into integers.
    for (bool high_first : {true, false}) {
        const std::string type = high_first ? ulong_3 : ulong_5;
        bytes want = image(2, type + ulong_1 + ulong_256 + ulong_0 + ulong_4 + ulong_0 +
                                  blocksize_4 + block + quit);
        bytes input = high_first ? be16({1, 2, 3, 4}) : le16({1, 2, 3, 4});
        bytes got = compress({high_first ? "-ts16hl" : "-ts16lh", "-c1"}, input);
        EXPECT_EQ(got, want) << high_first;
        EXPECT_EQ(decompress(want), input);
        write_fuzz_seed("shorten_decode", high_first ? "ramp_hl" : "ramp_lh", want.data(),
                        want.size());
    }
}

TEST(ShortenStream, BlockNeedingAWideCode)
{
    // 1001, -999, 1001, -999: DIFF0 wins (S0 4000), width 9, codes of 10 bits.
    const std::string block = "100" "01001" "01" "1111010010" "01" "1111001101"
                              "01" "1111010010" "01" "1111001101";
    // 1001 folds to 2002 and -999 to 1997. Width 9 means 10 low bits, so 2002 = 1 * 1024 + 978 is
    // one zero, the stop bit and 1111010010, and 1997 leaves 973, 1111001101. The width itself is
    // 01001 with k=3: 1 * 8 + 1 = 9.
    bytes want = image(2, ulong_5 + ulong_1 + ulong_256 + ulong_0 + ulong_4 + ulong_0 +
                              blocksize_4 + block + quit);
    bytes input = le16({1001, -999, 1001, -999});
    EXPECT_EQ(compress({"-ts16lh"}, input), want);
    EXPECT_EQ(decompress(want), input);
}

TEST(ShortenStream, WidthRoundsTheExactEstimate)
{
    // 3873 samples of alternating sign, 156 of magnitude 3 and the rest 2:
    // S0 = 7902 and the estimate is the float just below 0.5, so the width
    // is floor(0.49999997 + 0.5) = 0 (single precision would round to 1).
    const int n = 3873;
    // The three leading zeros stand for the empty history before the first block.
    std::vector<int32_t> x(n + 3, 0);
    std::vector<int> samples;
    for (int i = 0; i < n; i++) {
        // 156 * 3 + 3717 * 2 = 7902. The alternating sign makes the differences larger than the
        // samples, so DIFF0 wins.
        const int v = (i < 156 ? 3 : 2) * (i % 2 ? -1 : 1);
        x[3 + static_cast<size_t>(i)] = v;
        samples.push_back(v);
    }
    float sig, res;
    // The estimate is checked before the stream: if it moved off the float below 0.5, the width
    // check further down would no longer test the rounding.
    ASSERT_EQ(wav2poly(x.data() + 3, n, 0, 2, &sig, &res), 0);
    ASSERT_EQ(res, std::nextafter(0.5f, 0.0f));

    const bytes input = le16(samples);
    // The block size equals the number of samples, so the first command in the stream is the block
    // itself, with no BLOCKSIZE before it.
    bytes stream = compress({"-ts16lh", "-b3873"}, input);
    // The first 5 bytes are the magic and the version; the coded bits start after them.
    FOB *f = memory_fob(bytes(stream.begin() + 5, stream.end()));
    var_get_init();
    for (int i = 0; i < 6; i++)
        ulong_get(f); // type, channels, block size, order, means, skip
    EXPECT_EQ(uvar_get(2, f), 0u); // DIFF0
    // The width follows the function code as uvar with k=3.
    EXPECT_EQ(uvar_get(3, f), 0u); // width
    var_get_quit();
    fob_destroy(f);
    EXPECT_EQ(decompress(stream), input);
}

TEST(ShortenStream, ShortQlpcBlockKeepsTheHistory)
{
    // Block size 4, order 1, one mean. Four 10s (DIFF0), then a block of 2
    // (QLPC, zero coefficient: 10 + 1 each), then a block of 2 (DIFF3, zero
    // residuals) that reads the history three back: 10, then
    // 3 * (10 - 11) + 11 = 8.
    FOB *f = fob_create(nullptr);
    // The stream is built with the writer's own calls, because the block sequence has to be
    // exactly this one and not what the compressor would choose.
    fob_fwrite("ajkg\2", 1, 5, f);
    var_put_init();
    // Type s16lh, one channel, block size 4, order 1, one mean and nothing to skip.
    for (unsigned v : {5u, 1u, 4u, 1u, 1u, 0u})
        ulong_put(v, f);
    // Function 0 is DIFF0, followed by its width 4; the residuals are then written with that k.
    uvar_put(0, 2, f), uvar_put(4, 3, f);
    for (int i = 0; i < 4; i++)
        var_put(10, 4, f);
    // BLOCKSIZE 2 makes the following blocks shorter than the 3 samples of history a DIFF3 needs.
    uvar_put(5, 2, f), ulong_put(2, f);
    // Function 7 is QLPC: width 2, order 1, then the one coefficient with k=5. The residuals in
    // the next line are 0, so the 11s come from the predictor alone.
    uvar_put(7, 2, f), uvar_put(2, 3, f), uvar_put(1, 2, f), var_put(0, 5, f);
    var_put(0, 2, f), var_put(0, 2, f);
    // DIFF3 with width 0. The history is 10, 11, 11, whose 10 comes from the first block, so the
    // first sample is 3 * (11 - 11) + 10 = 10. The second is the 8 worked out above.
    uvar_put(3, 2, f), uvar_put(0, 3, f), var_put(0, 0, f), var_put(0, 0, f);
    uvar_put(4, 2, f);
    var_put_quit(f);
    bytes stream = fob_bytes(f);
    fob_destroy(f);
    EXPECT_EQ(decompress(stream), le16({10, 10, 10, 10, 11, 11, 10, 8}));
}

TEST(ShortenStream, PrefixBeforeTheMagicIsCopiedOut)
{
    bytes stream = compress({"-ts16lh"}, le16({1, 2, 3, 4}));
    // The prefix holds false starts of the magic: ajk broken off by q, and aj right before the
    // real ajkg. The search must give back the bytes of a failed match and begin again at the next
    // a.
    bytes prefixed = {'x', 'a', 'j', 'k', 'q', 'a', 'a', 'j'};
    prefixed.insert(prefixed.end(), stream.begin(), stream.end());
    bytes want = {'x', 'a', 'j', 'k', 'q', 'a', 'a', 'j'};
    bytes samples = le16({1, 2, 3, 4});
    want.insert(want.end(), samples.begin(), samples.end());
    EXPECT_EQ(decompress(prefixed), want);
}

TEST(ShortenStream, AlignedRegionTravelsInTheHeader)
{
    // -a 10 over "xyajkg", version byte 1, "pqr", then samples: the two bytes
    // before the magic go out verbatim, the other eight into the header.
    bytes input = {'x', 'y', 'a', 'j', 'k', 'g', 1, 'p', 'q', 'r'};
    bytes samples = le16({5, -7, 9, 11, 13});
    input.insert(input.end(), samples.begin(), samples.end());
    // The compressor finds the magic inside the 10-byte region and moves its own magic to that
    // place, so the x and y stay in front of it.
    bytes stream = compress({"-ts16lh", "-a10"}, input);
    ASSERT_GE(stream.size(), 7u);
    // The version byte in the stream is the writer's 2; the region's own 1 travels in the header,
    // and the next check shows it restored.
    EXPECT_EQ(bytes(stream.begin(), stream.begin() + 7), (bytes{'x', 'y', 'a', 'j', 'k', 'g', 2}));
    EXPECT_EQ(decompress(stream), input);

    // Without a magic in the region nothing goes into the header.
    bytes plain = {'a', 'j', 'k', 'z'};
    plain.insert(plain.end(), samples.begin(), samples.end());
    stream = compress({"-ts16lh", "-a4"}, plain);
    // The 4 region bytes go out as a plain prefix and the stream proper starts after them, 4 + 4 +
    // 1 = 9 bytes in total. The decoder copies such a prefix back.
    EXPECT_EQ(bytes(stream.begin(), stream.begin() + 9),
              (bytes{'a', 'j', 'k', 'z', 'a', 'j', 'k', 'g', 2}));
    EXPECT_EQ(decompress(stream), plain);
}

// ---------------------------------------------------------------------------
// Round trips

bytes speech_like(int frames, int nchan, int type, unsigned seed)
{
    // Makes interleaved samples in the byte layout of the given type. The same arguments give the
    // same bytes, so a failing case can be run again from its seed.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    bytes b;
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < nchan; c++) {
            double t = i / 16000.0;
            double v = 0.4 * std::sin(2 * M_PI * (180 + 40 * c) * t) +
                       0.2 * std::sin(2 * M_PI * 720 * t) * std::sin(2 * M_PI * 3 * t) +
                       0.02 * noise(rng);
            // The first 60 of each 700 frames are silent, starting with frame 0, so small blocks
            // come out constant.
            if (i % 700 < 60)
                v = 0; // pauses
            v = std::clamp(v, -1.0, 1.0);
            // After the clamp the largest magnitude is 32000, so the value fits in 16 bits and
            // adding 32768 for the unsigned types can't overflow.
            int s16 = static_cast<int>(std::lround(v * 32000));
            switch (type) {
            // Mu-law types get random bytes instead of the signal, so any of the 256 codes can
            // turn up.
            case 0: case 8: b.push_back(static_cast<unsigned char>(rng())); break;
            case 1: b.push_back(static_cast<unsigned char>(s16 >> 8)); break;
            case 2: b.push_back(static_cast<unsigned char>((s16 >> 8) + 128)); break;
            case 3: case 4: {
                int u = type == 4 ? s16 + 32768 : s16;
                b.push_back(static_cast<unsigned char>(u >> 8));
                b.push_back(static_cast<unsigned char>(u));
                break;
            }
            default: {
                int u = type == 6 ? s16 + 32768 : s16;
                b.push_back(static_cast<unsigned char>(u));
                b.push_back(static_cast<unsigned char>(u >> 8));
            }
            }
        }
    return b;
}

TEST(ShortenRoundTrip, TypesChannelsBlocksVersionsOrders)
{
    struct type_case {
        const char *flag;
        int type;
    };
    const type_case types[] = {{"-ts8", 1},    {"-tu8", 2},    {"-ts16hl", 3}, {"-tu16hl", 4},
                               {"-ts16lh", 5}, {"-tu16lh", 6}, {"-tulaw", 8}};
    unsigned seed = 1;
    for (const type_case &t : types)
        for (int nchan = 1; nchan <= 3; nchan++)
            for (int version = 0; version <= 2; version++)
                for (int order : {0, 2, 16}) {
                    // The compressor refuses a prediction order with format version 0.
                    if (version == 0 && order > 0)
                        continue;
                    for (int block : {4, 100, 256}) {
                        // The order must be less than the block size, which rules out 16 with
                        // blocks of 4.
                        if (order >= block)
                            continue;
                        // The extra 7 to 11 frames leave a short last block for sizes 100 and 256.
                        // For size 4 they may come out even: 12 + 8 = 20 is five full blocks.
                        const int frames = 3 * block + 7 + static_cast<int>(seed % 5);
                        bytes input = speech_like(frames, nchan, t.type, seed++);
                        std::vector<std::string> flags = {
                            t.flag, "-c" + std::to_string(nchan), "-v" + std::to_string(version),
                            "-b" + std::to_string(block), "-p" + std::to_string(order)};
                        bytes stream = compress(flags, input);
                        ASSERT_EQ(decompress(stream), input)
                            << t.flag << " c" << nchan << " v" << version << " p" << order
                            << " b" << block;
                        // Keeps about one stream in 17 as a fuzz seed, so that the corpus covers
                        // the option mix without holding each case. The seed number makes the file
                        // name unique.
                        if (seed % 17 == 0)
                            write_fuzz_seed("shorten_decode", "rt" + std::to_string(seed),
                                            stream.data(), stream.size());
                    }
                }
}

TEST(ShortenRoundTrip, MuLawFlavours)
{
    bytes input;
    // 37 is odd, so 256 steps in a row run through the 256 codes once each, 0x7F included.
    for (int i = 0; i < 1000; i++)
        input.push_back(static_cast<unsigned char>((i * 37) % 256));
    // Version 2 default type 8, version 1 type 0: lossless, 0x7F included.
    EXPECT_EQ(decompress(compress({"-tulaw"}, input)), input);
    EXPECT_EQ(decompress(compress({"-tau", "-v1"}, input)), input);
    // -u merges the negative zero into 0xFF.
    bytes merged = input;
    // The stream can't give 0x7F back under -u, so the expected output has it replaced too.
    for (unsigned char &c : merged)
        if (c == 0x7F)
            c = 0xFF;
    bytes stream = compress({"-tulaw", "-u"}, input);
    // Byte 5 is the first after the magic and the version, so its top four bits hold the whole
    // type field.
    EXPECT_EQ(stream[5] >> 4, 0b1001); // type 0 as ulong: "100" "1"
    EXPECT_EQ(decompress(stream), merged);
}

TEST(ShortenRoundTrip, ZeroBlocksAndBitShifts)
{
    // Blocks of zeros, of even values and of odd values in turn, with LPC.
    std::vector<int> v;
    // Each of the first three runs is one block at the default size of 256, so the shift changes
    // at the block borders.
    for (int i = 0; i < 256; i++)
        v.push_back(0);
    // Multiples of 8 share at least three low zero bits; the odd values in the next run allow no
    // shift.
    for (int i = 0; i < 256; i++)
        v.push_back(8 * static_cast<int>(100 * std::sin(i * 0.1)));
    for (int i = 0; i < 256; i++)
        v.push_back(1 + 2 * static_cast<int>(100 * std::sin(i * 0.1)));
    // 300 zeros make one full block and a short one of 44, so the stream ends on a zero block of
    // changed size.
    for (int i = 0; i < 300; i++)
        v.push_back(0);
    bytes input = le16(v);
    for (const char *p : {"-p0", "-p8"})
        EXPECT_EQ(decompress(compress({"-ts16lh", p}, input)), input) << p;
}

TEST(ShortenRoundTrip, LossyModesDecode)
{
    bytes input = speech_like(2000, 1, 5, 3);
    bytes q = decompress(compress({"-ts16lh", "-q3"}, input));
    ASSERT_EQ(q.size(), input.size());
    for (size_t i = 0; i < q.size(); i += 2) {
        // The cast to int16_t restores the sign: FE FF joins to 65534 and becomes -2.
        const int want = static_cast<int16_t>(input[i] | input[i + 1] << 8);
        const int got = static_cast<int16_t>(q[i] | q[i + 1] << 8);
        ASSERT_LE(std::abs(got - want), 4) << i; // rounded to a multiple of 8
        ASSERT_EQ(got % 8, 0);
    }
    // A bit rate limit gives no fixed error bound per sample, so just the length is compared.
    bytes r = decompress(compress({"-ts16lh", "-r4"}, input));
    ASSERT_EQ(r.size(), input.size());
    bytes u = decompress(compress({"-tulaw", "-q1"}, input)); // type 7
    EXPECT_EQ(u.size(), input.size());
}

TEST(ShortenRoundTrip, VersionZeroLargerBlocks)
{
    bytes input = speech_like(1500, 2, 3, 21);
    bytes stream = compress({"-ts16hl", "-c2", "-v0", "-b512"}, input);
    EXPECT_EQ(decompress(stream), input);
}

TEST(ShortenRoundTrip, DiscardedBytes)
{
    bytes samples = le16({3, 1, 4, 1, 5, 9, 2, 6});
    bytes input = {'j', 'u', 'n', 'k'};
    input.insert(input.end(), samples.begin(), samples.end());
    bytes stream = compress({"-ts16lh", "-d4"}, input);
    bytes padded = {'x', 'y'};
    padded.insert(padded.end(), stream.begin(), stream.end());
    // The 4 bytes dropped by the compressor aren't stored, so the output is the samples alone,
    // while the decoder's -d2 removes the padding in front of the magic.
    EXPECT_EQ(decompress(padded, {"-d2"}), samples);
    // The stream is shorter than 99 bytes, so the discard runs out of input and ends the run.
    run_result r = embedded({"-d99"}, stream, true);
    EXPECT_TRUE(r.threw);
}

TEST(ShortenOptions, TypeNamesResolve)
{
    // Reads the type back from the stream: skips the 5 bytes of magic and version, then decodes
    // the first ulong of the header.
    const auto header_type = [](const bytes &stream) {
        FOB *f = memory_fob(bytes(stream.begin() + 5, stream.end()));
        var_get_init();
        unsigned t = ulong_get(f);
        var_get_quit();
        fob_destroy(f);
        return static_cast<int>(t);
    };
    struct row {
        std::vector<std::string> flags;
        int type;
    };
    // -ts16 and -tu16 follow the host's byte order and the x forms the opposite one, so the
    // expected numbers depend on the machine.
    const bool big = std::endian::native == std::endian::big;
    const row table[] = {
        {{"-ts16"}, big ? 3 : 5},   {{"-ts16x"}, big ? 5 : 3}, {{"-tu16"}, big ? 4 : 6},
        {{"-tu16x"}, big ? 6 : 4},  {{"-tu8"}, 2},             {{"-tulaw"}, 8},
        {{"-tau"}, 8},              {{"-tulaw", "-u"}, 0},     {{"-tulaw", "-v1"}, 0},
        {{"-tulaw", "-q2"}, 7},     {{"-tulaw", "-r8"}, 7},    {{}, big ? 3 : 5},
    };
    // 64 bytes are whole samples for the 8-bit and 16-bit types alike, so no row fails on
    // alignment.
    for (const row &r : table)
        EXPECT_EQ(header_type(compress(r.flags, bytes(64, 0x55))), r.type) << r.flags.size();
}

TEST(ShortenEmbedding, SystemErrorsLeaveTheirText)
{
    char msg[sphere::exit_message_capacity] = "";
    // shorten() is called directly, not through embedded(), so the test has to supply the message
    // buffer itself.
    exitmessage = msg;
    char a0[] = "shorten", in[] = "/nonexistent/in.raw", out[] = "/nonexistent/out";
    char *argv[] = {a0, in, out, nullptr};
    int status = 0;
    try {
        // With null FOBs the input and output are the files named in argv.
        shorten(nullptr, nullptr, 3, argv);
    } catch (const sphere::codec_exit &e) {
        status = e.status;
    }
    exitmessage = nullptr;
    // For a failed system call the status is the errno value, not the 1 of the codec's own
    // refusals.
    EXPECT_EQ(status, ENOENT);
    EXPECT_STREQ(msg, "fopen(\"/nonexistent/in.raw\", \"r\"): No such file or directory\n");
}

TEST(ShortenRoundTrip, NamedFiles)
{
    TempDir dir;
    const std::string name = dir.file("x.raw");
    bytes input = speech_like(1000, 1, 5, 9);
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
    char a0[] = "shorten", t[] = "-ts16lh", x[] = "-x";
    std::string shn = name + ".shn";
    // argv needs writable, zero-ended strings, so the names are copied and the terminator added by
    // hand.
    std::vector<char> n1(name.begin(), name.end()), n2(shn.begin(), shn.end());
    n1.push_back(0);
    n2.push_back(0);
    char *argv1[] = {a0, t, n1.data(), nullptr};
    EXPECT_EQ(shorten(nullptr, nullptr, 3, argv1), 0);
    EXPECT_FALSE(std::filesystem::exists(name)); // one name: the input goes
    // Given the .shn name alone, extraction drops the suffix and so recreates the first file.
    char *argv2[] = {a0, x, n2.data(), nullptr};
    EXPECT_EQ(shorten(nullptr, nullptr, 3, argv2), 0);
    std::ifstream back(name, std::ios::binary);
    bytes got((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, input);

    // Two names: the input stays and its permission bits go to the output.
    const std::string out = dir.file("y.shn");
    std::filesystem::permissions(name, std::filesystem::perms(0640));
    std::vector<char> n3(out.begin(), out.end());
    n3.push_back(0);
    char *argv3[] = {a0, t, n1.data(), n3.data(), nullptr};
    EXPECT_EQ(shorten(nullptr, nullptr, 4, argv3), 0);
    EXPECT_TRUE(std::filesystem::exists(name));
    EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms(0640));
}

TEST(ShortenRoundTrip, FileAttributesIncludeTheOwner)
{
    TempDir dir;
    const std::string from = dir.file("from"), to = dir.file("to");
    std::ofstream(from) << "a";
    std::ofstream(to) << "b";
    // Changing the owner needs root, so the test skips itself for other users, after the files are
    // made and before anything is checked.
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    ASSERT_EQ(chown(from.c_str(), 4321, 5432), 0);
    ASSERT_EQ(chmod(from.c_str(), 0604), 0);
    EXPECT_EQ(dupfileinfo(from.c_str(), to.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 5432u);
    // The mask drops the file type bits from st_mode and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // A source that can't be read is reported by a nonzero result.
    EXPECT_NE(dupfileinfo(dir.file("missing").c_str(), to.c_str()), 0);
}

// ---------------------------------------------------------------------------
// Options and embedding

TEST(ShortenOptions, RefusalsEndWithTheirMessage)
{
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // Values appear both joined to the flag and as the next argument. Rows with several flags test
    // rules that depend on a combination, such as order 8 against block size 8.
    const row table[] = {
        {{"-a", "-1"}, "number of bytes to copy must be positive\n"},
        {{"-b0"}, "block size must be greater than zero\n"},
        {{"-b3"}, "blocksize must be greater than 3\n"},
        {{"-c0"}, "number of channels must be greater than zero\n"},
        {{"-m-2"}, "number of blocks for mean estimation must be positive\n"},
        {{"-p65"}, "linear prediction order must be in the range 0 ... 64\n"},
        {{"-b8", "-p8"}, "the predictor order must be less than the block size\n"},
        {{"-q-1"}, "quantisation level must be positive\n"},
        {{"-tfoo"}, "unknown file type: foo\n"},
        {{"-v3"}, "currently supported versions are in the range 0 ... 2\n"},
        {{"-u"}, "the -u flag is only applicable to otherwise lossless ulaw coding\n"},
        {{"-tulaw", "-u", "-q2"}, "the -u flag is only applicable to otherwise lossless ulaw coding\n"},
        {{"-tulaw", "-r4,5"}, "non-parseable float: 4,5\n"},
        {{"-v0", "-p4"}, "format version 0 supports neither -p nor -m above 0\n"},
        {{"-r2"}, "channel 0: expected bit rate must be >= 2.5: 2.0\n"},
        {{"-r"}, ""},
    };
    for (const row &r : table) {
        // The pointers in argv point into the strings of args, so args must not change once they
        // have been taken.
        std::vector<std::string> args = {"shorten"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // The text is used as a regular expression, anchored at the start so that nothing may come
        // before it. An empty message drops the anchor, and just the closing usage line is
        // checked.
        const std::string msg = r.message.empty() ? "" : "^shorten: " + r.message;
        const auto run = [&argv] {
            // The samples are valid input, so the exit is down to the options.
            FOB *in = memory_fob(le16({1, 2, 3, 4}));
            FOB *out = fob_create(nullptr);
            shorten(in, out, static_cast<int>(argv.size()), argv.data());
        };
        EXPECT_EXIT(run(),
            testing::ExitedWithCode(1), msg + ".*shorten: for more information use: shorten -h\n$")
            << r.args[0];
    }
}

TEST(ShortenOptions, HelpExitsZero)
{
    char a0[] = "shorten", h[] = "-h";
    char *argv[] = {a0, h, nullptr};
    EXPECT_EXIT(shorten(nullptr, nullptr, 2, argv), testing::ExitedWithCode(0), "");
}

TEST(ShortenEmbedding, FlagVectorAndResults)
{
    shorten_init();
    // Argument 0 is the program name, so 255 flags fill a vector of 256, and one more is refused
    // with 100.
    for (int i = 1; i <= 255; i++)
        ASSERT_EQ(shorten_set_flag("-c1"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(shorten_set_flag("-c1"), 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "shorten_set_flag: maximum argument count exceeded\n");
    // A new init drops the full vector; the dump below shows just the name and the two flags added
    // since.
    shorten_init();
    EXPECT_EQ(shorten_set_ftype("s16hl"), 0);
    EXPECT_EQ(shorten_set_channel_count(2), 0);
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    shorten_dump_flags(f);
    // The stream must be closed before text is read: open_memstream() updates the pointer and
    // length on a flush or close. The buffer belongs to the caller.
    std::fclose(f);
    EXPECT_STREQ(text, "Shorten Arguements:\n   Arg 0: embedded-shorten\n   Arg 1: -ts16hl\n"
                       "   Arg 2: -c2\n");
    std::free(text);
    shorten_reset_flags();

    testing::internal::CaptureStderr();
    run_result r = embedded({"-k"}, le16({1, 2, 3, 4}), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embedded-shorten: unknown option -k\n");
    EXPECT_TRUE(r.threw);
    EXPECT_EQ(r.status, 1);
    // The complaint goes to stderr and not to the message buffer, so a caller sees just the
    // status.
    EXPECT_EQ(r.message, "");
}

// ---------------------------------------------------------------------------
// Damaged streams

TEST(ShortenDamage, RefusedWithTheCodecExit)
{
    // A valid header up to its last field, for the rows whose damage lies in the commands after
    // it.
    const std::string head = ulong_5 + ulong_1 + ulong_256 + ulong_0 + ulong_4 + ulong_0;
    struct row {
        const char *name;
        bytes stream;
    };
    // Each image goes wrong in one field, with values just past the limit where there is one. In
    // the order 65 row, 0111 is width 7 and 1 1000001 the value 65. In the width 32 row, 00001 000
    // is 4 * 8 + 0 = 32.
    const row table[] = {
        {"no magic", {'a', 'j', 'k'}},
        {"version 3", {'a', 'j', 'k', 'g', 3, 0, 0, 0, 0}},
        {"type 9", image(2, "0100" "11001" + ulong_1)},
        {"no channels", image(2, ulong_5 + ulong_0)},
        {"block size 0", image(2, ulong_5 + ulong_1 + ulong_0)},
        {"order 65", image(2, ulong_5 + ulong_1 + ulong_256 + "0111" "11000001")},
        {"function 9", image(2, head + "001" "01")},
        {"block size above the header's", image(2, head + "0101" "00110" "11000000000")},
        {"bit shift 33", image(2, head + "0110" "000000001" "01")},
        {"width 32", image(2, head + "100" "00001" "000")},
        {"premature end", bytes{'a', 'j', 'k', 'g', 2, 0xE0}},
    };
    for (const row &r : table) {
        run_result got = embedded({}, r.stream, true);
        EXPECT_TRUE(got.threw) << r.name;
        EXPECT_EQ(got.status, 1) << r.name;
    }
}

TEST(ShortenDamage, OutputStopsAtTheCap)
{
    bytes input = speech_like(5000, 2, 5, 11);
    bytes stream = compress({"-ts16lh", "-c2"}, input);
    // 1001 bytes hold 250 frames of 4 bytes with 1 left over. That is less than the default block
    // of 256 frames, so the cut falls inside the first block. Reaching the cap isn't an error, so
    // nothing is thrown.
    run_result r = embedded({}, stream, true, 1001);
    EXPECT_FALSE(r.threw);
    EXPECT_EQ(r.out.size(), 1000u); // whole frames of 4 bytes
    EXPECT_EQ(r.out, bytes(input.begin(), input.begin() + 1000));
}

TEST(ShortenDamage, TruncationsAndMutationsNeverCrash)
{
    bytes input = speech_like(700, 2, 5, 5);
    // One stream without and one with linear prediction, so the QLPC path meets damage too.
    for (const char *p : {"-p0", "-p6"}) {
        bytes stream = compress({"-ts16lh", "-c2", "-b64", p}, input);
        // Covers each proper prefix, from the empty stream to one byte short of the end.
        for (size_t n = 0; n < stream.size(); n++) {
            run_result r = embedded({}, bytes(stream.begin(), stream.begin() + n), true, 1 << 20);
            // A cut stream may end in a codec_exit or return normally, but a normal return can't
            // give more than the original input.
            ASSERT_TRUE(r.threw || r.out.size() <= input.size()) << n;
        }
        std::mt19937 rng(3);
        for (size_t i = 0; i < stream.size(); i++) {
            bytes m = stream;
            // The value XORed in lies between 1 and 255, so the byte does change.
            m[i] ^= static_cast<unsigned char>(1 + rng() % 255);
            run_result r = embedded({}, m, true, 1 << 20);
            // A damaged header may ask for far more data than the 2800 bytes that went in, so the
            // cap bounds the output and the time of the loop.
            ASSERT_LE(r.out.size(), size_t{1} << 20);
        }
    }
}

} // namespace
