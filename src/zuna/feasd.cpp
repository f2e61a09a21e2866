// FEA_SD headers and blocks of sample frames: reading frames in any stored
// form (native values, SPHERE- or Kaveril-backed, byte-coded, several fields
// per record) converted to the block's type, analysis frames, writing.
#include "zuna/feasd.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "zuna/codings.h"
#include "zuna/convert.h"
#include "zuna/fea.h"
#include "zuna/feasd_internal.h"
#include "zuna/genhd.h"
#include "zuna/miio.h"
#include "zuna/types.h"

using namespace zuna;

namespace {

// Values moved per call into the value I/O and the coders (their counts are int).
constexpr int64_t kPiece = int64_t{1} << 24;

void warning(const char *first, const char *continuation)
{
    std::fprintf(stderr, "Warning (get_feasd_recs): %s\n", first);
    if (continuation)
        std::fprintf(stderr, "                          %s\n", continuation);
}

size_t value_bytes(int type) { return static_cast<size_t>(typesiz(type)); }

// Byte size of n values of type; the product was already checked by the
// caller's allocation or is checked here.
size_t bytes_of(int64_t n, int type)
{
    // total gets its value inside the asserted condition, so qrv_assert must evaluate its argument
    // in any build. n >= 0 is tested first, because a negative n cast to size_t would become a
    // huge count.
    size_t total = 0;
    qrv_assert(n >= 0 && zq::checked_mul(static_cast<size_t>(n), value_bytes(type), &total),
               "sample count overflows memory");
    return total;
}

// Values of nrecs frames of nch values; frames that overflow are a bug of
// the caller, whose block could not hold them.
int64_t values_of(int32_t nrecs, int32_t nch)
{
    return int64_t{nrecs} * nch;   // both fit 32 bits, so the product fits 64
}

// Reads up to n values of type with the value I/O; the number read.
int64_t read_values(int type, void *buf, int64_t n, int obx, int mc, FILE *file)
{
    // Asks for at most kPiece values at a time: n = 40,000,000 becomes two pieces of 16,777,216
    // and one of 6,445,568. A piece that comes back short ends the loop, and its values still
    // count in the result.
    auto *p = static_cast<char *>(buf);
    const size_t esize = value_bytes(type);
    int64_t done = 0;
    while (done < n) {
        const int k = static_cast<int>(std::min(n - done, kPiece));
        const int r = miio_get(type, p + static_cast<size_t>(done) * esize, k, obx, mc, file);
        done += r;
        if (r < k)
            break;
    }
    return done;
}

// Writes in the same pieces as read_values. A result below n tells put_feasd_recs that the write
// failed part way.
int64_t write_values(int type, const void *buf, int64_t n, int obx, FILE *file)
{
    const auto *p = static_cast<const char *>(buf);
    const size_t esize = value_bytes(type);
    int64_t done = 0;
    while (done < n) {
        const int k = static_cast<int>(std::min(n - done, kPiece));
        const int r = miio_put(type, p + static_cast<size_t>(done) * esize, k, obx, file);
        done += r;
        if (r < k)
            break;
    }
    return done;
}

// n coded bytes to n shorts by the encodings 1 to 6.
void decode_bytes(uint8_t *in, int16_t *out, int64_t n, int encoding)
{
    // Encodings 2 and 4 reverse the bits of the input in place before decoding, so in is not const
    // and its bytes are changed afterwards. in and out must be separate storage, since each byte
    // grows into a 16-bit value.
    for (int64_t done = 0; done < n;) {
        const int k = static_cast<int>(std::min(n - done, kPiece));
        uint8_t *b = in + done;
        int16_t *s = out + done;
        switch (encoding) {
        case 1: mu_to_linear(b, s, k); break;
        case 2: bit_reverse(b, k); mu_to_linear(b, s, k); break;
        case 3: mu2_to_linear(b, s, k); break;
        case 4: bit_reverse(b, k); mu2_to_linear(b, s, k); break;
        case 5: a_to_linear(b, s, k); break;
        case 6: a_to_linear_2(b, s, k); break;
        default: qrv_assert_fail("decode_bytes: unknown encoding");
        }
        done += k;
    }
}

// Does not return null: a failed allocation ends in qrv_assert with fail_text. The block is
// released with std::free, as ~scratch_values and put_feasd_recs do.
void *alloc_values(int64_t n, int type, const char *fail_text)
{
    void *p = zq::checked_calloc(static_cast<size_t>(n), value_bytes(type));
    qrv_assert(p != nullptr, fail_text);
    return p;
}

// A count outside 0 .. nrecs becomes 0, not the nearest bound: with nrecs = 100, both -1 and 101
// give 0. get_feasd_recs then zeroes the whole requested range instead of trusting the buffer.
int32_t clamp_frames(int r, int32_t nrecs) { return r < 0 || r > nrecs ? 0 : r; }

} // namespace

