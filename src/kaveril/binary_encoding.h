// The structure shared by the OBX and native encodings (field lists, field
// specs, counted strings, ARRAY items, records with presence bits, samples),
// written once over an encoding policy IO that supplies:
//   name                      "Obx" or "Native", spliced into the messages
//   empty_string_null         whether a string of length 0 reads as NULL
//   record_data_level         level of the record readers' and writers' data messages
//   full_presence_level, full_presence_fmt   the writer's full-byte presence message
//   get_/put_short, get_/put_long, get_/put_double, get_/put_byte   structural items
//   read(data, type, n, file, depth), write(data, type, n, file)    element I/O
#pragma once

#include "kaveril/internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kaveril::detail {

// Expands the single %s of fmt to IO::name, so "Read%sData: ..." goes out as "ReadObxData: ..." or
// "ReadNativeData: ...". A format passed here must hold exactly that one conversion; text past 159
// characters is cut.
template <class IO>
void say(int level, const char *fmt)
{
    char text[160];
    std::snprintf(text, sizeof text, fmt, IO::name);
    report(level, text);
}

// short_read also covers a count or type that cannot be read at all, so only no_memory means that
// an allocation failed.
enum class ReadStatus { ok, short_read, no_memory };

// Reads n elements into a new buffer (plus `extra` zero bytes) that grows as
// the bytes arrive, so a count from a hostile file costs memory only in
// proportion to the data that is really there.
template <class IO>
ReadStatus read_alloc(const IO &io, int type, int64_t n, FILE *f, int depth, size_t extra,
                      void **out)
{
    const size_t sz = size_t(InternTypeSize(type));
    // An element size of 0 belongs to NO_TYPE or an invalid code; such a type can carry a count of
    // 0 but no elements.
    if (n < 0 || (sz == 0 && n > 0))
        return ReadStatus::short_read;
    // The first buffer holds about 64 KB. For 8-byte DOUBLE the chunk is 65536 / 8 = 8192
    // elements, so n = 20000 goes through capacities 8192, 16384 and 20000.
    const int64_t chunk = std::max<int64_t>(1, int64_t(65536 / std::max<size_t>(sz, 1)));
    int64_t cap = std::min(n, chunk);
    // The last term asks for one byte when the size would otherwise be 0, because calloc(0) may
    // return NULL and that would pass for an allocation failure.
    char *buf = static_cast<char *>(std::calloc(size_t(cap) * sz + extra + (cap == 0 && !extra), 1));
    if (!buf)
        return ReadStatus::no_memory;
    int64_t have = 0;
    while (have < n) {
        if (have == cap) {
            int64_t ncap = std::min(n, cap * 2);
            char *grown = static_cast<char *>(std::realloc(buf, size_t(ncap) * sz + extra));
            if (!grown) {
                // Elements of type ARRAY own their dim and data buffers, so these must go before
                // the block that holds the only pointers to them. realloc leaves buf intact when
                // it fails.
                if (type == ARRAY)
                    free_array_contents(reinterpret_cast<Array *>(buf), have);
                std::free(buf);
                return ReadStatus::no_memory;
            }
            buf = grown;
            // Clears the new elements and the `extra` tail, which has moved to the new end.
            // read_string relies on that tail for its terminator.
            std::memset(buf + size_t(cap) * sz, 0, size_t(ncap - cap) * sz + extra);
            cap = ncap;
        }
        int64_t want = cap - have;
        int64_t got = io.read(buf + size_t(have) * sz, type, want, f, depth);
        have += got;
        // The elements counted in `have` are whole, so they are the ones whose contents are
        // released; *out stays untouched on failure.
        if (got < want) {
            if (type == ARRAY)
                free_array_contents(reinterpret_cast<Array *>(buf), have);
            std::free(buf);
            return ReadStatus::short_read;
        }
    }
    *out = buf;
    return ReadStatus::ok;
}

// ---- counted strings ----

