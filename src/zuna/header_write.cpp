// The header writer: preamble, fixed part, type part and parameter list,
// then the foreign header and the alignment pad, and the preamble again once
// the data offset is known.
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "zuna/header_io.h"
#include "zuna/handles.h"
#include "zuna/header_io_priv.h"
#include "zuna/miio.h"

namespace {

// State of one write_header call.
struct WriteState {
    // Set from the header's own obx field in write_header before the first byte goes out. Other
    // functions read it through flag().
    int obx = 0;
    // How many headers enclose the one being written. recursive_wh raises it around embedded
    // headers and compares it with MAX_HEADER_DEPTH on entry.
    int depth = 0;
};

// Gives current a valid target outside a write_header call. The exported writers, such as
// put_longs and write_par, can then be called on their own and pass a flag of 0.
WriteState idle_state;
WriteState *current = &idle_state;

// Reduces obx to 0 or 1, so a stored value such as 5 reaches the miio calls as 1.
int flag() { return current->obx ? 1 : 0; }

void debug(const char *text)
{
    if (ZunaDebug)
        std::fputs(text, stderr);
}

// Value writers that end the process with `what` on a short write.
void short_out(int16_t v, FILE *fp, const char *what)
{
    if (miio_put_short(&v, 1, flag(), fp) != 1)
        hd_error(what);
}

// A count of zero or less writes nothing and is not an error.
void shorts_out(const int16_t *v, int n, FILE *fp, const char *what)
{
    if (n > 0 && miio_put_short(v, n, flag(), fp) != n)
        hd_error(what);
}

void long_out(int32_t v, FILE *fp, const char *what)
{
    if (miio_put_long(&v, 1, flag(), fp) != 1)
        hd_error(what);
}

void float_out(float v, FILE *fp, const char *what)
{
    if (miio_put_float(&v, 1, flag(), fp) != 1)
        hd_error(what);
}

// Adds no terminator. A caller that needs a NUL on disk counts it in n, as write_genhd does for
// codes, or pads afterwards, as write_par does. With n equal to 0 the pointer is not used, so
// name_out may pass a null name.
void chars_out(const char *s, size_t n, FILE *fp, const char *what)
{
    if (n > 0 && miio_put_char(s, static_cast<int>(n), flag(), fp) != static_cast<int>(n))
        hd_error(what);
}

// Works through a fixed block of zeros, so the count may be larger than the buffer: 10000 bytes go
// out as 4096, 4096 and 1808. Zero or negative counts write nothing. The byte order flag plays no
// part because zeros read the same either way.
void nulls_out(int64_t n, FILE *fp, const char *what)
{
    static const char zeros[4096] = {};
    while (n > 0) {
        size_t k = n > static_cast<int64_t>(sizeof zeros) ? sizeof zeros : static_cast<size_t>(n);
        if (std::fwrite(zeros, 1, k, fp) != k)
            hd_error(what);
        n -= static_cast<int64_t>(k);
    }
}

// n floats from v, or n zeros when the array is missing.
void floats_out(const float *v, int n, FILE *fp, const char *what)
{
    // The count is tested before the pointer, so an absent array with no elements writes nothing.
    if (n <= 0)
        return;
    if (!v) {
        // The length is in bytes here, four for each float, and the multiplication is done in 64
        // bits.
        nulls_out(4LL * n, fp, what);
        return;
    }
    if (miio_put_float(v, n, flag(), fp) != n)
        hd_error(what);
}

// A fixed-width text field, always with a terminator within its width so
// that the reader, which refuses unterminated fields, takes it back.
void fixed_text_out(const char *field, size_t width, FILE *fp)
{
    // The width passed in is the size of a fixpart text field and must not exceed this buffer.
    char buf[32];
    std::memcpy(buf, field, width);
    // A field filled to its last byte loses that byte to the terminator: eight letters in an
    // eight-byte field leave seven on disk. The change is made in the copy, so the header in
    // memory keeps its text.
    if (!std::memchr(buf, 0, width))
        buf[width - 1] = 0;
    chars_out(buf, width, fp, "write_header");
}

// A name in the short-length form of the FEA part (no NUL on disk).
void name_out(const char *name, FILE *fp)
{
    // A null name is written as length 0 with no characters after it.
    size_t len = name ? std::strlen(name) : 0;
    // The length goes to disk as a signed 16-bit value, so a longer name ends the process instead
    // of wrapping to a wrong count.
    if (len > INT16_MAX)
        hd_error("write_header");
    short_out(static_cast<int16_t>(len), fp, "write_header");
    chars_out(name, len, fp, "write_header");
}

// Counts the entries before the null pointer that ends the list. A null list gives 0, which lets
// write_fea_part write a count whether or not the list exists.
int16_t list_count(char *const *list)
{
    size_t n = 0;
    while (list && list[n])
        ++n;
    if (n > INT16_MAX)
        hd_error("write_header");
    return static_cast<int16_t>(n);
}

// Four-byte words taken by a text with at least one NUL after it: length 3 gives 1, length 4 gives
// 2, and an empty text still takes 1. write_par uses the same formula for the size it puts on
// disk.
int64_t words(const char *text) { return (static_cast<int64_t>(std::strlen(text)) + 4) / 4; }

// One word for each coefficient plus one for the two 16-bit sizes in front of them, so 3 zeros and
// 2 poles give 6. A null function takes no space.
int64_t zfunc_words(const zfunc *z) { return z ? z->nsiz + z->dsiz + 1 : 0; }

// The order of these calls is the disk layout, so a field cannot be moved or resized without
// breaking readers. fix_header must have run first, because hsize and fixpartsiz are written from
// here.
void write_fixed_part(const fixpart &c, FILE *fp)
{
    short_out(c.type, fp, "write_header");
    short_out(c.pad1, fp, "write_header");
    long_out(c.check, fp, "write_header");
    fixed_text_out(c.date, sizeof c.date, fp);
    fixed_text_out(c.hdvers, sizeof c.hdvers, fp);
    fixed_text_out(c.prog, sizeof c.prog, fp);
    fixed_text_out(c.vers, sizeof c.vers, fp);
    fixed_text_out(c.progdate, sizeof c.progdate, fp);
    long_out(c.ndrec, fp, "write_header");
    short_out(c.tag, fp, "write_header");
    short_out(c.nd1, fp, "write_header");
    for (int32_t v : {c.ndouble, c.nfloat, c.nlong, c.nshort, c.nchar, c.fixpartsiz, c.hsize})
        long_out(v, fp, "write_header");
    fixed_text_out(c.user, sizeof c.user, fp);
    shorts_out(c.spares, 10, fp, "write_header");
}

// Writes the scalar fields in disk order. The two zero functions are not stored here: their
// pointer slots become zero words, and recursive_wh writes their contents later as parameters 9
// and 12.
void write_sd_part(const sd_header &s, FILE *fp)
{
    const char *w = "write_header";
    short_out(s.equip, fp, w);
    short_out(s.pad1, fp, w);
    float_out(s.max_value, fp, w);
    float_out(s.sf, fp, w);
    float_out(s.src_sf, fp, w);
    short_out(s.synt_method, fp, w);
    short_out(s.pad2, fp, w);
    float_out(s.scale, fp, w);
    float_out(s.dcrem, fp, w);
    for (int16_t v : {s.q_method, s.v_excit_method, s.uv_excit_method, s.spare1, s.nchan,
                      s.synt_interp, s.synt_pwr, s.synt_rc, s.synt_order, s.pad3})
        short_out(v, fp, w);
    long_out(s.start, fp, w);
    long_out(s.nan, fp, w);
    shorts_out(s.spares, 16, fp, w);
    // A memory address has no meaning in a file, so the slot is kept at its width but holds zero.
    long_out(0, fp, w);   // prefilter
    long_out(0, fp, w);   // de_emp
}

// As in the SD part, pointers go out as zero words. The contents of pre_emp follow later as
// parameter 5, while the freqs array is not written by this function.
void write_spec_part(const spec_header &s, FILE *fp)
{
    const char *w = "write_header";
    long_out(s.start, fp, w);
    long_out(s.nan, fp, w);
    for (int16_t v : {s.frmlen, s.order_vcd, s.order_unvcd, s.win_type})
        short_out(v, fp, w);
    float_out(s.sf, fp, w);
    short_out(s.spec_an_meth, fp, w);
    short_out(s.pad1, fp, w);
    float_out(s.dcrem, fp, w);
    for (int16_t v : {s.post_proc, s.frame_meth, s.voicing, s.freq_format, s.spec_type, s.contin})
        short_out(v, fp, w);
    long_out(s.num_freqs, fp, w);
    shorts_out(s.spares, 20, fp, w);
    long_out(0, fp, w);   // freqs
    long_out(0, fp, w);   // pre_emp
}

void write_filt_part(const filt_header &f, FILE *fp)
{
    const char *w = "write_header";
    // The reader refuses negative array counts; do not write them.
    if (f.nbands < 0 || f.npoints < 0)
        hd_error(w);
    for (int16_t v : {f.max_num, f.max_den, f.func_spec, f.nbands, f.npoints, f.g_size, f.nbits,
                      f.type, f.method})
        short_out(v, fp, w);
    shorts_out(f.spares, 20, fp, w);
    short_out(f.pad1, fp, w);
    // Four zero words keep their place in the layout, and the array values themselves come
    // directly after them.
    for (int i = 0; i < 4; ++i)
        long_out(0, fp, w);
    // Each band has two edges, so 3 bands give 6 floats. An array that is null in memory is still
    // written at full length as zeros, which keeps the following values at the offsets that the
    // counts imply.
    floats_out(f.bandedges, 2 * f.nbands, fp, w);
    floats_out(f.points, f.npoints, fp, w);
    // gains and wts share one count, and both are written even when one of them is missing.
    int nw = filt_weight_count(f);
    floats_out(f.gains, nw, fp, w);
    floats_out(f.wts, nw, fp, w);
}

void write_scbk_part(const scbk_header &s, FILE *fp)
{
    const char *w = "write_header";
    long_out(s.num_items, fp, w);
    short_out(s.distortion, fp, w);
    short_out(static_cast<int16_t>(s.num_cdwds), fp, w);
    float_out(s.convergence, fp, w);
    short_out(s.codebook_type, fp, w);
    short_out(s.element_num, fp, w);
    shorts_out(s.spares, 20, fp, w);
}

// Writes the counts and the per-field tables first, then one variable-length record per field with
// its name, dimensions, codes and source fields. The later records depend on the ranks, types and
// derived flags already written, so the tables must come first.
void write_fea_part(const header &h, FILE *fp)
{
    const fea_header &f = *h.hd.fea;
    const fixpart &c = h.common;
    // The counts in the common part may be larger than those of the FEA part but not smaller. The
    // same holds for the four checks that follow.
    qrv_assert(c.ndouble >= f.ndouble, "p->common.ndouble >= fea->ndouble");
    qrv_assert(c.nfloat >= f.nfloat, "p->common.nfloat >= fea->nfloat");
    qrv_assert(c.nlong >= f.nlong, "p->common.nlong >= fea->nlong");
    qrv_assert(c.nshort >= f.nshort, "p->common.nshort >= fea->nshort");
    qrv_assert(c.nchar >= f.nbyte, "p->common.nchar >= fea->nbyte");
    const int n = f.field_count;
    // A FEA header without fields is refused before any of this part is written, though the
    // preamble and fixed part may already be out.
    if (n == 0)
        hd_error("cannot write null fea header");
    qrv_assert(f.names && f.sizes && f.ranks && f.types && f.starts,
               "write_header: FEA field tables missing");
    const char *w = "write_header";
    short_out(f.fea_type, fp, w);
    short_out(f.segment_labeled, fp, w);
    short_out(static_cast<int16_t>(f.field_count), fp, w);
    short_out(f.field_order, fp, w);
    // Nine zero words hold their place in the layout. The tables follow separately below.
    for (int i = 0; i < 9; ++i)
        long_out(0, fp, w);
    shorts_out(f.spares, 16, fp, w);
    put_longs(fp, f.sizes, n);
    put_longs(fp, f.starts, n);
    put_shorts(fp, f.ranks, n);
    put_shorts(fp, f.types, n);
    for (int32_t v : {f.ndouble, f.nfloat, f.nlong, f.nshort, f.nbyte, f.ndcplx, f.nfcplx,
                      f.nlcplx, f.nscplx, f.nbcplx})
        long_out(v, fp, w);
    // The flags take n shorts in either case. Without a table, zeros mark all fields as not
    // derived, and the bytes after them stay where a reader looks for them.
    if (f.derived) {
        put_shorts(fp, f.derived, n);
    } else {
        for (int i = 0; i < n; ++i)
            short_out(0, fp, w);
    }
    for (int i = 0; i < n; ++i) {
        qrv_assert(f.names[i] != nullptr, "write_header: FEA field without a name");
        if (!*f.names[i])  // the reader refuses an empty name
            hd_error("cannot write an empty fea field name");
        name_out(f.names[i], fp);
        // A field of rank 0 has no dimension list on disk. With a positive rank the list is
        // required, since its length is already fixed by the ranks table.
        if (f.ranks[i] > 0) {
            if (!f.dimens || !f.dimens[i])
                hd_error(w);
            put_longs(fp, f.dimens[i], f.ranks[i]);
        }
        // The code list is present just for CODED fields. If such a field has no list in memory, a
        // count of 0 is still written.
        if (f.types[i] == CODED) {
            char *const *codes = f.enums ? f.enums[i] : nullptr;
            short_out(list_count(codes), fp, w);
            for (int k = 0; codes && codes[k]; ++k)
                name_out(codes[k], fp);
        }
        // Source names are taken when the field is flagged as derived and a list table exists.
        // Otherwise src is null and the field gets a count of 0, so the count is present for all
        // fields.
        char *const *src = f.derived && f.derived[i] && f.srcfields ? f.srcfields[i] : nullptr;
        short_out(list_count(src), fp, w);
        for (int k = 0; src && src[k]; ++k)
            name_out(src[k], fp);
    }
}

// Size of a text, zfunc or reference parameter that the reader takes.
int16_t param_size(int64_t words)
{
    return static_cast<int16_t>(words > MAX_PARAM_WORDS ? MAX_PARAM_WORDS : words);
}

std::string host_and_directory()
{
    // The buffer starts as zeros and gethostname is given one byte less, so the name stays
    // terminated even if it is cut off.
    char host[256] = {};
    // A failed lookup leaves the host empty, and the result then begins with the colon.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = 0;
    char dir[200];
    std::string path = host;
    path += ":";
    // getcwd returns null when the path and its terminator do not fit in 200 bytes, among other
    // failures. The fixed text then takes the place of the directory.
    path += getcwd(dir, sizeof dir) ? dir : "Couldn't get directory name";
    return path;
}

// Prefers the login name and falls back to the password database, as getlogin can return null in a
// process without a terminal. User id 0 gets no fallback.
void stamp_user(fixpart &c)
{
    const char *name = getlogin();
    if (!name && getuid() != 0) {
        if (const passwd *pw = getpwuid(getuid()))
            name = pw->pw_name;
    }
    if (name) {
        // Keeps at most seven characters, so a ten-letter name is cut, and strncpy fills the rest
        // of the seven with zeros.
        std::strncpy(c.user, name, 7);
        c.user[7] = 0;
    } else {
        // With no name found, the text already in the field stays and is merely ended at the
        // eighth byte.
        c.user[7] = 0;
    }
}

void stamp_date(fixpart &c)
{
    // A zero from inhibit_hdr_date keeps the existing date for one write. The switch is set back
    // here, so the next header is stamped again.
    if (update_date == 0) {
        update_date = 1;
        return;
    }
    std::time_t now = std::time(nullptr);
    const char *t = std::ctime(&now);
    std::memset(c.date, 0, sizeof c.date);
    if (t) {
        std::strncpy(c.date, t, sizeof c.date - 1);
        // ctime ends its text with a newline, which is replaced by a blank so that it does not end
        // up in the stored date.
        if (char *nl = std::strchr(c.date, '\n'))
            *nl = ' ';
    }
}

// Writes eight longs in a fixed order. write_header calls this twice at the start of the file, so
// both passes must produce the same number of bytes or the second would run into the fixed part.
void write_preamble(const preamble &p, FILE *fp)
{
    for (int32_t v : {p.machine_code, p.check_code, p.data_offset, p.record_size, p.check, p.obx,
                      p.align_pad_size, p.foreign_hd})
        long_out(v, fp, "error writing preamble 1");
}

void write_foreign_header(header *hd, FILE *fp, preamble &pre)
{
    // The length is held as a floating-point item. It is cut to a whole number and limited to 32
    // bits, and a missing item yields 0, which ends the function with pre.foreign_hd still zero.
    int32_t n = zq::saturate_i32(std::trunc(get_genhd_val("foreign_hd_length", hd, 0.0)));
    if (n <= 0)
        return;
    // The position is taken before the bytes are written, since the preamble records where the
    // foreign header starts. If the stream cannot report a position, or it is too large for 32
    // bits, 0 is recorded.
    off_t at = ftello(fp);
    pre.foreign_hd = at > 0 && at <= INT32_MAX ? static_cast<int32_t>(at) : 0;
    size_t have = 0;
    const unsigned char *bytes = nullptr;
    // Despite its name, the item holds a number that foreign_header_bytes looks up, not an address
    // to follow.
    int32_t id = get_genhd_val_l("foreign_hd_ptr", hd, 0);
    if (id != 0)
        bytes = zuna::foreign_header_bytes(id, &have);
    if (!bytes) {
        std::fprintf(stderr, "write_header: Warning, foreign_hd_length is non-zero (%d), but\n", n);
        std::fprintf(stderr, "write_header: foreign_hd_ptr is undefined or NULL\n");
        have = 0;
    }
    // Takes the smaller of the announced and the held length. With 100 announced and 60 held, 60
    // bytes are copied and 40 zeros follow, so the file matches foreign_hd_length.
    size_t k = have < static_cast<size_t>(n) ? have : static_cast<size_t>(n);
    if (k > 0 && std::fwrite(bytes, 1, k, fp) != k)
        hd_error("write_header - foreign header");
    // Bytes the registry does not hold are written as zeros, never read past.
    nulls_out(static_cast<int64_t>(n) - static_cast<int64_t>(k), fp,
              "write_header - foreign header");
}

} // namespace

