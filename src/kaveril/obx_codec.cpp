// OBX value codec: every element as fixed-width big-endian bytes. Floating-point values are built from and
// rebuilt into numbers with frexp/modf/ldexp, so nothing depends on the host's
// own floating-point layout.
#include "kaveril/internal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace kaveril;

namespace {

// Moves arrays of typed values between memory and a stdio stream. The public calls end in obx_read
// or obx_write, which choose a routine by type code; scalar routines pair a byte width with an
// element codec and hand both to read_values or write_values, which make the stdio calls. Complex
// types run the same scalar routines on their parts, while ARRAY items go out to read_obx_array
// and write_obx_array. Results are counts of whole items, so failure shows as a count below the
// one asked for. Reads on one thread share a single block buffer.
inline uint32_t be32(const unsigned char *b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

inline void put_be32(unsigned char *b, uint32_t v)
{
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

// Takes the value first because write_values calls its encoder as (value, bytes), the reverse of
// put_be32.
void put_be32_value(uint32_t v, unsigned char *b) { put_be32(b, v); }

// Values are read through a per-thread block of whole values: one fread of
// exactly the bytes of the values wanted (a broken value's bytes consumed,
// never a byte past it, so pipes see the same position), then a decode loop
// over the block. Large blocks keep the stdio calls few.
constexpr int64_t kBlockBytes = 4096;
// Divides evenly by the element widths used here (1, 2, 4 and 8), so a full block holds 8192
// eight-byte values with no bytes left over.
constexpr int64_t kReadBlockBytes = 64 * 1024;

// The buffer belongs to the calling thread and is overwritten by its next read_values call. That
// is fine because the decoders only look at bytes and never read from the stream themselves.
unsigned char *read_block()
{
    thread_local unsigned char block[kReadBlockBytes];
    return block;
}

// N is the width in the stream and may differ from sizeof(T): an 8-byte LONG still lands in an
// int32_t. Returns how many values were decoded; slots past that count keep their old contents.
template <int N, typename T, typename Decode>
int64_t read_values(T *data, int64_t count, FILE *f, Decode decode)
{
    if (!data || !f || count < 1)
        return 0;
    constexpr int64_t per_block = kReadBlockBytes / N;
    unsigned char *buf = read_block();
    int64_t done = 0;
    while (done < count) {
        // Asking for no more than the values still owed keeps the stream position exact. With N =
        // 8 and count = 10000, the first pass wants 8192 values and the second 1808.
        const int64_t want = std::min(per_block, count - done);
        const size_t got = std::fread(buf, 1, size_t(want) * N, f);
        // Rounds down to whole values: 20 bytes at N = 8 give 2 values, and the 4 odd bytes are
        // consumed but not decoded.
        const int64_t whole = int64_t(got / N);
        T *out = data + done;
        for (int64_t k = 0; k < whole; k++)
            out[k] = decode(buf + k * N);
        done += whole;
        // A short fread means end of file or an error, so the loop stops here instead of asking
        // again.
        if (whole < want)
            return done;
    }
    return count;
}

// Mirror of read_values, encoding into a stack buffer first. The result counts values stdio
// accepted; bytes still in the FILE buffer can fail later, at fflush or fclose.
template <int N, typename T, typename Encode>
int64_t write_values(const T *data, int64_t count, FILE *f, Encode encode)
{
    if (!data || !f || count < 1)
        return 0;
    constexpr int64_t per_block = kBlockBytes / N;
    unsigned char buf[per_block * N];
    int64_t done = 0;
    while (done < count) {
        const int64_t want = std::min(per_block, count - done);
        for (int64_t k = 0; k < want; k++)
            encode(data[done + k], buf + k * N);
        // The item size passed to fwrite is 1, so the result is in bytes, and the division leaves
        // a partly written value out of the count.
        const int64_t whole = int64_t(std::fwrite(buf, 1, size_t(want) * N, f) / N);
        done += whole;
        if (whole < want)
            return done;
    }
    return count;
}

// ---- integers ----

int16_t dec_short(const unsigned char *b) { return int16_t(uint16_t(b[0] << 8 | b[1])); }
uint16_t dec_ushort(const unsigned char *b) { return uint16_t(b[0] << 8 | b[1]); }
void enc_u16(uint16_t v, unsigned char *b)
{
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}

// Reinterprets the 32 bits as two's complement: FF FF FF FE becomes -2.
int32_t dec_long1(const unsigned char *b) { return int32_t(be32(b)); }

// An 8-byte LONG saturates to the 32-bit range.
int32_t dec_long2(const unsigned char *b)
{
    uint32_t hi = be32(b), lo = be32(b + 4);
    // A non-negative value fits only if the high word is zero and the low word stays below 2^31.
    // Bytes 00 00 00 00 80 00 00 00 (2147483648) therefore give INT32_MAX.
    if (!(hi & 0x80000000u))
        return (hi == 0 && lo <= 0x7FFFFFFFu) ? int32_t(lo) : INT32_MAX;
    // A negative value fits only if the high word is pure sign extension and the low word has its
    // own top bit set. High FFFFFFFF with low 7FFFFFFF is one below INT32_MIN and clamps to it.
    return (hi == 0xFFFFFFFFu && lo >= 0x80000000u) ? int32_t(lo) : INT32_MIN;
}

// Any bit in the high word saturates the result to 0xFFFFFFFF. That includes sign-extended
// negatives, so an 8-byte -1 reads as 4294967295.
uint32_t dec_ulong2(const unsigned char *b)
{
    return be32(b) == 0 ? be32(b + 4) : 0xFFFFFFFFu;
}

void enc_long1(int32_t v, unsigned char *b) { put_be32(b, uint32_t(v)); }
// Sign-extends to 8 bytes, so -2 goes out as seven FF bytes and FE, which dec_long2 turns back
// into -2.
void enc_long2(int32_t v, unsigned char *b)
{
    put_be32(b, v < 0 ? 0xFFFFFFFFu : 0);
    put_be32(b + 4, uint32_t(v));
}
void enc_ulong2(uint32_t v, unsigned char *b)
{
    put_be32(b, 0);
    put_be32(b + 4, v);
}

// The variant sets the stream width: 4 bytes for OBX1, 8 for OBX2. Other variants return 0 before
// the stream is touched.
int64_t read_long(int32_t *data, int64_t count, FILE *f, int variant)
{
    if (variant == OBX1)
        return read_values<4>(data, count, f, [](const unsigned char *b) { return dec_long1(b); });
    if (variant == OBX2)
        return read_values<8>(data, count, f, [](const unsigned char *b) { return dec_long2(b); });
    return 0;
}

int64_t write_long(const int32_t *data, int64_t count, FILE *f, int variant)
{
    if (variant == OBX1)
        return write_values<4>(data, count, f, enc_long1);
    if (variant == OBX2)
        return write_values<8>(data, count, f, enc_long2);
    return 0;
}

int64_t read_ulong(Ulong *data, int64_t count, FILE *f, int variant)
{
    if (variant == OBX1)
        return read_values<4>(data, count, f, [](const unsigned char *b) { return be32(b); });
    if (variant == OBX2)
        return read_values<8>(data, count, f, [](const unsigned char *b) { return dec_ulong2(b); });
    return 0;
}

int64_t write_ulong(const Ulong *data, int64_t count, FILE *f, int variant)
{
    if (variant == OBX1)
        return write_values<4>(data, count, f, put_be32_value);
    if (variant == OBX2)
        return write_values<8>(data, count, f, enc_ulong2);
    return 0;
}

// ---- DOUBLE ----

void enc_double(double x, unsigned char *b)
{
    // E holds the sign above an 11-bit exponent, 12 bits in all. The 52 fraction bits are split
    // into 28 in hi and 24 in lo.
    uint32_t E, hi, lo;
    // Written as a negated comparison so that NaN, for which every ordered comparison is false,
    // enters this branch along with +infinity.
    if (!(x <= DBL_MAX)) {
        E = 0x7FF;
        if (x > DBL_MAX)
            hi = lo = 0;
        else
            hi = 0x0FFFFFFF, lo = 0xFFFFFF; // NaN: every fraction bit, sign clear
    } else if (x < -DBL_MAX) {
        E = 0xFFF;
        hi = lo = 0;
    } else {
        bool neg = x < 0; // -0.0 goes out as +0.0
        int e;
        // frexp gives m in [0.5, 1) with |x| = m * 2^e. For 1.5 that is m = 0.75 and e = 1.
        double m = std::frexp(std::fabs(x), &e);
        if (m == 0) {
            // Zero takes the lowest exponent, so hi stays under 2^28 and the code below stores an
            // exponent field of 0.
            e = -1021;
        } else if (e < -1021) {
            // Subnormals are scaled against the fixed exponent -1021 instead of their own. The
            // smallest, 2^-1074, arrives as m = 0.5, e = -1073 and becomes 2^-24, which ends as hi
            // = 0, lo = 1.
            m = std::ldexp(m, e + 1050);
            e = -1021;
        } else {
            // Puts the leading one at bit 28 of the integer part: 0.75 becomes 0x18000000.
            m = std::ldexp(m, 29);
        }
        double ip;
        double frac = std::modf(m, &ip);
        // A 53-bit significand fits exactly in the 29 + 24 bits taken here, so the 0.5 only rounds
        // when the host's double carries more precision. The carry steps below belong to that
        // rounding.
        lo = uint32_t(std::ldexp(frac, 24) + 0.5);
        hi = uint32_t(ip);
        if (lo >= (1u << 24)) {
            lo -= 1u << 24;
            hi++;
        }
        // A carry out of bit 28 makes the significand a power of two, so it is halved and the
        // exponent goes up by one.
        if (hi >= (1u << 29)) {
            hi = 1u << 28;
            lo = 0;
            e++;
        } else if (hi < (1u << 28) && e > -1021) {
            // Above the lowest exponent the leading bit has to be set, because a hi under 2^28 is
            // stored below as a subnormal.
            hi = 1u << 28;
            lo = 0;
        }
        if (e > 1024) {
            E = 0x7FF;
            hi = lo = 0;
        } else if (hi < (1u << 28)) {
            E = 0;
        } else {
            // The stored exponent is e - 1 + 1023, since frexp's m is half the usual 1.f form. For
            // 1.5, e = 1 gives 0x3FF, and masking off the implied leading one leaves hi =
            // 0x08000000.
            E = uint32_t(e + 1022);
            hi &= 0x0FFFFFFF;
        }
        if (neg)
            E += 0x800;
    }
    // The low four exponent bits share b[1] with the top four bits of hi. For 1.5 the result is 3F
    // F8 followed by six zero bytes.
    b[0] = uint8_t(E >> 4);
    b[1] = uint8_t((E & 0xF) << 4 | (hi >> 24 & 0xF));
    b[2] = uint8_t(hi >> 16);
    b[3] = uint8_t(hi >> 8);
    b[4] = uint8_t(hi);
    b[5] = uint8_t(lo >> 16);
    b[6] = uint8_t(lo >> 8);
    b[7] = uint8_t(lo);
}

// Rebuilds the magnitude as a 53-bit integer times a power of two and applies the sign last, so a
// stored negative zero comes back as -0.0 on IEEE hosts.
double dec_double(const unsigned char *b)
{
    bool neg = b[0] & 0x80;
    int E = (b[0] & 0x7F) << 4 | b[1] >> 4;
    uint32_t hi = uint32_t(b[1] & 0xF) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | b[4];
    uint32_t lo = uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    double mag;
    // The fraction is ignored at the top exponent, so a stored NaN reads back as an infinity with
    // the stored sign.
    if (E == 2047) {
        mag = HUGE_VAL;
    } else {
        // An exponent field of 0 means no implied leading one, but the same scale as field 1.
        // Other fields get the implied bit added at bit 28 of hi.
        if (E == 0)
            E = 1;
        else
            hi += 1u << 28;
        // 1075 is the bias 1023 plus the 52 fraction bits. For 3F F8 00..., hi is 0x18000000, the
        // integer is 1.5 * 2^52, and scaling by 2^(1023 - 1075) gives 1.5.
        mag = std::ldexp(double(hi) * 16777216.0 + double(lo), E - 1075);
    }
    return neg ? -mag : mag;
}

// ---- FLOAT ----

void enc_float(float f, unsigned char *b)
{
    // E is the sign above an 8-bit exponent, and frac is the 23-bit fraction.
    uint32_t E, frac;
    if (!(f <= FLT_MAX)) {
        E = 0xFF;
        // Only infinity exceeds DBL_MAX once widened. NaN fails the comparison and gets all
        // fraction bits set.
        frac = double(f) > DBL_MAX ? 0 : 0x7FFFFF;
    } else if (f < -FLT_MAX) {
        E = 0x1FF;
        frac = 0;
    } else {
        bool neg = f < 0;
        int e;
        // Working in double keeps each float exact, subnormals included.
        double m = std::frexp(std::fabs(double(f)), &e);
        if (m == 0) {
            e = -125;
        } else if (e < -125) {
            // Same fixed scale for subnormals as in enc_double: the smallest float, 2^-149, has m
            // = 0.5 and e = -148, and becomes the integer 1.
            m = std::ldexp(m, e + 149);
            e = -125;
        } else {
            m = std::ldexp(m, 24);
        }
        // m is already whole for a 24-bit significand; the rounding and the carry after it matter
        // only if float is wider than that.
        uint32_t mant = uint32_t(m + 0.5);
        if (mant >= (1u << 24)) {
            mant = 1u << 23;
            e++;
        } else if (mant < (1u << 23) && e > -125) {
            mant = 1u << 23;
        }
        if (e > 128) {
            E = 0xFF;
            frac = 0;
        } else if (mant < (1u << 23)) {
            E = 0;
            frac = mant;
        } else {
            // For 1.0, e = 1 gives 127 and mant is 0x800000, whose leading bit the mask drops, so
            // the bytes are 3F 80 00 00.
            E = uint32_t(e + 126);
            frac = mant & 0x7FFFFF;
        }
        if (neg)
            E += 0x100;
    }
    b[0] = uint8_t(E >> 1);
    b[1] = uint8_t((E & 1) << 7 | (frac >> 16 & 0x7F));
    b[2] = uint8_t(frac >> 8);
    b[3] = uint8_t(frac);
}

// Differs from dec_double at the top exponent: the result here is finite, so an infinity written
// by enc_float does not survive a round trip.
float dec_float(const unsigned char *b)
{
    bool neg = b[0] & 0x80;
    int E = (b[0] & 0x7F) << 1 | b[1] >> 7;
    uint32_t mant = uint32_t(b[1] & 0x7F) << 16 | uint32_t(b[2]) << 8 | b[3];
    double mag;
    if (E == 255) {
        mag = FLT_MAX; // infinities and NaNs read as the largest float
    } else {
        if (E == 0)
            E = 1;
        else
            mant += 1u << 23;
        // 150 is the bias 127 plus 23 fraction bits: field 127 with mant 0x800000 gives 2^23 *
        // 2^-23 = 1.
        mag = std::ldexp(double(mant), E - 150);
        // Capped while still a double, because casting a value outside float's range is undefined.
        if (mag > FLT_MAX)
            mag = FLT_MAX;
    }
    return float(neg ? -mag : mag);
}

// ---- complex pairs: real then imag, each by its element codec ----

template <typename C, typename E, typename Read>
int64_t read_pairs(C *data, int64_t count, FILE *f, Read read)
{
    if (!data || !f || count < 1)
        return 0;
    // Whole pairs only reach the caller: a pair cut short leaves its slot as it was.
    constexpr int64_t per_block = 1024;
    // Elements land here first, so an incomplete pair can be dropped without touching data.
    E part[2 * per_block];
    int64_t done = 0;
    while (done < count) {
        const int64_t want = std::min(per_block, count - done);
        // The callback counts elements, not pairs. If it returns 5, the division yields 2 pairs
        // and the lone real part is discarded, though its bytes have been consumed.
        const int64_t whole = read(part, 2 * want, f) / 2;
        for (int64_t k = 0; k < whole; k++) {
            data[done + k].real = part[2 * k];
            data[done + k].imag = part[2 * k + 1];
        }
        done += whole;
        if (whole < want)
            return done;
    }
    return count;
}

// Writes one pair per call and returns the index of the first pair that failed. The real part of
// that pair may already be in the stream.
template <typename C, typename E, typename Write>
int64_t write_pairs(const C *data, int64_t count, FILE *f, Write write)
{
    if (!data || !f || count < 1)
        return 0;
    for (int64_t i = 0; i < count; i++) {
        E part[2] = {data[i].real, data[i].imag};
        if (write(part, 2, f) != 2)
            return i;
    }
    return count;
}

// This group fixes the width and codec for each scalar type under one (data, count, file)
// signature, which is what read_pairs and write_pairs expect of their callbacks.
int64_t rd_double(double *d, int64_t n, FILE *f) { return read_values<8>(d, n, f, [](const unsigned char *b) { return dec_double(b); }); }
int64_t wr_double(const double *d, int64_t n, FILE *f) { return write_values<8>(d, n, f, enc_double); }
int64_t rd_float(float *d, int64_t n, FILE *f) { return read_values<4>(d, n, f, [](const unsigned char *b) { return dec_float(b); }); }
int64_t wr_float(const float *d, int64_t n, FILE *f) { return write_values<4>(d, n, f, enc_float); }
int64_t rd_short(int16_t *d, int64_t n, FILE *f) { return read_values<2>(d, n, f, [](const unsigned char *b) { return dec_short(b); }); }
int64_t wr_short(const int16_t *d, int64_t n, FILE *f)
{
    return write_values<2>(d, n, f, [](int16_t v, unsigned char *b) { enc_u16(uint16_t(v), b); });
}
int64_t rd_ushort(Ushort *d, int64_t n, FILE *f) { return read_values<2>(d, n, f, [](const unsigned char *b) { return dec_ushort(b); }); }
int64_t wr_ushort(const Ushort *d, int64_t n, FILE *f) { return write_values<2>(d, n, f, enc_u16); }

template <typename T>
int64_t rd_byte(T *d, int64_t n, FILE *f)
{
    return read_values<1>(d, n, f, [](const unsigned char *b) { return T(b[0]); });
}
template <typename T>
int64_t wr_byte(const T *d, int64_t n, FILE *f)
{
    return write_values<1>(d, n, f, [](T v, unsigned char *b) { b[0] = uint8_t(v); });
}
// Bytes from 0x80 up are negative: 0xFE is 254 - 256 = -2. Subtracting before the conversion keeps
// the number within -128..127.
int64_t rd_schar(Schar *d, int64_t n, FILE *f)
{
    return read_values<1>(d, n, f, [](const unsigned char *b) { return Schar(b[0] < 0x80 ? b[0] : b[0] - 256); });
}
// Any nonzero byte reads as true, and wr_bool writes only 0 or 1, so a stored 05 becomes 01 when
// rewritten.
int64_t rd_bool(Bool *d, int64_t n, FILE *f)
{
    return read_values<1>(d, n, f, [](const unsigned char *b) { return Bool(b[0] != 0); });
}
int64_t wr_bool(const Bool *d, int64_t n, FILE *f)
{
    return write_values<1>(d, n, f, [](Bool v, unsigned char *b) { b[0] = v != 0; });
}

// Array items vary in size, so they are read one at a time and not through the block buffer.
// Returns the index of the first item that failed; later items are not tried.
int64_t read_arrays(Array *data, int64_t count, FILE *f, int variant, int depth)
{
    if (!data || !f || count < 1)
        return 0;
    for (int64_t i = 0; i < count; i++)
        if (!detail::read_obx_array(&data[i], f, variant, depth))
            return i;
    return count;
}

int64_t write_arrays(const Array *data, int64_t count, FILE *f, int variant)
{
    if (!data || !f || count < 1)
        return 0;
    for (int64_t i = 0; i < count; i++)
        if (!detail::write_obx_array(&data[i], f, variant))
            return i;
    return count;
}

} // namespace

namespace kaveril::detail {

// The caller must make data point at the element type that the type code names, since the casts
// below cannot check it. Only LONG, ULONG, LONG_COMPLEX and ARRAY look at variant, and only ARRAY
// uses depth. An unknown code returns 0, just like a read that got nothing.
int64_t obx_read(void *data, int type, int64_t n, FILE *f, int variant, int depth)
{
    if (!f || !data || n < 1)
        return 0;
    switch (type) {
    case ARRAY: return read_arrays(static_cast<Array *>(data), n, f, variant, depth);
    case DOUBLE: return rd_double(static_cast<double *>(data), n, f);
    case FLOAT: return rd_float(static_cast<float *>(data), n, f);
    case LONG: return read_long(static_cast<int32_t *>(data), n, f, variant);
    case ULONG: return read_ulong(static_cast<Ulong *>(data), n, f, variant);
    case SHORT: return rd_short(static_cast<int16_t *>(data), n, f);
    case USHORT: case WCHAR: return rd_ushort(static_cast<Ushort *>(data), n, f);
    case SCHAR: return rd_schar(static_cast<Schar *>(data), n, f);
    case UCHAR: return rd_byte(static_cast<Uchar *>(data), n, f);
    case CHAR: return rd_byte(static_cast<char *>(data), n, f);
    case BOOL: return rd_bool(static_cast<Bool *>(data), n, f);
    case DOUBLE_COMPLEX:
        return read_pairs<DoubleComplex, double>(static_cast<DoubleComplex *>(data), n, f, rd_double);
    case FLOAT_COMPLEX:
        return read_pairs<FloatComplex, float>(static_cast<FloatComplex *>(data), n, f, rd_float);
    case LONG_COMPLEX:
        // read_pairs has no variant parameter, so the lambda carries it to read_long. Under OBX2
        // one complex value takes 16 bytes.
        return read_pairs<LongComplex, int32_t>(
            static_cast<LongComplex *>(data), n, f,
            [variant](int32_t *p, int64_t k, FILE *s) { return read_long(p, k, s, variant); });
    case SHORT_COMPLEX:
        return read_pairs<ShortComplex, int16_t>(static_cast<ShortComplex *>(data), n, f, rd_short);
    case SCHAR_COMPLEX:
        return read_pairs<ScharComplex, Schar>(static_cast<ScharComplex *>(data), n, f, rd_schar);
    default: return 0;
    }
}

// Uses the same type-to-pointer contract as obx_read, and the two switches must stay in step or a
// type could be written and not read back.
int64_t obx_write(const void *data, int type, int64_t n, FILE *f, int variant)
{
    if (!f || !data || n < 1)
        return 0;
    switch (type) {
    case ARRAY: return write_arrays(static_cast<const Array *>(data), n, f, variant);
    case DOUBLE: return wr_double(static_cast<const double *>(data), n, f);
    case FLOAT: return wr_float(static_cast<const float *>(data), n, f);
    case LONG: return write_long(static_cast<const int32_t *>(data), n, f, variant);
    case ULONG: return write_ulong(static_cast<const Ulong *>(data), n, f, variant);
    case SHORT: return wr_short(static_cast<const int16_t *>(data), n, f);
    case USHORT: case WCHAR: return wr_ushort(static_cast<const Ushort *>(data), n, f);
    // wr_byte serves signed values too, because converting to uint8_t wraps modulo 256: -2 goes
    // out as 0xFE, which rd_schar undoes.
    case SCHAR: return wr_byte(static_cast<const Schar *>(data), n, f);
    case UCHAR: return wr_byte(static_cast<const Uchar *>(data), n, f);
    case CHAR: return wr_byte(static_cast<const char *>(data), n, f);
    case BOOL: return wr_bool(static_cast<const Bool *>(data), n, f);
    case DOUBLE_COMPLEX:
        return write_pairs<DoubleComplex, double>(static_cast<const DoubleComplex *>(data), n, f,
                                                  wr_double);
    case FLOAT_COMPLEX:
        return write_pairs<FloatComplex, float>(static_cast<const FloatComplex *>(data), n, f,
                                                wr_float);
    case LONG_COMPLEX:
        return write_pairs<LongComplex, int32_t>(
            static_cast<const LongComplex *>(data), n, f,
            [variant](const int32_t *p, int64_t k, FILE *s) { return write_long(p, k, s, variant); });
    case SHORT_COMPLEX:
        return write_pairs<ShortComplex, int16_t>(static_cast<const ShortComplex *>(data), n, f,
                                                  wr_short);
    case SCHAR_COMPLEX:
        return write_pairs<ScharComplex, Schar>(static_cast<const ScharComplex *>(data), n, f,
                                                wr_byte<Schar>);
    default: return 0;
    }
}

} // namespace kaveril::detail

using kaveril::detail::obx_read;
using kaveril::detail::obx_write;

// Starts at nesting depth 0. The narrowing cast loses nothing, because the result never exceeds
// the 32-bit count passed in.
int32_t ObxRead(void *data, int type, int32_t count, FILE *file, int variant)
{
    return int32_t(obx_read(data, type, count, file, variant, 0));
}

int32_t ObxWrite(const void *data, int type, int32_t count, FILE *file, int variant)
{
    return int32_t(obx_write(data, type, count, file, variant));
}

// T has to be the type that obx_read and obx_write cast to for code. The pointer passes through
// void there, so a mismatched pair would still compile.
#define KAVERIL_OBX_TYPED(Name, T, code)                                             \
    int32_t ObxRead##Name(T *data, int32_t count, FILE *file)                       \
    {                                                                               \
        return int32_t(obx_read(data, code, count, file, OBX1, 0));                 \
    }                                                                               \
    int32_t ObxWrite##Name(const T *data, int32_t count, FILE *file)                \
    {                                                                               \
        return int32_t(obx_write(data, code, count, file, OBX1));                   \
    }

// Same pairing rule as above, with the caller's variant passed through; reader and writer must
// agree on it, since no check here detects a wrong width.
#define KAVERIL_OBX_VARIANT(Name, T, code)                                           \
    int32_t ObxRead##Name(T *data, int32_t count, FILE *file, int variant)          \
    {                                                                               \
        return int32_t(obx_read(data, code, count, file, variant, 0));              \
    }                                                                               \
    int32_t ObxWrite##Name(const T *data, int32_t count, FILE *file, int variant)   \
    {                                                                               \
        return int32_t(obx_write(data, code, count, file, variant));                \
    }

// Only LONG-based types depend on the variant; the others pass OBX1 unused.
KAVERIL_OBX_TYPED(Double, double, DOUBLE)
KAVERIL_OBX_TYPED(Float, float, FLOAT)
KAVERIL_OBX_VARIANT(Long, int32_t, LONG)
KAVERIL_OBX_VARIANT(Ulong, Ulong, ULONG)
KAVERIL_OBX_TYPED(Short, int16_t, SHORT)
KAVERIL_OBX_TYPED(Ushort, Ushort, USHORT)
KAVERIL_OBX_TYPED(Schar, Schar, SCHAR)
KAVERIL_OBX_TYPED(Uchar, Uchar, UCHAR)
KAVERIL_OBX_TYPED(Bool, Bool, BOOL)
KAVERIL_OBX_TYPED(Char, char, CHAR)
KAVERIL_OBX_TYPED(Wchar, Wchar, WCHAR)
KAVERIL_OBX_TYPED(DoubleComplex, DoubleComplex, DOUBLE_COMPLEX)
KAVERIL_OBX_TYPED(FloatComplex, FloatComplex, FLOAT_COMPLEX)
KAVERIL_OBX_VARIANT(LongComplex, LongComplex, LONG_COMPLEX)
KAVERIL_OBX_TYPED(ShortComplex, ShortComplex, SHORT_COMPLEX)
KAVERIL_OBX_TYPED(ScharComplex, ScharComplex, SCHAR_COMPLEX)
KAVERIL_OBX_VARIANT(Array, Array, ARRAY)
