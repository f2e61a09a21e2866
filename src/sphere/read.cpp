// The read path: stream setup (decoding a compressed waveform first), block
// reads with the running checksum, coding conversion, channel selection and
// the caller's layout.
#include "sphere/file_internal.h"

#include "sphere/codecs/shorten.h"
#include "sphere/codecs/shortpack.h"
#include "sphere/codecs/wavpack.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *read_proc = "sp_read_data V2.6";
constexpr const char *data_in_proc = "    read_data_in V2.6";
constexpr const char *decomp_proc = "decompress_waveform V2.6";
constexpr const char *verify_proc = "pre_verify_checksum V2.6";
constexpr const char *alloc_proc = "sp_data_alloc V2.6";
constexpr const char *free_proc = "sp_data_free V2.6";

// Samples handled per round whenever data pass through a translation buffer; the setup sizes those
// buffers by it.
constexpr int block_samples = 1024;
// A sample count with this value means the length is not known. It switches off the count limit
// and the premature end test in read_data_in, and the byte limit in pre_verify_checksum.
constexpr int32_t unknown_count = 999999999;
// Size in bytes, in the caller's format, up to which a compressed waveform is decoded into memory.
// 150000 mono samples of 2 bytes just fit; one more goes to a temporary file.
constexpr int64_t memory_decode_limit = 300000;

// The decoder's message buffer. It lives as long as the process, so that a
// run ending by any exception leaves exitmessage on a live buffer.
char decode_message[sphere::exit_message_capacity];

using sphere::alloc_buffer;
using sphere::clip16;
using sphere::decode8;
using sphere::encode8;
using sphere::fail;
using sphere::has_sums;
using sphere::load16;
using sphere::store16;

// Either direction is accepted, but one side must be pcm2: ulaw to alaw is refused. convert relies
// on this check, as it treats each file coding outside its three cases as pcm2.
bool convertible(SP_sample_encoding a, SP_sample_encoding b)
{
    auto pair = [&](SP_sample_encoding x, SP_sample_encoding y) {
        return (a == x && b == y) || (a == y && b == x);
    };
    return pair(SP_se_ulaw, SP_se_pcm2) || pair(SP_se_pculaw, SP_se_pcm2) ||
           pair(SP_se_alaw, SP_se_pcm2);
}

// Bytes of one sample (all channels) on the file and caller sides.
int64_t file_frame(const SP_STATUS *s)
{
    return int64_t{s->file_channel_count} * s->file_sample_n_bytes;
}
int64_t user_frame(const SP_STATUS *s)
{
    return int64_t{s->user_channel_count} * s->user_sample_n_bytes;
}

// Coding conversion of n values from the file's coding to the caller's.
void convert(const SP_STATUS *s, const char *in, char *out, int64_t n)
{
    // The 8-bit decoders are told the byte order to write, so converted samples are already in the
    // caller's order and need no later swap.
    const bool user_host = s->user_sbf == s->natural_sbf;
    const auto *bytes = reinterpret_cast<const unsigned char *>(in);
    auto *codes = reinterpret_cast<unsigned char *>(out);
    const int count = static_cast<int>(n);
    const SP_sample_byte_fmt host = s->natural_sbf;
    const SP_sample_byte_fmt other = host == SP_sbf_01 ? SP_sbf_10 : SP_sbf_01;
    switch (s->file_encoding) {
    case SP_se_ulaw:
        ulaw2pcm2(bytes, reinterpret_cast<short *>(out), user_host ? host : other, count);
        return;
    case SP_se_pculaw:
        pculaw2pcm2(bytes, reinterpret_cast<short *>(out), user_host ? host : other, count);
        return;
    case SP_se_alaw:
        alaw2pcm2(bytes, reinterpret_cast<short *>(out), user_host ? host : other, count);
        return;
    default: break;
    }
    // pcm2 to an 8-bit coding: values in the file's byte order.
    const bool swap = s->file_sbf != s->natural_sbf;
    // The input is still in the file's order here, because setup_read asks the FOB to swap just
    // when both sides have a 16-bit byte order and these differ.
    for (int64_t i = 0; i < n; i++) {
        codes[i] = encode8(s->user_encoding, load16(in + 2 * i, swap));
    }
}

