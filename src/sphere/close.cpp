// Closing an SP_FILE: a read handle is released; a write handle gets its
// real count and checksum into the header, its buffered samples compressed
// and, in mode "wv", a read-back check; an update handle brings its changes
// into the file by rewriting the header in place or by replacing the file
// with the updated copy.
#include "sphere/file_internal.h"

#include "sphere/codecs/shorten.h"
#include "sphere/codecs/wavpack.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *close_proc = "sp_close V2.6";
constexpr int copy_samples = 4096;
constexpr int32_t unknown_count = 999999999;

// The codecs keep exitmessage pointing at the buffer of their last run, so
// it lives as long as the process.
char codec_message[sphere::exit_message_capacity];

int fail(int code, const std::string &message)
{
    set_return_util(close_proc, code, message.c_str(), 1);
    return code;
}

std::string side_name(const SPIFR *side)
{
    return side && side->status && side->status->external_filename ? side->status->external_filename
                                                                    : "";
}

// The stream the side's header goes to: the file itself, whether the side
// still holds it or handed it to its FOB.
FILE *header_stream(const SP_WAVE *w)
{
    if (w->sp_fp)
        return w->sp_fp;
    return w->sp_fob ? w->sp_fob->fp : nullptr;
}

// The header as it goes to disk, padded to at least min_size bytes so that
// data laid out after a larger header stay where they are.
bool render_header(SP_HEADER *h, int min_size, std::string *out)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (!mem)
        return false;
    int size = -1, end = -1;
    int rc = sp_write_header(mem, h, &size, &end);
    if (std::fclose(mem) != 0)
        rc = -1;
    if (rc == 0 && buf)
        out->assign(buf, len);
    std::free(buf);
    if (rc != 0 || size < 16 || out->size() != static_cast<size_t>(size))
        return false;
    if (size < min_size) {
        char label[32];
        std::snprintf(label, sizeof label, "%7s\n%7d\n", "NIST_1A", min_size);
        out->replace(0, 16, label, 16);
        out->append(static_cast<size_t>(min_size - size), ' ');
    }
    return true;
}

bool write_at_start(FILE *fp, const std::string &bytes)
{
    return std::fseek(fp, 0, SEEK_SET) == 0 &&
           std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size() && std::fflush(fp) == 0;
}

// Sets an INTEGER field of the write side as the close's own bookkeeping,
// not as a change after the data.
int set_final_field(SP_FILE *sp, const char *name, int32_t value)
{
    SP_STATUS *s = sp->write_spifr->status;
    const int saved = s->write_occured_flag;
    s->write_occured_flag = 0;
    const int rc = sp_h_set_field(sp, name, T_INTEGER, &value);
    s->write_occured_flag = saved;
    return rc;
}

// The shorten file type for the file's coding. Codings with no shorten
// type of their own (A-law, bit-reversed mu-law, raw bytes) travel as
// unsigned bytes, which shorten keeps losslessly.
const char *shorten_type(const SP_STATUS *s)
{
    switch (s->file_encoding) {
    case SP_se_ulaw: return "au";
    case SP_se_pcm1: return "s8";
    case SP_se_pcm2: return s->file_sbf == SP_sbf_01 ? "s16lh" : "s16hl";
    default: return "u8";
    }
}

// Compresses the buffered samples of the write side into its file, after
// the header. 0 or the code recorded.
int compress_buffered(SPIFR *side)
{
    SP_WAVE *w = side->waveform;
    SP_STATUS *s = side->status;
    fob_rewind(w->sp_fob);
    FOB *out = fob_create(w->sp_fp);
    if (!out)
        return fail(207, "Unable to setup for compression");
    w->sp_fp = nullptr; // the output FOB has it until the end of the run
    auto give_back = [&] {
        w->sp_fp = out->fp;
        fob_destroy(out);
    };
    switch (s->file_compress) {
    case SP_wc_shorten: {
        int rc;
        codec_message[0] = '\0';
        shorten_reset_flags();
        if (shorten_set_channel_count(s->file_channel_count) != 0 ||
            shorten_set_ftype(shorten_type(s)) != 0) {
            shorten_reset_flags();
            give_back();
            return fail(208, fmtbuf("Shorten Compression Failed - %s", "too many arguments"));
        }
        if (sp_verbose > 15)
            shorten_dump_flags(stderr);
        try {
            rc = shorten_compress(w->sp_fob, out, codec_message);
        } catch (const sphere::codec_exit &) {
            shorten_reset_flags();
            give_back();
            return fail(213, "Shorten Compression Aborted");
        }
        if (rc < 0) {
            give_back();
            return fail(208, fmtbuf("Shorten Compression Failed - %s", codec_message));
        }
        break;
    }
    case SP_wc_wavpack:
        try {
            wavpack_set_progname("wavpack");
            wavpack_set_monoflg(s->file_channel_count == 1 ? 1 : 0);
            wavpack_set_byteflg(s->file_sbf == SP_sbf_1 ? 1 : 0);
            if (sp_verbose > 15)
                wavpack_dump_interface(stderr);
            wavpack_pack(w->sp_fob, out);
        } catch (const sphere::codec_exit &) {
            wavpack_free_progname();
            give_back();
            return fail(212, "Wavpack Compression Aborted");
        }
        wavpack_free_progname();
        break;
    case SP_wc_shortpack: give_back(); return fail(211, "Unable to Compress using shortpack\n");
    default: give_back(); return fail(210, "Unable to Compress the requested format\n");
    }
    const bool flushed = fob_fflush(out) == 0;
    give_back();
    if (!flushed || std::ferror(w->sp_fp))
        return fail(207, "Unable to setup for compression");
    // A final header shorter than the first one leaves its tail behind.
    if (s->is_disk_file && !sphere::truncate_at_position(w->sp_fp))
        return fail(204, "Unable to update header in file");
    return 0;
}

