// Native field lists, records and samples: the shared binary structure with
// every item in this host's own in-memory bytes, each run of elements moved
// as one block.
#include "kaveril/binary_encoding.h"

using namespace kaveril;
using namespace kaveril::detail;

namespace {

// Supplies the shared binary templates with native element and scalar I/O. It holds no data
// members, so each entry point below passes a fresh NativeIO{} at no cost.
struct NativeIO {
    static constexpr const char *name = "Native";
    static constexpr bool empty_string_null = true;
    static constexpr int record_data_level = 1;
    static constexpr int full_presence_level = 1;
    // The format takes exactly one string, placed between "Write" and "Record"; with name it reads
    // WriteNativeRecord.
    static constexpr const char *full_presence_fmt =
        "Write%sRecord:  couldn't write \"presence\" flag for OPTIONAL field.";

    int64_t read(void *data, int type, int64_t n, FILE *f, int depth) const;
    int64_t write(const void *data, int type, int64_t n, FILE *f) const;

    // Scalars go through a byte buffer so a short read never leaves a torn value.
    template <typename T>
    static bool get(FILE *f, T *v)
    {
        if (!f)
            return false;
        unsigned char b[sizeof(T)];
        // Asking for one item of the full size makes any short read return 0, so *v keeps its old
        // value. The bytes that were read are still gone from the stream.
        if (std::fread(b, sizeof b, 1, f) != 1)
            return false;
        std::memcpy(v, b, sizeof b);
        return true;
    }
    template <typename T>
    static bool put(FILE *f, T v)
    {
        // Bytes go out in host order with no conversion, so such a file suits only a build with
        // the same layout. ArchitectureCode enforces this by comparing the architecture line with
        // KaverilArch.
        return f && std::fwrite(&v, sizeof v, 1, f) == 1;
    }
    bool get_short(FILE *f, int16_t *v) const { return get(f, v); }
    bool get_long(FILE *f, int32_t *v) const { return get(f, v); }
    bool get_double(FILE *f, double *v) const { return get(f, v); }
    bool get_byte(FILE *f, uint8_t *v) const { return get(f, v); }
    bool put_short(FILE *f, int16_t v) const { return put(f, v); }
    bool put_long(FILE *f, int32_t v) const { return put(f, v); }
    bool put_double(FILE *f, double v) const { return put(f, v); }
    bool put_byte(FILE *f, uint8_t v) const { return put(f, v); }
};

int64_t NativeIO::read(void *data, int type, int64_t n, FILE *f, int depth) const
{
    if (!f || !data || n < 1 || type == NO_TYPE || !ValidType(type))
        return 0;
    // Array records hold pointers, which mean nothing in a file, so items go one at a time through
    // read_array_item instead of as a block. It gets this object and the nesting depth.
    if (type == ARRAY) {
        Array *items = static_cast<Array *>(data);
        // The result counts whole items: if the third of five fails, i is 2 and 2 is returned.
        for (int64_t i = 0; i < n; i++)
            if (!read_array_item(*this, &items[i], f, depth))
                return i;
        return n;
    }
    // fread also counts whole elements, but after a short read the element past that count may be
    // partly overwritten.
    return int64_t(std::fread(data, size_t(InternTypeSize(type)), size_t(n), f));
}

int64_t NativeIO::write(const void *data, int type, int64_t n, FILE *f) const
{
    if (!f || !data || n < 1 || type == NO_TYPE || !ValidType(type))
        return 0;
    // This mirrors read, including the count of whole items on failure, but takes no depth because
    // the nesting limit applies to readers.
    if (type == ARRAY) {
        const Array *items = static_cast<const Array *>(data);
        for (int64_t i = 0; i < n; i++)
            if (!write_array_item(*this, &items[i], f))
                return i;
        return n;
    }
    return int64_t(std::fwrite(data, size_t(InternTypeSize(type)), size_t(n), f));
}

} // namespace

int32_t NativeTypeSize(int type)
{
    // ARRAY items vary in length, so they have no fixed size. This test must come before
    // InternTypeSize is asked, and NO_TYPE takes no bytes.
    if (type == ARRAY)
        return -1;
    return type == NO_TYPE ? 0 : InternTypeSize(type);
}

int32_t NativeRecordSize(FieldList list)
{
    return record_size(list, NativeTypeSize);
}

int ReadNativeFieldList(FieldList *listp, FILE *file)
{
    return read_field_list(NativeIO{}, listp, file, 1);
}

// The fields array only points at specs owned by a field list, so that list must stay alive while
// records are read or written.
int ReadNativeRecord(FieldList fields, FILE *file)
{
    return read_record(NativeIO{}, fields, file);
}

int32_t ReadNativeSamples(void *data, int32_t nrec, FieldList fields, FILE *file)
{
    return read_samples(NativeIO{}, data, nrec, fields, file);
}

int WriteNativeFieldList(FieldList list, FILE *file)
{
    return write_field_list(NativeIO{}, list, file);
}

int WriteNativeRecord(FieldList fields, FILE *file)
{
    return write_record(NativeIO{}, fields, file);
}

int32_t WriteNativeSamples(const void *data, int32_t nrec, FieldList fields, FILE *file)
{
    // Calls through WriteSamples arrive with data, nrec, file and the single REQUIRED field
    // already tested; a direct call skips those tests.
    return write_samples(NativeIO{}, data, nrec, fields, file);
}
