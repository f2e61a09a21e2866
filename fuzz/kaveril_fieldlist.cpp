// Binary field-list reader: the first byte picks OBX1, OBX2 or native and
// what follows the list (records, samples of one field, or ARRAY values),
// the rest is the field list and the data. A list that reads must also read
// what follows without harm, and must write and read back to the same bytes.
#include "kaveril/internal.h"
#include "kaveril/kaveril.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int read_list(int enc, FieldList *list, FILE *f)
{
    return enc == kaveril::NATIVE ? ReadNativeFieldList(list, f) : ReadObxFieldList(list, f, enc);
}

int write_list(int enc, FieldList list, FILE *f)
{
    return enc == kaveril::NATIVE ? WriteNativeFieldList(list, f) : WriteObxFieldList(list, f, enc);
}

// The list written to memory; aborts when a list that was read cannot be written.
char *written(int enc, FieldList list, size_t *len)
{
    char *buf = nullptr;
    FILE *out = open_memstream(&buf, len);
    if (!out || !write_list(enc, list, out))
        std::abort();
    std::fclose(out);
    return buf;
}

FieldList reread(int enc, const char *buf, size_t len)
{
    FILE *in = fmemopen(const_cast<char *>(buf), len, "rb");
    FieldList list = nullptr;
    if (!in || !read_list(enc, &list, in))
        std::abort();
    std::fclose(in);
    return list;
}

void read_records(int enc, FieldList list, FILE *f)
{
    FieldList fields = TypeOrder(list);
    for (int i = 0; fields && i < 16; i++) {
        int ok = enc == kaveril::NATIVE ? ReadNativeRecord(fields, f) : ReadObxRecord(fields, f, enc);
        if (!ok)
            break;
    }
    std::free(fields);
}

// Samples of the first REQUIRED record field, a block of records at a time.
void read_samples(int enc, FieldList list, FILE *f)
{
    FieldList fields = TypeOrder(list);
    FieldSpec *field = nullptr;
    for (FieldSpec **p = fields; p && *p && !field; p++)
        if ((*p)->occurrence == kaveril::REQUIRED)
            field = *p;
    std::free(fields);
    if (!field)
        return;
    const int64_t len = FieldLength(field), esize = InternTypeSize(field->type);
    if (len <= 0 || esize <= 0 || len * esize > (1 << 20))
        return;
    const int32_t nrec = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(64, 65536 / (len * esize))));
    const int64_t items = nrec * len;
    void *buf = std::calloc(static_cast<size_t>(items), static_cast<size_t>(esize));
    FieldSpec *one[2] = {field, nullptr};
    for (int i = 0; buf && i < 16; i++) {
        const int32_t got = enc == kaveril::NATIVE ? ReadNativeSamples(buf, nrec, one, f)
                                                   : ReadObxSamples(buf, nrec, one, f, enc);
        if (field->type == kaveril::ARRAY)
            kaveril::detail::free_array_contents(static_cast<Array *>(buf), items);
        if (got < nrec)
            break;
    }
    std::free(buf);
}

void read_arrays(int variant, FILE *f)
{
    Array items[8] = {};
    const int32_t got = ObxReadArray(items, 8, f, variant);
    if (got < 0 || got > 8)
        std::abort();
    kaveril::detail::free_array_contents(items, 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int enc = 1 + data[0] % 3;
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (!f)
        return 0;
    FieldList list = nullptr;
    if (read_list(enc, &list, f)) {
        switch (data[0] / 3 % 3) {
        case 0: read_records(enc, list, f); break;
        case 1: read_samples(enc, list, f); break;
        default: read_arrays(enc == kaveril::NATIVE ? kaveril::OBX2 : enc, f); break;
        }
        // Reading normalises (NaN, saturation, empty strings), so what was
        // read writes and reads back to the very same bytes.
        size_t len1, len2;
        char *first = written(enc, list, &len1);
        FieldList again = reread(enc, first, len1);
        char *second = written(enc, again, &len2);
        if (len1 != len2 || std::memcmp(first, second, len1) != 0)
            std::abort();
        std::free(first);
        std::free(second);
        FreeFieldList(again);
        FreeFieldList(list);
    }
    std::fclose(f);
    return 0;
}
