// shortpack codec: chunk coder and decoder, whole-waveform and streaming.
#include "sphere/codecs/shortpack.h"
#include "sphere/codecs/shortpack_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace sphere::shortpack {

// Codes 16-bit samples without loss in chunks: a count byte, a width byte, then for each sample a
// sign bit and that many magnitude bits, padded to 16-bit words. Writers let
// find_next_chunk_to_compress choose length and width, then call pack_and_write_chunk_to_file;
// readers repeat read_shortpack_chunk_from_file until it reports the end. The same chunk functions
// serve plain arrays, with a mask of -1, and the rings of the two streaming functions. A damaged
// chunk throws codec_exit, while read_wav_data returns -1 for an unusable header count or lack of
// memory.
constexpr uint16_t log2s[16] = {1 << 0,  1 << 1,  1 << 2,  1 << 3, 1 << 4,  1 << 5,
                                1 << 6,  1 << 7,  1 << 8,  1 << 9, 1 << 10, 1 << 11,
                                1 << 12, 1 << 13, 1 << 14, 1 << 15};

// 1 on a host that stores the high byte first, else 0; -1 until needed.
int ieee_order = -1;

} // namespace sphere::shortpack

using namespace sphere::shortpack;

namespace {

// Must be a power of two, so that & ring_mask wraps an index.
constexpr int ring_size = 512;
constexpr int ring_mask = ring_size - 1;
// A sample takes at most 16 bits: the sign and 15 for the magnitude.
constexpr int max_words = (max_chunk * 16 + 15) / 16;
constexpr int io_slice = 1 << 20; // samples per transfer, keeps byte counts in an int

int host_order()
{
    // sp_htons leaves 1 unchanged only on a host that stores the high byte first.
    if (ieee_order < 0)
        ieee_order = sp_htons(1) == 1 ? 1 : 0;
    return ieee_order;
}

[[noreturn]] void fail() { throw sphere::codec_exit(-1); }

struct MtrfFree {
    void operator()(void *p) const { mtrf_free(p); }
};
using Samples = std::unique_ptr<short, MtrfFree>;

// True only for a T_INTEGER field of 4 bytes; on false the caller must not use *value.
bool get_int(SP_HEADER *header, const char *name, int32_t *value)
{
    int n = 4;
    return sp_get_type(header, name) == T_INTEGER && sp_get_data(header, name, value, &n) == 0 &&
           n == 4;
}

std::string get_string(SP_HEADER *header, const char *name)
{
    int size = sp_get_size(header, name);
    if (sp_get_type(header, name) != T_STRING || size <= 0)
        return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    int n = size;
    if (sp_get_data(header, name, text.data(), &n) != 0)
        return std::string();
    text.resize(static_cast<size_t>(n));
    return text;
}

int32_t sample_count_or_exit(SP_HEADER *header)
{
    int32_t count;
    if (!get_int(header, "sample_count", &count)) {
        std::fprintf(stderr, "HEY! couldn't read sample count from header!!\n");
        fail();
    }
    return count;
}

bool write_samples(FOB *out, const short *samples, int64_t count)
{
    for (int64_t at = 0; at < count; at += io_slice) {
        int n = static_cast<int>(std::min<int64_t>(io_slice, count - at));
        if (fob_fwrite(samples + at, 2, n, out) != n)
            return false;
    }
    return true;
}

void swap_samples(short *samples, int64_t count)
{
    for (int64_t at = 0; at < count; at += io_slice) {
        int n = static_cast<int>(std::min<int64_t>(io_slice, count - at));
        buffer_swap_bytes(reinterpret_cast<char *>(samples + at), 2 * n);
    }
}

// Whether cutting before sample i, where narrower samples follow, saves
// more than a chunk header. Pure in (i, width) within one chunk, so the
// nested look-ahead is remembered and stays polynomial.
struct Lookahead {
    const short *samples;
    int start, limit, mask;
    // -1 marks an entry not worked out yet. Widths run from 0 to 15, so they also fit the second
    // index of memo.
    int8_t bits[max_chunk];
    int8_t memo[max_chunk][16];

