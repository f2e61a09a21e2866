// The version text of the SPHERE library.
#pragma once

extern const char *const sp_version_str;  // "SPHERE Lib V2.6"

// Returns sp_version_str.
const char *sp_get_version();
