// The ZUNA header object: fixed part, variable part, the five type parts and
// the zero/pole function, with the operations that make, copy, extend and
// release headers.
#pragma once

#include <cstdint>

#include "zuna/types.h"

struct gen_hd;
struct header;

// A zero/pole filter function; owns both arrays.
struct zfunc {
    int16_t nsiz;    // number of zeros (numerator size)
    int16_t dsiz;    // number of poles (denominator size)
    float *zeros;    // nsiz values, or null when nsiz <= 0
    float *poles;    // dsiz values, or null when dsiz <= 0
};

// Fixed part of every header.
struct fixpart {
    int16_t type;          // file type code (FT_*)
    int16_t pad1;
    int32_t check;         // 27162 in every valid header
    char date[26];         // ctime text, newline replaced by a blank
    char hdvers[8];        // header format version
    char prog[16];         // program that made the file
    char vers[8];          // version of that program
    char progdate[26];     // date of that program
    int32_t ndrec;         // data records in the file, -1 when unknown
    int16_t tag;           // non-zero when records begin with a 32-bit tag
    int16_t nd1;
    int32_t ndouble;       // element counts per record
    int32_t nfloat;
    int32_t nlong;
    int32_t nshort;
    int32_t nchar;
    int32_t fixpartsiz;
    int32_t hsize;
    char user[8];          // login name of the writer
    int16_t obx;           // 1 when the data are in OBX form
    int16_t machine_code;  // machine that wrote the file
    int16_t spares[10];
};

// Variable part: sources, texts, generic items, reference header.
struct varsize {
    char *source[10];        // source file names ("NONE" for an unnamed one)
    header *srchead[10];     // source headers, owned
    char *typtxt;
    char *comment;
    char *refer;
    int16_t nnames;          // entries used in source
    int16_t nheads;          // entries used in srchead
    gen_hd *gentab[100];     // generic item table, one chain per bucket
    int16_t ngen;            // number of generic items
    header *refhd;           // reference header, owned, or null
    char *current_path;      // "host:directory" of the writer, or null
};

// Type part of FT_SD.
struct sd_header {
    int16_t equip;
    int16_t pad1;
    float max_value;
    float sf;
    float src_sf;
    int16_t synt_method;
    int16_t pad2;
    float scale;
    float dcrem;
    int16_t q_method;
    int16_t v_excit_method;
    int16_t uv_excit_method;
    int16_t spare1;
    int16_t nchan;
    int16_t synt_interp;
    int16_t synt_pwr;
    int16_t synt_rc;
    int16_t synt_order;
    int16_t pad3;
    int32_t start;
    int32_t nan;
    int16_t spares[16];
    zfunc *prefilter;        // owned, or null
    zfunc *de_emp;           // owned, or null
};

// Type part of FT_SPEC.
struct spec_header {
    int32_t start;
    int32_t nan;
    int16_t frmlen;
    int16_t order_vcd;
    int16_t order_unvcd;
    int16_t win_type;
    float sf;
    int16_t spec_an_meth;
    int16_t pad1;
    float dcrem;
    int16_t post_proc;
    int16_t frame_meth;
    int16_t voicing;
    int16_t freq_format;
    int16_t spec_type;
    int16_t contin;
    int32_t num_freqs;
    int16_t spares[20];
    float *freqs;            // not owned: shared by copies, never freed here
    zfunc *pre_emp;          // owned, or null
};

// Type part of FT_FILT.
struct filt_header {
    int16_t max_num;
    int16_t max_den;
    int16_t func_spec;       // 1 BAND, 2 POINT
    int16_t nbands;
    int16_t npoints;
    int16_t g_size;
    int16_t nbits;
    int16_t type;
    int16_t method;
    int16_t spares[20];
    int16_t pad1;
    float *bandedges;        // 2 * nbands values, owned
    float *points;           // npoints values, owned
    float *gains;            // nbands (BAND) or npoints (POINT) values, owned
    float *wts;              // as gains, owned
};

// Type part of FT_SCBK.
struct scbk_header {
    int32_t num_items;
    int16_t distortion;
    uint16_t num_cdwds;
    float convergence;
    int16_t codebook_type;
    int16_t element_num;
    int16_t spares[20];
};

// Type part of FT_FEA: one entry per field in each per-field array.
struct fea_header {
    int16_t fea_type;        // FEA subtype
    int16_t segment_labeled;
    uint16_t field_count;
    int16_t field_order;     // 0 grouped by type, 1 definition order
    char **names;
    int32_t *sizes;
    int16_t *ranks;
    int32_t **dimens;        // per field its extents; null for rank 0
    int16_t *types;
    char ***enums;           // per CODED field its code names, else null
    int32_t *starts;         // first element within the field's type group
    int16_t *derived;
    char ***srcfields;       // per derived field its source fields, else null
    int16_t spares[16];
    int32_t ndouble;
    int32_t ndcplx;
    int32_t nfloat;
    int32_t nfcplx;
    int32_t nlong;
    int32_t nlcplx;
    int32_t nshort;
    int32_t nscplx;
    int32_t nbyte;
    int32_t nbcplx;
};

// The header; `hd` holds the type part chosen by common.type (null for 0).
struct header {
    fixpart common;
    varsize variable;
    union {
        sd_header *sd;       // FT_SD
        spec_header *spec;   // FT_SPEC
        filt_header *filt;   // FT_FILT
        scbk_header *scbk;   // FT_SCBK
        fea_header *fea;     // FT_FEA
    } hd;
};

// Process-wide state.
extern int ZunaDebug;            // set when ZUNADEBUG is present
extern char head_errtxt[100];    // text of the last header error
extern int update_date;          // 0: the next write_header keeps the date

header *new_header(int type);
header *copy_header(header *src);
void add_source_file(header *hd, const char *name, header *srchd);
void add_comment(header *hd, const char *text);

zfunc *new_zfunc(int nsiz, int dsiz, const float *zeros, const float *poles);
zfunc *copy_zfunc(const zfunc *z);
void free_zfunc(zfunc *z);

void badhead(int level, const char *text);

void free_header(header *hd);
void free_strlist(char **list);

int16_t *copy_shorts(const int16_t *src, int32_t n);
int32_t *copy_longs(const int32_t *src, int32_t n);
float *copy_floats(const float *src, int32_t n);

int old_version(const char *hdvers, const char *v);
void inhibit_hdr_date();
void set_old_sphere_flag(int flag);
int get_old_sphere_flag();
