// FEA files: the named fields of an FT_FEA header, their type groups and
// element numbering, CODED value names, zero/pole filters kept as generic
// items, and the records that follow the header.
#pragma once

#include <cstdint>
#include <cstdio>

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

// One FEA record in memory: the tag and one array per type group, each as
// long as the group's count when the record was allocated (null for 0).
struct fea_data {
    int32_t tag;
    double *d_data;         // DOUBLE
    float *f_data;          // FLOAT
    int32_t *l_data;        // LONG
    int16_t *s_data;        // SHORT and CODED
    char *b_data;           // CHAR and BYTE
    double_cplx *dc_data;   // DOUBLE_CPLX
    float_cplx *fc_data;    // FLOAT_CPLX
    long_cplx *lc_data;     // LONG_CPLX
    short_cplx *sc_data;    // SHORT_CPLX
    byte_cplx *bc_data;     // BYTE_CPLX
};

fea_data *allo_fea_rec(header *hd);
void free_fea_rec(fea_data *rec);
// Address of field name's first element inside rec; null when absent.
void *get_fea_ptr(fea_data *rec, const char *name, header *hd);

// Record I/O: 1 after a whole record, EOF at the end of the data.
int get_fea_rec(fea_data *rec, header *hd, FILE *file);

namespace zuna {

// Reads up to n records into rec as n calls of get_fea_rec would, calling
// take(context, k) after record k (from 0) arrives; returns how many came.
// Plain records come many to a stream read. take must leave the header as
// it is.
int64_t get_fea_recs(fea_data *rec, header *hd, FILE *file, int64_t n,
                     void (*take)(void *context, int64_t k), void *context);

template <class F> int64_t get_fea_recs(fea_data *rec, header *hd, FILE *file, int64_t n, F &take)
{
    return get_fea_recs(rec, hd, file, n, [](void *c, int64_t k) { (*static_cast<F *>(c))(k); },
                        const_cast<void *>(static_cast<const void *>(&take)));
}

} // namespace zuna

void put_fea_rec(fea_data *rec, header *hd, FILE *file);
void print_fea_recf(fea_data *rec, header *hd, FILE *file, char **fields);
void print_fea_rec(fea_data *rec, header *hd, FILE *file);
// The next record of any header type as doubles: the value count, or EOF.
int get_gen_recd(double *dbuf, int32_t *tagp, header *hd, FILE *file);

// Record sizes: on disk, on disk as this library writes it, in memory, values.
int size_rec(header *hd);
int size_rec2(header *hd);
int intern_size_rec(header *hd);
int get_rec_len(header *hd);

// Moving over records.
void skiprec(FILE *file, int32_t nrec, int size);
void fea_skiprec(FILE *file, int32_t nrec, header *hd);
