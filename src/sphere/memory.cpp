// Allocation wrappers: one place to trace allocations and to switch
// releases off while hunting a stale pointer.
#include "sphere/sphere.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

int mtrf_dealloc = 1;
int mtrf_verbose = 0;

void *mtrf_malloc(int64_t size)
{
    if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX)
        return nullptr;
    if (size == 0)
        size = 1;
    void *p = std::malloc(static_cast<size_t>(size));
    if (mtrf_verbose) {
        std::fprintf(stderr, "Malloc %p %" PRId64 "\n", p, size);
        std::fflush(stderr);
    }
    return p;
}

void *mtrf_realloc(void *block, int64_t size)
{
    // A zero size would make realloc free the block behind the caller's
    // back; keep a one-byte block instead.
    if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX)
        return nullptr;
    if (size == 0)
        size = 1;
    // The old address is only printed; it is written down before the call
    // because the block may be gone afterwards.
    char old[32];
    std::snprintf(old, sizeof old, "%p", block);
    void *p = std::realloc(block, static_cast<size_t>(size));
    if (p && mtrf_verbose) {
        char now[32];
        std::snprintf(now, sizeof now, "%p", p);
        if (std::strcmp(old, now) != 0) {
            std::fprintf(stderr, "REALLOC\nFree %s\nMalloc %s %" PRId64 "\n", old, now, size);
            std::fflush(stderr);
        }
    }
    return p;
}

int mtrf_free(void *block)
{
    if (mtrf_dealloc)
        std::free(block);
    if (mtrf_verbose) {
        std::fprintf(stderr, "Free %p\n", block);
        std::fflush(stderr);
    }
    return 1;
}

char *mtrf_strdup(const char *text)
{
    if (!text)
        return nullptr;
    size_t len = std::strlen(text);
    int64_t n = len == 0 ? 2 : static_cast<int64_t>(len) + 1;
    char *p = static_cast<char *>(mtrf_malloc(n));
    if (!p)
        return nullptr;
    std::memcpy(p, text, len + 1);
    if (!mtrf_dealloc) {
        std::fprintf(stderr, "Malloc %p %" PRId64 "\n", static_cast<void *>(p), n);
        std::fflush(stderr);
    }
    return p;
}

int mtrf_set_dealloc(int flag) { return mtrf_dealloc = flag; }
int mtrf_set_verbose(int flag) { return mtrf_verbose = flag; }
int mtrf_get_dealloc() { return mtrf_dealloc; }
int mtrf_get_verbose() { return mtrf_verbose; }
