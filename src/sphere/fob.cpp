// File-or-buffer streams: one stdio-like interface over a stream or a
// growing memory buffer, with optional swapping of 16-bit byte pairs.
#include "base/cpu.h"
#include "sphere/sphere.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int first_buffer_size = 300000;
constexpr int growth_step = 8192;

int64_t cursor(const FOB *fob) { return fob->buf ? fob->buf_ptr - fob->buf : 0; }

// Stream byte counts saturate instead of overflowing the int field.
void add_length(FOB *fob, int64_t n)
{
    int64_t v = int64_t{fob->length} + n;
    fob->length = v > INT_MAX ? INT_MAX : static_cast<int>(v);
}


// Whether na bytes at a and nb bytes at b share any byte.
bool overlap(const char *a, int64_t na, const char *b, int64_t nb)
{
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + static_cast<uint64_t>(nb) && y < x + static_cast<uint64_t>(na);
}

// Swap the bytes of each pair; an odd last byte stays as it is. Plain
// loads, swaps and stores of 16-bit pairs, which the compiler turns into
// vector shuffles. One loop for disjoint buffers, one for in place, so that
// neither needs an overlap check.
[[gnu::always_inline]] inline void pairs_here(char *p, int n)
{
    const int pairs = n / 2;
    for (int i = 0; i < pairs; ++i) {
        uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(p + 2 * i, &v, 2);
    }
}

[[gnu::always_inline]] inline void pairs_into(char *__restrict target,
                                              const char *__restrict source, int n)
{
    const int pairs = n / 2;
    for (int i = 0; i < pairs; ++i) {
        uint16_t v;
        std::memcpy(&v, source + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(target + 2 * i, &v, 2);
    }
    if (n % 2 != 0)
        target[n - 1] = source[n - 1];
}

#if defined(__x86_64__) && defined(__GNUC__)
// Twice the width and one shuffle a step instead of two shifts and an or.
__attribute__((target("avx2"))) void pairs_here_avx2(char *p, int n) { pairs_here(p, n); }
__attribute__((target("avx2"))) void pairs_into_avx2(char *target, const char *source, int n)
{
    pairs_into(target, source, n);
}

#endif

void swap_pairs_here(char *p, int n)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (zq::have_avx2())
        return pairs_here_avx2(p, n);
#endif
    pairs_here(p, n);
}

void swap_pairs_into(char *target, const char *source, int n)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (zq::have_avx2())
        return pairs_into_avx2(target, source, n);
#endif
    pairs_into(target, source, n);
}

} // namespace

FOB *fob_create(FILE *stream)
{
    FOB *fob = static_cast<FOB *>(mtrf_malloc(sizeof(FOB)));
    if (!fob)
        return nullptr;
    fob->fp = stream;
    fob->read_byte_swap = 0;
    fob->write_byte_swap = 0;
    fob->length = 0;
    fob->buf = nullptr;
    fob->buf_swap = nullptr;
    fob->buf_size = 0;
    fob->buf_ptr = nullptr;
    return fob;
}

int fob_create2(FILE *stream1, FILE *stream2, FOB **fob1, FOB **fob2)
{
    if (!fob1 || !fob2)
        return -1;
    FOB *a = fob_create(stream1);
    if (!a)
        return -1;
    FOB *b = fob_create(stream2);
    if (!b) {
        fob_destroy(a);
        return -1;
    }
    *fob1 = a;
    *fob2 = b;
    return 0;
}

FOB *fob_fopen(const char *path, const char *mode)
{
    if (!path || !mode)
        return nullptr;
    FILE *fp = std::fopen(path, mode);
    if (!fp)
        return nullptr;
    FOB *fob = fob_create(fp);
    if (!fob)
        std::fclose(fp);
    return fob;
}

int fob_destroy(FOB *fob)
{
    if (!fob)
        return -1;
    if (fob->buf)
        mtrf_free(fob->buf);
    if (fob->buf_swap)
        mtrf_free(fob->buf_swap);
    mtrf_free(fob);
    return 0;
}

