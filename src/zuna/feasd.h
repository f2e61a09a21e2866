// Sampled data: FEA_SD headers and blocks of sample frames, the sample type
// of FT_SD and FEA_SD headers, the single-channel readers and writers, the
// player's sample reader and the conversion of old FT_SD headers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zuna/header.h"

// A block of sample frames: channel c of frame r is value
// r * num_channels + c of data. The caller that asked for it owns it.
struct feasd {
    int16_t data_type;      // numeric type code of the values in data
    int32_t num_records;    // frames the block holds
    int32_t num_channels;   // values per frame: the size of "samples"
    void *data;
    void **ptrs;            // num_records pointers to the frames, or null
};

// FEA_SD headers and blocks.
int init_feasd_hd(header *hd, int data_type, int32_t num_channels, double *start_time,
                  int mult_st, double record_freq);
feasd *allo_feasd_recs(header *hd, int data_type, int32_t num_records, void *data, int make_ptrs);
int32_t get_feasd_recs(feasd *rec, int32_t start, int32_t nrecs, header *hd, FILE *file);
int32_t get_feasd_orecs(feasd *rec, int32_t start, int32_t framelen, int32_t step, header *hd,
                        FILE *file);
int put_feasd_recs(feasd *rec, int32_t start, int32_t nrecs, header *hd, FILE *file);

// Sample types of FT_SD and FEA_SD headers.
int get_sd_type(header *hd);
void set_sd_type(header *hd, int type);
int get_sd_recsize(header *hd);

// Single-channel readers (the rest of the buffer zeroed), writers (a write
// error ends the process) and frame readers (first = 1: a whole new frame).
int32_t get_sd_recf(float *fbuf, int32_t nsmpls, header *hd, FILE *stream);
int32_t get_sd_recs(int16_t *sbuf, int32_t nsmpls, header *hd, FILE *stream);
int32_t get_sd_recd(double *dbuf, int32_t nsmpls, header *hd, FILE *stream);
void put_sd_recf(float *fbuf, int32_t nsmpls, header *hd, FILE *stream);
void put_sd_recs(int16_t *sbuf, int32_t nsmpls, header *hd, FILE *stream);
void put_sd_recd(double *dbuf, int32_t nsmpls, header *hd, FILE *stream);
int32_t get_sd_orecf(float *fbuf, int32_t framelen, int32_t nmove, int first, header *hd, FILE *file);
int32_t get_sd_orecs(int16_t *sbuf, int32_t framelen, int32_t nmove, int first, header *hd, FILE *file);
int32_t get_sd_orecd(double *dbuf, int32_t framelen, int32_t nmove, int first, header *hd, FILE *file);

// Options of read_any_file, process-wide; nothing in the library sets them.
extern int clip;     // clip samples to -32767 .. 32767
extern int gflag;    // multiply by gain
extern float gain;
extern int bflag;    // shift by left or right bits
extern int left;
extern int right;
extern int qflag;    // not read here

// Reads count frames of size bytes of 16-bit samples into buf (which holds
// size * count bytes): headerless from file, or from descriptor fd when
// file is null; FEA_SD records from file when hd is given. The frames read,
// 0 after a message on bad arguments, -1 when the header cannot be read so.
int read_any_file(int16_t *buf, int size, int count, FILE *file, header *hd, int fd);

// A new FEA_SD header for the samples of FT_SD header sd, which becomes its
// first source header and is released with it.
header *sdtofea(header *sd);
