/*
 * Checks typed array reads and writes on binary streams, byte by byte. Memory images and
 * hand-worked big-endian bytes go through miio_put and miio_get on temporary files, and
 * little-endian input is made by reversing each part. The read flag and machine code choose
 * between direct reading, swapped reading, 8-byte longs and refusal, and further tests walk those
 * choices. Short data, refused machines and bad arguments can end the process, so those cases run
 * in GoogleTest child processes matched on exit status and stderr. Each test builds its own
 * streams; only constant tables are shared.
 */
#include "zuna/miio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A stream holding exactly `data`, positioned at its start.
FILE *stream_of(const Bytes &data)
{
    FILE *fp = std::tmpfile();
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), fp);
    // A stream open for update needs a reposition between writing and reading. The rewind does
    // that and also puts the first read at byte 0.
    std::rewind(fp);
    return fp;
}

// Takes the size from the current position, so call it only when the stream stands at its end, as
// it does after a run of writes. It leaves the stream at the end again, and a later read needs its
// own rewind.
Bytes contents(FILE *fp)
{
    std::fflush(fp);
    long end = std::ftell(fp);
    Bytes out(static_cast<size_t>(end));
    std::rewind(fp);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), fp), out.size());
    return out;
}

// Each part of part_bytes bytes, its bytes reversed: the little-endian image.
Bytes reversed_parts(const Bytes &be, size_t part_bytes)
{
    Bytes le = be;
    // With part_bytes 2, {1, 2, 3, 4} becomes {2, 1, 4, 3}. A tail shorter than one part stays as
    // it is, and part_bytes must not be 0, or i would never advance.
    for (size_t i = 0; i + part_bytes <= le.size(); i += part_bytes)
        std::reverse(le.begin() + i, le.begin() + i + part_bytes);
    return le;
}

// One element of each type code, its memory image and its big-endian bytes
// worked out by hand from IEEE 754 and two's complement.
struct Image {
    // Only streamed into failure messages, to tell which row of the table failed.
    const char *label;
    int type;
    Bytes memory;  // host (little-endian) memory image of the element
    Bytes be;      // on disk, big-endian
    // For the complex types this is the size of one half, not of the element: the real part stays
    // ahead of the imaginary part when the bytes are swapped.
    size_t part;   // bytes per part
};

