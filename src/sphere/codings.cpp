// Sample codings on the 16-bit scale (mu-law, A-law, bit-reversed mu-law)
// and the 16-bit checksums that SPHERE headers carry.
#include "sphere/file_internal.h"

#include <array>
#include <bit>
#include <cstring>

// The code below knows two byte orders, the host's and its mirror, so one exchange of two bytes
// must be enough to get from either to the other. A mixed-endian host would break that.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

namespace {

// Being constexpr, it can also run while the decode tables are built. The operands widen to int,
// so the cast is what drops the bits above 16: 0x1234 becomes 0x3412.
constexpr uint16_t swap16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// Encoder: position of the highest set bit of (biased magnitude >> 7).
constexpr std::array<int, 256> make_mu_exp_lut()
{
    std::array<int, 256> t{};
    // Each entry is one more than the entry of half its index, so t[2] and t[3] are 1 and t[255]
    // is 7. Entries 0 and 1 both stay 0.
    for (int i = 2; i < 256; i++)
        t[i] = t[i / 2] + 1;
    return t;
}
constexpr std::array<int, 256> exp_lut = make_mu_exp_lut();

// Decoder: segment base values (bias folded in, then removed).
constexpr std::array<int, 8> make_mu_dec_lut()
{
    std::array<int, 8> t{};
    // Gives 0 for segment 0, 132 for segment 1, 396 for segment 2 and 16764 for segment 7.
    for (int e = 0; e < 8; e++)
        t[e] = (132 << e) - 132;
    return t;
}
constexpr std::array<int, 8> dec_exp_lut = make_mu_dec_lut();

// A-law encoder: segment of a magnitude's high byte.
constexpr std::array<unsigned char, 128> make_alaw_table()
{
    std::array<unsigned char, 128> t{};
    // Index 0 stays 0, 1 gives 1, 2 and 3 give 2, and 64 to 127 give 7, so the result fits the
    // three segment bits of a code.
    for (int i = 1; i < 128; i++)
        t[i] = static_cast<unsigned char>(std::bit_width(static_cast<unsigned>(i)));
    return t;
}
constexpr std::array<unsigned char, 128> table = make_alaw_table();

// The code byte is stored inverted. 0x00 turns into 0xFF: exponent 7, mantissa 15, magnitude 16764
// + (15 << 10) = 32124, and the set sign bit makes it -32124.
constexpr int mu_decode(unsigned char byte)
{
    int u = ~byte & 0xFF;
    int exponent = (u >> 4) & 0x07;
    int mantissa = u & 0x0F;
    int magnitude = dec_exp_lut[exponent] + (mantissa << (exponent + 3));
    return (u & 0x80) ? -magnitude : magnitude;
}

// Here a set sign bit means positive, the reverse of mu_decode. 0xAA ^ 0x55 is 0xFF: segment 7,
// mantissa 15, so (240 + 264) << 6 = 32256. Segment 0 has its own formula because it lacks the
// leading 256 that the others add.
constexpr int a_decode(unsigned char byte)
{
    int a = byte ^ 0x55;
    int s = (a >> 4) & 0x07;
    int m = a & 0x0F;
    int magnitude = s == 0 ? m * 16 + 8 : (m * 16 + 264) << (s - 1);
    return (a & 0x80) ? magnitude : -magnitude;
}

// The swap is done on the table entries at compile time, so decoding into the other byte order
// costs no more than decoding into the host's.
template <int (*Decode)(unsigned char), bool Swap>
constexpr std::array<int16_t, 256> make_decode_lut()
{
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        auto v = static_cast<uint16_t>(Decode(static_cast<unsigned char>(i)));
        t[i] = static_cast<int16_t>(Swap ? swap16(v) : v);
    }
    return t;
}

// Reversing twice gives the byte back (0x01 to 0x80 and again to 0x01), so one table serves both
// before decoding and after encoding.
constexpr std::array<unsigned char, 256> make_bitreverse_lut()
{
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b))
                r |= 0x80 >> b;
        t[i] = static_cast<unsigned char>(r);
    }
    return t;
}

