// The shorten stream coder: options, the magic scan, the encoder's block
// decisions and the decoder of format versions 0 to 2, and the argument
// vector through which the SPHERE library runs it embedded.
#include "sphere/codecs/shorten_internal.h"

#include "base/checked.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace sphere::shn;

namespace {

constexpr char magic[] = "ajkg";
constexpr int magic_length = 4;
constexpr int format_version = 2;
constexpr int min_version = 0, max_version = 2;
// After the magic, a byte up to 7 is taken as a version. Bytes 3 to 7 thus reach the decoder's
// "can't decode version" exit instead of passing through as plain data.
constexpr int max_version_byte = 7;
constexpr int default_block_size = 256;
constexpr int default_v2_nmean = 4;
constexpr int default_min_snr = 256;
constexpr const char *default_max_resn = "32.0";
constexpr double min_bit_rate = 2.5;
constexpr int max_lpc_order = 64;
// FN_DIFF3 looks back three samples, so each channel keeps at least that much history.
constexpr int nwrap_min = 3;
constexpr const char *file_suffix = ".shn";

// Field sizes of the stream.
constexpr int fn_size = 2, energy_size = 3, bitshift_size = 2, lpcq_size = 2, lpc_quant = 5;
constexpr int type_size = 4, chan_size = 0, xbyte_size = 7, v0_block_param = 8;

// FN_DIFF0 to FN_DIFF3 equal the order of their polynomial predictor; compress uses the order from
// wav2poly directly as the code.
enum : int {
    FN_DIFF0 = 0,
    FN_DIFF1 = 1,
    FN_DIFF2 = 2,
    FN_DIFF3 = 3,
    FN_QUIT = 4,
    FN_BLOCKSIZE = 5,
    FN_BITSHIFT = 6,
    FN_QLPC = 7,
    FN_ZERO = 8
};

// Limits on what a stream may ask the decoder to allocate.
constexpr uint32_t max_stream_channels = 65535;
constexpr uint32_t max_stream_block = 1u << 20;
constexpr uint32_t max_stream_nmean = 1u << 16;
constexpr int64_t max_stream_values = int64_t{1} << 24;

// Valid only while options are parsed; parse_options replaces it with a real type, so it does not
// reach a stream header.
constexpr int type_generic_ulaw = 128; // -t ulaw before the version decides

// Closes a named file when a codec exit throws. After a normal close shorten clears fob, which
// keeps the destructor from closing it again.
struct owned_fob {
    FOB *fob = nullptr;
    ~owned_fob()
    {
        if (fob)
            fob_fclose(fob);
    }
};

// A whole run's module state goes when the run ends, normally or not.
void release_run_state()
{
    release_bit_state();
    release_typed_state();
    release_lpc_state();
}

// Releases on entry as well, so state left by anything before this run cannot leak into it.
struct run_state_guard {
    run_state_guard() { release_run_state(); }
    ~run_state_guard() { release_run_state(); }
};

// Text without a number gives 0 and trailing text is ignored: "-b abc" becomes 0 and is refused by
// the minimum of 1, while "12x" becomes 12.
int int_arg(const char *text)
{
    long v = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// The option's number, refused with the message below min.
int number_arg(int min, const char *refusal)
{
    const int v = int_arg(hs_optarg);
    if (v < min)
        usage_exit(1, "%s", refusal);
    return v;
}

// Truncates, so 300 gives 8. It sets the width parameter of the version-0 block size field, so
// encoder and decoder must both apply it to the same current block size.
int ilog2(int n) { return static_cast<int>(std::log(static_cast<double>(n)) / std::log(2.0)); }

// Sample arithmetic goes through unsigned so that overflow wraps instead of being undefined. Both
// directions wrap alike, so the decoder's additions undo the encoder's subtractions exactly.
uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }

// Arithmetic right shift by 0..32 (32 leaves only the sign).
int32_t shift_down(int32_t v, int shift)
{
    if (shift <= 0)
        return v;
    // Shifting a 32-bit value by 32 at once is undefined, so the shift is split into at most 31
    // and then 1.
    return (v >> (shift - 1)) >> 1;
}

int32_t shift_up(int32_t v, int shift)
{
    if (shift <= 0)
        return v;
    // The unsigned shift drops the bits pushed past the top without signed overflow.
    return shift >= 32 ? 0 : s32(u32(v) << shift);
}

int32_t wrapped_sum(const int32_t *v, int n)
{
    uint32_t s = 0;
    for (int i = 0; i < n; i++)
        s += u32(v[i]);
    return s32(s);
}

// The running mean of a channel from its history of block means.
int32_t running_mean(const int32_t *history, int nmean, int version, int shift)
{
    // With no means kept, the history still has one entry, set by init_offset and left alone by
    // push_mean, so the offset stays constant for the whole run.
    if (nmean == 0)
        return history[0];
    const int32_t sum = wrapped_sum(history, nmean);
    if (version < 2)
        return sum / nmean;
    // Version 2 rounds by adding half the count: four means summing to 10 give (2 + 10) / 4 = 3,
    // where older versions give 2. The history is at full scale, so the result is brought down to
    // the block's shift.
    const int32_t m = s32(u32(nmean / 2) + u32(sum)) / nmean;
    return shift_down(m, shift);
}

// Drops the oldest mean and appends this block's. In version 2 the mean is scaled back up by the
// shift, so that blocks coded with different shifts can be averaged. The count n must not be 0;
// encoder and decoder both ensure that.
void push_mean(int32_t *history, int nmean, int version, int shift, const int32_t *y, int n)
{
    if (nmean == 0)
        return;
    const int32_t sum = wrapped_sum(y, n);
    int32_t mean;
    if (version < 2)
        mean = sum / n;
    else
        mean = shift_up(s32(u32(n / 2) + u32(sum)) / n, shift);
    std::memmove(history, history + 1, sizeof(int32_t) * static_cast<size_t>(nmean - 1));
    history[nmean - 1] = mean;
}

// Predicts z[0] from the p samples before it, q[0] weighing the nearest. Coefficients have five
// fraction bits, so 32 stands for 1.0. With p = 1, q[0] = 32, z[-1] = 100 and c = 32 the result is
// (32 + 3200) >> 5 = 101; with c = 0 it is 100. Encoder and decoder must pass the same c.
int32_t qlpc_predict(const int32_t *z, const int32_t *q, int p, uint32_t c)
{
    uint32_t sum = c;
    for (int j = 0; j < p; j++)
        sum += u32(q[j]) * u32(z[-j - 1]);
    return s32(sum) >> lpc_quant;
}

void put_byte(int byte, FOB *out)
{
    const unsigned char b = static_cast<unsigned char>(byte);
    if (fob_fwrite(&b, 1, 1, out) != 1)
        update_exit(1, "write failed: putc returns EOF\n");
}

// Decoder output, kept within the caller's cap.
struct capped_output {
    FOB *out;
    int64_t limit; // negative: none
    int64_t written = 0;