// Channel selection of samples frames: src holds file_channel_count values
// per sample, dst receives user_channel_count, all of user_sample_n_bytes.
template <typename Load, typename Store>
void select_with(const CHANNELS *c, int in_values, const char *src, char *dst, int64_t samples,
                 int nb, Load load, Store store)
{
    const int outs = c->num_outputs;
    for (int64_t i = 0; i < samples; i++) {
        const char *in = src + i * in_values * nb;
        char *out = dst + i * outs * nb;
        for (int j = 0; j < outs; j++) {
            const CHANNEL_SOURCES &o = c->outputs[j];
            // A single source is copied byte for byte, so its coding and byte order do not matter.
            // Source numbers start at 1: with 2-byte values, channel 3 is found at byte 4 of the
            // frame.
            if (o.source_count == 1) {
                std::memcpy(out + int64_t{j} * nb, in + int64_t{o.sources[0] - 1} * nb,
                            static_cast<size_t>(nb));
                continue;
            }
            // A descriptor may name one channel any number of times.
            int64_t sum = 0;
            // Sums are built from decoded values in 64 bits and brought into range once at the
            // end. Sources of 30000 and 10000 give 40000, too large for a 16-bit sample, hence
            // clip16 before the store.
            for (int k = 0; k < o.source_count; k++)
                sum += load(in + int64_t{o.sources[k] - 1} * nb);
            store(out + int64_t{j} * nb, clip16(sum));
        }
    }
}

// Runs after any coding conversion, so the values are in user_encoding, while the channel count is
// still the file's. It picks the load and store pair that lets select_with add plain integers.
void select_channels(const SP_STATUS *s, const char *src, char *dst, int64_t samples)
{
    const CHANNELS *c = s->channels;
    const int nb = s->user_sample_n_bytes;
    const int in_values = s->file_channel_count;
    const SP_sample_encoding e = s->user_encoding;
    if (e == SP_se_pcm2) {
        // Samples in the foreign byte order are swapped on load and again on store, so the result
        // keeps the caller's order.
        if (s->user_sbf != s->natural_sbf)
            select_with(c, in_values, src, dst, samples, nb, [](const char *p) { return int{load16(p, true)}; },
                        [](char *p, int v) { store16(p, v, true); });
        else
            select_with(c, in_values, src, dst, samples, nb, [](const char *p) { return int{load16(p, false)}; },
                        [](char *p, int v) { store16(p, v, false); });
        return;
    }
    // 8-bit codes are not linear and cannot be added as they stand; each is decoded, summed and
    // encoded again.
    select_with(
        c, in_values, src, dst, samples, nb,
        [e](const char *p) { return decode8(e, static_cast<unsigned char>(*p)); },
        [e](char *p, int v) { *p = static_cast<char>(encode8(e, v)); });
}

// Values of interleaved samples to one array per output, from index first.
template <int Nb>
void split_fixed(char **arrays, int64_t first, const char *values, int samples, int outs)
{
    // With two outputs of 2 bytes, sample 3 of the second channel is taken from byte 2 + 3 * 4 =
    // 14 of the block and goes to byte (first + 3) * 2 of arrays[1].
    for (int c = 0; c < outs; c++) {
        char *dst = arrays[c] + first * Nb;
        const char *src = values + int64_t{c} * Nb;
        for (int i = 0; i < samples; i++)
            std::memcpy(dst + int64_t{i} * Nb, src + int64_t{i} * outs * Nb, Nb);
    }
}

void split_arrays(char **arrays, int64_t first, const char *values, int samples, int outs, int nb)
{
    // The usual widths go to copies whose size is fixed at compile time; other widths take the
    // general loop below.
    if (nb == 2)
        return split_fixed<2>(arrays, first, values, samples, outs);
    if (nb == 1)
        return split_fixed<1>(arrays, first, values, samples, outs);
    for (int c = 0; c < outs; c++)
        for (int i = 0; i < samples; i++)
            std::memcpy(arrays[c] + (first + i) * nb, values + (int64_t{i} * outs + c) * nb,
                        static_cast<size_t>(nb));
}

