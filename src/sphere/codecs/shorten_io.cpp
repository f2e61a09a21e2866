// shorten's typed sample I/O, the neutral values of the file types, the
// bit shift of a block (on mu-law ordinals for mu-law codes) and the copy
// of a file's attributes.
#include "sphere/codecs/shorten_internal.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace sphere::shn;

namespace {

// Moves blocks of samples between a byte stream and one int32 row per channel, and takes out or
// restores the low zero bits of a block. fread_type and fwrite_type look up the sample width in
// this table and go through the shared buffers, so fread_type_init or fwrite_type_init has to run
// first. find_bitshift and fix_bitshift undo each other in place, through lookup tables for the
// two mu-law code types and by plain shifts for the others. Damaged input and failed writes end in
// the exit helpers, not in a return value.
int sizeof_sample[TYPE_EOF];

// Grow-only buffers of the typed reader and writer.
struct typed_buffer {
    owned<unsigned char> data;
    int64_t size = 0;

    // Old contents are lost on growth, as the old block is freed before the new one is requested.
    // size drops to 0 with it, so a failed request cannot leave a size without a block. pmalloc
    // takes an int, hence the limit.
    unsigned char *room(int64_t want)
    {
        if (want > size) {
            data.reset();
            size = 0;
            if (want > 0x7fffffff) {
                errno = ENOMEM;
                perror_exit("malloc(%ld)", static_cast<long>(want));
            }
            data.reset(static_cast<unsigned char *>(pmalloc(static_cast<int>(want))));
            size = want;
        }
        return data.get();
    }
};
typed_buffer readbuf, writebuf;

constexpr int ulaw_shifts = 13;

// Mu-law codes reachable from 13-bit linear values that are multiples of
// 2^s, numbered in order of their linear value (see find_bitshift).
struct ulaw_tables {
    // Largest s at which the code is reachable. A multiple of 2^s is also one of 2^(s-1), so the
    // code is reachable at the smaller shifts too.
    signed char maxshift[256];
    signed char inward[ulaw_shifts][256];
    unsigned char outward[ulaw_shifts][256];

    ulaw_tables()
    {
        bool reach[ulaw_shifts][256] = {};
        // 8 * x is the 16-bit value that linear2ulaw takes. Starting at -4096 keeps x on multiples
        // of 2^s; at s = 12 just -4096 and 0 are left.
        for (int s = 0; s < ulaw_shifts; s++)
            for (int x = -4096; x < 4096; x += 1 << s)
                reach[s][linear2ulaw(8 * x)] = true;
        for (int u = 0; u < 256; u++) {
            maxshift[u] = 0;
            for (int s = 0; s < ulaw_shifts; s++)
                if (reach[s][u])
                    maxshift[u] = static_cast<signed char>(s);
        }
        for (int s = 0; s < ulaw_shifts; s++) {
            int neg_in = 0, pos_in = 0;
            for (int u = 0; u < 256; u++)
                if (reach[s][u])
                    (u < 0x80 ? neg_in : pos_in)++;
            // Codes below 0x80 are the negative half and rise in value with u, the others fall.
            // With 3 reachable negative codes, these get -3, -2, -1 and the other 125 get -128 to
            // -4. Each row is thus a permutation of -128..127, which outward can invert.
            int next_neg = -neg_in, next_pos = pos_in - 1, out_neg = -128, out_pos = 127;
            for (int u = 0; u < 256; u++) {
                int v;
                if (u < 0x80)
                    v = reach[s][u] ? next_neg++ : out_neg++;
                else
                    v = reach[s][u] ? next_pos-- : out_pos--;
                inward[s][u] = static_cast<signed char>(v);
                outward[s][v + 128] = static_cast<unsigned char>(u);
            }
        }
    }
};
const ulaw_tables tables;

// Sample i of channel c sits at frame i, position c.
template <int Width, typename Get>
void deinterleave(int32_t **rows, int nchan, int frames, const unsigned char *buf, Get get)
{
    if (nchan == 1) {
        int32_t *r = rows[0];
        for (int i = 0; i < frames; i++)
            r[i] = get(buf + Width * i);
        return;
    }
    // In 2-byte stereo, frame 3 of channel 1 is at byte 2 * (3 * 2 + 1) = 14. The 64-bit product
    // keeps the index from overflowing.
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < nchan; c++)
            rows[c][i] = get(buf + Width * (static_cast<int64_t>(i) * nchan + c));
}

template <int Width, typename Put>
void interleave(int32_t **rows, int nchan, int frames, unsigned char *buf, Put put)
{
    if (nchan == 1) {
        const int32_t *r = rows[0];
        for (int i = 0; i < frames; i++)
            put(buf + Width * i, static_cast<uint32_t>(r[i]));
        return;
    }
    // Samples reach put as unsigned values: -2 becomes 0xFFFFFFFE, of which a 16-bit put stores
    // 0xFF and 0xFE.
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < nchan; c++)
            put(buf + Width * (static_cast<int64_t>(i) * nchan + c), static_cast<uint32_t>(rows[c][i]));
}

