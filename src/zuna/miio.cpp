// Value I/O. Reads move arrays in large stream reads and reorder the bytes
// in memory afterwards; the number of bytes that arrived decides what a
// cut-short final element means, exactly as reading the element byte by byte
// would. The same bytes are consumed either way: all that are there, up to
// what was asked for.
#include "base/cpu.h"
#include "zuna/miio.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/qrv_assert.h"

namespace {

// Little-endian parts as wide as in memory are read straight into place.
static_assert(std::endian::native == std::endian::little, "little-endian host");
static_assert(sizeof(double_cplx) == 16 && sizeof(float_cplx) == 8 && sizeof(long_cplx) == 8 &&
              sizeof(short_cplx) == 4 && sizeof(byte_cplx) == 2);

// How the parts of 2, 4 or 8 bytes lie on disk. wide_le: a 32-bit value in
// the low half of an 8-byte little-endian field (longs of the Alpha).
enum class Order { big, little, wide_le };

template <class T> struct Bits;
template <> struct Bits<double> { using U = uint64_t; };
template <> struct Bits<float> { using U = uint32_t; };
template <> struct Bits<int32_t> { using U = uint32_t; };
template <> struct Bits<int16_t> { using U = uint16_t; };
template <> struct Bits<int8_t> { using U = uint8_t; };

// Little-endian values of 2, 4 and 8 bytes, assembled from their bytes.
inline uint16_t load_le(const unsigned char *b, uint16_t)
{
    return static_cast<uint16_t>(b[1] << 8 | b[0]);
}
inline uint32_t load_le(const unsigned char *b, uint32_t)
{
    return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}
inline uint64_t load_le(const unsigned char *b, uint64_t)
{
    return uint64_t{load_le(b + 4, uint32_t{})} << 32 | load_le(b, uint32_t{});
}
inline uint8_t load_le(const unsigned char *b, uint8_t) { return b[0]; }

inline uint16_t byte_swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t byte_swap(uint64_t v) { return __builtin_bswap64(v); }

// Reverse the bytes of each of `count` parts of U, in place or from src to
// a disjoint dst. Written as loads, a swap and stores so that the compiler
// turns them into vector shuffles.
template <class U> [[gnu::always_inline]] inline void swap_here(unsigned char *p, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        U v;
        std::memcpy(&v, p + i * sizeof(U), sizeof v);
        v = byte_swap(v);
        std::memcpy(p + i * sizeof(U), &v, sizeof v);
    }
}

template <class U>
[[gnu::always_inline]] inline void swap_into(unsigned char *__restrict dst, const unsigned char *__restrict src,
                           size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        U v;
        std::memcpy(&v, src + i * sizeof(U), sizeof v);
        v = byte_swap(v);
        std::memcpy(dst + i * sizeof(U), &v, sizeof v);
    }
}

// src null: in place at dst.
template <class U> [[gnu::always_inline]] inline void swap_parts(unsigned char *dst, const unsigned char *src,
                                               size_t count)
{
    if (src)
        swap_into<U>(dst, src, count);
    else
        swap_here<U>(dst, count);
}