// Does not return, and callers rely on that: they go on without an error path of their own.
// Whatever was already written to the file stays there.
[[noreturn]] void hd_error(const char *text)
{
    std::fprintf(stderr, "internal header routine error:\nheader: %s\n", text);
    std::exit(1);
}

void putnulls(int n, FILE *fp) { nulls_out(n, fp, "write_header"); }

// The exported counterpart of shorts_out. It takes the byte order from the current write state, so
// within write_header it follows that header's obx.
void put_shorts(FILE *fp, const int16_t *values, int n)
{
    if (n > 0 && miio_put_short(values, n, flag(), fp) != n)
        hd_error("put_shorts: I/O error");
}

void put_longs(FILE *fp, const int32_t *values, int n)
{
    if (n > 0 && miio_put_long(values, n, flag(), fp) != n)
        hd_error("put_longs: I/O error");
}

// A parameter is a code, a size in words, the text, and NULs up to the end of the last word. "abc"
// gives size 1 and one NUL; "abcd" gives size 2 and four NULs.
void write_par(int code, const char *text, FILE *fp)
{
    size_t len = std::strlen(text);
    // A longer text would be refused by the reader ("optional parameter too long").
    if (len > static_cast<size_t>(MAX_TEXT_LENGTH))
        hd_error("write_par: text too long");
    int16_t w = static_cast<int16_t>((len + 4) / 4);
    short_out(static_cast<int16_t>(code), fp, "write_par");
    short_out(w, fp, "write_par");
    chars_out(text, len, fp, "write_par");
    // The padding is between 1 and 4 bytes, so the text on disk has a terminator.
    nulls_out(4 * static_cast<int64_t>(w) - static_cast<int64_t>(len), fp, "write_par");
}