constexpr auto mu_native = make_decode_lut<mu_decode, false>();
constexpr auto mu_swapped = make_decode_lut<mu_decode, true>();
constexpr auto a_native = make_decode_lut<a_decode, false>();
constexpr auto a_swapped = make_decode_lut<a_decode, true>();
constexpr auto bitreverse = make_bitreverse_lut();

// Pins both ends of the scale and the two codes that decode to zero. A slip in the tables stops
// the build.
static_assert(mu_decode(0x00) == -32124 && mu_decode(0x7F) == 0 && mu_decode(0x80) == 32124 &&
              mu_decode(0xFF) == 0);
// A-law has no code for zero; the values nearest to it are -8 and 8.
static_assert(a_decode(0x55) == -8 && a_decode(0xD5) == 8 && a_decode(0x00) == -5504 &&
              a_decode(0x2A) == -32256 && a_decode(0xAA) == 32256);

// Anything other than the host's two-byte order counts as swapped, so callers should pass a
// two-byte format here.
bool host_order(SP_sample_byte_fmt sbf)
{
    return sbf == get_natural_sbf(2);
}

// Each input byte grows to two output bytes and the loop runs forward, so the buffers must not
// share their start: output[0] would overwrite input[1] before it is read. When pre is given, each
// code byte goes through it before the sample lookup.
void decode_block(const unsigned char *input, short *output, int n, const int16_t *lut,
                  const unsigned char *pre)
{
    if (n <= 0)
        return;
    if (pre) {
        for (int i = 0; i < n; i++)
            output[i] = lut[pre[input[i]]];
    } else {
        for (int i = 0; i < n; i++)
            output[i] = lut[input[i]];
    }
}

// The sample is brought into host order first, because the encoder works on its numeric value. The
// bit reversal comes last, because it applies to the finished code byte.
template <unsigned char (*Encode)(int), bool Reverse>
void encode_block(const short *input, SP_sample_byte_fmt sbf, unsigned char *output, int n)
{
    if (n <= 0)
        return;
    bool swap = !host_order(sbf);
    for (int i = 0; i < n; i++) {
        uint16_t v = static_cast<uint16_t>(input[i]);
        if (swap)
            v = swap16(v);
        unsigned char c = Encode(static_cast<int16_t>(v));
        output[i] = Reverse ? bitreverse[c] : c;
    }
}

} // namespace

// The plain ("10") tables hold values in host order, the "01" ones swapped;
// the names come from the big-endian host where plain meant MSB first.
const int16_t *const ulaw2linear_10_sbf_lut = mu_native.data();
const int16_t *const ulaw2linear_01_sbf_lut = mu_swapped.data();
const int16_t *const alaw2linear_10_sbf_lut = a_native.data();
const int16_t *const alaw2linear_01_sbf_lut = a_swapped.data();
// These pointers refer to static arrays, so they stay valid for the whole run and must not be
// freed.
const unsigned char *const uchar_bitreverse_lut = bitreverse.data();

// For 1000 the biased value is 1132, 1132 >> 7 is 8, the exponent is 3 and the mantissa 1, so the
// code is ~0x31, or 0xCE. Decoding that gives 988.
unsigned char linear2ulaw(int value)
{
    // Only the low 16 bits count, read as signed: 65535 is taken as -1.
    int sample = static_cast<int16_t>(static_cast<uint16_t>(value));
    int sign = 0;
    if (sample < 0) {
        sign = 0x80;
        sample = -sample;
    }
    // With the bias of 132 the largest value becomes 32767, which keeps the table index within
    // 255. The limit also catches 32768, the negation of -32768, which fits because sample is an
    // int.
    if (sample > 32635)
        sample = 32635;
    sample += 132;
    int exponent = exp_lut[(sample >> 7) & 0xFF];
    int mantissa = (sample >> (exponent + 3)) & 0x0F;
    return static_cast<unsigned char>(~(sign | (exponent << 4) | mantissa) & 0xFF);
}

int ulaw2linear(unsigned char byte)
{
    return mu_decode(byte);
}

