// Internals shared by the shorten modules: the bit packer's and unpacker's
// state with their hot paths inlined (one code per sample), file type codes
// and release of every module's state when a run ends, normally or not.
#pragma once

#include "sphere/codecs/shorten.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace sphere::shn {

inline constexpr int code_buffer_bytes = 1024;

enum : int {
    TYPE_AU1 = 0,
    TYPE_S8 = 1,
    TYPE_U8 = 2,
    TYPE_S16HL = 3,
    TYPE_U16HL = 4,
    TYPE_S16LH = 5,
    TYPE_U16LH = 6,
    TYPE_ULAW = 7,
    TYPE_AU2 = 8,
    TYPE_EOF = 9
};

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using owned = std::unique_ptr<T, free_deleter>;

inline constexpr uint32_t low_mask(int k) { return k >= 32 ? ~0u : (1u << k) - 1u; }

// ---------------------------------------------------------------------------
// Bit writer: bits fill `word` from bit 31 down; full words go to `buf`.

struct writer_state {
    owned<unsigned char> buf;
    int pos = 0;       // next free byte of buf
    uint32_t word = 0; // word being filled
    int nbits = 0;     // bits already placed in word (0..31)
};
inline writer_state writer;

void flush_code_block(FOB *stream); // writes the full 1024-byte block
[[noreturn]] void code_too_wide();

inline void emit_word(uint32_t w, FOB *stream)
{
    unsigned char *p = writer.buf.get() + writer.pos;
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
    writer.pos += 4;
    if (writer.pos == code_buffer_bytes)
        flush_code_block(stream);
}

// The word being filled and its bit count are passed in, so that block
// loops can keep them in registers (see put_var_block).
inline void put_uvar_at(uint32_t &word, int &nbits, uint32_t val, int k, FOB *stream)
{
    if (k < 0 || k > 32)
        code_too_wide();
    const uint64_t low = (uint64_t{1} << k) | (val & low_mask(k));
    const uint64_t zeros = k >= 32 ? 0 : val >> k;
    const uint64_t total = static_cast<uint64_t>(nbits) + zeros;
    if (total <= 31) {
        nbits = static_cast<int>(total);
    } else {
        emit_word(word, stream);
        word = 0;
        for (uint64_t i = 1; i < total / 32; i++)
            emit_word(0, stream);
        nbits = static_cast<int>(total % 32);
    }
    int m = k + 1;
    while (m > 0) {
        if (nbits + m < 32) {
            word |= static_cast<uint32_t>(low << (32 - (nbits + m)));
            nbits += m;
            return;
        }
        word |= static_cast<uint32_t>(low >> (nbits + m - 32));
        emit_word(word, stream);
        word = 0;
        m -= 32 - nbits;
        nbits = 0;
    }
}

// Signed values fold into unsigned ones: 0, -1, 1, -2 ... -> 0, 1, 2, 3 ...
inline uint32_t fold(int32_t val)
{
    return val < 0 ? (~static_cast<uint32_t>(val) << 1) | 1u : static_cast<uint32_t>(val) << 1;
}

inline void put_uvar(uint32_t val, int k, FOB *stream)
{
    put_uvar_at(writer.word, writer.nbits, val, k, stream);
}

inline void put_var(int32_t val, int k, FOB *stream) { put_uvar(fold(val), k + 1, stream); }

// n signed codes of parameter k, value(i) giving each.
template <typename Value>
inline void put_var_block(int n, int k, FOB *stream, Value value)
{
    uint32_t word = writer.word;
    int nbits = writer.nbits;
    for (int i = 0; i < n; i++)
        put_uvar_at(word, nbits, fold(value(i)), k + 1, stream);
    writer.word = word;
    writer.nbits = nbits;
}

// ---------------------------------------------------------------------------
// Bit reader.

struct reader_state {
    owned<unsigned char> buf;
    int pos = 0;       // next unread byte of buf
    int avail = 0;     // unread bytes in buf
    uint32_t word = 0; // current word
    int nbits = 0;     // its bits not yet consumed (0..32)
};
inline reader_state reader;

uint32_t refill_word(FOB *stream); // the slow path of next_word

inline uint32_t next_word(FOB *stream)
{
    if (reader.avail < 4)
        return refill_word(stream);
    const unsigned char *p = reader.buf.get() + reader.pos;
    reader.pos += 4;
    reader.avail -= 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The current word and its pending bit count are passed in, so that block
// loops keep them in registers while they store samples.
inline uint32_t get_uvar_at(uint32_t &word, int &nbits, int k, FOB *stream)
{
    if (k < 0 || k > 32)
        code_too_wide();
    if (nbits == 0) {
        word = next_word(stream);
        nbits = 32;
    }
    uint64_t zeros = 0;
    uint32_t pending = word & low_mask(nbits);
    while (pending == 0) {
        zeros += static_cast<uint64_t>(nbits);
        word = pending = next_word(stream);
        nbits = 32;
    }
    const int top = 31 - __builtin_clz(pending); // the stop bit
    zeros += static_cast<uint64_t>(nbits - 1 - top);
    nbits = top;
    uint32_t low = 0;
    if (k <= nbits) {
        nbits -= k;
        low = k == 0 ? 0 : (word >> nbits) & low_mask(k);
    } else {
        const int rest = k - nbits;
        const uint64_t part = word & low_mask(nbits);
        word = next_word(stream);
        nbits = 32 - rest;
        low = static_cast<uint32_t>((part << rest) | (uint64_t{word} >> nbits));
    }
    if (k == 32) {
        // Nothing can stand above 32 value bits.
        if (zeros != 0)
            code_too_wide();
        return low;
    }
    return static_cast<uint32_t>(zeros << k) | low;
}

inline int32_t unfold(uint32_t u) { return static_cast<int32_t>((u & 1u) ? ~(u >> 1) : (u >> 1)); }

inline uint32_t get_uvar(int k, FOB *stream) { return get_uvar_at(reader.word, reader.nbits, k, stream); }

inline int32_t get_var(int k, FOB *stream) { return unfold(get_uvar(k + 1, stream)); }

// n signed codes of parameter k, each handed to store(i, value).
template <typename Store>
inline void get_var_block(int n, int k, FOB *stream, Store store)
{
    uint32_t word = reader.word;
    int nbits = reader.nbits;
    for (int i = 0; i < n; i++)
        store(i, unfold(get_uvar_at(word, nbits, k + 1, stream)));
    reader.word = word;
    reader.nbits = nbits;
}

// ---------------------------------------------------------------------------
// Release of module state (buffers) when a run ends, however it ends.

void release_bit_state();
void release_typed_state();
void release_lpc_state();

// Decoder output cap; negative means none.
inline int64_t output_limit = -1;

} // namespace sphere::shn

namespace sphere::shn {
int sample_bytes(int type); // bytes per sample of a file type 0..8
} // namespace sphere::shn
