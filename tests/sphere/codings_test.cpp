// Sample codings against the G.711 reference, and the checksums.
#include "sphere/file_internal.h"
#include "sphere/sphere.h"

#include "zuna/g711_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <vector>

namespace {

// Compares the mu-law, A-law and bit-reversal code with a separate G.711 reference, then checks
// the 16-bit checksums against sums worked out by hand. Single-sample functions are tried over
// their whole input range, and the block converters are run in both byte orders. host_sbf and
// other_sbf name the machine's own order and its opposite, and swapped gives the value expected in
// the opposite one, so the same expectations hold on either kind of machine.
SP_sample_byte_fmt host_sbf()
{
    return get_natural_sbf(2);
}
SP_sample_byte_fmt other_sbf()
{
    return host_sbf() == SP_sbf_01 ? SP_sbf_10 : SP_sbf_01;
}
// The value goes through uint16_t so that the right shift brings in zeros instead of copies of the
// sign bit. For example -32124 is 0x8284 and becomes 0x8482.
short swapped(int v)
{
    auto u = static_cast<uint16_t>(v);
    return static_cast<short>(static_cast<uint16_t>((u >> 8) | (u << 8)));
}

TEST(MuLaw, EncoderMatchesReferenceForEvery16BitValue)
{
    // The counter is an int because a short could not pass 32767 to end the loop. ASSERT stops at
    // the first wrong value instead of reporting up to 65536 of them.
    for (int v = -32768; v <= 32767; v++)
        ASSERT_EQ(linear2ulaw(v), g711::g711_mu_encode(v)) << v;
}

TEST(MuLaw, AnchorValues)
{
    EXPECT_EQ(linear2ulaw(0), 0xFF);
    EXPECT_EQ(linear2ulaw(-1), 0x7F);
    EXPECT_EQ(linear2ulaw(32767), 0x80);
    EXPECT_EQ(linear2ulaw(-32768), 0x00);
    EXPECT_EQ(linear2ulaw(100), 0xF2);
    EXPECT_EQ(linear2ulaw(-100), 0x72);
    // Mu-law has two codes for zero, 0xFF and 0x7F, so decoding and encoding again turns 0x7F into
    // 0xFF. That is why no round trip is checked for mu-law.
    EXPECT_EQ(ulaw2linear(0xFF), 0);
    EXPECT_EQ(ulaw2linear(0x7F), 0);
    EXPECT_EQ(ulaw2linear(0x00), -32124);
    EXPECT_EQ(ulaw2linear(0x80), 32124);
}

TEST(MuLaw, DecoderAndTablesMatchReference)
{
    for (int b = 0; b < 256; b++) {
        int ref = g711::g711_mu_decode(b);
        EXPECT_EQ(ulaw2linear(static_cast<unsigned char>(b)), ref) << b;
        // The 10 table holds the plain numbers and the 01 table the same numbers with their bytes
        // exchanged.
        EXPECT_EQ(ulaw2linear_10_sbf_lut[b], ref) << b;
        EXPECT_EQ(ulaw2linear_01_sbf_lut[b], swapped(ref)) << b;
    }
}

TEST(ALaw, EncoderMatchesReferenceForEvery16BitValue)
{
    // The reference takes 13-bit input, so the low three bits are shifted away first. The values 0
    // to 7 all become 0, while -1 stays -1 and lands on the negative side with code 0x55.
    for (int v = -32768; v <= 32767; v++)
        ASSERT_EQ(linear2alaw(v), g711::g711_a_encode13(v >> 3)) << v;
    EXPECT_EQ(linear2alaw(0), 0xD5);
    EXPECT_EQ(linear2alaw(-1), 0x55);
}

TEST(ALaw, DecoderAndTablesMatchReferenceAndRoundTrip)
{
    for (int b = 0; b < 256; b++) {
        int ref = g711::g711_a_decode(b);
        EXPECT_EQ(alaw2linear(static_cast<unsigned char>(b)), ref) << b;
        EXPECT_EQ(alaw2linear_10_sbf_lut[b], ref) << b;
        EXPECT_EQ(alaw2linear_01_sbf_lut[b], swapped(ref)) << b;
        // Each A-law code decodes to a different value, with 8 and -8 nearest to zero, so encoding
        // must give back the same byte.
        EXPECT_EQ(linear2alaw(ref), b) << b;
    }
    EXPECT_EQ(alaw2linear(0x55), -8);
    EXPECT_EQ(alaw2linear(0xD5), 8);
    EXPECT_EQ(alaw2linear(0x00), -5504);
    EXPECT_EQ(alaw2linear(0x2A), -32256);
    EXPECT_EQ(alaw2linear(0xAA), 32256);
}

TEST(BitReverse, Table)
{
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(uchar_bitreverse_lut[b], g711::reverse8(b)) << b;
}

TEST(BlockDecoders, BothByteOrders)
{
    // Each byte equals its index, so position b in the output is the decoding of code b.
    std::vector<unsigned char> in(256);
    for (int b = 0; b < 256; b++)
        in[b] = static_cast<unsigned char>(b);
    std::vector<short> host(256), other(256);
    struct Case {
        void (*fn)(const unsigned char *, short *, SP_sample_byte_fmt, int);
        int (*ref)(int);
    };
    // This coding is mu-law with the bits of each byte reversed, so the reference undoes the
    // reversal before decoding. The unary plus in the table turns the lambda into the plain
    // function pointer that Case holds.
    auto pcu_ref = [](int b) { return g711::g711_mu_decode(g711::reverse8(b)); };
    const Case cases[] = {{ulaw2pcm2, g711::g711_mu_decode},
                          {alaw2pcm2, g711::g711_a_decode},
                          {pculaw2pcm2, +pcu_ref}};
    for (const auto &c : cases) {
        c.fn(in.data(), host.data(), host_sbf(), 256);
        c.fn(in.data(), other.data(), other_sbf(), 256);
        for (int b = 0; b < 256; b++) {
            EXPECT_EQ(host[b], c.ref(b)) << b;
            EXPECT_EQ(other[b], swapped(c.ref(b))) << b;
        }
    }
    // The byte 0x00 in least-significant-first order: -32124 = 0x8284.
    short v;
    unsigned char zero = 0;
    ulaw2pcm2(&zero, &v, SP_sbf_01, 1);
    unsigned char bytes[2];
    std::memcpy(bytes, &v, 2);
    EXPECT_EQ(bytes[0], 0x84);
    EXPECT_EQ(bytes[1], 0x82);
    // Reversing the bits of 0x01 gives 0x80, the mu-law code for 32124.
    unsigned char one = 0x01;
    pculaw2pcm2(&one, &v, host_sbf(), 1);
    EXPECT_EQ(v, 32124);
}

TEST(BlockEncoders, BothByteOrders)
{
    std::vector<short> host, other;
    // A step of 37 samples the range from -32768 to 32759 in 1772 values, enough to reach both
    // signs and all magnitudes without another full sweep.
    for (int v = -32768; v <= 32767; v += 37) {
        host.push_back(static_cast<short>(v));
        other.push_back(swapped(v));
    }
    int n = static_cast<int>(host.size());
    std::vector<unsigned char> a(n), b(n);
    struct Case {
        void (*fn)(const short *, SP_sample_byte_fmt, unsigned char *, int);
        int (*ref)(int);
    };
    auto a_ref = [](int v) { return g711::g711_a_encode13(v >> 3); };
    auto pcu_ref = [](int v) { return g711::reverse8(g711::g711_mu_encode(v)); };
    const Case cases[] = {{pcm22ulaw, g711::g711_mu_encode}, {pcm22alaw, +a_ref},
                          {pcm22pculaw, +pcu_ref}};
    for (const auto &c : cases) {
        c.fn(host.data(), host_sbf(), a.data(), n);
        c.fn(other.data(), other_sbf(), b.data(), n);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(a[i], c.ref(host[i])) << i;
            // Both inputs hold the same samples in different byte orders, so the coded bytes must
            // agree.
            ASSERT_EQ(b[i], a[i]) << i;
        }
    }
    short zero = 0;
    unsigned char out;
    // Zero encodes to 0xFF, which reads the same with its bits reversed.
    pcm22pculaw(&zero, host_sbf(), &out, 1);
    EXPECT_EQ(out, 0xFF);
}

