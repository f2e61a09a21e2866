// Opening SPHERE files: by name in five modes or on a caller's stream, the
// interpretation of the standard fields, and the verbose dumps.
#include "sphere/file_internal.h"
#include "sphere/header_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int called_by_mirel = 0;

namespace {

// These labels go out as the proc argument of the status calls and in the verbose traces, so a
// status can be traced to the routine that set it last. An outer routine that reports after an
// inner one replaces the inner label.
constexpr const char *open_proc = "sp_open V2.6";
constexpr const char *fp_open_proc = "sp_fd_open V2.6";
constexpr const char *defaults_proc = "sp_set_default_operations V2.6";
constexpr const char *sbf_proc = "parse_sample_byte_format V2.6";
constexpr const char *coding_proc = "parse_sample_coding V2.6";
constexpr const char *correct_proc = "correct_out_of_date_headers V2.6";
constexpr const char *copy_proc = "sp_copy_header V2.6";

// Stands for a sample count that is not known, as on a pipe. sp_copy_header writes it when a stdio
// source has no sample_count, sp_open deletes it again when reading standard input, and
// sp_set_default_operations stores it in the status when the field is absent there. The three uses
// must agree on the value.
constexpr int32_t unknown_count = 999999999;

// Bounds on a sample frame from a header, so every buffer sized from them
// (1024 frames at a time) stays far inside memory and an int.
constexpr int32_t max_channels = 65535;
// Applies to every encoding, but matters mainly for raw: the others are later held to 1 or 2 bytes
// by the width checks in sp_set_default_operations.
constexpr int32_t max_sample_bytes = 1024;
// 1 << 20 is 1048576 bytes a frame, so 1024 frames come to 1073741824 bytes, still below the
// 2147483647 limit of a 32-bit int. Raising it to 1 << 21 would break that.
constexpr int64_t max_frame_bytes = 1 << 20;

using sphere::fail;

// Common failure exit of the opening routines: takes ownership of sp, releases it, records the
// status and yields the null pointer to return. The status is set after the release, so the caller
// sees this message and not one set along the way. sp must not be used afterwards.
SP_FILE *fail_open(SP_FILE *sp, const char *proc, int code, const std::string &message)
{
    // The message has to be a string of its own, not text held inside sp, because it is read after
    // this release.
    free_sphere_t(sp);
    set_return_util(proc, code, message.c_str(), 1);
    return nullptr;
}

// An integer field, or missing when absent or of another type.
bool get_int(SP_FILE *sp, const char *name, int32_t *v)
{
    return sp_h_get_field(sp, name, T_INTEGER, v) == 0;
}

// Copies a string field into v. When the field is absent or of another type, v keeps its old
// content, so a caller that reuses one string has to assign its own default.
bool get_string(SP_FILE *sp, const char *name, std::string *v)
{
    char *text = nullptr;
    if (sp_h_get_field(sp, name, T_STRING, &text) != 0)
        return false;
    *v = text;
    // The field text was handed over to this function, so it is freed here once the std::string
    // holds a copy.
    mtrf_free(text);
    return true;
}

// Reads and parses the header on the read side's stream and learns where
// the data start from its label.
int read_side_header(SPIFR *spifr, const char **error_text)
{
    int size = -1;
    spifr->header = sphere::open_header_sized(spifr->waveform->sp_fp, 1, error_text, &size);
    if (!spifr->header)
        return -1;
    // The size is stored only after a successful parse. correct_out_of_date_headers subtracts it
    // from the file size to get the number of data bytes, so this must run before the correction.
    spifr->waveform->header_data_size = size;
    return 0;
}

// Duplicates the user-visible header into status->file_header. It has to run after the count
// corrections, so both headers carry the same values, and before sp_set_default_operations, which
// may rewrite fields in both. The name may be null, as for a caller's stream, and then the message
// leaves it out.
int hidden_header(SPIFR *spifr, const char *name)
{
    spifr->status->file_header = sp_dup_header(spifr->header);
    if (spifr->status->file_header)
        return 0;
    std::fprintf(stderr, "Error: sp_open_header unable ");
    if (name)
        std::fprintf(stderr, "to dup header for file '%s'\n", name);
    else
        std::fprintf(stderr, "to dup header for file\n");
    return -1;
}

// A failed correction is reported but does not stop the open; the header is then used as read.
// Both tests are needed, because correct_out_of_date_headers returns 0 for a null handle or a
// wrong mode and shows the error only through a return type of 1.
void correct_with_warning(SP_FILE *sp)
{
    if (correct_out_of_date_headers(sp) != 0 || sp_get_return_type() == 1) {
        std::fprintf(stderr, "Warning: correction of ");
        std::fprintf(stderr, "out-of-date headers failed\n");
        sp_print_return_status(stderr);
    }
}

// Tracing on the success path, in two steps: above level 11 a single line, above level 17 a full
// dump of the handle before it. Callers set their "ok" status after this, so nothing done here can
// replace it.
void finish_trace(SP_FILE *sp, const char *proc)
{
    if (sp_verbose > 17)
        sp_file_dump(sp, stderr);
    if (sp_verbose > 11)
        std::fprintf(stderr, "Proc %s: Returning Sphere-file pointer\n", proc);
}

// Opens path for the copy of an update exclusively: a name that exists
// already (or a link planted under it) is never written through.
FILE *create_exclusive(const char *path)
{
    // O_EXCL together with O_CREAT makes the open fail if the name exists, symbolic links
    // included. The mode 0644 is still reduced by the process umask.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return nullptr;
    // On success the FILE owns the descriptor, so closing the FILE closes both. On failure the
    // descriptor is still ours: it is closed and the empty file removed, or the next exclusive
    // create on that name would fail.
    FILE *fp = ::fdopen(fd, "w");
    if (!fp) {
        ::close(fd);
        ::unlink(path);
    }
    return fp;
}

// Builds a write-mode handle with two empty headers, one for the user and one hidden. sp_open uses
// it with exclusive false, which truncates an existing file; setup_update uses it with exclusive
// true. No field is interpreted here, since a new header has none yet. Returns null with the
// status set on failure.
SP_FILE *open_write(const char *path, bool verify, bool exclusive)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    if (!sp) {
        set_return_util(open_proc, 102, "Unable to malloc SPFILE memory", 1);
        return nullptr;
    }
    sp->open_mode = SP_mode_write;
    SPIFR *w = sp->write_spifr;
    // A path of "-" selects standard output and clears is_disk_file, which later makes a missing
    // sample_count acceptable in sp_set_default_operations.
    if (std::strcmp(path, "-") == 0) {
        w->waveform->sp_fp = stdout;
        w->status->is_disk_file = 0;
    } else {
        w->waveform->sp_fp = exclusive ? create_exclusive(path) : std::fopen(path, "w");
        if (!w->waveform->sp_fp)
            return fail_open(sp, open_proc, 105,
                             fmtbuf("Unable to open SPHERE file '%s' for %s %s", path,
                                    "writing, fopen mode", "w"));
        w->status->is_disk_file = 1;
    }
    w->status->extra_checksum_verify = verify ? 1 : 0;
    w->status->external_filename = mtrf_strdup(path);
    // The name is checked at once because later code, such as the stat in
    // correct_out_of_date_headers and the temporary name in setup_update, uses external_filename
    // without a null test.
    if (!w->status->external_filename)
        return fail_open(sp, open_proc, 102, "Unable to malloc SPFILE memory");
    w->header = sp_create_header();
    if (!w->header)
        return fail_open(sp, open_proc, 108,
                         fmtbuf("Unable to allocate SPHERE header for file '%s'", path));
    w->status->file_header = sp_create_header();
    if (!w->status->file_header)
        return fail_open(sp, open_proc, 109,
                         fmtbuf("Unable to allocate hidden SPHE. header for file '%s'", path));
    return sp;
}

