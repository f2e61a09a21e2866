// Helpers shared by the modules of the signal library; not part of its
// public interface.
#pragma once

#include <string>

struct NameNode;
struct Signal;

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

// printf to standard output when debug_level is at least 1.
void trace1(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Appends a node holding a copy of text at *tail and advances tail; false
// when memory runs out.
bool append_name(NameNode **&tail, const char *text);

} // namespace sig::detail
