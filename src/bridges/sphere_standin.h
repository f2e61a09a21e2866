// Stand-in for the SPHERE library until it is linked: the services behave as
// with no SPHERE support, unless a table of operations is installed (tests
// install a fake SPHERE source this way). Goes away with sphere_standin.cpp.
#pragma once

#include <cstdint>

#include "bridges/sphere_services.h"

namespace zuna {

struct sphere_ops {
    int (*read)(void *buffer, int n, SP_FILE *sp);
    int (*seek)(SP_FILE *sp, int32_t offset, int origin);
    int (*rewind)(SP_FILE *sp);
    int (*close)(SP_FILE *sp);
};

// Installs ops for the SPHERE services (null: no SPHERE support again);
// returns the table installed before.
const sphere_ops *set_sphere_ops(const sphere_ops *ops);

} // namespace zuna
