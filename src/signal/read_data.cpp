// The read dispatcher and the readers that need no header library: raw
// interleaved frames and ASCII sample data; with the window rules that every
// reader shares and the file-size bookkeeping after each read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "signal/convert.h"
#include "signal/file_kind.h"
#include "signal/internal.h"
#include "signal/keyvalue.h"
#include "signal/readers.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "zuna/miio.h"
#include "zuna/types.h"

namespace sig::detail {

// Turns a request in seconds into a window of frames and fills one buffer per Signal element with
// it. read_data opens the file, checks the type and picks a reader; each reader here then plans
// the window, caps it to the memory limit, and returns early when the buffers already hold it or
// the window is empty. The Signal itself carries the state between calls: buff_size and start_samp
// describe what data holds, so they must change together with the buffers. File size and end time
// are corrected last, from the window that was really read.
Window plan_window(Signal *s, double start, double page)
{
    Window w;
    // Adding 0.5 rounds to the nearest frame: a start 0.25 s after start_time at 8000 Hz gives
    // 2000.5 and so frame 2000. A start before start_time gives a negative value and is raised to
    // frame 0.
    w.i0 = std::max(0, zq::saturate_i32((start - s->start_time) * s->freq + 0.5));
    w.n = std::max(0, zq::saturate_i32(page * s->freq + 0.5));
    // The previous length has to be saved before buff_size takes the new one, because cached()
    // compares the two and nothing else remembers it.
    w.old = s->buff_size;
    s->buff_size = w.n;
    return w;
}

// Caps the window at max frames, lowering w.n and buff_size together so that they stay equal. With
// a null who the cut is made without a message.
void limit_window(Signal *s, Window &w, int64_t max, const char *who)
{
    if (max < 0)
        max = 0;
    if (w.n <= max)
        return;
    w.n = static_cast<int32_t>(max);
    s->buff_size = w.n;
    if (who)
        std::fprintf(stderr, "%s: read request exceeds max_buff_size; limiting to %f sec.\n", who,
                     s->freq > 0 ? static_cast<double>(max) / s->freq : 0.0);
}

// The length is compared after the limit was applied, so repeating an oversized request still
// hits: capped from 1000 to 600 frames, the first read leaves 600 and the second finds 600 again.
// After a short read buff_size is smaller than the request, so the same request goes back to the
// file.
bool cached(const Signal *s, const Window &w) { return s->data && w.old == w.n && w.i0 == s->start_samp; }

void clear_window(Signal *s, bool times)
{
    if (s->data) {
        // Walks dim buffers, so dim must still be the count that data was allocated for; change
        // dim only after the window is cleared.
        for (int e = 0; e < s->dim; ++e)
            std::free(s->data[e]);
        std::free(s->data);
        s->data = nullptr;
    }
    s->buff_size = 0;
    if (times) {
        std::free(s->rec_times);
        s->rec_times = nullptr;
    }
}

// A window of no frames counts as success: the caller gets 1, null data and start_samp at the
// requested frame.
int empty_window(Signal *s, const Window &w, bool times)
{
    clear_window(s, times);
    s->start_samp = w.i0;
    return 1;
}

void too_small(Signal *s, double start)
{
    std::fprintf(stderr, "File %s too small to reach requested segment at time %g\n",
                 s->name ? s->name : "NULL", start);
}

// Gives null for a null Signal, a missing header or another magic, so callers can test the result
// alone before touching ZUNA fields.
header *zuna_header(const Signal *s)
{
    return s && s->header && s->header->magic == ZUNA_MAGIC ? s->header->zuna_hdr : nullptr;
}

} // namespace sig::detail

using namespace sig::detail;