// The read side's setup on the first read. 0, or the code recorded.
int setup_read(SP_FILE *sp)
{
    SPIFR *r = sp->read_spifr;
    SP_WAVE *w = r->waveform;
    SP_STATUS *s = r->status;
    // sp_rewind leaves this flag set, so the stream is wrapped or decoded once per open file,
    // while the steps after it run again for each new first read.
    if (!w->waveform_setup) {
        if (s->file_compress != SP_wc_none) {
            if (decompress_waveform(sp) != 0) {
                // The inner message is copied before fail puts a new one into the return record.
                std::string inner = get_return_status_message();
                return fail(read_proc, sp_get_return_status(),
                            fmtbuf("decompress_waveform failed, %s", inner.c_str()));
            }
        } else {
            w->sp_fob = fob_create(w->sp_fp);
            if (!w->sp_fob)
                return fail(read_proc, 300, "Unable to allocate a FOB 'File or Buffer' struct.");
            // From here on the stream is reached through the FOB. sp_eof and sp_error use sp_fp or
            // sp_fob, whichever is set.
            w->sp_fp = nullptr;
        }
        w->waveform_setup = 1;
    }
    // Swapping makes sense just between the two 16-bit byte orders. With an 8-bit coding on one
    // side, the conversion deals with the order instead.
    const bool swap = s->user_sbf != s->file_sbf &&
                      (s->user_sbf == SP_sbf_01 || s->user_sbf == SP_sbf_10) &&
                      (s->file_sbf == SP_sbf_01 || s->file_sbf == SP_sbf_10);
    if (swap)
        fob_read_byte_swap(w->sp_fob);
    else
        fob_read_byte_natural(w->sp_fob);
    const bool conversion = s->user_encoding != s->file_encoding;
    if (conversion && !convertible(s->user_encoding, s->file_encoding))
        return fail(read_proc, 400, "Unable to convert sample types ... for now\n");
    // Adding channels needs a coding whose values can be summed; plain selection does not.
    if (has_sums(s->channels) && !sphere::is_summable(s->user_encoding))
        return fail(read_proc, 400, "Unable to convert sample types ... for now\n");
    const bool array = s->user_data_fmt == SP_df_array;
    const bool selection = s->channels != nullptr;
    if (sp_verbose > 15)
        std::fprintf(stderr, "Proc %s: setup: conversion %d, channels %d, array %d\n", read_proc,
                     conversion, selection, array);
    // Data pass through up to three stages: file_trans_buf as read, code_trans_buf after
    // conversion, interleave_buf after channel selection. If none of them is needed, read_data_in
    // reads straight into the caller's memory.
    if (conversion || selection || array) {
        w->file_trans_buf = alloc_buffer(block_samples * file_frame(s), &w->file_trans_len);
        if (!w->file_trans_buf)
            return fail(read_proc, 500, "Unable to alloc memory for the translation buffer");
    }
    // Conversion alone can write to the caller's buffer. An intermediate result is needed when
    // selection or splitting follows, and it still has the file's channel count but the caller's
    // sample size.
    if (conversion && (selection || array)) {
        w->code_trans_buf = alloc_buffer(
            block_samples * int64_t{s->file_channel_count} * s->user_sample_n_bytes, &w->code_trans_len);
        if (!w->code_trans_buf)
            return fail(read_proc, 550, "Unable to alloc memory for the translation buffer");
    }
    // Separate arrays cannot take interleaved output, so selected channels are collected here
    // before split_arrays distributes them.
    if (array) {
        w->interleave_buf = alloc_buffer(block_samples * user_frame(s), &w->interleave_len);
        if (!w->interleave_buf)
            return fail(read_proc, 600, "Unable to alloc memory for the interleave buffer");
    }
    if (sp_verbose > 15)
        std::fprintf(stderr, "Proc %s: buffers %d %d %d bytes\n", read_proc, w->file_trans_len,
                     w->code_trans_len, w->interleave_len);
    // Comes after the stream setup because it sums through sp_fob. A failure leaves
    // read_setup_complete at 0, so later reads are refused as well.
    if (s->extra_checksum_verify && pre_verify_checksum(sp) != 0) {
        std::string inner = get_return_status_message();
        return fail(read_proc, sp_get_return_status(),
                    fmtbuf("pre_verify_checksum failed, %s", inner.c_str()));
    }
    return 0;
}

} // namespace