// Writes the name as an ordinary text parameter, then the element count, the type, the code list
// for CODED items, and last the values. The layout of the values depends on the type, which is why
// the type precedes them.
void write_genhd(int code, gen_hd *item, FILE *fp)
{
    qrv_assert(item != nullptr, "write_genhd: item is NULL");
    // Items picked out by this test leave no trace in the file, not even their name.
    if (is_open_file_item(item->name))
        return;
    const char *w = "write_genhd";
    write_par(code, item->name, fp);
    int32_t count = static_cast<int32_t>(item->size);
    if (miio_put_int(&count, 1, flag(), fp) != 1)
        hd_error(w);
    short_out(item->type, fp, w);
    if (item->type == CODED) {
        for (char **c = item->codes; c && *c; ++c) {
            // The length includes the NUL and is therefore at least 1, which leaves 0 free to mark
            // the end of the list. name_out differs: it counts and writes no NUL.
            size_t len = std::strlen(*c) + 1;
            if (len > INT16_MAX)
                hd_error(w);
            short_out(static_cast<int16_t>(len), fp, w);
            chars_out(*c, len, fp, w);
        }
        short_out(0, fp, w);
    }
    int n = count;
    // Starts equal to n so that a type without a case below writes no values and still passes the
    // final check.
    int done = n;
    switch (item->type) {
    case DOUBLE: done = miio_put_double(static_cast<double *>(item->d_ptr), n, flag(), fp); break;
    case FLOAT: done = miio_put_float(static_cast<float *>(item->d_ptr), n, flag(), fp); break;
    case LONG: done = miio_put_long(static_cast<int32_t *>(item->d_ptr), n, flag(), fp); break;
    case SHORT:
    // The values of a CODED item are stored as shorts, like those of a SHORT item.
    case CODED: done = miio_put_short(static_cast<int16_t *>(item->d_ptr), n, flag(), fp); break;
    case CHAR:
    case BYTE:
    case EFILE:
    case AFILE: done = miio_put_char(static_cast<char *>(item->d_ptr), n, flag(), fp); break;
    default: break;
    }
    if (done != n)
        hd_error(w);
}

