// Without the Kaveril library no file is a Kaveril file, and no bridge
// record exists for the record functions to use. Goes away with the library.
#include "bridges/kaveril_bridge.h"

header *kaveril_to_fea(const char *, int, FILE *)
{
    return nullptr;
}

int32_t kaveril_rec_size(kaveril_hd *)
{
    return -1;
}

void kaveril_skip_recs(FILE *, int32_t, kaveril_hd *) {}

int kaveril_get_rec(fea_data *, kaveril_hd *, header *, FILE *)
{
    return -1;
}

int kaveril_getsd_recs(void *, int32_t, kaveril_hd *, FILE *)
{
    return 0;
}