// The update copy: a write-mode SP_FILE on path + "-" with the read side's
// fields and coding; its write side moves into sp.
int setup_update(SP_FILE *sp)
{
    SPIFR *r = sp->read_spifr;
    char *temp = sptemp(r->status->external_filename);
    if (!temp)
        return fail(open_proc, 300, "Unable to create temporary filename");
    SP_FILE *copy = open_write(temp, false, true);
    if (!copy) {
        mtrf_free(temp);
        return fail(open_proc, 301, "Unable to open temporary file");
    }
    // Undoes everything built so far, in order: the handle, then the file on disk, then the name,
    // which is needed until the file is gone. A temporary file left behind would make the
    // exclusive create fail on the next update of the same path.
    auto drop_copy = [&](int code, const std::string &message) {
        free_sphere_t(copy);
        std::remove(temp);
        mtrf_free(temp);
        return fail(open_proc, code, message);
    };
    if (sp_copy_header(sp, copy) != 0)
        return drop_copy(302, "Unable to duplicate output header");
    // Rebuilds a data mode string from the coding found in the file, so the copy is written the
    // way the original was stored. The compression prefix ends in a colon and the byte order
    // follows: a shorten file in order 10 gives "SE-SHORTEN:SBF-10", an uncompressed one just
    // "SBF-10".
    std::string mode;
    switch (r->status->file_compress) {
    case SP_wc_shorten: mode = "SE-SHORTEN:"; break;
    case SP_wc_wavpack: mode = "SE-WAVPACK:"; break;
    case SP_wc_shortpack: mode = "SE-SHORTPACK:"; break;
    default: break;
    }
    switch (r->status->file_sbf) {
    case SP_sbf_01: mode += "SBF-01"; break;
    case SP_sbf_10: mode += "SBF-10"; break;
    case SP_sbf_1: mode += "SBF-1"; break;
    case SP_sbf_N: mode += "SBF-N"; break;
    default: break;
    }
    // Codes below 100 are let through here, as with the field setters elsewhere; only 100 and
    // above count as failure.
    if (sp_set_data_mode(copy, mode.c_str()) > 99)
        return drop_copy(303, fmtbuf("Unable to set_data_mode '%s' for update file", mode.c_str()));
    // The write sides are swapped, not just assigned, so that each SPIFR keeps exactly one owner.
    // The unused write side of sp ends up in copy and is released with it, while the live one with
    // the open temporary file stays in sp.
    SPIFR *spare = sp->write_spifr;
    sp->write_spifr = copy->write_spifr;
    copy->write_spifr = spare;
    free_sphere_t(copy);
    mtrf_free(temp);
    // The mode changes last: sp_copy_header accepts read or write only, and until this point sp
    // has to count as a file opened for read.
    sp->open_mode = SP_mode_update;
    return 0;
}

} // namespace

