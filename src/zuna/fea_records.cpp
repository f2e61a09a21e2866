// FEA records: allocation, field places, reading and writing in both field
// orders (with SPHERE-, Kaveril- and byte-coded storage on the read side),
// any record as doubles, record sizes and skipping.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>
#include <unistd.h>

#include "base/checked.h"
#include "base/qrv_assert.h"
#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "zuna/codings.h"
#include "zuna/fea.h"
#include "zuna/fea_internal.h"
#include "zuna/genhd.h"
#include "zuna/genhd_priv.h"
#include "zuna/header_generation.h"
#include "zuna/miio.h"
#include "zuna/types.h"

using namespace zuna;

namespace zuna {

const fea_group_info fea_groups[N_GROUPS] = {
    {DOUBLE, sizeof(double)},          {DOUBLE_CPLX, sizeof(double_cplx)},
    {FLOAT, sizeof(float)},            {FLOAT_CPLX, sizeof(float_cplx)},
    {LONG, sizeof(int32_t)},           {LONG_CPLX, sizeof(long_cplx)},
    {SHORT, sizeof(int16_t)},          {SHORT_CPLX, sizeof(short_cplx)},
    {CHAR, sizeof(char)},              {BYTE_CPLX, sizeof(byte_cplx)},
};

void *fea_group_data(fea_data *rec, int group)
{
    switch (group) {
    case G_DOUBLE: return rec->d_data;
    case G_DCPLX: return rec->dc_data;
    case G_FLOAT: return rec->f_data;
    case G_FCPLX: return rec->fc_data;
    case G_LONG: return rec->l_data;
    case G_LCPLX: return rec->lc_data;
    case G_SHORT: return rec->s_data;
    case G_SCPLX: return rec->sc_data;
    case G_BYTE: return rec->b_data;
    case G_BCPLX: return rec->bc_data;
    default: qrv_assert_fail("fea_group_data: bad group");
    }
}

char *fea_field_place(fea_data *rec, header *hd, int i, const char *bad_type_text)
{
    fea_header *f = hd->hd.fea;
    const int group = fea_group_of(f->types[i]);
    qrv_assert(group >= 0, bad_type_text);
    // The header reader refuses such layouts; one made in memory is a bug.
    const int64_t start = f->starts[i], size = f->sizes[i];
    qrv_assert(start >= 0 && size >= 0 && start + size <= fea_group_count(f, group),
               "FEA field lies outside its type group");
    auto *base = static_cast<char *>(fea_group_data(rec, group));
    qrv_assert(base != nullptr || size == 0, "FEA record has no room for its header's fields");
    return base + start * static_cast<int64_t>(fea_groups[group].elem_size);
}

} // namespace zuna