// Copies the object's bytes as they lie in memory, so T must be trivially copyable.
template <class T> Bytes mem(const T &v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

std::vector<Image> images()
{
    // Example: -2.5 is -1.25 * 2^1, so the sign bit is 1, the exponent 1023 + 1 = 0x400 and the
    // fraction .25, which gives C0 04 and six zero bytes. For the float -0.375 = -1.5 * 2^-2 the
    // exponent is 127 - 2 = 125, giving BE C0 00 00. The fixed-width casts keep the LONG and SHORT
    // images at 4 and 2 bytes.
    return {
        {"double -2.5", DOUBLE, mem(-2.5), {0xC0, 0x04, 0, 0, 0, 0, 0, 0}, 8},
        {"double 1.0", DOUBLE, mem(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 8},
        {"float 1.0", FLOAT, mem(1.0f), {0x3F, 0x80, 0, 0}, 4},
        {"float -0.375", FLOAT, mem(-0.375f), {0xBE, 0xC0, 0, 0}, 4},
        {"long 0x01020304", LONG, mem(int32_t{0x01020304}), {1, 2, 3, 4}, 4},
        {"long -2", LONG, mem(int32_t{-2}), {0xFF, 0xFF, 0xFF, 0xFE}, 4},
        {"short 258", SHORT, mem(int16_t{258}), {1, 2}, 2},
        {"short -32768", SHORT, mem(int16_t{-32768}), {0x80, 0}, 2},
        {"char", CHAR, mem('Z'), {'Z'}, 1},
        {"byte -3", BYTE, mem(int8_t{-3}), {0xFD}, 1},
        {"dcplx", DOUBLE_CPLX, mem(double_cplx{1.0, -2.5}),
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}, 8},
        {"fcplx", FLOAT_CPLX, mem(float_cplx{-0.375f, 1.0f}), {0xBE, 0xC0, 0, 0, 0x3F, 0x80, 0, 0}, 4},
        {"lcplx", LONG_CPLX, mem(long_cplx{-2, 0x01020304}), {0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4}, 4},
        {"scplx", SHORT_CPLX, mem(short_cplx{258, -1}), {1, 2, 0xFF, 0xFF}, 2},
        {"bcplx", BYTE_CPLX, mem(byte_cplx{-3, 127}), {0xFD, 0x7F}, 1},
    };
}

// miio_put takes no machine code, and both flag values must give identical bytes. The flag
// therefore matters for reading only.
TEST(MiioImages, EveryTypeIsWrittenBigEndianWhateverTheFlag)
{
    for (const Image &im : images()) {
        for (int flag : {0, 1}) {
            FILE *fp = std::tmpfile();
            EXPECT_EQ(miio_put(im.type, im.memory.data(), 1, flag, fp), 1) << im.label;
            EXPECT_EQ(contents(fp), im.be) << im.label << " flag " << flag;
            std::fclose(fp);
        }
    }
}

TEST(MiioImages, BigEndianImagesReadOnDirectMachinesAndWithObxFlag)
{
    // flag 1 reads big-endian whatever the machine, even a refused one.
    const std::vector<std::pair<int, int>> readers = {{0, 4}, {0, 2}, {0, 21}, {1, 24}, {1, 22},
                                                      {1, 23}, {1, 0}};
    for (const Image &im : images()) {
        for (auto [flag, mc] : readers) {
            FILE *fp = stream_of(im.be);
            // The 0xAA filling makes a byte that the read leaves unwritten show up in the
            // comparison with im.memory.
            Bytes got(im.memory.size(), 0xAA);
            EXPECT_EQ(miio_get(im.type, got.data(), 1, flag, mc, fp), 1) << im.label;
            EXPECT_EQ(got, im.memory) << im.label << " flag " << flag << " machine " << mc;
            EXPECT_EQ(std::ftell(fp), static_cast<long>(im.be.size()));
            std::fclose(fp);
        }
    }
}

TEST(MiioImages, LittleEndianImagesReadOnSwappedMachines)
{
    for (const Image &im : images()) {
        // These codes swap only while the flag is 0; with flag 1 the same machines read big-endian
        // data, as the test above shows for 24 and 22.
        for (int mc : {6, 7, 22, 24}) {
            if (mc == 22 && (im.type == LONG || im.type == LONG_CPLX))
                continue;  // 8-byte longs, below
            // Reversal goes by part, not by element: turning all 16 bytes of a DOUBLE_CPLX around
            // would also exchange its real and imaginary halves.
            FILE *fp = stream_of(reversed_parts(im.be, im.part));
            Bytes got(im.memory.size(), 0xAA);
            EXPECT_EQ(miio_get(im.type, got.data(), 1, 0, mc, fp), 1) << im.label;
            EXPECT_EQ(got, im.memory) << im.label << " machine " << mc;
            std::fclose(fp);
        }
    }
}

TEST(MiioImages, IntHasNoTypeCodeButTheLongLayout)
{
    const int32_t v = -2;
    FILE *fp = std::tmpfile();
    EXPECT_EQ(miio_put_int(&v, 1, 0, fp), 1);
    EXPECT_EQ(contents(fp), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    std::fclose(fp);

    int32_t got = 0;
    // The value takes four bytes and four more follow, so a read of 8 bytes per int would be
    // caught by the position check below.
    fp = stream_of({0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0});
    EXPECT_EQ(miio_get_int(&got, 1, 0, 22, fp), 1);  // 4 bytes even on the Alpha
    EXPECT_EQ(got, -2);
    EXPECT_EQ(std::ftell(fp), 4);
    std::fclose(fp);
}

TEST(MiioByteOrder, TwoBytesAsShortOnEachPath)
{
    const Bytes data = {0x01, 0x02};
    // Read directly, 01 02 is 1 * 256 + 2 = 258; swapped, it is 2 * 256 + 1 = 513. Flag 1 brings
    // machine 24 back to 258.
    const struct { int flag, mc; int16_t want; } rows[] = {{0, 4, 258}, {0, 24, 513}, {1, 24, 258}};
    for (const auto &r : rows) {
        FILE *fp = stream_of(data);
        int16_t v = 0;
        EXPECT_EQ(miio_get_short(&v, 1, r.flag, r.mc, fp), 1);
        EXPECT_EQ(v, r.want) << "flag " << r.flag << " machine " << r.mc;
        std::fclose(fp);
    }
}

TEST(MiioByteOrder, AlphaLongsTakeEightBytesAndDropTheUpperHalf)
{
    // Each long is a little-endian low half followed by an upper half that does not match its
    // sign: 1 is followed by FF bytes and -2 by 12 34 00 00. A reader that let the upper half into
    // the result would not return 1 and -2.
    FILE *fp = stream_of({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0, 0});
    int32_t v[2] = {};
    EXPECT_EQ(miio_get_long(v, 2, 0, 22, fp), 2);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], -2);
    EXPECT_EQ(std::ftell(fp), 16);
    std::fclose(fp);

    fp = stream_of({5, 0, 0, 0, 9, 9, 9, 9, 0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    long_cplx c{};
    EXPECT_EQ(miio_get_lcplx(&c, 1, 0, 22, fp), 1);
    EXPECT_EQ(c.real, 5);
    EXPECT_EQ(c.imag, -5);
    std::fclose(fp);

    fp = stream_of({0, 0, 0, 7, 0, 0, 0, 8});
    EXPECT_EQ(miio_get_long(v, 2, 1, 22, fp), 2);  // with the obx flag: plain 4-byte longs
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[1], 8);
    std::fclose(fp);
}

// Many values: the reads and writes go through the whole-array and
// scratch-block paths; a swapped file is the big-endian image reversed.
TEST(MiioByteOrder, LargeArraysRoundTripInBothOrders)
{
    const int n = 50000;
    std::vector<int16_t> s(n);
    std::vector<double> d(n);
    std::vector<int32_t> l(n);
    for (int i = 0; i < n; ++i) {
        // The largest product, 49999 * 7919 = 395942081, still fits in an int; the cast then keeps
        // the low 16 bits.
        s[i] = static_cast<int16_t>(i * 7919);
        d[i] = i * 0.001 - 17.0;
        // The multiplication is done unsigned because it wraps around, which would be undefined
        // behaviour for a signed int.
        l[i] = static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u);  // all four bytes vary
    }
    FILE *fs = std::tmpfile(), *fd = std::tmpfile(), *fl = std::tmpfile();
    ASSERT_EQ(miio_put_short(s.data(), n, 1, fs), n);
    ASSERT_EQ(miio_put_double(d.data(), n, 0, fd), n);
    ASSERT_EQ(miio_put_long(l.data(), n, 0, fl), n);
    const Bytes bs = contents(fs), bd = contents(fd), bl = contents(fl);
    ASSERT_EQ(bs.size(), 2u * n);
    // Element 0 is zero and fills bytes 0 and 1, so bytes 2 and 3 belong to s[1] = 7919.
    EXPECT_EQ(bs[2], 0x1E);  // 7919 = 0x1EEF, most significant byte first
    EXPECT_EQ(bs[3], 0xEF);

    std::vector<int16_t> s2(n);
    std::vector<double> d2(n);
    std::vector<int32_t> l2(n);
    // contents() left both streams at their end; without the rewinds the reads would find no data.
    // fl needs none, since only its bytes in bl are used again.
    std::rewind(fs);
    std::rewind(fd);
    EXPECT_EQ(miio_get_short(s2.data(), n, 0, 4, fs), n);
    EXPECT_EQ(miio_get_double(d2.data(), n, 0, 4, fd), n);
    EXPECT_EQ(s2, s);
    EXPECT_EQ(d2, d);

    FILE *ss = stream_of(reversed_parts(bs, 2));
    FILE *sd = stream_of(reversed_parts(bd, 8));
    // Clears the results of the direct reads, which would otherwise let a swapped read that stored
    // nothing pass.
    std::fill(s2.begin(), s2.end(), 0);
    std::fill(d2.begin(), d2.end(), 0);
    EXPECT_EQ(miio_get_short(s2.data(), n, 0, 24, ss), n);
    EXPECT_EQ(miio_get_double(d2.data(), n, 0, 7, sd), n);
    EXPECT_EQ(s2, s);
    EXPECT_EQ(d2, d);

    // Alpha longs: each little-endian value followed by 4 bytes of junk.
    Bytes alpha;
    const Bytes le = reversed_parts(bl, 4);
    for (int i = 0; i < n; ++i) {
        alpha.insert(alpha.end(), le.begin() + 4 * i, le.begin() + 4 * i + 4);
        alpha.insert(alpha.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    }
    FILE *sl = stream_of(alpha);
    EXPECT_EQ(miio_get_long(l2.data(), n, 0, 22, sl), n);
    EXPECT_EQ(l2, l);
    for (FILE *f : {fs, fd, fl, ss, sd, sl})
        std::fclose(f);
}

TEST(MiioMachines, DirectClassIsExactlyTheListedCodes)
{
    // The loop runs past both ends of the known codes, so negative and too large codes must give 0
    // as well, not just the swapped and refused ones.
    const std::set<int> direct = {1, 2, 3, 4, 5, 8, 9, 10, 13, 15, 17, 18, 19, 20, 21};
    for (int mc = -3; mc < 40; ++mc)
        EXPECT_EQ(obx_default(mc), direct.count(mc) ? 1 : 0) << mc;
}

TEST(MiioMachines, RefusedMachinesEndTheProcessWithTheirName)
{
    const Bytes data(16, 0);
    const struct { int mc; const char *name; } rows[] = {
        {23, "Solaris86"}, {0, "Invalid"}, {11, "DEC_Vax"}, {16, "Cray"}, {14, "Apollo_10000"}};
    for (const auto &r : rows) {
        // The text is used as a regular expression on the child's stderr. The flag must be 0 in
        // these calls, because flag 1 reads big-endian data even for a refused machine.
        const std::string msg = std::string("ZUNA file input routine: this file was written on a ") +
                                r.name + " and cannot be read on this machine.\n";
        // CHAR and BYTE are left out since they have no byte order and are read from every
        // machine, as a later test checks.
        for (int type : {DOUBLE, FLOAT, LONG, SHORT, DOUBLE_CPLX, SHORT_CPLX}) {
            EXPECT_EXIT(
                {
                    FILE *fp = stream_of(data);
                    double buf[4];
                    miio_get(type, buf, 1, 0, r.mc, fp);
                },
                testing::ExitedWithCode(1), msg)
                << r.name << " type " << type;
        }
        EXPECT_EXIT(
            {
                FILE *fp = stream_of(data);
                int32_t v;
                miio_get_int(&v, 1, 0, r.mc, fp);
            },
            testing::ExitedWithCode(1), msg);
    }
}

TEST(MiioMachines, CodesOutsideTheTableAreRefusedWithoutIndexingIt)
{
    // Takes in the code just below 0, the ones just above 24, and the smallest int, which is
    // written as a subtraction because 2147483648 does not fit in an int.
    for (int mc : {-1, 25, 26, 1000, -2147483647 - 1}) {
        EXPECT_EXIT(
            {
                FILE *fp = stream_of(Bytes(8, 0));
                double v;
                miio_get_double(&v, 1, 0, mc, fp);
            },
            testing::ExitedWithCode(1),
            "this file was written on a machine of unknown code " + std::to_string(mc) +
                " and cannot be read on this machine\\.\n")
            << mc;
    }
}

TEST(MiioMachines, CharsAndBytesReadFromEveryMachine)
{
    for (int mc : {23, 0, 11, 99, -5}) {
        // The two reads share the stream: the chars take the first two bytes, the bytes go on from
        // there. 0x80 must come out as -128, so the sign has to survive.
        FILE *fp = stream_of({'a', 'b', 0x80, 0x7F});
        char c[2];
        int8_t b[2];
        EXPECT_EQ(miio_get_char(c, 2, 0, mc, fp), 2);
        EXPECT_EQ(miio_get_byte(b, 2, 0, mc, fp), 2);
        EXPECT_EQ(c[0], 'a');
        EXPECT_EQ(b[0], -128);
        EXPECT_EQ(b[1], 127);
        std::fclose(fp);
        fp = stream_of({0x80, 0x01});
        byte_cplx bc{};
        EXPECT_EQ(miio_get_bcplx(&bc, 1, 0, mc, fp), 1);
        EXPECT_EQ(bc.real, -128);
        EXPECT_EQ(bc.imag, 1);
        std::fclose(fp);
    }
}

// A count of 0 returns before the machine code is judged: 23, 0 and 77 would end the process for a
// multi-byte type if one element were asked for.
TEST(MiioMachines, ZeroCountTouchesNothingEvenForRefusedMachines)
{
    for (int type : {DOUBLE, FLOAT, LONG, SHORT, CHAR, BYTE, DOUBLE_CPLX, FLOAT_CPLX, LONG_CPLX,
                     SHORT_CPLX, BYTE_CPLX}) {
        for (int mc : {4, 24, 22, 23, 0, 77}) {
            FILE *fp = stream_of({1, 2, 3, 4});
            double buf[2];
            EXPECT_EQ(miio_get(type, buf, 0, 0, mc, fp), 0);
            EXPECT_EQ(std::ftell(fp), 0);
            EXPECT_EQ(miio_put(type, buf, 0, 1, fp), 0);
            EXPECT_EQ(std::ftell(fp), 0);
            std::fclose(fp);
        }
    }
}

// Data that end before the request is met: whole elements are counted, a
// part cut short is consumed on the direct path, fatal on the swapped one.
struct Cut {
    const char *fn;
    int type;  // 0: miio_get_int
    int flag, mc;
    // Bytes in the stream, which may stop in the middle of an element or of a part.
    size_t available;
    int n;
    int count;         // result, when the read returns
    // Names the reader in the message. For complex types it is the complex reader when a part is
    // missing altogether, but on the swapped path the part's own reader when a part is cut. Null
    // means that the read returns and count applies.
    const char *word;  // when the process ends instead
};

// Example: 12 of 16 bytes of doubles on Sun4 give one whole element, and the 4 spare bytes are
// consumed without complaint. On Sun386i, 5 of 6 bytes of shorts end the process over the odd
// byte, while 4 of 6 simply count 2. A complex element whose real part is whole but whose
// imaginary part is not is fatal even on the direct path.
const Cut cuts[] = {
    {"double, obx, 7 of 8", DOUBLE, 1, 24, 7, 1, 0, nullptr},
    {"double, Linux, 7 of 8", DOUBLE, 0, 24, 7, 1, 0, "double"},
    {"double, Sun4, 12 of 16", DOUBLE, 0, 4, 12, 2, 1, nullptr},
    {"float, DS3100, 6 of 8", FLOAT, 0, 7, 6, 2, 0, "float"},
    {"float, DS3100, 4 of 8", FLOAT, 0, 7, 4, 2, 1, nullptr},
    {"short, Sun386i, 4 of 6", SHORT, 0, 6, 4, 3, 2, nullptr},
    {"short, Sun386i, 5 of 6", SHORT, 0, 6, 5, 3, 0, "short"},
    {"short, Sun4, 5 of 6", SHORT, 0, 4, 5, 3, 2, nullptr},
    {"int, Alpha, 6 of 8", 0, 0, 22, 6, 2, 0, "int"},
    {"long, Linux, 3 of 4", LONG, 0, 24, 3, 1, 0, "long"},
    {"long, Alpha, 8 of 16", LONG, 0, 22, 8, 2, 1, nullptr},
    {"long, Alpha, low half only", LONG, 0, 22, 12, 2, 0, "long"},
    {"long, Alpha, 9 of 16", LONG, 0, 22, 9, 2, 0, "long"},
    {"long, Alpha, upper half 3 of 4", LONG, 0, 22, 15, 2, 0, "long"},
    {"long, Alpha obx, 6 of 8", LONG, 1, 22, 6, 2, 1, nullptr},
    {"fcplx, obx, real part cut", FLOAT_CPLX, 1, 4, 10, 2, 1, nullptr},
    {"fcplx, obx, imaginary part missing", FLOAT_CPLX, 1, 4, 12, 2, 0, "fcplx"},
    {"fcplx, obx, imaginary part cut", FLOAT_CPLX, 1, 4, 14, 2, 0, "fcplx"},
    {"fcplx, Linux, real part cut", FLOAT_CPLX, 0, 24, 10, 2, 0, "float"},
    {"fcplx, Linux, imaginary part missing", FLOAT_CPLX, 0, 24, 12, 2, 0, "fcplx"},
    {"fcplx, Linux, imaginary part cut", FLOAT_CPLX, 0, 24, 15, 2, 0, "float"},
    {"fcplx, Linux, pair boundary", FLOAT_CPLX, 0, 24, 8, 2, 1, nullptr},
    {"dcplx, Sun4, imaginary part missing", DOUBLE_CPLX, 0, 4, 8, 1, 0, "dcplx"},
    {"dcplx, Alpha, real part cut", DOUBLE_CPLX, 0, 22, 5, 1, 0, "double"},
    {"lcplx, Alpha, imaginary part missing", LONG_CPLX, 0, 22, 8, 1, 0, "lcplx"},
    {"lcplx, Alpha, imaginary low half only", LONG_CPLX, 0, 22, 12, 1, 0, "long"},
    {"scplx, DS3100, imaginary part cut", SHORT_CPLX, 0, 7, 7, 2, 0, "short"},
    {"scplx, Sun4, real part cut", SHORT_CPLX, 0, 4, 5, 2, 1, nullptr},
    {"bcplx, imaginary part missing", BYTE_CPLX, 0, 24, 3, 2, 0, "bcplx"},
    {"byte, 3 of 5", BYTE, 0, 23, 3, 5, 3, nullptr},
    {"char, 0 of 5", CHAR, 0, 4, 0, 5, 0, nullptr},
};

// Type 0 is free to stand for int because miio_get refuses it as an unknown code.
int get_any(int type, void *buf, int n, int flag, int mc, FILE *fp)
{
    return type == 0 ? miio_get_int(static_cast<int32_t *>(buf), n, flag, mc, fp)
                     : miio_get(type, buf, n, flag, mc, fp);
}

TEST(MiioCutShort, CountsWholeElementsOrEndsTheProcess)
{
    for (const Cut &c : cuts) {
        Bytes data(c.available);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i + 1);
        if (c.word) {
            const std::string w = c.word;
            EXPECT_EXIT(
                {
                    FILE *fp = stream_of(data);
                    double buf[8];
                    get_any(c.type, buf, c.n, c.flag, c.mc, fp);
                },
                testing::ExitedWithCode(1),
                "miio_get_" + w + ": not enough bytes to make up the requested data type\\.\n" +
                    "miio_get_" + w + ": something is very wrong with your data file\\.\n")
                << c.fn;
        } else {
            FILE *fp = stream_of(data);
            double buf[8];
            EXPECT_EQ(get_any(c.type, buf, c.n, c.flag, c.mc, fp), c.count) << c.fn;
            // The position must reach the end even when the count is lower: a cut part is used up,
            // not left for the next read.
            EXPECT_EQ(std::ftell(fp), static_cast<long>(c.available)) << c.fn << ": all consumed";
            std::fclose(fp);
        }
    }
}

