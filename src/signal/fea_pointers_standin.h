// Stand-in for the element pointers of a FEA record, which belong with the
// ZUNA record readers; the writers need them first. Same signatures and
// behaviour; delete this file and its .cpp when the readers land.
#pragma once

struct fea_data;
struct header;

// A record from allo_fea_rec and, through setup_fea_pointers, count pointers
// into it, one per Signal element in field order (two for a complex value).
int allo_zuna_fea(header *hd, int count, fea_data **rec, void ***ptrs);
int setup_fea_pointers(header *hd, int count, fea_data *rec, void ***ptrs);