// Call it once per object for large blocks: own_ holds one pointer, and a second large request
// would overwrite it. A small result belongs to the thread and outlives the object, but the next
// get on that slot reuses it.
void *zuna::scratch_values::get(int slot, int64_t n, int type, const char *fail_text)
{
    constexpr size_t kKeep = size_t{4} << 20;
    const size_t bytes = bytes_of(n, type);
    // Exactly 4 MiB, such as 2,097,152 shorts, still uses the kept buffer. A request of zero bytes
    // goes to the allocator because data() of an empty vector may be null.
    if (bytes > kKeep || bytes == 0) {
        own_ = alloc_values(n, type, fail_text);
        return own_;
    }
    // Elements of max_align_t make the storage aligned for any of the numeric types. Two slots let
    // raw bytes and their decoded shorts exist at the same time.
    thread_local std::vector<std::max_align_t> kept[2];
    std::vector<std::max_align_t> &v = kept[slot];
    // Rounds up to whole elements: where max_align_t has 16 bytes, 100 bytes need 7 of them, 112
    // bytes.
    const size_t words = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    // The vector grows but does not shrink. Growing may move it, which invalidates pointers handed
    // out earlier from the same slot.
    if (v.size() < words)
        v.resize(words);
    return v.data();
}

// own_ is still null when the thread's buffer was used, and free does nothing then.
zuna::scratch_values::~scratch_values() { std::free(own_); }

void zuna::convert_values(int64_t n, const void *source, int source_type, void *dest, int dest_type)
{
    const auto *s = static_cast<const char *>(source);
    auto *d = static_cast<char *>(dest);
    // Source and destination advance by their own value sizes, so the offsets differ whenever the
    // types differ in width.
    const size_t ss = value_bytes(source_type), ds = value_bytes(dest_type);
    for (int64_t done = 0; done < n;) {
        const int32_t k = static_cast<int32_t>(std::min(n - done, kPiece));
        type_convert(k, s + static_cast<size_t>(done) * ss, source_type,
                     d + static_cast<size_t>(done) * ds, dest_type, nullptr);
        done += k;
    }
}

// Returns 0, or 1 when the "samples" field cannot be added; by then start_time and record_freq
// have already been handed to the header.
int init_feasd_hd(header *hd, int data_type, int32_t num_channels, double *start_time,
                  int mult_st, double record_freq)
{
    qrv_assert(hd != nullptr, "init_feasd_hd: hd is NULL");
    qrv_assert(start_time != nullptr, "init_feasd_hd: start_time is NULL");
    qrv_assert(hd->common.type == FT_FEA && hd->hd.fea, "init_feasd_hd: file not FEA");
    // With mult_st set, start_time must point to num_channels doubles, one per channel; otherwise
    // a single value is read from it.
    const int32_t nst = mult_st ? num_channels : 1;
    qrv_assert(nst >= 1, "init_feasd_hd: num_channels < 1");
    // The header gets a heap copy, so the caller's array may be a local one.
    auto *st = static_cast<double *>(alloc_values(nst, DOUBLE, "init_feasd_hd: calloc failed"));
    std::memcpy(st, start_time, bytes_of(nst, DOUBLE));
    add_genhd_d("start_time", st, nst, hd);
    auto *rf = static_cast<double *>(alloc_values(1, DOUBLE, "init_feasd_hd: calloc failed"));
    *rf = record_freq;
    add_genhd_d("record_freq", rf, 1, hd);
    if (add_fea_fld("samples", num_channels, 1, nullptr, static_cast<int16_t>(data_type), nullptr,
                    hd) == -1)
        return 1;
    // Set last, so a failure above leaves the subtype as it was and this call does not make
    // is_feasd_header accept a header without its "samples" field.
    hd->hd.fea->fea_type = FEA_SD;
    return 0;
}

