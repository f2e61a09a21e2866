// Helpers shared by the modules of the signal library; not part of its
// public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct NameNode;
struct Signal;
struct header;

namespace sig::detail {

// Releases every node of a word list with its text.
void free_name_list(NameNode *list);

// Unbinds every keyword-table entry that points into the Signal, so that no
// binding outlives the fields it names.
void release_access(Signal *s);

// Printable form of a Signal name inside a header line.
std::string name_or_null(const char *name);

} // namespace sig::detail

namespace sig::detail {

// More elements per frame than this is no signal but a broken header.
inline constexpr int kMaxSignalDim = 1 << 20;

// Reads until n bytes, the end of the data or an error (which counts as
// the end); the bytes read.
size_t read_full(int fd, void *buf, size_t n);

// printf to standard output when debug_level is at least 1.
void trace1(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Appends a node holding a copy of text at *tail and advances tail; false
// when memory runs out.
bool append_name(NameNode **&tail, const char *text);

} // namespace sig::detail

namespace sig::detail {

// One window request: first frame, frame count, and the buffer size the
// Signal had before.
struct Window {
    int32_t i0;
    int32_t n;
    int32_t old;
};

// Window rules 1 and 2: start index and count (never negative); stores the
// count as the buffer size.
Window plan_window(Signal *s, double start, double page);

// Window rule 3: lowers the count to max frames; who names the reader in
// the message (none when who is null).
void limit_window(Signal *s, Window &w, int64_t max, const char *who);

// Window rule 4: the buffers already hold this window.
bool cached(const Signal *s, const Window &w);

// A window of no frames: nothing to read, the Signal holds an empty window.
int empty_window(Signal *s, const Window &w, bool times = false);

// Releases every element buffer, the pointer array and, when asked, the
// record times: the Signal holds no window.
void clear_window(Signal *s, bool times = false);

// Window rule 6: a pointer array, and element buffers of n values of
// width(e) bytes, made anew when the size changed (or forced). Messages on
// standard error: no_array for the pointer array, no_data for a buffer.
template <typename Width>
bool make_buffers(Signal *s, const Window &w, Width width, const char *no_array, const char *no_data,
                  bool force = false);

// Shrinks each element buffer to n values (keeping it when that fails).
template <typename Width>
void shrink_buffers(Signal *s, int32_t n, Width width);

// "File %s too small to reach requested segment at time %g\n".
void too_small(Signal *s, double start);

// The ZUNA header of a ZUNA-family Signal, or null.
header *zuna_header(const Signal *s);

} // namespace sig::detail

#include "signal/internal_buffers.h"