void write_zfunc(int code, const zfunc *zf, FILE *fp)
{
    qrv_assert(zf != nullptr, "write_zfunc: zf is NULL");
    const char *w = "write_zfunc";
    // The reader refuses negative sizes and parameters above its limit.
    if (zf->nsiz < 0 || zf->dsiz < 0 || zfunc_words(zf) > MAX_PARAM_WORDS)
        hd_error(w);
    short_out(static_cast<int16_t>(code), fp, w);
    // The size covers the two counts and both coefficient arrays. With nsiz 2 and dsiz 3 it is 6.
    short_out(static_cast<int16_t>(zfunc_words(zf)), fp, w);
    short_out(zf->nsiz, fp, w);
    short_out(zf->dsiz, fp, w);
    // A null array with a positive count becomes zeros, so the data matches the counts just
    // written.
    floats_out(zf->zeros, zf->nsiz, fp, w);
    floats_out(zf->poles, zf->dsiz, fp, w);
}

// Recomputes the size fields from the header's present contents, starting with the 40 of the fixed
// part. It must run after the last change to the header and before write_fixed_part, which stores
// the results.
void fix_header(header *hd)
{
    qrv_assert(hd != nullptr, "fix_header: hd is NULL");
    varsize &v = hd->variable;
    int64_t h = 40;
    hd->common.fixpartsiz = 40;
    for (int i = 0; i < 10; ++i) {
        if (v.srchead[i]) {
            // An embedded header is sized first because its hsize is added to this one. The same
            // pass also gives recursive_wh the hsize it announces before writing that header.
            fix_header(v.srchead[i]);
            h += v.srchead[i]->common.hsize;
        }
        if (v.source[i])
            h += words(v.source[i]);
    }
    if (v.refhd) {
        fix_header(v.refhd);
        h += v.refhd->common.hsize;
    }
    for (const char *t : {v.typtxt, v.comment, v.refer})
        if (t)
            h += words(t);
    // Walks all the hash chains, adding the name, the data and 6 more for each item.
    for (int b = 0; b < GENTABSIZ; ++b)
        for (const gen_hd *g = v.gentab[b]; g; g = g->next)
            h += words(g->name) + static_cast<int64_t>(g->size) * typesiz(g->type) + 6;
    switch (hd->common.type) {
    case FT_SPEC:
        h += 23 + zfunc_words(hd->hd.spec->pre_emp);
        break;
    case FT_SD:
        h += 24 + zfunc_words(hd->hd.sd->prefilter) + zfunc_words(hd->hd.sd->de_emp);
        break;
    case FT_FILT: {
        const filt_header &f = *hd->hd.filt;
        h += 19;
        if (f.bandedges)
            h += 8LL * f.nbands;
        if (f.points)
            h += 4LL * f.npoints;
        int64_t weights = f.func_spec == 1 ? 4LL * f.nbands : f.func_spec == 2 ? 4LL * f.npoints : 0;
        h += (f.gains ? weights : 0) + (f.wts ? weights : 0);
        break;
    }
    case FT_SCBK:
        h += 14;
        break;
    case FT_FEA: {
        const fea_header &f = *hd->hd.fea;
        h += 29 + 14LL * f.field_count;
        for (int i = 0; i < f.field_count; ++i) {
            if (f.names && f.names[i])
                h += static_cast<int64_t>(std::strlen(f.names[i]));
            if (f.ranks)
                h += 4LL * f.ranks[i];
            if (f.types && f.types[i] == CODED && f.enums && f.enums[i])
                for (char **c = f.enums[i]; *c; ++c)
                    h += static_cast<int64_t>(std::strlen(*c)) + 2;
            if (f.srcfields && f.srcfields[i])
                for (char **c = f.srcfields[i]; *c; ++c)
                    h += static_cast<int64_t>(std::strlen(*c)) + 2;
        }
        break;
    }
    default:
        break;
    }
    // Anything beyond the fixed part adds one word, matching the zero word that recursive_wh
    // writes at the end. A bare header keeps hsize equal to fixpartsiz, and recursive_wh uses that
    // equality to stop early.
    if (h > hd->common.fixpartsiz)
        h += 1;
    // The sum is kept in 64 bits and limited here, so it cannot wrap to a negative size.
    hd->common.hsize = h > INT32_MAX ? INT32_MAX : static_cast<int32_t>(h);
    hd->common.check = 27162;
}