// Accepts "r", "rv", "w", "wv" and "u", and returns a handle or null with the status set. Writing
// ends early through open_write. Reading and updating share one path: stream, header, count
// corrections, hidden copy, interpretation. An update then adds its write side at the end. That
// order matters, as each step uses what the one before it stored.
SP_FILE *sp_open(const char *path, const char *mode)
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s:\n", open_proc);
    if (!path) {
        set_return_util(open_proc, 101, "Null filename string", 1);
        return nullptr;
    }
    if (!mode) {
        set_return_util(open_proc, 101, "Null file mode string", 1);
        return nullptr;
    }
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s: file '%s' mode '%s'\n", open_proc, path, mode);
    // Modes are compared as whole strings, so "rb" or "w+" is refused with code 103 although fopen
    // would take it.
    const bool read = std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rv") == 0;
    const bool write = std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wv") == 0;
    const bool update = std::strcmp(mode, "u") == 0;
    if (!read && !write && !update) {
        SP_FILE *probe = sp_alloc_and_init_sphere_t();
        if (!probe) {
            set_return_util(open_proc, 102, "Unable to malloc SPFILE memory", 1);
            return nullptr;
        }
        return fail_open(probe, open_proc, 103, fmtbuf("Illegal SPFILE open mode '%s'", mode));
    }
    const bool is_stdio = std::strcmp(path, "-") == 0;
    if (update && is_stdio) {
        // The copy would replace nothing the caller can name.
        set_return_util(open_proc, 103, "Illegal SPFILE open mode 'u' for standard input", 1);
        return nullptr;
    }
    if (write) {
        // mode is exactly "w" or "wv" here, so mode[1] is either the terminator or 'v' and the
        // index stays inside the string.
        SP_FILE *sp = open_write(path, mode[1] == 'v', false);
        if (sp) {
            finish_trace(sp, open_proc);
            set_return_util(open_proc, 0, "ok", 3);
        }
        return sp;
    }

    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    if (!sp) {
        set_return_util(open_proc, 102, "Unable to malloc SPFILE memory", 1);
        return nullptr;
    }
    // An update also starts as SP_mode_read and becomes SP_mode_update only in setup_update. The
    // correction and the default data mode set up by sp_set_default_operations both depend on the
    // read mode.
    sp->open_mode = SP_mode_read;
    SPIFR *r = sp->read_spifr;
    // "r+" needs write permission but does not truncate, so an update of a read-only file fails
    // here, before any temporary copy is made.
    const char *fmode = update ? "r+" : "r";
    if (is_stdio) {
        r->waveform->sp_fp = stdin;
        r->status->is_disk_file = 0;
    } else {
        r->waveform->sp_fp = std::fopen(path, fmode);
        if (!r->waveform->sp_fp)
            return fail_open(sp, open_proc, 111,
                             fmtbuf("%s'%s' for reading fopen mode %s", "Unable to open SPHERE file ",
                                    path, fmode));
        r->status->is_disk_file = 1;
    }
    r->status->extra_checksum_verify = std::strcmp(mode, "rv") == 0 ? 1 : 0;
    r->status->external_filename = mtrf_strdup(path);
    if (!r->status->external_filename)
        return fail_open(sp, open_proc, 102, "Unable to malloc SPFILE memory");

    // Starts as an empty string so that formatting it with %s is valid even if the parser leaves
    // it alone.
    const char *error_text = "";
    if (read_side_header(r, &error_text) < 0)
        return fail_open(sp, open_proc, 104,
                         fmtbuf("Unable to open SPHERE header of file '%s', %s", path, error_text));
    // A header from a pipe may carry the placeholder count written by sp_copy_header. Removing the
    // field turns it back into "absent", which sp_set_default_operations accepts when is_disk_file
    // is 0. It is done before hidden_header so that neither copy of the header shows 999999999 as
    // a real count.
    if (is_stdio) {
        int32_t count;
        if (h_get_field(r->header, "sample_count", T_INTEGER, &count) == 0 && count == unknown_count) {
            if (sp_verbose > 10)
                std::fprintf(stderr, "Proc %s: file '%s' deleting %s field\n", open_proc, path,
                             "sample_count");
            if (h_delete_field(r->header, "sample_count") != 0)
                return fail_open(sp, open_proc, 112,
                                 fmtbuf("Unable to delete fake '%s' field", "sample_count"));
        }
    }
    correct_with_warning(sp);
    if (hidden_header(r, path) < 0)
        return fail_open(sp, open_proc, 106, "Unable to duplicate the SPHERE header of file");
    if (sp_set_default_operations(sp) != 0) {
        // The detailed status is printed now because fail_open replaces it with the more general
        // code 107 and its message.
        sp_print_return_status(stderr);
        return fail_open(sp, open_proc, 107,
                         fmtbuf("Unable to interpret the SPHERE header of file '%s'", path));
    }
    if (update && setup_update(sp) != 0) {
        // The code and text of setup_update are taken into locals first, since fail_open releases
        // sp and then writes the status anew. The caller thus gets the specific code, such as 301
        // or 303.
        std::string message = get_return_status_message();
        int code = sp_get_return_status();
        return fail_open(sp, open_proc, code, message);
    }
    finish_trace(sp, open_proc);
    // Set last, so that a warning from the header correction does not remain as the status of a
    // successful open.
    set_return_util(open_proc, 0, "ok", 3);
    return sp;
}