// Reads up to n samples in the caller's format, block by block: read, add to the checksum, test
// for the end, then convert, select and split. A failure returns 0 even if earlier blocks were
// delivered; since 0 can also mean that no data are left, sp_mc_read_data looks at the return
// record to tell the two apart.
int read_data_in(void *buffer, int n, SP_FILE *sp)
{
    SPIFR *r = sp->read_spifr;
    SP_WAVE *w = r->waveform;
    SP_STATUS *s = r->status;
    const bool conversion = s->user_encoding != s->file_encoding;
    const bool selection = s->channels != nullptr;
    const bool array = s->user_data_fmt == SP_df_array;
    const int64_t fframe = file_frame(s);
    const int64_t uframe = user_frame(s);
    const int fvalues = s->file_channel_count;
    const bool pcm2_file = s->file_encoding == SP_se_pcm2;
    // Values in memory are in the caller's order when the FOB swapped them.
    const SP_sample_byte_fmt memory_sbf = s->user_encoding == SP_se_pcm2 ? s->user_sbf : s->file_sbf;
    // short_checksum adds 16-bit values, so it must know their order in memory. On an 01 host with
    // a file in 10 and a caller wanting 01, the FOB has already swapped and no swap is due; if the
    // caller wants 10, the values stay foreign and are swapped for the sum.
    const bool sum_swap = memory_sbf != s->natural_sbf;

    int64_t delivered = 0;
    int block = 0;
    while (delivered < n && !fob_feof(w->sp_fob)) {
        // Never past the header's count: what follows is not sample data.
        int64_t want = n - delivered;
        if (s->user_sample_count != unknown_count) {
            int64_t left = int64_t{s->user_sample_count} - w->samples_read;
            if (left <= 0)
                break;
            want = std::min(want, left);
        }
        char *block_buf;
        int got;
        // The presence of this buffer tells that setup_read found some translation to do; each
        // round is then held to the size it was allocated for.
        if (w->file_trans_buf) {
            want = std::min<int64_t>(want, block_samples);
            block_buf = w->file_trans_buf;
            got = fob_fread(block_buf, static_cast<int>(fframe), static_cast<int>(want), w->sp_fob);
            // Nothing read is an error unless the stream is at its end; without this test the loop
            // could go round forever.
            if (got < 0 || (got == 0 && !fob_feof(w->sp_fob)))
                return fail(data_in_proc, 105, "Unable to read data"), 0;
        } else {
            // The stream's byte swap counts in int: at most INT_MAX bytes a call.
            if (fframe > 0)
                want = std::min<int64_t>(want, std::max<int64_t>(1, INT_MAX / fframe));
            // No translation happens on this path, so file and caller frames have the same size
            // and the data land in their final place.
            block_buf = static_cast<char *>(buffer) + delivered * uframe;
            got = fob_fread(block_buf, static_cast<int>(fframe), static_cast<int>(want), w->sp_fob);
            if (got < 0 || (got == 0 && !fob_feof(w->sp_fob)))
                return fail(data_in_proc, 107, "Unable to read data"), 0;
        }
        // Counts in size_t: one direct read may hold more than INT_MAX values.
        const uint16_t block_sum =
            pcm2_file ? sphere::short_checksum(block_buf, static_cast<size_t>(got) * fvalues, sum_swap)
                      : sphere::char_checksum(block_buf, static_cast<size_t>(got) * fframe);
        // The sum covers the samples as stored in the file, before conversion and selection,
        // because the header's checksum is compared with it.
        w->checksum = sp_add_checksum(w->checksum, block_sum);
        const int64_t before = delivered;
        delivered += got;
        w->samples_read += got;
        // If the header promises 1000 samples and the stream ends after 600, the 600 are counted
        // but the call returns 0. An end that coincides with the promised count is no error.
        if (!called_by_mirel && sp_eof(sp) == 100 && s->user_sample_count != unknown_count &&
            w->samples_read != s->user_sample_count) {
            w->read_premature_eof = 1;
            return fail(data_in_proc, 500,
                        fmtbuf("Premature End-of-File %d read != %d", w->samples_read,
                               s->user_sample_count)),
                   0;
        }
        // Tested when the last sample has arrived, the one moment when the sum covers the whole
        // waveform. On a mismatch the final block is not converted or split, and failed_checksum
        // makes sp_mc_read_data refuse further reads.
        if (w->samples_read == s->user_sample_count && !s->ignore_checksum &&
            w->checksum != s->file_checksum) {
            w->failed_checksum = 1;
            return fail(data_in_proc, 1000,
                        fmtbuf("%sComputed %d != Expected %d", "Checksum Test Failed ", w->checksum,
                               s->file_checksum)),
                   0;
        }
        // With arrays, the buffer holds pointers, not samples, so no linear position exists and
        // each stage must target an internal buffer.
        char *out_pos = array ? nullptr : static_cast<char *>(buffer) + before * uframe;
        const char *values = block_buf;
        // values follows the data from stage to stage. For a ulaw file read as pcm2 arrays with
        // selected channels it is block_buf, then code_trans_buf, then interleave_buf; a skipped
        // stage leaves it where it was.
        if (conversion) {
            char *dst = (selection || array) ? w->code_trans_buf : out_pos;
            convert(s, block_buf, dst, int64_t{got} * fvalues);
            values = dst;
        }
        if (selection) {
            char *dst = array ? w->interleave_buf : out_pos;
            select_channels(s, values, dst, got);
            values = dst;
        }
        // before is the sample index at which this block starts, so successive blocks follow one
        // another in each array.
        if (array)
            split_arrays(static_cast<char **>(buffer), before, values, got, s->user_channel_count,
                         s->user_sample_n_bytes);
        if (sp_verbose > 11)
            std::fprintf(stderr,
                         "Proc %s: Block %d: Requested %ld samples"
                         " read %d total %d, Checksum %d (BC %d)\n",
                         data_in_proc, block, static_cast<long>(want), got, w->samples_read,
                         w->checksum, block_sum);
        block++;
    }
    // Needed even if the loop did not run: an old error left in the record would make
    // sp_mc_read_data take an ordinary 0 for a failure.
    set_return_util(data_in_proc, 0, "ok", 3);
    return static_cast<int>(delivered);
}

