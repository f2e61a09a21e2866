// FEA records as text: one "name:  values" line per field.
#include <cstdio>
#include <cstring>

#include "base/qrv_assert.h"
#include "zuna/fea.h"
#include "zuna/fea_internal.h"
#include "zuna/types.h"

using namespace zuna;

namespace {

// A null list selects every name, while a list whose first entry is null selects none. The list
// must end in a null pointer, since the loop has no other bound.
bool listed(char **fields, const char *name)
{
    if (!fields)
        return true;
    for (char **p = fields; *p; ++p)
        if (std::strcmp(*p, name) == 0)
            return true;
    return false;
}

// Width an element adds to the running line width of an array.
int elem_width(int type)
{
    // These are weights for deciding where to break a line, not the widths print_elem really
    // writes: a double counts 5 though its array format pads it to 13 characters.
    switch (type) {
    case SHORT:
    case BYTE: return 2;
    case CHAR: return 1;
    case CODED: return 6;
    default: return 5;
    }
}

// Element k of a field of this type at place; scalar selects the scalar
// format where it differs from the array one.
void print_elem(FILE *file, int type, const char *place, int32_t k, bool scalar, char **codes)
{
    // Each case writes its value and one trailing space. k counts elements of the field's own
    // type, so the caller must keep it below the field's size.
    switch (type) {
    case DOUBLE:
        std::fprintf(file, scalar ? "%.8lg " : "%13.8lg ", reinterpret_cast<const double *>(place)[k]);
        break;
    case FLOAT:
        std::fprintf(file, scalar ? "%.8g " : "%13.8g ",
                     static_cast<double>(reinterpret_cast<const float *>(place)[k]));
        break;
    case LONG:
        std::fprintf(file, "%ld ", static_cast<long>(reinterpret_cast<const int32_t *>(place)[k]));
        break;
    case SHORT:
        std::fprintf(file, "%d ", reinterpret_cast<const int16_t *>(place)[k]);
        break;
    case BYTE:
        // Going through signed char gives the same text whether plain char is signed or not: the
        // byte 0xFF prints as -1.
        std::fprintf(file, "%d ", static_cast<int>(static_cast<signed char>(place[k])));
        break;
    case CHAR:
        std::fprintf(file, "%c ", place[k]);
        break;
    case CODED: {
        const int16_t v = reinterpret_cast<const int16_t *>(place)[k];
        // The code is used as an index only after this check; a refused one is printed as its
        // number, so the record's other values still come out.
        if (idx_ok(v, codes))
            std::fprintf(file, "%s ", codes[v]);
        else
            std::fprintf(file, "bad code: %d ", v);
        break;
    }
    case DOUBLE_CPLX: {
        const double_cplx z = reinterpret_cast<const double_cplx *>(place)[k];
        std::fprintf(file, "[%lg, %lg] ", z.real, z.imag);
        break;
    }
    case FLOAT_CPLX: {
        const float_cplx z = reinterpret_cast<const float_cplx *>(place)[k];
        std::fprintf(file, "[%g, %g] ", static_cast<double>(z.real), static_cast<double>(z.imag));
        break;
    }
    case LONG_CPLX: {
        const long_cplx z = reinterpret_cast<const long_cplx *>(place)[k];
        std::fprintf(file, "[%ld, %ld] ", static_cast<long>(z.real), static_cast<long>(z.imag));
        break;
    }
    case SHORT_CPLX: {
        const short_cplx z = reinterpret_cast<const short_cplx *>(place)[k];
        std::fprintf(file, "[%d, %d] ", z.real, z.imag);
        break;
    }
    case BYTE_CPLX: {
        const byte_cplx z = reinterpret_cast<const byte_cplx *>(place)[k];
        std::fprintf(file, "[%d, %d] ", z.real, z.imag);
        break;
    }
    default:
        break;
    }
}

} // namespace

// Fields come out in header order, whatever the order of the list, and a listed name that matches
// no field is passed over silently.
void print_fea_recf(fea_data *rec, header *hd, FILE *file, char **fields)
{
    qrv_assert(rec != nullptr, "print_fea_rec: rec is NULL");
    qrv_assert(hd != nullptr, "print_fea_rec: hd is NULL");
    qrv_assert(hd->common.type == FT_FEA && hd->hd.fea, "print_fea_rec: file not FEA");
    qrv_assert(file != nullptr, "print_fea_rec: file is NULL");
    std::fprintf(file, "\n");
    // The tag is not among the header's fields, so a caller with a list gets it only by including
    // "tag".
    if (hd->common.tag && listed(fields, "tag"))
        std::fprintf(file, "Tag: %ld\n", static_cast<long>(rec->tag));

    const fea_header *f = hd->hd.fea;
    for (int i = 0; i < f->field_count; ++i) {
        if (!f->names || !f->names[i] || !listed(fields, f->names[i]))
            continue;
        const int type = f->types[i];
        const int32_t size = f->sizes[i];
        // Found before the name is written, so a field that fails the assertions leaves no
        // half-written line.
        const char *place = fea_field_place(rec, hd, i, "failure in get_fea_ptr");
        char **codes = type == CODED && f->enums ? f->enums[i] : nullptr;
        std::fprintf(file, "%s:  ", f->names[i]);
        if (size == 1) {
            print_elem(file, type, place, 0, true, codes);
        } else if (type == CHAR) {
            // The text ends at the first NUL or at the field's size, so it needs no terminator: 8
            // chars holding "abc" and a NUL print as "abc".
            std::fprintf(file, "%.*s ", static_cast<int>(strnlen(place, static_cast<size_t>(size))), place);
        } else {
            // A size of 0 also comes here for types other than CHAR and leaves just this label.
            std::fprintf(file, "\n  0: ");
            int width = 0;
            for (int32_t k = 0; k < size; ++k) {
                print_elem(file, type, place, k, false, codes);
                width += elem_width(type);
                // Tested after the element is added: at 5 each, the fifth float brings the width
                // to 25 and breaks the line, so 12 floats give lines labelled 0, 5 and 10. The
                // test on k avoids a label with nothing after it.
                if (k + 1 < size && width > 20) {
                    std::fprintf(file, "\n%3d: ", k + 1);
                    width = 0;
                }
            }
        }
        std::fprintf(file, "\n");
    }
    std::fprintf(file, "\n");
}

void print_fea_rec(fea_data *rec, header *hd, FILE *file)
{
    print_fea_recf(rec, hd, file, nullptr);
}
