// Template parts of the window helpers of internal.h.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/checked.h"
#include "signal/signal.h"

namespace sig::detail {

// Gives each of a Signal's dim elements its own buffer for a planned window and later trims it.
// make_buffers keeps a buffer only when the old size equals w.n and force is off, and
// shrink_buffers cuts each one to the n values wanted.
template <typename Width>
bool make_buffers(Signal *s, const Window &w, Width width, const char *no_array, const char *no_data,
                  bool force)
{
    int32_t old = w.old;
    if (!s->data) {
        s->data = static_cast<void **>(zq::checked_calloc(static_cast<size_t>(s->dim), sizeof(void *)));
        if (!s->data) {
            std::fputs(no_array, stderr);
            return false;
        }
        // No window count is negative, so -1 never equals w.n and the loop allocates for each
        // element.
        old = -1;
    }
    for (int e = 0; e < s->dim; ++e) {
        if (old == w.n && !force && s->data[e])
            continue;
        std::free(s->data[e]);
        s->data[e] = zq::checked_calloc(static_cast<size_t>(w.n), static_cast<size_t>(width(e)));
        if (!s->data[e]) {
            std::fputs(no_data, stderr);
            return false;
        }
    }
    return true;
}

template <typename Width>
void shrink_buffers(Signal *s, int32_t n, Width width)
{
    if (n < 1 || !s->data)
        return;
    for (int e = 0; e < s->dim; ++e)
        if (void *p = std::realloc(s->data[e], static_cast<size_t>(n) * static_cast<size_t>(width(e))))
            s->data[e] = p;
}

} // namespace sig::detail
