// Feeds arbitrary bytes to read_header and, for an FEA header, reads its
// records until the data end: record sizes and counts, allocation, reading.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "memfd_input.h"
#include "zuna/fea.h"
#include "zuna/handles.h"
#include "zuna/header_io.h"
#include "zuna/miio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = input_as_file(data, size);
    if (!fp)
        return 0;
    header *h = read_header(fp);
    if (h && h->common.type == FT_FEA) {
        (void)size_rec(h);
        (void)intern_size_rec(h);
        (void)get_rec_len(h);
        (void)nrec(h, fp);
        // A value that the data end inside ends the process by design in a
        // byte-swapped file, and so does a complex pair cut short anywhere:
        // such files are read only while a whole record remains (a tag that
        // the sizes leave out, and byte-coded samples read as shorts, fit
        // in size_rec2 and 8 bytes).
        const bool exits_when_cut = is_file_complex(h) ||
                                    (h->common.obx == 0 && !obx_default(h->common.machine_code));
        const int64_t whole = int64_t{size_rec2(h)} + 8;
        auto room = [&] {
            const long at = std::ftell(fp);
            return !exits_when_cut || (at >= 0 && static_cast<int64_t>(size) - at >= whole);
        };
        fea_data *rec = allo_fea_rec(h);
        static FILE *null_out = std::fopen("/dev/null", "w");
        for (int i = 0; i < 4096 && room() && get_fea_rec(rec, h, fp) == 1; ++i) {
            // Printing decodes CODED values that the file chose.
            if (i == 0 && null_out)
                print_fea_rec(rec, h, null_out);
        }
        free_fea_rec(rec);
    }
    // A loaded foreign header lives for the process; drop it between runs.
    if (h)
        zuna::release_handle(get_genhd_val_l("foreign_hd_ptr", h, 0));
    free_header(h);
    std::fclose(fp);
    return 0;
}
