// Stand-ins for the record size and the sampled-data type that the header
// reader and writer call, until the record modules exist.
#include "zuna/header_io_priv.h"

int size_rec2(header *hd)
{
    const fixpart &c = hd->common;
    int tag = c.tag == 1 || c.tag == 89 || c.tag == 121;
    int64_t l = c.machine_code == 22 && c.obx == 0 ? 8 : 4;
    int64_t n = 8LL * c.ndouble + 4LL * c.nfloat + l * c.nlong + 2LL * c.nshort + c.nchar + l * tag;
    return static_cast<int>(n);
}

int get_sd_type(header *hd)
{
    const fixpart &c = hd->common;
    if (hd->common.type != FT_SD)
        return UNDEF;
    return c.ndouble ? DOUBLE : c.nfloat ? FLOAT : c.nlong ? LONG : c.nshort ? SHORT : c.nchar ? CHAR : 0;
}
