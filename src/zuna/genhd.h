// Generic header items: named, typed value arrays kept in a header's
// 100-bucket table, listed and written in bucket order, newest first.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zuna/header.h"

struct gen_hd {
    char *name;       // owned copy, unique within the header
    uint32_t size;    // number of elements, at least 1
    int16_t type;     // DOUBLE, FLOAT, LONG, SHORT, CHAR, CODED, EFILE or AFILE
    void *d_ptr;      // size elements of typesiz(type) bytes, owned
    char **codes;     // CODED: null-terminated code names, owned
    gen_hd *next;     // next item of the same bucket
};

// Buckets of the item table (varsize::gentab).
inline constexpr int GENTABSIZ = 100;

// Adding items. Non-null data is adopted (heap storage handed over); null
// data gives zeroed storage. Code lists are copied. Each returns the storage.
void *add_genhd(const char *name, int type, int32_t size, void *data,
                const char *const *codes, header *hd);
double *add_genhd_d(const char *name, double *data, int32_t size, header *hd);
float *add_genhd_f(const char *name, float *data, int32_t size, header *hd);
int32_t *add_genhd_l(const char *name, int32_t *data, int32_t size, header *hd);
int16_t *add_genhd_s(const char *name, int16_t *data, int32_t size, header *hd);
char *add_genhd_c(const char *name, char *data, int32_t size, header *hd);
int16_t *add_genhd_e(const char *name, int16_t *data, int32_t size,
                     const char *const *codes, header *hd);
char *add_genhd_efile(const char *name, const char *value, header *hd);
char *add_genhd_afile(const char *name, const char *value, header *hd);

// Finding and reading items.
void *get_genhd(const char *name, header *hd);
int genhd_type(const char *name, int *size, header *hd);
char **genhd_codes(const char *name, header *hd);
const char **get_genhd_coded(const char *name, header *hd);
double get_genhd_val(const char *name, header *hd, double def);
int32_t get_genhd_val_l(const char *name, header *hd, int32_t def);
double get_genhd_val_array(const char *name, int index, header *hd, double def);
char **genhd_list(int *count, header *hd);

// Copying items between headers.
int copy_genhd(header *dest, header *src, const char *name);
int copy_genhd_uniq(header *dest, header *src, const char *name);

// File-name items.
char *get_genhd_efile_name(const char *name, header *hd);
char *get_genhd_afile_name(const char *name, header *hd);
// Loading the named file lives with the named-file functions.
header *get_genhd_efile(const char *name, header *hd);
FILE *get_genhd_afile(const char *name, header *hd);
