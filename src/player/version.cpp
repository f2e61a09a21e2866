// vocast's name, version and date, stamped into the ZUNA headers that the
// signal library copies.
#include <cstring>

#include "zuna/header.h"
#include "zuna/host.h"

namespace {

const char *const ProgName = "sndtake";
const char *const Version = "1.1";
const char *const Date = "11/8/96";

template <size_t N>
void put_text(char (&field)[N], const char *text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

} // namespace

header *set_pvd(header *hd)
{
    if (hd) {
        put_text(hd->common.prog, ProgName);
        put_text(hd->common.vers, Version);
        put_text(hd->common.progdate, Date);
    }
    return hd;
}