namespace {

constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Reverses the bytes of every value of every element buffer.
void swap_values(Signal *s, int size)
{
    // Single bytes have no order. The loop below covers buff_size values, so a short read must
    // have lowered buff_size before this runs, or bytes that were never read would be swapped too.
    if (size < 2 || !s->data)
        return;
    for (int e = 0; e < s->dim; ++e) {
        auto *p = static_cast<unsigned char *>(s->data[e]);
        for (int k = 0; p && k < s->buff_size; ++k)
            std::reverse(p + static_cast<size_t>(k) * size, p + static_cast<size_t>(k + 1) * size);
    }
}

// Element size of a type code, 0 for one that cannot be read raw.
int element_size(int masked)
{
    switch (masked) {
    case 1: case 2: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 7: return 4;
    case 8: return 8;
    default: return 0;
    }
}

// Clears the window before returning 0, so a failed read leaves no half-filled buffers that
// cached() could accept later. An empty message prints nothing and serves where make_buffers was
// handed its own texts.
int fail(Signal *s, const char *message)
{
    std::fputs(message, stderr);
    clear_window(s);
    return 0;
}

// Puts freshly read raw values into the host's order where the header
// states theirs: ZUNA records big-endian as their machine code says,
// Nirvonics samples in the order of the header's variant. Headerless and
// SIG data are in the host's order.
void to_host_order(Signal *s, int size)
{
    const MirelHeader *h = s->header;
    bool big;
    if (const header *z = zuna_header(s)) {
        big = z->common.obx || obx_default(z->common.machine_code);
    } else if (h && (h->magic == NIRVONICS_MAGIC_B || h->magic == NIRVONICS_MAGIC_L) && size == 2) {
        big = h->magic == NIRVONICS_MAGIC_B;
    } else {
        return;
    }
    // Equal means the orders differ: big-endian data on a little-endian host is true and true,
    // little-endian data on a big-endian host is false and false. The two mixed cases need no
    // swap.
    if (big == kHostLittle)
        swap_values(s, size);
}

// True for tagged FEA files, which read_data exempts from the shortcut for pages under one period.
bool tagged_zuna(const Signal *s)
{
    const header *z = zuna_header(s);
    return z && z->hd.fea && z->common.tag;
}

} // namespace

// Needs start_samp and buff_size to describe the finished read. A short read can only lower
// file_size here: start_samp 1000 with 200 frames read cuts 5000 to 1200, and at 100 Hz from time
// 0 the end time becomes 12 s.
void check_file_size(Signal *s, int short_read)
{
    if (!s)
        return;
    int64_t end = int64_t{s->start_samp} + s->buff_size;
    if (short_read && end < s->file_size) {
        s->file_size = static_cast<int>(end);
        std::fprintf(stderr, "Adjusting file size of %s to %d samples\n", s->name ? s->name : "NULL",
                     s->file_size);
    }
    // The end time is left alone when the frequency is not finite or lies strictly between -1 and
    // 1, since its truncated value is then 0.
    if (std::isfinite(s->freq) && std::trunc(s->freq) != 0) {
        double t = s->start_time + s->file_size / s->freq;
        if (t != s->end_time)
            s->end_time = t;
    }
}

