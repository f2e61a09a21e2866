// The write path: first-write setup (header with placeholders, output
// stream straight to the file or buffered for compression), then block
// conversion of the caller's samples with the running count and checksum.
#include "sphere/file_internal.h"

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

using sphere::alloc_buffer;
using sphere::has_sums;

namespace {

constexpr const char *write_proc = "sp_write_data V2.6";
constexpr const char *process_proc = "spw_process_data";

// Samples per channel handled in one pass when data must be transformed. spw_file_init sizes the
// work buffers from it and spw_process_data cuts its blocks to it, so both must use the same
// value.
constexpr int block_samples = 1024;
// Waveforms waiting for compression are kept in memory below this many bytes and in a temporary
// file from it upwards.
constexpr int64_t memory_buffer_limit = 300000;
constexpr int32_t unknown_count_placeholder = -1;
constexpr int32_t checksum_placeholder = 999999999;

// Bounds on a sample frame, so that every buffer sized from it stays far
// inside memory and an int.
constexpr int max_channels = 65535;
constexpr int max_sample_bytes = 1024;
// A block of 1024 samples with the largest frame takes 2^30 bytes, which still fits an int.
constexpr int64_t max_frame_bytes = 1 << 20;

// True when the only difference between the two codings is the byte order of 16-bit values. A
// coding conversion writes the file's order itself and needs no swap.
bool pcm2_swap(const SP_STATUS *s)
{
    return s->user_encoding == SP_se_pcm2 && s->file_encoding == SP_se_pcm2 &&
           s->user_sbf != s->file_sbf;
}

// One side must be pcm2 and the other a ulaw, pculaw or alaw coding. Going from ulaw to alaw, for
// example, is refused because there is no path through pcm2 here.
bool convertible(SP_sample_encoding user, SP_sample_encoding file)
{
    if (file == SP_se_pcm2)
        return user == SP_se_ulaw || user == SP_se_pculaw || user == SP_se_alaw;
    return user == SP_se_pcm2 && (file == SP_se_ulaw || file == SP_se_pculaw || file == SP_se_alaw);
}

// Undoes the output stream that a failed first write set up, so that a
// later attempt starts from the same state.
void drop_output_stream(SPIFR *side)
{
    SP_WAVE *w = side->waveform;
    SP_STATUS *s = side->status;
    if (w->sp_fob) {
        // A temporary stream was opened by spw_file_init and is closed here, while the real output
        // stream must survive for the next attempt.
        if (s->is_temp_file) {
            if (w->sp_fob->fp)
                std::fclose(w->sp_fob->fp);
        } else if (w->sp_fob->fp && !w->sp_fp) {
            w->sp_fp = w->sp_fob->fp; // handed over: the side owns it again
        }
        fob_destroy(w->sp_fob);
        w->sp_fob = nullptr;
    }
    // Once unlinked, the name may belong to somebody else's file, so it must not be removed a
    // second time.
    if (s->is_temp_file && s->temp_filename && !s->temp_file_unlinked)
        std::remove(s->temp_filename);
    mtrf_free(s->temp_filename);
    s->temp_filename = nullptr;
    s->is_temp_file = 0;
    s->temp_file_unlinked = 0;
    free_SPIFR_waveform_buffers(side);
    w->code_trans_len = w->interleave_len = w->byteswap_len = 0;
}

// Writes the header on a first write. A header that an earlier failed
// attempt wrote already is written again over itself (a disk file holds
// nothing after it yet) or, on a pipe, left as it went out.
int write_first_header(SPIFR *side)
{
    SP_WAVE *w = side->waveform;
    SP_STATUS *s = side->status;
    FILE *fp = w->sp_fp;
    if (!fp)
        return -1;
    // A negative header_data_size means that no header has gone out yet.
    const bool again = w->header_data_size >= 0;
    // A pipe cannot be rewound, and a second header would land in the data.
    if (again && !s->is_disk_file)
        return 0;
    if (again && std::fseek(fp, 0, SEEK_SET) != 0)
        return -1;
    int size = -1, end = -1;
    if (sp_write_header(fp, s->file_header, &size, &end) < 0)
        return -1;
    // Nothing of an earlier header (or of an update copy's first one) may
    // stay behind the data.
    if (s->is_disk_file && !sphere::truncate_at_position(fp))
        return -1;
    // Set only after success, because a later attempt reads it as proof that a header was written.
    w->header_data_size = size;
    return 0;
}

// Channel selection of a block: in holds in_values values of n_bytes per
// sample in the file's coding, out receives one value per output.
void select_channels(const SP_STATUS *s, const char *in, char *out, int samples, int in_values)
{
    const CHANNELS *c = s->channels;
    const int nb = s->file_sample_n_bytes;
    const int64_t in_frame = int64_t{in_values} * nb;
    const int64_t out_frame = int64_t{c->num_outputs} * nb;
    // The block is already in the file's byte order when it gets here, so that order decides
    // whether values are swapped for arithmetic.
    const bool swap = s->file_sbf != s->natural_sbf;
    for (int i = 0; i < samples; i++) {
        const char *src = in + i * in_frame;
        char *dst = out + i * out_frame;
        for (int j = 0; j < c->num_outputs; j++) {
            const CHANNEL_SOURCES &o = c->outputs[j];
            // A single source is copied as raw bytes, which works for any coding and sample size.
            // Only sums need decoding. Source numbers start at 1, hence the - 1.
            if (o.source_count == 1) {
                std::memcpy(dst + int64_t{j} * nb, src + int64_t{o.sources[0] - 1} * nb,
                            static_cast<size_t>(nb));
                continue;
            }
            // The sum is kept in 64 bits and clipped once at the end. 30000 + 10000 - 20000 gives
            // 20000, where clipping after each step would give 12767.
            int64_t sum = 0;
            for (int k = 0; k < o.source_count; k++) {
                const char *v = src + int64_t{o.sources[k] - 1} * nb;
                sum += s->file_encoding == SP_se_pcm2
                           ? sphere::load16(v, swap)
                           : sphere::decode8(s->file_encoding, static_cast<unsigned char>(*v));
            }
            // Summed pcm2 values take two bytes per output; the other summable codings take one,
            // so the output index is also the byte offset.
            if (s->file_encoding == SP_se_pcm2)
                sphere::store16(dst + int64_t{j} * 2, sphere::clip16(sum), swap);
            else
                dst[j] = static_cast<char>(sphere::encode8(s->file_encoding, sphere::clip16(sum)));
        }
    }
}

// Coding conversion of n values from the caller's coding to the file's.
void convert_block(const SP_STATUS *s, const char *in, char *out, int n)
{
    const auto *codes = reinterpret_cast<const unsigned char *>(in);
    auto *shorts = reinterpret_cast<short *>(out);
    const auto *linear = reinterpret_cast<const short *>(in);
    auto *bytes = reinterpret_cast<unsigned char *>(out);
    // A non-pcm2 caller coding implies a pcm2 file, and the result is written in the file's byte
    // order. Otherwise the caller has pcm2 and the second switch picks the target. Pairs that
    // convertible refuses must not get here, since some would leave out unfilled.
    switch (s->user_encoding) {
    case SP_se_ulaw: ulaw2pcm2(codes, shorts, s->file_sbf, n); return;
    case SP_se_pculaw: pculaw2pcm2(codes, shorts, s->file_sbf, n); return;
    case SP_se_alaw: alaw2pcm2(codes, shorts, s->file_sbf, n); return;
    default: break;
    }
    switch (s->file_encoding) {
    case SP_se_ulaw: pcm22ulaw(linear, s->user_sbf, bytes, n); return;
    case SP_se_pculaw: pcm22pculaw(linear, s->user_sbf, bytes, n); return;
    case SP_se_alaw: pcm22alaw(linear, s->user_sbf, bytes, n); return;
    default: break;
    }
}

} // namespace