// Checks the request, runs setup_read on the first call and leaves the data to read_data_in.
// Returns the number of samples per channel, which may be less than n at the end of the data, or 0
// on failure with the reason in the return record.
int sp_mc_read_data(void *buffer, int n, SP_FILE *sp)
{
    if (sp_verbose > 10 && sp && sp->read_spifr)
        std::fprintf(stderr, "Proc %s: file %s, %d bytes/sample, %d channels, %ld samples\n",
                     read_proc, sp->read_spifr->status->external_filename,
                     sp->read_spifr->status->user_sample_n_bytes,
                     sp->read_spifr->status->user_channel_count, static_cast<long>(n));
    if (!buffer)
        return fail(read_proc, 100, "Null memory buffer"), 0;
    if (!sp)
        return fail(read_proc, 101, "Null SPFILE structure"), 0;
    if (sp->open_mode != SP_mode_read)
        return fail(read_proc, 104, "Read on a file not opened for read"), 0;
    SPIFR *r = sp->read_spifr;
    SP_WAVE *w = r->waveform;
    SP_STATUS *s = r->status;
    if (s->user_compress != SP_wc_none)
        return fail(read_proc, 110, "Unable to Read file in compressed mode"), 0;
    if (w->failed_checksum)
        return fail(read_proc, 1001, "Pre-Read Checksum Test Failed"), 0;
    if (!s->read_occured_flag) {
        // Set before the setup runs, so a failed setup is not tried again by the next read;
        // sp_rewind clears the flag and allows a new attempt.
        s->read_occured_flag = 1;
        w->read_setup_complete = 0;
        if (setup_read(sp) != 0)
            return 0;
        w->read_setup_complete = 1;
    } else if (!w->read_setup_complete) {
        // Without its buffers a read would use the file's layout, which can
        // be larger than the caller's.
        return fail(read_proc, 111, "Unable to read: the setup of the first read failed"), 0;
    }
    // Placed after the setup on purpose: sp_seek asks for zero samples to get the stream ready
    // without moving it.
    if (n <= 0) {
        set_return_util(read_proc, 0, "ok", 3);
        return 0;
    }
    int got = read_data_in(buffer, n, sp);
    // The record, not the count, shows whether read_data_in failed. Its message is copied first
    // because fail replaces it.
    if (sp_get_return_type() == 1 && sp_get_return_status() != 0) {
        std::string inner = get_return_status_message();
        fail(read_proc, sp_get_return_status(), fmtbuf("read_data_in failed, %s", inner.c_str()));
        return 0;
    }
    set_return_util(read_proc, 0, "ok", 3);
    return got;
}