// Follows the same steps as a read through sp_open, on a stream the caller has opened. On success
// the handle holds the stream; on failure the caller still has it.
SP_FILE *sp_fp_open(FILE *stream)
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s:\n", fp_open_proc);
    if (!stream) {
        set_return_util(fp_open_proc, 101, "Null file stream pointer", 1);
        return nullptr;
    }
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    if (!sp) {
        set_return_util(fp_open_proc, 102, "Unable to malloc SPFILE memory", 1);
        return nullptr;
    }
    sp->open_mode = SP_mode_read;
    SPIFR *r = sp->read_spifr;
    r->waveform->sp_fp = stream;
    // Treats the stream as a disk file: sample_count becomes mandatory, and the count correction
    // runs with the file size from fstat. A pipe without that field is therefore refused here,
    // while sp_open on "-" would accept it.
    r->status->is_disk_file = 1;
    r->status->extra_checksum_verify = 0;
    // A marker, not a path. correct_out_of_date_headers compares against this exact text to use
    // fstat on the stream instead of stat on a name, so both places must change together. A real
    // file of that name opened by sp_open also works, as its stream is set too.
    r->status->external_filename = mtrf_strdup("ZUNA");
    // On failure the caller keeps its stream: detach it before the release.
    auto fail_fp = [&](int code, const std::string &message) -> SP_FILE * {
        r->waveform->sp_fp = nullptr;
        return fail_open(sp, fp_open_proc, code, message);
    };
    if (!r->status->external_filename)
        return fail_fp(102, "Unable to malloc SPFILE memory");
    const char *error_text = "";
    if (read_side_header(r, &error_text) < 0)
        return fail_fp(104, fmtbuf("Unable to open SPHERE header of file, %s", error_text));
    correct_with_warning(sp);
    if (hidden_header(r, nullptr) < 0)
        return fail_fp(106, "Unable to duplicate the SPHERE header of file");
    if (sp_set_default_operations(sp) != 0) {
        sp_print_return_status(stderr);
        return fail_fp(107, "Unable to interpret the SPHERE header of file");
    }
    finish_trace(sp, fp_open_proc);
    set_return_util(fp_open_proc, 0, "ok", 3);
    return sp;
}

