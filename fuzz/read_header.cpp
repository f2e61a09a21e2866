// Feeds arbitrary bytes to read_header through a real file descriptor, so
// that the record count and every fallback are reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "memfd_input.h"
#include "zuna/handles.h"
#include "zuna/header_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = input_as_file(data, size);
    if (!fp)
        return 0;
    header *h = read_header(fp);
    // A loaded foreign header lives for the process; drop it between runs.
    if (h)
        zuna::release_handle(get_genhd_val_l("foreign_hd_ptr", h, 0));
    free_header(h);
    std::fclose(fp);
    return 0;
}