int get_binary(Signal *s, double start, double page, int size)
{
    if (!s || s->dim < 1 || s->file < 0)
        return 0;
    Window w = plan_window(s, start, page);
    // The size is validated only further down, so a size of 0 or less counts as 1 here to keep the
    // divisions by fb defined.
    const int64_t fb = int64_t{s->dim} * (size > 0 ? size : 1);
    limit_window(s, w, max_buff_bytes / fb, "get_binary");
    if (cached(s, w))
        return 1;
    if (w.n == 0)
        return empty_window(s, w);
    // Only a window that runs past the known size makes the file be measured again, which picks up
    // data appended since. Integer division drops a partial last frame: 5026 bytes with 1024
    // skipped and 4-byte frames give 4002 / 4 = 1000 frames.
    if (s->file_size < int64_t{w.i0} + w.n) {
        off_t end = lseek(s->file, 0, SEEK_END);
        int64_t frames = (static_cast<int64_t>(end) - s->bytes_skip) / fb;
        s->file_size = static_cast<int>(std::clamp<int64_t>(frames, 0, INT32_MAX));
        // Only a start at or beyond the end is an error; a window that begins inside the file and
        // runs past it is read as far as it goes.
        if (w.i0 >= s->file_size) {
            too_small(s, start);
            clear_window(s);
            return 0;
        }
    }
    check_file_size(s, 0);
    // Computed in off_t, because frame number times frame size can pass the 32-bit range.
    const off_t at = static_cast<off_t>(s->bytes_skip) + static_cast<off_t>(w.i0) * fb;
    if (lseek(s->file, at, SEEK_SET) != at)
        return fail(s, "Can't seek to data segment start in get_binary()\n");
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return fail(s, "Unknown data type (size) in get_binary()\n");
    auto width = [size](int) { return size; };
    if (!make_buffers(s, w, width, "Can't allocate data pointer array in get_binary()\n",
                      "Can't allocate data array in get_binary()\n"))
        return fail(s, "");
    bool short_read = false;
    // With one element the file layout is already the buffer layout, so the values are read in
    // place without a bounce buffer.
    if (s->dim == 1) {
        size_t want = static_cast<size_t>(w.n) * size;
        size_t got = read_full(s->file, s->data[0], want);
        if (got < want) {
            // Division drops the bytes of a value that was cut off by the end of the file.
            s->buff_size = static_cast<int>(got / size);
            short_read = true;
        }
    } else {
        const size_t frame = static_cast<size_t>(fb);
        // At most 500 frames are held at a time. With three 2-byte elements a frame is 6 bytes and
        // the bounce buffer at most 3000.
        const size_t bounce_size = std::min(frame * 500, frame * static_cast<size_t>(w.n));
        auto *bounce = static_cast<unsigned char *>(std::malloc(bounce_size));
        if (!bounce)
            return fail(s, "Can't allocate data buffer in get_binary()\n");
        int32_t done = 0;
        while (done < w.n) {
            size_t want = std::min(bounce_size, frame * static_cast<size_t>(w.n - done));
            size_t got = read_full(s->file, bounce, want);
            size_t frames = got / frame;
            // Splits interleaved frames: for that 6-byte frame, element 2 of frame j is taken from
            // byte j * 6 + 4 and lands at index done + j of its own buffer.
            for (size_t j = 0; j < frames; ++j)
                for (int e = 0; e < s->dim; ++e)
                    std::memcpy(static_cast<unsigned char *>(s->data[e]) + (done + j) * size,
                                bounce + j * frame + static_cast<size_t>(e) * size, static_cast<size_t>(size));
            done += static_cast<int32_t>(frames);
            // The whole frames of a partial block are already counted at this point, so leaving
            // the loop keeps them.
            if (got != want)
                break;
        }
        std::free(bounce);
        if (done < w.n) {
            s->buff_size = done;
            short_read = true;
        }
    }
    if (s->buff_size == 0)
        return fail(s, "Unable to read any data in get_binary()\n");
    // Swapping must follow the buff_size correction above, and start_samp must be set before
    // check_file_size, which adds the two.
    to_host_order(s, size);
    s->start_samp = w.i0;
    check_file_size(s, short_read ? 1 : 0);
    return 1;
}

namespace {

// The ASCII reader's stream over its own descriptor; closing it and the
// Signal's file leaves the Signal closed with its descriptor closed once.
struct AsciiInput {
    Signal *s;
    FILE *fp = nullptr;
    char *line = nullptr;
    size_t capacity = 0;

    explicit AsciiInput(Signal *sig) : s(sig) {}
    ~AsciiInput()
    {
        std::free(line);
        if (fp)
            std::fclose(fp);
        // The file is closed after every ASCII read, failed ones included; read_data opens it
        // again by name for the next one.
        close_sig_file(s);
    }
    AsciiInput(const AsciiInput &) = delete;
    AsciiInput &operator=(const AsciiInput &) = delete;

    bool open()
    {
        // The stream gets a duplicate descriptor, because fclose closes the one it owns while
        // s->file is closed separately. When fdopen fails no stream owns the duplicate, so it is
        // closed by hand.
        int d = dup(s->file);
        if (d < 0)
            return false;
        fp = fdopen(d, "r");
        if (!fp) {
            ::close(d);
            return false;
        }
        return fseeko(fp, s->bytes_skip, SEEK_SET) == 0;
    }
    // The next line, of any length; false at the end of the input.
    bool next() { return getline(&line, &capacity, fp) >= 0; }
};

} // namespace

