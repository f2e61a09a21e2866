// Whole-file operations on the public routines: the checksum of an open
// file, the read-back verification of a written one, conversion to a new
// file in another data mode, and change of a file in place.
#include "sphere/file_internal.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char *checksum_proc = "sp_compute_checksum";
constexpr const char *verify_proc = "verify_file_checksum V2.6";
// The size of the sample buffers and also the count asked for in each read. The two must stay
// equal, or a read could run past the buffer.
constexpr int block_samples = 4096;
// convert_file does not compare the number of samples copied with a header count of this value.
constexpr int32_t unknown_count = 999999999;

using sphere::fail;

// The failing call's message, for a message of the caller that quotes it.
std::string inner_message()
{
    // Must be evaluated before fail() records the caller's own status; as an argument of that
    // call, it is.
    return get_return_status_message();
}

const char *shown_name(const char *path, const char *dash_name)
{
    return std::strcmp(path, "-") == 0 ? dash_name : path;
}

// Whether two names lead to the same existing file.
bool same_file(const char *a, const char *b)
{
    // A lone dash stands for a standard stream here, while stat() would look for a file of that
    // name.
    if (std::strcmp(a, "-") == 0 || std::strcmp(b, "-") == 0)
        return false;
    // Device and inode together identify a file, so links and different spellings of one path are
    // found. An output that does not exist yet makes stat() fail, which correctly counts as a
    // different file.
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Returns 0 when the field can't be read, so callers must look at ok and not at the value.
int32_t sample_n_bytes(SP_FILE *sp, bool *ok)
{
    int32_t v = 0;
    *ok = sp_h_get_field(sp, "sample_n_bytes", T_INTEGER, &v) == 0;
    return v;
}

} // namespace

// Rereads the whole file from sample 0, throws the samples away and takes the sum that the reading
// leaves in the waveform state. The caller's position is restored at the end, so a successful call
// does not move the file.
int sp_compute_checksum(SP_FILE *sp, short *checksum)
{
    if (!sp)
        return fail(checksum_proc, 101, "Null SPFILE structure");
    // The mode is tested before read_spifr is first followed.
    if (sp->open_mode != SP_mode_read)
        return fail(checksum_proc, 102, "File must be opened for read");
    if (!sp->read_spifr->status->is_disk_file)
        return fail(checksum_proc, 103, "File must be a disk file");
    if (sp_error(sp) != 0)
        return fail(checksum_proc, 104, "Sphere file already has an error");
    // Taken before the rewind, since the reads below move the position.
    const int position = sp_tell(sp);
    if (position < 0)
        return fail(checksum_proc, 110, fmtbuf("sp_tell() failed, returning: %s", inner_message().c_str()));
    if (sp_seek(sp, 0, 0) != 0)
        return fail(checksum_proc, 111,
                    fmtbuf("sp_seek() to sample 0 failed, returning: %s", inner_message().c_str()));
    void *buffer = sp_data_alloc(sp, block_samples);
    if (!buffer)
        return fail(checksum_proc, 112,
                    fmtbuf("can not alloc waveform buffer, returning: %s", inner_message().c_str()));
    // The body is empty because only the reading matters. Zero and negative results both end the
    // loop, so sp_error() is asked afterwards to tell the end of the data from a failure.
    while (sp_mc_read_data(buffer, block_samples, sp) > 0) {
    }
    sp_data_free(sp, buffer);
    if (sp_error(sp) != 0)
        return fail(checksum_proc, 120,
                    fmtbuf("sp_error() indicates an error, returning: %s", inner_message().c_str()));
    // Copied before the seek back, so that it is the value as the last read left it.
    const uint16_t sum = sp->read_spifr->waveform->checksum;
    if (sp_seek(sp, position, 0) != 0)
        return fail(checksum_proc, 130,
                    fmtbuf("sp_seek() to return the file to it's initialstate failed, returning: %s",
                           inner_message().c_str()));
    // A null pointer is accepted and just drops the result. Sums above 32767 come out negative in
    // the short: 40000 becomes -25536.
    if (checksum)
        *checksum = static_cast<short>(sum);
    set_return_util(checksum_proc, 0, "ok", 3);
    return 0;
}

