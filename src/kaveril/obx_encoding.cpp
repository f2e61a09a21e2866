// OBX field lists, records and samples: the shared binary structure with
// every item in the portable big-endian forms of the value codec.
#include "kaveril/binary_encoding.h"

using namespace kaveril;
using namespace kaveril::detail;

namespace {

// Adapts the value codec to the shared field list, record and sample routines. Each public call
// wraps its variant in a temporary ObxIO and passes it to the shared routine, which reaches the
// codec through that object. Arrays form a loop: obx_read and obx_write hand ARRAY items to the
// two array functions here, which pass an ObxIO whose own read and write lead back to the codec.
// The size functions report widths in the stream, not in memory.
struct ObxIO {
    // The only per-object state. The ObxIO{variant} initialisers rely on it being the first
    // non-static member.
    int variant;

    static constexpr const char *name = "Obx";
    static constexpr bool empty_string_null = false;
    static constexpr int record_data_level = 2;
    static constexpr int full_presence_level = 2;
    static constexpr const char *full_presence_fmt =
        "Write%sRecord: couldn't write \"presence\" flag for OPTIONAL field.";

    int64_t read(void *data, int type, int64_t n, FILE *f, int depth) const
    {
        return obx_read(data, type, n, f, variant, depth);
    }
    int64_t write(const void *data, int type, int64_t n, FILE *f) const
    {
        return obx_write(data, type, n, f, variant);
    }
    // The get_ helpers succeed only if one whole value arrived; on a short read *v is left as it
    // was.
    bool get_short(FILE *f, int16_t *v) const { return read(v, SHORT, 1, f, 0) == 1; }
    // Consumes 4 bytes under OBX1 and 8 under OBX2, with values outside 32 bits clamped.
    bool get_long(FILE *f, int32_t *v) const { return read(v, LONG, 1, f, 0) == 1; }
    bool get_double(FILE *f, double *v) const { return read(v, DOUBLE, 1, f, 0) == 1; }
    bool get_byte(FILE *f, uint8_t *v) const { return read(v, UCHAR, 1, f, 0) == 1; }
    bool put_short(FILE *f, int16_t v) const { return write(&v, SHORT, 1, f) == 1; }
    bool put_long(FILE *f, int32_t v) const { return write(&v, LONG, 1, f) == 1; }
    bool put_double(FILE *f, double v) const { return write(&v, DOUBLE, 1, f) == 1; }
    bool put_byte(FILE *f, uint8_t v) const { return write(&v, UCHAR, 1, f) == 1; }
};

} // namespace

namespace kaveril::detail {

// The variant arrives unchecked from obx_read, so it is tested here before any byte is consumed.
bool read_obx_array(Array *item, FILE *file, int variant, int depth)
{
    if (variant != OBX1 && variant != OBX2)
        return false;
    return read_array_item(ObxIO{variant}, item, file, depth);
}

bool write_obx_array(const Array *item, FILE *file, int variant)
{
    if (variant != OBX1 && variant != OBX2)
        return false;
    return write_array_item(ObxIO{variant}, item, file);
}

} // namespace kaveril::detail

int32_t ObxTypeSize(int type, int variant)
{
    switch (type) {
    case ARRAY: return -1;
    case LONG: case ULONG: case LONG_COMPLEX: {
        // LONG_COMPLEX doubles the width: 8 bytes for OBX1, 16 for OBX2. An unknown variant yields
        // 0 without a report, unlike an unknown type.
        int32_t width = variant == OBX1 ? 4 : variant == OBX2 ? 8 : 0;
        return type == LONG_COMPLEX ? 2 * width : width;
    }
    case DOUBLE: case FLOAT: case SHORT: case USHORT: case SCHAR: case UCHAR: case BOOL:
    case DOUBLE_COMPLEX: case FLOAT_COMPLEX: case SHORT_COMPLEX: case SCHAR_COMPLEX:
    case CHAR: case WCHAR:
        // These widths do not depend on the variant, so even an invalid one is ignored here.
        return InternTypeSize(type);
    default:
        report(1, "ObxTypeSize: Invalid code or NO_TYPE.");
        return 0;
    }
}

int32_t ObxRecordSize(FieldList list, int variant)
{
    // The lambda binds the variant, because record_size asks for sizes by type code alone.
    return record_size(list, [variant](int type) { return ObxTypeSize(type, variant); });
}

int ReadObxFieldList(FieldList *listp, FILE *file, int variant)
{
    return read_field_list(ObxIO{variant}, listp, file, 1);
}

int ReadObxRecord(FieldList fields, FILE *file, int variant)
{
    return read_record(ObxIO{variant}, fields, file);
}

int32_t ReadObxSamples(void *data, int32_t nrec, FieldList fields, FILE *file, int variant)
{
    return read_samples(ObxIO{variant}, data, nrec, fields, file);
}

int WriteObxFieldList(FieldList list, FILE *file, int variant)
{
    return write_field_list(ObxIO{variant}, list, file);
}

int WriteObxRecord(FieldList fields, FILE *file, int variant)
{
    return write_record(ObxIO{variant}, fields, file);
}

int32_t WriteObxSamples(const void *data, int32_t nrec, FieldList fields, FILE *file, int variant)
{
    return write_samples(ObxIO{variant}, data, nrec, fields, file);
}