int get_ascii(Signal *s, double start, double page)
{
    if (!s || s->dim < 1 || s->file < 0)
        return 0;
    Window w = plan_window(s, start, page);
    // Eight bytes per value whatever the final type, since the text is first parsed into doubles.
    limit_window(s, w, max_buff_bytes / (int64_t{s->dim} * 8), "get_ascii");
    if (cached(s, w))
        return 1;
    if (w.n == 0)
        return empty_window(s, w);
    s->start_samp = w.i0;
    bool short_read = false;
    {
        AsciiInput in(s);
        if (!in.open())
            return fail(s, "Can't fseek to data start in get_ascii()\n");
        // Lines have no fixed length, so frame i0 can only be reached by reading the i0 lines
        // before it; one line holds one frame.
        for (int32_t k = 0; k < w.i0; ++k)
            if (!in.next())
                return fail(s, "Error while seeking in ascii file in get_ascii()\n");
        // The buffers hold doubles until the conversion below.
        bool doubles = (s->type & 0xf) == 8;
        if (!make_buffers(s, w, [](int) { return 8; }, "Can't allocate buffer pointer array in get_ascii()\n",
                          "Can't allocate data array in get_ascii()\n", !doubles))
            return fail(s, "");
        for (int32_t k = 0; k < w.n; ++k) {
            if (!in.next()) {
                if (k == 0)
                    return fail(s, "Error while reading ascii input\n");
                // buff_size has to be lowered before check_file_size, which takes the end of the
                // data from it.
                s->buff_size = k;
                short_read = true;
                check_file_size(s, 1);
                break;
            }
            const char *item = in.line;
            // A missing or unreadable word becomes 0: with three elements the line "1.5 abc" gives
            // 1.5, 0 and 0. Surplus words on the line are ignored.
            for (int e = 0; e < s->dim; ++e) {
                double v = 0.0;
                if (item && *item && std::sscanf(item, "%lf", &v) != 1)
                    v = 0.0;
                static_cast<double *>(s->data[e])[k] = v;
                item = item && *item ? get_next_item(item) : item;
            }
        }
    }
    if ((s->type & 0xf) != 8) {
        int wanted = s->type;
        // The buffers hold doubles at this moment, so the type must say 8 while convert runs. The
        // wanted type is put back whether or not the conversion succeeds.
        s->type = 8;
        Signal *c = convert(s, wanted);
        s->type = wanted;
        if (!c) {
            std::fprintf(stderr, "Couldn't convert from doubles to type %d in get_ascii()\n", wanted);
            clear_window(s);
            return 0;
        }
        if (c != s) {
            // When convert returns another Signal, its buffers are swapped into s and the doubles
            // leave with c.
            std::swap(c->data, s->data);
            free_signal(c);
        }
    }
    // A short read already made this call inside the loop, with its flag set.
    if (!short_read)
        check_file_size(s, 0);
    return 1;
}