    Lookahead(const short *s, int st, int lim, int m) : samples(s), start(st), limit(lim), mask(m)
    {
        std::memset(bits, -1, sizeof bits);
        std::memset(memo, -1, sizeof memo);
    }

    int need(int i)
    {
        // i runs on unmasked past the ring's end, which keeps i - start a small index; only the
        // sample access is masked.
        int8_t &b = bits[i - start];
        if (b < 0)
            b = static_cast<int8_t>(find_bits_needed(samples[i & mask]));
        return b;
    }

    bool chop_for_future(int width, int i)
    {
        int8_t &m = memo[i - start][width];
        if (m < 0)
            m = scan(need(i), width, i) ? 1 : 0;
        return m == 1;
    }

    // low is the width needed from i to j. A cut pays once the bits saved exceed the 16 of a chunk
    // header: going from width 10 to 6 saves 4 bits a sample, which is enough at j - i = 5. Within
    // the horizon j - i is at most 15, so a saving of 1 bit never suffices.
    bool scan(int need_i, int width, int i)
    {
        int low = need_i;
        const int horizon = std::min(i + 16, limit);
        for (int j = i + 1; j < horizon; j++) {
            low = std::max(low, need(j));
            const int saving = width - low;
            if (saving <= 0)
                return false;
            if ((j - i) * saving > 16) {
                // If a later cut from the lower width would pay as well, this one is not made. low
                // is below width here, so the recursion ends.
                for (int k = i + 1; k <= j; k++)
                    if (chop_for_future(low, k))
                        return false;
                return true;
            }
        }
        return false;
    }
};

} // namespace

