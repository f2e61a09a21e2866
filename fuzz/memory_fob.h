// A memory FOB owned for one fuzz run, optionally holding bytes.
#pragma once

#include "sphere/sphere.h"

#include <cstddef>

struct MemoryFob {
    explicit MemoryFob(const void *data = nullptr, size_t size = 0) : f(fob_create(nullptr))
    {
        if (size > 0) {
            fob_fwrite(data, 1, static_cast<int>(size), f);
            fob_rewind(f);
        }
    }
    ~MemoryFob() { fob_destroy(f); }
    MemoryFob(const MemoryFob &) = delete;
    MemoryFob &operator=(const MemoryFob &) = delete;
    FOB *f;
};
