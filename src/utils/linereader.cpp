#include "utils/linereader.h"

#include <cstdlib>
#include <cstring>

char *safe_fgets(char *buf, int size, FILE *fp)
{
    // fgets cannot even store the terminator.
    if (size < 1)
        return nullptr;
    if (std::fgets(buf, size, fp) == nullptr)
        return nullptr;
    const size_t len = std::strlen(buf);
    // With size 1 nothing can be read, so nothing was cut off either.
    if (len == 0 || len != static_cast<size_t>(size - 1) || buf[len - 1] == '\n')
        return buf;
    std::fputs("Warning: safe_fgets could not read", stderr);
    std::fputs(" and entire line\nDo you want", stderr);
    std::fputs(" to (d) dump core or (c) continue? [d]  ", stderr);
    const int answer = std::getchar();
    if (answer == 'c' || answer == 'C')
        return buf;
    std::abort();
}
