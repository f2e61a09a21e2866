// Range arguments such as "5-10", "100:" or "5:+3".
#include "zuna/types.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

// A decimal integer read as atol reads one, saturated to 32 bits.
int64_t read_number(const char *s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = (*s++ == '-');
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // The cap also keeps the next multiplication by ten within 64 bits, however many digits
        // follow.
        if (v > INT64_C(1) << 40)
            v = INT64_C(1) << 40;  // far beyond 32 bits; saturated below
    }
    return negative ? -v : v;
}

int32_t clamp32(int64_t v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

} // namespace

// Stores only the ends the text gives and leaves the others as the caller set them: "100:" changes
// only *first, ":20" only *last, and "7" sets both to 7. Null or empty text changes neither.
void lrange_switch(const char *text, int32_t *first, int32_t *last, int dash_ok)
{
    if (!text || !*text)
        return;

    // With dash_ok zero a leading '-' is a sign instead, so "-5:10" gives -5 and 10.
    if ((dash_ok && text[0] == '-') || text[0] == ':') {
        if (text[1])
            *last = clamp32(read_number(text + 1));
        return;
    }

    int32_t start = clamp32(read_number(text));
    *first = start;

    const char *dash = dash_ok ? std::strchr(text, '-') : nullptr;
    const char *colon = std::strchr(text, ':');
    if (dash) {
        if (dash[1])
            *last = clamp32(read_number(dash + 1));
    } else if (colon) {
        if (!colon[1])
            return;
        // A '+' makes the second number a length added to the start: "5:+3" gives 5 and 8. The sum
        // is taken in 64 bits and then clamped, so it cannot overflow.
        if (colon[1] == '+' && colon[2])
            *last = clamp32(int64_t{start} + read_number(colon + 2));
        else
            *last = clamp32(read_number(colon + 1));
    } else {
        *last = start;
    }
}