// The stream stops right after the last element asked for.
TEST(MiioCutShort, ReadsConsumeExactlyTheElementsAskedFor)
{
    // Longer than the largest request in the rows, 16 bytes, so reading too far would move the
    // position beyond the expected one.
    const Bytes data(40, 0x11);
    const struct { int type, flag, mc, n; long pos; } rows[] = {
        {SHORT, 0, 24, 3, 6}, {SHORT, 0, 4, 3, 6}, {LONG, 0, 22, 2, 16}, {LONG, 0, 24, 2, 8},
        {DOUBLE_CPLX, 0, 6, 1, 16}, {LONG_CPLX, 0, 22, 1, 16}, {BYTE_CPLX, 0, 4, 3, 6}};
    for (const auto &r : rows) {
        FILE *fp = stream_of(data);
        double buf[8];
        EXPECT_EQ(miio_get(r.type, buf, r.n, r.flag, r.mc, fp), r.n);
        EXPECT_EQ(std::ftell(fp), r.pos) << "type " << r.type << " machine " << r.mc;
        std::fclose(fp);
    }
}

TEST(MiioWrite, FailedWritesShowInTheCount)
{
    // Opened for reading only, so each write fails at once. Unlike a cut part on input, a failed
    // write does not end the process; the caller learns of it only from the count.
    FILE *ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    const int16_t s[3] = {1, 2, 3};
    const short_cplx sc[2] = {{1, 2}, {3, 4}};
    const char c[2] = {'a', 'b'};
    EXPECT_EQ(miio_put_short(s, 3, 0, ro), 0);
    EXPECT_EQ(miio_put_char(c, 2, 0, ro), 0);
    EXPECT_EQ(miio_put_scplx(sc, 2, 0, ro), 0);
    EXPECT_EQ(miio_put(SHORT_CPLX, sc, 2, 0, ro), 0);
    std::fclose(ro);
}

