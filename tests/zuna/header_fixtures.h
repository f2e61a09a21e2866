// Small helpers shared by the FEA, record and bridge tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/types.h"

struct HeaderDeleter {
    void operator()(header *h) const { free_header(h); }
};
using Header = std::unique_ptr<header, HeaderDeleter>;

// A null-terminated text list in heap storage, of the kind headers take over.
inline char **owned_list(std::initializer_list<const char *> words)
{
    auto **l = static_cast<char **>(std::calloc(words.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *w : words)
        l[i++] = savestring(w);
    return l;
}

// Sets the LONG item name of hd to one value.
inline void set_long_item(header *hd, const char *name, int32_t value)
{
    auto *v = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    *v = value;
    add_genhd_l(name, v, 1, hd);
}
