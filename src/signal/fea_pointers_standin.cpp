// Stand-in, see fea_pointers_standin.h.
#include "signal/fea_pointers_standin.h"

#include <cstdio>
#include <cstdlib>

#include "base/checked.h"
#include "zuna/fea.h"
#include "zuna/header.h"
#include "zuna/types.h"

// Walks the fields in header order and stores addresses inside rec, so the pointers are good only
// while rec lives. The caller frees the array itself; *ptrs is written only on success.
int setup_fea_pointers(header *hd, int count, fea_data *rec, void ***ptrs)
{
    // A count of zero or less takes the same failure path as a failed allocation.
    void **p = count > 0 ? static_cast<void **>(zq::checked_calloc(static_cast<size_t>(count),
                                                                    sizeof(void *)))
                         : nullptr;
    if (!p) {
        std::fprintf(stderr, "setup_fea_pointers: Can't allocate element pointer array.\n");
        return 0;
    }
    // Without a FEA header the loop is skipped and the call still succeeds, with no element
    // address stored.
    fea_header *f = hd && hd->common.type == FT_FEA ? hd->hd.fea : nullptr;
    int e = 0;
    for (int i = 0; f && i < f->field_count; ++i) {
        // The start indexes the array of the field's own type: SHORT of size 3, then FLOAT_CPLX of
        // size 1, fill p[0] to p[2] from s_data and p[3], p[4] from one fc_data item.
        int32_t start = f->starts[i];
        for (int32_t k = 0; k < f->sizes[i]; ++k) {
            void *a = nullptr, *b = nullptr;
            switch (f->types[i]) {
            case DOUBLE: a = &rec->d_data[start + k]; break;
            case FLOAT: a = &rec->f_data[start + k]; break;
            case LONG: a = &rec->l_data[start + k]; break;
            case SHORT: case CODED: a = &rec->s_data[start + k]; break;
            case CHAR: case BYTE: a = &rec->b_data[start + k]; break;
            case DOUBLE_CPLX: a = &rec->dc_data[start + k].real; b = &rec->dc_data[start + k].imag; break;
            case FLOAT_CPLX: a = &rec->fc_data[start + k].real; b = &rec->fc_data[start + k].imag; break;
            case LONG_CPLX: a = &rec->lc_data[start + k].real; b = &rec->lc_data[start + k].imag; break;
            case SHORT_CPLX: a = &rec->sc_data[start + k].real; b = &rec->sc_data[start + k].imag; break;
            case BYTE_CPLX: a = &rec->bc_data[start + k].real; b = &rec->bc_data[start + k].imag; break;
            // Reached even once count entries are filled, so an unknown type in a later nonempty
            // field still fails the call.
            default:
                std::printf("%s: unrecognized ZUNA data type.\n", "allo_zuna_fea");
                std::free(p);
                return 0;
            }
            // More field elements than the Signal has: the rest stay unreached.
            if (e < count)
                p[e++] = a;
            if (b && e < count)
                p[e++] = b;
        }
    }
    *ptrs = p;
    return 1;
}

int allo_zuna_fea(header *hd, int count, fea_data **rec, void ***ptrs)
{
    *rec = allo_fea_rec(hd);
    if (!*rec)
        return 0;
    // If this fails, *rec stays allocated for the caller to release, as FeaRecord's destructor
    // does.
    return setup_fea_pointers(hd, count, *rec, ptrs);
}
