// Internals shared by the sampled-data modules.
#pragma once

#include <cstdint>

#include "zuna/header.h"

namespace zuna {

// An FT_FEA header of subtype FEA_SD.
inline bool is_feasd_header(const header *hd)
{
    return hd->common.type == FT_FEA && hd->hd.fea && hd->hd.fea->fea_type == FEA_SD;
}

// type_convert of n values (any count: converted in pieces that fit its
// 32-bit count), without a clip function.
void convert_values(int64_t n, const void *source, int source_type, void *dest, int dest_type);

} // namespace zuna
