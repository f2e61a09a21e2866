// Machine-independent value I/O: typed arrays between memory and a stdio
// stream. Everything is written big-endian; reads honour the file's obx flag
// and the code of the machine that wrote it (direct, byte-swapped or refused).
#pragma once

#include <cstdint>
#include <cstdio>

#include "zuna/types.h"

// Get functions return the number of whole elements (pairs for complex) read.
int miio_get_double(double *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_float(float *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_long(int32_t *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_int(int32_t *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_short(int16_t *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_char(char *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_byte(int8_t *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_dcplx(double_cplx *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_fcplx(float_cplx *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_lcplx(long_cplx *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_scplx(short_cplx *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_get_bcplx(byte_cplx *ptr, int n, int flag, int machine_code, FILE *fp);

// Put functions return the number of whole elements written; the complex ones
// n when everything was written, else 0. flag (0 or 1) does not change the bytes.
int miio_put_double(const double *ptr, int n, int flag, FILE *fp);
int miio_put_float(const float *ptr, int n, int flag, FILE *fp);
int miio_put_long(const int32_t *ptr, int n, int flag, FILE *fp);
int miio_put_int(const int32_t *ptr, int n, int flag, FILE *fp);
int miio_put_short(const int16_t *ptr, int n, int flag, FILE *fp);
int miio_put_char(const char *ptr, int n, int flag, FILE *fp);
int miio_put_byte(const int8_t *ptr, int n, int flag, FILE *fp);
int miio_put_dcplx(const double_cplx *ptr, int n, int flag, FILE *fp);
int miio_put_fcplx(const float_cplx *ptr, int n, int flag, FILE *fp);
int miio_put_lcplx(const long_cplx *ptr, int n, int flag, FILE *fp);
int miio_put_scplx(const short_cplx *ptr, int n, int flag, FILE *fp);
int miio_put_bcplx(const byte_cplx *ptr, int n, int flag, FILE *fp);

// By type code: DOUBLE, FLOAT, LONG, SHORT, CHAR, BYTE and the complex codes;
// any other code ends the process.
int miio_get(int type, void *ptr, int n, int flag, int machine_code, FILE *fp);
int miio_put(int type, const void *ptr, int n, int flag, FILE *fp);

// 1 when files of this machine hold their values big-endian as stored.
int obx_default(int machine_code);

// Reports a value cut short in the data and ends the process (status 1).
[[noreturn]] void miio_input_error(const char *name);