// Decodes the whole waveform before the first sample is delivered and puts the result in sp_fob,
// so that later reads and seeks see plain sample data. Small waveforms go to memory, others to a
// temporary file. On failure sp_fob and sp_fp keep their values.
int decompress_waveform(SP_FILE *sp)
{
    SPIFR *r = sp->read_spifr;
    SP_WAVE *w = r->waveform;
    SP_STATUS *s = r->status;
    const int64_t user_size = int64_t{s->user_sample_count} * user_frame(s);
    const bool in_memory = user_size <= memory_decode_limit && !called_by_mirel;
    // Decoded data beyond the expected size plus one block is refused.
    const int64_t expected = int64_t{s->file_sample_count} * file_frame(s);
    // For 8000 mono samples of 2 bytes this is 16000 + 2048 = 18048 bytes.
    const int64_t limit = expected + block_samples * file_frame(s);

    FOB *in = nullptr, *out = nullptr;
    FILE *temp_fp = nullptr;
    if (in_memory) {
        in = fob_create(w->sp_fp);
        out = fob_create(nullptr);
        if (!in || !out) {
            fob_destroy2(in, out);
            return fail(decomp_proc, 200, "Unable to setup for decompression");
        }
        int len;
        // An empty waveform still asks for one byte, so that the output FOB has a real buffer.
        char *buf = alloc_buffer(std::max<int64_t>(expected, 1), &len);
        if (!buf || fob_bufinit(out, buf, len) != 0) {
            mtrf_free(buf);
            fob_destroy2(in, out);
            return fail(decomp_proc, 201, "Unable to malloc memory to decompress into");
        }
    } else {
        // A retry after a failed decode names a new copy; the old one is gone.
        mtrf_free(s->temp_filename);
        s->temp_filename = sptemp_dirfile();
        if (!s->temp_filename)
            return fail(decomp_proc, 400, "Unable to create usable temporary file");
        s->temp_file_unlinked = 0;
        temp_fp = std::fopen(s->temp_filename, "w+");
        if (!temp_fp) {
            std::remove(s->temp_filename);
            s->temp_file_unlinked = 1;
            return fail(decomp_proc, 401, fmtbuf("Unable to open temporary file %s", s->temp_filename));
        }
        // sp_rewind and sp_seek use this to count positions from byte 0, as the copy has no
        // header.
        s->is_temp_file = 1;
        in = fob_create(w->sp_fp);
        out = fob_create(temp_fp);
        if (!in || !out) {
            fob_destroy2(in, out);
            std::fclose(temp_fp);
            std::remove(s->temp_filename);
            s->temp_file_unlinked = 1;
            return fail(decomp_proc, 402, "Unable to setup for decompression");
        }
    }
    // Common way out once both FOBs exist. temp_fp is null for a decode into memory, so just the
    // FOBs are released then.
    auto failed = [&](int code, const char *message) {
        fob_destroy2(in, out);
        // The half-written copy goes now; the file's own stream stays open.
        if (temp_fp) {
            std::fclose(temp_fp);
            std::remove(s->temp_filename);
            s->temp_file_unlinked = 1;
        }
        return fail(decomp_proc, code, message);
    };

    switch (s->file_compress) {
    case SP_wc_shorten: {
        int rc;
        decode_message[0] = '\0';
        // The output limit and exitmessage outlive this call, so they are reset on the exception
        // path as well as on the normal one. A codec_exit thrown by the decoder becomes an
        // ordinary error code here.
        try {
            shorten_reset_flags();
            sphere::shorten_set_output_limit(limit);
            rc = shorten_uncompress(in, out, decode_message);
        } catch (const sphere::codec_exit &) {
            sphere::shorten_set_output_limit(-1);
            exitmessage = nullptr;
            return failed(207, "Shorten Decompression aborted");
        }
        // A codec used on its own afterwards ends the process as usual.
        exitmessage = nullptr;
        sphere::shorten_set_output_limit(-1);
        if (rc < 0)
            return failed(202, "Shorten Decompression Failed");
        break;
    }
    case SP_wc_wavpack: {
        // The previous limit is kept and put back on both paths, so other uses of the codec in
        // this process are not bound by this file's size.
        const int64_t old_limit = wavpack_get_max_output();
        try {
            wavpack_set_progname("wavpack");
            if (sp_verbose > 15)
                wavpack_dump_interface(stderr);
            wavpack_set_max_output(limit);
            wavpack_unpack(in, out);
        } catch (const sphere::codec_exit &) {
            wavpack_free_progname();
            wavpack_set_max_output(old_limit);
            return failed(206, "Wavpack Decompression aborted");
        }
        wavpack_free_progname();
        wavpack_set_max_output(old_limit);
        break;
    }
    case SP_wc_shortpack: {
        int rc;
        try {
            rc = shortpack_uncompress(in, out, s->file_header);
        } catch (const sphere::codec_exit &) {
            return failed(208, "Shortpack Decompression aborted");
        }
        if (rc < 0)
            return failed(203, "Shortpack Decompression Failed");
        break;
    }
    default:
        return failed(209, "Unable to decompress the requested format\n");
    }

    // Decoding left the output at its end; reading has to start with the first sample.
    fob_rewind(out);
    if (temp_fp) {
        // The file's stream is detached, not closed: it may be a stream the
        // caller handed over, and the release closes it exactly once.
        w->detached_fp = w->sp_fp;
        // Cleared so that sp_error looks at the FOB of the decoded copy and not at the compressed
        // stream.
        w->sp_fp = nullptr;
        ::unlink(s->temp_filename);
        // On POSIX systems an unlinked file stays readable through its open stream and its space
        // is given back on close, so the name can go now. The flag records that there is no name
        // left to remove.
        s->temp_file_unlinked = 1;
    }
    fob_destroy(in);
    w->sp_fob = out;
    set_return_util(decomp_proc, 0, "ok", 3);
    return 0;
}

