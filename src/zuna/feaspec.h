// FEA_SPEC files: one short-time spectrum per FEA record, seen through the
// record view `feaspec`.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zuna/fea.h"
#include "zuna/header.h"

// Codes of the item "freq_format" (names in spfmt_names).
inline constexpr int SPFMT_SYM_CTR = 1;
inline constexpr int SPFMT_SYM_EDGE = 2;
inline constexpr int SPFMT_ASYM_CTR = 3;
inline constexpr int SPFMT_ASYM_EDGE = 4;
inline constexpr int SPFMT_ARB_VAR = 5;
inline constexpr int SPFMT_ARB_FIXED = 6;
// Codes of the item "spec_type" (names in sptyp_names).
inline constexpr int SPTYP_PWR = 1;
inline constexpr int SPTYP_DB = 2;
inline constexpr int SPTYP_REAL = 3;
inline constexpr int SPTYP_CPLX = 4;
// Codes of the item "frame_meth" (names in spfrm_names).
inline constexpr int SPFRM_NONE = 0;
inline constexpr int SPFRM_FIXED = 1;
inline constexpr int SPFRM_VARIABLE = 2;

// A view of one FEA_SPEC record: each pointer leads into the FEA record
// when the file holds that field in the view's form, else to an own array.
struct feaspec {
    int32_t *tag;
    float *tot_power;
    float *re_spec_val;       // float form, or null
    int8_t *re_spec_val_b;    // byte form (dB + 64), or null
    float *im_spec_val;
    float *frqs;
    int32_t *n_frqs;
    int32_t *frame_len;
    fea_data *fea_rec;
};

// The names the view covers; other fields of a FEA_SPEC file are extras.
extern const char *standard_fields[];

int init_feaspec_hd(header *hd, int tot_power_def, int freq_format, int spec_type, int16_t contin,
                    int32_t num_freqs, int frame_meth, const float *freqs, double sf,
                    int32_t frmlen, int re_spec_format);
feaspec *allo_feaspec_rec(header *hd, int re_spec_format);
int get_feaspec_rec(feaspec *spec_rec, header *hd, FILE *fp);
int put_feaspec_rec(feaspec *spec_rec, header *hd, FILE *fp);
void print_feaspec_rec(feaspec *spec_rec, header *hd, FILE *fp);
char **get_feaspec_xfields(header *hd);
void free_feaspec_xfields(char **list);

// Releases a view made by allo_feaspec_rec for hd: its own arrays, the FEA
// record and the view itself.
void free_feaspec_rec(feaspec *spec_rec, header *hd);
