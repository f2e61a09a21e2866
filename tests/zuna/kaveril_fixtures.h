// Kaveril files made with the Kaveril library for the bridge tests: a field
// list built spec by spec, written with its records into a temporary stream.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "kaveril/kaveril.h"
#include "support/kaveril_specs.h"

inline FieldList kav_list(std::initializer_list<FieldSpec *> specs)
{
    FieldList list = nullptr;
    for (FieldSpec *s : specs)
        AddField(&list, s);
    return list;
}

// The whole file: header, then what `records` writes with the record array.
inline std::string kaveril_bytes(FieldList list, int arch,
                                 const std::function<void(FILE *, FieldList)> &records = {})
{
    FILE *f = std::tmpfile();
    WriteHeader(list, arch, f, nullptr);
    int ordering = 0;
    GetFieldOrdering(list, &ordering);
    FieldList fields = ordering ? FieldOrder(list) : TypeOrder(list);
    if (records)
        records(f, fields);
    std::free(fields);
    std::fflush(f);
    std::string s(size_t(std::ftell(f)), '\0');
    std::rewind(f);
    if (!s.empty() && std::fread(s.data(), 1, s.size(), f) != s.size())
        s.clear();
    std::fclose(f);
    FreeFieldList(list);
    return s;
}

inline FILE *stream_of_text(const std::string &s)
{
    FILE *f = std::tmpfile();
    if (!s.empty())
        std::fwrite(s.data(), 1, s.size(), f);
    std::rewind(f);
    return f;
}

// Points the spec of a record array named `name` at `place`.
inline void point(FieldList fields, const char *name, void *place)
{
    for (FieldSpec **p = fields; p && *p; p++)
        if (std::strcmp((*p)->fullname, name) == 0)
            (*p)->data = place;
}

// Leaves the record array's specs without the test's storage.
inline void unpoint(FieldList fields)
{
    for (FieldSpec **p = fields; p && *p; p++)
        (*p)->data = nullptr;
}
