// A header read over a fuzz input may be SPHERE-backed: its handle then owns
// the stream it reads, and closing the handle closes the stream.
#pragma once

#include <cstdio>

#include "bridges/sphere_bridge.h"
#include "zuna/handles.h"
#include "zuna/header.h"

// Closes h's SPHERE handle, and with it the stream it was read over; false
// (nothing done) for a header without one.
inline bool give_up_sphere(header *h)
{
    SP_FILE *sp = get_sphere_hdr(h);
    if (!sp)
        return false;
    zuna::release_object(sp);
    sp_close(sp);
    return true;
}

// Releases a header read over fp, and fp, each once.
inline void release_input(header *h, FILE *fp)
{
    if (!give_up_sphere(h))
        std::fclose(fp);
    free_header(h);
}
