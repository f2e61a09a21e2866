// Feeds arbitrary bytes to read_header and, for an FEA header, reads its
// records until the data end: record sizes and counts, allocation, reading.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zuna/fea.h"
#include "zuna/handles.h"
#include "zuna/header_io.h"
#include "zuna/miio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = [] {
        unsetenv("DEF_HEADER");
        unsetenv("ZUNADEBUG");
        return memfd_create("fea_records", 0);
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    lseek(fd, 0, SEEK_SET);
    int d = dup(fd);
    FILE *fp = fdopen(d, "rb");
    if (!fp) {
        close(d);
        return 0;
    }
    header *h = read_header(fp);
    // Values of byte-swapped files that the data end inside end the process
    // by design, so only records the value layer reports as short are read.
    if (h && h->common.type == FT_FEA &&
        (h->common.obx != 0 || obx_default(h->common.machine_code))) {
        (void)size_rec2(h);
        (void)intern_size_rec(h);
        (void)get_rec_len(h);
        (void)nrec(h, fp);
        // So does a complex value cut short: such files are read only while a
        // whole record (and a tag that size_rec may leave out) remains.
        const int64_t whole = int64_t{size_rec(h)} + 8;
        auto room = [&] {
            const long at = std::ftell(fp);
            return !is_file_complex(h) || (at >= 0 && static_cast<int64_t>(size) - at >= whole);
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
