// The Kaveril bridge: a Kaveril file read as a ZUNA FEA file. The header it
// builds keeps the registry id of its bridge record in the LONG item
// "kaveril_hd_ptr"; the record functions reach the file's records through it.
#pragma once

#include <cstdint>
#include <cstdio>

struct header;
struct fea_data;
struct kaveril_hd;   // the bridge record; callers only pass it on

// Leading bytes kaveril_check_prefix needs (the magic line).
extern int KaverilPrefixSize;

// 1 when bytes begins with "Kaveril" and a newline, else 0 (also for null).
int kaveril_check_prefix(const char *bytes);

// Builds an FEA header for the Kaveril file whose first count bytes are in
// bytes and the rest in fp; on success fp stands at the first record.
header *kaveril_to_fea(const char *bytes, int count, FILE *fp);

// The bridge record named by hd's "kaveril_hd_ptr"; null for a null header,
// a missing or 0 item, or an id that names no bridge record.
kaveril_hd *get_kaveril_hdr(header *hd);

// Bytes per record, -1 when records vary in size or k is null.
int32_t kaveril_rec_size(kaveril_hd *k);

// Moves file past n records.
void kaveril_skip_recs(FILE *file, int32_t n, kaveril_hd *k);

// Reads the next record into rec of header hd; 1, or -1 at the end or on failure.
int kaveril_get_rec(fea_data *rec, kaveril_hd *k, header *hd, FILE *file);

// Reads up to n records' "samples" values into buffer; the number of records read.
int kaveril_getsd_recs(void *buffer, int32_t n, kaveril_hd *k, FILE *file);