namespace sphere::shortpack {

// Counts magnitude bits without the sign: 5 needs 3. -32768 has the magnitude 0x8000, which
// matches none of the tested bits, so it yields 0; it is stored as a sign with zero magnitude.
int find_bits_needed(short v)
{
    const uint16_t m = static_cast<uint16_t>(v < 0 ? -static_cast<int>(v) : v);
    for (int b = 14; b >= 0; b--)
        if (m & log2s[b])
            return b + 1;
    return 0;
}

// True if closing the chunk of n samples at width, plus one word for a new header, takes fewer
// words than widening them to need. With n = 16 and width 4, a need of 6 cuts, since 4 + 1 < 6,
// and a need of 5 does not.
bool better_to_chop_here_vs_using_more_bits(int need, int width, int n)
{
    auto words = [](int x) { return (x + 15) / 16; };
    return words(width * n) + 1 < words(need * n);
}

int find_next_chunk_to_compress(const short *samples, int start, int end, int *bits_out, int mask)
{
    // Comparing the distance first keeps start + max_chunk from overflowing for a large start.
    const int limit = end - start <= max_chunk ? end : start + max_chunk;
    Lookahead la(samples, start, limit, mask);
    int width = 0;
    int i = start;
    for (; i < limit; i++) {
        const int need = la.need(i);
        if (need > width) {
            // i > start keeps at least one sample in the chunk, so callers that advance by the
            // returned length make progress.
            if (i > start && better_to_chop_here_vs_using_more_bits(need, width, i - start))
                break;
            width = need;
        } else if (need < width && la.chop_for_future(width, i)) {
            break;
        }
    }
    *bits_out = width;
    return i - start;
}

void pack_and_write_chunk_to_file(const short *samples, int start, int count, int bits, FOB *out,
                                  int mask)
{
    // The words are built high byte first, the stream's order, on any host.
    unsigned char words[2 * max_words];
    // The sign adds one bit per sample: 5 samples of 3 bits take 20 bits, so 2 words, the last 12
    // bits being zero padding.
    const int nwords = (count * (bits + 1) + 15) / 16;
    std::memset(words, 0, static_cast<size_t>(2 * nwords));
    int pos = 0;
    auto put = [&](int bit) {
        if (bit)
            words[pos >> 3] = static_cast<unsigned char>(words[pos >> 3] | (0x80 >> (pos & 7)));
        pos++;
    };
    for (int i = 0; i < count; i++) {
        const short v = samples[(start + i) & mask];
        const uint16_t mag = static_cast<uint16_t>(v < 0 ? -static_cast<int>(v) : v);
        // -5 at 3 bits goes out as 1, then 101.
        put(v < 0);
        for (int b = bits - 1; b >= 0; b--)
            put(mag & log2s[b]);
    }
    // The count is a single byte, which limits how large max_chunk may be.
    fob_putc(count, out);
    fob_putc(bits, out);
    if (nwords > 0)
        fob_fwrite(words, 2, nwords, out);
}

int read_shortpack_chunk_from_file(FOB *in, short *samples, int start, int max, int mask)
{
    // A stream that stops before or inside the two header bytes counts as the end of data; one
    // that stops inside the words is fatal.
    const int count = fob_getc(in);
    const int bits = count < 0 ? -1 : fob_getc(in);
    if (count < 0 || bits < 0)
        return -1;
    if (bits > 15) {
        std::fprintf(stderr,
                     "read_shortpack_chunk_from_file: HEY! a chunk of %d samples has %d "
                     "magnitude bits, more than 15\n",
                     count, bits);
        fail();
    }
    const int nwords = (count * (bits + 1) + 15) / 16;
    unsigned char words[2 * max_words];
    const int got = nwords > 0 ? fob_fread(words, 2, nwords, in) : 0;
    if (got != nwords) {
        std::fprintf(stderr, "read_shortpack_chunk_from_file: HEY! something is seriously wrong!  "
                             "maybe you\n");
        std::fprintf(stderr,
                     "       are trying to read a non-shortpacked file with a shortpack reading\n");
        std::fprintf(stderr,
                     "       routine num_read %d eld %d! num %d bits_used %d start %d max %d\n",
                     got < 0 ? 0 : got, nwords, count, bits, start, max);
        fail();
    }
    int pos = 0;
    auto next = [&]() {
        int b = (words[pos >> 3] >> (7 - (pos & 7))) & 1;
        pos++;
        return b;
    };
    for (int i = 0; i < count; i++) {
        // start + i is compared unmasked, so a ring caller has to pass a max beyond the ring's
        // end.
        if (start + i >= max) {
            std::printf("unpack_short_array_into_buffer:HEY! something seems wrong - ran out of "
                        "space in buffer!! (just truncating)\n");
            return i;
        }
        const int sign = next();
        int mag = 0;
        for (int b = 0; b < bits; b++)
            mag = mag << 1 | next();
        short v = static_cast<short>(mag);
        // A sign with zero magnitude stands for -32768, the one value whose magnitude does not fit
        // in 15 bits.
        if (sign)
            v = mag ? static_cast<short>(-mag) : static_cast<short>(-32768);
        samples[(start + i) & mask] = v;
    }
    return count;
}

} // namespace sphere::shortpack

namespace {

// Decodes chunk after chunk into the array that room(n) makes hold at least
// n samples, until count samples are in place or the stream ends.
template <typename Room>
int decode_chunks(FOB *in, int count, Room room)
{
    int pos = 0;
    while (pos < count) {
        // Asked again before each chunk, because growing may move the array.
        short *samples = room(std::min<int64_t>(count, int64_t{pos} + max_chunk));
        int n = read_shortpack_chunk_from_file(in, samples, pos, count, -1);
        if (n < 0)
            break;
        // A chunk of zero samples adds nothing, but its header bytes are consumed, so the loop
        // still gets to the end of the stream.
        pos += n;
    }
    return pos;
}

} // namespace

int shortpack_compress() { return -1; }

int read_shortpacked_data(short *samples, int count, FOB *in)
{
    return decode_chunks(in, count, [samples](int64_t) { return samples; });
}

int write_shortpacked_data(const short *samples, int count, FOB *out)
{
    for (int pos = 0; pos < count;) {
        int bits;
        int n = find_next_chunk_to_compress(samples, pos, count, &bits, -1);
        pack_and_write_chunk_to_file(samples, pos, n, bits, out, -1);
        pos += n;
    }
    return count;
}

