// Stand-ins for the record size and the sampled-data type that the header
// reader and writer call, until the record modules exist.
#include "zuna/header_io_priv.h"

int get_sd_type(header *hd)
{
    const fixpart &c = hd->common;
    if (hd->common.type != FT_SD)
        return UNDEF;
    return c.ndouble ? DOUBLE : c.nfloat ? FLOAT : c.nlong ? LONG : c.nshort ? SHORT : c.nchar ? CHAR : 0;
}
