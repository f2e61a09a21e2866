/*
 * Picks a word by comparing with exactly 1, so 2 or -1 gives FALSE_STRING.
 */
#include "utils/truthword.h"

const char *const TRUE_STRING = "TRUE";
const char *const FALSE_STRING = "FALSE";

const char *truthword(int x)
{
    return x == 1 ? TRUE_STRING : FALSE_STRING;
}
