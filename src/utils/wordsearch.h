// Binary search in a table of strings sorted in strcmp order.
#pragma once

// The index of key in table[0..n-1], or -1 when it is absent or n <= 0.
int strings_search(const char *const *table, int n, const char *key);