// Turns the header fields into the SP_STATUS values, filling the user and file variants alike for
// count, width, channels and rate. It serves both freshly read headers and the target of
// sp_copy_header. Values are stored as they are checked, so a failing call can leave some already
// set; the callers here then discard the handle. Returns 0 or the error code.
int sp_set_default_operations(SP_FILE *sp)
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s:\n", defaults_proc);
    if (!sp)
        return fail(defaults_proc, 100, "Null SPFILE pointer");
    SPIFR *spifr;
    if (sp->open_mode == SP_mode_read || sp->open_mode == SP_mode_update)
        spifr = sp->read_spifr;
    else if (sp->open_mode == SP_mode_write)
        spifr = sp->write_spifr;
    else
        return fail(defaults_proc, 100, "Unknown File Mode");
    SP_STATUS *st = spifr->status;

    int32_t v;
    // The count may be absent only when the data do not come from a disk file; the status then
    // gets unknown_count while the header stays without the field.
    if (get_int(sp, "sample_count", &v)) {
        st->user_sample_count = st->file_sample_count = v;
    } else {
        if (st->is_disk_file)
            return fail(defaults_proc, 101, fmtbuf("Missing '%s' header field", "sample_count"));
        v = st->user_sample_count = st->file_sample_count = unknown_count;
    }
    // A count of 0 is an empty file, which a writer may well produce.
    if (v < 0)
        return fail(defaults_proc, 108,
                    fmtbuf("Field '%s' value out of range, %d <= 0", "sample_count", v));

    // The width is read before the channel count, because the frame bound multiplies the two, and
    // before the coding, because "pcm" and the default coding depend on it.
    if (!get_int(sp, "sample_n_bytes", &v))
        return fail(defaults_proc, 104, fmtbuf("Missing '%s' header field", "sample_n_bytes"));
    st->user_sample_n_bytes = st->file_sample_n_bytes = v;
    if (v <= 0)
        return fail(defaults_proc, 108,
                    fmtbuf("Field '%s' value out of range, %d <= 0", "sample_n_bytes", v));
    if (v > max_sample_bytes)
        return fail(defaults_proc, 108, fmtbuf("Field '%s' value out of range, %d > %d",
                                               "sample_n_bytes", v, max_sample_bytes));

    if (!get_int(sp, "channel_count", &v))
        return fail(defaults_proc, 105, fmtbuf("Missing '%s' header field", "channel_count"));
    st->user_channel_count = st->file_channel_count = v;
    if (v <= 0)
        return fail(defaults_proc, 108, fmtbuf("Field '%s' value out of range, > 0", "channel_count"));
    // The product is formed in 64 bits: 65535 channels of 1024 bytes give 67107840, far over the
    // bound of 1048576. At 1024 bytes a sample, 1024 channels just pass and 1025 fail.
    if (v > max_channels ||
        int64_t{v} * st->file_sample_n_bytes > max_frame_bytes)
        return fail(defaults_proc, 108, fmtbuf("Field '%s' value out of range, %d > %d",
                                               "channel_count", v, max_channels));

    std::string text;
    if (!get_string(sp, "sample_byte_format", &text)) {
        st->file_sbf = get_natural_sbf(st->user_sample_n_bytes);
    } else {
        // Preset to SP_sbf_null because the parser leaves it untouched for a text it does not
        // know; that is how the branch below recognises such a text.
        SP_sample_byte_fmt sbf = SP_sbf_null;
        int code = parse_sample_byte_format(text.c_str(), &sbf);
        // Code 1000 is a signal, not a failure: the byte format field names a shortpack
        // compression. Both headers are rewritten into the regular form, with a real byte order
        // and the compression moved to sample_coding. For example "shortpack-v0" becomes the
        // coding "pcm,embedded-shortpack-v0", which is read back below and yields SP_wc_shortpack.
        if (code == 1000) {
            st->file_sbf = get_natural_sbf(st->user_sample_n_bytes);
            st->file_compress = SP_wc_shortpack;
            // The order is asked for 2-byte samples, in line with the "pcm" coding written next.
            const char *natural = get_natural_byte_order(2);
            if (h_set_field(spifr->header, "sample_byte_format", T_STRING, natural) >= 100 ||
                h_set_field(st->file_header, "sample_byte_format", T_STRING, natural) >= 100)
                return fail(defaults_proc, 110, fmtbuf("Unable to re-set sample byte format%s",
                                                       "field for a shortpacked file"));
            std::string coding = std::string("pcm,embedded-") + text;
            if (h_set_field(spifr->header, "sample_coding", T_STRING, coding.c_str()) >= 100 ||
                h_set_field(st->file_header, "sample_coding", T_STRING, coding.c_str()) >= 100)
                return fail(defaults_proc, 111, fmtbuf("Unable to re-set sample coding field%s",
                                                       "for a shortpacked file"));
        } else if (code != 0) {
            return fail(defaults_proc, 106, "Unable to parse the 'sample_byte_format' field");
        } else if (sbf == SP_sbf_null) {
            // A text naming no known order: read in the host's order, as
            // when the field is absent, so such files stay readable.
            st->file_sbf = get_natural_sbf(st->user_sample_n_bytes);
        } else {
            st->file_sbf = sbf;
        }
    }

    // Without a coding field the width decides: 1 byte means ulaw, anything else pcm. This runs
    // after the byte format step, which may just have set the field.
    if (!get_string(sp, "sample_coding", &text))
        text = st->user_sample_n_bytes == 1 ? "ulaw" : "pcm";
    if (parse_sample_coding(text.c_str(), st->file_sample_n_bytes, &st->file_encoding,
                            &st->file_compress) != 0) {
        sp_print_return_status(stderr);
        return fail(defaults_proc, 107,
                    fmtbuf("Unable to parse sample_coding value '%s' header field", text.c_str()));
    }

    // The listed encodings are waveforms and need a rate. What remains from the parser is raw,
    // which gets a rate of 0 and may omit the field. A missing rate has its own code for alaw
    // (1021) and pculaw (1022), and 102 for the others.
    const SP_sample_encoding enc = st->file_encoding;
    if (enc == SP_se_pcm2 || enc == SP_se_pcm1 || enc == SP_se_ulaw || enc == SP_se_alaw ||
        enc == SP_se_pculaw) {
        if (!get_int(sp, "sample_rate", &v)) {
            int code = enc == SP_se_alaw ? 1021 : enc == SP_se_pculaw ? 1022 : 102;
            return fail(defaults_proc, code, fmtbuf("Header field '%s' missing, but required%s",
                                                    "sample_rate", " for waveform data"));
        }
        st->user_sample_rate = st->file_sample_rate = v;
    } else {
        st->user_sample_rate = st->file_sample_rate = 0;
    }

    // The cast keeps the low 16 bits, so 70000 would become 4464. Without the field,
    // ignore_checksum records that there is nothing to compare with.
    if (get_int(sp, "sample_checksum", &v))
        st->file_checksum = static_cast<uint16_t>(v);
    else
        st->ignore_checksum = 1;

    // Checks the width against the encoding. A "pcm" file with 4-byte samples, for instance, was
    // parsed as SP_se_pcm2 and is refused here with code 120. Raw has no case, so its width is
    // limited only by max_sample_bytes.
    const int n = st->file_sample_n_bytes;
    switch (enc) {
    case SP_se_ulaw:
        if (n != 1)
            return fail(defaults_proc, 120, fmtbuf("Ulaw encoding requires a 1 byte sample,%s %d",
                                                   " however the header value is", n));
        break;
    case SP_se_pculaw:
        if (n != 1)
            return fail(defaults_proc, 120, fmtbuf("Pculaw encoding requires a 1 byte sample,%s %d",
                                                   " however the header value is", n));
        break;
    case SP_se_alaw:
        if (n != 1)
            return fail(defaults_proc, 1201, fmtbuf("Alaw encoding requires a 1 byte sample,%s %d",
                                                    " however the header value is", n));
        break;
    case SP_se_pcm1:
        if (n != 1)
            return fail(defaults_proc, 120, fmtbuf("PCM1 encoding requires a 1 byte sample, %s %d",
                                                   "however the header value is", n));
        break;
    case SP_se_pcm2:
        if (n != 2)
            return fail(defaults_proc, 120, fmtbuf("PCM2 encoding requires a 2 byte sample, %s %d",
                                                   "however the header value is", n));
        break;
    default: break;
    }

    // Only the read mode gets the default data mode. A write-mode target has its mode set
    // separately, as setup_update does after copying the header.
    if (sp->open_mode == SP_mode_read && sp_set_data_mode(sp, "") != 0) {
        sp_print_return_status(stderr);
        return fail(defaults_proc, 110,
                    fmtbuf("Unable to set up default encodings %s", "on file opened for read"));
    }
    if (sp_verbose > 11)
        std::fprintf(stderr, "Proc %s: Returning 0\n", defaults_proc);
    // fail returns the code it is given, so it also serves for success: code 0 with return type 3.
    return fail(defaults_proc, 0, "ok", 3);
}