template <class U> void swap_parts_base(unsigned char *dst, const unsigned char *src, size_t count)
{
    swap_parts<U>(dst, src, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The baseline instruction set has no byte shuffle, so parts wider than two
// bytes would be swapped one at a time; with AVX2 the same loops move 32
// bytes a step.
template <class U>
__attribute__((target("avx2"))) void swap_parts_avx2(unsigned char *dst, const unsigned char *src,
                                                     size_t count)
{
    swap_parts<U>(dst, src, count);
}

#endif

template <class U> void swap_block(unsigned char *dst, const unsigned char *src, size_t count)
{
    if constexpr (sizeof(U) > 1) {
#if defined(__x86_64__) && defined(__GNUC__)
        if (zq::have_avx2())
            return swap_parts_avx2<U>(dst, src, count);
#endif
        swap_parts_base<U>(dst, src, count);
    } else if (src) {
        std::memcpy(dst, src, count);
    }
}

// Big-endian parts of T at p to values, in place.
template <class T> void decode_be_in_place(unsigned char *p, size_t count)
{
    swap_block<typename Bits<T>::U>(p, nullptr, count);
}

// Little-endian parts at src, `stride` bytes apart, to values of T at dst.
template <class T>
void decode_le(const unsigned char *__restrict src, size_t stride, unsigned char *__restrict dst,
               size_t count)
{
    using U = typename Bits<T>::U;
    for (size_t i = 0; i < count; ++i) {
        T v = std::bit_cast<T>(load_le(src + i * stride, U{}));
        std::memcpy(dst + i * sizeof(T), &v, sizeof v);
    }
}

void check_args(const char *fn, const void *ptr, FILE *fp, int n, int flag)
{
    auto fail = [fn](const char *what) { qrv_assert_fail((std::string(fn) + what).c_str()); };
    if (!ptr)
        fail(": ptr is NULL");
    if (!fp)
        fail(": fp is NULL");
    if (n < 0)
        fail(": n not > 0");
    if (flag != 0 && flag != 1)
        fail(": bad flag");
}

bool swapped_machine(int machine_code)
{
    return machine_code == 6 || machine_code == 7 || machine_code == 22 || machine_code == 24;
}

[[noreturn]] void refuse(int machine_code)
{
    char unknown[64];
    const char *name = unknown;
    if (idx_ok(machine_code, machine_codes))
        name = machine_codes[machine_code];
    else
        std::snprintf(unknown, sizeof unknown, "machine of unknown code %d", machine_code);
    std::fprintf(stderr, "ZUNA file input routine: this file was written on a %s ", name);
    std::fputs("and cannot be read on this machine.\n", stderr);
    std::exit(1);
}

Order order_of(int flag, int machine_code, bool is_long)
{
    if (flag == 1 || obx_default(machine_code))
        return Order::big;
    if (!swapped_machine(machine_code))
        refuse(machine_code);
    return is_long && machine_code == 22 ? Order::wide_le : Order::little;
}

// What a final element that the data end inside means. On the direct path a
// cut-short part is consumed and not counted; a pair whose real part is
// whole but whose imaginary part is missing or short is fatal. On the swapped
// path any byte missing after an element's first is fatal, named after the
// part unless exactly the imaginary part is missing.
void cut_short(size_t rem, size_t part_bytes, int parts, Order o, const char *part_word,
               const char *elem_word)
{
    if (rem == 0)
        return;
    if (o == Order::big) {
        if (parts == 2 && rem >= part_bytes)
            miio_input_error(elem_word);
        return;
    }
    miio_input_error(parts == 2 && rem == part_bytes ? elem_word : part_word);
}

// Reads n elements of `parts` parts of T each; returns the whole elements.
template <class T>
int get_parts(void *ptr, int n, int parts, Order o, const char *part_word, const char *elem_word,
              FILE *fp)
{
    auto *out = static_cast<unsigned char *>(ptr);
    const size_t part_bytes = o == Order::wide_le ? 8 : sizeof(T);
    const size_t elem_bytes = part_bytes * parts;
    const size_t want = elem_bytes * static_cast<size_t>(n);
    // A cache-sized block at a time (L2-sized: each stream read is a system
    // call when the block exceeds the stream buffer), reordered while it is
    // still in cache.
    // Parts as wide as in memory are read straight into place; the Alpha's
    // 8-byte longs through a scratch block. Block sizes are multiples of
    // every part size, so parts never straddle blocks.
    alignas(16) unsigned char scratch[8192];
    const bool in_place = o != Order::wide_le;
    const size_t block = in_place ? 65536 : sizeof scratch;
    size_t got = 0;
    while (got < want) {
        const size_t chunk = want - got < block ? want - got : block;
        unsigned char *dst = out + got / part_bytes * sizeof(T);
        const size_t r = std::fread(in_place ? dst : scratch, 1, chunk, fp);
        const size_t parts_read = r / part_bytes;
        if (o == Order::big)
            decode_be_in_place<T>(dst, parts_read);
        else if (o == Order::wide_le)
            decode_le<T>(scratch, 8, dst, parts_read);
        got += r;
        if (r < chunk)
            break;
    }
    cut_short(got % elem_bytes, part_bytes, parts, o, part_word, elem_word);
    return static_cast<int>(got / elem_bytes);
}

template <class T>
int get_numeric(const char *fn, void *ptr, int n, int flag, int machine_code, FILE *fp, int parts,
                const char *part_word, const char *elem_word, bool is_long = false)
{
    check_args(fn, ptr, fp, n, flag);
    if (n == 0)
        return 0;
    return get_parts<T>(ptr, n, parts, order_of(flag, machine_code, is_long), part_word, elem_word,
                        fp);
}

// Writes n elements of `parts` parts of T big-endian; returns whole elements.
template <class T> int put_parts(const void *ptr, int n, int parts, FILE *fp)
{
    using U = typename Bits<T>::U;
    const auto *in = static_cast<const unsigned char *>(ptr);
    const size_t elem_bytes = sizeof(T) * parts;
    unsigned char buf[16384];
    const size_t per_chunk = sizeof buf / elem_bytes;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
        size_t k = static_cast<size_t>(n) - done < per_chunk ? static_cast<size_t>(n) - done
                                                             : per_chunk;
        swap_block<U>(buf, in + done * elem_bytes, k * parts);
        size_t w = std::fwrite(buf, elem_bytes, k, fp);
        done += w;
        if (w < k)
            break;
    }
    return static_cast<int>(done);
}

template <class T> int put_numeric(const char *fn, const void *ptr, int n, int flag, FILE *fp)
{
    check_args(fn, ptr, fp, n, flag);
    if (n == 0)
        return 0;
    return put_parts<T>(ptr, n, 1, fp);
}

template <class T> int put_complex(const char *fn, const void *ptr, int n, int flag, FILE *fp)
{
    check_args(fn, ptr, fp, n, flag);
    if (n == 0)
        return 0;
    return put_parts<T>(ptr, n, 2, fp) == n ? n : 0;
}

int put_bytes(const char *fn, const void *ptr, int n, int flag, FILE *fp)
{
    check_args(fn, ptr, fp, n, flag);
    if (n == 0)
        return 0;
    return static_cast<int>(std::fwrite(ptr, 1, static_cast<size_t>(n), fp));
}

int get_bytes(const char *fn, void *ptr, int n, int flag, FILE *fp)
{
    check_args(fn, ptr, fp, n, flag);
    if (n == 0)
        return 0;
    return static_cast<int>(std::fread(ptr, 1, static_cast<size_t>(n), fp));
}

} // namespace