void recursive_wh(header *hd, FILE *fp)
{
    qrv_assert(hd != nullptr, "recursive_wh: hd is NULL");
    // The reader refuses deeper nesting; never write what it cannot take back.
    if (current->depth > MAX_HEADER_DEPTH)
        hd_error("write_header: headers nested too deeply");
    // Must come before the fixed part is written, as hsize, fixpartsiz and check are among its
    // fields.
    fix_header(hd);
    // The header is stamped with the version of the format being written, whatever version it
    // carried before. strncpy also clears the rest of the field.
    std::strncpy(hd->common.hdvers, "1.97", sizeof hd->common.hdvers);
    if (ZunaDebug)
        std::fprintf(stderr, "write header: header version: %s\n", hd->common.hdvers);
    // This is a warning only, and writing continues.
    if (hd->common.type == FT_SD && get_sd_type(hd) == 0)
        std::fputs("write_header: Warning - type fields for SD file not set.", stderr);
    if (hd->common.type == FT_SPEC && hd->hd.spec->freq_format == 6) {
        std::fputs("ARB_FIXED type not implemented yet -- seek help.\n", stderr);
        std::exit(1);
    }
    write_fixed_part(hd->common, fp);
    switch (hd->common.type) {
    case FT_SD: write_sd_part(*hd->hd.sd, fp); break;
    case FT_SPEC: write_spec_part(*hd->hd.spec, fp); break;
    case FT_FILT: write_filt_part(*hd->hd.filt, fp); break;
    case FT_SCBK: write_scbk_part(*hd->hd.scbk, fp); break;
    case FT_FEA: write_fea_part(*hd, fp); break;
    default: break;
    }
    // A header of bare fixed part ends here, without parameters and without the closing zero word.
    if (hd->common.hsize == hd->common.fixpartsiz)
        return;

    varsize &v = hd->variable;
    if (v.ngen != 0)
        for (int b = 0; b < GENTABSIZ; ++b)
            for (gen_hd *g = v.gentab[b]; g; g = g->next)
                write_genhd(13, g, fp);
    if (v.typtxt)
        write_par(2, v.typtxt, fp);
    if (v.refer)
        write_par(3, v.refer, fp);
    if (v.comment)
        write_par(11, v.comment, fp);
    if (v.current_path)
        write_par(15, v.current_path, fp);
    // Stops at the first empty slot, so sources must fill the array from the front without gaps.
    // add_source_file and dup_header both do so.
    for (int i = 0; i < 10 && v.source[i]; ++i)
        write_par(1, v.source[i], fp);
    // Covers the sources and the reference header alike. Errors in between end the process, so the
    // matching decrement needs no cleanup path.
    ++current->depth;
    for (int i = 0; i < 10 && v.srchead[i]; ++i) {
        short_out(4, fp, "write_header");
        short_out(static_cast<int16_t>(v.srchead[i]->common.hsize), fp, "write_header");
        recursive_wh(v.srchead[i], fp);
    }
    if (v.refhd) {
        // The size of a reference parameter is only checked against the
        // reader's limit, so a larger header is announced at that limit.
        short_out(14, fp, "write_header");
        int16_t size = static_cast<int16_t>(v.refhd->common.hsize);
        short_out(size > MAX_PARAM_WORDS ? param_size(size) : size, fp, "write_header");
        recursive_wh(v.refhd, fp);
    }
    --current->depth;
    if (hd->common.type == FT_SPEC && hd->hd.spec->pre_emp)
        write_zfunc(5, hd->hd.spec->pre_emp, fp);
    if (hd->common.type == FT_SD) {
        if (hd->hd.sd->prefilter)
            write_zfunc(9, hd->hd.sd->prefilter, fp);
        if (hd->hd.sd->de_emp)
            write_zfunc(12, hd->hd.sd->de_emp, fp);
    }
    // A zero word ends the parameter list; its first half stands where the next parameter code
    // would be.
    nulls_out(4, fp, "write_header");
}

