// Kaveril bridge functions that do not need the Kaveril library.
#include "bridges/kaveril_bridge.h"

#include <cstring>

#include "zuna/genhd.h"
#include "zuna/handles.h"

int KaverilPrefixSize = 8;

int kaveril_check_prefix(const char *bytes)
{
    // strncmp stops at a NUL, so a shorter text is never read past its end.
    return bytes && std::strncmp(bytes, "Kaveril", 7) == 0 && bytes[7] == '\n' ? 1 : 0;
}

kaveril_hd *get_kaveril_hdr(header *hd)
{
    if (!hd)
        return nullptr;
    const int32_t id = get_genhd_val_l("kaveril_hd_ptr", hd, 0);
    return static_cast<kaveril_hd *>(zuna::lookup_handle(zuna::handle_kind::kaveril, id));
}
