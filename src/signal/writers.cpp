// Writers of a Signal's window into its file: each positions at the
// window's first frame inside the existing file and overwrites as many
// frames as the window holds, so other frames stay as they are.
#include "signal/writers.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/checked.h"
#include "signal/convert.h"
#include "signal/fea_record.h"
#include "signal/readers.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "zuna/types.h"

using sig::detail::FeaRecord;

namespace {

// Bounds the memory put_binary needs to interleave frames: with 4 elements of 2 bytes, the scratch
// block is 500 * 8 = 4000 bytes however long the buffer is.
constexpr int kScratchFrames = 500;
constexpr int kAsciiField = 14;   // "%13.6e " with a two-digit exponent

// The header's own pointer is tested along with the magic number because callers go on to
// dereference zuna_hdr.
bool is_zuna(const MirelHeader *h) { return h && h->magic == ZUNA_MAGIC && h->zuna_hdr; }

bool has_fea_part(const header *z) { return z->common.type == FT_FEA && z->hd.fea; }

// R(x): the integer part toward zero, saturated.
int trunc_int(double x) { return zq::saturate_i32(x); }

// The frames of a window inside the buffer: first is the file frame, k the
// buffer index, n the count. First and count are rounded separately, so
// the count is cut to what the buffer holds from k on.
struct Window {
    // first counts from the start of the file's data and k from the start of the buffer, so they
    // differ by start_samp. Seeks use first and reads of s->data use k; mixing them up would write
    // the right samples to the wrong place.
    int first, k, n;
};

// Turns seconds into frame numbers and checks them against the buffer. With start_time 0, freq
// 100, start_samp 100 and 60 buffered frames, start 1.5 and page 0.25 give first 150, k 50 and a
// rounded count of 25, which is then cut to the 10 frames left after k.
bool window_in_buffer(Signal *s, double start, double page, Window *w, const char *who)
{
    // Adding 0.5 before truncating rounds to the nearest frame for times at or after start_time.
    // Because truncation goes toward zero, a start less than 1.5 frames before start_time still
    // comes out as frame 0.
    w->first = trunc_int((start - s->start_time) * s->freq + 0.5);
    w->n = trunc_int(page * s->freq + 0.5);
    int64_t k = static_cast<int64_t>(w->first) - s->start_samp;
    // An empty buffer is refused here too, since a k of 0 is already not below a buff_size of 0.
    // Passing this test guarantees at least one buffered frame from k on, which keeps the upper
    // bound of the clamp below positive.
    if (w->first < 0 || k < 0 || k >= s->buff_size || !s->data) {
        std::printf("%s: window at %f lies outside the buffered frames.\n", who, start);
        return false;
    }
    // A dim of 0 or less counts as one element, the same convention put_binary and put_ascii
    // follow.
    for (int e = 0; e < (s->dim > 0 ? s->dim : 1); ++e)
        if (!s->data[e]) {
            std::printf("%s: element %d has no buffer.\n", who, e);
            return false;
        }
    w->k = static_cast<int>(k);
    // A count of 0 is not an error: the function still returns true, and the record writers then
    // finish successfully without writing a record.
    w->n = std::clamp(w->n, 0, s->buff_size - w->k);
    return true;
}

// Asks the Signal's own method first because buffer times depend on the kind of Signal: one with
// tag methods answers from rec_times, while the fallback serves Signals without that slot.
double buf_start_of(Signal *s)
{
    return s->methods && s->methods->buf_start ? s->methods->buf_start(s) : vec_buf_start(s);
}

double buf_end_of(Signal *s)
{
    return s->methods && s->methods->buf_end ? s->methods->buf_end(s) : vec_buf_end(s);
}

// Compares times, not frames, with h as the slack in seconds. For a buffer from 1.0 to 2.0 and h
// 0.005, a start of 0.996 passes because 1.001 is not before 1.0, while 0.99 is refused. A page
// shorter than h is refused as well. The stream is a parameter because write_data reports on
// stdout and tag_write_data on stderr.
bool window_refused(Signal *s, double start, double page, double h, const char *who, FILE *out)
{
    double first = buf_start_of(s), last = buf_end_of(s);
    if (first > start + h || page < h || start + page - h > last) {
        std::fprintf(out, "Bad start time or page size in %s()\n", who);
        std::fprintf(out, "wd: START:%f END:%f; start:%f page_size:%f\n", first, last, start, page);
        return true;
    }
    return false;
}

// A descriptor or ZUNA stream left by a reader may be read-only; such a
// Signal is closed so that the reopening below makes it writable.
void drop_read_only(Signal *s)
{
    if (s->file < 0)
        return;
    // F_GETFL returns the access mode mixed with other status flags, hence the O_ACCMODE mask. A
    // failing fcntl counts as not writable, so a stale descriptor is also closed and opened anew.
    int mode = ::fcntl(s->file, F_GETFL);
    bool writable = mode != -1 && (mode & O_ACCMODE) != O_RDONLY;
    MirelHeader *h = s->header;
    // The stream has a mode of its own: one opened for reading refuses writes even over a
    // read-write descriptor. A ZUNA Signal with a descriptor but no stream is closed as well,
    // since the reopening is what creates the stream.
    if (writable && h && h->magic == ZUNA_MAGIC && (!h->stream || !__fwritable(h->stream)))
        writable = false;
    if (!writable)
        close_sig_file(s);
}

// Opens the file for writing when it is not open; a ZUNA file also gets a
// new stream positioned at its first record.
bool reopen_for_write(Signal *s, const char *who, FILE *out)
{
    // Must come before the test of s->file, because closing a read-only Signal is what normally
    // sends control on to the open below.
    drop_read_only(s);
    if (s->file >= 0) {
        int mode = ::fcntl(s->file, F_GETFL);
        if (mode != -1 && (mode & O_ACCMODE) != O_RDONLY)
            return true;
        // Still read-only: a SPHERE-backed Signal keeps its descriptor.
        std::fprintf(out, "%s(): Can't open the output data file or file doesn't exist\n", who);
        return false;
    }
    // There is no O_TRUNC, so the frames outside the window survive. Read access is needed as well
    // as write access because the tagged writers read records back before overwriting them. A
    // missing file is created.
    if (!s->name || (s->file = ::open(s->name, O_RDWR | O_CREAT, 0664)) < 0) {
        s->file = -1;
        std::fprintf(out, "%s(): Can't open the output data file or file doesn't exist\n", who);
        return false;
    }
    MirelHeader *h = s->header;
    if (h && h->magic == ZUNA_MAGIC) {
        // The mode r+ allows reading and writing without truncating. From here on the stream and
        // s->file share one descriptor, so closing the stream closes the Signal's file too.
        h->stream = ::fdopen(s->file, "r+");
        if (!h->stream || std::fseek(h->stream, s->bytes_skip, SEEK_SET) != 0) {
            std::fprintf(out, "%s: Can't skip header of ZUNA file.\n", who);
            return false;
        }
    }
    return true;
}

// The ZUNA writers leave their records in the stream's buffer; the readers
// may look at the file through the descriptor, so the records go out now.
int flushed(Signal *s, int result)
{
    // The flush runs even when result is 0, since some records may already have been put before
    // the failure. A failed flush turns a success into 0, because the buffered records may not
    // have reached the file.
    if (s->header && s->header->stream && std::fflush(s->header->stream) != 0) {
        std::printf("write_data: Can't flush the ZUNA file.\n");
        return 0;
    }
    return result;
}

// Seeks from the start of the file, so it does not matter where an earlier read or write left the
// stream. It has to run before fea_skiprec, which moves on from the current position. The caller
// must have made sure that s->header is set.
bool seek_first_record(Signal *s)
{
    if (!s->header->stream || std::fseek(s->header->stream, s->bytes_skip, SEEK_SET) != 0) {
        std::printf("write_data: Can't skip header of ZUNA file.\n");
        return false;
    }
    return true;
}

// The sampled-data record functions end the process on a FEA header that
// is not a lone "samples" field of the channels they are given; such a file
// is refused here instead.
bool sd_records_fit(header *z, bool one_channel)
{
    if (z->common.type != FT_FEA)
        return true;
    // With a second field in the record, a samples-only write would not cover the whole record, so
    // one extra field is enough for refusal.
    if (!z->hd.fea || z->hd.fea->fea_type != FEA_SD || z->hd.fea->field_count > 1) {
        std::printf("write_data: sampled-data file with fields besides \"samples\".\n");
        return false;
    }
    // one_channel is set by put_zuna_sd, which writes s->data[0] alone; put_zuna_feasd accepts
    // several channels and interleaves them itself.
    int32_t channels = get_fea_siz("samples", z, nullptr, nullptr);
    if (channels < 1 || (one_channel && channels != 1)) {
        std::printf("write_data: \"samples\" field does not fit the sampled-data records.\n");
        return false;
    }
    return true;
}

// The bytes each element pointer of a record of hd reaches, in the order of
// setup_fea_pointers; 0 past the fields.
std::vector<int> field_widths(header *hd, int dim)
{
    // Starts with a zero for each element and fills them in field order. A FLOAT field of size 1
    // followed by a complex field of size 1 gives three entries: the float's width, then twice
    // half the complex width, for the real and the imaginary part.
    std::vector<int> w(static_cast<size_t>(dim > 0 ? dim : 0), 0);
    fea_header *f = hd->hd.fea;
    size_t e = 0;
    for (int i = 0; f && i < f->field_count && e < w.size(); ++i) {
        int t = f->types[i];
        // Relies on the complex type codes being contiguous from DOUBLE_CPLX to BYTE_CPLX.
        bool cplx = t >= DOUBLE_CPLX && t <= BYTE_CPLX;
        int size = cplx ? typesiz(t) / 2 : typesiz(t);
        for (int32_t k = 0; k < f->sizes[i] && e < w.size(); ++k)
            for (int part = 0; part < (cplx ? 2 : 1) && e < w.size(); ++part)
                w[e++] = size;
    }
    return w;
}


// allo_zuna_fea succeeds only when the record's fields hold exactly s->dim elements, so after this
// call the pointers can be indexed up to dim.
bool make_record(FeaRecord *r, Signal *s, const char *who, FILE *out)
{
    if (!allo_zuna_fea(s->header->zuna_hdr, s->dim, &r->rec, &r->ptrs)) {
        std::fprintf(out, "%s: trouble allocating FEA record & pointer array.\n", who);
        return false;
    }
    return true;
}

// Copies frame j of the Signal into the record through its pointers, each
// element with the width of its Signal type, which must be the width of the
// field place it lands in.
// The tagged writer takes every element's type from types; the plain one
// only for P_MIXED Signals.
bool fill_record(Signal *s, const FeaRecord &r, const std::vector<int> &widths, int j,
                 bool per_element)
{
    // A mismatch stops in the middle of the record, but the callers put a record only after this
    // returns true, so a half-filled one does not reach the file.
    for (int e = 0; e < s->dim; ++e) {
        int type = s->type;
        // A Signal without a types array gets type 0 here, which has no width and so ends in the
        // refusal below.
        if (per_element || s->type == P_MIXED)
            type = s->types ? s->types[e] : 0;
        int w = type >= 1 && type <= 8 ? sig_type_size(type) : 0;
        if (!w) {
            std::printf("%s: unrecognized Mirel+ data type.\n", "read_zuna_hdr");
            return false;
        }
        // The copy below trusts w for both sides, so a wider Signal type would run over the
        // neighbouring field. An element past the last field has width 0 in widths and can't
        // match, since w is nonzero by now.
        if (!r.ptrs[e] || widths[static_cast<size_t>(e)] != w || !s->data[e]) {
            std::printf("%s: element %d does not match its record field.\n", "write_data", e);
            return false;
        }
        // The bytes are copied as they are, without conversion; j counts frames, so it is scaled
        // by this element's own width.
        std::memcpy(r.ptrs[e], static_cast<const char *>(s->data[e]) + static_cast<size_t>(j) * w,
                    static_cast<size_t>(w));
    }
    return true;
}

// Loops over partial writes and EINTR; the bytes written.
size_t write_all(int fd, const char *p, size_t n)
{
    // A result below n tells the caller that a write failed or made no progress; errno is left as
    // the last write set it.
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes also ends the loop, which would otherwise spin without advancing.
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// One ASCII field: "%13.6e " when the value prints in 13 characters. A
// value with a three-digit exponent would push the next field and line
// along, so it is written as the nearest value that fits.
int print_ascii_value(FILE *f, double x)
{
    // 1.5 prints as 12 characters padded to 13, plus the space: 14. 1e100 needs exactly 13 and
    // also fits, but -1e100 needs 14 before the space and goes on to the replacement below.
    char text[32];
    int len = std::snprintf(text, sizeof text, "%13.6e ", x);
    if (len == kAsciiField)
        return std::fputs(text, f) < 0 ? -1 : len;
    // Large magnitudes become the largest two-digit-exponent value and tiny ones become zero with
    // the sign kept: -1e100 is written as -9.999999e+99 and -1e-120 as -0.000000e+00, both 13
    // characters wide.
    if (std::fabs(x) >= 1)
        x = x > 0 ? 9.999999e99 : -9.999999e99;
    else
        x = std::signbit(x) ? -0.0 : 0.0;
    return std::fprintf(f, "%13.6e ", x);
}

} // namespace

// Makes the file writable, then picks a writer from the type bits and the header. The type word is
// read in parts: 0xff000 for the spectrogram kind, 0xf00 for the encoding and the low four bits
// for the element type. Results of the ZUNA writers pass through flushed; the raw and ASCII
// writers handle their own output.
int write_data(Signal *s, double start, double page)
{
    if (!s || !s->data) {
        std::printf("Bad Signal structure in write_data()\n");
        return 0;
    }
    if (debug_level >= 1)
        std::printf("write_data: s->name = \"%s\".  s->file = %d.\n", s->name ? s->name : "(null)",
                    s->file);
    if (!reopen_for_write(s, "write_data", stdout))
        return 0;
    MirelHeader *h = s->header;
    header *z = is_zuna(h) ? h->zuna_hdr : nullptr;
    // Spectrograms branch off before window_refused and the type checks, so their window is
    // checked just by window_in_buffer inside put_zuna_fspec.
    if ((s->type & 0xff000) == 0x6000 && z) {
        if (z->common.type != FT_FEA) {
            std::printf("%s: wrong ZUNA file type for spectrogram.\n", "write_data");
            return 0;
        }
        if (!z->hd.fea || z->hd.fea->fea_type != FEA_SPEC) {
            std::printf("%s: wrong FEA subtype for spectrogram.\n", "write_data");
            return 0;
        }
        return flushed(s, put_zuna_fspec(s, start, page));
    }
    // The slack is half a frame, which matches the rounding in window_in_buffer: at 100 frames a
    // second it is 0.005 s, and a shorter page is refused.
    if (window_refused(s, start, page, 0.5 / s->freq, "write_data", stdout))
        return 0;
    if ((s->type & 0xf0) || !(s->type & 0xf)) {
        std::printf("Unknown data type in write_data(%d)\n", s->type);
        return 0;
    }
    // ASCII is decided before the element type is looked at, because put_ascii converts whatever
    // the Signal holds to doubles.
    if ((s->type & 0xf00) == 0x100)
        return put_ascii(s, start, page);
    int kind = s->type & 0xf;
    int size = 0;
    // Mixed elements have no common size, so size stays 0. Requiring a FEA header here keeps that
    // 0 away from put_binary, which is reached just when there is no ZUNA header.
    if (kind == P_MIXED) {
        if (!z || z->common.type != FT_FEA) {
            std::printf("%s: data type P_MIXED but not ZUNA FEA file.\n", "write_data");
            return 0;
        }
    } else if (kind == 9 || kind > 10) {
        std::printf("Unknown data type in write_data()\n");
        return 0;
    } else {
        size = sig_type_size(kind);
    }
    if (!z)
        return put_binary(s, start, page, size);
    switch (z->common.type) {
    case FT_SD:
        return flushed(s, put_zuna_sd(s, start, page, size));
    case FT_FEA:
        // The order matters: the single-channel sampled-data case comes first, then FEA_SD with
        // 16-bit samples, and everything else goes out as general records.
        if (h->e_scrsd)
            return flushed(s, put_zuna_sd(s, start, page, size));
        if (z->hd.fea && z->hd.fea->fea_type == FEA_SD && h->e_short)
            return flushed(s, put_zuna_feasd(s, start, page));
        return flushed(s, put_zuna_fea(s, start, page));
    default:
        std::printf("write_data: Called on unsupported ZUNA file type.\n");
        return 0;
    }
}

int tag_write_data(Signal *s, double start, double page)
{
    if (!s || !s->data || !s->header) {
        std::fprintf(stderr, "Bad header or Signal structure in tag_write_data()\n");
        return 0;
    }
    if (debug_level >= 1)
        std::fprintf(stderr, "tag_write_data: s->name = \"%s\".  s->file = %d.\n",
                     s->name ? s->name : "(null)", s->file);
    MirelHeader *h = s->header;
    // The header is checked before the file is reopened, so a Signal of the wrong kind leaves its
    // file and descriptor untouched. The -1 default below then marks a missing src_sf.
    if (!is_zuna(h) || !has_fea_part(h->zuna_hdr) || !h->zuna_hdr->common.tag) {
        std::fprintf(stderr, "Incorrect header type passed to tag_write_data(%x)\n",
                     static_cast<unsigned>(h->magic));
        return 0;
    }
    if (!reopen_for_write(s, "tag_write_data", stderr))
        return 0;
    double src_sf = get_genhd_val("src_sf", h->zuna_hdr, -1);
    if (src_sf < 0) {
        std::fprintf(stderr, "No vald source sampling frequency found in %s; using 8k\n",
                     s->name ? s->name : "(null)");
        src_sf = 8000;
    }
    // Tagged records need not be evenly spaced, so the gap between the first two stands in for the
    // frame period. With fewer than two records it is one source sample, 0.000125 s at 8000 Hz.
    double spacing = s->rec_times && s->buff_size > 1 ? s->rec_times[1] - s->rec_times[0]
                                                       : 1 / src_sf;
    if (window_refused(s, start, page, spacing, "tag_write_data", stderr))
        return 0;
    // A start up to one spacing before the buffer passes the check above, but put_zuna_fea_tag
    // looks for times at or after start, so it is moved to the first buffered record. The page
    // keeps its length and its end moves along.
    double first = buf_start_of(s);
    if (start < first)
        start = first;
    return flushed(s, put_zuna_fea_tag(s, start, page, src_sf));
}

// Works in two searches: the buffer's rec_times give the number of records in the window, and the
// tags in the file give the record where writing begins. The Signal's start_samp ties that record
// number back to a buffer index.
int put_zuna_fea_tag(Signal *s, double start, double page, double src_sf)
{
    header *z = s->header->zuna_hdr;
    // The tag that corresponds to start_time; times are start_time + (tag - G) / src_sf
    // throughout.
    int32_t G = trunc_int(get_genhd_val("start", z, 0));
    int N = s->buff_size;
    int i = 0;
    // The scan stops at the first time not below start, so it needs rec_times in ascending order.
    while (s->rec_times && i < N && s->rec_times[i] < start)
        ++i;
    if (!s->rec_times || i >= N) {
        std::fprintf(stderr, "Bad start time (%f) passed to put_zuna_fea_tag\n", start);
        return 0;
    }
    int count = 0;
    // The end is inclusive: with records at 0, 0.01, 0.02 and 0.03 s, start 0.01 and page 0.01
    // select two records.
    while (i + count < N && s->rec_times[i + count] <= start + page)
        ++count;
    if (i + count == N && debug_level)
        std::fprintf(stderr, "Limited page size to %f in put_zuna_fea_tag()\n",
                     s->rec_times[N - 1] - s->rec_times[0]);
    if (!seek_first_record(s))
        return 0;
    FeaRecord r;
    if (!make_record(&r, s, "put_zuna_fea_tag", stderr))
        return 0;
    FILE *f = s->header->stream;
    int32_t rec_no = 0;
    long pos;
    for (;;) {
        // The position is taken before each read, so that it names the start of the matching
        // record. If the file ends first, it is the end of the data and the window is appended
        // there.
        pos = std::ftell(f);
        if (get_fea_rec(r.rec, z, f) == EOF) {
            if (debug_level)
                std::fprintf(stderr, "EOF when seeking to start of output data\n");
            break;
        }
        if (s->start_time + (r.rec->tag - static_cast<double>(G)) / src_sf >= start)
            break;
        ++rec_no;
    }
    // Goes back over the record just read. C also requires a positioning call between reading and
    // writing on one update stream, so the seek is needed even where the position would be right.
    if (pos < 0 || std::fseek(f, pos, SEEK_SET) != 0) {
        std::printf("write_data: Can't skip header of ZUNA file.\n");
        return 0;
    }
    int64_t j = static_cast<int64_t>(rec_no) - s->start_samp;
    if (j < 0)
        j = 0;
    // The file's records need not match the buffer: stay inside it.
    if (j + count > N)
        count = j < N ? static_cast<int>(N - j) : 0;
    std::vector<int> widths = field_widths(z, s->dim);
    for (int c = 0; c < count; ++c, ++j) {
        if (!fill_record(s, r, widths, static_cast<int>(j), true))
            return 0;
        // Inverts the time formula with rounding: at 8000 Hz with G 1, a record 0.01 s after
        // start_time gets 80 + 1 = 81. rec_times is indexed by the same j as the samples, so data
        // and tag stay paired.
        r.rec->tag = trunc_int(src_sf * (s->rec_times[j] - s->start_time) + 0.5) + G;
        put_fea_rec(r.rec, z, f);
    }
    return 1;
}

int put_zuna_fea(Signal *s, double start, double page)
{
    Window w;
    if (!window_in_buffer(s, start, page, &w, "put_zuna_fea") || !seek_first_record(s))
        return 0;
    header *z = s->header->zuna_hdr;
    FILE *f = s->header->stream;
    // Skips relative to the current position, so it depends on seek_first_record having just run.
    fea_skiprec(f, w.first, z);
    FeaRecord r;
    if (!make_record(&r, s, "put_zuna_fea", stdout))
        return 0;
    std::vector<int> widths = field_widths(z, s->dim);
    for (int i = 0; i < w.n; ++i) {
        r.rec->tag = 0;
        if (z->common.tag) {
            // Rewriting a tagged file keeps each record's tag, so that the
            // file's time base survives.
            long pos = std::ftell(f);
            // This read also overwrites the record's data, so fill_record has to come after it.
            // Past the end of the file there is no old tag, and 0 is used.
            if (get_fea_rec(r.rec, z, f) == EOF)
                r.rec->tag = 0;
            if (pos < 0 || std::fseek(f, pos, SEEK_SET) != 0) {
                std::printf("write_data: Can't skip header of ZUNA file.\n");
                return 0;
            }
        }
        if (!fill_record(s, r, widths, w.k + i, false))
            return 0;
        put_fea_rec(r.rec, z, f);
    }
    return 1;
}

int put_zuna_feasd(Signal *s, double start, double page)
{
    Window w;
    if (!window_in_buffer(s, start, page, &w, "put_zuna_feasd") ||
        !sd_records_fit(s->header->zuna_hdr, false) || !seek_first_record(s))
        return 0;
    header *z = s->header->zuna_hdr;
    FILE *f = s->header->stream;
    fea_skiprec(f, w.first, z);
    // Leaves before asking for a block of zero records.
    if (w.n == 0)
        return 1;
    // Passing no sample buffer leaves the allocation to allo_feasd_recs, so the data, the row
    // pointers and the record are all freed below.
    feasd *rec = allo_feasd_recs(z, SHORT, w.n, nullptr, 1);
    if (!rec) {
        std::fprintf(stderr, "failed to allocate feasd rec in write_data!\n");
        return 0;
    }
    // The smaller count bounds both sides of the copy: the columns of a row and the Signal's
    // element buffers.
    int channels = std::min(s->dim, static_cast<int>(rec->num_channels));
    for (int i = 0; i < w.n; ++i) {
        int16_t *row = static_cast<int16_t *>(rec->ptrs[i]);
        for (int j = 0; j < channels; ++j)
            row[j] = static_cast<const int16_t *>(s->data[j])[w.k + i];
    }
    int short_write = put_feasd_recs(rec, 0, w.n, z, f);
    std::free(rec->data);
    std::free(rec->ptrs);
    std::free(rec);
    return short_write ? 0 : 1;
}

int put_zuna_sd(Signal *s, double start, double page, int)
{
    Window w;
    if (!window_in_buffer(s, start, page, &w, "put_zuna_sd") ||
        !sd_records_fit(s->header->zuna_hdr, true) || !seek_first_record(s))
        return 0;
    header *z = s->header->zuna_hdr;
    fea_skiprec(s->header->stream, w.first, z);
    if (s->type != P_SHORT) {
        std::printf("write_data: SD file; Signal type not P_SHORT.\n");
        return 0;
    }
    // The samples go straight from the buffer, since a single channel needs no interleaving.
    if (w.n > 0)
        put_sd_recs(static_cast<int16_t *>(s->data[0]) + w.k, w.n, z, s->header->stream);
    return 1;
}

int put_zuna_fspec(Signal *s, double start, double page)
{
    MirelHeader *h = s->header;
    header *z = h->zuna_hdr;
    bool tagged = h->magic == ZUNA_MAGIC && has_fea_part(z) && z->common.tag;
    double src_sf = 0;
    if (tagged) {
        // The lookups are nested: src_sf wins, sf is the fallback, and -1 remains when neither
        // exists. The negated comparison that follows also catches a rate that is not a number.
        src_sf = get_genhd_val("src_sf", z, get_genhd_val("sf", z, -1));
        if (!(src_sf > 0)) {
            std::fprintf(stderr, "Warning: src_sf not present in tagged file; guessing 8kHz\n");
            src_sf = 8000;
        }
    }
    Window w;
    if (!window_in_buffer(s, start, page, &w, "put_zuna_fspec") || !seek_first_record(s))
        return 0;
    FILE *f = h->stream;
    fea_skiprec(f, w.first, z);
    // The record functions end the process on a header without these.
    if (!get_genhd("spec_type", z) || !get_genhd("num_freqs", z)) {
        std::printf("put_zuna_fspec: spectrum header without spec_type or num_freqs.\n");
        return 0;
    }
    feaspec *spec = allo_feaspec_rec(z, BYTE);
    if (!spec->re_spec_val_b) {
        std::printf("put_zuna_fspec: spectrum file does not hold dB values.\n");
        free_feaspec_rec(spec, z);
        return 0;
    }
    // Only the spectral values the record holds are written.
    int values = std::min(get_genhd_val_l("num_freqs", z, 0),
                          get_fea_siz("re_spec_val", z, nullptr, nullptr));
    // Together with the minimum above, the count fits the header, the record field and the Signal:
    // with 129 frequencies in the file and dim 100, 100 values are copied.
    values = std::clamp(values, 0, s->dim);
    for (int i = 0; i < w.n; ++i) {
        int idx = w.k + i;
        for (int j = 0; j < values; ++j)
            spec->re_spec_val_b[j] = static_cast<const int8_t *>(s->data[j])[idx];
        // Tags count from 1 here, so 1.5 combines the rounding half with that offset: 0.01 s at
        // 8000 Hz gives 81, which get_zuna_fspec reads back as 80 / 8000.
        if (tagged && s->rec_times && spec->tag)
            *spec->tag = trunc_int((s->rec_times[idx] - s->start_time) * src_sf + 1.5);
        put_feaspec_rec(spec, z, f);
    }
    free_feaspec_rec(spec, z);
    return 1;
}

int put_binary(Signal *s, double start, double page, int size)
{
    int first = trunc_int((start - s->start_time) * s->freq + 0.5);
    int dim = s->dim > 0 ? s->dim : 1;
    int64_t offset = 0;
    // The byte offset is first * size * dim + bytes_skip: frame 150 of 4 two-byte elements after a
    // 1024-byte header lies at 1200 + 1024 = 2224. An overflow is refused, as it would otherwise
    // land somewhere else in the file.
    bool representable = zq::checked_mul<int64_t>(first, static_cast<int64_t>(size) * dim, &offset) &&
                         zq::checked_add<int64_t>(offset, s->bytes_skip, &offset) && offset >= 0;
    if (!representable || ::lseek(s->file, static_cast<off_t>(offset), SEEK_SET) != offset) {
        std::printf("Failure in seek before write in write_data()\n");
        return 0;
    }
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        std::printf("Unknown data type (size) in put_binary(%d)\n", size);
        return 0;
    }
    Window w;
    if (!window_in_buffer(s, start, page, &w, "put_binary"))
        return 0;
    // A single element is already contiguous in memory, so its window goes out directly, without
    // the scratch block.
    if (s->dim < 2) {
        size_t bytes = static_cast<size_t>(w.n) * static_cast<size_t>(size);
        size_t done = write_all(s->file, static_cast<const char *>(s->data[0]) +
                                             static_cast<size_t>(w.k) * size, bytes);
        if (done < bytes) {
            std::printf("Error during write (%d) in write_data()\n", static_cast<int>(done));
            return 0;
        }
        return 1;
    }
    size_t frame = static_cast<size_t>(dim) * static_cast<size_t>(size);
    char *scratch = static_cast<char *>(zq::checked_malloc(kScratchFrames, frame));
    if (!scratch) {
        std::printf("Can't allocate scratch buffer in write_data()\n");
        return 0;
    }
    // Two or more elements: every frame from the window's first to the end
    // of the buffer goes out, interleaved.
    for (int index = w.k; index < s->buff_size;) {
        int c = std::min(kScratchFrames, s->buff_size - index);
        char *p = scratch;
        // Walks frame by frame and element by element, so buffers a and b come out as a0 b0 a1 b1.
        // The file position is not set again between blocks: each write carries on where the last
        // one ended.
        for (int i = 0; i < c; ++i)
            for (int e = 0; e < dim; ++e, p += size)
                std::memcpy(p, static_cast<const char *>(s->data[e]) +
                                   static_cast<size_t>(index + i) * size,
                            static_cast<size_t>(size));
        size_t bytes = static_cast<size_t>(c) * frame;
        if (write_all(s->file, scratch, bytes) < bytes) {
            std::printf("error while writing data in write_data()\n");
            std::free(scratch);
            return 0;
        }
        index += c;
    }
    std::free(scratch);
    return 1;
}

