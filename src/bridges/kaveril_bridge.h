// The Kaveril bridge: a Kaveril file read as a ZUNA FEA file. The header it
// builds keeps the registry id of its bridge record in the LONG item
// "kaveril_hd_ptr"; the record functions reach the file's records through it.
#pragma once

#include <cstdint>
#include <cstdio>

struct header;
struct fea_data;
struct FieldSpec;

// The bridge record of one Kaveril-backed header, reached through the
// header's "kaveril_hd_ptr" and released with that header.
struct kaveril_hd {
    int arch;                   // ArchCode of the file
    int32_t preamble_size;      // as the preamble says
    int32_t header_size;
    int32_t record_size;        // -1 when records vary in size (always for ASCII)
    FieldSpec **field_list;     // the file's field list
    FieldSpec **record_fields;  // a record's fields in the file's order, or null
    int single_field;           // record_fields is one REQUIRED spec
    fea_data *bound_record;     // the record the specs point into, or null
    void *bound_data[10];       // its type-group arrays when it was bound
    // Beyond the binding itself: the spec that made the header's "samples"
    // field, and per entry of record_fields whether its data is the
    // caller's storage (1) or the encodings' own (0).
    FieldSpec *samples;
    uint8_t *borrowed;
};

// Leading bytes kaveril_check_prefix needs (the magic line).
extern int KaverilPrefixSize;

// 1 when bytes begins with "Kaveril" and a newline, else 0 (also for null).
int kaveril_check_prefix(const char *bytes);

// ZUNA type code of a Kaveril field type; UNDEF where there is none.
int NolvuTypeToZuna(int type);

// A new FEA header from a field list's top-level fields; null for a null
// list or a damaged occurrence code.
header *FieldList_to_fea(FieldSpec **list);

// Builds an FEA header for the Kaveril file whose first count bytes are in
// bytes and the rest in fp; on success fp stands at the first record.
header *kaveril_to_fea(const char *bytes, int count, FILE *fp);

// The bridge record named by hd's "kaveril_hd_ptr"; null for a null header,
// a missing or 0 item, or an id that names no bridge record.
kaveril_hd *get_kaveril_hdr(header *hd);

// Releases the bridge record that hd's "kaveril_hd_ptr" names, if any:
// called as the header is freed, after which the id names nothing.
void kaveril_release(header *hd);

// Bytes per record, -1 when records vary in size or k is null.
int32_t kaveril_rec_size(kaveril_hd *k);

// Moves file past n records.
void kaveril_skip_recs(FILE *file, int32_t n, kaveril_hd *k);

// Reads the next record into rec of header hd; 1, or -1 at the end or on failure.
int kaveril_get_rec(fea_data *rec, kaveril_hd *k, header *hd, FILE *file);

// Reads up to n records' "samples" values into buffer; the number of records read.
int kaveril_getsd_recs(void *buffer, int32_t n, kaveril_hd *k, FILE *file);
