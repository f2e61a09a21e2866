// Stand-in for the SPHERE library's close until it is built: sp_close
// releases a read handle, unless a table of operations is installed (tests
// count closes this way). Goes away with sphere_standin.cpp.
#pragma once

#include <cstdint>

#include "bridges/sphere_services.h"

namespace zuna {

struct sphere_ops {
    int (*close)(SP_FILE *sp);
};

// Installs ops for sp_close (null: no SPHERE support again);
// returns the table installed before.
const sphere_ops *set_sphere_ops(const sphere_ops *ops);

} // namespace zuna