int fob_destroy2(FOB *fob1, FOB *fob2)
{
    int a = fob_destroy(fob1);
    int b = fob_destroy(fob2);
    return (a < 0 || b < 0) ? -1 : 0;
}

int fob_fclose(FOB *fob)
{
    if (!fob)
        return -1;
    // A failed flush or close of a written stream means lost data: the FOB
    // is still released, but the caller hears about it.
    int result = fob_fflush(fob) < 0 ? -1 : 0;
    if (fob->fp && std::fclose(fob->fp) != 0)
        result = -1;
    fob_destroy(fob);
    return result;
}

int fob_fflush(FOB *fob)
{
    if (!fob)
        return -1;
    if (fob->fp && std::fflush(fob->fp) != 0)
        return -1;
    return 0;
}

FOB *fob_read_byte_swap(FOB *fob)
{
    if (fob)
        fob->read_byte_swap = 1;
    return fob;
}

FOB *fob_read_byte_natural(FOB *fob)
{
    if (fob)
        fob->read_byte_swap = 0;
    return fob;
}

FOB *fob_write_byte_swap(FOB *fob)
{
    if (fob)
        fob->write_byte_swap = 1;
    return fob;
}

FOB *fob_write_byte_natural(FOB *fob)
{
    if (fob)
        fob->write_byte_swap = 0;
    return fob;
}

int fob_bufinit(FOB *fob, char *block, int n)
{
    if (!fob || !block || n <= 0)
        return -1;
    if (fob->buf && fob->buf != block)
        mtrf_free(fob->buf);
    fob->buf = block;
    fob->buf_ptr = block;
    fob->buf_size = n;
    if (!fob->fp && fob->length > n)
        fob->length = n;
    return 0;
}

int fob_bufcleanup(FOB *fob, char **block, int *n)
{
    if (!fob || !block || !n)
        return -1;
    if (!fob->buf) {
        *n = 0;
        return 0;
    }
    int used = static_cast<int>(cursor(fob));
    *n = used;
    if (used > 0) {
        char *shrunk = static_cast<char *>(mtrf_realloc(fob->buf, used));
        if (!shrunk)
            return -1;
        *block = shrunk;
        fob->buf = nullptr;
        fob->buf_ptr = nullptr;
        fob->buf_size = 0;
        if (!fob->fp)
            fob->length = 0;
    }
    return 0;
}

int fob_flush_to_fp(FOB *fob, FILE *stream)
{
    if (!fob || !stream)
        return -1;
    std::printf("FOB: flushing %d chars\n", fob->length);
    if (fob->length <= 0)
        return 0;
    if (!fob->buf || fob->length > fob->buf_size)
        return -1;
    size_t n = static_cast<size_t>(fob->length);
    return std::fwrite(fob->buf, 1, n, stream) == n ? 0 : -1;
}

int fob_is_fp(FOB *fob) { return fob && fob->fp ? 1 : 0; }

FOB *fob_rewind(FOB *fob)
{
    if (!fob)
        return nullptr;
    if (fob->fp) {
        std::rewind(fob->fp);
        std::clearerr(fob->fp);
        fob->length = 0;
    } else {
        fob->buf_ptr = fob->buf;
    }
    return fob;
}

int fob_fseek(FOB *fob, long offset, int whence)
{
    if (!fob)
        return -1;
    if (whence != 0) {
        std::fprintf(stderr, "Error: fob_seek, offset %d undefined\n", whence);
        std::exit(-1);
    }
    if (fob->fp) {
        if (std::fseek(fob->fp, offset, SEEK_SET) != 0)
            return -1;
        fob->length = offset > INT_MAX ? INT_MAX : static_cast<int>(offset);
        return 0;
    }
    // The cursor stays inside the data, so reads never see unwritten bytes.
    if (offset < 0 || offset > fob->length)
        return -1;
    fob->buf_ptr = fob->buf + offset;
    return 0;
}

