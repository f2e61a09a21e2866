// Without the SPHERE library no file is a SPHERE file: the bridge finds none,
// and the services fail as they do for a handle that does not exist.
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

int sp_mc_read_data(void *buffer, int n, SP_FILE *sp)
{
    return installed ? installed->read(buffer, n, sp) : 0;
}

int sp_seek(SP_FILE *sp, int32_t offset, int origin)
{
    return installed ? installed->seek(sp, offset, origin) : 1;
}

int sp_rewind(SP_FILE *sp)
{
    return installed ? installed->rewind(sp) : 101;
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
