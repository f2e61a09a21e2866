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

// Values of one call: a buffer kept for the thread (two slots) when the
// block is small, as the player's half-second reads are, else one of its
// own. Its contents are whatever an earlier call left.
class scratch_values {
public:
    void *get(int slot, int64_t n, int type, const char *fail_text);
    scratch_values() = default;
    scratch_values(const scratch_values &) = delete;
    scratch_values &operator=(const scratch_values &) = delete;
    ~scratch_values();

private:
    void *own_ = nullptr;
};

} // namespace zuna