// Gathers count samples, beginning at index first, from one array per channel into frames. With 2
// channels of 2-byte values, sample 3 of channel 1 goes to byte 3 * 4 + 2 = 14. Each array must
// hold at least first + count values.
void array2interleaved(void *const *arrays, int first, void *dest, int channels, int value_size,
                       int count)
{
    auto *out = static_cast<char *>(dest);
    const int64_t frame = int64_t{channels} * value_size;
    for (int c = 0; c < channels; c++) {
        const char *in = static_cast<const char *>(arrays[c]) + int64_t{first} * value_size;
        for (int i = 0; i < count; i++)
            std::memcpy(out + i * frame + int64_t{c} * value_size, in + int64_t{i} * value_size,
                        static_cast<size_t>(value_size));
    }
}

// Prepares the write side once, before any samples: checks the header, settles byte orders, writes
// the header, picks the output stream and allocates the block buffers. Returns 0, or 100 on
// failure with the specific code passed to set_return_util. A failed call leaves
// write_occured_flag unset, so the next write tries again.
int spw_file_init(SP_FILE *sp, const char *caller)
{
    const std::string proc = std::string(caller ? caller : "") + ":" + "spw_file_init";
    SPIFR *side = sp->write_spifr;
    SP_WAVE *w = side->waveform;
    SP_STATUS *s = side->status;
    SP_HEADER *h = s->file_header;
    // For failures with no output stream to undo; once one is set up, fail_undo must be used
    // instead.
    auto fail = [&](int code, const std::string &message) {
        set_return_util(proc.c_str(), code, message.c_str(), 1);
        return 100;
    };
    auto fail_undo = [&](int code, const std::string &message) {
        drop_output_stream(side);
        return fail(code, message);
    };

    // Receives values only to prove that the fields exist; the sizes used below come from the
    // status structure.
    int32_t v;
    if (h_get_field(h, "sample_n_bytes", T_INTEGER, &v) != 0)
        return fail(150, fmtbuf("Header field '%s' is missing", "sample_n_bytes"));
    if (h_get_field(h, "channel_count", T_INTEGER, &v) != 0)
        return fail(151, fmtbuf("Header field '%s' is missing", "channel_count"));
    char *coding = nullptr;
    bool raw = false;
    if (h_get_field(h, "sample_coding", T_STRING, &coding) == 0) {
        raw = std::strcmp(coding, "raw") == 0;
        mtrf_free(coding);
    }
    // Raw data need not state a sample rate.
    if (!raw && h_get_field(h, "sample_rate", T_INTEGER, &v) != 0)
        return fail(151, fmtbuf("Header field '%s' is missing %s", "sample_rate", "from wave type file"));
    // Every buffer below is sized from these.
    for (int n : {s->user_channel_count, s->file_channel_count})
        if (n < 1 || n > max_channels)
            return fail(152, fmtbuf("Header field '%s' value %d out of range", "channel_count", n));
    for (int n : {s->user_sample_n_bytes, s->file_sample_n_bytes})
        if (n < 1 || n > max_sample_bytes)
            return fail(152, fmtbuf("Header field '%s' value %d out of range", "sample_n_bytes", n));
    // Channels and sample bytes can each be in range while their product is not: 65535 * 1024 is
    // about 67 million, far above the 2^20 limit.
    if (int64_t{s->user_channel_count} * s->user_sample_n_bytes > max_frame_bytes ||
        int64_t{s->file_channel_count} * s->file_sample_n_bytes > max_frame_bytes)
        return fail(152, fmtbuf("Header field '%s' value %d out of range", "channel_count",
                                s->file_channel_count));

    char *sbf_text = nullptr;
    if (h_get_field(h, "sample_byte_format", T_STRING, &sbf_text) == 0) {
        mtrf_free(sbf_text);
    } else {
        // With no byte format in the header, both sides are set to host order, which overrides any
        // earlier setting and rules out a swap.
        s->user_sbf = s->file_sbf = get_natural_sbf(s->file_sample_n_bytes);
    }
    // A caller who never named a byte order hands over host-order values.
    if (s->user_sbf == SP_sbf_null || s->user_sbf == SP_sbf_N)
        s->user_sbf = get_natural_sbf(s->user_sample_n_bytes);
    if (s->file_sbf == SP_sbf_null || s->file_sbf == SP_sbf_N)
        s->file_sbf = get_natural_sbf(s->file_sample_n_bytes);

    // The placeholders must be in the header before it is written below. Values that the caller
    // supplied are left alone.
    if (s->is_disk_file) {
        int32_t present;
        if (h_get_field(h, "sample_count", T_INTEGER, &present) != 0) {
            const int32_t placeholder = unknown_count_placeholder;
            if (sp_h_set_field(sp, "sample_count", T_INTEGER, &placeholder) >= 100)
                return fail(153, fmtbuf("Unable to set the placeholder of '%s'", "sample_count"));
        }
        if (h_get_field(h, "sample_checksum", T_INTEGER, &present) != 0) {
            const int32_t placeholder = checksum_placeholder;
            if (sp_h_set_field(sp, "sample_checksum", T_INTEGER, &placeholder) >= 100)
                return fail(153, fmtbuf("Unable to set the placeholder of '%s'", "sample_checksum"));
        }
    }

    // This has to come before the stream is chosen, because it writes through sp_fp, which may be
    // handed to the FOB next.
    if (write_first_header(side) < 0)
        return fail(200, "Unable to write header to file");

    // Samples go straight to the file when it is not compressed or when the caller's data has a
    // compression setting other than none. Otherwise the plain samples are collected first, in
    // memory or in a temporary file.
    if (s->user_compress != SP_wc_none || s->file_compress == SP_wc_none) {
        w->sp_fob = fob_create(w->sp_fp);
        if (!w->sp_fob)
            return fail(300, "Unable to allocate a FOB structure");
        // The FOB now holds the stream. Clearing this pointer keeps a single owner, and
        // drop_output_stream relies on it to hand the stream back.
        w->sp_fp = nullptr;
    } else {
        int32_t count;
        const bool count_known = h_get_field(h, "sample_count", T_INTEGER, &count) == 0 &&
                                 s->file_sample_count >= 0;
        // An unknown count is given the limit itself, which fails the test below and selects the
        // temporary file. With a known count, 2 channels * 50000 samples * 2 bytes = 200000 stays
        // in memory, while 100000 samples make 400000 and go to disk.
        const int64_t estimate =
            !count_known
                ? memory_buffer_limit
                : int64_t{s->file_channel_count} * s->file_sample_count * s->file_sample_n_bytes;
        if (estimate < memory_buffer_limit) {
            w->sp_fob = fob_create(nullptr);
            if (!w->sp_fob)
                return fail(300, "Unable to allocate a FOB structure");
            int len = 0;
            // A declared count of 0 still gets a one-byte buffer.
            char *buf = alloc_buffer(estimate > 0 ? estimate : 1, &len);
            if (!buf || fob_bufinit(w->sp_fob, buf, len) != 0) {
                mtrf_free(buf);
                return fail_undo(301, "Unable to malloc buffer for waveform data");
            }
        } else {
            s->temp_filename = sptemp_dirfile();
            if (!s->temp_filename)
                return fail(301, "Unable to create usable temporary file");
            // Opens the file that sptemp_dirfile created, for writing and for reading the samples
            // back.
            FILE *temp = std::fopen(s->temp_filename, "w+");
            if (!temp) {
                // The message needs the name after the string has been freed.
                std::string name = s->temp_filename;
                mtrf_free(s->temp_filename);
                s->temp_filename = nullptr;
                return fail(302, fmtbuf("Unable to open temporary file %s", name.c_str()));
            }
            s->is_temp_file = 1;
            // The open stream keeps the data; no name is left behind.
            ::unlink(s->temp_filename);
            s->temp_file_unlinked = 1;
            w->sp_fob = fob_create(temp);
            if (!w->sp_fob) {
                // No FOB holds the stream yet, so drop_output_stream could not find it to close
                // it.
                std::fclose(temp);
                return fail_undo(303, "Unable to allocate a FOB structure");
            }
        }
    }

    const bool conversion = s->user_encoding != s->file_encoding;
    if (conversion && !convertible(s->user_encoding, s->file_encoding))
        return fail_undo(400, "Unable to convert sample types ... for now\n");
    // Adding channels means decoding each value, so the file's coding must be one that
    // select_channels can decode and encode.
    if (has_sums(s->channels) && !sphere::is_summable(s->file_encoding))
        return fail_undo(400, "Unable to convert sample types ... for now\n");

    const int64_t user_values = int64_t{block_samples} * s->user_channel_count;
    if (conversion) {
        // Conversion runs before channel selection, so this buffer has the caller's channel count
        // but the file's sample size: 2 channels into pcm2 take 1024 * 2 * 2 = 4096 bytes.
        w->code_trans_buf = alloc_buffer(user_values * s->file_sample_n_bytes, &w->code_trans_len);
        if (!w->code_trans_buf)
            return fail_undo(500, "Unable to alloc memory for the encoding buffer");
    }
    if (s->channels) {
        // Holds the result of channel selection, hence the file's channel count.
        w->file_trans_buf = alloc_buffer(int64_t{block_samples} * s->file_channel_count *
                                            s->file_sample_n_bytes,
                                        &w->file_trans_len);
        if (!w->file_trans_buf)
            return fail_undo(501, "Unable to alloc memory for the channel mod buffer");
    }
    if (s->user_data_fmt == SP_df_array) {
        w->interleave_buf = alloc_buffer(user_values * s->user_sample_n_bytes, &w->interleave_len);
        if (!w->interleave_buf)
            return fail_undo(501, "Unable to alloc memory for the interleave buffer");
    }
    if (pcm2_swap(s)) {
        w->byteswap_buf = alloc_buffer(user_values * s->user_sample_n_bytes, &w->byteswap_len);
        if (!w->byteswap_buf)
            return fail_undo(501, "Unable to alloc memory for the byteswap buffer");
    }
    if (sp_verbose > 15)
        std::fprintf(stderr, "Proc %s: header %d bytes, buffers %d %d %d %d bytes\n", proc.c_str(),
                     w->header_data_size, w->code_trans_len, w->file_trans_len, w->interleave_len,
                     w->byteswap_len);
    // Set last, so that only a complete setup is skipped by later writes.
    s->write_occured_flag = 1;
    set_return_util(proc.c_str(), 0, "ok", 3);
    return 0;
}

