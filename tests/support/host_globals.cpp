// The host-program globals, as a program linking the libraries defines them.
#include <cstring>

#include "zuna/header.h"
#include "zuna/host.h"

int debug_level = 0;
int w_verbose = 0;
int max_buff_bytes = 2000000;

namespace {

const char ProgName[] = "sndtake";
const char Version[] = "1.1";
const char Date[] = "11/8/96";

template <size_t N>
void put_text(char (&field)[N], const char *text)
{
    // Clearing first leaves no old bytes behind the text, and copying at most N - 1 characters
    // keeps the last byte zero: an 8-byte field takes 7 characters.
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

} // namespace

header *set_pvd(header *hd)
{
    // A null header is handed straight back.
    if (hd) {
        put_text(hd->common.prog, ProgName);
        put_text(hd->common.vers, Version);
        put_text(hd->common.progdate, Date);
    }
    return hd;
}
