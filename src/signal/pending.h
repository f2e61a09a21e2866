// Stand-ins for services of neighbouring libraries that do not exist yet
// (the SPHERE and Kaveril bridges, the ZUNA header writer, display views).
// Each behaves as the system does without that piece; replace each one by
// the real call when its library lands.
#pragma once

#include <cstdio>

struct header;

namespace sig::pending {

// get_sphere_hdr + sp_rewind: without the SPHERE bridge no header holds a
// live handle, so there is nothing to rewind.
void rewind_sphere(header *zuna_hdr);

// get_kaveril_hdr(hd) != null: without the Kaveril bridge, never.
bool has_kaveril_header(header *zuna_hdr);

} // namespace sig::pending