// Runs each block through interleaving, conversion or byte swap, channel selection, output and
// checksum, in that order. Needs a successful spw_file_init, which allocates the buffers used
// here. Returns the samples written by this call. A short write returns 0, though earlier blocks
// stay counted in samples_written and checksum.
int spw_process_data(SP_FILE *sp, void *buffer, int n, const char *caller)
{
    (void)caller;
    SPIFR *side = sp->write_spifr;
    SP_WAVE *w = side->waveform;
    SP_STATUS *s = side->status;
    const bool conversion = s->user_encoding != s->file_encoding;
    const bool swap = pcm2_swap(s);
    const bool array = s->user_data_fmt == SP_df_array;
    // Any of these steps needs a work buffer and so limits the block size; otherwise the caller's
    // memory is passed to the stream directly.
    const bool blocked = conversion || s->channels || s->user_sbf != s->file_sbf || array;
    const int64_t user_frame = int64_t{s->user_channel_count} * s->user_sample_n_bytes;
    const int64_t file_frame = int64_t{s->file_channel_count} * s->file_sample_n_bytes;
    // Data in the file's form goes out in one piece, as large as one call
    // of the stream can take.
    const int64_t widest = std::max(user_frame, file_frame);
    // For 16-bit stereo the widest frame is 4 bytes, so one piece may hold 2147483647 / 4 =
    // 536870911 samples. Products of block and frame size then stay within an int.
    const int64_t piece = blocked ? block_samples : std::max<int64_t>(1, INT_MAX / widest);
    const bool pcm2_file = s->file_encoding == SP_se_pcm2;
    const bool sum_swap = s->file_sbf != s->natural_sbf;

    // Separate channel arrays have no common position; array2interleaved finds its place from
    // written instead.
    const char *caller_pos = array ? nullptr : static_cast<const char *>(buffer);
    int written = 0;
    int block_no = 0;
    while (written < n) {
        const int block = static_cast<int>(std::min<int64_t>(piece, n - written));
        const char *data;
        if (array) {
            array2interleaved(static_cast<void *const *>(buffer), written, w->interleave_buf,
                              s->user_channel_count, s->user_sample_n_bytes, block);
            data = w->interleave_buf;
        } else {
            data = caller_pos;
            caller_pos += block * user_frame;
        }
        // Counts single values over the caller's channels, since channels are selected only later.
        const int values = block * s->user_channel_count;
        if (conversion) {
            convert_block(s, data, w->code_trans_buf, values);
            data = w->code_trans_buf;
        } else if (swap) {
            // Reached only for pcm2 on both sides, where each value has 2 bytes.
            copy_buffer_swap_bytes(w->byteswap_buf, data, values * 2);
            data = w->byteswap_buf;
        }
        if (s->channels) {
            select_channels(s, data, w->file_trans_buf, block, s->user_channel_count);
            data = w->file_trans_buf;
        }
        const int put = fob_fwrite(data, static_cast<int>(file_frame), block, w->sp_fob);
        if (put != block) {
            set_return_util(process_proc, 306,
                            fmtbuf("Unable to write data %d written, not %d", put < 0 ? 0 : put, block),
                            1);
            return 0;
        }
        // The checksum covers the samples as they go to the file, after conversion and channel
        // selection. Pcm2 is summed by 16-bit value, everything else by byte.
        const uint16_t block_sum =
            pcm2_file ? sp_compute_short_checksum(data, block * s->file_channel_count, sum_swap ? 1 : 0)
                      : sp_compute_char_checksum(data, static_cast<int>(block * file_frame));
        // Updated only after the whole block went out, so the checksum and the count describe the
        // same samples.
        w->checksum = sp_add_checksum(w->checksum, block_sum);
        w->samples_written += block;
        written += block;
        if (sp_verbose > 11)
            std::fprintf(stderr,
                         "Proc %s: Block %d: Requested %ld samples, written %d total %d, Checksum %d "
                         "(BC %d)\n",
                         process_proc, block_no, static_cast<long>(n), block, w->samples_written,
                         w->checksum, block_sum);
        block_no++;
    }
    set_return_util(process_proc, 0, "ok", 3);
    return written;
}