// The block's storage is either allocated here or the caller's data, which is used in place and
// must hold num_records * nch values of data_type. The header needs its "samples" field first,
// since that supplies the channel count.
feasd *allo_feasd_recs(header *hd, int data_type, int32_t num_records, void *data, int make_ptrs)
{
    qrv_assert(hd != nullptr, "allo_feasd_recs: hd is NULL");
    qrv_assert(is_feasd_header(hd), "allo_feasd_recs: file not FEA or not FEA_SD");
    qrv_assert(is_type_numeric(data_type), "allo_feasd_recs: data type unknown or not numeric.");
    auto *rec = static_cast<feasd *>(std::calloc(1, sizeof(feasd)));
    qrv_assert(rec != nullptr, "allo_feasd_recs: malloc failed on sd_rec.");
    const int32_t nch = get_fea_siz("samples", hd, nullptr, nullptr);
    qrv_assert(nch > 0, "allo_feasd_recs: no \"samples\" field defined in header.");
    rec->data_type = static_cast<int16_t>(data_type);
    rec->num_records = num_records;
    rec->num_channels = nch;
    rec->data = data;
    const int32_t dims[2] = {num_records, nch};
    // ptrs stays null from the calloc here, even when make_ptrs is set.
    if (num_records == 0) {
        // Nothing to index; a block of no frames still gets storage to free.
        if (!rec->data)
            rec->data = alloc_values(1, data_type, "allo_feasd_recs: calloc failed");
    } else if (!data) {
        // One zero-filled block under the row table.
        auto **rows = static_cast<void **>(arr_alloc(2, dims, data_type, 0));
        // rows[0] is the start of the contiguous values, so the row table can be freed on its own
        // while data stays valid.
        rec->data = rows[0];
        if (make_ptrs)
            rec->ptrs = rows;
        else
            std::free(rows);
    } else if (make_ptrs) {
        // Adds just the row table over the caller's block: for 3 frames of 2 channels, ptrs[2]
        // points at value 4.
        rec->ptrs = static_cast<void **>(marg_index(data, 2, dims, data_type, 0));
    }
    return rec;
}

