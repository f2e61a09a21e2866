// The SPHERE bridge: a SPHERE file read as a ZUNA FEA_SD file, and ZUNA
// sampled data written as a SPHERE file. The header sphere_to_feasd builds
// keeps the open handle's registry id in the LONG item "sphere_hd_ptr".
#pragma once

#include <cstdio>

#include "sphere/sphere.h"

struct header;

// Builds an FEA_SD header for the SPHERE file at the start of fp; null when
// it is not one. On success fp belongs to the handle, which reads 16-bit
// samples in host order; on failure fp stays the caller's.
header *sphere_to_feasd(FILE *fp);

// The handle named by hd's "sphere_hd_ptr"; null for a null header, a missing
// or 0 item, or an id that names no open SPHERE handle.
SP_FILE *get_sphere_hdr(header *hd);

// 1 when the handle reads its samples from a temporary decompressed file.
int sphere_temp(SP_FILE *sp);

// 1 when samples have been read through the handle.
int sphere_been_read(SP_FILE *sp);

// Gives a handle that has been read a new stream to read from: a plain file's
// stream is replaced by stream (the handle owns it from now on and closes the
// one it had), a temporary decoded copy is rewound instead; 0. 1 when the
// samples are in memory (nothing to do); 0 for a null handle or one not read
// yet. A null stream replaces nothing.
int sphere_set_file(SP_FILE *sp, FILE *stream);

// Writes the ZUNA FT_SD or FEA_SD file in `in` as a SPHERE file to out, its
// 16-bit samples in byte_format ("01" little-endian, "10" big-endian), and
// returns the SPHERE header built (the caller releases it with
// sp_close_header); with out null only the header is built. Null after a
// message on bad arguments, unusable input or a write failure.
SP_HEADER *sd_to_sphere(FILE *in, FILE *out, const char *byte_format);

// Adds every generic item of hd that a NIST_1A header can carry to sph as a
// field of the same name holding the item's first value (the text of a CHAR
// item); names sph already holds, handles and the fields that describe the
// samples are skipped.
void copy_gens(SP_HEADER *sph, header *hd);
