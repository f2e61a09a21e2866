// The SPHERE bridge: a SPHERE file read as a ZUNA FEA_SD file. The header it
// builds keeps the open handle's registry id in the LONG item "sphere_hd_ptr".
#pragma once

#include <cstdio>

#include "bridges/sphere_services.h"

struct header;

// Builds an FEA_SD header for the SPHERE file at the start of fp; null when
// it is not one (or SPHERE files cannot be read).
header *sphere_to_feasd(FILE *fp);

// The handle named by hd's "sphere_hd_ptr"; null for a null header, a missing
// or 0 item, or an id that names no open SPHERE handle.
SP_FILE *get_sphere_hdr(header *hd);

// 1 when the handle reads its samples from a temporary decompressed file.
int sphere_temp(SP_FILE *sp);