// Derives the record's element counts from the spectral settings. With 129 frequencies, spec_type
// 4 and freq_format 5, nfloat is 129 * 3 + 1 = 388.
void set_spec_type(header *hd)
{
    qrv_assert(hd != nullptr, "set_spec_type: hd is NULL");
    qrv_assert(hd->common.type == FT_SPEC, "set_spec_type: file not SPEC");
    const spec_header &s = *hd->hd.spec;
    fixpart &c = hd->common;
    // Widened to 64 bits so that up to three times the count cannot overflow before the limit is
    // applied.
    int64_t nf = s.num_freqs;
    int64_t nfloat = nf + (s.spec_type == 4 ? nf : 0) + (s.freq_format == 5 ? nf : 0) + 1;
    c.nfloat = nfloat > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nfloat);
    c.nlong = s.freq_format == 5 ? 1 : 0;
    // Gives 0, 1 or 2: one for a frame_meth other than 0 and 1, and one for voicing equal to 1.
    c.nshort = (s.frame_meth != 0 && s.frame_meth != 1 ? 1 : 0) + (s.voicing == 1 ? 1 : 0);
    c.ndouble = 0;
    c.nchar = 0;
}

// The float count is the sum of both maximum orders, so max_num 8 and max_den 4 give 12. The other
// two values are fixed.
void set_filt_type(header *hd)
{
    qrv_assert(hd != nullptr && hd->common.type == FT_FILT, "set_filt_type: file not FILT");
    hd->common.tag = 1;
    hd->common.nshort = 22;
    hd->common.nfloat = hd->hd.filt->max_num + hd->hd.filt->max_den;
}

