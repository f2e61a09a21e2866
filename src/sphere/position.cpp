// Positioning of the read side and the state queries.
#include "sphere/file_internal.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char *rewind_proc = "sp_rewind V2.6";
constexpr const char *seek_proc = "sp_seek V2.6";
constexpr const char *tell_proc = "sp_tell V2.6";
constexpr const char *eof_proc = "sp_eof V2.6";
constexpr const char *error_proc = "sp_error V2.6";

// Number of samples read and thrown away per step when sp_seek moves forward on a pipe.
constexpr int pipe_chunk = 2048;

using sphere::fail;

// The code goes into the return record, while the value handed back is 1 for each failure. A
// caller of sp_seek has to ask sp_get_return_status for the reason.
int seek_fail(int code, const std::string &message)
{
    set_return_util(seek_proc, code, message.c_str(), 1);
    return 1;
}

} // namespace

// Puts a disk file back to the state before its first read. waveform_setup is left alone, so the
// next read allocates its buffers again in setup_read but does not decode the waveform a second
// time.
int sp_rewind(SP_FILE *sp)
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s: Entering\n", rewind_proc);
    if (!sp)
        return fail(rewind_proc, 101, "Null SPFILE structure");
    if (sp->open_mode != SP_mode_read)
        return fail(rewind_proc, 102, "Unable rewind file not opened for reading");
    SPIFR *r = sp->read_spifr;
    SP_WAVE *w = r->waveform;
    SP_STATUS *s = r->status;
    if (!s->is_disk_file)
        return fail(rewind_proc, 103, "Unable rewind file if opened as a pipe");
    if (s->read_occured_flag) {
        if (w->sp_fob) {
            fob_rewind(w->sp_fob);
            // A waveform decoded into memory has no stream behind its FOB, so fob_rewind is enough
            // there.
            if (w->sp_fob->fp) {
                long offset = 0;
                // The temporary copy holds decoded samples from byte 0; the original file has
                // header_data_size bytes in front of them.
                if (s->is_temp_file) {
                    if (sp_verbose > 10)
                        std::fprintf(stderr, "Proc %s: Rewinding temp file to beginning\n", rewind_proc);
                } else {
                    if (sp_verbose > 10)
                        std::fprintf(stderr, "Proc %s: Skipping header in file\n", rewind_proc);
                    offset = w->header_data_size;
                }
                // A failed seek returns before the reset below, so the counters and buffers stay
                // as they were.
                if (fob_fseek(w->sp_fob, offset, 0) != 0)
                    return fail(rewind_proc, 104, "Rewind failed");
            }
        }
        // With this flag cleared the next sp_mc_read_data runs setup_read again. The sum and the
        // count must restart together, because read_data_in compares the checksum once
        // samples_read reaches the header's count.
        s->read_occured_flag = 0;
        w->read_setup_complete = 0;
        free_SPIFR_waveform_buffers(r);
        w->checksum = 0;
        w->samples_read = 0;
        w->read_premature_eof = 0;
        w->failed_checksum = 0;
    }
    set_return_util(rewind_proc, 0, "ok", 3);
    return 0;
}

int sp_seek(SP_FILE *sp, int32_t offset, int origin)
{
    if (!sp)
        return seek_fail(101, "Null SPFILE structure");
    if (sp->open_mode != SP_mode_read)
        return seek_fail(102, "file not opened for read");
    SPIFR *r = sp->read_spifr;
    SP_WAVE *w = r->waveform;
    SP_STATUS *s = r->status;
    // A read of zero samples runs the first-read setup, which may decode the file, without
    // consuming data. The dummy buffer is needed because a null one is refused before the setup.
    if (!s->read_occured_flag) {
        char dummy[1];
        sp_mc_read_data(dummy, 0, sp);
        if (sp_get_return_status() != 0) {
            std::string inner = get_return_status_message();
            return seek_fail(1000, fmtbuf("Initial read failed, returning: %s", inner.c_str()));
        }
    }
    // An earlier read may have set read_occured_flag and then failed in its setup, in which case
    // the branch above is skipped.
    if (!w->read_setup_complete || !w->sp_fob)
        return seek_fail(1000, "Initial read failed, returning: the setup did not complete");
    // Computed in 64 bits, so that position plus offset cannot overflow before the clamp. With
    // 1000 samples and samples_read at 200, origin 1 and offset -300 give -100, which becomes 0;
    // origin 2 and offset -100 give 900.
    int64_t target;
    switch (origin) {
    case 0:
        if (offset < 0)
            return seek_fail(111, "Illegal negative offset for origin '0'");
        target = offset;
        break;
    case 1: target = int64_t{w->samples_read} + offset; break;
    case 2:
        if (offset > 0)
            return seek_fail(112, "Illegal positive offset for origin '2'");
        target = int64_t{s->file_sample_count} + offset;
        break;
    default: return seek_fail(113, fmtbuf("Undefined origin value '%d'", origin));
    }
    target = std::clamp<int64_t>(target, 0, s->file_sample_count);

    const int64_t frame = int64_t{s->file_channel_count} * s->file_sample_n_bytes;
    if (s->is_disk_file) {
        FOB *fob = w->sp_fob;
        // Samples become bytes: two channels of 2 bytes make a frame of 4, so target 900 lies at
        // 3600, plus the header when the original file is read.
        int64_t pos = target * frame;
        if (fob->fp && !s->is_temp_file)
            pos += w->header_data_size;
        // With a frame of 4 and 3000 decoded bytes, target 900 falls back to 750.
        if (!fob->fp && pos > fob->length) {
            // Decoded data shorter than the header says: stop at their end.
            target = fob->length / frame;
            pos = target * frame;
        }
        if (fob_fseek(fob, static_cast<long>(pos), 0) != 0)
            return seek_fail(103, "physical seek failed");
        // read_data_in works out the samples left from this count, so it has to follow the
        // physical position.
        w->samples_read = static_cast<int>(target);
        // Back at the start, a fresh sum can cover the whole file. From elsewhere it would miss
        // the skipped samples, so the comparison is switched off.
        if (target == 0) {
            w->checksum = 0;
            w->failed_checksum = 0;
        } else {
            s->ignore_checksum = 1;
        }
    } else {
        // A pipe cannot go back; forward movement is done by reading, which keeps the checksum
        // running.
        if (target < w->samples_read)
            return seek_fail(110, "pipe'd-file beyond current position");
        void *buf = target > w->samples_read ? sp_data_alloc(sp, pipe_chunk) : nullptr;
        if (target > w->samples_read && !buf)
            return seek_fail(111, "buffer alloc failed");
        while (w->samples_read < target) {
            // Array layout: the pointer array is reused as is.
            int want = static_cast<int>(std::min<int64_t>(pipe_chunk, target - w->samples_read));
            if (sp_mc_read_data(buf, want, sp) <= 0) {
                // Freed before seek_fail, since sp_data_free writes its own "ok" into the return
                // record.
                sp_data_free(sp, buf);
                return seek_fail(112, "pre-mature EOF");
            }
        }
        if (buf)
            sp_data_free(sp, buf);
    }
    set_return_util(seek_proc, 0, "ok", 3);
    return 0;
}