// Looks the text up in a table of whole strings. An unknown text still returns 0 and leaves sbf as
// it was, so the caller must preset it. A text containing "shortpack" returns 1000 for the caller
// to handle.
int parse_sample_byte_format(const char *text, SP_sample_byte_fmt *sbf)
{
    if (!text)
        return fail(sbf_proc, 100, "Null sample_byte_format_string");
    if (!sbf)
        return fail(sbf_proc, 101, "Null sbf pointer");
    static const struct {
        const char *text;
        SP_sample_byte_fmt sbf;
    } formats[] = {{"01", SP_sbf_01},     {"10", SP_sbf_10},     {"1", SP_sbf_1},
                   {"0123", SP_sbf_0123}, {"1032", SP_sbf_1032}, {"2301", SP_sbf_2301},
                   {"3210", SP_sbf_3210}, {"N", SP_sbf_N}};
    for (const auto &f : formats)
        if (std::strcmp(text, f.text) == 0)
            *sbf = f.sbf;
    if (std::strstr(text, "shortpack"))
        return fail(sbf_proc, 1000, fmtbuf("Unknown sample_byte_format value '%s' in header", text));
    if (sp_verbose > 11)
        std::fprintf(stderr, "Proc %s: Returning 0\n", sbf_proc);
    return fail(sbf_proc, 0, "ok", 3);
}

// Splits the text at commas and sorts each piece into an encoding or a compression, at most one of
// each and in either order. "pcm,embedded-shorten-v2" with 2-byte samples gives SP_se_pcm2 and
// SP_wc_shorten. An unknown piece or a second one of the same kind is an error, even if it repeats
// the first.
int parse_sample_coding(const char *text, int sample_n_bytes, SP_sample_encoding *encoding,
                        SP_waveform_comp *compression)
{
    if (!text)
        return fail(coding_proc, 101, "Null coding string");
    if (!encoding)
        return fail(coding_proc, 103, "Null sample encoding pointer");
    if (!compression)
        return fail(coding_proc, 104, "Null waveform compress pointer");
    if (sample_n_bytes < 1 || sample_n_bytes > 2)
        sample_n_bytes = 0;
    // The results are gathered in locals and stored after the loop, so a failing call leaves the
    // caller's variables alone. With no encoding piece the result is SP_se_pcm2, with no
    // compression piece SP_wc_none.
    SP_sample_encoding enc = SP_se_null;
    SP_waveform_comp comp = SP_wc_null;
    if (sp_verbose > 16)
        std::fprintf(stderr, "%s: string IS %s\n", coding_proc, text);
    std::string s = text;
    size_t pos = 0;
    // The last piece sets pos to size + 1, which ends the loop. After a trailing comma pos equals
    // size, so "pcm," takes one more turn with an empty piece, which is skipped.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string piece = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? s.size() + 1 : comma + 1;
        if (piece.empty())
            continue;
        if (sp_verbose > 16)
            std::fprintf(stderr, "%s: token found = %s\n", coding_proc, piece.c_str());
        SP_sample_encoding e = SP_se_null;
        if (piece == "pcm")
            e = sample_n_bytes == 1 ? SP_se_pcm1 : SP_se_pcm2;
        else if (piece == "ulaw" || piece == "mu-law")
            e = SP_se_ulaw;
        else if (piece == "pculaw")
            e = SP_se_pculaw;
        else if (piece == "alaw")
            e = SP_se_alaw;
        else if (piece == "raw")
            e = SP_se_raw;
        // An encoding piece is finished here; anything that falls through has to be a compression
        // or it is an error. Encodings must match exactly, while compressions are searched as
        // substrings, so any version suffix is accepted.
        if (e != SP_se_null) {
            if (enc != SP_se_null)
                return fail(coding_proc, piece == "alaw" ? 1051 : 105,
                            "Multiple sample encodings in header field");
            enc = e;
            continue;
        }
        SP_waveform_comp c = SP_wc_null;
        if (piece.find("embedded-shorten-v") != std::string::npos)
            c = SP_wc_shorten;
        else if (piece.find("embedded-wavpack") != std::string::npos)
            c = SP_wc_wavpack;
        else if (piece.find("embedded-shortpack-v") != std::string::npos)
            c = SP_wc_shortpack;
        if (c == SP_wc_null)
            return fail(coding_proc, 107, "Unknown token in sample coding field");
        if (comp != SP_wc_null)
            return fail(coding_proc, 106, "Multiple waveform compressions in header field");
        comp = c;
    }
    *compression = comp == SP_wc_null ? SP_wc_none : comp;
    *encoding = enc == SP_se_null ? SP_se_pcm2 : enc;
    if (sp_verbose > 11)
        std::fprintf(stderr, "Proc %s: Returning 0\n", coding_proc);
    return fail(coding_proc, 0, "ok", 3);
}

