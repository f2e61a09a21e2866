// Binary field-list reader: the first byte picks OBX1, OBX2 or native, the
// rest is the field list and records. A list that reads must also read its
// records without harm, and must write and read back to the same bytes.
#include "kaveril/kaveril.h"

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
        FieldList fields = TypeOrder(list);
        for (int i = 0; fields && i < 16; i++) {
            int ok = enc == kaveril::NATIVE ? ReadNativeRecord(fields, f)
                                            : ReadObxRecord(fields, f, enc);
            if (!ok)
                break;
        }
        std::free(fields);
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