// Picks the source, reads into the block itself or a scratch buffer, decodes coded bytes, zeroes
// what was not delivered and converts to the block's type. Returns the whole frames read; the rest
// of the requested range holds zeros, so a short count is how callers notice the end of the data.
int32_t get_feasd_recs(feasd *rec, int32_t start, int32_t nrecs, header *hd, FILE *file)
{
    qrv_assert(hd != nullptr, "get_feasd_recs: hd is NULL");
    qrv_assert(rec != nullptr, "get_feasd_recs: sd record struct is NULL");
    qrv_assert(file != nullptr, "get_feasd_recs: file is NULL");
    qrv_assert(is_feasd_header(hd), "get_feasd_recs: file not FEA or not FEA_SD");
    qrv_assert(hd->common.tag == 0 || get_kaveril_hdr(hd),
               "get_feasd_recs: tagged FEA_SD files not supported.");
    qrv_assert(start >= 0, "get_feasd_recs: negative starting record.");
    qrv_assert(nrecs >= 0, "get_feasd_recs: negative number of records requested.");
    // The sum is taken in 64 bits: start = 2,000,000,000 plus nrecs = 1,000,000,000 would overflow
    // int32_t and could slip past the test.
    qrv_assert(int64_t{start} + nrecs <= rec->num_records,
               "get_feasd_recs: requested samples overrun end of data array.");
    if (nrecs == 0)
        return 0;
    const int32_t nch = get_fea_siz("samples", hd, nullptr, nullptr);
    qrv_assert(nch == rec->num_channels,
               "get_feasd_recs: data array num_channels inconsistent with header.");

    const int block_type = rec->data_type;
    const int64_t nvals = values_of(nrecs, nch);
    // The offset uses the block's type, not the file's: start = 10 with 2 channels of SHORT is 40
    // bytes into data.
    char *dest = static_cast<char *>(rec->data) + bytes_of(values_of(start, nch), block_type);

    SP_FILE *sp = get_sphere_hdr(hd);
    kaveril_hd *kav = get_kaveril_hdr(hd);
    const int encoding = zq::saturate_i32(get_genhd_val("encoding", hd, 0.0));
    const int samples_type = get_fea_type("samples", hd);
    const bool one_field = hd->hd.fea->field_count == 1;

    // The type of the values the source actually writes. The SPHERE library
    // always delivers 16-bit samples, the Kaveril bridge and the record
    // reader the values of "samples" (the record reader already decodes a
    // coded SHORT block); only a plain one-field file stores coded bytes.
    int stored = samples_type;
    if (sp)
        stored = SHORT;
    else if (!kav && one_field && encoding != 0)
        stored = BYTE;
    // The width test prevents decoding twice: "samples" of type SHORT in a record of several
    // fields arrives already decoded, so its encoding item is ignored here.
    const bool coded = encoding != 0 && !sp && value_bytes(stored) == 1;

    // Two objects, because the raw and decoded buffers may both be in use; they must live until
    // the conversion at the end.
    scratch_values values, decoded;
    // When the types agree, the source writes straight into the caller's block and no conversion
    // follows.
    void *buf = stored == block_type
                    ? static_cast<void *>(dest)
                    : values.get(0, nvals, stored, "get_feasd_recs: couldn't allocate buffer.");
    const size_t frame_bytes = bytes_of(nch, stored);

    int32_t got = 0;
    if (kav) {
        got = clamp_frames(kaveril_getsd_recs(buf, nrecs, kav, file), nrecs);
    } else if (sp) {
        got = clamp_frames(sp_mc_read_data(buf, nrecs, sp), nrecs);
    } else if (one_field) {
        const int64_t v = read_values(stored, buf, nvals, hd->common.obx ? 1 : 0,
                                      hd->common.machine_code, file);
        // Values are counted, not frames: 7 values of 2 channels give 3 frames and a warning, and
        // the seventh value is zeroed below.
        if (v % nch != 0)
            std::fprintf(stderr, "%s: Warning--partial record read.\n", "get_feasd_recs");
        got = static_cast<int32_t>(v / nch);
    } else {
        fea_data *r = allo_fea_rec(hd);
        qrv_assert(r != nullptr, "get_feasd_recs: can't allocate FEA record.");
        // The pointer is fetched once, before reading, so the loop relies on each record being
        // read into the same storage of r; take then copies it to frame k.
        const void *p = get_fea_ptr(r, "samples", hd);
        qrv_assert(p != nullptr, "get_feasd_recs: can't get pointe to \"samples\" field.");
        auto *out = static_cast<char *>(buf);
        auto take = [&](int64_t k) { std::memcpy(out + static_cast<size_t>(k) * frame_bytes, p, frame_bytes); };
        got = static_cast<int32_t>(get_fea_recs(r, hd, file, nrecs, take));
        free_fea_rec(r);
    }

    if (coded) {
        if (block_type == BYTE) {
            warning("cannot decode mu-law data into BYTE format", "the data will not be converted.");
        } else if (encoding >= 1 && encoding <= 6) {
            // A SHORT block is decoded in place at dest, which makes buf equal dest and skips the
            // final conversion. Other types go through slot 1, since slot 0 may still hold the
            // coded bytes.
            void *shorts = block_type == SHORT
                               ? static_cast<void *>(dest)
                               : decoded.get(1, nvals, SHORT, "calloc failed!");
            decode_bytes(static_cast<uint8_t *>(buf), static_cast<int16_t *>(shorts),
                         values_of(got, nch), encoding);
            buf = shorts;
            stored = SHORT;
        } else {
            warning("unknown value for header item encoding ignored", nullptr);
        }
    }

    // Frames the source did not deliver, the values of a partial one included.
    const size_t kept = bytes_of(values_of(got, nch), stored);
    // Done after decoding, so missing frames become zero samples; a zero byte in mu-law stands for
    // a loud sample, not silence. With 3 of 5 stereo SHORT frames read, 12 bytes are kept and 8
    // cleared.
    std::memset(static_cast<char *>(buf) + kept, 0, bytes_of(nvals, stored) - kept);

    if (buf != dest)
        convert_values(nvals, buf, stored, dest, block_type);
    return got;
}

