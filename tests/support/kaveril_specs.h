// Field specs with names, occurrences, dimensions and values, for building
// Kaveril field lists in tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kaveril/kaveril.h"

// A spec with a name, occurrence and dimensions, for building lists in tests.
inline FieldSpec *make_spec(const char *name, int type, int occurrence,
                            std::initializer_list<int32_t> dims = {})
{
    FieldSpec *s = NewFieldSpec(type, int(dims.size()));
    s->name = StrDup(name);
    s->occurrence = short(occurrence);
    int i = 0;
    for (int32_t d : dims)
        s->dim[i++] = d;
    return s;
}

template <typename T>
inline void set_data(FieldSpec *s, std::initializer_list<T> values)
{
    std::free(s->data);
    s->data = std::malloc(values.size() * sizeof(T));
    std::memcpy(s->data, values.begin(), values.size() * sizeof(T));
}

// set_data, giving the spec back for building lists in one expression.
template <typename T>
inline FieldSpec *with_data(FieldSpec *s, std::initializer_list<T> values)
{
    set_data<T>(s, values);
    return s;
}

