// ASCII encoding writer: the plain form (no Annot) and the annotated form,
// whose labels stand in bracket comments that the reader skips.
#include "kaveril/internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <type_traits>

using namespace kaveril;
using namespace kaveril::detail;

namespace {

// The stream and the annotation state; remembers any failed write so that
// a full disk is reported rather than taken for success.
struct Out {
    // Borrowed from the caller. Nothing in this file closes or flushes it, so an error that only
    // shows up at flush time does not reach ok.
    FILE *f;
    // Null selects the plain form. Otherwise its indent is the column where continuation lines
    // start, and the writers below raise and restore it as they nest.
    Annot *a;
    // Sticky: a failure clears it and no later success sets it again, so a caller may print
    // several pieces and test once.
    bool ok = true;

    // The format string counts as argument 2 because the implicit this pointer is argument 1.
    __attribute__((format(printf, 2, 3))) void print(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        if (std::vfprintf(f, fmt, ap) < 0)
            ok = false;
        va_end(ap);
    }
    void put(int c)
    {
        if (std::fputc(c, f) == EOF)
            ok = false;
    }
    // Pads an empty string to width n, which yields n spaces without a loop.
    void newline_indent(int n) { print("\n%*.0s", n, ""); }
};

// Slot 0 is unused. Slots 1 to level hold the dotted path, and a sibling overwrites the slot of
// its own level while the parents' slots stay valid.
const char *kNames[kMaxDepth + 1];  // names on the path of the spec being written

int ApproxWidth(int type)
{
    static constexpr int widths[] = {0, 0, -1, 24, 15, 12, 12, 7, 6, 5, 4, 1, 51, 33, 27, 17, 13, 2, 6};
    if (type < ARRAY || type > WCHAR) {
        report(1, "ApproxWidth: Invalid code or NO_TYPE.");
        return 0;
    }
    return widths[type];
}

bool is_print(unsigned v) { return v >= 0x20 && v <= 0x7E; }
bool is_hex_char(unsigned v)
{
    return (v >= '0' && v <= '9') || (v >= 'a' && v <= 'f') || (v >= 'A' && v <= 'F');
}

// One quoted string; wide selects WCHAR's four-digit hex escapes.
template <typename T>
int64_t write_string(Out &o, const T *s, int64_t n, bool wide)
{
    o.put('"');
    for (int64_t i = 0; i < n; i++) {
        // Going through the unsigned type keeps a negative char such as -23 at 233; direct
        // conversion would sign-extend it and print eight hex digits.
        const unsigned v = static_cast<std::make_unsigned_t<T>>(s[i]);
        // Lookahead for the escapes below; -1 marks the end of the string and matches no digit
        // test.
        const int64_t next = i + 1 < n ? int64_t(static_cast<std::make_unsigned_t<T>>(s[i + 1])) : -1;
        switch (v) {
        case 0:
            o.print("\\0");
            // An octal digit after \0 would be read as part of the escape, so the string is closed
            // and reopened: a zero byte and then '7' come out as "\0" "7".
            if (next >= '0' && next <= '7')
                o.print("\" \"");
            break;
        case 7: o.print("\\a"); break;
        case 8: o.print("\\b"); break;
        case 9: o.print("\\t"); break;
        case 10: o.print("\\n"); break;
        case 11: o.print("\\v"); break;
        case 12: o.print("\\f"); break;
        case 13: o.print("\\r"); break;
        case '"': o.print("\\\""); break;
        case '\\': o.print("\\\\"); break;
        default:
            if (is_print(v)) {
                o.put(int(v));
            } else {
                // A hex digit right after the escape would join it: start a new part.
                const bool split = next >= 0 && next < 127 && is_hex_char(unsigned(next));
                // The byte 0x01 followed by 'A' gives "\x01" "A", whereas 0x01 followed by 'z'
                // stays in one part as "\x01z".
                if (wide)
                    o.print(split ? "\\x%04x\" \"" : "\\x%04x", v);
                else
                    o.print(split ? "\\x%02x\" \"" : "\\x%02x", v);
            }
        }
    }
    o.put('"');
    // All or nothing: a string that failed midway reports 0, not the number of characters that got
    // out.
    return o.ok ? n : 0;
}

// Stricter than write_string: only quote and backslash are escaped, and any character outside
// printable ASCII, even a tab, makes it return false. The opening quote and earlier characters are
// already in the stream by then.
bool write_units(Out &o, const char *s)
{
    o.put('"');
    for (; *s; s++) {
        const unsigned v = static_cast<unsigned char>(*s);
        if (!is_print(v))
            return false;
        if (v == '"' || v == '\\')
            o.put('\\');
        o.put(int(v));
    }
    o.put('"');
    return o.ok;
}

// Declared ahead because arrays nest: ascii_write calls write_array for ARRAY elements, and
// write_array comes back to ascii_write for its contents.
bool write_array(Out &o, const Array *a);

// Writes count elements with fmt (the first) or " " fmt (the others).
template <typename T, typename Print>
int64_t each(Out &o, const void *elems, int64_t count, Print print)
{
    const T *v = static_cast<const T *>(elems);
    for (int64_t i = 0; i < count; i++) {
        print(i > 0 ? " " : "", v[i]);
        // Index i is also the number of elements completed before the failing one, so callers
        // detect trouble by comparing the result with the count they asked for.
        if (!o.ok)
            return i;
    }
    return count;
}

// A run of count elements in the format of the form.
int64_t ascii_write(Out &o, const void *elems, int type, int64_t count)
{
    const bool ann = o.a != nullptr;
    switch (type) {
    case DOUBLE:
        return each<double>(o, elems, count, [&](const char *sp, double v) {
            o.print(ann ? "%s%#23.16g" : "%s%.16g", sp, v);
        });
    case FLOAT:
        return each<float>(o, elems, count, [&](const char *sp, float v) {
            o.print(ann ? "%s%#14.8g" : "%s%.8g", sp, double(v));
        });
    case LONG:
        return each<int32_t>(o, elems, count, [&](const char *sp, int32_t v) {
            o.print(ann ? "%s%11ld" : "%s%ld", sp, long(v));
        });
    case ULONG:
        return each<Ulong>(o, elems, count, [&](const char *sp, Ulong v) {
            o.print(ann ? "%s%11lu" : "%s%lu", sp, static_cast<unsigned long>(v));
        });
    case SHORT:
        return each<int16_t>(o, elems, count, [&](const char *sp, int16_t v) {
            o.print(ann ? "%s%6d" : "%s%d", sp, int(v));
        });
    case USHORT:
        return each<Ushort>(o, elems, count, [&](const char *sp, Ushort v) {
            o.print(ann ? "%s%5u" : "%s%u", sp, unsigned(v));
        });
    case SCHAR:
        return each<Schar>(o, elems, count, [&](const char *sp, Schar v) {
            o.print(ann ? "%s%4d" : "%s%d", sp, int(v));
        });
    case UCHAR:
        return each<Uchar>(o, elems, count, [&](const char *sp, Uchar v) {
            o.print(ann ? "%s%3u" : "%s%u", sp, unsigned(v));
        });
    case BOOL:
        // The separator is ignored, so true, false, true is written as 101.
        return each<Bool>(o, elems, count, [&](const char *, Bool v) { o.put(v ? '1' : '0'); });
    case DOUBLE_COMPLEX:
        return each<DoubleComplex>(o, elems, count, [&](const char *sp, DoubleComplex v) {
            o.print(ann ? "%s(%#23.16g, %#23.16g)" : "%s%.16g %.16g", sp, v.real, v.imag);
        });
    case FLOAT_COMPLEX:
        return each<FloatComplex>(o, elems, count, [&](const char *sp, FloatComplex v) {
            o.print(ann ? "%s(%#14.8g, %#14.8g)" : "%s%.8g %.8g", sp, double(v.real),
                    double(v.imag));
        });
    case LONG_COMPLEX:
        return each<LongComplex>(o, elems, count, [&](const char *sp, LongComplex v) {
            o.print(ann ? "%s(%11ld, %11ld)" : "%s%ld %ld", sp, long(v.real), long(v.imag));
        });
    case SHORT_COMPLEX:
        return each<ShortComplex>(o, elems, count, [&](const char *sp, ShortComplex v) {
            o.print(ann ? "%s(%6d, %6d)" : "%s%d %d", sp, int(v.real), int(v.imag));
        });
    case SCHAR_COMPLEX:
        return each<ScharComplex>(o, elems, count, [&](const char *sp, ScharComplex v) {
            o.print(ann ? "%s(%4d, %4d)" : "%s%d %d", sp, int(v.real), int(v.imag));
        });
    case CHAR:
        // The whole run becomes a single quoted string, not count separate items.
        return write_string(o, static_cast<const char *>(elems), count, false);
    case WCHAR:
        return write_string(o, static_cast<const Wchar *>(elems), count, true);
    case ARRAY: {
        const Array *items = static_cast<const Array *>(elems);
        for (int64_t i = 0; i < count; i++) {
            if (i > 0)
                o.put(' ');
            // Also stops when an element has an invalid header or data, in which case o.ok can
            // still be true; the short count is then the only sign of failure.
            if (!write_array(o, &items[i]) || !o.ok)
                return i;
        }
        return count;
    }
    default:
        return 0;
    }
}

// The annotated rows of a block of n elements of rank r, with index labels.
bool write_sub(Out &o, const void *elems, int type, int64_t n, int rank, const int32_t *dims)
{
    if (rank <= 0)
        return ascii_write(o, elems, type, 1) == 1;
    const int b = o.a->indent;
    const size_t sz = size_t(InternTypeSize(type));
    const char *p = static_cast<const char *>(elems);
    bool ok = true;
    if (n == dims[0]) {
        int64_t per = 1;
        // Nested arrays go one to a row, since they have no usable width and may span several
        // lines.
        if (type != ARRAY) {
            const int w = ApproxWidth(type);
            if (w <= 0)
                return false;
            // Room left after the indent, about three columns per index label and two spaces. With
            // width 80, b = 4, rank 1 and DOUBLE this is (80 - 4 - 3 - 2) / 24 = 2 values per row.
            // Labels above [9] are longer, so the fit is approximate.
            per = (int64_t(o.a->width) - b - 3 * rank - 2) / w;
            // At least one element per row, however narrow the width; a step of 0 would keep the
            // loop from ever advancing.
            if (per < 1)
                per = 1;
        }
        for (int64_t start = 0; ok && start < n; start += per) {
            if (start > 0)
                o.newline_indent(b);
            char label[32];
            int len = std::snprintf(label, sizeof label, "[%ld]", long(start));
            o.print("%s", label);
            for (int k = 1; k < rank; k++)
                o.print("[0]");
            o.print("  ");
            // Column where the values begin, used by nested arrays that break lines. With b = 4,
            // label [12] and rank 1 it is 4 + 4 + 0 + 2 = 10.
            o.a->indent = b + len + 3 * (rank - 1) + 2;
            const int64_t m = std::min(per, n - start);
            ok = ascii_write(o, p + size_t(start) * sz, type, m) == m;
        }
    } else {
        const int64_t sub = dims[0] > 0 ? n / dims[0] : 0;
        for (int32_t i = 0; ok && i < dims[0]; i++) {
            if (i > 0)
                o.newline_indent(b);
            char label[32];
            int len = std::snprintf(label, sizeof label, "[%ld]", long(i));
            o.print("%s", label);
            // Deeper rows that start on a new line line up just after this label.
            o.a->indent = b + len;
            ok = write_sub(o, p + size_t(i) * size_t(sub) * sz, type, sub, rank - 1, dims + 1);
        }
    }
    // The loops changed indent, so it goes back to the entry value on failure as well as success.
    o.a->indent = b;
    return ok && o.ok;
}

// Writes "(type dims : data)". The header goes out before the count and data are checked, so a
// false return can leave a partial array in the stream. An empty array may have null data and is
// written with nothing after the colon.
bool write_array(Out &o, const Array *a)
{
    if (!ValidType(a->type) || a->type == NO_TYPE || a->rank < 0 || (a->rank > 0 && !a->dim))
        return false;
    o.print("(%s ", TypeName(a->type));
    for (int i = 0; i < a->rank; i++)
        o.print("%ld ", long(a->dim[i]));
    o.print(": ");
    // Multiplies the dimensions; a negative result is treated as an unusable shape.
    const int64_t count = checked_count(a->rank, a->dim);
    if (count < 0 || (count > 0 && !a->data))
        return false;
    if (count > 0) {
        if (!o.a) {
            if (ascii_write(o, a->data, a->type, count) != count)
                return false;
        } else {
            const int saved = o.a->indent;
            o.a->indent += 2;
            // A lone value that is not itself an array stays on the header's line.
            if (count > 1 || a->type == ARRAY)
                o.newline_indent(o.a->indent);
            bool ok = write_sub(o, a->data, a->type, count, a->rank, a->dim);
            // Restored before ok is tested, so a failure does not leave the caller's indent
            // shifted.
            o.a->indent = saved;
            if (!ok)
                return false;
        }
    }
    o.put(')');
    return o.ok;
}

bool write_data(Out &o, const FieldSpec *s)
{
    if (!s || s->type == NO_TYPE || !ValidType(s->type))
        return false;
    const int64_t n = FieldLength(s);
    // An empty field succeeds without output, and this test comes before the null check because
    // such a field needs no data.
    if (n == 0)
        return true;
    if (n < 0 || !s->data)
        return false;
    // The plain form ignores the shape and writes all elements as one flat run.
    if (!o.a)
        return ascii_write(o, s->data, s->type, n) == n;
    if (n > 1 || s->type == ARRAY)
        o.newline_indent(o.a->indent);
    return write_sub(o, s->data, s->type, n, s->rank, s->dim);
}

// Returns 0 for an unknown code, which write_field_spec turns into a failure.
char occurrence_letter(int occurrence)
{
    switch (occurrence) {
    case GLOBAL: return 'g';
    case REQUIRED: return 'r';
    case OPTIONAL: return 'o';
    case VIRTUAL: return 'v';
    case INCLUDED: return 'i';
    default: return 0;
    }
}

// Writes one line, "path: type dims {attributes} <letter> data", then the subfields depth first.
// Levels start at 1, and the upper bound keeps kNames from being overrun. A failure returns at
// once and leaves what was already written.
bool write_field_spec(Out &o, const FieldSpec *s, int level)
{
    if (!s || level < 1 || level > kMaxDepth)
        return false;
    kNames[level] = s->name ? s->name : "";
    o.print("%s", kNames[1]);
    for (int k = 2; k <= level; k++)
        o.print(".%s", kNames[k]);
    o.print(": ");
    if (!ValidType(s->type) || s->rank < 0 || (s->rank > 0 && !s->dim))
        return false;
    o.print("%s ", TypeName(s->type));
    for (int i = 0; i < s->rank; i++)
        o.print("%ld ", long(s->dim[i]));
    bool open = false;
    // The first attribute opens the brace and later ones are set off by a semicolon; open then
    // tells whether a closing brace is due.
    auto entry = [&](const char *key) {
        o.print(open ? "; %s: " : "{%s: ", key);
        open = true;
    };
    if (s->units && *s->units) {
        entry("units");
        if (!write_units(o, s->units))
            return false;
    }
    // A scale of 1 and an offset of 0 are left out, being the values that change nothing.
    if (s->scale != 1.0) {
        entry("scale");
        o.print("%.16g", s->scale);
    }
    if (s->offset != 0.0) {
        entry("offset");
        o.print("%.16g", s->offset);
    }
    // Must hold at least rank entries; a null entry is written as an empty name.
    if (s->axis_names) {
        entry("axis_names");
        for (int i = 0; i < s->rank; i++) {
            const char *name = s->axis_names[i] ? s->axis_names[i] : "";
            o.print(i ? ", %s" : "%s", name);
        }
    }
    if (open)
        o.print("} ");
    const char letter = occurrence_letter(s->occurrence);
    if (!letter)
        return false;
    o.print("<%c>", letter);
    // Data of required and optional fields is not part of the spec line; WriteAsciiRecord and
    // WriteAsciiSamples write it. NO_TYPE is skipped here because write_data would reject it.
    if (s->type != NO_TYPE && s->occurrence != REQUIRED && s->occurrence != OPTIONAL) {
        o.put(' ');
        if (o.a)
            o.a->indent = 2;
        bool ok = write_data(o, s);
        if (o.a)
            o.a->indent = 0;
        if (!ok)
            return false;
    }
    o.put('\n');
    for (FieldSpec **p = s->subfields; p && *p; p++)
        if (!write_field_spec(o, *p, level + 1))
            return false;
    return o.ok;
}

} // namespace