int obx_default(int machine_code)
{
    switch (machine_code) {
    case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 10:
    case 13: case 15: case 17: case 18: case 19: case 20: case 21:
        return 1;
    default:
        return 0;
    }
}

void miio_input_error(const char *name)
{
    std::fprintf(stderr, "miio_get_%s: not enough bytes to make up the requested data type.\n", name);
    std::fprintf(stderr, "miio_get_%s: something is very wrong with your data file.\n", name);
    std::exit(1);
}

int miio_get_double(double *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<double>("miio_get_double", ptr, n, flag, machine_code, fp, 1, "double",
                               "double");
}

int miio_get_float(float *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<float>("miio_get_float", ptr, n, flag, machine_code, fp, 1, "float",
                              "float");
}

int miio_get_long(int32_t *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<int32_t>("miio_get_long", ptr, n, flag, machine_code, fp, 1, "long",
                                "long", true);
}

int miio_get_int(int32_t *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<int32_t>("miio_get_int", ptr, n, flag, machine_code, fp, 1, "int", "int");
}

int miio_get_short(int16_t *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<int16_t>("miio_get_short", ptr, n, flag, machine_code, fp, 1, "short",
                                "short");
}

int miio_get_char(char *ptr, int n, int flag, int, FILE *fp)
{
    return get_bytes("miio_get_char", ptr, n, flag, fp);
}

int miio_get_byte(int8_t *ptr, int n, int flag, int, FILE *fp)
{
    return get_bytes("miio_get_byte", ptr, n, flag, fp);
}

int miio_get_dcplx(double_cplx *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<double>("miio_get_dcplx", ptr, n, flag, machine_code, fp, 2, "double",
                               "dcplx");
}

int miio_get_fcplx(float_cplx *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<float>("miio_get_fcplx", ptr, n, flag, machine_code, fp, 2, "float",
                              "fcplx");
}

int miio_get_lcplx(long_cplx *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<int32_t>("miio_get_lcplx", ptr, n, flag, machine_code, fp, 2, "long",
                                "lcplx", true);
}

int miio_get_scplx(short_cplx *ptr, int n, int flag, int machine_code, FILE *fp)
{
    return get_numeric<int16_t>("miio_get_scplx", ptr, n, flag, machine_code, fp, 2, "short",
                                "scplx");
}

int miio_get_bcplx(byte_cplx *ptr, int n, int flag, int, FILE *fp)
{
    check_args("miio_get_bcplx", ptr, fp, n, flag);
    if (n == 0)
        return 0;
    // Bytes have no order and are read as stored from every machine.
    return get_parts<int8_t>(ptr, n, 2, Order::big, "byte", "bcplx", fp);
}

int miio_put_double(const double *ptr, int n, int flag, FILE *fp)
{
    return put_numeric<double>("miio_put_double", ptr, n, flag, fp);
}

int miio_put_float(const float *ptr, int n, int flag, FILE *fp)
{
    return put_numeric<float>("miio_put_float", ptr, n, flag, fp);
}

int miio_put_long(const int32_t *ptr, int n, int flag, FILE *fp)
{
    return put_numeric<int32_t>("miio_put_long", ptr, n, flag, fp);
}