template <class IO>
bool read_string(const IO &io, FILE *f, char **dest)
{
    // On disk a counted string is a long length followed by that many CHARs, with no terminator.
    int32_t len;
    if (!io.get_long(f, &len) || len < 0)
        return false;
    void *buf = nullptr;
    // A length of 0 leaves buf NULL under a policy with empty_string_null; otherwise read_alloc
    // returns one zero byte, which is the string "". For other lengths the extra byte ends the
    // text.
    if (!(len == 0 && IO::empty_string_null)) {
        if (read_alloc(io, CHAR, len, f, 0, 1, &buf) != ReadStatus::ok)
            return false;
    }
    // The caller owns the string and releases it with free. With a NULL dest the string is still
    // consumed, so the file position moves past it.
    if (dest)
        *dest = static_cast<char *>(buf);
    else
        std::free(buf);
    return true;
}

// NULL and "" are both written as length 0, so a reader cannot tell them apart: it yields NULL or
// "" according to IO::empty_string_null.
template <class IO>
bool write_string(const IO &io, const char *s, FILE *f)
{
    if (!s)
        s = "";
    size_t len = std::strlen(s);
    if (len > size_t(INT32_MAX) || !io.put_long(f, int32_t(len)))
        return false;
    return len == 0 || io.write(s, CHAR, int64_t(len), f) == int64_t(len);
}

// ---- ARRAY items ----

template <class IO>
bool read_array_item(const IO &io, Array *item, FILE *f, int depth)
{
    // An item's data may itself be ARRAY, so the depth limit keeps a deeply nested file from
    // exhausting the stack. The elements are read at depth + 1.
    if (depth >= kMaxDepth)
        return false;
    int16_t type, rank;
    if (!io.get_short(f, &type) || !io.get_short(f, &rank) || !ValidType(type) || rank < 0)
        return false;
    int32_t *dim = nullptr;
    if (rank > 0) {
        dim = static_cast<int32_t *>(std::calloc(size_t(rank), sizeof(int32_t)));
        if (!dim)
            return false;
        for (int i = 0; i < rank; i++) {
            if (!io.get_long(f, &dim[i])) {
                std::free(dim);
                return false;
            }
        }
    }
    // A rank of 0 gives a count of 1, a scalar item. A zero dimension gives 0, and data then stays
    // NULL; a negative dimension or a product above INT32_MAX gives -1 and is refused.
    int64_t n = checked_count(rank, dim);
    void *data = nullptr;
    if (n < 0 || (n > 0 && read_alloc(io, type, n, f, depth + 1, 0, &data) != ReadStatus::ok)) {
        std::free(dim);
        return false;
    }
    // The item is filled in only after everything has been read, so a failed call leaves it as it
    // was and the caller has nothing new to release.
    item->type = type;
    item->rank = rank;
    item->dim = dim;
    item->data = data;
    return true;
}

// Writes type, rank, dimensions and then elements, the order in which read_array_item takes them.
template <class IO>
bool write_array_item(const IO &io, const Array *item, FILE *f)
{
    if (!io.put_short(f, item->type) || !io.put_short(f, item->rank))
        return false;
    if (item->rank > 0) {
        if (!item->dim)
            return false;
        for (int i = 0; i < item->rank; i++)
            if (!io.put_long(f, item->dim[i]))
                return false;
    }
    // A zero dimension makes n 0, so the item ends after its dimensions and its data pointer is
    // not looked at.
    int32_t n = LongProd(item->rank, item->dim);
    if (n < 1)
        return true;
    return item->data && io.write(item->data, item->type, n, f) == n;
}

// ---- field data ----

