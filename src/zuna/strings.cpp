// String duplication and the name uniquifier.
#include "zuna/types.h"

#include "base/qrv_assert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Copies C strings onto the malloc heap and picks a name that avoids those in a null-terminated
// list. uniq_name hands back its own argument when the name is free or the list is null. On a
// clash it drops the digit tail and appends one more than the highest number found behind the same
// stem: with foo7 and foo12 listed, foo7 becomes foo13. That result goes through savestring, so
// then the caller owns a new block.
char *savestring(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

namespace {

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// A digit tail read as a decimal number, saturating rather than overflowing.
uint64_t digit_value(const char *s)
{
    uint64_t v = 0;
    for (; *s; ++s) {
        // The cap sits one below the maximum so that highest + 1 in uniq_name cannot wrap to 0.
        if (v > (UINT64_MAX - 9) / 10)
            return UINT64_MAX - 1;
        v = v * 10 + static_cast<unsigned>(*s - '0');
    }
    return v;
}

} // namespace

char *uniq_name(const char *name, const char *const *list)
{
    bool taken = false;
    for (const char *const *p = list; p && *p; ++p)
        if (std::strcmp(*p, name) == 0) {
            taken = true;
            break;
        }
    if (!taken)
        return const_cast<char *>(name);

    size_t stem_len = std::strlen(name);
    while (stem_len > 0 && name[stem_len - 1] >= '0' && name[stem_len - 1] <= '9')
        --stem_len;

    uint64_t highest = 0;
    for (const char *const *p = list; *p; ++p)
        if (std::strncmp(*p, name, stem_len) == 0 && all_digits(*p + stem_len)) {
            uint64_t v = digit_value(*p + stem_len);
            if (v > highest)
                highest = v;
        }

    std::string result(name, stem_len);
    result += std::to_string(highest + 1);
    char *copy = savestring(result.c_str());
    qrv_assert(copy != nullptr, "uniq_name: can't allocate memory");
    return copy;
}