// Sets the counts from the number of codewords: 64 of them give 193 floats, 64 longs and 64
// shorts, in a single record. A wrong or null header ends the process.
void set_scbk_type(header *hd)
{
    if (!hd || hd->common.type != FT_SCBK) {
        std::fputs("set_scbk_type: called with non-SCBK header.\n", stderr);
        std::exit(1);
    }
    fixpart &c = hd->common;
    int32_t n = hd->hd.scbk->num_cdwds;
    c.ndrec = 1;
    c.tag = 0;
    c.ndouble = 0;
    c.nfloat = 3 * n + 1;
    c.nlong = n;
    c.nshort = n;
    c.nchar = 0;
}

// Completes the header in memory, writes a provisional preamble and the header, then returns to
// the start to fill in the offsets. On a seekable stream it leaves the position at the start of
// the data. The date, user, path and counts set here remain in the caller's header.
void write_header(header *hd, FILE *fp)
{
    qrv_assert(hd != nullptr, "write_header: hd is NULL");
    qrv_assert(fp != nullptr, "write_header: fp is NULL");
    StateScope<WriteState> scope(current);
    // Has to be set before the first write, since the value writers fetch the byte order through
    // flag().
    scope.state.obx = hd->common.obx;
    if (std::getenv("ZUNADEBUG"))
        ZunaDebug = 1;
    if (ZunaDebug)
        std::fprintf(stderr, "write_header: obx: %d\n", flag());
    fixpart &c = hd->common;
    stamp_date(c);
    debug("write_header: point a\n");
    stamp_user(c);
    debug("write_header: point b\n");
    std::string path = host_and_directory();
    char *cp = savestring(path.c_str());
    qrv_assert(cp != nullptr, "write_header: malloc failed!");
    // The previous path belongs to the header and is released before the new copy takes its place;
    // free_own_parts later frees that copy.
    std::free(hd->variable.current_path);
    hd->variable.current_path = cp;
    debug("write_header: point bb\n");

    // The reference header is written without its sources.
    header *ref = hd->variable.refhd;
    char *saved_source[10];
    header *saved_head[10];
    int16_t saved_nnames = 0, saved_nheads = 0;
    debug("write_header: point bc\n");
    if (ref) {
        debug("write_header: point c\n");
        // Just the pointers are saved. The names and headers stay allocated and are put back at
        // the end, while the cleared arrays keep fix_header and recursive_wh from seeing them.
        std::memcpy(saved_source, ref->variable.source, sizeof saved_source);
        std::memcpy(saved_head, ref->variable.srchead, sizeof saved_head);
        saved_nnames = ref->variable.nnames;
        saved_nheads = ref->variable.nheads;
        std::memset(ref->variable.source, 0, sizeof ref->variable.source);
        std::memset(ref->variable.srchead, 0, sizeof ref->variable.srchead);
        ref->variable.nnames = 0;
        ref->variable.nheads = 0;
    }

    debug("write_header: checking field order\n");
    if (c.type == FT_FEA) {
        const char *fo = std::getenv("FIELD_ORDER");
        // Any setting other than "off" turns the field order on, and the change stays in the
        // caller's header.
        if (fo && std::strcmp(fo, "off") != 0) {
            hd->hd.fea->field_order = 1;
            std::fputs("write_header: FIELD_ORDER environment variable is set\n", stderr);
        }
    }
    // These calls refresh the element counts, which must be current before size_rec2 is called and
    // before the fixed part is written.
    if (c.type == FT_SPEC)
        set_spec_type(hd);
    else if (c.type == FT_FILT)
        set_filt_type(hd);
    else if (c.type == FT_SCBK)
        set_scbk_type(hd);

    debug("write_header: writing preamble\n");
    c.machine_code = SUN4_CODE;
    // Offsets not known yet start as zero: data_offset, align_pad_size and foreign_hd.
    preamble pre{};
    pre.machine_code = SUN4_CODE;
    pre.check_code = 3000;
    pre.record_size = size_rec2(hd);
    pre.check = 27162;
    pre.obx = c.obx;
    // This first copy reserves the space. On a stream that cannot seek, such as a pipe, it is also
    // the final one, with data_offset left at 0.
    write_preamble(pre, fp);

    debug("write_header: calling recursive_wh\n");
    recursive_wh(hd, fp);
    write_foreign_header(hd, fp, pre);

    // The position after the foreign header is where data would start without padding.
    off_t end = ftello(fp);
    if (ZunaDebug)
        std::fprintf(stderr, "write_header: data_offset: %x\n", static_cast<unsigned>(end));
    if (end >= 0 && std::fseek(fp, 0, SEEK_SET) == 0) {
        // The variable merely has to exist. If the header ends at 1000, the remainder is 8, so 8
        // zeros are added and data starts at 1008; a multiple of 16 needs none.
        if (std::getenv("ZUNA_ALIGN") && end % 16 != 0) {
            int pad = static_cast<int>(16 - end % 16);
            if (ZunaDebug)
                std::fprintf(stderr, "write_header: align check: required pad size is 0x%x\n", pad);
            // The seek test above moved to the start of the file, so the position must return to
            // the end before the pad is written.
            if (std::fseek(fp, end, SEEK_SET) != 0)
                hd_error("write_header");
            nulls_out(pad, fp, "write_header");
            end += pad;
            if (ZunaDebug)
                std::fprintf(stderr, "write_header: new data offset is 0x%x\n",
                             static_cast<unsigned>(end));
            pre.align_pad_size = pad;
            if (std::fseek(fp, 0, SEEK_SET) != 0)
                hd_error("write_header");
        } else {
            debug("write_header: no pad needed\n");
        }
        // An offset that does not fit in 32 bits is stored as 0.
        pre.data_offset = end <= INT32_MAX ? static_cast<int32_t>(end) : 0;
        write_preamble(pre, fp);
        // Returns to the data offset so that the caller's next write puts the first record there
        // and not over the header.
        if (std::fseek(fp, end, SEEK_SET) != 0)
            hd_error("write_header");
    }
    // Buffered bytes that cannot be written (a full disk) fail here.
    if (std::fflush(fp) != 0 || std::ferror(fp))
        hd_error("write_header");

    if (ref) {
        debug("write_header: point d\n");
        // Gives the reference header its sources back, so the caller sees it unchanged in this
        // respect and free_header can still reach them. Failures above end the process and need no
        // restore.
        std::memcpy(ref->variable.source, saved_source, sizeof saved_source);
        std::memcpy(ref->variable.srchead, saved_head, sizeof saved_head);
        ref->variable.nnames = saved_nnames;
        ref->variable.nheads = saved_nheads;
    }
}