namespace {

// Sums the rest of a FOB's data (at most limit bytes) as 16-bit values or
// bytes; the position is restored. 0, or -1 on a stream error.
int fob_checksum(FOB *fob, uint16_t *sum, bool shorts, int swap, int64_t limit,
                 uint16_t (*add)(uint16_t, uint16_t))
{
    if (!fob || !sum || !add)
        return -1;
    uint16_t total = 0;
    // Blocks are added through the given function, so the total can be built piece by piece. For
    // 16-bit sums an odd last byte is left out, as n / 2 rounds down.
    auto sum_block = [&](const char *p, int64_t bytes) {
        const size_t n = static_cast<size_t>(bytes);
        uint16_t b = shorts ? sphere::short_checksum(p, n / 2, swap != 0) : sphere::char_checksum(p, n);
        total = add(total, b);
    };
    // Memory data are summed directly from buf, which leaves the FOB's read position untouched.
    if (!fob->fp) {
        int64_t len = std::min<int64_t>(fob->length, limit);
        if (fob->buf && len > 0)
            sum_block(fob->buf, len);
        *sum = total;
        return 0;
    }
    FILE *fp = fob->fp;
    long start = std::ftell(fp);
    // A stream that cannot report its position, such as a pipe, fails here before any sample has
    // been consumed.
    if (start < 0)
        return -1;
    char buf[2048];
    int64_t left = limit;
    int result = 0;
    while (left > 0) {
        // Full blocks have an even size, and fread returns less than asked just at the end or on
        // an error, so no 16-bit value is split between two full blocks.
        size_t want = static_cast<size_t>(std::min<int64_t>(left, shorts ? 2048 : 1024));
        size_t got = std::fread(buf, 1, want, fp);
        if (got > 0) {
            sum_block(buf, static_cast<int64_t>(got));
            left -= static_cast<int64_t>(got);
        }
        if (got < want) {
            if (std::ferror(fp))
                result = -1;
            break;
        }
    }
    // Reading to the end sets the stream's end flag. It is cleared and the old position restored,
    // or the reads that follow would find no data.
    std::clearerr(fp);
    if (std::fseek(fp, start, SEEK_SET) != 0)
        result = -1;
    *sum = total;
    return result;
}

} // namespace

int fob_short_checksum(FOB *fob, uint16_t *sum, int swap, uint16_t (*add)(uint16_t, uint16_t))
{
    return fob_checksum(fob, sum, true, swap, INT64_MAX, add);
}

int fob_char_checksum(FOB *fob, uint16_t *sum, uint16_t (*add)(uint16_t, uint16_t))
{
    return fob_checksum(fob, sum, false, 0, INT64_MAX, add);
}

// Compares the whole waveform with the header's checksum before any sample is handed out. A
// mismatch also sets failed_checksum, which sp_mc_read_data tests ahead of each read.
int pre_verify_checksum(SP_FILE *sp)
{
    SPIFR *r = sp->read_spifr;
    SP_STATUS *s = r->status;
    FOB *fob = r->waveform->sp_fob;
    // The header's count bounds the data; bytes after it are not summed.
    const int64_t limit = s->file_sample_count == unknown_count
                              ? INT64_MAX
                              : int64_t{s->file_sample_count} * file_frame(s);
    uint16_t sum = 0;
    if (s->file_encoding == SP_se_pcm2) {
        // The swap follows the file's own order, unlike in read_data_in: fob_checksum takes the
        // bytes from the stream or buffer directly, without the FOB's byte swap.
        if (fob_checksum(fob, &sum, true, s->file_sbf != s->natural_sbf, limit, sp_add_checksum) < 0)
            return fail(verify_proc, 501, "Unable to Pre-Verify Checksum");
        if (sum != s->file_checksum) {
            r->waveform->failed_checksum = 1;
            return fail(verify_proc, 1001, "Pre-Read Short Checksum Test Failed");
        }
    } else {
        if (fob_checksum(fob, &sum, false, 0, limit, sp_add_checksum) < 0)
            return fail(verify_proc, 502, "Unable to Pre-Verify Checksum");
        if (sum != s->file_checksum) {
            r->waveform->failed_checksum = 1;
            return fail(verify_proc, 1001, "Pre-Read Char Checksum Test Failed");
        }
    }
    set_return_util(verify_proc, 0, "ok", 3);
    return 0;
}