TEST(MiioPreconditions, BrokenArgumentsEndWithTheAssertion)
{
    int32_t v = 0;
    short_cplx sc{};
    FILE *fp = stream_of({1, 2, 3, 4});
    EXPECT_DEATH(miio_get_long(&v, -1, 0, 4, fp), "QRV assertion failed: miio_get_long: n not > 0\n");
    // The flag is checked even though the count is 0, so an empty request does not excuse a bad
    // argument. The same holds for the null pointer given to miio_put_byte below.
    EXPECT_DEATH(miio_get_long(&v, 0, 2, 4, fp), "QRV assertion failed: miio_get_long: bad flag\n");
    EXPECT_DEATH(miio_get_double(nullptr, 1, 0, 4, fp), "miio_get_double: ptr is NULL");
    // The cast only supplies a non-null pointer of the right type. sc is too small for a
    // float_cplx, but the check on fp ends the call before anything is stored.
    EXPECT_DEATH(miio_get_fcplx(reinterpret_cast<float_cplx *>(&sc), 1, 0, 4, nullptr),
                 "miio_get_fcplx: fp is NULL");
    EXPECT_DEATH(miio_put_scplx(&sc, 1, -1, fp), "miio_put_scplx: bad flag");
    EXPECT_DEATH(miio_put_scplx(nullptr, 1, 0, fp), "miio_put_scplx: ptr is NULL");
    EXPECT_DEATH(miio_put_byte(nullptr, 0, 0, fp), "miio_put_byte: ptr is NULL");
    EXPECT_DEATH(miio_get_bcplx(reinterpret_cast<byte_cplx *>(&v), -4, 0, 4, fp),
                 "miio_get_bcplx: n not > 0");
    // ptr is checked before fp, fp before n, n before the flag.
    EXPECT_DEATH(miio_get_short(nullptr, -1, 5, 4, nullptr), "miio_get_short: ptr is NULL");
    EXPECT_DEATH(miio_get_short(reinterpret_cast<int16_t *>(&v), -1, 5, 4, nullptr),
                 "miio_get_short: fp is NULL");
    EXPECT_DEATH(miio_put_int(&v, -1, 5, fp), "miio_put_int: n not > 0");
    std::fclose(fp);
}

TEST(MiioDispatch, UnknownTypeCodesEndTheProcess)
{
    double buf[2];
    // The other arguments are valid, so the type code alone causes the exit, and the message must
    // repeat it, including the sign of -1.
    for (int type : {0, 6, 7, 9, 10, 16, -1}) {
        EXPECT_EXIT(miio_get(type, buf, 1, 1, 4, stdin), testing::ExitedWithCode(1),
                    "miio_get: unrecognized type code " + std::to_string(type) + "\\.\n");
        EXPECT_EXIT(miio_put(type, buf, 1, 1, stdout), testing::ExitedWithCode(1),
                    "miio_put: unrecognized type code " + std::to_string(type) + "\\.\n");
    }
}

} // namespace
