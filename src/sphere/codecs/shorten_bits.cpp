// shorten's variable-length codes and their word packer, and the codec's
// allocation helpers.
#include "sphere/codecs/shorten_internal.h"

#include "base/checked.h"

#include <cerrno>
#include <cstring>

using namespace sphere::shn;

namespace {

// Entry i has its i low bits set, from 0 up to all ones at index 32, hence 33 entries. ulong_put
// reads it, so var_put_init must have run first.
uint32_t masktab[33];

void write_code_bytes(const unsigned char *bytes, int n, FOB *stream)
{
    if (n > 0 && fob_fwrite(bytes, 1, n, stream) != n)
        update_exit(1, "failed to write compressed stream\n");
}

} // namespace

namespace sphere::shn {

void flush_code_block(FOB *stream)
{
    // The position goes back to zero before the write, because a failed write may leave by an
    // exception.
    writer.pos = 0;
    write_code_bytes(writer.buf.get(), code_buffer_bytes, stream);
}

void code_too_wide() { update_exit(1, "overflow of masktab[%d]\n", 33); }

uint32_t refill_word(FOB *stream)
{
    // Unread bytes move to the front so that a refill never drops them.
    unsigned char *buf = reader.buf.get();
    if (reader.avail > 0)
        std::memmove(buf, buf + reader.pos, static_cast<size_t>(reader.avail));
    reader.pos = 0;
    int got = fob_fread(buf + reader.avail, 1, code_buffer_bytes - reader.avail, stream);
    // End of input or a read error adds nothing; the check below then decides on the leftover
    // bytes alone, so a tail of one to three bytes is also a premature end.
    if (got > 0)
        reader.avail += got;
    if (reader.avail < 4)
        update_exit(1, "premature EOF on compressed stream\n");
    // At least four bytes are now buffered, so next_word takes its fast path and cannot recurse
    // back here.
    return next_word(stream);
}

void release_bit_state()
{
    // Fresh states own no buffer, so this frees both directions and does no harm after
    // var_put_quit or var_get_quit.
    writer = writer_state{};
    reader = reader_state{};
}

} // namespace sphere::shn

void mkmasktab()
{
    for (int i = 0; i <= 32; i++)
        masktab[i] = low_mask(i);
}

void var_put_init()
{
    mkmasktab();
    writer.buf.reset(static_cast<unsigned char *>(pmalloc(code_buffer_bytes)));
    writer.pos = 0;
    writer.word = 0;
    writer.nbits = 0;
}

void uvar_put(unsigned val, int k, FOB *stream) { put_uvar(val, k, stream); }

void var_put(int val, int k, FOB *stream) { put_var(val, k, stream); }

void ulong_put(unsigned val, FOB *stream)
{
    // The value's bit length goes out first with parameter 2, then the value with that length as
    // its parameter. For 5 the length is 3, giving bits 111 and then 1101; zero has length 0.
    int nbit = 32;
    while (nbit > 0 && !(val & (1u << (nbit - 1))))
        nbit--;
    put_uvar(static_cast<unsigned>(nbit), 2, stream);
    put_uvar(val & masktab[nbit], nbit, stream);
}

void word_put(unsigned word, FOB *stream) { emit_word(word, stream); }

void var_put_quit(FOB *stream)
{
    // A stop bit and 31 zeros complete the last word; what spills over is
    // never written.
    put_uvar(0, 31, stream);
    // If the last word filled the block, it was already flushed and pos is 0, so nothing is
    // written twice.
    write_code_bytes(writer.buf.get(), writer.pos, stream);
    writer = writer_state{};
}

void var_get_init()
{
    mkmasktab();
    reader.buf.reset(static_cast<unsigned char *>(pmalloc(code_buffer_bytes)));
    reader.pos = 0;
    reader.avail = 0;
    reader.word = 0;
    // With no bits pending, the first get fetches a word.
    reader.nbits = 0;
}

unsigned uvar_get(int k, FOB *stream) { return get_uvar(k, stream); }

int var_get(int k, FOB *stream) { return get_var(k, stream); }

unsigned ulong_get(FOB *stream)
{
    unsigned nbit = get_uvar(2, stream);
    if (nbit > 32)
        code_too_wide();
    return get_uvar(static_cast<int>(nbit), stream);
}

unsigned word_get(FOB *stream) { return next_word(stream); }

void var_get_quit() { reader = reader_state{}; }

int sizeof_uvar(unsigned val, int k) { return static_cast<int>((val >> k) + static_cast<unsigned>(k)); }

int sizeof_var(int val, int k)
{
    // Negating as unsigned keeps the most negative int defined.
    unsigned mag = val < 0 ? 0u - static_cast<unsigned>(val) : static_cast<unsigned>(val);
    return static_cast<int>((mag >> k) + static_cast<unsigned>(k) + 1u);
}

void *pmalloc(int size)
{
    // A zero size asks for one byte, since malloc(0) may return null, which would look like
    // failure.
    void *p = size >= 0 ? std::malloc(size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
    if (!p) {
        if (size < 0)
            errno = ENOMEM;
        perror_exit("malloc(%ld)", static_cast<long>(size));
    }
    return p;
}

int32_t **long2d(unsigned rows, int cols)
{
    size_t values = 0, bytes = 0;
    const size_t head = size_t{rows} * sizeof(int32_t *);
    // The total must fit the int that pmalloc takes.
    if (cols < 0 || !zq::checked_mul(size_t{rows}, static_cast<size_t>(cols), &values) ||
        !zq::checked_mul(values, sizeof(int32_t), &bytes) || !zq::checked_add(bytes, head, &bytes) ||
        bytes > 0x7fffffff) {
        errno = ENOMEM;
        perror_exit("malloc(%ld)", static_cast<long>(bytes > 0x7fffffff ? -1 : bytes));
    }
    auto **array = static_cast<int32_t **>(pmalloc(static_cast<int>(bytes)));
    // Values follow the row pointers directly: with 2 rows of 3, row 1 starts at value 3.
    auto *values_start = reinterpret_cast<int32_t *>(array + rows);
    for (unsigned i = 0; i < rows; i++)
        array[i] = values_start + static_cast<size_t>(cols) * i;
    return array;
}
