// Shared inside the file layer of the SPHERE library.
#pragma once

#include "sphere/sphere.h"

#include <string>

namespace sphere {

// Records an outcome in the return status and gives its code back.
inline int fail(const char *proc, int code, const std::string &message, int type = 1)
{
    set_return_util(proc, code, message.c_str(), type);
    return code;
}

// Releases a channel table that is not (or no longer) installed in a side.
void release_channels(CHANNELS *c);

// The side a routine works on: read side in read mode, write side in
// write and update modes, null otherwise.
inline SPIFR *active_side(SP_FILE *sp)
{
    if (!sp)
        return nullptr;
    if (sp->open_mode == SP_mode_read)
        return sp->read_spifr;
    if (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update)
        return sp->write_spifr;
    return nullptr;
}

inline bool is_one_byte_coding(SP_sample_encoding e)
{
    return e == SP_se_ulaw || e == SP_se_pculaw || e == SP_se_alaw || e == SP_se_pcm1;
}

} // namespace sphere