long fob_ftell(FOB *fob)
{
    if (!fob)
        return -1;
    if (fob->fp)
        return std::ftell(fob->fp);
    return static_cast<long>(cursor(fob));
}

namespace {

// Makes room for n bytes at the cursor of a memory FOB; the place to write
// them, or null (the FOB unchanged).
char *buf_room(FOB *fob, int n)
{
    if (!fob->buf) {
        char *p = static_cast<char *>(mtrf_malloc(first_buffer_size));
        if (!p)
            return nullptr;
        fob->buf = p;
        fob->buf_ptr = p;
        fob->buf_size = first_buffer_size;
    }
    int64_t at = cursor(fob);
    int64_t room = fob->buf_size - at;
    if (room < n) {
        int64_t steps = (n - room + growth_step - 1) / growth_step;
        int64_t size = fob->buf_size + steps * growth_step;
        if (size > INT_MAX)
            return nullptr;
        char *p = static_cast<char *>(mtrf_realloc(fob->buf, size));
        if (!p)
            return nullptr;
        fob->buf = p;
        fob->buf_ptr = p + at;
        fob->buf_size = static_cast<int>(size);
    }
    return fob->buf_ptr;
}

// Moves the cursor past n bytes just written at it.
void buf_advance(FOB *fob, int n)
{
    fob->buf_ptr += n;
    // A write after a seek back overwrites; length only covers bytes held.
    int64_t end = cursor(fob);
    if (end > fob->length)
        fob->length = static_cast<int>(end);
}

} // namespace

int fob_bufput(FOB *fob, const void *source, int n)
{
    if (!fob || !source || n < 1)
        return -1;
    char *at = buf_room(fob, n);
    if (!at)
        return -1;
    std::memcpy(at, source, static_cast<size_t>(n));
    buf_advance(fob, n);
    return n;
}

int fob_bufget(FOB *fob, void *target, int n)
{
    if (!fob || !target || n < 1)
        return -1;
    int64_t left = fob->length - cursor(fob);
    if (left <= 0)
        return 0;
    if (n > left)
        n = static_cast<int>(left);
    std::memcpy(target, fob->buf_ptr, static_cast<size_t>(n));
    fob->buf_ptr += n;
    return n;
}

namespace {

// Items read without any swapping.
int read_items(void *target, int size, int count, FOB *fob)
{
    if (fob->fp) {
        int items = static_cast<int>(std::fread(target, static_cast<size_t>(size),
                                                static_cast<size_t>(count), fob->fp));
        add_length(fob, int64_t{items} * size);
        return items;
    }
    int64_t want = int64_t{size} * count;
    int64_t left = fob->length - cursor(fob);
    int64_t n = want < left ? want : left;
    if (n <= 0)
        return 0;
    std::memcpy(target, fob->buf_ptr, static_cast<size_t>(n));
    fob->buf_ptr += n;
    return static_cast<int>(n / size);
}

int write_items(const char *data, int size, int count, FOB *fob)
{
    int items = static_cast<int>(std::fwrite(data, static_cast<size_t>(size),
                                             static_cast<size_t>(count), fob->fp));
    add_length(fob, int64_t{items} * size);
    return items;
}

} // namespace