// For 1000 the high byte is 3, so the segment is 2, the mantissa is (1000 >> 5) & 15 = 15, and
// 0xAF ^ 0x55 gives 0xFA. That decodes to 1008.
unsigned char linear2alaw(int value)
{
    int sample = static_cast<int16_t>(static_cast<uint16_t>(value));
    int sign = 0x80;
    if (sample < 0) {
        // Maps -1 to 0 and -32768 to 32767, so the high byte stays within the 128 entries of the
        // table without clipping.
        sample = -sample - 1;
        sign = 0;
    }
    int segment = table[sample >> 8];
    // Segments 0 and 1 share a step of 16, hence the same shift; from segment 2 on, the step
    // doubles with each segment.
    int mantissa = segment < 2 ? (sample >> 4) & 0x0F : (sample >> (segment + 3)) & 0x0F;
    return static_cast<unsigned char>((sign | (segment << 4) | mantissa) ^ 0x55);
}

int alaw2linear(unsigned char byte)
{
    return a_decode(byte);
}

// sbf is the byte order wanted in output. It is met by the choice of table, so the samples need no
// swap afterwards.
void ulaw2pcm2(const unsigned char *input, short *output, SP_sample_byte_fmt sbf, int n)
{
    decode_block(input, output, n, host_order(sbf) ? mu_native.data() : mu_swapped.data(),
                 nullptr);
}

void alaw2pcm2(const unsigned char *input, short *output, SP_sample_byte_fmt sbf, int n)
{
    decode_block(input, output, n, host_order(sbf) ? a_native.data() : a_swapped.data(), nullptr);
}

void pculaw2pcm2(const unsigned char *input, short *output, SP_sample_byte_fmt sbf, int n)
{
    decode_block(input, output, n, host_order(sbf) ? mu_native.data() : mu_swapped.data(),
                 bitreverse.data());
}

void pcm22ulaw(const short *input, SP_sample_byte_fmt sbf, unsigned char *output, int n)
{
    encode_block<linear2ulaw, false>(input, sbf, output, n);
}

void pcm22alaw(const short *input, SP_sample_byte_fmt sbf, unsigned char *output, int n)
{
    encode_block<linear2alaw, false>(input, sbf, output, n);
}

void pcm22pculaw(const short *input, SP_sample_byte_fmt sbf, unsigned char *output, int n)
{
    encode_block<linear2ulaw, true>(input, sbf, output, n);
}

// n counts two-byte values, not bytes. The sum wraps at 65536: 0xFFFF plus 0x0002 gives 1. Each
// value is swapped before it is added, because carries between the bytes would make a swap of the
// final sum differ.
uint16_t sphere::short_checksum(const void *buffer, size_t n, bool swap)
{
    const auto *p = static_cast<const unsigned char *>(buffer);
    uint16_t sum = 0;
    if (!p)
        return 0;
    // memcpy per value: the buffer need not be 2-byte aligned.
    if (swap) {
        for (size_t i = 0; i < n; i++) {
            uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            sum = static_cast<uint16_t>(sum + swap16(v));
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            uint16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            sum = static_cast<uint16_t>(sum + v);
        }
    }
    return sum;
}

uint16_t sphere::char_checksum(const char *buffer, size_t n)
{
    uint32_t sum = 0;
    if (!buffer)
        return 0;
    // Read as unsigned so that a byte of 0x80 or more adds 128 to 255 instead of a negative amount
    // where char is signed.
    const auto *p = reinterpret_cast<const unsigned char *>(buffer);
    for (size_t i = 0; i < n; i++)
        sum += p[i];
    return static_cast<uint16_t>(sum);
}

// The count is tested while still signed; cast to size_t, a negative one would become a huge
// length.
uint16_t sp_compute_short_checksum(const void *buffer, int n, int swap)
{
    return n <= 0 ? 0 : sphere::short_checksum(buffer, static_cast<size_t>(n), swap != 0);
}

uint16_t sp_compute_char_checksum(const char *buffer, int n)
{
    return n <= 0 ? 0 : sphere::char_checksum(buffer, static_cast<size_t>(n));
}

// Both checksums are sums modulo 65536, so adding those of two adjoining pieces gives the checksum
// of the whole.
uint16_t sp_add_checksum(uint16_t a, uint16_t b)
{
    return static_cast<uint16_t>(a + b);
}
