// Internals of the generic item table shared with the header module.
#pragma once

#include "zuna/genhd.h"

// Copies every item of src that keep() accepts (all when keep is null) into
// dest in table order, each with storage of its own; returns the count.
int copy_genhd_if(header *dest, header *src, bool (*keep)(const char *name));

// Releases every item of hd, and the storage that replaced items left behind.
void free_genhd_table(header *hd);

// Duplicate of a null-terminated text list; null stays null.
char **dup_strlist(const char *const *list);

// The item of that name, or null.
gen_hd *find_genhd(const char *name, const header *hd);

// Value i of an item as a double; false for a type without a numeric value.
bool genhd_value_at(const gen_hd *g, uint32_t i, double *out);
