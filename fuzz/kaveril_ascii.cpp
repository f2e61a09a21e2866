// ASCII field-list reader: the input is the text after the preamble. A list
// that reads, with its first record when that reads, is written (plain and
// annotated) and must read back; a second plain round trip must then give
// the very same text.
#include "kaveril/kaveril.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Parsed {
    FieldList list = nullptr;
    FieldList fields = nullptr;
    ~Parsed()
    {
        std::free(fields);
        FreeFieldList(list);
    }
};

// Records whose text cannot tell entries apart: a present OPTIONAL entry of
// no elements reads like nothing, and a record of no items at all is empty.
bool record_checkable(FieldList fields)
{
    bool items = false;
    for (FieldSpec **p = fields; *p; p++) {
        const bool empty = FieldLength(*p) == 0;
        if ((*p)->occurrence == kaveril::OPTIONAL) {
            if ((*p)->present && empty)
                return false;
            items = true;
        } else if (!empty) {
            items = true;
        }
    }
    return items;
}

std::string text_of(const Parsed &p, bool record, Annot *annot)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (!out || !WriteAsciiFieldList(p.list, out, annot) ||
        (record && !WriteAsciiRecord(p.fields, out, annot)))
        std::abort();
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

void parse(const std::string &text, bool record, Parsed *p)
{
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!in || !ReadAsciiFieldList(&p->list, in) || !p->list)
        std::abort();
    p->fields = TypeOrder(p->list);
    if (record && (!p->fields || !ReadAsciiRecord(p->fields, in)))
        std::abort();
    std::fclose(in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f)
        return 0;
    Parsed first;
    if (ReadAsciiFieldList(&first.list, f) && first.list) {
        first.fields = TypeOrder(first.list);
        bool record = first.fields && ReadAsciiRecord(first.fields, f) &&
                      record_checkable(first.fields);
        for (int i = 0; first.fields && i < 8 && ReadAsciiRecord(first.fields, f); i++) {
        }
        if (first.fields && !record) {
            // Records after a failed one may leave entries half filled.
            std::free(first.fields);
            first.fields = TypeOrder(first.list);
        }
        if (record) {
            // Re-read the first record alone so the data written is whole.
            std::rewind(f);
            Parsed again;
            FieldList l = nullptr;
            if (ReadAsciiFieldList(&l, f)) {
                again.list = l;
                again.fields = TypeOrder(l);
                record = again.fields && ReadAsciiRecord(again.fields, f);
                std::swap(first.list, again.list);
                std::swap(first.fields, again.fields);
            } else {
                std::abort();
            }
        }
        const std::string t1 = text_of(first, record, nullptr);
        Parsed second, third, annotated;
        parse(t1, record, &second);
        const std::string t2 = text_of(second, record, nullptr);
        parse(t2, record, &third);
        if (text_of(third, record, nullptr) != t2)
            std::abort();
        Annot annot{0, 0, 72, 0};
        parse(text_of(first, record, &annot), record, &annotated);
        if (text_of(annotated, record, nullptr) != t2)
            std::abort();
    }
    std::fclose(f);
    return 0;
}
