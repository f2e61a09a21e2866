// Whole-signal I/O: opening a named file as a Signal with its first window,
// headerless data described by a default header found along a search path,
// the header of a named file, and writing a Signal's window as a new file.
#include "signal/whole_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signal/file_kind.h"
#include "signal/sig_header.h"
#include "zuna/fea.h"
#include "zuna/files.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "zuna/types.h"

// Writable because it doubles as the result buffer of the path search in open_default_header, so
// its content can change from one call to the next.
char default_header[DEFAULT_HEADER_SIZE] = "def_head.feasd";
// Tells get_any_signal why get_signal failed: 1 means the header was good and only the data read
// failed. get_signal never resets it to 0.
int valid_header;

namespace {

constexpr const char *kSearchPath = ".:$ZUNA_BASE/lib/mirel/files";
constexpr const char *kLastResortPath = "$ZUNA_BASE/lib/mirel/files";

bool is_zuna(const MirelHeader *h) { return h && h->magic == ZUNA_MAGIC; }

void trace(const char *text)
{
    if (debug_level)
        std::fprintf(stderr, "%s", text);
}

// Releases a header record that no Signal took; its stream, if any, is
// already closed.
void release_header(MirelHeader *h)
{
    if (!h)
        return;
    if (is_zuna(h) && h->owns_zuna_hdr && h->zuna_hdr)
        free_header(h->zuna_hdr);
    std::free(h->text);
    std::free(h);
}

// Closes the file a header was read from: through the header's stream for
// the ZUNA family (the stream owns the descriptor), else the descriptor.
void close_header_file(MirelHeader *h, int fd)
{
    // Exactly one of the two closes may run, since fclose also closes the descriptor. The stream
    // is then cleared so that nothing closes it again.
    if (h && is_zuna(h) && h->stream) {
        std::fclose(h->stream);
        h->stream = nullptr;
    } else {
        ::close(fd);
    }
}

int open_read(const char *name) { return name ? ::open(name, O_RDONLY) : -1; }

// Whole frames only, capped at the largest int32_t: 1001 bytes in units of 4 give 250, and the odd
// byte is dropped. The unit must not be zero.
int32_t frame_count(int64_t length, int64_t unit)
{
    int64_t n = length / unit;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Records of a ZUNA default header in `length` bytes of data. A record
// size that is not positive (varying records, or none at all) falls back to
// one byte per element.
int32_t zuna_records(header *hd, int64_t length, int dim)
{
    // With 1000 bytes, a record size of 8 gives 125 records. When the size is not positive and dim
    // is 4, the count is 1000 / 4 = 250.
    int r = size_rec(hd);
    if (r > 0)
        return frame_count(length, r);
    return dim > 1 ? frame_count(length, dim) : frame_count(length, 1);
}

// Element width of a binary signal type code, 0 when unknown.
int element_width(int type)
{
    // Only the low four bits count, so storage and class bits do not matter: 0x6004 has kind 4 and
    // width 2. P_MIXED (10) falls to the default, as its elements have no single width.
    switch (type & 0xf) {
    case 1: case 2: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 7: return 4;
    case 8: return 8;
    default: return 0;
    }
}

// Opens the default header file, looking along MIREL_INPUT_PATH (or the
// standard path) first and in the installation's directory as a last resort.
int open_default_header()
{
    find_zuna_file(default_header, sizeof default_header, default_header, kSearchPath,
                   "MIREL_INPUT_PATH");
    int fd = open_read(default_header);
    // The last resort is tried whenever the first file cannot be opened, which covers a file that
    // exists but is not readable.
    if (fd >= 0)
        return fd;
    find_zuna_file(default_header, sizeof default_header, "def_head.feasd", kLastResortPath,
                   nullptr);
    std::printf("get_any_signal: no readable default_header\n");
    std::printf("\ttrying %s as last resort\n", default_header);
    return open_read(default_header);
}

// A one-value DOUBLE item; the header keeps storage of its own.
void add_double_item(const char *name, double value, header *hd)
{
    *add_genhd_d(name, nullptr, 1, hd) = value;
}

// Sets the ZUNA item "start_time" to t: in place when it holds doubles.
void set_zuna_start_time(header *hd, double t)
{
    int size = 0;
    // The size check guards the write to element 0. An item of another type is not written through
    // as double but goes to add_genhd_d instead.
    if (genhd_type("start_time", &size, hd) == DOUBLE && size >= 1)
        static_cast<double *>(get_genhd("start_time", hd))[0] = t;
    else
        add_double_item("start_time", t, hd);
}

// Shared exit for failures after the Signal exists; free_signal then takes care of the header too,
// so callers must not release it themselves.
Signal *fail_any(Signal *s, const char *name)
{
    std::printf("Can't read_data() in get_any_signal(%s)\n", name);
    free_signal(s);
    return nullptr;
}

} // namespace

// Opens the file, reads its header and loads the first window through the Signal's read_data
// method. Returns null on failure; a successful result belongs to the caller.
Signal *get_signal(const char *name, double start, double page, SignalReader reader)
{
    trace("get_signal: function entered\n");
    int fd = open_read(name);
    if (fd < 0)
        return nullptr;
    MirelHeader *h = get_header(fd);
    Signal *s = h ? new_signal(name, fd, h, nullptr, 0, 0.0, 0) : nullptr;
    // No Signal took over the header or descriptor, so both are released here. The file is closed
    // first because that step still needs the header's stream.
    if (!s) {
        close_header_file(h, fd);
        release_header(h);
        return nullptr;
    }
    // Set before the data are read, so a failed read is not mistaken for a missing header.
    valid_header = 1;
    // Installed in the method table rather than just called, so later reads of this Signal use it
    // as well.
    if (reader)
        s->methods->read_data = reader;
    if (s->methods->read_data(s, start, page))
        return s;
    free_signal(s);
    return nullptr;
}

// Tries get_signal first and treats the file as headerless data only when no valid header was
// found. The default header then describes the data, and the file length supplies the frame count.
Signal *get_any_signal(const char *name, double start, double page, SignalReader reader)
{
    if (debug_level)
        std::fprintf(stderr, "get_any_signal(%s): function entered\n", name ? name : "NULL");
    valid_header = 0;
    if (Signal *s = get_signal(name, start, page, reader))
        return s;
    // The file has a header of its own, so reading it again as raw data would turn header bytes
    // into samples.
    if (valid_header == 1)
        return nullptr;

    int fd = open_read(name);
    if (fd < 0) {
        std::printf("Can't open(%s) in get_any_signal()\n", name ? name : "NULL");
        return nullptr;
    }
    trace("get_any_signal: missing header, will use default\n");
    int hfd = open_default_header();
    if (hfd < 0) {
        std::printf("Can't open(%s) for header in get_any_signal()\n", default_header);
        ::close(fd);
        return nullptr;
    }
    MirelHeader *h = get_header(hfd);
    if (!h) {
        std::printf("Can't get_header(%s) in get_any_signal()\n", default_header);
        ::close(hfd);
        ::close(fd);
        return nullptr;
    }
    trace("get_any_signal: got default header\n");
    if (w_verbose)
        std::fprintf(stderr, "Headerless input file; using header %s\n", default_header);
    // Only the header record is needed from here on. Closing its file also clears h->stream, which
    // the ZUNA branch below sets to a stream over the data file.
    close_header_file(h, hfd);

    off_t end = ::lseek(fd, 0, SEEK_END);
    // Covers both an empty file and one that cannot seek, such as a pipe, since the frame count
    // depends on the length.
    if (end <= 0) {
        std::printf("Can't seek in file %s in get_any_signal()\n", name);
        release_header(h);
        ::close(fd);
        return nullptr;
    }
    const int64_t length = end;
    ::lseek(fd, 0, SEEK_SET);

    Signal *s = new_signal(name, fd, h, nullptr, 0, 0.0, 0);
    if (!s) {
        std::printf("Can't make new_signal() in get_any_signal()\n");
        release_header(h);
        ::close(fd);
        return nullptr;
    }
    // The header came from another file, so the data start at the first byte of this one.
    s->bytes_skip = 0;
    if (reader)
        s->methods->read_data = reader;

    if (is_zuna(h)) {
        trace("get_any_signal: def header is ZUNA\n");
        // The stream takes over the data descriptor; from here on it must be closed through the
        // stream.
        h->stream = ::fdopen(fd, "r");
        if (!h->stream)
            return fail_any(s, name);
        if (h->zuna_hdr)
            s->file_size = zuna_records(h->zuna_hdr, length, s->dim);
        if (debug_level > 1)
            std::fprintf(stderr, "get_any_signal: setting file_size to %d records\n",
                         s->file_size);
        if (!s->methods->read_data(s, start, page))
            return fail_any(s, name);
        // Added only once the read has succeeded.
        if (h->zuna_hdr)
            add_comment(h->zuna_hdr, "Header created by mirel+");
        return s;
    }

    if (!(s->type & 0x100)) {
        int width = element_width(s->type);
        if (!width) {
            std::printf("Unknown type specified (%x)\n", static_cast<unsigned>(s->type));
            free_signal(s);
            return nullptr;
        }
        s->file_size = frame_count(length, width);
    } else {
        // A text value takes at least one character and a separator, so this is an estimate from 2
        // bytes per value: 600 bytes with dim 3 give 100 frames.
        s->file_size = frame_count(length, 2 * static_cast<int64_t>(s->dim > 1 ? s->dim : 1));
    }
    if (!s->methods->read_data(s, start, page))
        return fail_any(s, name);
    // Written after the read, so the header records file_size as read_data left it.
    head_printf(s->header, "samples", &s->file_size);
    head_printf(s->header, "remark", "Header created by mirel");
    return s;
}

// A null or empty name means default_header exactly as it stands, without a path search. The file
// is closed before returning, and the caller owns the header.
MirelHeader *header_from_file(const char *name)
{
    if (!name || !*name)
        name = default_header;
    int fd = open_read(name);
    if (fd < 0) {
        std::printf("Can't open file %s in header_from_file()\n", name);
        return nullptr;
    }
    MirelHeader *h = get_header(fd);
    close_header_file(h, fd);
    return h;
}

// Makes sure the Signal has an open file, writes the header and sets bytes_skip to where the data
// begin. A descriptor that is already open is used as it is, without creating or truncating
// anything.
int output_header(Signal *s)
{
    if (!s)
        return 0;
    MirelHeader *h = s->header;
    if (s->file < 0) {
        if (!h || !is_zuna(h)) {
            s->file = s->name ? ::open(s->name, O_RDWR | O_CREAT | O_TRUNC, 0666) : -1;
        } else if (h->zuna_hdr) {
            header *hd = h->zuna_hdr;
            // The negative fallback stands for a missing item, so a record_freq that is already
            // there and not negative is kept.
            if (s->freq > 0 && get_genhd_val("record_freq", hd, -1.2) < 0)
                add_double_item("record_freq", s->freq, hd);
            // A start time may be negative, so a sign test would not do; only an exact match with
            // the fallback value counts as missing.
            if (get_genhd_val("start_time", hd, -1.234) == -1.234)
                add_double_item("start_time", s->start_time, hd);
            // The descriptor is borrowed from the stream, which remains its owner.
            h->stream = s->name ? std::fopen(s->name, "w+") : nullptr;
            s->file = h->stream ? ::fileno(h->stream) : -1;
        }
    }
    if (s->file < 0)
        return 0;
    // With no header text nothing is written, and the data begin at byte 0.
    if (!h || !h->text) {
        s->bytes_skip = 0;
        return 1;
    }
    int written = put_header(h, s->file);
    // For other headers the offset follows from the text length: 500 bytes of text put the data at
    // byte 512.
    s->bytes_skip = is_zuna(h) ? h->zuna_nbytes : h->nbytes + 12;
    return written;
}

// Writes the buffered window as a file of its own: header first, since that fixes bytes_skip, then
// the data. The file is closed only after both succeed.
int put_signal(Signal *s)
{
    if (!s || !s->name) {
        std::printf("Bad signal or no name in put_signal()\n");
        return 0;
    }
    // The window is measured before start_time and start_samp are changed below.
    double start = s->methods->buf_start(s);
    double page = s->methods->buf_end(s) - start;
    MirelHeader *h = s->header;
    // A header may hold the start time as text, as a ZUNA item or both, and each copy present is
    // updated so they agree.
    if (s->start_time != start && h) {
        if (h->text)
            head_printf(h, "start_time", &start);
        if (is_zuna(h) && h->zuna_hdr)
            set_zuna_start_time(h->zuna_hdr, start);
    }
    s->start_time = start;
    // The first buffered frame becomes frame 0 of the new file, wherever it lay in the old one.
    s->start_samp = 0;
    if (!output_header(s)) {
        std::printf("Couldn't open an output file (%s) in put_signal()\n", s->name);
        return 0;
    }
    if (!s->methods->write_data(s, start, page)) {
        std::printf("Problems writing data in put_signal()\n");
        return 0;
    }
    close_sig_file(s);
    return 1;
}