// Finishes the write side: count, checksum, header, compression. The
// SP_FILE stays allocated. 0 or the code recorded.
int close_write_side(SP_FILE *sp)
{
    SPIFR *side = sp->write_spifr;
    SP_WAVE *w = side->waveform;
    SP_STATUS *s = side->status;
    // A file without any sample still gets its header and an empty stream.
    if (!s->write_occured_flag && spw_file_init(sp, close_proc) != 0) {
        std::string inner = get_subordinated_message();
        return fail(206, fmtbuf("Unable to set up the file, %s", inner.c_str()));
    }
    const bool buffered = s->is_temp_file || (w->sp_fob && !w->sp_fob->fp);
    bool changed = false;
    if (s->is_disk_file) {
        // Samples the stream still holds must reach the file, or the close
        // would report a file that lost its tail as finished.
        if (fob_fflush(w->sp_fob) != 0)
            return fail(209, "Unable to flush the waveform data to the file");
        int32_t count;
        if (h_get_field(s->file_header, "sample_count", T_INTEGER, &count) != 0 ||
            count != w->samples_written) {
            if (set_final_field(sp, "sample_count", w->samples_written) >= 100)
                return fail(200, "Unable to update sample_count");
            changed = true;
        }
        int32_t sum;
        if (h_get_field(s->file_header, "sample_checksum", T_INTEGER, &sum) != 0)
            return fail(201, "Unable to get sample_checksum from file header");
        if (sum == s->file_checksum) {
            if (w->checksum != s->file_checksum) {
                w->failed_checksum = 1;
                return fail(203, "Write verification of checksum failed");
            }
        } else {
            if (set_final_field(sp, "sample_checksum", w->checksum) > 99)
                return fail(202, "Unable to update checksum");
            changed = true;
        }
    }
    if (changed) {
        FILE *fp = header_stream(w);
        if (!fp)
            return fail(300, "Internal Error");
        std::string bytes;
        if (!render_header(s->file_header, buffered ? 0 : w->header_data_size, &bytes))
            return fail(204, "Unable to update header in file");
        if (!buffered && static_cast<int64_t>(bytes.size()) > w->header_data_size)
            return fail(205, "Header size has changed on update");
        if (!write_at_start(fp, bytes))
            return fail(204, "Unable to update header in file");
        if (buffered)
            w->header_data_size = static_cast<int>(bytes.size());
    }
    if (buffered) {
        if (int code = compress_buffered(side))
            return code;
    }
    return 0;
}

// Replaces the file being updated by its copy once the write side closed
// well; otherwise the copy goes and the original stays.
int replace_with_copy(int code, const std::string &copy, const std::string &target)
{
    if (code != 0) {
        std::remove(copy.c_str());
        set_return_util(close_proc, code, "", 4);
        return code;
    }
    // The copy takes the place of the file: it keeps the file's permissions
    // and, where this process may set them, its owner and group.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        if (::chown(copy.c_str(), st.st_uid, st.st_gid) != 0) {
            // Not permitted for others' files; the permissions still follow.
        }
        ::chmod(copy.c_str(), st.st_mode & 07777);
    }
    if (std::rename(copy.c_str(), target.c_str()) != 0) {
        std::remove(copy.c_str());
        return fail(3014, fmtbuf("Unable to replace '%s' by its updated copy", target.c_str()));
    }
    set_return_util(close_proc, 0, "ok", 3);
    return 0;
}

