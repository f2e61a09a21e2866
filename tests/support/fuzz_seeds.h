// Tests write small valid inputs here; the fuzz run uses them as its seeds.
#pragma once

#include <cstddef>
#include <string>

// Writes data as seed `name` of fuzz target `target` when ZQ_FUZZ_SEEDS is set.
void write_fuzz_seed(const std::string &target, const std::string &name,
                     const void *data, size_t size);
