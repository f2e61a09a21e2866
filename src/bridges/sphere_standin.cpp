// Stand-in for the SPHERE library's close until it is built: a handle open
// for reading is released (with its stream), anything else fails as for a
// handle that does not exist. Tests may install their own table instead.
#include "bridges/sphere_standin.h"

#include "sphere/sphere.h"

namespace {
const zuna::sphere_ops *installed = nullptr;
}

const zuna::sphere_ops *zuna::set_sphere_ops(const sphere_ops *ops)
{
    const sphere_ops *old = installed;
    installed = ops;
    return old;
}

int sp_close(SP_FILE *sp)
{
    if (installed)
        return installed->close(sp);
    if (!sp || sp->open_mode != SP_mode_read)
        return 100;
    free_sphere_t(sp);
    return 0;
}