    bool full() const { return limit >= 0 && written >= limit; }

    void byte(int b)
    {
        // Bytes past the cap are dropped silently, so written never exceeds limit and the division
        // in frames stays non-negative.
        if (full())
            return;
        put_byte(b, out);
        written++;
    }

    // Writes up to n frames; false when the cap cut the block short.
    bool frames(int32_t **rows, int type, int nchan, int n)
    {
        // Only whole frames are written: with 10 bytes left and 4-byte frames, two frames go out
        // and 2 bytes stay unused. A block that ends exactly on the cap still returns true; the
        // next block then writes nothing and returns false.
        const int64_t frame = int64_t{sample_bytes(type)} * nchan;
        int64_t fit = n;
        if (limit >= 0)
            fit = std::min<int64_t>(n, (limit - written) / frame);
        if (fit > 0)
            fwrite_type(rows, type, nchan, static_cast<int>(fit), out);
        written += fit * frame;
        return fit == n;
    }
};

// Run settings.
struct settings {
    int version = format_version;
    int blocksize = default_block_size;
    int nchan = 1;
    // Without -t, samples are taken as signed 16-bit in the byte order of this machine.
    int ftype = std::endian::native == std::endian::big ? TYPE_S16HL : TYPE_S16LH;
    int maxnlpc = 0;
    // The default depends on the version, and -v may follow other options, so it is filled in
    // after the scan.
    int nmean = -1; // not given
    int quanterror = 0;
    int minsnr = default_min_snr;
    const char *maxresnstr = default_max_resn;
    int nskip = 0;
    int ndiscard = 0;
    bool ulaw_zero_merge = false;
    bool extract = false;
    bool version_given = false;
};

void print_help()
{
    std::printf("%s: version %d.%s: waveform compression for the SPHERE library\n", argv0, 2,
                "00");
    std::printf("%s: usage: %s {options} [input file] [output file]\n", argv0, argv0);
    std::printf("\t-a %d\tbytes to copy verbatim to align file\n", 0);
    std::printf("\t-b %d\tblock size\n", default_block_size);
    std::printf("\t-c %d\tnumber of channels\n", 1);
    std::printf("\t-d %d\tbytes to discard before compression or decompression\n", 0);
    std::printf("\t-h\thelp (this message)\n");
    std::printf("\t-l\tprint the license giving the distribution and usage conditions\n");
    std::printf("\t-m %d\tnumber of past block for mean estimation\n", default_v2_nmean);
    std::printf("\t-n %d\tminimum signal to noise ratio in dB (%d == lossless coding)\n",
                default_min_snr, default_min_snr);
    std::printf("\t-p %d\tmaximum LPC predictor order (0 == fast polynomial predictor)\n", 0);
    std::printf("\t-q %d\tacceptable quantisation error in bits\n", 0);
    std::printf("\t-r %s\tmaximum number of bits per sample (%s == lossless coding)\n",
                default_max_resn, default_max_resn);
    std::printf("\t-t s16\tfiletype {ulaw,s8,u8,s16,u16,s16x,u16x,s16hl,u16hl,s16lh,u16lh}\n");
    std::printf("\t-u\tmerge the two zero codes in ulaw files\n");
    std::printf("\t-v %d\tformat version number\n", format_version);
    std::printf("\t-x\textract (all other options except -a and -d are ignored)\n");
}

void print_license()
{
    std::printf("%s: version %d.%s\n"
                "This codec is part of the SPHERE library and is distributed with it,\n"
                "under the same terms. It is provided as is, without any warranty.\n",
                argv0, 2, "00");
}

int parse_type(const char *name)
{
    const bool big = std::endian::native == std::endian::big;
    struct entry {
        const char *name;
        int type;
    };
    // "s16" and "u16" follow this machine's byte order and the "x" forms are the opposite: on a
    // little-endian machine "s16x" is TYPE_S16HL. The "hl" and "lh" names mean the same
    // everywhere.
    const entry table[] = {
        {"au", type_generic_ulaw},
        {"ulaw", type_generic_ulaw},
        {"s8", TYPE_S8},
        {"u8", TYPE_U8},
        {"s16", big ? TYPE_S16HL : TYPE_S16LH},
        {"u16", big ? TYPE_U16HL : TYPE_U16LH},
        {"s16x", big ? TYPE_S16LH : TYPE_S16HL},
        {"u16x", big ? TYPE_U16LH : TYPE_U16HL},
        {"s16hl", TYPE_S16HL},
        {"u16hl", TYPE_U16HL},
        {"s16lh", TYPE_S16LH},
        {"u16lh", TYPE_U16LH},
    };
    for (const entry &e : table)
        if (std::strcmp(name, e.name) == 0)
            return e.type;
    usage_exit(1, "unknown file type: %s\n", name);
}

// Collects all options first and checks their combinations afterwards, so the order in which -v,
// -t, -m and -u are given does not matter. A refused option leaves through usage_exit and does not
// return.
settings parse_options(int argc, char **argv)
{
    settings s;
    // The scanner's position is global and outlasts a thrown exit, so each run has to start it
    // over.
    hs_resetopt();
    int c;
    while ((c = hs_getopt(argc, argv, "a:b:c:d:hlm:n:p:q:r:t:uv:x")) != -1) {
        switch (c) {
        case 'a': s.nskip = number_arg(0, "number of bytes to copy must be positive\n"); break;
        case 'b': s.blocksize = number_arg(1, "block size must be greater than zero\n"); break;
        case 'c': s.nchan = number_arg(1, "number of channels must be greater than zero\n"); break;
        case 'd': s.ndiscard = number_arg(0, "number of bytes to discard must be positive\n"); break;
        case 'h':
            print_help();
            basic_exit(0);
        case 'l':
            print_license();
            basic_exit(0);
        case 'm':
            s.nmean = number_arg(0, "number of blocks for mean estimation must be positive\n");
            break;
        case 'n': s.minsnr = number_arg(0, "Useful signal to noise ratios are positive\n"); break;
        case 'p':
            s.maxnlpc = int_arg(hs_optarg);
            if (s.maxnlpc < 0 || s.maxnlpc > max_lpc_order)
                usage_exit(1, "linear prediction order must be in the range 0 ... %d\n",
                           max_lpc_order);
            break;
        case 'q': s.quanterror = number_arg(0, "quantisation level must be positive\n"); break;
        case 'r': s.maxresnstr = hs_optarg; break;
        case 't': s.ftype = parse_type(hs_optarg); break;
        case 'u': s.ulaw_zero_merge = true; break;
        case 'v':
            s.version = int_arg(hs_optarg);
            s.version_given = true;
            if (s.version < min_version || s.version > max_version)
                usage_exit(1, "currently supported versions are in the range %d ... %d\n",
                           min_version, max_version);
            break;
        case 'x': s.extract = true; break;
        // Reached for the scanner's '?'; the scanner has already printed what was wrong, so no
        // message is added.
        default: usage_exit(1, nullptr);
        }
    }

    wav2lpc_init();

    const bool nmean_given = s.nmean >= 0;
    // Without -m, version 2 keeps 4 means and the older versions none.
    if (!nmean_given)
        s.nmean = s.version == 2 ? default_v2_nmean : 0;
    // The smallest block accepted is therefore 4, longer than the minimum history.
    if (s.blocksize <= nwrap_min)
        usage_exit(1, "blocksize must be greater than %d\n", nwrap_min);
    if (s.maxnlpc >= s.blocksize)
        usage_exit(1, "the predictor order must be less than the block size\n");
    // A version-0 header carries neither the predictor order nor the mean
    // count, and its decoder reads LPC residuals one bit narrower: such
    // streams would not decode.
    if (!s.extract && s.version == 0 && (s.maxnlpc > 0 || s.nmean > 0))
        usage_exit(1, "format version 0 supports neither -p nor -m above 0\n");

    if (s.ulaw_zero_merge && s.ftype != type_generic_ulaw)
        usage_exit(1, "the -u flag is only applicable to otherwise lossless ulaw coding\n");
    if (s.ftype == type_generic_ulaw) {
        // Compares values, not text, so "-r 32" counts as lossless just like the default "32.0". A
        // rate limit or quantisation selects TYPE_ULAW; otherwise version 2 without -u gets
        // TYPE_AU2 and the rest TYPE_AU1.
        if (Satof(s.maxresnstr) != Satof(default_max_resn) || s.quanterror != 0) {
            if (s.ulaw_zero_merge)
                usage_exit(1, "the -u flag is only applicable to otherwise lossless ulaw coding\n");
            s.ftype = TYPE_ULAW;
        } else if (s.version < 2 || s.ulaw_zero_merge) {
            s.ftype = TYPE_AU1;
        } else {
            s.ftype = TYPE_AU2;
        }
    }
    // For these two types even an explicit -m is overridden, which keeps the offset at its initial
    // value.
    if (s.ftype == TYPE_AU1 || s.ftype == TYPE_AU2)
        s.nmean = 0;
    return s;
}

// The magic scan: letters of a partial match are held back and released
// when the match fails. Returns the version byte, or -1 at end of input
// (or when limit bytes were scanned without a match, letters released).
template <typename Emit>
int scan_magic(FOB *in, int64_t limit, Emit emit, int64_t *scanned, bool eof_is_error)
{
    int pos = 0;
    *scanned = 0;
    // A negative limit means the scan runs until a match or the end of input.
    while (limit < 0 || *scanned < limit) {
        const int c = fob_getc(in);
        if (c < 0) {
            if (eof_is_error)
                update_exit(1, "read failed: getc returns EOF\n");
            return -1;
        }
        ++*scanned;
        if (pos < magic_length && c == magic[pos]) {
            pos++;
        } else if (pos == magic_length && c <= max_version_byte) {
            // On a match the held letters are not emitted. The scanned count includes all five
            // bytes, the magic and the version.
            return c;
        } else {
            // The first letter occurs once in the magic, so a failed match can restart only at the
            // current byte. For "ajajkg" the third byte releases "aj" and counts as a new first
            // letter, and the match then completes.
            for (int i = 0; i < pos; i++)
                emit(magic[i]);
            if (c == magic[0]) {
                pos = 1;
            } else {
                emit(c);
                pos = 0;
            }
        }
    }
    // The limit fell inside a partial match, so the held letters were ordinary data.
    for (int i = 0; i < pos; i++)
        emit(magic[i]);
    return -1;
}

int read_region_byte(FOB *in)
{
    const int c = fob_getc(in);
    if (c < 0)
        update_exit(1, "read failed: getc returns EOF\n");
    return c;
}

owned<int32_t *> rows_for(int nchan, int length)
{
    return owned<int32_t *>(long2d(static_cast<unsigned>(nchan), length));
}

// Writes magic, version and header, then for each block and channel an optional shift code and one
// function code with its residuals, and finally FN_QUIT. Block size, shift, mean history and
// wrapped samples form a state that decompress rebuilds in the same order, so a change to any of
// these steps needs its counterpart there.
void compress(const settings &s, FOB *in, FOB *out)
{
    const int nchan = s.nchan, ftype = s.ftype, version = s.version, nmean = s.nmean;
    const int maxnlpc = s.maxnlpc;
    const int nwrap = std::max(nwrap_min, maxnlpc);
    int blocksize = s.blocksize;

    owned<int32_t *> buffer = rows_for(nchan, blocksize + nwrap);
    for (int c = 0; c < nchan; c++) {
        std::fill_n(buffer.get()[c], nwrap, 0);
        // Moves the row start past the history, which makes x[-1] down to x[-nwrap] valid. The
        // history begins as zeros on both sides, so the first block is predicted alike.
        buffer.get()[c] += nwrap;
    }
    const int nhist = std::max(nmean, 1);
    owned<int32_t *> offset = rows_for(nchan, nhist);
    init_offset(offset.get(), nchan, nhist, ftype);
    owned<int32_t> qlpc(static_cast<int32_t *>(pmalloc(static_cast<int>(sizeof(int32_t)) *
                                                       std::max(maxnlpc, 1))));
    owned<int32_t> zbuf(static_cast<int32_t *>(
        pmalloc(static_cast<int>(sizeof(int32_t)) * (blocksize + nwrap))));
    owned<float> maxresn(parseList(s.maxresnstr, nchan));
    for (int c = 0; c < nchan; c++) {
        if (maxresn.get()[c] < min_bit_rate)
            usage_exit(1, "channel %d: expected bit rate must be >= %3.1f: %3.1f\n", c,
                       min_bit_rate, static_cast<double>(maxresn.get()[c]));
        // The limit is kept 3 below the requested rate: the default 32.0 becomes 29, so no bits
        // are dropped for the rate until resbit reaches 29.5.
        maxresn.get()[c] -= 3.0f;
    }

    // The leading region (-a).
    unsigned char found[magic_length + 1];
    int nfound = 0;
    int64_t region_rest = 0, skip_count = 0;
    // Version 1 stores the whole region inside the new stream, as bit-packed bytes in its header.
    if (version == 1) {
        skip_count = region_rest = s.nskip;
    } else if (version == 2 && s.nskip > 0) {
        // Version 2 copies the region verbatim unless it contains a magic itself, which the
        // decoder would mistake for the start of the stream. With -a 100 and a match ending at
        // byte 60, 55 bytes go out plainly, and the five matched bytes plus the remaining 40
        // travel in the header, so skip_count is 45.
        int64_t scanned = 0;
        const int v = scan_magic(in, s.nskip, [&](int b) { put_byte(b, out); }, &scanned, true);
        if (v >= 0) {
            std::memcpy(found, magic, magic_length);
            found[magic_length] = static_cast<unsigned char>(v);
            nfound = magic_length + 1;
            region_rest = s.nskip - scanned;
            skip_count = nfound + region_rest;
        }
    }

    // Magic and version are written as whole bytes, ahead of the bit-packed fields, because the
    // decoder finds them with a byte scan.
    if (fob_fwrite(magic, magic_length, 1, out) != 1)
        usage_exit(1, "could not write the magic number\n");
    put_byte(version, out);

    fread_type_init();
    var_put_init();
    if (version == 0) {
        put_uvar(static_cast<uint32_t>(ftype), type_size, out);
        put_uvar(static_cast<uint32_t>(nchan), chan_size, out);
        // The version-0 header has no block size and the decoder starts from 256. It reads this
        // first size with parameter ilog2(256) = 8, which is why v0_block_param must be 8.
        if (blocksize != default_block_size) {
            put_uvar(FN_BLOCKSIZE, fn_size, out);
            put_uvar(static_cast<uint32_t>(blocksize), v0_block_param, out);
        }
    } else {
        ulong_put(static_cast<unsigned>(ftype), out);
        ulong_put(static_cast<unsigned>(nchan), out);
        ulong_put(static_cast<unsigned>(blocksize), out);
        ulong_put(static_cast<unsigned>(maxnlpc), out);
        ulong_put(static_cast<unsigned>(nmean), out);
        ulong_put(static_cast<unsigned>(skip_count), out);
        for (int i = 0; i < nfound; i++)
            put_uvar(found[i], xbyte_size, out);
        // The rest of the region is read from the input here, so this has to come before the first
        // block of samples.
        for (int64_t i = 0; i < region_rest; i++)
            put_uvar(static_cast<uint32_t>(read_region_byte(in)), xbyte_size, out);
    }

    const uint32_t lpc_offset = version == 2 ? 1u << lpc_quant : 0u;
    const int q = s.quanterror;
    int lastbitshift = 0;
    int nread;
    while ((nread = fread_type(buffer.get(), ftype, nchan, blocksize, in)) != 0) {
        // A short read, normally the last block, announces its size first; the smaller size then
        // stays in force.
        if (nread != blocksize) {
            put_uvar(FN_BLOCKSIZE, fn_size, out);
            if (version == 0)
                put_uvar(static_cast<uint32_t>(nread), ilog2(blocksize), out);
            else
                ulong_put(static_cast<unsigned>(nread), out);
            blocksize = nread;
        }
        const int n = blocksize;
        for (int chan = 0; chan < nchan; chan++) {
            int32_t *x = buffer.get()[chan];
            int32_t *hist = offset.get()[chan];

            if (q > 0) {
                // Rounds to the nearest step: with q = 2, 7 becomes (7 + 2) >> 2 = 2, and scaling
                // it back gives 8. The 64-bit sum cannot overflow, and the cap of 62 keeps the
                // shift counts defined.
                const int qq = std::min(q, 62);
                for (int i = 0; i < n; i++)
                    x[i] = static_cast<int32_t>((int64_t{x[i]} + (int64_t{1} << (qq - 1))) >> qq);
            }
            // Mu-law has two codes for zero, 0x7F and 0xFF; folding them into one loses only that
            // distinction.
            if (s.ulaw_zero_merge)
                for (int i = 0; i < n; i++)
                    if (x[i] == 0x7F)
                        x[i] = 0xFF;

            // The bits removed by -q count as part of the shift, so that the decoder restores the
            // scale. The cap of 32 is the largest shift the decoder accepts.
            int shift = std::min(find_bitshift(x, n, ftype) + q, 32);
            int32_t coffset = running_mean(hist, nmean, version, shift);

            int fn = FN_ZERO, order = 0, w = 0;
            // A version-2 block with shift 32 is sent as FN_ZERO without residuals, so no
            // predictor is tried.
            if (!(version == 2 && shift == 32)) {
                float sigbit = 0.0f, resbit = 0.0f;
                if (maxnlpc == 0) {
                    order = wav2poly(x, n, coffset, version, &sigbit, &resbit);
                    fn = order;
                } else {
                    order = wav2lpc(x, n, coffset, qlpc.get(), maxnlpc, version, &sigbit, &resbit);
                    fn = FN_QLPC;
                }
                // The estimated residual width is rounded to the nearest whole number, 3.6 giving
                // 4, and is 0 when the estimate is not positive.
                w = resbit > 0.0f ? static_cast<int>(std::floor(static_cast<double>(resbit) + 0.5))
                                  : 0;

                // Lossy coding: drop the bits the rate or SNR limits allow.
                const int rate_shift = static_cast<int>(
                    std::floor(resbit - maxresn.get()[chan] + 0.5f));
                const float variance = static_cast<float>(
                    std::pow(2.0, 2.0 * sigbit) / (0.4804530139182014 / 2.0));
                // At the default of 256 dB the divisor is about 4e25, so even with sigbit at 32
                // the noise stays far below 25/12 and no bit is dropped.
                const float noise = static_cast<float>(
                    static_cast<double>(variance) * 12.0 / std::pow(10.0, s.minsnr / 10.0));
                int snr_shift = 0;
                // The condition also keeps the argument of the logarithm positive.
                if (noise > 25.0 / 12.0)
                    snr_shift = static_cast<int>(
                        std::floor(0.5 * std::log(noise - 25.0 / 12.0) / std::log(2.0)));
                // The stricter limit wins, but no more bits go than the residual has. With -r 4
                // the limit is 1; a resbit of 3.2 gives w = 3 and rate_shift = floor(2.7) = 2, so
                // two bits are dropped and w becomes 1.
                int extra = std::min(std::max(rate_shift, snr_shift), w);
                extra = std::min(extra, 32 - shift); // the shift stays within the sample
                if (extra > 0) {
                    for (int i = 0; i < n; i++)
                        x[i] = static_cast<int32_t>((int64_t{x[i]} + (int64_t{1} << (extra - 1))) >>
                                                    extra);
                    shift += extra;
                    w -= extra;
                    // The version-2 mean depends on the shift, and the decoder computes it with
                    // the final one, so it must be taken again. Older versions ignore the shift.
                    if (version == 2)
                        coffset = running_mean(hist, nmean, version, shift);
                }
            }

            // Comes after the offset was taken and after all shifting, because the decoder records
            // the mean of exactly these shifted values at the same point.
            push_mean(hist, nmean, version, shift, x, n);

            // One shift is shared by all channels and stays in force until changed; both sides
            // start at 0. Shifts of 0, 3, 3 in successive channel blocks therefore produce a
            // single code.
            if (shift != lastbitshift) {
                put_uvar(FN_BITSHIFT, fn_size, out);
                put_uvar(static_cast<uint32_t>(shift), bitshift_size, out);
                lastbitshift = shift;
            }

            if (fn == FN_ZERO) {
                put_uvar(FN_ZERO, fn_size, out);
            } else if (fn == FN_QLPC) {
                put_uvar(FN_QLPC, fn_size, out);
                put_uvar(static_cast<uint32_t>(w), energy_size, out);
                put_uvar(static_cast<uint32_t>(order), lpcq_size, out);
                const int32_t *qc = qlpc.get();
                for (int j = 0; j < order; j++)
                    put_var(qc[j], lpc_quant, out);
                // The mean is removed in a separate buffer, history included, so that x keeps its
                // values for the wrap below. The prediction thus works on mean-free samples.
                int32_t *z = zbuf.get() + order;
                for (int i = -order; i < n; i++)
                    z[i] = s32(u32(x[i]) - u32(coffset));
                put_var_block(n, w, out, [&](int i) {
                    return s32(u32(z[i]) - u32(qlpc_predict(z + i, qc, order, lpc_offset)));
                });
            } else {
                put_uvar(static_cast<uint32_t>(fn), fn_size, out);
                put_uvar(static_cast<uint32_t>(w), energy_size, out);
                // Version 0 codes residuals one bit narrower than the width it stores, and the
                // decoder subtracts the same 1. The FN_QLPC branch needs no such step because
                // parse_options refuses LPC for version 0.
                const int wp = version == 0 ? w - 1 : w;
                switch (fn) {
                case FN_DIFF0:
                    // Only order 0 needs the mean; in the differences below a constant offset
                    // cancels out.
                    put_var_block(n, wp, out, [&](int i) { return s32(u32(x[i]) - u32(coffset)); });
                    break;
                case FN_DIFF1:
                    put_var_block(n, wp, out, [&](int i) { return s32(u32(x[i]) - u32(x[i - 1])); });
                    break;
                case FN_DIFF2:
                    put_var_block(n, wp, out, [&](int i) {
                        // Predicts along a straight line: after 10 and 12, a sample of 15 leaves
                        // 15 - 24 + 10 = 1.
                        return s32(u32(x[i]) - 2u * u32(x[i - 1]) + u32(x[i - 2]));
                    });
                    break;
                default:
                    put_var_block(n, wp, out, [&](int i) {
                        // Predicts along a parabola: after 1, 4 and 9, a sample of 16 leaves 16 -
                        // 3 * (9 - 4) - 1 = 0.
                        return s32(u32(x[i]) - 3u * (u32(x[i - 1]) - u32(x[i - 2])) - u32(x[i - 3]));
                    });
                    break;
                }
            }

            // Keeps the last samples as history for the next block, at the scale of this block.
            // The rising order matters when n is below nwrap: with n = 2 and nwrap = 3, x[-3]
            // takes the old x[-1] before x[-1] is overwritten by x[1].
            for (int i = -nwrap; i < 0; i++)
                x[i] = x[i + n];
        }
    }

    // The stream carries no block count; this code is what tells the decoder to stop.
    put_uvar(FN_QUIT, fn_size, out);
    var_put_quit(out);
    fread_type_quit();
}

[[noreturn]] void bad_stream(const char *what, uint32_t value)
{
    update_exit(1, "sanity check fails on the %s: %u\n", what, value);
}

// The bounds are inclusive and the test is done on the unsigned value, so a huge number is refused
// before the callers convert it to int.
uint32_t bounded(uint32_t value, uint32_t low, uint32_t high, const char *what)
{
    if (value < low || value > high)
        bad_stream(what, value);
    return value;
}

// Copies the bytes ahead of the magic, reads the header and then obeys codes until FN_QUIT or the
// output cap. Shift and block size codes only change state; a function code rebuilds one block of
// the current channel. Frames are written once all channels have their block.
void decompress(const settings &s, FOB *in, FOB *out)
{
    capped_output dst{out, output_limit};

    for (int i = 0; i < s.nskip; i++) {
        const int c = fob_getc(in);
        if (c < 0)
            usage_exit(1, "File too short for requested alignment\n");
        dst.byte(c);
    }

    int64_t scanned = 0;
    // There is no limit here: whatever precedes the magic, such as a file header, passes through
    // to the output and counts towards the cap.
    const int version = scan_magic(in, -1, [&](int b) { dst.byte(b); }, &scanned, false);
    if (version < 0)
        usage_exit(1, "No magic number\n");
    if (version > max_version)
        update_exit(1, "can't decode version %d\n", version);

    var_get_init();
    fwrite_type_init();

    int ftype, nchan, blocksize, maxnlpc, nmean;
    if (version == 0) {
        // The clamp keeps a huge value from turning negative in the cast and slipping under the
        // TYPE_EOF test.
        ftype = static_cast<int>(std::min<uint32_t>(get_uvar(type_size, in), INT_MAX));
        if (ftype >= TYPE_EOF)
            update_exit(1, "can't decode file type %d\n", ftype);
        nchan = static_cast<int>(bounded(get_uvar(chan_size, in), 1, max_stream_channels,
                                         "number of channels"));
        blocksize = default_block_size;
        // A version-0 stream does not state its predictor order, so the bound comes from the -p
        // option.
        maxnlpc = s.maxnlpc;
        nmean = 0;
    } else {
        const uint32_t t = ulong_get(in);
        if (t >= TYPE_EOF)
            update_exit(1, "can't decode file type %d\n", static_cast<int>(std::min<uint32_t>(t, INT_MAX)));
        ftype = static_cast<int>(t);
        nchan = static_cast<int>(bounded(ulong_get(in), 1, max_stream_channels, "number of channels"));
        blocksize = static_cast<int>(bounded(ulong_get(in), 1, max_stream_block, "block size"));
        maxnlpc = static_cast<int>(bounded(ulong_get(in), 0, max_lpc_order, "predictor order"));
        nmean = static_cast<int>(bounded(ulong_get(in), 0, max_stream_nmean, "number of means"));
        const uint32_t nskip = ulong_get(in);
        // These bytes were stored by the encoder's -a handling. They go out one at a time, so a
        // large count needs no memory.
        for (uint32_t i = 0; i < nskip; i++)
            dst.byte(static_cast<int>(get_uvar(xbyte_size, in) & 0xFFu));
    }

    const int nwrap = std::max(nwrap_min, maxnlpc);
    const int nhist = std::max(nmean, 1);
    // The 64-bit products are checked before anything is allocated. Sixteen channels of 1048576
    // samples plus 3 of history make 16777264 values, just above the limit of 16777216.
    if (int64_t{nchan} * (int64_t{blocksize} + nwrap) > max_stream_values ||
        int64_t{nchan} * nhist > max_stream_values)
        bad_stream("stream size", static_cast<uint32_t>(nchan));

    // Rows hold the header's block size; they are made at the first block,
    // so that a version-0 stream (whose header has none) may set its block
    // size before it.
    owned<int32_t *> buffer;
    int capacity = blocksize;
    owned<int32_t *> offset = rows_for(nchan, nhist);
    init_offset(offset.get(), nchan, nhist, ftype);
    owned<int32_t> qlpc(static_cast<int32_t *>(pmalloc(static_cast<int>(sizeof(int32_t)) *
                                                       std::max(maxnlpc, 1))));

    const uint32_t lpc_offset = version == 2 ? 1u << lpc_quant : 0u;
    // Kept across blocks and channels until the next FN_BITSHIFT, matching lastbitshift in
    // compress.
    int bitshift = 0;
    int chan = 0;
    for (;;) {
        const uint32_t cmd = get_uvar(fn_size, in);
        if (cmd == FN_QUIT)
            break;
        if (cmd == FN_BLOCKSIZE) {
            const uint32_t size = version == 0 ? get_uvar(ilog2(blocksize), in) : ulong_get(in);
            const bool may_grow = version == 0 && !buffer;
            // Once the rows exist a block may not outgrow them. With a header size of 256, blocks
            // of 100 and then 256 are accepted but 300 is refused. A version-0 stream may still
            // raise its size before the first block.
            const uint32_t high = may_grow ? max_stream_block : static_cast<uint32_t>(capacity);
            blocksize = static_cast<int>(bounded(size, 1, high, "block size"));
            // A version-0 size may have grown past what the header check covered.
            if (int64_t{nchan} * (int64_t{blocksize} + nwrap) > max_stream_values)
                bad_stream("stream size", static_cast<uint32_t>(nchan));
            capacity = std::max(capacity, blocksize);
            continue;
        }
        if (cmd == FN_BITSHIFT) {
            bitshift = static_cast<int>(bounded(get_uvar(bitshift_size, in), 0, 32, "bit shift"));
            continue;
        }
        // From here on the code stands for one block of samples, so the rows are needed.
        if (cmd > FN_ZERO)
            update_exit(1, "sanity check fails trying to decode function: %d\n",
                        static_cast<int>(std::min<uint32_t>(cmd, INT_MAX)));

        if (!buffer) {
            buffer = rows_for(nchan, capacity + nwrap);
            for (int c = 0; c < nchan; c++) {
                std::fill_n(buffer.get()[c], nwrap, 0);
                buffer.get()[c] += nwrap;
            }
        }
        const int n = blocksize;
        int32_t *y = buffer.get()[chan];
        int32_t *hist = offset.get()[chan];
        int wp = 0;
        if (cmd != FN_ZERO) {
            const uint32_t w = get_uvar(energy_size, in);
            if (w > 31)
                code_too_wide();
            wp = version == 0 ? static_cast<int>(w) - 1 : static_cast<int>(w);
        }
        // Taken before this block's own mean is pushed, as the encoder did.
        const int32_t coffset = running_mean(hist, nmean, version, bitshift);
        switch (cmd) {
        case FN_DIFF0:
            get_var_block(n, wp, in, [&](int i, int32_t r) { y[i] = s32(u32(r) + u32(coffset)); });
            break;
        case FN_DIFF1:
            // Relies on residuals arriving in rising order of i, since the sample before must
            // already be rebuilt. The same holds for the higher orders and for LPC.
            get_var_block(n, wp, in, [&](int i, int32_t r) { y[i] = s32(u32(r) + u32(y[i - 1])); });
            break;
        case FN_DIFF2:
            get_var_block(n, wp, in, [&](int i, int32_t r) {
                // The inverse of the encoder's step: a residual of 1 after 10 and 12 gives 1 + 24
                // - 10 = 15.
                y[i] = s32(u32(r) + 2u * u32(y[i - 1]) - u32(y[i - 2]));
            });
            break;
        case FN_DIFF3:
            get_var_block(n, wp, in, [&](int i, int32_t r) {
                y[i] = s32(u32(r) + 3u * (u32(y[i - 1]) - u32(y[i - 2])) + u32(y[i - 3]));
            });
            break;
        case FN_QLPC: {
            // Both the coefficient array and the history are sized from maxnlpc, so a larger order
            // would run outside them.
            const int p = static_cast<int>(bounded(get_uvar(lpcq_size, in), 0,
                                                   static_cast<uint32_t>(maxnlpc), "predictor order"));
            int32_t *qc = qlpc.get();
            for (int j = 0; j < p; j++)
                qc[j] = get_var(lpc_quant, in);
            // The prediction works on mean-free samples, so the history loses the mean here, in
            // place, and gets it back after the block.
            for (int i = -p; i < 0; i++)
                y[i] = s32(u32(y[i]) - u32(coffset));
            get_var_block(n, wp, in, [&](int i, int32_t r) {
                y[i] = s32(u32(r) + u32(qlpc_predict(y + i, qc, p, lpc_offset)));
            });
            // The history gets its mean back too: a block shorter than the
            // history keeps part of it.
            if (coffset != 0)
                for (int i = -p; i < n; i++)
                    y[i] = s32(u32(y[i]) + u32(coffset));
            break;
        }
        default: // FN_ZERO
            // The samples become 0, not the mean, and a mean of 0 enters the history below.
            std::fill_n(y, n, 0);
            break;
        }
        // The mean and the wrapped history must be taken before fix_bitshift changes the samples
        // in place: the encoder formed both from the shifted values, and the next prediction would
        // drift otherwise.
        push_mean(hist, nmean, version, bitshift, y, n);
        for (int i = -nwrap; i < 0; i++)
            y[i] = y[i + n];
        fix_bitshift(y, n, bitshift, ftype);
        if (++chan == nchan) {
            chan = 0;
            // Only whole frames can be interleaved, so writing waits for the last channel.
            // Reaching the cap is a normal end, not an error.
            if (!dst.frames(buffer.get(), ftype, nchan, n))
                break; // the caller wants no more
        }
    }

    var_get_quit();
    fwrite_type_quit();
}

// ---------------------------------------------------------------------------
// Embedding state.

constexpr int max_shorten_args = 256;
char embedded_name[] = "embedded-shorten";
// Slot 0 is static storage; the slots after it hold malloc copies made by shorten_set_flag. They
// pile up over several calls and are used by the next compress or uncompress run.
char *shorten_argv[max_shorten_args] = {embedded_name};
int shorten_argc = 1;

// Ends the cap with the run it was set for, also when the codec leaves by an exception.
struct output_limit_reset {
    ~output_limit_reset() { output_limit = -1; }
};

} // namespace