namespace {

bool is_fea(const header *hd) { return hd->common.type == FT_FEA && hd->hd.fea; }

// The type whose value functions read or write a field of this type.
int io_type(int type) { return type == CODED ? SHORT : type; }

int encoding_of(header *hd)
{
    return zq::saturate_i32(get_genhd_val("encoding", hd, 0.0));
}

void set_group_data(fea_data *rec, int group, void *p)
{
    switch (group) {
    case G_DOUBLE: rec->d_data = static_cast<double *>(p); break;
    case G_DCPLX: rec->dc_data = static_cast<double_cplx *>(p); break;
    case G_FLOAT: rec->f_data = static_cast<float *>(p); break;
    case G_FCPLX: rec->fc_data = static_cast<float_cplx *>(p); break;
    case G_LONG: rec->l_data = static_cast<int32_t *>(p); break;
    case G_LCPLX: rec->lc_data = static_cast<long_cplx *>(p); break;
    case G_SHORT: rec->s_data = static_cast<int16_t *>(p); break;
    case G_SCPLX: rec->sc_data = static_cast<short_cplx *>(p); break;
    case G_BYTE: rec->b_data = static_cast<char *>(p); break;
    case G_BCPLX: rec->bc_data = static_cast<byte_cplx *>(p); break;
    default: break;
    }
}

int clamp_int(int64_t v)
{
    if (v > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

bool counts_tag(int16_t tag) { return tag == 1 || tag == 89 || tag == 121; }

// Bytes of one record as this library lays it out, longs of width long_bytes.
int64_t record_bytes(const fixpart &c, int long_bytes)
{
    return 8 * int64_t{c.ndouble} + 4 * int64_t{c.nfloat} + long_bytes * int64_t{c.nlong} +
           2 * int64_t{c.nshort} + int64_t{c.nchar} + (counts_tag(c.tag) ? long_bytes : 0);
}

int disk_long_bytes(const fixpart &c) { return c.machine_code == 22 && c.obx == 0 ? 8 : 4; }

} // namespace

fea_data *allo_fea_rec(header *hd)
{
    qrv_assert(hd != nullptr, "allo_fae_rec: hd is NULL");
    qrv_assert(is_fea(hd), "allo_fea_rec: file not FEA");
    auto *rec = static_cast<fea_data *>(std::calloc(1, sizeof(fea_data)));
    qrv_assert(rec != nullptr, "allo_fea_rec: calloc failed");
    for (int g = 0; g < N_GROUPS; ++g) {
        const int32_t n = fea_group_count(hd->hd.fea, g);
        if (n <= 0)
            continue;
        void *p = zq::checked_calloc(static_cast<size_t>(n), fea_groups[g].elem_size);
        qrv_assert(p != nullptr, "allo_fea_rec: calloc failed!");
        set_group_data(rec, g, p);
    }
    return rec;
}

void free_fea_rec(fea_data *rec)
{
    if (!rec)
        return;
    for (int g = 0; g < N_GROUPS; ++g)
        std::free(fea_group_data(rec, g));
    std::free(rec);
}

void *get_fea_ptr(fea_data *rec, const char *name, header *hd)
{
    qrv_assert(rec != nullptr, "get_fea_ptr: rec is NULL");
    qrv_assert(hd != nullptr, "get_fea_ptr: hd is NULL");
    qrv_assert(is_fea(hd), "get_fea_ptr: file not FEA");
    const int i = fea_find_field(name, hd);
    return i < 0 ? nullptr : fea_field_place(rec, hd, i, "failure in get_fea_ptr");
}

// A record comes back only whole: a block or field that the data end inside
// would leave stale values behind, so it counts as the end of the data.
int zuna::get_fea_rec_stepwise(fea_data *rec, header *hd, FILE *file)
{
    const int obx = hd->common.obx ? 1 : 0;
    const int mc = hd->common.machine_code;
    if (hd->common.tag && miio_get_long(&rec->tag, 1, obx, mc, file) != 1)
        return EOF;

    fea_header *f = hd->hd.fea;
    if (f->field_order == 0) {
        SP_FILE *sp = get_sphere_hdr(hd);
        const int encoding = encoding_of(hd);
        for (int g = 0; g < N_GROUPS; ++g) {
            const int32_t n = fea_group_count(f, g);
            if (n <= 0)
                continue;
            void *p = fea_group_data(rec, g);
            qrv_assert(p != nullptr, "get_fea_rec: record has no room for its header's fields");
            if (g == G_SHORT && sp) {
                // One frame; any other result (the library's error codes
                // included) delivers nothing.
                if (sp_mc_read_data(p, 1, sp) != 1)
                    return EOF;
            } else if (g == G_SHORT && encoding != 0) {
                if (miio_get_char(static_cast<char *>(p), n, obx, mc, file) != n)
                    return EOF;
                decode_data(p, n, encoding);
            } else if (miio_get(fea_groups[g].type, p, n, obx, mc, file) != n) {
                return EOF;
            }
        }
    } else {
        for (int i = 0; i < f->field_count; ++i) {
            char *place = fea_field_place(rec, hd, i, "failure in get_fea_rec");
            if (miio_get(io_type(f->types[i]), place, f->sizes[i], obx, mc, file) != f->sizes[i])
                return EOF;
        }
    }
    return 1;
}

namespace {

template <class U> inline U reversed(U v)
{
    if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <class U> inline void swap_one(unsigned char *dst, const unsigned char *src, size_t i)
{
    U v;
    std::memcpy(&v, src + i * sizeof(U), sizeof v);
    v = reversed(v);
    std::memcpy(dst + i * sizeof(U), &v, sizeof v);
}

// Parts of sizeof(U) bytes at src, each reversed, at dst (no overlap).
// Records mostly hold runs of a few values: those take straight-line code,
// longer ones a loop the compiler vectorises.
template <class U>
inline void swap_run(unsigned char *__restrict dst, const unsigned char *__restrict src, size_t parts)
{
    switch (parts) {
    case 8: swap_one<U>(dst, src, 7); [[fallthrough]];
    case 7: swap_one<U>(dst, src, 6); [[fallthrough]];
    case 6: swap_one<U>(dst, src, 5); [[fallthrough]];
    case 5: swap_one<U>(dst, src, 4); [[fallthrough]];
    case 4: swap_one<U>(dst, src, 3); [[fallthrough]];
    case 3: swap_one<U>(dst, src, 2); [[fallthrough]];
    case 2: swap_one<U>(dst, src, 1); [[fallthrough]];
    case 1: swap_one<U>(dst, src, 0); [[fallthrough]];
    case 0: return;
    default: break;
    }
    for (size_t i = 0; i < parts; ++i)
        swap_one<U>(dst, src, i);
}

// How a run of values moves between a record's bytes and its array.
enum class move_kind : uint8_t { copy, swap2, swap4, swap8 };

inline void move_values(move_kind k, unsigned char *dst, const unsigned char *src, size_t bytes)
{
    switch (k) {
    case move_kind::copy: std::memcpy(dst, src, bytes); break;
    case move_kind::swap2: swap_run<uint16_t>(dst, src, bytes / 2); break;
    case move_kind::swap4: swap_run<uint32_t>(dst, src, bytes / 4); break;
    case move_kind::swap8: swap_run<uint64_t>(dst, src, bytes / 8); break;
    }
}

move_kind kind_of(size_t part, bool swap)
{
    if (!swap || part == 1)
        return move_kind::copy;
    return part == 2 ? move_kind::swap2 : part == 4 ? move_kind::swap4 : move_kind::swap8;
}

size_t group_part_bytes(int g)
{
    const size_t e = fea_groups[g].elem_size;
    return fea_group_complex(g) ? e / 2 : e;
}

// Where fea_data keeps each group's array.
constexpr size_t kArrayMember[N_GROUPS] = {
    offsetof(fea_data, d_data),  offsetof(fea_data, dc_data), offsetof(fea_data, f_data),
    offsetof(fea_data, fc_data), offsetof(fea_data, l_data),  offsetof(fea_data, lc_data),
    offsetof(fea_data, s_data),  offsetof(fea_data, sc_data), offsetof(fea_data, b_data),
    offsetof(fea_data, bc_data)};

// Records larger than this go value by value, without a copy of their bytes.
constexpr size_t kMaxBlockRecord = size_t{1} << 20;

// A run of values of one record: its bytes in the file and its place in
// one of the record's arrays.
struct segment {
    uint32_t member;     // of the array's pointer within fea_data
    move_kind read, write;
    uint32_t src;        // byte offset within the record's bytes
    uint32_t bytes;
    size_t dst;          // byte offset within the array
};

// Where a segment's values lie in the record; null when the record has no
// such array (it was not made for the header).
inline unsigned char *array_of(const fea_data *rec, const segment &s)
{
    unsigned char *p;
    std::memcpy(&p, reinterpret_cast<const unsigned char *>(rec) + s.member, sizeof p);
    return p ? p + s.dst : nullptr;
}

// The same for a read: without the array the process ends as the
// value-by-value path would end it on reaching that field (the record's
// bytes are all there).
inline unsigned char *array_in(const fea_data *rec, const segment &s, const char *missing_text)
{
    unsigned char *p = array_of(rec, s);
    if (!p)
        qrv_assert_fail(missing_text);
    return p;
}

// What a header implies for its records, worked out once and kept while
// nothing it was worked out from has changed: no library call changed any
// header (the generation: fields and items come and go only through the
// library), and the fixed fields that callers set directly read as they did.
struct record_plan {
    const header *hd = nullptr;
    const fea_header *fea = nullptr;
    uint64_t generation = 0;
    int16_t tag = 0, obx = 0, machine_code = 0, field_order = 0;
    uint16_t field_count = 0;

    bool kaveril = false;          // records may come from the Kaveril bridge
    bool layout = false;           // records are the segments' bytes (writes)
    bool readable = false;         // ... and reads take them as one block
    move_kind tag_read = move_kind::copy;
    const gen_hd *encoding = nullptr;   // group order's "encoding" item, read at each call
    const char *get_missing = nullptr;
    size_t bytes = 0;              // of one record
    int in_use = 0;                // reads under way that hold the plan
    std::vector<segment> segments;
    std::vector<unsigned char> scratch;

    bool holds_for(const header *h, uint64_t gen) const
    {
        if (hd != h || generation != gen || fea != h->hd.fea)
            return false;
        const fixpart &c = h->common;
        return c.tag == tag && c.obx == obx && c.machine_code == machine_code &&
               fea->field_count == field_count && fea->field_order == field_order;
    }
};

// The segments of hd's layout; false when a field lies outside its group
// (the value-by-value path reports that) or the record is too large.
bool lay_out(record_plan &p, header *hd, bool swap_on_read)
{
    fea_header *f = hd->hd.fea;
    size_t at = hd->common.tag ? 4 : 0;
    auto add = [&](int g, int64_t first, int64_t n) {
        const size_t e = fea_groups[g].elem_size, part = group_part_bytes(g);
        const size_t bytes = static_cast<size_t>(n) * e;
        p.segments.push_back({static_cast<uint32_t>(kArrayMember[g]), kind_of(part, swap_on_read),
                              kind_of(part, true), static_cast<uint32_t>(at),
                              static_cast<uint32_t>(bytes), static_cast<size_t>(first) * e});
        at += bytes;
    };
    const int64_t most = int64_t{kMaxBlockRecord};
    if (f->field_order == 0) {
        for (int g = 0; g < N_GROUPS; ++g) {
            const int32_t n = fea_group_count(f, g);
            if (n <= 0)
                continue;
            if (n > most || at > kMaxBlockRecord)
                return false;
            add(g, 0, n);
        }
    } else {
        for (int i = 0; i < f->field_count; ++i) {
            const int g = fea_group_of(f->types[i]);
            const int64_t start = f->starts[i], size = f->sizes[i];
            if (g < 0 || start < 0 || size < 0 || start + size > fea_group_count(f, g) || size > most ||
                at > kMaxBlockRecord)
                return false;
            if (size > 0)
                add(g, start, size);
        }
    }
    p.bytes = at;
    return at > 0 && at <= kMaxBlockRecord;
}

[[gnu::noinline]] void work_out(record_plan &p, header *hd, uint64_t gen)
{
    const fixpart &c = hd->common;
    fea_header *f = hd->hd.fea;
    p = record_plan{};
    p.hd = hd;
    p.fea = f;
    p.generation = gen;
    p.tag = c.tag;
    p.obx = c.obx;
    p.machine_code = c.machine_code;
    p.field_order = f->field_order;
    p.field_count = f->field_count;

    const int mc = c.machine_code;
    const bool big = c.obx || obx_default(mc);
    p.kaveril = find_genhd("kaveril_hd_ptr", hd) != nullptr;
    p.layout = lay_out(p, hd, big);
    p.tag_read = kind_of(4, big);
    // Other machines' files are refused (or the Alpha's longs widened) by
    // the value I/O; SPHERE samples come through their own library.
    const bool plain_machine = mc != 22 && (big || mc == 6 || mc == 7 || mc == 24);
    const bool sphere = f->field_order == 0 && find_genhd("sphere_hd_ptr", hd) != nullptr;
    p.readable = p.layout && plain_machine && !p.kaveril && !sphere;
    if (f->field_order == 0) {
        p.encoding = find_genhd("encoding", hd);
        p.get_missing = "get_fea_rec: record has no room for its header's fields";
    } else {
        p.get_missing = "FEA record has no room for its header's fields";
    }
    if (p.layout)
        p.scratch.resize(p.bytes);
}

constexpr int kPlans = 4;
thread_local record_plan plans[kPlans];
thread_local int next_plan = 0;
thread_local record_plan *last_plan = nullptr;

// What a header gets when every kept plan is held by a read under way
// (callers' callbacks reading other files): the value-by-value way, with
// the Kaveril bridge still asked first.
record_plan &no_plan()
{
    thread_local record_plan none = [] {
        record_plan p;
        p.kaveril = true;
        return p;
    }();
    return none;
}

[[gnu::noinline]] record_plan &find_plan(header *hd, uint64_t gen)
{
    for (record_plan &p : plans) {
        if (p.holds_for(hd, gen)) {
            last_plan = &p;
            return p;
        }
    }
    for (int tries = 0; tries < kPlans; ++tries) {
        record_plan &p = plans[next_plan];
        next_plan = (next_plan + 1) % kPlans;
        if (p.in_use)
            continue;
        work_out(p, hd, gen);
        last_plan = &p;
        return p;
    }
    return no_plan();
}

// Holds a plan for a read that calls back into the caller, so that reads
// the callback makes cannot replace it.
class plan_hold {
public:
    explicit plan_hold(record_plan &p) : p_(p) { ++p_.in_use; }
    ~plan_hold() { --p_.in_use; }
    plan_hold(const plan_hold &) = delete;
    plan_hold &operator=(const plan_hold &) = delete;

private:
    record_plan &p_;
};

// The block of a multi-record read: the thread's own buffer, or one of the
// read's own when the thread's is taken by a read further out.
class block_buffer {
public:
    explicit block_buffer(size_t bytes)
    {
        thread_local std::vector<unsigned char> kept;
        thread_local bool taken = false;
        if (!taken) {
            taken = true;
            taken_ = &taken;
            if (kept.size() < bytes)
                kept.resize(bytes);
            data_ = kept.data();
        } else {
            own_.reset(new unsigned char[bytes]);
            data_ = own_.get();
        }
    }
    ~block_buffer()
    {
        if (taken_)
            *taken_ = false;
    }
    block_buffer(const block_buffer &) = delete;
    block_buffer &operator=(const block_buffer &) = delete;
    unsigned char *data() const { return data_; }

private:
    unsigned char *data_ = nullptr;
    bool *taken_ = nullptr;
    std::unique_ptr<unsigned char[]> own_;
};

// A few plans per thread, for programs that read several files in turn;
// the one used last is tried first.
inline record_plan &plan_for(header *hd)
{
    const uint64_t gen = current_header_generation();
    record_plan *p = last_plan;
    if (p && p->holds_for(hd, gen))
        return *p;
    return find_plan(hd, gen);
}

// Whether a read may take the plan's block now: the encoding item, which
// callers may change in place, must read 0.
inline bool reads_as_block(const record_plan &p)
{
    if (!p.readable)
        return false;
    if (!p.encoding)
        return true;
    double v;
    return genhd_value_at(p.encoding, 0, &v) && zq::saturate_i32(v) == 0;
}

inline void decode_record(const record_plan &p, const unsigned char *bytes, fea_data *rec)
{
    if (p.tag)
        move_values(p.tag_read, reinterpret_cast<unsigned char *>(&rec->tag), bytes, 4);
    for (const segment &s : p.segments)
        move_values(s.read, array_in(rec, s, p.get_missing), bytes + s.src, s.bytes);
}

// Records are written big-endian from every machine. False for a record
// without an array the header needs: the value-by-value writer then writes
// what comes before it and ends the process there.
inline bool encode_record(const record_plan &p, const fea_data *rec, unsigned char *bytes)
{
    if (p.tag)
        move_values(move_kind::swap4, bytes, reinterpret_cast<const unsigned char *>(&rec->tag), 4);
    for (const segment &s : p.segments) {
        const unsigned char *values = array_of(rec, s);
        if (!values)
            return false;
        move_values(s.write, bytes + s.src, values, s.bytes);
    }
    return true;
}

// What get_fea_rec makes of a record the data end inside: what the value
// reader makes of the same bytes, its messages and partial values included.
int read_cut_record(const record_plan &p, fea_data *rec, header *hd, unsigned char *bytes, size_t got)
{
    if (got == 0) {
        // Without a tag the value reader finds a missing first array before it reads.
        if (!p.tag && !p.segments.empty())
            array_in(rec, p.segments.front(), p.get_missing);
        return EOF;
    }
    FILE *rest = fmemopen(bytes, got, "rb");
    qrv_assert(rest != nullptr, "get_fea_rec: cannot reread a short record");
    const int r = get_fea_rec_stepwise(rec, hd, rest);
    std::fclose(rest);
    return r;
}

// The block of one record on the stack when it is small.
constexpr size_t kStackRecord = 1024;

} // namespace

int64_t zuna::get_fea_recs(fea_data *rec, header *hd, FILE *file, int64_t n,
                           void (*take)(void *, int64_t), void *context)
{
    qrv_assert(hd != nullptr && is_fea(hd), "get_fea_recs: file not FEA");
    qrv_assert(rec != nullptr && file != nullptr, "get_fea_recs: rec or file is NULL");
    int64_t done = 0;
    if (n <= 0)
        return 0;   // no call of get_fea_rec, and no block of a negative size
    record_plan &p = plan_for(hd);
    if (!reads_as_block(p)) {
        for (; done < n && get_fea_rec(rec, hd, file) != EOF; ++done)
            take(context, done);
        return done;
    }
    // Blocks of whole records, about 64 KiB each; never more records than asked.
    const plan_hold hold(p);
    const int64_t per_block = std::max<int64_t>(1, int64_t{65536} / static_cast<int64_t>(p.bytes));
    const block_buffer block(static_cast<size_t>(std::min(per_block, n)) * p.bytes);
    while (done < n) {
        const int64_t k = std::min(per_block, n - done);
        const size_t want = static_cast<size_t>(k) * p.bytes;
        const size_t got = std::fread(block.data(), 1, want, file);
        const size_t whole = got / p.bytes;
        for (size_t j = 0; j < whole; ++j) {
            decode_record(p, block.data() + j * p.bytes, rec);
            take(context, done++);
        }
        if (got < want) {
            // Never a record: the messages and partial values of a cut one.
            read_cut_record(p, rec, hd, block.data() + whole * p.bytes, got % p.bytes);
            break;
        }
    }
    return done;
}

int get_fea_rec(fea_data *rec, header *hd, FILE *file)
{
    qrv_assert(hd != nullptr, "get_fea_rec: hd is NULL");
    qrv_assert(is_fea(hd), "get_fea_rec: file not FEA");
    qrv_assert(rec != nullptr, "get_fea_rec: rec is NULL");
    qrv_assert(file != nullptr, "get_fea_rec: file is NULL");
    record_plan &p = plan_for(hd);
    if (p.kaveril) {
        if (kaveril_hd *k = get_kaveril_hdr(hd))
            return kaveril_get_rec(rec, k, hd, file);
    }
    if (!reads_as_block(p))
        return get_fea_rec_stepwise(rec, hd, file);
    alignas(16) unsigned char small[kStackRecord];
    unsigned char *bytes = p.bytes <= sizeof small ? small : p.scratch.data();
    const size_t got = std::fread(bytes, 1, p.bytes, file);
    if (got < p.bytes)
        return read_cut_record(p, rec, hd, bytes, got);
    decode_record(p, bytes, rec);
    return 1;
}

// put_fea_rec one group or field at a time, with a value write for each.
void zuna::put_fea_rec_stepwise(fea_data *rec, header *hd, FILE *file)
{
    const int obx = hd->common.obx ? 1 : 0;
    // Anything short of the whole record is a write failure.
    auto put = [&](int type, const void *p, int n) {
        if (miio_put(type, p, n, obx, file) != n)
            fea_fatal_exit("put_fea_rec: i/o error");
    };
    if (hd->common.tag)
        put(LONG, &rec->tag, 1);
    fea_header *f = hd->hd.fea;
    if (f->field_order == 0) {
        for (int g = 0; g < N_GROUPS; ++g) {
            const int32_t n = fea_group_count(f, g);
            if (n <= 0)
                continue;
            const void *p = fea_group_data(rec, g);
            qrv_assert(p != nullptr, "put_fea_rec: record has no room for its header's fields");
            put(fea_groups[g].type, p, n);
        }
    } else {
        for (int i = 0; i < f->field_count; ++i)
            put(io_type(f->types[i]), fea_field_place(rec, hd, i, "failure in put_fea_rec"), f->sizes[i]);
    }
}

void put_fea_rec(fea_data *rec, header *hd, FILE *file)
{
    qrv_assert(hd != nullptr, "put_fea_rec: hd is NULL");
    qrv_assert(is_fea(hd), "put_fea_rec: file not FEA");
    qrv_assert(rec != nullptr, "put_fea_rec: rec is NULL");
    qrv_assert(file != nullptr, "put_fea_rec: file is NULL");
    record_plan &p = plan_for(hd);
    if (!p.layout) {
        put_fea_rec_stepwise(rec, hd, file);
        return;
    }
    alignas(16) unsigned char small[kStackRecord];
    unsigned char *bytes = p.bytes <= sizeof small ? small : p.scratch.data();
    if (!encode_record(p, rec, bytes)) {
        put_fea_rec_stepwise(rec, hd, file);
        return;
    }
    if (std::fwrite(bytes, 1, p.bytes, file) != p.bytes)
        fea_fatal_exit("put_fea_rec: i/o error");
}

int get_gen_recd(double *dbuf, int32_t *tagp, header *hd, FILE *file)
{
    qrv_assert(dbuf != nullptr, "get_gen_recd: dbuf is NULL");
    qrv_assert(tagp != nullptr, "get_gen_recd: tagp is NULL");
    qrv_assert(hd != nullptr, "get_gen_recd: hd is NULL");
    qrv_assert(file != nullptr, "get_gen_recd: file is NULL");
    if (get_kaveril_hdr(hd)) {
        std::fprintf(stderr, "get_gen_recd: cannot handle Kaveril formats.\n");
        std::exit(1);
    }
    if (is_fea(hd) && hd->hd.fea->field_order != 0) {
        std::fprintf(stderr, "get_gen_recd: cannot handle field_order feature files.\n");
        std::exit(1);
    }
    const fixpart &c = hd->common;
    const int obx = c.obx ? 1 : 0;
    const int mc = c.machine_code;
    if (c.tag == 1) {
        if (miio_get_long(tagp, 1, obx, mc, file) != 1)
            return EOF;
    } else {
        *tagp = 0;
    }

    double *out = dbuf;
    if (c.ndouble > 0) {
        if (miio_get_double(out, c.ndouble, obx, mc, file) != c.ndouble)
            return EOF;
        out += c.ndouble;
    }
    // The other types through a small buffer, chunk by chunk, widened to double.
    auto widen = [&](auto *buf, int chunk, int32_t count, int type) {
        for (int32_t done = 0; done < count;) {
            const int k = count - done < chunk ? count - done : chunk;
            if (miio_get(type, buf, k, obx, mc, file) != k)
                return false;
            for (int j = 0; j < k; ++j)
                *out++ = static_cast<double>(buf[j]);
            done += k;
        }
        return true;
    };
    float fbuf[256];
    int32_t lbuf[256];
    int16_t sbuf[512];
    int8_t bbuf[1024];
    if (!widen(fbuf, 256, c.nfloat, FLOAT) || !widen(lbuf, 256, c.nlong, LONG) ||
        !widen(sbuf, 512, c.nshort, SHORT) || !widen(bbuf, 1024, c.nchar, BYTE))
        return EOF;
    return clamp_int(out - dbuf);
}

int size_rec(header *hd)
{
    qrv_assert(hd != nullptr, "size_rec: h NULL");
    if (kaveril_hd *k = get_kaveril_hdr(hd))
        return kaveril_rec_size(k);
    int64_t size = record_bytes(hd->common, disk_long_bytes(hd->common));
    // Byte-coded samples take one byte each instead of two.
    if (is_fea(hd) && encoding_of(hd) != 0)
        size -= get_fea_siz("samples", hd, nullptr, nullptr);
    return clamp_int(size);
}

int size_rec2(header *hd)
{
    qrv_assert(hd != nullptr, "size_rec2: h NULL");
    if (kaveril_hd *k = get_kaveril_hdr(hd))
        return kaveril_rec_size(k);
    return clamp_int(record_bytes(hd->common, disk_long_bytes(hd->common)));
}

int intern_size_rec(header *hd)
{
    qrv_assert(hd != nullptr, "intern_size_rec: h NULL");
    return clamp_int(record_bytes(hd->common, 4));
}

int get_rec_len(header *hd)
{
    qrv_assert(hd != nullptr, "get_rec_len: hd is NULL");
    const fixpart &c = hd->common;
    return clamp_int(int64_t{c.ndouble} + c.nfloat + c.nlong + c.nshort + c.nchar);
}

void skiprec(FILE *file, int32_t nrec, int size)
{
    qrv_assert(file != nullptr, "skiprec: called on null stream");
    qrv_assert(size >= 0, "skiprec: called with invalid record size");
    // 64-bit, so that files beyond 2 GiB skip correctly.
    const int64_t n = int64_t{nrec} * size;
    const int fd = fileno(file);
    if (fd >= 0 && lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE) {
        if (nrec < 0) {
            std::perror("skiprec: can't back up in pipe");
            std::exit(2);
        }
        char buf[8192];
        for (int64_t left = n; left > 0;) {
            const size_t want = left < int64_t{sizeof buf} ? static_cast<size_t>(left) : sizeof buf;
            const size_t got = std::fread(buf, 1, want, file);
            left -= static_cast<int64_t>(got);
            if (got < want)
                break;   // the next read reports the end
        }
        return;
    }
    if (fseeko(file, static_cast<off_t>(n), SEEK_CUR) != 0) {
        std::perror("skiprec: seek error");
        std::exit(2);
    }
}

void fea_skiprec(FILE *file, int32_t nrec, header *hd)
{
    qrv_assert(file != nullptr, "fea_skiprec: called on null stream");
    qrv_assert(hd != nullptr, "fea_skiprec: called on null hdr");
    if (nrec == 0)
        return;
    if (kaveril_hd *k = get_kaveril_hdr(hd)) {
        kaveril_skip_recs(file, nrec, k);
    } else if (SP_FILE *sp = get_sphere_hdr(hd)) {
        // A failed move fails the skip as a failed seek does.
        if (sp_seek(sp, nrec, 1) != 0) {
            std::fprintf(stderr, "skiprec: seek error\n");
            std::exit(2);
        }
    } else {
        skiprec(file, nrec, size_rec(hd));
    }
}
