// Feeds arbitrary bytes to read_header through a real file descriptor, so
// that the record count and every fallback are reached, and to the small
// readers of a file's start: the preamble, the header skip, the SIG test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "memfd_input.h"
#include "sphere_input.h"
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
    const bool taken = give_up_sphere(h);
    free_header(h);
    if (taken && !(fp = input_as_file(data, size)))
        return 0;
    std::rewind(fp);
    preamble pre{};
    (void)read_preamble(&pre, fp);
    std::rewind(fp);
    (void)skip_header(fp);
    std::rewind(fp);
    (void)is_SIG_file(fp);
    std::fclose(fp);
    return 0;
}