template <class IO>
bool read_field_data(const IO &io, FieldSpec *spec, FILE *f)
{
    if (!f || !spec || spec->type == NO_TYPE) {
        say<IO>(1, "Read%sData: NULL argument or type NO_TYPE.");
        return false;
    }
    const int64_t n = FieldLength(spec);
    if (n == 0)
        return true;
    // With no buffer yet, one is allocated and handed to the spec, which then owns it. Later reads
    // of the same field, such as the next record, reuse it, so a buffer set by the caller must
    // have room for FieldLength(spec) elements.
    if (!spec->data) {
        void *buf;
        ReadStatus st = read_alloc(io, spec->type, n, f, 0, 0, &buf);
        if (st == ReadStatus::no_memory)
            say<IO>(1, "Read%sData: allocation failure.");
        if (st != ReadStatus::ok)
            return false;
        spec->data = buf;
        return true;
    }
    if (spec->type != ARRAY)
        return io.read(spec->data, spec->type, n, f, 0) == n;
    // Each read gives ARRAY elements fresh buffers; an element is replaced
    // (and the old one released) only once its new value is whole.
    Array *items = static_cast<Array *>(spec->data);
    for (int64_t i = 0; i < n; i++) {
        // The item starts zeroed and is read apart from items[i], so a failure partway through
        // leaves the earlier elements new and the remaining ones old, each still owning valid
        // buffers.
        Array item{};
        if (io.read(&item, ARRAY, 1, f, 0) != 1)
            return false;
        free_array_contents(&items[i], 1);
        items[i] = item;
    }
    return true;
}

// A field of length 0 succeeds without writing anything; one with elements but no data pointer
// fails.
template <class IO>
bool write_field_data(const IO &io, const FieldSpec *spec, FILE *f)
{
    if (!f || !spec || spec->type == NO_TYPE)
        return false;
    const int64_t n = FieldLength(spec);
    if (n == 0)
        return true;
    return spec->data && io.write(spec->data, spec->type, n, f) == n;
}

// Data of these fields is stored once, inside the field list, instead of in every record. REQUIRED
// and OPTIONAL data is left to read_record and write_record.
inline bool data_in_header(const FieldSpec *spec)
{
    return spec->type != NO_TYPE && spec->occurrence != REQUIRED && spec->occurrence != OPTIONAL;
}

// ---- field specs and lists ----

template <class IO>
bool read_field_list(const IO &io, FieldList *listp, FILE *f, int depth);

// Reads the items in the fixed order name, type, rank, dims, units, scale, offset, axis names,
// occurrence, header data and subfields. write_field_spec must keep the same order, since nothing
// in the stream marks the items.
template <class IO>
FieldSpec *read_field_spec(const IO &io, FILE *f, int depth)
{
    char *name = nullptr;
    if (!read_string(io, f, &name))
        return nullptr;
    int16_t type, rank;
    FieldSpec *s = nullptr;
    // NewFieldSpec turns down an invalid type or a negative rank. The name has no owner until a
    // spec exists, so it is freed by hand here.
    if (io.get_short(f, &type) && io.get_short(f, &rank))
        s = NewFieldSpec(type, rank);
    if (!s) {
        std::free(name);
        return nullptr;
    }
    s->name = name;
    // FreeFieldSpec does not touch subfields, so they are released first.
    auto fail = [s]() -> FieldSpec * {
        FreeFieldList(s->subfields);
        s->subfields = nullptr;
        FreeFieldSpec(s);
        return nullptr;
    };
    // A NO_TYPE spec gets no dim array from NewFieldSpec, so one with a nonzero rank ends here.
    if (rank != 0) {
        if (!s->dim)
            return fail();
        for (int i = 0; i < rank; i++)
            if (!io.get_long(f, &s->dim[i]))
                return fail();
        // FieldLength multiplies with wraparound, so the dimensions have to be proved countable
        // before any data is read with them.
        if (checked_count(rank, s->dim) < 0)
            return fail();
    }
    int32_t num_ax_names;
    if (!read_string(io, f, &s->units) || !io.get_double(f, &s->scale) ||
        !io.get_double(f, &s->offset) || !io.get_long(f, &num_ax_names) || num_ax_names < 0 ||
        num_ax_names > rank)
        return fail();
    // The array gets rank entries even when the file names fewer axes, because FreeAxisNames and
    // write_field_spec walk all rank of them. With rank 3 and one name, the other two stay NULL
    // and are written back as empty strings.
    if (num_ax_names > 0) {
        s->axis_names = static_cast<char **>(std::calloc(size_t(rank), sizeof(char *)));
        if (!s->axis_names)
            return fail();
        for (int i = 0; i < num_ax_names; i++)
            if (!read_string(io, f, &s->axis_names[i]))
                return fail();
    }
    if (!io.get_short(f, &s->occurrence))
        return fail();
    // The occurrence has to be known first, since it decides whether data follows at this point.
    if (data_in_header(s) && !read_field_data(io, s, f))
        return fail();
    // Each spec ends with a list of its own, so the recursion goes one level deeper even for a
    // field without subfields, whose list has count 0.
    if (!read_field_list(io, &s->subfields, f, depth + 1))
        return fail();
    return s;
}

