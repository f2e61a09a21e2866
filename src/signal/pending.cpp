// Stand-ins, see pending.h. The Signal functions at the end belong to the
// file-kind, reader, writer, tagged-record and view modules; each gives the
// answer of a library that lacks that module. Replace, don't extend.
#include "signal/pending.h"

#include "signal/signal.h"
#include "zuna/genhd.h"
#include "zuna/header.h"

namespace sig::pending {

void rewind_sphere(header *) {}

bool has_kaveril_header(header *) { return false; }

} // namespace sig::pending