int miio_put_int(const int32_t *ptr, int n, int flag, FILE *fp)
{
    return put_numeric<int32_t>("miio_put_int", ptr, n, flag, fp);
}

int miio_put_short(const int16_t *ptr, int n, int flag, FILE *fp)
{
    return put_numeric<int16_t>("miio_put_short", ptr, n, flag, fp);
}

int miio_put_char(const char *ptr, int n, int flag, FILE *fp)
{
    return put_bytes("miio_put_char", ptr, n, flag, fp);
}

int miio_put_byte(const int8_t *ptr, int n, int flag, FILE *fp)
{
    return put_bytes("miio_put_byte", ptr, n, flag, fp);
}

int miio_put_dcplx(const double_cplx *ptr, int n, int flag, FILE *fp)
{
    return put_complex<double>("miio_put_dcplx", ptr, n, flag, fp);
}

int miio_put_fcplx(const float_cplx *ptr, int n, int flag, FILE *fp)
{
    return put_complex<float>("miio_put_fcplx", ptr, n, flag, fp);
}

int miio_put_lcplx(const long_cplx *ptr, int n, int flag, FILE *fp)
{
    return put_complex<int32_t>("miio_put_lcplx", ptr, n, flag, fp);
}

int miio_put_scplx(const short_cplx *ptr, int n, int flag, FILE *fp)
{
    return put_complex<int16_t>("miio_put_scplx", ptr, n, flag, fp);
}

int miio_put_bcplx(const byte_cplx *ptr, int n, int flag, FILE *fp)
{
    return put_complex<int8_t>("miio_put_bcplx", ptr, n, flag, fp);
}

int miio_get(int type, void *ptr, int n, int flag, int machine_code, FILE *fp)
{
    switch (type) {
    case DOUBLE: return miio_get_double(static_cast<double *>(ptr), n, flag, machine_code, fp);
    case FLOAT: return miio_get_float(static_cast<float *>(ptr), n, flag, machine_code, fp);
    case LONG: return miio_get_long(static_cast<int32_t *>(ptr), n, flag, machine_code, fp);
    case SHORT: return miio_get_short(static_cast<int16_t *>(ptr), n, flag, machine_code, fp);
    case CHAR: return miio_get_char(static_cast<char *>(ptr), n, flag, machine_code, fp);
    case BYTE: return miio_get_byte(static_cast<int8_t *>(ptr), n, flag, machine_code, fp);
    case DOUBLE_CPLX:
        return miio_get_dcplx(static_cast<double_cplx *>(ptr), n, flag, machine_code, fp);
    case FLOAT_CPLX:
        return miio_get_fcplx(static_cast<float_cplx *>(ptr), n, flag, machine_code, fp);
    case LONG_CPLX:
        return miio_get_lcplx(static_cast<long_cplx *>(ptr), n, flag, machine_code, fp);
    case SHORT_CPLX:
        return miio_get_scplx(static_cast<short_cplx *>(ptr), n, flag, machine_code, fp);
    case BYTE_CPLX:
        return miio_get_bcplx(static_cast<byte_cplx *>(ptr), n, flag, machine_code, fp);
    default:
        std::fprintf(stderr, "%s: unrecognized type code %d.\n", "miio_get", type);
        std::exit(1);
    }
}

int miio_put(int type, const void *ptr, int n, int flag, FILE *fp)
{
    switch (type) {
    case DOUBLE: return miio_put_double(static_cast<const double *>(ptr), n, flag, fp);
    case FLOAT: return miio_put_float(static_cast<const float *>(ptr), n, flag, fp);
    case LONG: return miio_put_long(static_cast<const int32_t *>(ptr), n, flag, fp);
    case SHORT: return miio_put_short(static_cast<const int16_t *>(ptr), n, flag, fp);
    case CHAR: return miio_put_char(static_cast<const char *>(ptr), n, flag, fp);
    case BYTE: return miio_put_byte(static_cast<const int8_t *>(ptr), n, flag, fp);
    case DOUBLE_CPLX: return miio_put_dcplx(static_cast<const double_cplx *>(ptr), n, flag, fp);
    case FLOAT_CPLX: return miio_put_fcplx(static_cast<const float_cplx *>(ptr), n, flag, fp);
    case LONG_CPLX: return miio_put_lcplx(static_cast<const long_cplx *>(ptr), n, flag, fp);
    case SHORT_CPLX: return miio_put_scplx(static_cast<const short_cplx *>(ptr), n, flag, fp);
    case BYTE_CPLX: return miio_put_bcplx(static_cast<const byte_cplx *>(ptr), n, flag, fp);
    default:
        std::fprintf(stderr, "%s: unrecognized type code %d.\n", "miio_put", type);
        std::exit(1);
    }
}