template <class IO>
bool read_field_list(const IO &io, FieldList *listp, FILE *f, int depth)
{
    int32_t count;
    if (!io.get_long(f, &count)) {
        say<IO>(1, "Read%sFieldList: Couldn't get number of fields.");
        return false;
    }
    // Only a list with fields is refused beyond the limit: a spec at depth kMaxDepth still has to
    // read its empty subfield list at kMaxDepth + 1.
    if (depth > kMaxDepth && count > 0)
        return false;
    // Specs are gathered as they are read instead of reserving room for count, so a large count in
    // a short file costs little memory.
    std::vector<FieldSpec *> specs;
    auto release = [&specs]() {
        for (FieldSpec *s : specs) {
            FreeFieldList(s->subfields);
            FreeFieldSpec(s);
        }
    };
    for (int32_t i = 0; i < count; i++) {
        FieldSpec *s = read_field_spec(io, f, depth);
        if (!s) {
            release();
            say<IO>(2, "Read%sFieldList: couldn't read field spec.");
            return false;
        }
        try {
            // Until push_back succeeds the new spec is not in the vector, so release would miss it
            // and it is freed separately.
            specs.push_back(s);
        } catch (const std::bad_alloc &) {
            FreeFieldList(s->subfields);
            FreeFieldSpec(s);
            release();
            say<IO>(2, "Read%sFieldList: couldn't add field spec to list.");
            return false;
        }
    }
    // An empty list is stored as NULL. Otherwise the array takes over the specs and gets the
    // closing NULL that the list walkers stop at.
    FieldList list = nullptr;
    if (!specs.empty()) {
        list = static_cast<FieldList>(std::malloc((specs.size() + 1) * sizeof(FieldSpec *)));
        if (!list) {
            release();
            say<IO>(2, "Read%sFieldList: couldn't add field spec to list.");
            return false;
        }
        std::memcpy(list, specs.data(), specs.size() * sizeof(FieldSpec *));
        list[specs.size()] = nullptr;
    }
    if (listp)
        *listp = list;
    else
        FreeFieldList(list);
    return true;
}

template <class IO>
bool write_field_list(const IO &io, FieldList list, FILE *f);

// A false return may leave part of the spec in the file; nothing is rolled back.
template <class IO>
bool write_field_spec(const IO &io, const FieldSpec *s, FILE *f)
{
    if (!f || !s || s->rank < 0)
        return false;
    if (!write_string(io, s->name, f) || !io.put_short(f, s->type) || !io.put_short(f, s->rank))
        return false;
    if (s->rank != 0) {
        if (!s->dim)
            return false;
        for (int i = 0; i < s->rank; i++)
            if (!io.put_long(f, s->dim[i]))
                return false;
    }
    // Either all axes are named or none: a non-NULL axis_names must have rank entries, though
    // single entries may be NULL.
    const int32_t num_ax_names = s->axis_names ? s->rank : 0;
    if (!write_string(io, s->units, f) || !io.put_double(f, s->scale) ||
        !io.put_double(f, s->offset) || !io.put_long(f, num_ax_names))
        return false;
    for (int i = 0; i < num_ax_names; i++)
        if (!write_string(io, s->axis_names[i], f))
            return false;
    if (!io.put_short(f, s->occurrence))
        return false;
    if (data_in_header(s) && !write_field_data(io, s, f))
        return false;
    return write_field_list(io, s->subfields, f);
}