// Some headers give sample_count as the total over all channels instead of per channel. This
// detects them by the file size and divides the count in the read header. It has to run before
// hidden_header and sp_set_default_operations, which take the count from there.
int correct_out_of_date_headers(SP_FILE *sp)
{
    if (!sp) {
        set_return_util(correct_proc, 100, "Null SPFILE structure", 1);
        return 0;
    }
    // Returns 0 although nothing was done; the error shows only in the status type, which
    // correct_with_warning checks for that reason.
    if (sp->open_mode != SP_mode_read) {
        set_return_util(correct_proc, 200, "Tried to correct a header in a file opened for write", 1);
        return 0;
    }
    SPIFR *r = sp->read_spifr;
    // Other sources have no file size to compare with, so their count is taken as it stands.
    if (r->status->is_disk_file) {
        const char *name = r->status->external_filename;
        struct stat info;
        int rc = std::strcmp(name, "ZUNA") == 0 ? ::fstat(fileno(r->waveform->sp_fp), &info)
                                                  : ::stat(name, &info);
        if (rc != 0)
            return fail(correct_proc, 300, fmtbuf("Unable to stat file '%s'\n", name));
        int32_t count, n_bytes, channels = 1;
        if (h_get_field(r->header, "sample_count", T_INTEGER, &count) != 0)
            return fail(correct_proc, 301, fmtbuf("Unable to extract %s field from header of file '%s'\n",
                                                  "sample_count", name));
        if (h_get_field(r->header, "sample_n_bytes", T_INTEGER, &n_bytes) != 0)
            return fail(correct_proc, 302, fmtbuf("Unable to extract %s field from header of file '%s'\n",
                                                  "sample_n_bytes", name));
        if (h_get_field(r->header, "channel_count", T_INTEGER, &channels) != 0)
            channels = 1;
        // Number of data bytes: the file size less the header size from the label, in 64 bits so
        // that large files do not overflow.
        const int64_t data = static_cast<int64_t>(info.st_size) - r->waveform->header_data_size;
        // Only plain sample data tell the count by their size: a compressed
        // stream of that length is a coincidence, and halving its count
        // would lose samples.
        bool plain = true;
        char *coding = nullptr;
        if (h_get_field(r->header, "sample_coding", T_STRING, &coding) == 0) {
            plain = std::strstr(coding, "embedded-") == nullptr;
            mtrf_free(coding);
        }
        // With 2 channels of 2 bytes and 4000 data bytes, a count of 2000 gives 2000 * 2 = 4000,
        // so it covers both channels and becomes 1000. A count that is already per channel gives
        // 1000 * 2 = 2000 and stays. Testing channels > 0 also keeps the division below valid.
        if (plain && channels > 0 && channels != 1 && int64_t{count} * n_bytes == data) {
            int32_t corrected = count / channels;
            if (h_set_field(r->header, "sample_count", T_INTEGER, &corrected) != 0)
                return fail(correct_proc, 303, fmtbuf("%s field in file '%s'\n",
                                                      "Unable to correct the sample_count", name));
            // The data still start where the label says; the offset stays.
        }
    }
    return fail(correct_proc, 0, "ok", 3);
}

// Sets each field of the source on the target and then interprets the target, so that its status
// agrees with its new header. Fields the target already has under other names stay. The source
// must be in read or write mode; an error part way leaves the fields copied so far in the target.
int sp_copy_header(SP_FILE *source, SP_FILE *target)
{
    if (!source || !target)
        return fail(copy_proc, 100, "Unable to dup header opened for update");
    SPIFR *side;
    if (source->open_mode == SP_mode_read)
        side = source->read_spifr;
    else if (source->open_mode == SP_mode_write)
        side = source->write_spifr;
    else
        return fail(copy_proc, 100, "Unable to dup header opened for update");
    SP_HEADER *h = side->header;
    for (int i = 0; h && i < h->field_count; i++) {
        // Header values are kept as text. Integers and reals are converted back to numbers because
        // the setter takes a pointer to a value of the field's type; strings are passed on
        // directly.
        const SP_FIELD *f = h->field_vector[i];
        int code;
        const char *what;
        if (f->type == T_STRING) {
            code = sp_h_set_field(target, f->name, T_STRING, f->value_text);
            what = "Unable to copy STRING field '%s'";
        } else if (f->type == T_INTEGER) {
            int32_t v;
            sphere::text_to_int32(f->value_text, static_cast<size_t>(f->value_len), &v);
            code = sp_h_set_field(target, f->name, T_INTEGER, &v);
            what = "Unable to copy INTEGER field '%s'";
        } else {
            double d = std::atof(f->value_text);
            code = sp_h_set_field(target, f->name, T_REAL, &d);
            what = "Unable to copy REAL field '%s'";
        }
        if (code >= 100) {
            // Shows the setter's own reason before the general status with code 200 overwrites it.
            sp_print_return_status(stderr);
            return fail(copy_proc, 200, fmtbuf(what, f->name));
        }
    }
    int32_t count;
    // A stdio source may have no count, but a disk target needs one to pass the check below. The
    // placeholder fills the gap.
    if (!side->status->is_disk_file && h_get_field(h, "sample_count", T_INTEGER, &count) != 0) {
        int32_t unknown = unknown_count;
        if (sp_h_set_field(target, "sample_count", T_INTEGER, &unknown) >= 100)
            return fail(copy_proc, 400, fmtbuf("Unable to copy INTEGER field '%s'", "sample_count"));
    }
    // This makes the required fields binding for the copy too: a target without sample_n_bytes or
    // channel_count, for instance, fails with code 300.
    if (sp_set_default_operations(target) != 0)
        return fail(copy_proc, 300, "Unable to set default operations duplicated file");
    return fail(copy_proc, 0, "ok", 3);
}

// ---------------------------------------------------------------------------
// Dumps.

void sp_file_dump(SP_FILE *sp, FILE *stream)
{
    if (!sp || !stream)
        return;
    std::fprintf(stream, "|==========================================" "========================\n");
    std::fprintf(stream, "File open mode:      %s\n", enum_str_SP_file_open_mode(sp->open_mode));
    // An update handle matches both this test and the next, so its read side and its write side
    // are both printed.
    if (sp->open_mode == SP_mode_read || sp->open_mode == SP_mode_update) {
        std::fprintf(stream, "Read SPIFR:\n");
        spifr_dump(sp->read_spifr, stream);
    }
    if (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update) {
        std::fprintf(stream, "Write SPIFR:\n");
        spifr_dump(sp->write_spifr, stream);
    }
    std::fprintf(stream, "|==========================================" "========================\n");
}