[[noreturn]] void damaged_ulaw(int shift, int32_t v)
{
    update_exit(1, "corrupt mu-law block: bit shift %d, ordinal %d\n", shift, static_cast<int>(v));
}

} // namespace

const signed char (&ulaw_maxshift)[256] = tables.maxshift;
const signed char (&ulaw_inward)[13][256] = tables.inward;
const unsigned char (&ulaw_outward)[13][256] = tables.outward;

namespace sphere::shn {

// Same widths as the table in init_sizeof_sample, but usable before any init call; change the two
// together.
int sample_bytes(int type) { return type == 3 || type == 4 || type == 5 || type == 6 ? 2 : 1; }

void release_typed_state()
{
    readbuf = typed_buffer{};
    writebuf = typed_buffer{};
}

} // namespace sphere::shn

void init_sizeof_sample()
{
    static constexpr int sizes[TYPE_EOF] = {1, 1, 1, 2, 2, 2, 2, 1, 1};
    std::memcpy(sizeof_sample, sizes, sizeof sizes);
}

void fread_type_init()
{
    init_sizeof_sample();
    readbuf = typed_buffer{};
}

void fwrite_type_init()
{
    init_sizeof_sample();
    writebuf = typed_buffer{};
}

void fread_type_quit() { readbuf = typed_buffer{}; }

void fwrite_type_quit() { writebuf = typed_buffer{}; }

// Returns the number of whole frames read, below nitem when the stream runs out.
int fread_type(int32_t **rows, int type, int nchan, int nitem, FOB *stream)
{
    if (type < 0 || type >= TYPE_EOF)
        update_exit(1, "can't read file type: %d\n", type);
    const int64_t frame = int64_t{sizeof_sample[type]} * nchan;
    const int64_t want = frame * nitem;
    unsigned char *buf = readbuf.room(want);
    // Reading bytes instead of frames exposes a torn last frame: with 2 channels of 16 bits, 10
    // bytes are 2 frames and 2 extra bytes, which ends the run below.
    int got = want > 0 ? fob_fread(buf, 1, static_cast<int>(want), stream) : 0;
    if (got < 0)
        got = 0;
    if (got % frame != 0)
        usage_exit(1, "alignment problem: %d extra bytes\n", static_cast<int>(got % frame));
    const int frames = static_cast<int>(got / frame);
    switch (type) {
    case TYPE_S8:
        deinterleave<1>(rows, nchan, frames, buf, [](const unsigned char *p) {
            return int32_t{static_cast<signed char>(p[0])};
        });
        break;
    case TYPE_S16HL:
        // The int16_t cast restores the sign: bytes 0xFF 0xFE give -2 here and 65534 in the
        // unsigned variant.
        deinterleave<2>(rows, nchan, frames, buf, [](const unsigned char *p) {
            return int32_t{static_cast<int16_t>((p[0] << 8) | p[1])};
        });
        break;
    case TYPE_U16HL:
        deinterleave<2>(rows, nchan, frames, buf,
                        [](const unsigned char *p) { return int32_t{(p[0] << 8) | p[1]}; });
        break;
    case TYPE_S16LH:
        deinterleave<2>(rows, nchan, frames, buf, [](const unsigned char *p) {
            return int32_t{static_cast<int16_t>((p[1] << 8) | p[0])};
        });
        break;
    case TYPE_U16LH:
        deinterleave<2>(rows, nchan, frames, buf,
                        [](const unsigned char *p) { return int32_t{(p[1] << 8) | p[0]}; });
        break;
    case TYPE_ULAW:
        deinterleave<1>(rows, nchan, frames, buf,
                        [](const unsigned char *p) { return int32_t{ulaw2linear(p[0]) >> 3}; });
        break;
    default: // mu-law codes and unsigned bytes
        deinterleave<1>(rows, nchan, frames, buf,
                        [](const unsigned char *p) { return int32_t{p[0]}; });
        break;
    }
    return frames;
}

void fwrite_type(int32_t **rows, int type, int nchan, int nitem, FOB *stream)
{
    // Stays 0 for an unknown type, so the check at the end rejects it whenever nitem is positive.
    int written = 0;
    if (type >= 0 && type < TYPE_EOF) {
        const int64_t frame = int64_t{sizeof_sample[type]} * nchan;
        unsigned char *buf = writebuf.room(frame * nitem);
        switch (type) {
        case TYPE_S16HL:
        case TYPE_U16HL:
            interleave<2>(rows, nchan, nitem, buf, [](unsigned char *p, uint32_t v) {
                p[0] = static_cast<unsigned char>(v >> 8);
                p[1] = static_cast<unsigned char>(v);
            });
            break;
        case TYPE_S16LH:
        case TYPE_U16LH:
            interleave<2>(rows, nchan, nitem, buf, [](unsigned char *p, uint32_t v) {
                p[0] = static_cast<unsigned char>(v);
                p[1] = static_cast<unsigned char>(v >> 8);
            });
            break;
        case TYPE_ULAW:
            interleave<1>(rows, nchan, nitem, buf, [](unsigned char *p, uint32_t v) {
                p[0] = linear2ulaw(static_cast<int>(v << 3));
            });
            break;
        default:
            interleave<1>(rows, nchan, nitem, buf,
                          [](unsigned char *p, uint32_t v) { p[0] = static_cast<unsigned char>(v); });
            break;
        }
        if (nitem > 0 && frame > 0)
            written = fob_fwrite(buf, static_cast<int>(frame), nitem, stream);
        else
            written = nitem;
    }
    if (written < nitem)
        update_exit(1, "failed to write decompressed stream\n");
}