int sp_tell(SP_FILE *sp)
{
    if (!sp)
        return fail(tell_proc, 101, "Null SPFILE structure"), -1;
    if (sp->open_mode == SP_mode_read) {
        set_return_util(tell_proc, 0, "ok", 3);
        return sp->read_spifr->waveform->samples_read;
    }
    if (sp->open_mode == SP_mode_write) {
        set_return_util(tell_proc, 0, "ok", 3);
        return sp->write_spifr->waveform->samples_written;
    }
    return fail(tell_proc, 101, "file not opened for read or write"), -1;
}

// Returns 100 at the end of the data and 0 otherwise. Failures give 0 too, so the return record
// has to tell them apart.
int sp_eof(SP_FILE *sp)
{
    if (!sp)
        return fail(eof_proc, 100, "Null SPFILE pointer"), 0;
    if (sp->open_mode == SP_mode_write)
        return fail(eof_proc, 101, fmtbuf("File '%s' not opened for read",
                                          sp->write_spifr->status->external_filename)),
               0;
    SPIFR *r = sp->read_spifr;
    const char *name = r->status->external_filename ? r->status->external_filename : "";
    bool at_end;
    // The FOB is asked first because after a decode into memory sp_fp is still set, but belongs to
    // the compressed input.
    if (r->waveform->sp_fob)
        at_end = fob_feof(r->waveform->sp_fob) > 0;
    else if (r->waveform->sp_fp)
        at_end = std::feof(r->waveform->sp_fp) != 0;
    else
        return fail(eof_proc, 102, fmtbuf("Empty File pointer for file '%s'", name)), 0;
    if (at_end) {
        set_return_util(eof_proc, 0, fmtbuf("File '%s' is at EOF", name), 3);
        return 100;
    }
    set_return_util(eof_proc, 0, fmtbuf("File '%s' is NOT at EOF", name), 3);
    return 0;
}

int sp_error(SP_FILE *sp)
{
    if (!sp)
        return fail(error_proc, 200, "Null SPFILE pointer");
    // Finding an error counts as success of the query itself: the record gets status 0 and the
    // code is the return value.
    auto found = [](int code, const std::string &message) {
        set_return_util(error_proc, 0, message.c_str(), 3);
        return code;
    };
    auto check = [&](SPIFR *side, bool reading) -> int {
        const char *name = side->status->external_filename ? side->status->external_filename : "";
        if (side->waveform->failed_checksum)
            return found(100, fmtbuf("File '%s' had a checksum error", name));
        if (reading && side->waveform->read_premature_eof)
            return found(101, fmtbuf("Premature EOF on file '%s'", name));
        if (side->waveform->sp_fp) {
            if (std::ferror(side->waveform->sp_fp))
                return found(102, fmtbuf("File '%s' has an error", name));
        } else if (!side->waveform->sp_fob) {
            return fail(error_proc, 103, fmtbuf("Empty File pointer for file '%s'", name));
        } else if (fob_ferror(side->waveform->sp_fob)) {
            return found(104, fmtbuf("File '%s' has an error", name));
        }
        return 0;
    };
    // Update mode passes both tests, read side first; the first finding ends the query.
    if (sp->open_mode == SP_mode_read || sp->open_mode == SP_mode_update)
        if (int code = check(sp->read_spifr, true))
            return code;
    if (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update)
        if (int code = check(sp->write_spifr, false))
            return code;
    set_return_util(error_proc, 0, "There was no file error", 3);
    return 0;
}
