// Reading and writing ZUNA headers: the preamble, the fixed and type parts,
// the parameter list (texts, embedded headers, zero/pole functions, generic
// items), the foreign header and the alignment pad.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zuna/genhd.h"
#include "zuna/header.h"

// The 32-byte preamble that leads every file of the current format.
struct preamble {
    int32_t machine_code;     // machine of the writer (always 4 from this writer)
    int32_t check_code;       // 3000
    int32_t data_offset;      // byte offset of the first record, 0 when unknown
    int32_t record_size;      // record size as the writer computed it
    int32_t check;            // 27162; tells the byte order of the preamble
    int32_t obx;              // 1 when the data are in OBX form
    int32_t align_pad_size;   // pad bytes before the records (0 to 15)
    int32_t foreign_hd;       // offset of the foreign header, or 0
};

// Limits that reader and writer share.
inline constexpr int MAX_PARAM_WORDS = 6000;        // size of a text, zfunc or reference parameter
inline constexpr int MAX_TEXT_LENGTH = 4 * MAX_PARAM_WORDS - 1;  // longest text parameter
inline constexpr int MAX_HEADER_DEPTH = 64;         // levels of embedded headers below the top

// Reader. A header is returned with fp at its first record, or null with the
// reason in head_errtxt.
header *read_header(FILE *fp);
header *recursive_rh(FILE *fp, int level);
// Reads one generic item body and adds it to hd; 1 on success, 0 on failure.
int read_genhd(int level, FILE *fp, header *hd, const char *name);
zfunc *read_zfunc(int level, FILE *fp);
// New arrays of n values; null for n 0 and on failure (the caller knows n).
int16_t *get_shorts(FILE *fp, int level, int n);
int32_t *get_longs(FILE *fp, int level, int n);
float *get_floats(FILE *fp, int level, int n);
// Records after the current position of fp, or -1.
int32_t nrec(header *hd, FILE *fp);
int skip_header(FILE *fp);
int read_preamble(preamble *pre, FILE *fp);
int is_SIG_file(FILE *fp);
int is_an_zuna_header(int fd);

// Writer. Every short write ends the process through hd_error.
void write_header(header *hd, FILE *fp);
void recursive_wh(header *hd, FILE *fp);
void fix_header(header *hd);
void write_par(int code, const char *text, FILE *fp);
void write_genhd(int code, gen_hd *item, FILE *fp);
void write_zfunc(int code, const zfunc *zf, FILE *fp);
void putnulls(int n, FILE *fp);
void put_shorts(FILE *fp, const int16_t *values, int n);
void put_longs(FILE *fp, const int32_t *values, int n);
[[noreturn]] void hd_error(const char *text);
void set_spec_type(header *hd);
void set_filt_type(header *hd);
void set_scbk_type(header *hd);
