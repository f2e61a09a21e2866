// Conversion of arrays between the numeric type codes, with clipping to the
// destination's range and rounding half away from zero.
#pragma once

#include <cstdint>

#include "zuna/types.h"

// Told about each clipped element: its index and the source value.
using clip_fn_t = void (*)(int32_t index, double_cplx value);

// Converts n elements; a null dest is allocated (caller frees). Returns dest.
void *type_convert(int32_t n, const void *source, int source_type, void *dest,
                   int dest_type, clip_fn_t clip_fn);

// A clip function that prints one warning line on standard error.
void warn_on_clip(int32_t index, double_cplx value);
