// SPHERE bridge functions that do not need the SPHERE library.
#include "bridges/sphere_bridge.h"

#include "zuna/genhd.h"
#include "zuna/handles.h"

SP_FILE *get_sphere_hdr(header *hd)
{
    if (!hd)
        return nullptr;
    const int32_t id = get_genhd_val_l("sphere_hd_ptr", hd, 0);
    return static_cast<SP_FILE *>(zuna::lookup_handle(zuna::handle_kind::sphere, id));
}