int fob_fread(void *target, int size, int count, FOB *fob)
{
    if (!target || !fob || size < 0 || count < 0)
        return -1;
    if (size == 0 || count == 0)
        return 0;
    if (fob->read_byte_swap && !fob->fp) {
        // Memory: swap while copying, one pass over the data.
        int64_t want = int64_t{size} * count;
        int64_t left = fob->length - cursor(fob);
        int64_t n = want < left ? want : left;
        if (n <= 0)
            return 0;
        int items = static_cast<int>(n / size);
        int64_t bytes = int64_t{items} * size;
        if (bytes % 2 != 0) {
            fob->buf_ptr += n;
            return -1;
        }
        copy_buffer_swap_bytes(static_cast<char *>(target), fob->buf_ptr, static_cast<int>(bytes));
        if (n > bytes) // the tail of a partial item is delivered unswapped
            std::memcpy(static_cast<char *>(target) + bytes, fob->buf_ptr + bytes,
                        static_cast<size_t>(n - bytes));
        fob->buf_ptr += n;
        return items;
    }
    int items = read_items(target, size, count, fob);
    if (fob->read_byte_swap) {
        int64_t bytes = int64_t{items} * size;
        if (bytes % 2 != 0)
            return -1;
        buffer_swap_bytes(static_cast<char *>(target), static_cast<int>(bytes));
    }
    return items;
}

int fob_fwrite(const void *source, int size, int count, FOB *fob)
{
    if (!source || !fob || size < 0 || count < 0)
        return -1;
    int64_t total = int64_t{size} * count;
    if (total == 0)
        return 0;
    if (total > INT_MAX)
        return -1;
    const char *data = static_cast<const char *>(source);
    if (!fob->write_byte_swap) {
        if (fob->fp)
            return write_items(data, size, count, fob);
        int n = fob_bufput(fob, data, static_cast<int>(total));
        return n < 0 ? -1 : n / size;
    }
    if (total % 2 != 0) {
        std::fprintf(stderr, "Error: tried to byte swap an odd byte length buffer\n");
        return -1;
    }
    char *p = static_cast<char *>(mtrf_realloc(fob->buf_swap, total));
    if (!p)
        return -1;
    fob->buf_swap = p;
    const int n = static_cast<int>(total);
    if (fob->fp || (fob->buf && overlap(fob->buf, fob->buf_size, data, n))) {
        copy_buffer_swap_bytes(p, data, n);
        if (fob->fp)
            return write_items(p, size, count, fob);
        int put = fob_bufput(fob, p, n);
        return put < 0 ? -1 : put / size;
    }
    // Memory: the swapped pairs go straight into the buffer, one pass.
    char *at = buf_room(fob, n);
    if (!at)
        return -1;
    swap_pairs_into(at, data, n);
    buf_advance(fob, n);
    return count;
}

int fob_putc(int byte, FOB *fob)
{
    unsigned char c = static_cast<unsigned char>(byte);
    if (fob_fwrite(&c, 1, 1, fob) != 1)
        return -1;
    return static_cast<signed char>(c);
}

int fob_getc(FOB *fob)
{
    // The byte is consumed either way; a swapping FOB cannot deliver a
    // single byte (an odd count), so it reports none.
    unsigned char c;
    if (!fob || read_items(&c, 1, 1, fob) != 1 || fob->read_byte_swap)
        return -1;
    return c;
}

int32_t fob_getw(FOB *fob)
{
    char b[4];
    if (!fob || read_items(b, 1, 4, fob) != 4)
        return -1;
    if (fob->read_byte_swap)
        swap_pairs_here(b, 4);
    int32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

int fob_ferror(FOB *fob)
{
    if (!fob)
        return -1;
    return fob->fp ? std::ferror(fob->fp) : 0;
}

int fob_feof(FOB *fob)
{
    if (!fob)
        return -1;
    if (fob->fp)
        return std::feof(fob->fp);
    return cursor(fob) >= fob->length ? 1 : 0;
}


void buffer_swap_bytes(char *block, int n) { swap_pairs_here(block, n); }

void copy_buffer_swap_bytes(char *target, const char *source, int n)
{
    if (n <= 0)
        return;
    if (!overlap(target, n, source, n)) {
        swap_pairs_into(target, source, n);
        return;
    }
    // Overlapping blocks: move first, then swap where the bytes now are.
    std::memmove(target, source, static_cast<size_t>(n));
    swap_pairs_here(target, n);
}
