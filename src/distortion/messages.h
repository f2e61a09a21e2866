// The distortion programs' name and their fatal messages.
#pragma once

// Name that begins every message ("modbarkdiff", "barkdiff"); set by the
// program before anything can fail.
extern const char *ProgName;

// "PROG: TEXT - exiting", then exit status 1.
[[noreturn]] void fatal(const char *text);
// "PROG: can't allocate memory--WHAT - exiting", then exit status 1.
[[noreturn]] void alloc_failure(const char *what);