// Prints one side of a handle: headers, waveform state, status, then the user and file values next
// to each other. A null header or channel table is skipped, but waveform and status are used
// without a test and must be set.
void spifr_dump(SPIFR *spifr, FILE *stream)
{
    if (!spifr || !stream)
        return;
    const SP_WAVE *w = spifr->waveform;
    const SP_STATUS *s = spifr->status;
    auto ptr = [stream](const char *label, const void *p) {
        std::fprintf(stream, "%-22s%p\n", label, p);
    };
    auto num = [stream](const char *label, long v) { std::fprintf(stream, "%-22s%ld\n", label, v); };
    // Passing a null pointer to %s is undefined, and names such as temp_filename may be unset, so
    // null is printed as text.
    auto str = [stream](const char *label, const char *t) {
        std::fprintf(stream, "%-22s%s\n", label, t ? t : "(null)");
    };
    std::fprintf(stream, "|------------------------------------------" "-----------------------------\n|\n");
    std::fprintf(stream, "Dump of an SP_FILE structure\n");
    std::fprintf(stream, "Users file header\n");
    if (spifr->header)
        sp_print_lines(spifr->header, stream);
    std::fprintf(stream, "Wave Sructure\n");
    ptr("File pointer:", w->sp_fp);
    ptr("FOB pointer:", w->sp_fob);
    num("Samples Read:", w->samples_read);
    num("Samples written:", w->samples_written);
    num("Checksum:", w->checksum);
    num("Header Data Size:", w->header_data_size);
    num("Read Pre-Mat. EOF", w->read_premature_eof);
    num("Failed Checksum", w->failed_checksum);
    num("Waveform Setup", w->waveform_setup);
    num("File Tran. Len", w->file_trans_len);
    ptr("File Tran. Buf.", w->file_trans_buf);
    num("Code Tran. Len", w->code_trans_len);
    ptr("Code Tran. Buf.", w->code_trans_buf);
    num("Interkleave Len", w->interleave_len);
    ptr("Interleave Buf.", w->interleave_buf);
    std::fprintf(stream, "Status Structure\n");
    str("External file name:", s->external_filename);
    std::fprintf(stream, "The File header\n");
    if (s->file_header)
        sp_print_lines(s->file_header, stream);
    num("Write Occured Flag:", s->write_occured_flag);
    num("Read Occured Flag:", s->read_occured_flag);
    num("Field Set Occ. Flag:", s->field_set_occured_flag);
    num("S_D_MODE Occ. Flg:", s->set_data_mode_occured_flag);
    num("File checksum:", s->file_checksum);
    num("Ignore checksum:", s->ignore_checksum);
    str("Nat Sample Byte Fmt:", enum_str_SP_sample_byte_fmt(s->natural_sbf));
    num("Extra Checksum Check", s->extra_checksum_verify);
    num("Is Disk File", s->is_disk_file);
    num("Is Temp File", s->is_temp_file);
    str("Temp File Name", s->temp_filename);
    if (s->channels) {
        std::fprintf(stream, "Channel Structure:\n");
        for (int i = 0; i < s->channels->num_outputs; i++) {
            const CHANNEL_SOURCES &o = s->channels->outputs[i];
            // Outputs are numbered from 1 for the reader, while the sources are printed as stored.
            // Two sources 0 and 1 come out as " 0 + 1".
            std::fprintf(stream, "     Channel %d: #sources=%d ", i + 1, o.source_count);
            for (int j = 0; j < o.source_count; j++)
                std::fprintf(stream, " %s%d", j == 0 ? "" : "+ ", o.sources[j]);
            std::fprintf(stream, "\n");
        }
    }
    std::fprintf(stream, "\n");
    std::fprintf(stream, "%-22s%22s  %22s\n", "", "USER", "FILE");
    // The columns contrast what the user sees with what the file holds. The two are equal for
    // count, width, channels and rate after sp_set_default_operations unless a later step changes
    // one of them.
    auto row = [stream](const char *label, int u, int f) {
        std::fprintf(stream, "%-22s%22d  %22d\n", label, u, f);
    };
    auto srow = [stream](const char *label, const char *u, const char *f) {
        std::fprintf(stream, "%-22s%22s  %22s\n", label, u, f);
    };
    row("Channel count:", s->user_channel_count, s->file_channel_count);
    row("Sample Count:", s->user_sample_count, s->file_sample_count);
    row("Sample Rate:", s->user_sample_rate, s->file_sample_rate);
    row("Sample N bytes:", s->user_sample_n_bytes, s->file_sample_n_bytes);
    srow("Sample Byte Fmt:", enum_str_SP_sample_byte_fmt(s->user_sbf),
         enum_str_SP_sample_byte_fmt(s->file_sbf));
    srow("File Coding:", enum_str_SP_sample_encoding(s->user_encoding),
         enum_str_SP_sample_encoding(s->file_encoding));
    srow("File Compress:", enum_str_SP_waveform_comp(s->user_compress),
         enum_str_SP_waveform_comp(s->file_compress));
    srow("Data Format:", enum_str_SP_data_format(s->user_data_fmt), "");
    std::fprintf(stream, "|\n|--------------------------------------" "---------------------------------\n");
}
