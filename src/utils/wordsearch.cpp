#include "utils/wordsearch.h"

#include <cstring>

int strings_search(const char *const *table, int n, const char *key)
{
    int lo = 0;
    int hi = n - 1;
    while (lo <= hi) {
        // lo + hi could overflow for tables near INT_MAX entries.
        const int mid = lo + (hi - lo) / 2;
        const int c = std::strcmp(key, table[mid]);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}