// The count is written even when it is 0, as for a NULL list, because the reader expects one after
// every spec.
template <class IO>
bool write_field_list(const IO &io, FieldList list, FILE *f)
{
    if (!f) {
        say<IO>(1, "Write%sFieldList: NULL file pointer.");
        return false;
    }
    if (!io.put_long(f, FieldListLength(list))) {
        say<IO>(1, "Write%sFieldList: couldn't write number of fields.");
        return false;
    }
    for (FieldSpec **p = list; p && *p; p++) {
        if (!write_field_spec(io, *p, f)) {
            say<IO>(2, "Write%sFieldList: couldn't write field spec.");
            return false;
        }
    }
    return true;
}

// ---- records ----

inline bool in_record(const FieldSpec *e)
{
    return e->occurrence == REQUIRED || e->present;
}

template <class IO>
bool read_record(const IO &io, FieldList fields, FILE *f)
{
    if (!fields || !f) {
        say<IO>(1, "Read%sRecord: NULL argument.");
        return false;
    }
    // All presence bits come before the data, eight to a byte with the first OPTIONAL field in the
    // highest bit. Byte 0xA0 (10100000) with three OPTIONAL fields sets present to 1, 0 and 1.
    unsigned count = 0;
    uint8_t byte = 0;
    for (FieldSpec **p = fields; *p; p++) {
        if ((*p)->occurrence != OPTIONAL)
            continue;
        // A new byte is fetched at the first, ninth, seventeenth OPTIONAL field and so on; with
        // none, no byte is read at all.
        if (count % 8 == 0) {
            if (!io.get_byte(f, &byte)) {
                say<IO>(1, "Read%sRecord: can't read \"presence\" flag for OPTIONAL field.");
                return false;
            }
        } else {
            byte = uint8_t(byte << 1);
        }
        (*p)->present = byte >> 7;
        count++;
    }
    for (FieldSpec **p = fields; *p; p++) {
        if (in_record(*p) && !read_field_data(io, *p, f)) {
            say<IO>(IO::record_data_level, "Read%sRecord: couldn't read field data.");
            return false;
        }
    }
    return true;
}

template <class IO>
bool write_record(const IO &io, FieldList fields, FILE *f)
{
    if (!fields || !f) {
        say<IO>(1, "Write%sRecord: NULL argument.");
        return false;
    }
    // Builds the bytes that read_record takes apart, moving each flag up as later ones are added
    // below it. The fields must be in the same order for both.
    unsigned count = 0;
    uint8_t byte = 0;
    for (FieldSpec **p = fields; *p; p++) {
        if ((*p)->occurrence != OPTIONAL)
            continue;
        byte |= (*p)->present ? 1 : 0;
        count++;
        if (count % 8 != 0) {
            byte = uint8_t(byte << 1);
        } else {
            if (!io.put_byte(f, byte)) {
                say<IO>(IO::full_presence_level, IO::full_presence_fmt);
                return false;
            }
            byte = 0;
        }
    }
    // Moves a partly filled byte up to the high bits. Flags 1, 0, 1 leave 10 (binary 1010) after
    // the loop, and a shift by 7 - 3 = 4 gives 160, or 0xA0.
    if (count % 8 != 0) {
        byte = uint8_t(byte << (7 - count % 8));
        if (!io.put_byte(f, byte)) {
            say<IO>(1, "Write%sRecord: couldn't write \"presence\" flags for OPTIONAL fields.");
            return false;
        }
    }
    for (FieldSpec **p = fields; *p; p++) {
        if (in_record(*p) && !write_field_data(io, *p, f)) {
            say<IO>(IO::record_data_level, "Write%sRecord: couldn't write field data.");
            return false;
        }
    }
    return true;
}

