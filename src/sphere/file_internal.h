// Shared inside the file layer of the SPHERE library.
#pragma once

#include "sphere/sphere.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace sphere {

// Records an outcome in the return status and gives its code back.
inline int fail(const char *proc, int code, const std::string &message, int type = 1)
{
    set_return_util(proc, code, message.c_str(), type);
    return code;
}

// Releases a channel table that is not (or no longer) installed in a side.
void release_channels(CHANNELS *c);

// The side a routine works on: read side in read mode, write side in
// write and update modes, null otherwise.
inline SPIFR *active_side(SP_FILE *sp)
{
    if (!sp)
        return nullptr;
    if (sp->open_mode == SP_mode_read)
        return sp->read_spifr;
    if (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update)
        return sp->write_spifr;
    return nullptr;
}

inline bool is_one_byte_coding(SP_sample_encoding e)
{
    return e == SP_se_ulaw || e == SP_se_pculaw || e == SP_se_alaw || e == SP_se_pcm1;
}

// One 16-bit value at p (any alignment), bytes exchanged when swap is set.
inline int16_t load16(const char *p, bool swap)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<int16_t>(swap ? __builtin_bswap16(v) : v);
}

inline void store16(char *p, int v, bool swap)
{
    uint16_t u = static_cast<uint16_t>(v);
    if (swap)
        u = __builtin_bswap16(u);
    std::memcpy(p, &u, 2);
}

inline int clip16(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, -32768, 32767));
}

// The linear value of a one-byte code and back (mu-law unless e says A-law
// or bit-reversed mu-law).
inline int decode8(SP_sample_encoding e, unsigned char c)
{
    switch (e) {
    case SP_se_alaw: return alaw2linear(c);
    case SP_se_pculaw: return ulaw2linear(uchar_bitreverse_lut[c]);
    default: return ulaw2linear(c);
    }
}

inline unsigned char encode8(SP_sample_encoding e, int v)
{
    switch (e) {
    case SP_se_alaw: return linear2alaw(v);
    case SP_se_pculaw: return uchar_bitreverse_lut[linear2ulaw(v)];
    default: return linear2ulaw(v);
    }
}

// Cuts a regular file off at the stream's position, after flushing it;
// other files (devices, pipes by name) cannot hold stale bytes. false when
// the cut fails.
inline bool truncate_at_position(FILE *fp)
{
    struct stat st;
    if (std::fflush(fp) != 0 || ::fstat(fileno(fp), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true;
    const long end = std::ftell(fp);
    return end >= 0 && ::ftruncate(fileno(fp), end) == 0;
}

inline bool is_summable(SP_sample_encoding e)
{
    return e == SP_se_pcm2 || e == SP_se_ulaw || e == SP_se_pculaw || e == SP_se_alaw;
}

// The checksums of sp_compute_short_checksum and sp_compute_char_checksum
// over a count that may exceed an int: n 16-bit values, n bytes.
uint16_t short_checksum(const void *buffer, size_t n, bool swap);
uint16_t char_checksum(const char *buffer, size_t n);

// Whether a channel table sums any of its outputs.
inline bool has_sums(const CHANNELS *c)
{
    for (int i = 0; c && i < c->num_outputs; i++)
        if (c->outputs[i].source_count > 1)
            return true;
    return false;
}

// A work buffer of bytes, whose length must fit the int the side keeps;
// null when it does not or memory is short.
inline char *alloc_buffer(int64_t bytes, int *len)
{
    if (bytes <= 0 || bytes > INT_MAX)
        return nullptr;
    *len = static_cast<int>(bytes);
    return static_cast<char *>(mtrf_malloc(bytes));
}

} // namespace sphere
