// Until the bridge is built no file is a SPHERE file: the bridge finds none,
// and sp_close fails as it does for a handle that does not exist.
#include "base/qrv_assert.h"
#include "bridges/sphere_bridge.h"
#include "bridges/sphere_standin.h"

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
    return installed ? installed->close(sp) : 100;
}

header *sphere_to_feasd(FILE *fp)
{
    qrv_assert(fp != nullptr, "sphere_to_fea: fp is NULL");
    return nullptr;
}

int sphere_temp(SP_FILE *)
{
    return 0;
}
