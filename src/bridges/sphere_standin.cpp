// Until the bridge is built no file is a SPHERE file: the bridge finds none.
#include "base/qrv_assert.h"
#include "bridges/sphere_bridge.h"

header *sphere_to_feasd(FILE *fp)
{
    qrv_assert(fp != nullptr, "sphere_to_fea: fp is NULL");
    return nullptr;
}

int sphere_temp(SP_FILE *)
{
    return 0;
}
