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
