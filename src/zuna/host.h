// Globals and the one function that the host program defines for the
// header and record library and the signal library.
#pragma once

struct header;

extern int debug_level;       // diagnostic level, 0 at start
extern int w_verbose;         // verbosity of the signal library, 0 at start
extern int max_buff_bytes;    // byte limit of one signal window, 2000000 at start

// Stamps the host program's name, version and date into a header; returns it.
header *set_pvd(header *hd);
