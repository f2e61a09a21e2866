// Memory FOBs for the codec tests: bytes in, bytes out.
#pragma once

#include "sphere/sphere.h"

#include <memory>
#include <string>

struct FobDeleter {
    void operator()(FOB *f) const { fob_destroy(f); }
};
using FobPtr = std::unique_ptr<FOB, FobDeleter>;

// A memory FOB holding bytes, positioned at its start.
inline FobPtr fob_holding(const std::string &bytes)
{
    FobPtr f(fob_create(nullptr));
    if (!bytes.empty())
        fob_fwrite(bytes.data(), 1, static_cast<int>(bytes.size()), f.get());
    fob_rewind(f.get());
    return f;
}

inline FobPtr empty_fob() { return FobPtr(fob_create(nullptr)); }

// Everything written to a memory FOB so far.
inline std::string fob_bytes(const FOB *f)
{
    return f->buf ? std::string(f->buf, static_cast<size_t>(f->length)) : std::string();
}

inline std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

// The status of the codec exit that f throws; 0 when it returns.
template <typename F>
int exit_status(F f)
{
    try {
        f();
    } catch (const sphere::codec_exit &e) {
        return e.status;
    }
    return 0;
}