// On success the caller owns *samples_out and must release it with mtrf_free. A stream that is too
// short throws through fail, while a wrong checksum is only printed.
int read_wav_data(FOB *in, short **samples_out, SP_HEADER *header, int check)
{
    int32_t count;
    if (!get_int(header, "sample_count", &count) || count < 0) {
        std::fprintf(stderr, "read_wav_data: HEY! couldn't read sample count from header!!\n");
        return -1;
    }
    // The buffer grows with the samples actually decoded, so a huge count
    // over a short stream costs nothing before the stream runs out.
    struct no_memory {};
    // Allocated up front so that a count of 0, for which room is not called, also has a block to
    // hand over.
    Samples buffer(static_cast<short *>(mtrf_malloc(2)));
    int64_t capacity = 0;
    auto room = [&](int64_t need) -> short * {
        if (need > capacity) {
            // For small needs the capacity goes 4096, 12288, 28672 and so on, capped at count.
            int64_t grown = std::min<int64_t>(count, std::max<int64_t>(need, 2 * capacity + 4096));
            void *p = buffer ? mtrf_realloc(buffer.get(), 2 * grown) : nullptr;
            if (!p)
                throw no_memory{};
            // The successful realloc took over the old block, so the old pointer is let go without
            // freeing it. On failure buffer still owns it.
            buffer.release();
            buffer.reset(static_cast<short *>(p));
            std::memset(buffer.get() + capacity, 0, static_cast<size_t>(2 * (grown - capacity)));
            capacity = grown;
        }
        return buffer.get();
    };
    int decoded;
    try {
        decoded = decode_chunks(in, count, room);
    } catch (const no_memory &) {
        std::fprintf(stderr, "read_wav_data: HEY! can't allocate %d samples\n", count);
        return -1;
    }
    if (decoded < count) {
        std::fprintf(stderr, "read_wav_data: HEY! the stream ended after %d of %d samples\n",
                     decoded, count);
        fail();
    }
    if (check) {
        int32_t expected;
        if (!get_int(header, "sample_checksum", &expected)) {
            std::printf("read_wav_data: HEY! can't read checksum in header!!\n");
        } else {
            int computed = compute_checksum(buffer.get(), count);
            if (computed != expected)
                std::printf("read_wav_data: CHECKSUM ERROR: in header %d computed %d\n", expected,
                            computed);
        }
    }
    *samples_out = buffer.release();
    return count;
}

int shortpack_uncompress(FOB *in, FOB *out, SP_HEADER *header)
{
    short *raw = nullptr;
    int count = read_wav_data(in, &raw, header, 1);
    if (count < 0)
        return -1;
    // Takes ownership, so the array is freed whether or not the write succeeds.
    Samples samples(raw);
    return write_samples(out, samples.get(), count) ? 0 : -1;
}

void write_wav_data(FOB *out, short *samples, SP_HEADER *header)
{
    const std::string format = get_string(header, "sample_byte_format");
    std::printf("write sample_byte_format %s ", format.c_str());
    const int32_t count = sample_count_or_exit(header);
    if (format == "01" || format == "10") {
        const bool high_first = host_order() == 1;
        // "01" is low byte first and "10" high byte first; a swap is needed when the host differs.
        // The second swap after the write gives the caller's array its old contents back.
        if (high_first == (format == "01")) {
            std::printf("swapping ");
            swap_samples(samples, count);
            write_samples(out, samples, count);
            swap_samples(samples, count);
        } else {
            write_samples(out, samples, count);
        }
    } else if (format == "shortpack-v0") {
        std::printf("writing with shortpack");
        write_shortpacked_data(samples, count, out);
    } else {
        std::fprintf(stderr, "SORRY! don't know about sample_byte_format %s\n", format.c_str());
        fail();
    }
    std::printf("\n");
}

// The sum wraps modulo 65536, so the result is 0 to 65535: -1 and 2 add up to 65537, which gives
// 1.
int compute_checksum(const short *samples, int count)
{
    uint16_t sum = 0;
    for (int i = 0; i < count; i++)
        sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(samples[i]));
    return sum;
}

