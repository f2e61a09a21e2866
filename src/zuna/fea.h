// FEA files: the named fields of an FT_FEA header, their type groups and
// element numbering, CODED value names, and zero/pole filters kept as
// generic items.
#pragma once

#include <cstdint>

#include "zuna/header.h"

// Defining and removing fields. Storage handed to add_fea_fld (dimensions of
// rank 2 or more, code names of a CODED field) and to set_fea_deriv belongs
// to the header from the call on.
int add_fea_fld(const char *name, int32_t size, int16_t rank, int32_t *dimen, int16_t type,
                char **enums, header *hd);
int del_fea_fld(const char *name, header *hd);
int copy_fea_fld(header *hd1, header *hd2, const char *name);
void copy_fea_fields(header *dest, header *src);
void set_seg_lab(header *hd, char **files);
int set_fea_deriv(const char *name, char **srcfields, header *hd);

// Lookups; none changes the header.
int16_t get_fea_type(const char *name, header *hd);
int32_t get_fea_siz(const char *name, header *hd, int16_t *rank, int32_t **dimen);
char **get_fea_codes(const char *name, header *hd);
char **get_fea_deriv(const char *name, header *hd);
int is_field_complex(header *hd, const char *name);
int is_file_complex(header *hd);

// CODED values and their names.
char *fea_decode(int16_t value, const char *name, header *hd);
int16_t fea_encode(const char *text, const char *name, header *hd);
int16_t fea_encode_ci(const char *text, const char *name, header *hd);

// Element numbering: 0 is the tag, then the values in record order, a
// complex value taking two numbers.
int32_t get_fea_elem_count(const char *name, header *hd);
int32_t get_fea_element(const char *name, header *hd);
int32_t *fea_index_to_elem(int32_t *elem_array, int32_t *count, const char *name, header *hd);

// A zero/pole filter as the items name_siz, name_zeros and name_poles.
void add_genzfunc(const char *name, zfunc *filter, header *hd);
zfunc *get_genzfunc(const char *name, header *hd);