// Reads the whole read side through the write side of an update handle.
// 0 or the code recorded.
int copy_samples_through(SP_FILE *sp)
{
    SP_STATUS *r = sp->read_spifr->status;
    SP_STATUS *ws = sp->write_spifr->status;
    // The copy hands over the samples exactly as the read side delivers them.
    ws->user_encoding = r->user_encoding;
    ws->user_sample_n_bytes = r->user_sample_n_bytes;
    ws->user_sbf = r->user_sbf;
    ws->user_data_fmt = SP_df_raw;
    const int64_t bytes = int64_t{copy_samples} * r->user_channel_count * r->user_sample_n_bytes;
    char *buffer = bytes > 0 ? static_cast<char *>(mtrf_malloc(bytes)) : nullptr;
    if (!buffer)
        return fail(3010, "Unable to malloc transfer buffer space");
    int code = 0;
    for (;;) {
        sp->open_mode = SP_mode_read;
        const int got = sp_mc_read_data(buffer, copy_samples, sp);
        sp->open_mode = SP_mode_update;
        if (got > 0) {
            if (sp_mc_write_data(buffer, got, sp) != got) {
                code = fail(3012, "Copy of waveform data failed");
                break;
            }
            continue;
        }
        sp->open_mode = SP_mode_read;
        // A read side stops at its sample count even when bytes follow.
        const bool at_end = sp_eof(sp) == 100 ||
                            (r->user_sample_count != unknown_count &&
                             sp->read_spifr->waveform->samples_read >= r->user_sample_count);
        const int error = sp_error(sp);
        sp->open_mode = SP_mode_update;
        if (error > 99) {
            sp_print_return_status(stderr);
            code = fail(3011, "Error copying waveform data");
        } else if (!at_end) {
            code = fail(3013, "Error: Zero samples read while not at EOF");
        }
        break;
    }
    mtrf_free(buffer);
    return code;
}

int close_update(SP_FILE *sp, const std::string &target, const std::string &copy)
{
    SPIFR *ws = sp->write_spifr;
    SPIFR *rs = sp->read_spifr;
    if (ws->status->write_occured_flag) {
        const int code = close_write_side(sp);
        free_sphere_t(sp);
        return replace_with_copy(code, copy, target);
    }
    auto drop = [&](int code, const std::string &message) {
        free_sphere_t(sp);
        std::remove(copy.c_str());
        return fail(code, message);
    };
    FILE *fp = header_stream(ws->waveform);
    if (!fp)
        return drop(3000, "Internal Error");
    std::string bytes;
    if (!render_header(ws->status->file_header, 0, &bytes) || !write_at_start(fp, bytes) ||
        std::fseek(fp, 0, SEEK_SET) != 0)
        return drop(3001, "Unable to update header in file");
    const SP_STATUS *w = ws->status;
    const SP_STATUS *r = rs->status;
    const bool copy_needed = static_cast<int64_t>(bytes.size()) != rs->waveform->header_data_size ||
                             w->file_encoding != r->file_encoding ||
                             w->file_compress != r->file_compress || w->file_sbf != r->file_sbf ||
                             w->channels != nullptr;
    if (copy_needed) {
        if (int code = copy_samples_through(sp)) {
            const std::string message = get_return_status_message();
            return drop(code, message);
        }
        const int code = close_write_side(sp);
        free_sphere_t(sp);
        return replace_with_copy(code, copy, target);
    }
    FILE *original = header_stream(rs->waveform);
    if (!original)
        return drop(3002, "Internal Error");
    if (!write_at_start(original, bytes))
        return drop(3003, "Unable to update header in file");
    free_sphere_t(sp);
    std::remove(copy.c_str());
    set_return_util(close_proc, 0, "ok", 3);
    return 0;
}

} // namespace

int sp_close(SP_FILE *sp)
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s:\n", close_proc);
    if (!sp)
        return fail(100, "Null SPFILE pointer");
    const std::string write_name = side_name(sp->write_spifr);
    const std::string read_name = side_name(sp->read_spifr);
    switch (sp->open_mode) {
    case SP_mode_write: {
        const int code = close_write_side(sp);
        const SP_STATUS *s = sp->write_spifr->status;
        const bool verify = s->extra_checksum_verify != 0;
        const bool to_stdout = !s->is_disk_file;
        free_sphere_t(sp);
        if (code != 0)
            return code;
        if (verify) {
            if (to_stdout) {
                set_return_util(close_proc, 1, "Unable to verify checksum, file went to STDOUT", 2);
                return 1;
            }
            if (verify_file_checksum(write_name.c_str()) != 0) {
                sp_print_return_status(stderr);
                return fail(1000, "Read Verification of written file failed");
            }
        }
        break;
    }
    case SP_mode_update: return close_update(sp, read_name, write_name);
    default: free_sphere_t(sp); break;
    }
    set_return_util(close_proc, 0, "ok", 3);
    return 0;
}