// Slides an analysis frame forward by step. With framelen = 5 and step = 2, frames 2 to 4 move to
// 0 to 2 and two new ones are read behind them. The block must still hold the previous frame at
// start.
int32_t get_feasd_orecs(feasd *rec, int32_t start, int32_t framelen, int32_t step, header *hd,
                        FILE *file)
{
    qrv_assert(hd != nullptr, "get_feasd_orecs: hd is NULL");
    qrv_assert(rec != nullptr, "get_feasd_orecs: sd record struct is NULL");
    qrv_assert(file != nullptr, "get_feasd_orecs: file is NULL");
    qrv_assert(is_feasd_header(hd), "get_feasd_orecs: file not FEA or not FEA_SD");
    qrv_assert(step >= 0, "get_feasd_orecs: negative step.");
    qrv_assert(start >= 0, "get_feasd_orecs: negative starting record.");
    qrv_assert(framelen >= 0, "get_feasd_orecs: negative frame length.");
    qrv_assert(int64_t{start} + framelen <= rec->num_records,
               "get_feasd_orecs: frame overruns end of data array.");
    if (step == 0)
        return framelen;
    // Nothing overlaps, so the gap is skipped and a full frame is read: step = 7 with framelen = 5
    // skips 2 records.
    if (step >= framelen) {
        fea_skiprec(file, step - framelen, hd);
        return get_feasd_recs(rec, start, framelen, hd, file);
    }
    const int32_t nch = rec->num_channels;
    const size_t frame_bytes = bytes_of(nch, rec->data_type);
    char *frame = static_cast<char *>(rec->data) + static_cast<size_t>(start) * frame_bytes;
    const int32_t keep = framelen - step;
    // memmove, because the ranges overlap when step is less than keep.
    std::memmove(frame, frame + static_cast<size_t>(step) * frame_bytes,
                 static_cast<size_t>(keep) * frame_bytes);
    // Kept frames count too, so at the end of the data the result is below framelen but need not
    // be 0.
    return keep + get_feasd_recs(rec, start + keep, step, hd, file);
}

// Returns 0 when all values were written and 1 on a short write, after which part of the data may
// already be in the file.
int put_feasd_recs(feasd *rec, int32_t start, int32_t nrecs, header *hd, FILE *file)
{
    qrv_assert(hd != nullptr, "put_feasd_recs: header is NULL.");
    qrv_assert(rec != nullptr, "put_feasd_recs: sd record struct is NULL.");
    qrv_assert(file != nullptr, "put_feasd_recs: file is NULL.");
    qrv_assert(is_feasd_header(hd), "put_feasd_recs: file not FEA or not FEA_SD");
    qrv_assert(start >= 0, "put_feasd_recs: negative starting record.");
    qrv_assert(nrecs >= 0, "put_feasd_recs: can't write negative number of records.");
    qrv_assert(int64_t{start} + nrecs <= rec->num_records,
               "put_feasd_recs: records to be written overrun end of data array.");
    const int32_t nch = get_fea_siz("samples", hd, nullptr, nullptr);
    qrv_assert(nch == rec->num_channels,
               "put_feasd_recs: data array num_channels inconsistent with header.");
    // The values go out as one plain run, with no room for other fields between frames.
    qrv_assert(hd->hd.fea->field_count <= 1, "put_feasd_recs: extraneous fields defined in header.");
    if (nrecs == 0)
        return 0;
    const int file_type = get_fea_type("samples", hd);
    const int64_t nvals = values_of(nrecs, nch);
    const void *src = static_cast<const char *>(rec->data) +
                      bytes_of(values_of(start, nch), rec->data_type);
    void *buf = nullptr;
    // Conversion goes to a temporary buffer, so the caller's block keeps its type and values.
    if (file_type != rec->data_type) {
        buf = alloc_values(nvals, file_type, "put_feasd_recs: couldn't allocate buffer.");
        convert_values(nvals, src, rec->data_type, buf, file_type);
        src = buf;
    }
    const int64_t written = write_values(file_type, src, nvals, hd->common.obx ? 1 : 0, file);
    std::free(buf);
    return written == nvals ? 0 : 1;
}
