// A line reader that does not silently split long lines.
#pragma once

#include <cstdio>

// Reads a line like fgets. When the line did not fit, asks on standard error
// whether to continue (answer "c") or to dump core (anything else). Returns
// buf, or NULL at end of file, on error or for a size below 1.
char *safe_fgets(char *buf, int size, FILE *fp);
