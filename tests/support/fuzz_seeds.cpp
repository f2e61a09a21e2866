/*
 * Writes each seed as a file in a subdirectory named after its target, and quietly does nothing
 * when no directory is configured.
 */
#include "support/fuzz_seeds.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

void write_fuzz_seed(const std::string &target, const std::string &name,
                     const void *data, size_t size)
{
    const char *dir = std::getenv("ZQ_FUZZ_SEEDS");
    if (!dir || !*dir)
        return;
    std::filesystem::path p = std::filesystem::path(dir) / target;
    std::error_code ec;
    // With ec, filesystem errors do not throw; a missing directory then makes fopen fail.
    std::filesystem::create_directories(p, ec);
    p /= name;
    if (FILE *f = std::fopen(p.c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}