int put_ascii(Signal *s, double start, double page)
{
    if (!s) {
        std::printf("Null signal pointer passed to put_ascii()\n");
        return 0;
    }
    int dim = s->dim > 0 ? s->dim : 1;
    // Lines have a fixed length, which is what makes seeking to a frame possible: 3 elements give
    // 3 * 14 + 1 = 43 bytes, so frame 10 begins 430 bytes after the header.
    int64_t line = static_cast<int64_t>(dim) * kAsciiField + 1;
    Signal *view = convert(s, 8);
    if (!view) {
        std::printf("Can't convert signal to doubles for put_ascii\n");
        return 0;
    }
    // convert can hand back s itself, which belongs to the caller and must not be freed. A
    // separate view first gets a negative file number, so that it no longer refers to an open
    // descriptor.
    auto release_view = [&] {
        if (view != s) {
            view->file = -3;
            free_signal(view);
        }
    };
    Window w;
    if (!window_in_buffer(s, start, page, &w, "put_ascii")) {
        release_view();
        return 0;
    }
    FILE *f = s->file >= 0 ? ::fdopen(s->file, "r+") : nullptr;
    if (!f) {
        std::printf("Can't open file %s for formatted output in put_ascii()\n",
                    s->name ? s->name : "(null)");
        release_view();
        return 0;
    }
    int64_t offset = 0;
    if (!zq::checked_mul<int64_t>(w.first, line, &offset) ||
        !zq::checked_add<int64_t>(offset, s->bytes_skip, &offset) ||
        std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
        std::printf("Can't seek before writing data in put_ascii()\n");
        std::fclose(f);
        // fclose has already closed the descriptor, so the Signal has to be marked as closed. The
        // next write then opens the file again by name.
        s->file = -1;
        release_view();
        return 0;
    }
    bool ok = true;
    // ok is part of both loop conditions, so output stops at the first failed field instead of
    // leaving a gap in the line.
    for (int i = 0; i < w.n && ok; ++i) {
        for (int e = 0; e < dim && ok; ++e)
            ok = print_ascii_value(f, static_cast<const double *>(view->data[e])[w.k + i]) >= 0;
        ok = ok && std::fputc('\n', f) != EOF;
    }
    // Closing the stream closes the Signal's descriptor; a failed close may
    // have lost buffered lines.
    ok = std::fclose(f) == 0 && ok;
    s->file = -1;
    release_view();
    if (!ok) {
        std::printf("Problems during write in put_ascii()\n");
        return 0;
    }
    return 1;
}
