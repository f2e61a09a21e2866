// Internals shared by the modules of the Kaveril library.
#pragma once

#include "kaveril/kaveril.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kaveril::detail {

// Deepest nesting of subfield lists and of ARRAY items that a reader accepts;
// deeper input is refused so that hostile files cannot exhaust the stack.
inline constexpr int kMaxDepth = 200;

// Sends text through the message channel when the level allows it.
void report(int level, const char *text);
inline void report(int level, const std::string &text) { report(level, text.c_str()); }

// Element count of rank dimensions read from a file: -1 when a dimension is
// negative or the product does not fit a 32-bit count.
int64_t checked_count(int rank, const int32_t *dims);

// Releases what the Array records own (dimensions, items, nested arrays),
// not the records themselves.
void free_array_contents(Array *items, int64_t n);

// Releases a spec's data buffer together with what ARRAY elements own.
void free_field_data(FieldSpec *spec);

// OBX element I/O with an explicit nesting depth for ARRAY items.
int64_t obx_read(void *data, int type, int64_t count, FILE *file, int variant, int depth);
int64_t obx_write(const void *data, int type, int64_t count, FILE *file, int variant);

// One ARRAY item of the OBX encoding (defined with the encoding).
bool read_obx_array(Array *item, FILE *file, int variant, int depth);
bool write_obx_array(const Array *item, FILE *file, int variant);

} // namespace kaveril::detail
