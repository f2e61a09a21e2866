// Shared between the header object and the NIST_1A reader and writer.
#pragma once

#include "sphere/sphere.h"

#include <cstddef>
#include <cstdint>

namespace sphere {

inline constexpr int max_header_fields = 8000;

// Fields of the last parse, in file order, until sp_open_header takes them.
extern SP_FIELD *farray[max_header_fields];
extern int farray_fields;

// atol over n bytes, without undefined behaviour: false when the number
// does not fit 32 bits (out then holds the nearest limit).
bool text_to_int32(const char *text, size_t n, int32_t *out);

// True when name is what the reader accepts as a field name.
bool valid_field_name(const char *name);

// sp_open_header that also reports the size the header's label gives,
// which is where the samples start whatever layout the writer used.
SP_HEADER *open_header_sized(FILE *stream, int parse, const char **error_text, int *header_size);

} // namespace sphere
