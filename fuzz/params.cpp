// Parses arbitrary bytes as a distortion programs' parameter file and
// queries the keys it defined with every query.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "distortion/params.h"

// Input that load_params rejects ends the run; otherwise the queries look up what it stored by key
// alone, and symtype picks the one getter to call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The explicit size keeps zero bytes in the input instead of ending the text there.
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    if (!load_params(text, "fuzz", &error))
        return 0;
    for (const char *key : {"start", "nan", "threshold", "distortion_type", "perceptual_weights"}) {
        int n = symsize(key);
        switch (symtype(key)) {
        case ST_INT: (void)getsym_i(key); break;
        case ST_FLOAT: (void)getsym_d(key); break;
        // The string returned belongs to the caller, hence the free.
        case ST_STRING: std::free(getsym_s(key)); break;
        case ST_IARRAY: {
            int b[2];
            (void)getsym_ia(key, b, n < 2 ? n : 2);
            break;
        }
        case ST_FARRAY: {
            // The count passed is capped at b's length: a size of 6 asks for 4, a size of 3 for 3.
            float b[4];
            (void)getsym_fa(key, b, n < 4 ? n : 4);
            break;
        }
        default: break;
        }
    }
    return 0;
}