// Two names "-" leave the caller's FOBs in use, which is how the embedded runs work. Real names
// replace in and out with files opened here. Errors leave through the exit routines; the return
// value is 0 otherwise.
int shorten(FOB *in, FOB *out, int argc, char **argv)
{
    run_state_guard state;
    const settings s = parse_options(argc, argv);

    // File names after the options.
    const int nnames = argc - hs_optind;
    std::string inname = "-", outname = "-";
    // With one name the other is derived: compressing a.wav writes a.wav.shn, and extracting
    // strips the suffix, which must be present.
    if (nnames == 1) {
        inname = argv[hs_optind];
        if (s.extract) {
            const size_t len = inname.size(), slen = std::strlen(file_suffix);
            if (len < slen || inname.compare(len - slen, slen, file_suffix) != 0)
                usage_exit(1, "file name does not end in %s: %s\n", file_suffix, inname.c_str());
            outname = inname.substr(0, len - slen);
        } else {
            outname = inname + file_suffix;
        }
    } else if (nnames == 2) {
        inname = argv[hs_optind];
        outname = argv[hs_optind + 1];
    } else if (nnames > 2) {
        usage_exit(1, nullptr);
    }

    owned_fob named_in, named_out;
    if (inname != "-") {
        if (!(named_in.fob = fob_fopen(inname.c_str(), "r")))
            perror_exit("fopen(\"%s\", \"%s\")", inname.c_str(), "r");
        in = named_in.fob;
    }
    if (outname != "-") {
        if (!(named_out.fob = fob_fopen(outname.c_str(), "w")))
            perror_exit("fopen(\"%s\", \"%s\")", outname.c_str(), "w");
        out = named_out.fob;
    }

    // Bytes to discard.
    if (s.ndiscard > 0) {
        char block[1024];
        int left = s.ndiscard;
        while (left > 0) {
            const int want = std::min(left, static_cast<int>(sizeof block));
            if (fob_fread(block, 1, want, in) != want)
                usage_exit(1, "EOF on input when discarding header\n");
            left -= want;
        }
    }

    if (s.extract)
        decompress(s, in, out);
    else
        compress(s, in, out);

    // Noted now because the closes below clear both pointers.
    const bool both_named = named_in.fob && named_out.fob;
    if (named_in.fob) {
        fob_fclose(named_in.fob);
        named_in.fob = nullptr;
    }
    if (named_out.fob) {
        fob_fclose(named_out.fob);
        named_out.fob = nullptr;
    }
    if (both_named)
        dupfileinfo(inname.c_str(), outname.c_str());
    // A single name means converting a file in place, so the input is removed, but only after the
    // output was written and closed; an earlier exit leaves it there.
    if (nnames == 1 && unlink(inname.c_str()) != 0)
        perror_exit("unlink(\"%s\")", inname.c_str());
    return 0;
}

