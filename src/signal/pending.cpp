// Stand-ins, see pending.h. The Signal functions at the end belong to the
// file-kind, reader, writer, tagged-record and view modules; each gives the
// answer of a library that lacks that module. Replace, don't extend.
#include "signal/pending.h"

#include "signal/signal.h"
#include "zuna/genhd.h"
#include "zuna/header.h"

namespace sig::pending {

void rewind_sphere(header *) {}

bool has_kaveril_header(header *) { return false; }

} // namespace sig::pending

// No header kind is interpreted yet: the Signal keeps its defaults.
int w_read_header(Signal *, MirelHeader *) { return 0; }

int is_feasd_sphere(Signal *s)
{
    if (!s || !s->header || !s->header->zuna_hdr)
        return 0;
    header *h = s->header->zuna_hdr;
    return h->common.type == FT_FEA && h->hd.fea && h->hd.fea->fea_type == FEA_SD &&
           get_genhd_val_l("sphere_hd_ptr", h, 0) != 0;
}

// Without the SPHERE library there is no handle to close.
int close_feasd_sphere(Signal *) { return 1; }

int read_data(Signal *, double, double) { return 0; }

// Without the tagged-record methods the defaults stay.
Signal *install_tag_fea_methods(Signal *s) { return s; }