// No sums are compared here. The file is opened in the "rv" mode, and the verdict is whether
// reading a single sample then succeeds.
int verify_file_checksum(const char *path)
{
    if (!path)
        return fail(verify_proc, 100, "Null filename");
    SP_FILE *sp = sp_open(path, "rv");
    if (!sp)
        return fail(verify_proc, 101, fmtbuf("Unable to open SPHERE file '%s'", path));
    const SP_STATUS *s = sp->read_spifr->status;
    if (s->user_sample_count < 1) {
        // Closed before fail(), so that the status recorded last is this function's own.
        sp_close(sp);
        return fail(verify_proc, 300, "No data in file to check");
    }
    void *buffer = sp_data_alloc(sp, 1);
    // A buffer that can't be allocated counts as zero samples read and so ends in the same failure
    // as a bad read.
    const int got = buffer ? sp_mc_read_data(buffer, 1, sp) : 0;
    if (buffer)
        sp_data_free(sp, buffer);
    sp_close(sp);
    if (got != 1)
        return fail(verify_proc, 200, "Verification of checksum failed");
    set_return_util(verify_proc, 0, "Checksum verification passed", 3);
    return 0;
}

// Returns 0 on success and 100 on any failure, with the reason on stderr. The source is read block
// by block in the form its header describes, and the requested mode is set on the output.
int convert_file(const char *in, const char *out, const char *mode, const char *program)
{
    const char *prog = program ? program : "";
    if (!in || !out || !mode) {
        std::fprintf(stderr, "%s: Unable to open file '%s' to update\n", prog, in ? in : "(null)");
        return 100;
    }
    // Writing the output would destroy the input before it is read.
    if (std::strcmp(in, out) == 0 && std::strcmp(in, "-") != 0) {
        std::fprintf(stderr, "%s: Unable to convert file '%s' onto itself\n", prog, in);
        return 100;
    }
    // Catches links and other spellings that the name comparison above misses; that comparison
    // still works when stat() fails.
    if (same_file(in, out)) {
        std::fprintf(stderr, "%s: Unable to convert file '%s' onto itself\n", prog, in);
        return 100;
    }
    // The input is opened first, so a bad input name leaves an existing output file untouched.
    SP_FILE *src = sp_open(in, "r");
    if (!src) {
        std::fprintf(stderr, "%s: Unable to open file '%s' to update\n", prog, shown_name(in, "stdin"));
        sp_print_return_status(stderr);
        return 100;
    }
    SP_FILE *dst = sp_open(out, "w");
    if (!dst) {
        std::fprintf(stderr, "%s: Unable to open file '%s' to update\n", prog, shown_name(out, "stdout"));
        sp_print_return_status(stderr);
        sp_close(src);
        return 100;
    }
    // Closes both files and removes the partial output unless it went to stdout. Both handles must
    // still be open when it runs, and the sample buffer, which it doesn't free, must already be
    // released.
    auto abandon = [&] {
        sp_close(src);
        sp_close(dst);
        if (std::strcmp(out, "-") != 0)
            std::remove(out);
        return 100;
    };
    // Has to come before the first read, since sp_set_data_mode refuses a change after that. It
    // also comes before the header copy, because the call rewrites sample_byte_format in the
    // source's header.
    if (std::strstr(mode, "SBF-ORIG") && sp_set_data_mode(src, "SBF-ORIG") != 0) {
        std::fprintf(stderr,
                     "%s: Unable to set data mode to '%s' on original file to maintain the "
                     "sample_byte_format\n",
                     prog, "SBF-ORIG");
        sp_print_return_status(stderr);
        return abandon();
    }
    if (sp_copy_header(src, dst) != 0) {
        std::fprintf(stderr, "%s: Unable to duplicate the input file\n", prog);
        sp_print_return_status(stderr);
        return abandon();
    }
    if (sp_set_data_mode(dst, mode) != 0) {
        std::fprintf(stderr, "%s: Unable to set data mode to '%s'\n", prog, mode);
        sp_print_return_status(stderr);
        return abandon();
    }
    bool ok_in, ok_out;
    // Only the presence of the field matters; the values are dropped. If both files lack it, the
    // message names the input.
    sample_n_bytes(src, &ok_in);
    sample_n_bytes(dst, &ok_out);
    if (!ok_in || !ok_out) {
        std::fprintf(stderr, "Unable to retieve %s field from file '%s'\n", "sample_n_bytes",
                     ok_in ? out : in);
        return abandon();
    }
    const SP_STATUS *ws = dst->write_spifr->status;
    // Samples stored in another coding than the one they are handed over in no longer match a
    // checksum taken over the original ones.
    if (ws->file_encoding != ws->user_encoding)
        sp_h_delete_field(dst, "sample_checksum");

    void *buffer = sp_data_alloc(src, block_samples);
    if (!buffer) {
        std::fprintf(stderr, "%s: Error reading input file '%s'\n", prog, in);
        sp_print_return_status(stderr);
        return abandon();
    }
    int64_t total = 0;
    bool failed = false;
    // With 10000 samples the reads return 4096, 4096 and 1808, and the next one returns 0 and
    // leads to the checks below.
    for (;;) {
        const int got = sp_mc_read_data(buffer, block_samples, src);
        if (got > 0) {
            const int put = sp_mc_write_data(buffer, got, dst);
            if (put != got) {
                std::fprintf(stderr, "%s: Samples written %d != Samples Read %d\n", prog, put, got);
                sp_print_return_status(stderr);
                failed = true;
                break;
            }
            total += got;
            continue;
        }
        const SP_STATUS *rs = src->read_spifr->status;
        // A result of zero or less may be the end or an error, so the recorded status decides. The
        // count check then catches input that stops early without reporting an error.
        if (sp_get_return_type() == 1 && sp_get_return_status() != 0) {
            std::fprintf(stderr, "%s: Error reading input file '%s'\n", prog, in);
            sp_print_return_status(stderr);
            failed = true;
        } else if (rs->user_sample_count != unknown_count && total != rs->user_sample_count) {
            sp_print_return_status(stderr);
            std::fprintf(stderr, "%s: Zero samples read while not at EOF\n", prog);
            failed = true;
        }
        break;
    }
    // Freed while src is still open, because the call needs it and abandon() closes it.
    sp_data_free(src, buffer);
    if (failed)
        return abandon();
    sp_close(src);
    // A failure that shows up only at the close still fails the conversion. src is closed by now,
    // so abandon() can't be used and the output is removed here.
    if (sp_close(dst) != 0) {
        std::fprintf(stderr, "%s: In-place update of file '%s' FAILED\n", prog, in);
        sp_print_return_status(stderr);
        if (std::strcmp(out, "-") != 0)
            std::remove(out);
        return 100;
    }
    return 0;
}