// Accepts digits and dots only, so a sign or an exponent such as "1e3" is refused.
float Satof(const char *text)
{
    for (const char *p = text; *p; p++)
        if (!((*p >= '0' && *p <= '9') || *p == '.'))
            usage_exit(1, "non-parseable float: %s\n", text);
    return static_cast<float>(std::atof(text));
}

// Returns one value per channel, owned by the caller. A short list repeats its last entry, so
// "3,4" for four channels gives 3, 4, 4, 4; surplus entries are ignored without being parsed.
float *parseList(const char *text, int count)
{
    const int n = std::max(count, 1);
    auto *values = static_cast<float *>(pmalloc(static_cast<int>(sizeof(float)) * n));
    owned<float> hold(values); // released if an entry is refused
    std::string rest = text;
    int i = 0;
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string entry = rest.substr(0, comma);
        const float v = Satof(entry.c_str());
        if (i < n)
            values[i++] = v;
        if (comma == std::string::npos || i >= n)
            break;
        rest.erase(0, comma + 1);
    }
    // At least one entry is stored by the loop above, so values[i - 1] exists.
    for (; i < n; i++)
        values[i] = values[i - 1];
    return hold.release();
}

// Keeps its own copy, since callers pass temporary strings. Returns 0, or 100 when the table is
// full or memory runs out; nothing is added then.
int shorten_set_flag(const char *flag)
{
    if (shorten_argc >= max_shorten_args) {
        std::fprintf(stderr, "shorten_set_flag: maximum argument count exceeded\n");
        return 100;
    }
    const size_t size = std::strlen(flag) + 1;
    char *copy = static_cast<char *>(std::malloc(size));
    if (!copy) {
        std::fprintf(stderr, "shorten_set_flag: malloc(%d) == NULL\n", static_cast<int>(size));
        return 100;
    }
    std::memcpy(copy, flag, size);
    shorten_argv[shorten_argc++] = copy;
    return 0;
}

