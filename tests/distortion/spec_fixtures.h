// FEA_SPEC input files for the distortion tests, written through the header
// library, and readers of the FEA files the programs write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "zuna/fea.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

// How one spectrum file looks.
struct SpecLayout {
    int freq_format = SPFMT_SYM_EDGE;
    int spec_type = SPTYP_PWR;
    int16_t contin = 1;
    int32_t num_freqs = 5;
    double sf = 8000.0;
    std::vector<float> freqs;    // ARB_FIXED: the item "freqs" (num_freqs values)
    int tot_power = 0;           // records carry tot_power
    int tagged = 0;
    double record_freq = 100.0;  // 0: no item
    double src_sf = 0.0;         // 0: no item
    std::function<void(header *)> edit;  // last changes to the header
};

// One record: spectral values (num_freqs), and optionally tag, tot_power
// and imaginary values.
struct SpecFrame {
    std::vector<float> re;
    int32_t tag = 0;
    float tot_power = 0;
    std::vector<float> im;
    SpecFrame(std::vector<float> values = {}, int32_t t = 0) : re(std::move(values)), tag(t) {}
};

// A layout changed from the default one.
inline SpecLayout layout(const std::function<void(SpecLayout &)> &change)
{
    SpecLayout l;
    change(l);
    return l;
}

inline header *spec_header(const SpecLayout &l)
{
    header *hd = new_header(FT_FEA);
    const float *freqs = l.freqs.empty() ? nullptr : l.freqs.data();
    init_feaspec_hd(hd, l.tot_power, l.freq_format, l.spec_type, l.contin, l.num_freqs,
                    SPFRM_NONE, freqs, l.sf, 0, FLOAT);
    if (l.record_freq != 0)
        *add_genhd_d("record_freq", nullptr, 1, hd) = l.record_freq;
    if (l.src_sf != 0)
        *add_genhd_d("src_sf", nullptr, 1, hd) = l.src_sf;
    hd->common.tag = static_cast<int16_t>(l.tagged);
    if (l.edit)
        l.edit(hd);
    return hd;
}

inline void write_spec(const std::string &path, const SpecLayout &l,
                       const std::vector<SpecFrame> &frames)
{
    header *hd = spec_header(l);
    FILE *fp = std::fopen(path.c_str(), "wb");
    write_header(hd, fp);
    fea_data *rec = allo_fea_rec(hd);
    auto *re = static_cast<float *>(get_fea_ptr(rec, "re_spec_val", hd));
    auto *im = static_cast<float *>(get_fea_ptr(rec, "im_spec_val", hd));
    auto *tp = static_cast<float *>(get_fea_ptr(rec, "tot_power", hd));
    int32_t n = get_fea_siz("re_spec_val", hd, nullptr, nullptr);
    for (const SpecFrame &f : frames) {
        for (int32_t i = 0; i < n; ++i) {
            re[i] = i < static_cast<int32_t>(f.re.size()) ? f.re[static_cast<size_t>(i)] : 0.0f;
            if (im)
                im[i] = i < static_cast<int32_t>(f.im.size()) ? f.im[static_cast<size_t>(i)] : 0.0f;
        }
        if (tp)
            *tp = f.tot_power;
        rec->tag = f.tag;
        put_fea_rec(rec, hd, fp);
    }
    free_fea_rec(rec);
    std::fclose(fp);
    free_header(hd);
}

// The header and the values of one FLOAT field (and optionally a CODED one)
// of every record of an output FEA file.
struct OutputFile {
    header *hd = nullptr;
    std::vector<float> values;
    std::vector<int16_t> flags;
    std::vector<int32_t> tags;
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() { free_header(hd); }
};

inline bool read_output(const std::string &path, const char *field, const char *flag_field,
                        OutputFile *out)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    out->hd = read_header(fp);
    if (!out->hd) {
        std::fclose(fp);
        return false;
    }
    fea_data *rec = allo_fea_rec(out->hd);
    auto *v = static_cast<float *>(get_fea_ptr(rec, field, out->hd));
    auto *f = flag_field ? static_cast<int16_t *>(get_fea_ptr(rec, flag_field, out->hd)) : nullptr;
    while (v && get_fea_rec(rec, out->hd, fp) != EOF) {
        out->values.push_back(*v);
        if (f)
            out->flags.push_back(*f);
        out->tags.push_back(rec->tag);
    }
    free_fea_rec(rec);
    std::fclose(fp);
    return v != nullptr;
}

// The values of a LONG item, empty when absent.
inline std::vector<int32_t> long_item(header *hd, const char *name)
{
    int size = 0;
    if (genhd_type(name, &size, hd) != LONG)
        return {};
    auto *p = static_cast<int32_t *>(get_genhd(name, hd));
    return std::vector<int32_t>(p, p + size);
}
