// The operations of the SPHERE library that the record functions and the
// signal library call on an open SPHERE handle. They only pass the handle on
// and never touch its fields.
#pragma once

#include <cstdint>

struct sphere_t;
typedef struct sphere_t SP_FILE;

// Reads the next n sample frames into buffer; the number read, 0 at the end
// of the data or on failure.
int sp_mc_read_data(void *buffer, int n, SP_FILE *sp);

// Moves the read position in frames (origin 0 start, 1 current, 2 end);
// 0 on success, 1 on failure.
int sp_seek(SP_FILE *sp, int32_t offset, int origin);

// Back to the first sample; 0, or 101 to 104 on failure.
int sp_rewind(SP_FILE *sp);

// Completes and closes the file and releases the handle; 0 when done.
int sp_close(SP_FILE *sp);
