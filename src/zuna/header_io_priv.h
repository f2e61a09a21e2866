// Internals shared by the header reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zuna/header.h"

// Number of gains and wts values of a filter type part.
inline int filt_weight_count(const filt_header &f)
{
    return f.func_spec == 1 ? f.nbands : f.func_spec == 2 ? f.npoints : 0;
}

// Makes a fresh state current for one call and puts the previous one back,
// so that a nested call does not clobber its caller's state.
template <typename State>
class StateScope {
public:
    explicit StateScope(State *&current) : slot_(current), prev_(current) { slot_ = &state; }
    ~StateScope() { slot_ = prev_; }
    StateScope(const StateScope &) = delete;
    StateScope &operator=(const StateScope &) = delete;
    State state;

private:
    State *&slot_;
    State *prev_;
};

// Items holding the id of an open SPHERE or Kaveril file: never written.
inline bool is_open_file_item(const char *name)
{
    return std::strcmp(name, "sphere_hd_ptr") == 0 || std::strcmp(name, "kaveril_hd_ptr") == 0;
}

// Record size and sample type, from the record modules.
int size_rec2(header *hd);
int get_sd_type(header *hd);