// No samples pass through this function: it opens the file for update, sets the mode and leaves
// the rest to sp_close(), whose result decides success.
int do_update(const char *path, const char *mode, const char *program)
{
    const char *prog = program ? program : "";
    // A null path or mode skips the open and takes the same error path as an open that failed.
    SP_FILE *sp = path && mode ? sp_open(path, "u") : nullptr;
    if (!sp) {
        std::fprintf(stderr, "%s: Unable to open file '%s' to update\n", prog, path ? path : "(null)");
        sp_print_return_status(stderr);
        return 100;
    }
    if (sp_set_data_mode(sp, mode) != 0) {
        std::fprintf(stderr, "%s: Unable to set data mode of file '%s' to '%s'\n", prog, path, mode);
        sp_print_return_status(stderr);
        sp_close(sp);
        return 100;
    }
    const SP_STATUS *ws = sp->write_spifr->status;
    // A changed coding or a channel selection alters the stored samples, so the old checksum would
    // no longer describe them.
    if (ws->file_encoding != ws->user_encoding || ws->channels)
        sp_h_delete_field(sp, "sample_checksum");
    if (sp_close(sp) != 0) {
        std::fprintf(stderr, "%s: In-place update of file '%s' FAILED\n", prog, path);
        sp_print_return_status(stderr);
        return 100;
    }
    return 0;
}