void init_offset(int32_t **rows, int nchan, int nblock, int type)
{
    // Midpoint of the type's range. update_exit must not return, or neutral would be used unset.
    int32_t neutral;
    switch (type) {
    case TYPE_AU1: case TYPE_S8: case TYPE_S16HL: case TYPE_S16LH: case TYPE_ULAW: case TYPE_AU2:
        neutral = 0;
        break;
    case TYPE_U8: neutral = 128; break;
    case TYPE_U16HL: case TYPE_U16LH: neutral = 32768; break;
    default: update_exit(1, "unknown file type: %d\n", type);
    }
    for (int c = 0; c < nchan; c++)
        for (int i = 0; i < nblock; i++)
            rows[c][i] = neutral;
}

int find_bitshift(int32_t *samples, int n, int type)
{
    if (type == TYPE_AU1 || type == TYPE_AU2) {
        if (n <= 0)
            return 0;
        // The smallest maxshift in the block is the largest shift at which its codes are all
        // reachable. 32 is just a start value; the first sample brings it to 12 or less.
        int shift = 32;
        for (int i = 0; i < n && shift > 0; i++)
            shift = std::min<int>(shift, tables.maxshift[samples[i] & 0xFF]);
        const signed char *in = tables.inward[shift];
        for (int i = 0; i < n; i++) {
            const int u = samples[i] & 0xFF;
            // For TYPE_AU2 the code 0x7F has the fixed ordinal -1 and the other negative codes
            // move down by one, into -129..-2. fix_bitshift undoes this with an index offset of
            // 129 instead of 128.
            if (type == TYPE_AU1 || u >= 0x80)
                samples[i] = in[u];
            else
                samples[i] = u == 0x7F ? -1 : in[u] - 1;
        }
        return shift;
    }
    uint32_t acc = 0;
    // Once bit 0 is set the shift can only be 0, so the scan stops. Samples 8 and 12 give 0b1100,
    // so the shift is 2 and they become 2 and 3.
    for (int i = 0; i < n && !(acc & 1u); i++)
        acc |= static_cast<uint32_t>(samples[i]);
    // A block of zeros, or an empty one, has no lowest set bit, and __builtin_ctz is undefined for
    // 0.
    if (acc == 0)
        return 32;
    const int shift = __builtin_ctz(acc);
    if (shift > 0)
        for (int i = 0; i < n; i++)
            samples[i] >>= shift;
    return shift;
}

void fix_bitshift(int32_t *samples, int n, int shift, int type)
{
    if (type == TYPE_AU1 || type == TYPE_AU2) {
        // find_bitshift yields 0 to 12 for these types; other values would index outside the
        // table. An empty block has nothing to convert, so its shift is ignored.
        if (shift < 0 || shift >= ulaw_shifts) {
            if (n > 0)
                damaged_ulaw(shift, samples[0]);
            return;
        }
        const unsigned char *out = tables.outward[shift];
        for (int i = 0; i < n; i++) {
            const int32_t v = samples[i];
            if (type == TYPE_AU1 || v >= 0) {
                if (v < -128 || v > 127)
                    damaged_ulaw(shift, v);
                samples[i] = out[v + 128];
            } else if (v == -1) {
                samples[i] = 0x7F;
            } else {
                if (v < -129)
                    damaged_ulaw(shift, v);
                samples[i] = out[v + 129];
            }
        }
        return;
    }
    if (shift <= 0)
        return;
    // All bits shift out at 32; only all-zero blocks carry that shift.
    for (int i = 0; i < n; i++)
        samples[i] = shift >= 32 ? 0
                                 : static_cast<int32_t>(static_cast<uint32_t>(samples[i]) << shift);
}

// Only a failing stat is reported; the other calls are best effort. Owner and group are set by
// separate chown calls, so a refused owner change does not block the group change.
int dupfileinfo(const char *from, const char *to)
{
    struct stat st;
    int r = stat(from, &st);
    if (r != 0)
        return r;
    (void)chmod(to, st.st_mode & 07777);
    struct utimbuf times;
    times.actime = st.st_atime;
    times.modtime = st.st_mtime;
    (void)utime(to, &times);
    (void)chown(to, st.st_uid, static_cast<gid_t>(-1));
    (void)chown(to, static_cast<uid_t>(-1), st.st_gid);
    return 0;
}
