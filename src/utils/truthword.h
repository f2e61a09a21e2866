// The words for true and false.
#pragma once

extern const char *const TRUE_STRING;   // "TRUE"
extern const char *const FALSE_STRING;  // "FALSE"

// TRUE_STRING for 1, FALSE_STRING for any other value.
const char *truthword(int x);