// Returns 1 on success and 0 at the first spec that fails; specs before it remain in the stream.
// An empty list succeeds and writes nothing.
int WriteAsciiFieldList(FieldList list, FILE *file, Annot *annot)
{
    if (!list || !file) {
        report(1, "WriteAsciiFieldList: NULL argument.");
        return 0;
    }
    Out o{file, annot};
    for (FieldSpec **p = list; *p; p++) {
        if (!write_field_spec(o, *p, 1)) {
            report(1, "WriteAsciiFieldList: Failed writing field spec.");
            return 0;
        }
    }
    return 1;
}

int WriteAsciiRecord(FieldList fields, FILE *file, Annot *annot)
{
    if (!fields || !file) {
        report(1, "WriteAsciiRecord: NULL argument.");
        return 0;
    }
    Out o{file, annot};
    if (annot) {
        o.print("[Record %ld]\n", long(annot->recnum));
        // Advanced before any field is written, so a record that fails still uses up its number.
        annot->recnum++;
        annot->indent = 4;
    }
    for (FieldSpec **p = fields; *p; p++) {
        const FieldSpec *e = *p;
        if (annot)
            o.print("  [%s]", e->fullname ? e->fullname : "");
        // A lone asterisk stands for an optional field that is absent from this record.
        if (e->occurrence == OPTIONAL && !e->present) {
            o.print(annot ? " *\n" : "*\n");
        } else {
            // write_sub prints no index label for rank 0, so the gap after the field name has to
            // come from here.
            if (annot && e->rank == 0)
                o.print("  ");
            // Bad data is folded into o.ok, so the one test below covers both it and stream
            // errors.
            if (write_data(o, e))
                o.put('\n');
            else
                o.ok = false;
        }
        if (!o.ok) {
            report(1, "WriteAsciiRecord: Failed writing field.");
            return 0;
        }
    }
    return 1;
}

