/*
 * Keeps the library's version text and hands out a pointer to it.
 */
#include "utils/libversion.h"

const char *const sp_version_str = "SPHERE Lib V2.6";

const char *sp_get_version()
{
    return sp_version_str;
}