void update_checksum_unless_its_already_there(const short *samples, SP_HEADER *header)
{
    int32_t existing;
    if (get_int(header, "sample_checksum", &existing))
        return;
    const int32_t count = sample_count_or_exit(header);
    const int32_t sum = compute_checksum(samples, count);
    sp_add_field(header, "sample_checksum", T_INTEGER, &sum);
}

void update_checksum_even_if_its_already_there(const short *samples, SP_HEADER *header)
{
    const int32_t count = sample_count_or_exit(header);
    const int32_t sum = compute_checksum(samples, count);
    std::printf("adding checksum %d\n", sum);
    // A negative size means that the header has no such field yet, so it is added instead of
    // changed.
    if (sp_get_size(header, "sample_checksum") < 0)
        sp_add_field(header, "sample_checksum", T_INTEGER, &sum);
    else
        sp_change_field(header, "sample_checksum", T_INTEGER, &sum);
}

void write_shortpack_reading_from_file(FOB *in, FOB *out, int low_first)
{
    short ring[ring_size];
    // low_first must be exactly 0 or 1, as it is compared with host_order: low-first data on a
    // high-first host is swapped, and the reverse.
    const bool swap = low_first == host_order();
    int take = 0, held = 0;
    for (;;) {
        // The free part: from the fill position to the ring's end, then from
        // its start up to the take position.
        int read = 0;
        // With take = 100 and held = 300, the first piece fills 112 places from 400 on and the
        // second 100 from 0. Refilling before each chunk gives the look-ahead as much data as the
        // ring can hold.
        for (int piece = 0; piece < 2 && held < ring_size; piece++) {
            const int fill = (take + held) & ring_mask;
            const int n = std::min(ring_size - held, ring_size - fill);
            const int got = fob_fread(ring + fill, 2, n, in);
            if (got <= 0)
                break;
            if (swap)
                buffer_swap_bytes(reinterpret_cast<char *>(ring + fill), 2 * got);
            held += got;
            read += got;
            if (got < n)
                break;
        }
        // Once the stream has ended, the samples still held are coded chunk by chunk before this
        // returns.
        if (read == 0 && held == 0)
            return;
        int bits;
        const int n = find_next_chunk_to_compress(ring, take, take + held, &bits, ring_mask);
        pack_and_write_chunk_to_file(ring, take, n, bits, out, ring_mask);
        take = (take + n) & ring_mask;
        held -= n;
    }
}

void read_shortpack_writing_to_file(FOB *in, FOB *out, int low_first)
{
    short ring[ring_size];
    short swapped[ring_size];
    const bool swap = low_first == host_order();
    int fill = 0;
    auto put = [&](const short *p, int n) {
        if (n <= 0)
            return;
        if (swap) {
            copy_buffer_swap_bytes(reinterpret_cast<char *>(swapped),
                                   reinterpret_cast<const char *>(p), 2 * n);
            p = swapped;
        }
        if (fob_fwrite(p, 2, n, out) != n) {
            std::fprintf(stderr, "read_shortpack_writing_to_file: HAD_TROUBLE_WRITING!!\n");
            fail();
        }
    };
    for (;;) {
        // Each chunk is written out at once, so the whole ring is free again, and a one-byte count
        // cannot reach the limit fill + ring_size.
        const int n = read_shortpack_chunk_from_file(in, ring, fill, fill + ring_size, ring_mask);
        if (n < 0)
            return;
        // With fill = 500, a chunk of 100 samples lies as 12 up to the ring's end and 88 from its
        // start.
        const int first = std::min(n, ring_size - fill);
        put(ring + fill, first);
        put(ring, n - first);
        fill = (fill + n) & ring_mask;
    }
}

void read_shortpack_header(FOB *in, void *, int *number, int *flag)
{
    // Two 32-bit words in network byte order, the number first; only the lowest bit of the second
    // is kept.
    const int32_t a = fob_getw(in);
    const int32_t b = fob_getw(in);
    *number = netswapl(a);
    *flag = netswapl(b) & 1;
}