// Returns the number of records written, or 0 on bad arguments or a stream error.
int32_t WriteAsciiSamples(const void *data, int32_t nrec, FieldList fields, FILE *file,
                          Annot *annot)
{
    if (!data) {
        report(1, "WriteAsciiSamples: NULL data pointer.");
        return 0;
    }
    if (nrec < 0) {
        report(1, "WriteAsciiSamples: negative number of records specified.");
        return 0;
    }
    // The list must hold exactly one field, a required one, followed by the terminating null.
    if (!fields || !fields[0] || fields[1] || fields[0]->occurrence != REQUIRED) {
        report(1, "WriteAsciiSamples: bad \"fields\" array.");
        return 0;
    }
    if (!file) {
        report(1, "WriteAsciiSamples: NULL file pointer.");
        return 0;
    }
    const FieldSpec *s = fields[0];
    if (s->type == NO_TYPE || !ValidType(s->type) || s->rank < 0 || (s->rank > 0 && !s->dim))
        return 0;
    const int64_t len = FieldLength(s);
    if (len < 0)
        return 0;
    // Computed in 64 bits, as records times elements can exceed the 32-bit range. When it is zero,
    // nrec is returned with no output, so 5 records of an empty field count as 5 written.
    const int64_t total = int64_t(nrec) * len;
    if (total == 0)
        return nrec;
    Out o{file, annot};
    const size_t sz = size_t(InternTypeSize(s->type));
    const char *p = static_cast<const char *>(data);
    if (!annot) {
        // The records run together without boundaries. If a nested array is rejected partway, the
        // division counts whole records only: 10 elements at 4 per record give 2.
        const int64_t written = ascii_write(o, data, s->type, total);
        o.put('\n');
        // A failed write may have lost any of the buffered records.
        return o.ok ? int32_t(written / len) : 0;
    }
    const int32_t base = annot->recnum;
    // Numbering continues across calls: from recnum 10, three records take 10 to 12 and the next
    // call starts at 13. All nrec numbers are used even if writing stops early.
    annot->recnum += nrec;
    const int r = s->rank;
    int64_t done = 0;
    // One-element records share lines, each line labelled with the number of its first record.
    if (len == 1) {
        int64_t per = 1;
        if (s->type != ARRAY) {
            const int w = ApproxWidth(s->type);
            if (w <= 0)
                return 0;
            // With width 80, indent 0, rank 0 and LONG this is 81 / 12 = 6 records per line; the
            // extra 1 is there because the last value needs no separator after it.
            per = (int64_t(annot->width) - annot->indent - 3 * r + 1) / w;
            if (per < 1)
                per = 1;
        }
        for (int64_t start = 0; start < nrec; start += per) {
            if (start > 0)
                o.put('\n');
            char label[32];
            int n = std::snprintf(label, sizeof label, "[%ld]", long(base + start));
            o.print("%s", label);
            for (int k = 0; k < r; k++)
                o.print("[0]");
            o.print("  ");
            annot->indent = n + 3 * r + 2;
            const int64_t m = std::min<int64_t>(per, nrec - start);
            const int64_t got = ascii_write(o, p + size_t(start) * sz, s->type, m);
            // Records finished before a failure still count, since got is the number completed.
            done += got;
            if (got != m || !o.ok)
                break;
        }
    } else {
        for (int64_t i = 0; i < nrec; i++) {
            if (i > 0)
                o.put('\n');
            char label[32];
            int n = std::snprintf(label, sizeof label, "[%ld]", long(base + i));
            o.print("%s", label);
            // write_sub continues the line straight after the record label, so record 5 with three
            // values starts [5][0], and its further rows line up under the second bracket.
            annot->indent = n;
            if (!write_sub(o, p + size_t(i) * size_t(len) * sz, s->type, len, s->rank, s->dim))
                break;
            done++;
        }
    }
    annot->indent = 0;
    o.put('\n');
    // If a nested value was rejected but the stream is fine, this is the count of records
    // completed before it.
    return o.ok ? int32_t(done) : 0;
}
