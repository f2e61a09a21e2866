// Feeds arbitrary bytes to read_header and reads the records behind the
// header with each reader that takes them: FEA records (sizes, counts,
// allocation, reading, printing), FEA_SPEC views, and any record as doubles.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "memfd_input.h"
#include "sphere_input.h"
#include "record_budget.h"
#include "zuna/fea.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header_io.h"
#include "bridges/kaveril_bridge.h"

namespace {

constexpr int kMaxRecords = 4096;

FILE *null_out()
{
    static FILE *f = std::fopen("/dev/null", "w");
    return f;
}

void fea_records(header *h, FILE *fp, size_t size)
{
    (void)size_rec(h);
    (void)size_rec2(h);
    (void)intern_size_rec(h);
    (void)get_rec_len(h);
    (void)nrec(h, fp);
    const int64_t need = fea_record_bytes(h);
    if (!within_memory_budget(h, 1))
        return;
    fea_data *rec = allo_fea_rec(h);
    for (int i = 0; i < kMaxRecords && room_for(h, fp, size, need) && get_fea_rec(rec, h, fp) == 1; ++i) {
        // Printing decodes CODED values that the file chose.
        if (i == 0 && null_out())
            print_fea_rec(rec, h, null_out());
    }
    free_fea_rec(rec);
}

// The value of an item as allo_feaspec_rec takes it: a CODED item's first
// code, else the value as a long.
int item_code(const char *name, header *h)
{
    int n = 0;
    if (genhd_type(name, &n, h) == CODED)
        return *static_cast<const int16_t *>(get_genhd(name, h));
    return get_genhd_val_l(name, h, 0);
}

bool has(const char *name, header *h) { return get_genhd(name, h) != nullptr; }

// What allo_feaspec_rec asks of its header (it ends the process otherwise);
// a careful caller checks the same before making a view.
bool feaspec_ready(header *h)
{
    if (!has("spec_type", h) || item_code("spec_type", h) == 0 || !has("num_freqs", h))
        return false;
    if (get_fea_type("frqs", h) == UNDEF) {
        if (!has("freq_format", h))
            return false;
        const int format = item_code("freq_format", h);
        if ((format >= 1 && format <= 4 && !has("sf", h)) || format == 5 || (format == 6 && !has("freqs", h)))
            return false;
    }
    if (get_fea_type("frame_len", h) == UNDEF) {
        if (!has("frame_meth", h))
            return false;
        const int meth = item_code("frame_meth", h);
        if ((meth == 1 && !has("frmlen", h)) || meth == 2)
            return false;
    }
    return true;
}

void feaspec_records(header *h, FILE *fp, size_t size)
{
    if (!feaspec_ready(h))
        return;
    const int64_t need = fea_record_bytes(h);
    for (int form : {BYTE, FLOAT}) {
        if (std::fseek(fp, 0, SEEK_SET) != 0 || !skip_header(fp))
            return;
        feaspec *view = allo_feaspec_rec(h, form);
        for (int i = 0; i < kMaxRecords && room_for(h, fp, size, need) && get_feaspec_rec(view, h, fp) != -1; ++i) {
            if (i == 0 && null_out() && get_genhd_val("num_freqs", h, -1.0) >= 0)
                print_feaspec_rec(view, h, null_out());
        }
        free_feaspec_rec(view, h);
    }
}

// Any record as doubles: every header type but Kaveril-backed ones and FEA
// in definition order (both end the process by design).
void general_records(header *h, FILE *fp, size_t size)
{
    if (get_kaveril_hdr(h) || (h->common.type == FT_FEA && h->hd.fea && h->hd.fea->field_order != 0))
        return;
    const int len = get_rec_len(h);
    if (len < 0 || len > (1 << 20) || std::fseek(fp, 0, SEEK_SET) != 0 || !skip_header(fp))
        return;
    std::vector<double> values(static_cast<size_t>(len) + 1);
    const fixpart &c = h->common;
    const int64_t longs = c.machine_code == 22 && c.obx == 0 ? 8 : 4;
    const int64_t need = 8 + 8 * int64_t{c.ndouble} + 4 * int64_t{c.nfloat} + longs * c.nlong +
                         2 * int64_t{c.nshort} + c.nchar;
    int32_t tag = 0;
    // Doubles only: a complex file is read here without its pairs.
    const bool swapped = c.obx == 0 && !obx_default(c.machine_code);
    for (int i = 0; i < kMaxRecords; ++i) {
        const long at = std::ftell(fp);
        if (swapped && (at < 0 || static_cast<int64_t>(size) - at < need))
            break;
        if (get_gen_recd(values.data(), &tag, h, fp) == EOF)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = input_as_file(data, size);
    if (!fp)
        return 0;
    header *h = read_header(fp);
    if (h && h->common.type == FT_FEA && h->hd.fea) {
        fea_records(h, fp, size);
        if (h->hd.fea->fea_type == FEA_SPEC)
            feaspec_records(h, fp, size);
    }
    if (h)
        general_records(h, fp, size);
    release_all(h, fp);
    return 0;
}