// ---- samples ----

// Checks shared by the samples readers and writers; op is "Read" or "Write".
template <class IO>
bool samples_args_ok(const char *op, const void *data, int32_t nrec, FieldList fields, FILE *f)
{
    // Exactly one field is accepted, and it must be REQUIRED: records then have no presence bits
    // and lie end to end as one run of elements.
    const char *problem = nullptr;
    if (!data)
        problem = "Samples: NULL data pointer.";
    else if (nrec < 0)
        problem = "Samples: negative number of records specified.";
    else if (!fields || !fields[0] || fields[1] || fields[0]->occurrence != REQUIRED)
        problem = "Samples: bad \"fields\" array.";
    else if (!f)
        problem = "Samples: NULL file pointer.";
    if (!problem)
        return true;
    // Each text starts with "Samples", so the pieces join to, say, "ReadObxSamples: NULL file
    // pointer."
    std::string text = std::string(op) + IO::name + problem;
    report(1, text);
    return false;
}

// Moves nrec records of the single field in one call of the element I/O
// `move(type, count)`; the result counts whole records.
template <class IO, typename Move>
int32_t move_samples(const char *op, const void *data, int32_t nrec, FieldList fields, FILE *f,
                     Move move)
{
    if (!samples_args_ok<IO>(op, data, nrec, fields, f) || fields[0]->type == NO_TYPE)
        return 0;
    const int64_t len = FieldLength(fields[0]);
    // The product is taken in 64 bits, since nrec and len can each be large. Returning on 0 also
    // keeps a zero len out of the division below.
    const int64_t total = int64_t(nrec) * len;
    if (total == 0)
        return nrec;
    // A partly moved record is not counted: with len 4, 37 elements moved make 37 / 4 = 9 records.
    return int32_t(move(fields[0]->type, total) / len);
}

// The caller supplies data with room for nrec times the field's length in elements. A result below
// nrec means that the input ended early or an argument was refused.
template <class IO>
int32_t read_samples(const IO &io, void *data, int32_t nrec, FieldList fields, FILE *f)
{
    return move_samples<IO>("Read", data, nrec, fields, f, [&](int type, int64_t n) {
        return io.read(data, type, n, f, 0);
    });
}

template <class IO>
int32_t write_samples(const IO &io, const void *data, int32_t nrec, FieldList fields, FILE *f)
{
    return move_samples<IO>("Write", data, nrec, fields, f, [&](int type, int64_t n) {
        return io.write(data, type, n, f);
    });
}

// ---- sizes ----

// Bytes of one record on disk; -1 when records vary (or cannot be counted).
template <typename TypeSize>
int32_t record_size(FieldList list, TypeSize type_size)
{
    // FieldOrder leaves out header-only fields, and the order does not affect the sum. It also
    // refreshes each spec's fullname as a side effect.
    FieldList fields = FieldOrder(list);
    if (!fields)
        return 0;
    int64_t sum = 0;
    for (FieldSpec **p = fields; *p; p++) {
        if ((*p)->occurrence == OPTIONAL) {
            sum = -1;
            break;
        }
        int64_t bytes = int64_t(FieldLength(*p)) * type_size((*p)->type);
        // A negative type_size is how the caller's function marks a type without a fixed size on
        // disk.
        if (bytes < 0) {
            sum = -1;
            break;
        }
        sum += bytes;
    }
    // Frees the array alone; the specs still belong to list.
    std::free(fields);
    return sum > INT32_MAX ? -1 : int32_t(sum);
}

} // namespace kaveril::detail
