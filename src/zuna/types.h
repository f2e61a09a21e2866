// Type codes, file-type, FEA-subtype and machine codes, the code-name tables,
// and the small utilities shared by the whole library.
#pragma once

#include <cstdint>

// Data type codes of generic header items and FEA fields.
inline constexpr int NONE = 0;
inline constexpr int DOUBLE = 1;
inline constexpr int FLOAT = 2;
// Elements are int32_t, 4 bytes in type_sizes, whatever the width of the platform's long.
inline constexpr int LONG = 3;
inline constexpr int SHORT = 4;
inline constexpr int CHAR = 5;
inline constexpr int UNDEF = 6;
inline constexpr int CODED = 7;
// Converted as a signed int8_t, range -128 to 127. CHAR has the same size of 1 but is not numeric
// to is_type_numeric, so type_convert refuses it.
inline constexpr int BYTE = 8;
inline constexpr int EFILE = 9;
inline constexpr int AFILE = 10;
// The five complex codes must stay consecutive and in this order: is_type_complex tests the range
// from DOUBLE_CPLX to BYTE_CPLX, and type_sizes and type_codes are indexed by the values.
inline constexpr int DOUBLE_CPLX = 11;
inline constexpr int FLOAT_CPLX = 12;
inline constexpr int LONG_CPLX = 13;
inline constexpr int SHORT_CPLX = 14;
inline constexpr int BYTE_CPLX = 15;

// type_convert casts raw buffers to these structs, so real must come first and the sizes must
// agree with type_sizes: 16, 8, 8, 4 and 2 bytes.
struct double_cplx { double real, imag; };
struct float_cplx { float real, imag; };
struct long_cplx { int32_t real, imag; };
struct short_cplx { int16_t real, imag; };
struct byte_cplx { int8_t real, imag; };

// Header file types (the fixed part's `type`).
inline constexpr int FT_SPEC = 5;
inline constexpr int FT_SPECT_DB = 6;
inline constexpr int FT_ANA = 7;
inline constexpr int FT_PIT = 8;
inline constexpr int FT_SD = 9;
inline constexpr int FT_ROS = 10;
inline constexpr int FT_FILT = 11;
inline constexpr int FT_SCBK = 12;
inline constexpr int FT_FEA = 13;

// FEA subtypes (an FT_FEA header's `fea_type`).
inline constexpr int FEA_VQ = 1;
inline constexpr int FEA_ANA = 2;
inline constexpr int FEA_STAT = 3;
inline constexpr int FEA_QHIST = 4;
inline constexpr int FEA_DST = 5;
inline constexpr int FEA_2KB = 6;
inline constexpr int FEA_SPEC = 7;
inline constexpr int FEA_SD = 8;
inline constexpr int FEA_FILT = 9;

// Machine codes (index into machine_codes).
inline constexpr int SUN4_CODE = 4;
// Equals the number of names in machine_codes without the closing null, so the valid codes run
// from 0 to 24. A new machine name needs this count raised as well.
inline constexpr int NUM_MACHINE_CODES = 25;

// Ends in a fatal assertion, not an error value, for a code without a size.
int typesiz(int type);
int is_type_complex(int type);
int is_type_numeric(int type);

// Code-name tables: indexed by code, ended by a null pointer.
extern const char *type_codes[];
extern const char *file_type[];
extern const char *fea_file_type[];
extern const char *machine_codes[];
extern const char *spfmt_names[];
extern const char *sptyp_names[];
extern const char *spfrm_names[];
extern const char *equip_codes[];
extern const char *quant_methods[];
extern const char *synt_methods[];
extern const char *excit_methods[];
extern const char *synt_inter_methods[];
extern const char *synt_ref_methods[];
extern const char *synt_pwr_codes[];
extern const char *win_type_codes[];
extern const char *coh_est_methods[];
extern const char *spec_ana_methods[];
extern const char *pitch_methods[];
extern const char *coh_data_codes[];
extern const char *frame_methods[];
extern const char *freq_format_codes[];
extern const char *spec_type_codes[];
extern const char *spec_an_methods[];
extern const char *post_proc_codes[];
extern const char *ros_tf_method[];
extern const char *filt_func_spec[];
extern const char *scbk_distortion[];
extern const char *scbk_codebook_type[];
extern const char *filt_type[];
extern const char *filt_method[];

// Both searches return the index of the first match, or -1, and assert on a null table or word.
// This one ignores case; lin_search2 compares exactly.
int lin_search(const char *const *table, const char *word);
int lin_search2(const char *const *table, const char *word);
int idx_ok(int code, const char *const *table);

// Returns a malloc block for the caller to free, or null when text is null or memory runs out.
char *savestring(const char *text);
// May return name itself, so compare the result with the argument before freeing it.
char *uniq_name(const char *name, const char *const *list);

void lrange_switch(const char *text, int32_t *first, int32_t *last, int dash_ok);

void *arr_alloc(int rank, const int32_t *dims, int type, int level);
void *marg_index(void *data, int rank, const int32_t *dims, int type, int level);
void arr_free(void *array, int rank, int type, int level);
