// Feeds arbitrary bytes to the SPHERE file reader: open on a stream, a data
// mode picked by the last byte, reads in odd pieces, seeks and rewinds.
#include "sphere/sphere.h"

#include "memfd_input.h"

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Codec and parser complaints would flood the log; sanitizer reports
    // still reach descriptor 2.
    if (FILE *null = std::fopen("/dev/null", "w"))
        stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 18)
        return 0;
    static const char *const modes[] = {"",         "SE-PCM-2",        "SE-ULAW",  "SBF-10",
                                        "CH-1+2",   "CH-2,1:DF-ARRAY", "SE-PCULAW:CH-1", "DF-ARRAY"};
    const char *mode = modes[data[size - 1] % 8];
    FILE *fp = input_as_file(data, size);
    if (!fp)
        return 0;
    SP_FILE *sp = sp_fp_open(fp);
    if (!sp) {
        std::fclose(fp);
        return 0;
    }
    sp_set_data_mode(sp, mode);
    void *buf = sp_data_alloc(sp, 1025);
    if (buf) {
        int total = 0;
        for (int piece : {1, 1023, 1025, 7}) {
            int got = sp_mc_read_data(buf, piece, sp);
            if (got < 0 || got > piece)
                __builtin_trap();
            total += got;
            if (total > 1 << 20)
                break;
        }
        sp_seek(sp, 3, 0);
        sp_mc_read_data(buf, 5, sp);
        sp_rewind(sp);
        sp_mc_read_data(buf, 1025, sp);
        sp_tell(sp);
        sp_eof(sp);
        sp_error(sp);
        sp_data_free(sp, buf);
    }
    free_sphere_t(sp); // closes fp
    return 0;
}
