// Internals shared by the header reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zuna/header.h"

// Number of gains and wts values of a filter type part.
inline int filt_weight_count(const filt_header &f)
{
    return f.func_spec == 1 ? f.nbands : f.func_spec == 2 ? f.npoints : 0;
}

// Items holding the id of an open SPHERE or Kaveril file: never written.
inline bool is_open_file_item(const char *name)
{
    return std::strcmp(name, "sphere_hd_ptr") == 0 || std::strcmp(name, "kaveril_hd_ptr") == 0;
}

// The foreign header bytes kept in the handle registry: registering takes
// ownership of malloc'd bytes and gives a non-zero id; looking up an unknown
// id gives null.
int32_t foreign_register(unsigned char *bytes, size_t n);
const unsigned char *foreign_bytes(int32_t id, size_t *n);

// Stand-ins (header_io_standins.cpp) for functions of modules that are not
// here yet; each keeps its final signature and the no-bridge behaviour.
int size_rec2(header *hd);
int get_sd_type(header *hd);
struct SP_FILE;
extern int KaverilPrefixSize;
int kaveril_check_prefix(const char *bytes);
header *kaveril_to_fea(const char *bytes, int count, FILE *fp);
header *sphere_to_feasd(FILE *fp);
SP_FILE *get_sphere_hdr(header *hd);
