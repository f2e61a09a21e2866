// Small helpers shared by the FEA, record and bridge tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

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

// Temporary streams over bytes, and the bytes a stream holds.
using Bytes = std::vector<unsigned char>;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

inline File file_with(const Bytes &b)
{
    FILE *f = std::tmpfile();
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return File(f);
}

inline Bytes contents(FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    Bytes out;
    for (int c; (c = std::fgetc(f)) != EOF;)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}
