// The shorten waveform codec: variable-length codes over FOB streams, typed
// sample I/O, predictors, the stream coder with its options, and the calls
// through which the SPHERE library runs it embedded.
//
// Every failure leaves through the codec exits (usage_exit, update_exit,
// perror_exit); with exitmessage set they throw sphere::codec_exit.
#pragma once

#include "sphere/sphere.h"

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Bit coding. Codes are packed most significant bit first into 32-bit words
// that travel as big-endian bytes in 1024-byte blocks.

void mkmasktab();
void var_put_init();
void uvar_put(unsigned val, int k, FOB *stream);
void var_put(int val, int k, FOB *stream);
void ulong_put(unsigned val, FOB *stream);
void word_put(unsigned word, FOB *stream);
void var_put_quit(FOB *stream);

void var_get_init();
unsigned uvar_get(int k, FOB *stream);
int var_get(int k, FOB *stream);
unsigned ulong_get(FOB *stream);
unsigned word_get(FOB *stream);
void var_get_quit();

int sizeof_uvar(unsigned val, int k);
int sizeof_var(int val, int k);

// ---------------------------------------------------------------------------
// Memory: never returns null (an allocation failure is a codec exit). A
// long2d array is one block, released with one free.

void *pmalloc(int size);
int32_t **long2d(unsigned rows, int cols);

// ---------------------------------------------------------------------------
// Typed samples of the nine shorten file types (0..8).

void init_sizeof_sample();
void fread_type_init();
void fwrite_type_init();
int fread_type(int32_t **rows, int type, int nchan, int nitem, FOB *stream);
void fwrite_type(int32_t **rows, int type, int nchan, int nitem, FOB *stream);
void fread_type_quit();
void fwrite_type_quit();
void init_offset(int32_t **rows, int nchan, int nblock, int type);

// Common power-of-two factor of a block (mu-law: of the codes' ordinals).
int find_bitshift(int32_t *samples, int n, int type);
void fix_bitshift(int32_t *samples, int n, int shift, int type);

extern const signed char (&ulaw_maxshift)[256];
extern const signed char (&ulaw_inward)[13][256];
extern const unsigned char (&ulaw_outward)[13][256];

int dupfileinfo(const char *from, const char *to);

// ---------------------------------------------------------------------------
// Predictors.

int wav2poly(int32_t *samples, int n, int32_t offset, int version, float *sigbit, float *resbit);
int wav2lpc(int32_t *samples, int n, int32_t offset, int32_t *coefs, int maxorder, int version,
            float *sigbit, float *resbit);
void wav2lpc_init();

// ---------------------------------------------------------------------------
// The codec and its embedding.

int shorten(FOB *in, FOB *out, int argc, char **argv);
float Satof(const char *text);
float *parseList(const char *text, int count);

int shorten_set_flag(const char *flag);
void shorten_reset_flags();
void shorten_init();
void shorten_dump_flags(FILE *stream);
int shorten_set_ftype(const char *type);
int shorten_set_channel_count(int count);
int shorten_compress(FOB *in, FOB *out, char *msgbuf);
int shorten_uncompress(FOB *in, FOB *out, char *msgbuf);

namespace sphere {
// Caps the bytes the next decoding writes (negative: no cap). A stream that
// would decode to more stops at the cap, so a damaged or hostile stream
// cannot fill the disk. Cleared when the embedded run ends.
void shorten_set_output_limit(int64_t bytes);
} // namespace sphere
