// Old FT_SD headers turned into equivalent FEA_SD headers. The samples stay
// as they are: an FT_SD record is one sample, as in a one-channel FEA_SD file.
#include <cstdlib>
#include <cstring>

#include "base/qrv_assert.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/genhd_priv.h"
#include "zuna/header.h"
#include "zuna/headers_priv.h"
#include "zuna/types.h"

namespace {

char *dup_text(const char *text)
{
    if (!text)
        return nullptr;
    char *p = savestring(text);
    qrv_assert(p != nullptr, "calloc failed");
    return p;
}

// One value in storage that the item takes over.
template <class T> T *one(T v)
{
    T *p = static_cast<T *>(std::malloc(sizeof(T)));
    qrv_assert(p != nullptr, "calloc failed");
    *p = v;
    return p;
}

void add_coded(const char *name, int16_t v, const char *const *codes, header *hd)
{
    if (v != 0)
        add_genhd_e(name, one(v), 1, codes, hd);
}

// NaN counts as set.
void add_float(const char *name, float v, header *hd)
{
    if (v != 0.0f)
        add_genhd_f(name, one(v), 1, hd);
}

} // namespace

header *sdtofea(header *sd)
{
    auto *h = static_cast<header *>(std::calloc(1, sizeof(header)));
    qrv_assert(h != nullptr, "calloc failed");
    qrv_assert(sd != nullptr && sd->common.type == FT_SD && sd->hd.sd != nullptr,
               "sdtofea(): src must be FT_SD");
    h->common = sd->common;
    fixpart &c = h->common;
    c.ndouble = c.nfloat = c.nlong = c.nshort = c.nchar = 0;
    c.type = FT_FEA;
    h->hd.fea = static_cast<fea_header *>(std::calloc(1, sizeof(fea_header)));
    qrv_assert(h->hd.fea != nullptr, "calloc failed");

    // Nothing of sd's variable part is shared: the new header owns its own
    // copies, and sd itself joins as a source below.
    const varsize &sv = sd->variable;
    varsize &v = h->variable;
    v.typtxt = dup_text(sv.typtxt);
    v.refer = dup_text(sv.refer);
    v.current_path = dup_text(sv.current_path);
    v.refhd = copy_refhd(sd);
    copy_genhd_if(h, sd, nullptr);   // counts them in ngen

    const sd_header &s = *sd->hd.sd;
    add_coded("equip", s.equip, equip_codes, h);
    add_float("max_value", s.max_value, h);
    add_float("src_sf", s.src_sf, h);
    add_coded("synt_method", s.synt_method, synt_methods, h);
    add_float("scale", s.scale, h);
    add_float("dcrem", s.dcrem, h);
    add_coded("q_method", s.q_method, quant_methods, h);
    add_coded("v_excit_method", s.v_excit_method, excit_methods, h);
    add_coded("uv_excit_method", s.uv_excit_method, excit_methods, h);
    add_coded("synt_interp", s.synt_interp, synt_inter_methods, h);
    add_coded("synt_pwr", s.synt_pwr, synt_pwr_codes, h);
    add_coded("synt_rc", s.synt_rc, synt_ref_methods, h);
    if (s.synt_order != 0)
        add_genhd_s("synt_order", one(s.synt_order), 1, h);
    if (s.start != 0)
        add_genhd_l("start", one(s.start), 1, h);
    if (s.nan != 0)
        add_genhd_l("nan", one(s.nan), 1, h);
    if (s.prefilter)
        add_genzfunc("prefilter", s.prefilter, h);
    if (s.de_emp)
        add_genzfunc("de_emp", s.de_emp, h);

    double start_time = get_genhd_val("start_time", sd, 0.0);
    init_feasd_hd(h, get_sd_type(sd), 1, &start_time, 0, static_cast<double>(s.sf));

    add_source_file(h, "Original old style SD header", sd);
    add_comment(h, "Old SD header converted to FEA_SD header by sdtofea.3");
    std::memset(c.hdvers, 0, sizeof c.hdvers);
    std::strcpy(c.hdvers, "1.97");
    return h;
}
