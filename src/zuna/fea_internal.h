// Internals of FEA files shared by the field and record modules: the type
// groups of a record and the fatal exit.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "zuna/header.h"

struct fea_data;

namespace zuna {

// Type groups in record order (field_order 0).
enum fea_group : int {
    G_DOUBLE, G_DCPLX, G_FLOAT, G_FCPLX, G_LONG, G_LCPLX, G_SHORT, G_SCPLX, G_BYTE, G_BCPLX,
    N_GROUPS
};

// Group of a field type; -1 for a type that is not a field type.
int fea_group_of(int type);

inline bool fea_group_complex(int group) { return group % 2 == 1; }

// The group's element count in the type part, and the fixed-part count it
// adds to (complex groups add two per element).
int32_t &fea_group_count(fea_header *f, int group);
int32_t &fea_common_count(fixpart &c, int group);

// Per group: the type whose value functions read and write it, and the size
// of one element in memory.
struct fea_group_info {
    int type;
    size_t elem_size;
};
extern const fea_group_info fea_groups[N_GROUPS];

// The record's array of that group (null when the group is empty).
void *fea_group_data(fea_data *rec, int group);

// Address of field i's first element in rec. Asserts that the field's type
// is a field type (bad_type_text) and that it lies inside its group.
char *fea_field_place(fea_data *rec, header *hd, int i, const char *bad_type_text);

// Index of the field of that name (exact comparison), or -1 when absent.
int fea_find_field(const char *name, const header *hd);

// Writes text and a newline on standard error and ends the process, status 1.
[[noreturn]] void fea_fatal_exit(const char *text);

// get_fea_rec and put_fea_rec for a header without a Kaveril handle, one
// group or field at a time with the value I/O. The public functions move
// plain records as one block of bytes and give the same results.
int get_fea_rec_stepwise(fea_data *rec, header *hd, FILE *file);
void put_fea_rec_stepwise(fea_data *rec, header *hd, FILE *file);

} // namespace zuna