int read_data(Signal *s, double start, double page)
{
    if (!s) {
        std::fprintf(stderr, "Null Signal pointer in read_data()\n");
        return 0;
    }
    if (debug_level >= 1) {
        std::fprintf(stderr, "read_data: s->name = \"%s\".  s->file = %d.\n", s->name ? s->name : "NULL", s->file);
        std::fprintf(stderr, "read_data: start: %f, page_size: %f\n", start, page);
    }
    if (is_feasd_sphere(s))
        close_sig_file(s);
    MirelHeader *h = s->header;
    const bool zuna = h && h->magic == ZUNA_MAGIC;
    if (s->file < 0) {
        s->file = s->name ? ::open(s->name, O_RDONLY) : -1;
        if (s->file < 0) {
            std::fprintf(stderr, "read_data(): Can't open the data file or file doesn't exist\n");
            return 0;
        }
        if (zuna) {
            if (debug_level && !is_feasd_sphere(s))
                std::fprintf(stderr, "in read_data, not a sphere file, seeking..\n");
            // The stream is built on s->file itself, not on a duplicate, so both share one
            // descriptor and one file position.
            h->stream = fdopen(s->file, "r");
            if (!h->stream || fseeko(h->stream, s->bytes_skip, SEEK_SET) != 0) {
                std::fprintf(stderr, "read_data: Can't skip header (%d bytes) of ZUNA file.\n", s->bytes_skip);
                return 0;
            }
        }
    }
    if (s->dim < 1 || s->dim > kMaxSignalDim) {
        std::fprintf(stderr, "read_data: Signal %s has %d elements.\n", s->name ? s->name : "NULL", s->dim);
        return 0;
    }
    install_signal_methods(s);
    if (start < s->start_time)
        start = s->start_time;
    // Compared with the period itself: page * freq can round to just below 1.
    if (!tagged_zuna(s) && page >= 0 && page < 1.0 / s->freq)
        return 1;
    header *z = zuna ? h->zuna_hdr : nullptr;
    // Spectrograms are told by flag bits and tested before the vector check, as they have a reader
    // of their own.
    if ((s->type & 0xff000) == 0x6000 && z) {
        if (z->common.type != FT_FEA)
            return std::fprintf(stderr, "%s: wrong ZUNA file type for spectrogram.\n", "read_data"), 0;
        if (!z->hd.fea || z->hd.fea->fea_type != FEA_SPEC)
            return std::fprintf(stderr, "%s: wrong FEA subtype for spectrogram.\n", "read_data"), 0;
        // A negative page asks for the whole file here too.
        if (page < 0)
            page = s->freq > 0 ? s->file_size / s->freq : 0;
        return get_zuna_fspec(s, start, page);
    }
    if (!is_vector_signal(s->type)) {
        std::fprintf(stderr, "Unknown data type %d in read_data()\n", s->type);
        return 0;
    }
    // A negative page asks for the whole file: 16000 samples at 8000 Hz become 2 s.
    if (page < 0 && s->freq > 0)
        page = s->file_size / s->freq;
    if ((s->type & 0xf00) == 0x100)
        return get_ascii(s, start, page);
    // Clears bits 12 to 19, so that the flags there do not hide the element code.
    const int masked = s->type & static_cast<int>(0xfff00fffu);
    int size = element_size(masked);
    if (masked == P_MIXED) {
        if (!z || z->common.type != FT_FEA) {
            std::fprintf(stderr, "%s: signal type P_MIXED but not ZUNA FEA file.\n", "read_data");
            return 0;
        }
        if (!(size = size_of_fea_unmixed(s))) {
            std::fprintf(stderr, "weird signal type in read_data(%s)\n", s->name ? s->name : "NULL");
            return 0;
        }
    } else if (!size) {
        std::fprintf(stderr, "Unknown data type %d in read_data()\n", s->type);
        return 0;
    }
    if (z) {
        switch (z->common.type) {
        case FT_SD:
            return get_zuna_sd(s, start, page, size);
        case FT_FEA:
            if (debug_level)
                std::fprintf(stderr, "is FT_FEA,s->type: %d\n", s->type);
            if (z->hd.fea && z->hd.fea->fea_type == FEA_SD && s->type == P_SHORT) {
                if (debug_level)
                    std::fprintf(stderr, "calling get_zuna_sd\n");
                return get_zuna_sd(s, start, page, size);
            }
            // FEA records whose fields share one type look like plain interleaved frames and can
            // be read raw; the others go through the record reader.
            if (isa_homogeneous_vector_signal_etc(s)) {
                if (debug_level)
                    std::fprintf(stderr, "calling get_binary\n");
                return get_binary(s, start, page, size);
            }
            if (debug_level)
                std::fprintf(stderr, "calling get_zuna_fea\n");
            return get_zuna_fea(s, start, page);
        default:
            std::fprintf(stderr, "read_data: Called on unsupported ZUNA file type.\n");
            return 0;
        }
    }
    return get_binary(s, start, page, size);
}