// Checks the arguments and open mode, sets up the write side on the first call and passes the
// samples on. Returns the number written, 0 on any failure. A first call with n of 0 still writes
// the header.
int sp_mc_write_data(void *buffer, int n, SP_FILE *sp)
{
    if (!buffer) {
        set_return_util(write_proc, 100, "Null memory buffer", 1);
        return 0;
    }
    if (!sp) {
        set_return_util(write_proc, 101, "Null SPFILE structure", 1);
        return 0;
    }
    if (sp->open_mode == SP_mode_read) {
        set_return_util(write_proc, 104, "Unable to write data to a file opened for reading", 1);
        return 0;
    }
    if (sp->open_mode != SP_mode_write && sp->open_mode != SP_mode_update) {
        set_return_util(write_proc, 104, "Unable to write data to a file not opened for writing", 1);
        return 0;
    }
    SP_STATUS *s = sp->write_spifr->status;
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s: file %s, %d bytes/sample, %d channels, %ld samples\n",
                     write_proc, s->external_filename, s->user_sample_n_bytes, s->user_channel_count,
                     static_cast<long>(n));
    // The flag stays clear after a failed setup, so every later call repeats the setup until it
    // succeeds.
    if (!s->write_occured_flag && spw_file_init(sp, write_proc) != 0) {
        // The message is copied before the next call records a new status.
        std::string inner = get_subordinated_message();
        set_return_util(write_proc, 100, inner.c_str(), 1);
        return 0;
    }
    const int written = spw_process_data(sp, buffer, n, write_proc);
    set_return_util(write_proc, 0, "", 4);
    return written;
}