// Starts at 1 because slot 0 was not allocated. Needed before a new set of flags, or those of an
// aborted run would still apply.
void shorten_reset_flags()
{
    for (int i = 1; i < shorten_argc; i++) {
        std::free(shorten_argv[i]);
        shorten_argv[i] = nullptr;
    }
    shorten_argc = 1;
}

void shorten_init()
{
    shorten_reset_flags();
    shorten_argv[0] = embedded_name;
}

void shorten_dump_flags(FILE *stream)
{
    std::fprintf(stream, "Shorten Arguements:\n");
    for (int i = 0; i < shorten_argc; i++)
        std::fprintf(stream, "   Arg %1d: %s\n", i, shorten_argv[i]);
}

// The type name is not checked here; an unknown one is refused by parse_type when the codec runs.
int shorten_set_ftype(const char *type)
{
    const std::string flag = std::string("-t") + type;
    return shorten_set_flag(flag.c_str());
}

int shorten_set_channel_count(int count)
{
    char flag[32];
    std::snprintf(flag, sizeof flag, "-c%d", count);
    return shorten_set_flag(flag);
}

// Returns 1 on success and -1 when the arguments do not fit. A codec error throws
// sphere::codec_exit past the reset below, so the caller must then call shorten_reset_flags
// itself. The buffer stays in exitmessage afterwards and has to outlive the call.
int shorten_compress(FOB *in, FOB *out, char *msgbuf)
{
    output_limit_reset limit_reset;
    output_limit = -1; // the cap is for decoding only
    exitmessage = msgbuf;
    // Two names keep both streams with the caller's FOBs and bypass the removal of the input that
    // a single name brings.
    if (shorten_set_flag("-") != 0 || shorten_set_flag("-") != 0)
        return -1;
    const int r = shorten(in, out, shorten_argc, shorten_argv);
    shorten_reset_flags();
    return r + 1;
}

int shorten_uncompress(FOB *in, FOB *out, char *msgbuf)
{
    output_limit_reset limit_reset;
    // Has to precede the "-" names, because the option scan stops at the first of them.
    if (shorten_set_flag("-x") != 0)
        return -1;
    exitmessage = msgbuf;
    if (shorten_set_flag("-") != 0 || shorten_set_flag("-") != 0)
        return -1;
    const int r = shorten(in, out, shorten_argc, shorten_argv);
    shorten_reset_flags();
    return r + 1;
}

// Applies to the next shorten_uncompress and is cleared after it. A cap of 0 suppresses all
// output; a negative value means none.
void sphere::shorten_set_output_limit(int64_t bytes) { output_limit = bytes < 0 ? -1 : bytes; }
