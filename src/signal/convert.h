// Sample type conversion of a Signal's buffered window: every conversion goes
// through doubles, and the result is a new in-memory Signal whose text header
// records the conversion.
#pragma once

#include "signal/signal.h"

// The source itself when no conversion is needed, a new Signal the caller
// releases with free_signal, or null after a message. Never release a result
// that is the source.
Signal *convert(Signal *s, int type);

// To doubles from signed 8-bit, signed 16-bit, signed 32-bit and float.
Signal *c_to_d(Signal *source);
Signal *s_to_d(Signal *source);
Signal *i_to_d(Signal *source);
Signal *f_to_d(Signal *source);
// From doubles, rounding halves away from zero and keeping the low bits
// (d_to_c, d_to_s), or to the nearest float.
Signal *d_to_c(Signal *source);
Signal *d_to_s(Signal *source);
Signal *d_to_i(Signal *source);
Signal *d_to_f(Signal *source);

// Gives conv a copy of source's text header with the "version",
// "operation", "start_time", "samples" and "type_code" lines of the
// conversion; 1 when done, 0 when the copy fails.
int convert_header(Signal *source, Signal *conv, const char *from, const char *to);