TEST(Checksums, HandComputedSums)
{
    // The sum is 97 + 98 + 99.
    EXPECT_EQ(sp_compute_char_checksum("abc", 3), 294);
    // Bytes above 0x7F have to count as unsigned. Taken as signed chars these three would sum to
    // -131 instead of 637.
    const unsigned char high[] = {0xFF, 0xFE, 0x80};
    EXPECT_EQ(sp_compute_char_checksum(reinterpret_cast<const char *>(high), 3), 0xFF + 0xFE + 0x80);
    // 300 bytes of 0xFF: 76500 wraps to 10964.
    std::vector<char> ff(300, static_cast<char>(0xFF));
    EXPECT_EQ(sp_compute_char_checksum(ff.data(), 300), 76500 - 65536);

    // 65535 + 2 is 65537, which leaves 1 in 16 bits.
    const uint16_t wrap[] = {0xFFFF, 0x0002};
    EXPECT_EQ(sp_compute_short_checksum(wrap, 2, 0), 1);
    const uint16_t one = 0x0100;
    // The last argument asks for the bytes to be exchanged before adding, so 0x0100 counts as
    // 0x0001.
    EXPECT_EQ(sp_compute_short_checksum(&one, 1, 1), 1);
    const uint16_t list[] = {1000, 2000, static_cast<uint16_t>(-500), 30000, 40000};
    // 1000 + 2000 + 65036 + 30000 + 40000 = 138036 = 2 * 65536 + 6964
    EXPECT_EQ(sp_compute_short_checksum(list, 5, 0), 6964);
    // Unaligned start.
    unsigned char raw[5] = {0, 0x01, 0x00, 0x02, 0x00};
    // The two values start at an odd address. They read as 1 + 2 on a least-significant-first
    // machine and as 0x0100 + 0x0200 on the other.
    uint16_t expect = host_sbf() == SP_sbf_01 ? 3 : 0x0300;
    EXPECT_EQ(sp_compute_short_checksum(raw + 1, 2, 0), expect);
    EXPECT_EQ(sp_compute_short_checksum(nullptr, 0, 0), 0);

    EXPECT_EQ(sp_add_checksum(65535, 2), 1);
    // A checksum may be built in parts: 3000 for the first two values and 135036 - 131072 = 3964
    // for the other three add up to 6964.
    EXPECT_EQ(sp_add_checksum(sp_compute_short_checksum(list, 2, 0),
                              sp_compute_short_checksum(list + 2, 3, 0)),
              6964);
}

// One read may sum more values than an int counts. Zero pages (never
// touched, so never backed) with values only at the end: a count cut to an
// int sums nothing there.
TEST(Checksums, CountsAboveIntMax)
{
    // The count is 16 above 2^31, so it does not fit in an int, and the mapping takes a little
    // over 4 GiB of address space.
    const size_t count = (size_t{1} << 31) + 16;
    const size_t bytes = 2 * count;
    void *map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "no room to map " << bytes << " bytes";
    char *p = static_cast<char *>(map);
    const uint16_t three = 3;
    for (size_t i = count - 16; i < count; i++)
        std::memcpy(p + 2 * i, &three, 2);
    EXPECT_EQ(sphere::short_checksum(p, count, false), 16 * 3);
    // The last count bytes include all 16 threes. Each is one byte of 3 and one of 0, so the sum
    // is 48 in either byte order.
    EXPECT_EQ(sphere::char_checksum(p + bytes - count, count), 16 * 3);
    ::munmap(map, bytes);
}

} // namespace