// Allocates room for nsamp samples in the caller's format, or for the whole waveform with -1 on a
// file being read. 100 samples of two 2-byte channels take one block of 400 bytes in raw format,
// or two pointers and two blocks of 200 in array format.
void *sp_data_alloc(SP_FILE *sp, int nsamp)
{
    if (nsamp == 0)
        return fail(alloc_proc, 100, "Illegal value 0 for 'nsamp' arguement"), nullptr;
    if (nsamp < -1)
        return fail(alloc_proc, 101, fmtbuf("Illegal value '%d' for 'nsamp' arguement", nsamp)),
               nullptr;
    if (!sp)
        return fail(alloc_proc, 102, "Null SP_FILE pointer"), nullptr;
    const bool reading = sp->open_mode == SP_mode_read;
    if (nsamp == -1 && !reading)
        return fail(alloc_proc, 103, "Illegal number samples, -1, for a file opened for write"),
               nullptr;
    const SP_STATUS *s = (reading ? sp->read_spifr : sp->write_spifr)->status;
    const int64_t count = nsamp == -1 ? s->user_sample_count : nsamp;
    const int64_t value_bytes = count * s->user_sample_n_bytes;
    if (s->user_data_fmt == SP_df_raw) {
        const int64_t bytes = value_bytes * s->user_channel_count;
        // An empty file's whole count is 0: the memory layer gives a byte.
        void *p = bytes >= 0 && bytes <= INT64_MAX / 2 ? mtrf_malloc(bytes) : nullptr;
        if (!p)
            return fail(alloc_proc, 200, fmtbuf("Unable to alloc linear array %ld bytes long",
                                                static_cast<long>(bytes))),
                   nullptr;
        return p;
    }
    if (s->user_data_fmt == SP_df_array) {
        const int ch = s->user_channel_count;
        char **arrays = ch > 0 ? static_cast<char **>(mtrf_malloc(int64_t{ch} * sizeof(char *)))
                               : nullptr;
        if (!arrays)
            return fail(alloc_proc, 300, fmtbuf("Unable to alloc %d-channel pointer array", ch)),
                   nullptr;
        for (int c = 0; c < ch; c++) {
            arrays[c] = value_bytes >= 0 ? static_cast<char *>(mtrf_malloc(value_bytes)) : nullptr;
            if (!arrays[c]) {
                // Arrays 0 to c - 1 exist at this point; they are released together with the
                // pointer array, so a failure leaves nothing behind.
                for (int k = 0; k < c; k++)
                    mtrf_free(arrays[k]);
                mtrf_free(arrays);
                return fail(alloc_proc, 301, fmtbuf("Unable to channel array of %ld bytes",
                                                    static_cast<long>(value_bytes))),
                       nullptr;
            }
        }
        return arrays;
    }
    return fail(alloc_proc, 400, fmtbuf("Unknown data format '%d'", s->user_data_fmt)), nullptr;
}

// Buffers must have the layout sp_data_alloc gave them. It is worked out again from the current
// format and channel count, so neither may change between the two calls.
int sp_data_free(SP_FILE *sp, void *buffer)
{
    if (!buffer)
        return fail(free_proc, 100, fmtbuf("Illegal value '%d' for second arguement", 0)), 0;
    if (!sp)
        return fail(free_proc, 101, "Null SP_FILE pointer"), 0;
    const SP_STATUS *s = (sp->open_mode == SP_mode_read ? sp->read_spifr : sp->write_spifr)->status;
    if (s->user_data_fmt == SP_df_array) {
        char **arrays = static_cast<char **>(buffer);
        // The channel arrays go first, since their addresses are stored in the block freed last.
        for (int c = 0; c < s->user_channel_count; c++)
            mtrf_free(arrays[c]);
    }
    mtrf_free(buffer);
    set_return_util(free_proc, 0, "ok", 3);
    return 0;
}
