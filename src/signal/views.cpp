// Display views of Signals: construction with the display program's
// defaults, release, and the list operations on views and display objects.
#include "signal/views.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "base/checked.h"

namespace {

// Screen units per second and pixels across a new view, as the display
// program expects them.
constexpr double kTimeUnits = 32.582;
constexpr int kExtent = 1000;

// Masks bits 12-19 as a whole, so 0x6004 passes while 0x16004, which has a further class bit set,
// does not.
bool is_spectrogram(const Signal *s) { return (s->type & 0xff000) == 0x6000; }

// Prefers the Signal's own method and falls back to the vector default, so a Signal without a
// method table can still be viewed.
double buffer_start(Signal *s)
{
    return s->methods && s->methods->buf_start ? s->methods->buf_start(s) : vec_buf_start(s);
}

double buffer_end(Signal *s)
{
    return s->methods && s->methods->buf_end ? s->methods->buf_end(s) : vec_buf_end(s);
}

// Zeroed storage for n values. A negative n is refused here because the cast to size_t would turn
// it into a huge count. The zeroing matters: entries of rets that are never filled must read as
// null when free_view walks them.
template <typename T>
T *cells(int n)
{
    if (n < 0)
        return nullptr;
    return static_cast<T *>(zq::checked_calloc(static_cast<size_t>(n), sizeof(T)));
}

template <typename T>
void fill(T *a, int n, T value)
{
    for (int i = 0; i < n; ++i)
        a[i] = value;
}

// The first view of another Signal (or this one) of the same display object.
const View *sibling(const Signal *s, const View *self)
{
    if (!s->owner)
        return nullptr;
    // Walks the Signals of the display object and the views of each, skipping self so that a view
    // never copies its shared settings from itself.
    for (const Signal *t = s->owner->signals; t; t = t->next)
        for (const View *w = t->views; w; w = w->next)
            if (w != self)
                return w;
    return nullptr;
}

// Releases every array the View may hold and the View; used both by
// free_view and when new_view fails half-way.
void release_arrays(View *v)
{
    // Arrays that were never allocated are null, since the View comes from calloc, and free
    // ignores null. rets is left out on purpose: its records have to be freed before the array
    // that points to them.
    std::free(v->time_scale);
    std::free(v->doubles_a);
    std::free(v->doubles_b);
    std::free(v->offset);
    std::free(v->ints_a);
    std::free(v->doubles_d);
    std::free(v->doubles_c);
    std::free(v->ints_b);
    std::free(v->index);
    std::free(v->ints_g);
    std::free(v->ints_h);
    // new_view makes these too and nothing else releases them.
    std::free(v->maxima);
    std::free(v->minima);
    std::free(v->ints_c);
    std::free(v->ints_d);
    std::free(v->ints_e);
    std::free(v->ints_f);
}

// The release functions answer with the released address, which only tells
// null from not null; it is kept as a number so the dead pointer is never used.
template <typename T>
T *released(uintptr_t address)
{
    return reinterpret_cast<T *>(address);
}

} // namespace

// Returns a View the caller owns and releases with free_view. It is not linked into s->views here,
// and it keeps a plain pointer to s without owning it.
View *new_view(Signal *s, int word)
{
    if (!s)
        return nullptr;
    View *v = static_cast<View *>(std::calloc(1, sizeof(View)));
    if (!v) {
        std::printf("Can't allocate a View in new_view()\n");
        return nullptr;
    }
    const int d = s->dim;
    // A spectrogram is drawn as one trace whatever its dim. With dim 129, the per-trace arrays get
    // 1 entry while rets gets 129.
    const int c = is_spectrogram(s) ? 1 : d;
    // The chain stops at the first failed allocation, leaving the later pointers null for the
    // cleanup below.
    bool ok = (v->time_scale = cells<double>(1)) && (v->offset = cells<int>(1)) &&
              (v->doubles_a = cells<double>(c)) && (v->ints_a = cells<int>(c)) &&
              (v->doubles_b = cells<double>(c)) && (v->doubles_c = cells<double>(c)) &&
              (v->doubles_d = cells<double>(c)) && (v->ints_b = cells<int>(c)) &&
              (v->ints_c = cells<int>(c)) && (v->ints_d = cells<int>(c)) &&
              (v->ints_e = cells<int>(c)) && (v->ints_f = cells<int>(c)) &&
              (v->index = cells<int>(c)) && (v->maxima = cells<double>(c)) &&
              (v->minima = cells<double>(c)) && (v->ints_g = cells<int>(c)) &&
              (v->ints_h = cells<int>(c)) && (v->rets = cells<RetRecord *>(d));
    if (!ok) {
        release_arrays(v);
        // No records exist yet, so freeing the array alone is enough.
        std::free(v->rets);
        std::free(v);
        std::printf("Can't allocate data arrays in new_view()\n");
        return nullptr;
    }
    v->word = word;
    v->sig = s;
    v->next = nullptr;
    v->start = buffer_start(s);
    // Without a band of its own the view spans zero to half the frame rate: a freq of 8000 gives 0
    // to 4000.
    if (s->band > 0) {
        v->low_freq = s->low_freq;
        v->high_freq = s->low_freq + s->band;
    } else {
        v->low_freq = 0;
        v->high_freq = s->freq / 2;
    }
    *v->offset = 0;
    // Both offset and extent must be set before the scale, which divides by their difference. A 2
    // second buffer gives 2 * 32.582 / 1000 = 0.065164.
    v->extent = kExtent;
    *v->time_scale = (buffer_end(s) - buffer_start(s)) * kTimeUnits / (v->extent - *v->offset);
    v->shared_start = v->start;
    v->shared_low_freq = v->low_freq;
    v->shared_range[0] = v->start;
    // Undoes the scale computation, so the shared range ends at the buffer's end: 0.065164 * 1000
    // / 32.582 is 2 seconds after start.
    v->shared_range[1] = v->start + *v->time_scale * (v->extent - *v->offset) / kTimeUnits;
    fill(v->ints_a, c, 0);
    fill(v->doubles_a, c, 1.0);
    fill(v->doubles_c, c, 1.0);
    fill(v->doubles_d, c, 0.0);
    // Without both arrays the limits stay at the zeros from allocation.
    if (s->max && s->min)
        for (int i = 0; i < c; ++i) {
            v->maxima[i] = s->max[i];
            v->minima[i] = s->min[i];
        }
    v->double_e = 0.0;
    v->double_f = 0.5;
    v->double_g = 2.0;
    v->trace_count = c;
    const int nine[9] = {0, 0, 0, 1, 1, 1, 0, 1, 0};
    for (int i = 0; i < 9; ++i)
        v->ints9[i] = nine[i];
    for (int *a : {v->ints_c, v->ints_d, v->ints_e, v->ints_f, v->ints_g, v->ints_h})
        fill(a, c, 1);
    for (int i = 0; i < c; ++i)
        v->index[i] = i;
    // Kept in the View so that free_view need not look at the Signal's dim.
    v->ret_count = d;
    v->ints4[2] = 20;
    v->ints4[3] = -1;
    v->int_200 = 200;
    // Views of one display object share these values, so an existing view's settings replace the
    // defaults set above.
    if (const View *w = sibling(s, v)) {
        v->shared_start = w->shared_start;
        v->shared_low_freq = w->shared_low_freq;
        for (int i = 0; i < 4; ++i)
            v->shared_range[i] = w->shared_range[i];
        for (int i = 0; i < 3; ++i)
            v->shared_ints[i] = w->shared_ints[i];
    }
    return v;
}

// Does not unlink the View: take it out of its list with unlink_view first, or the list keeps a
// dangling pointer. The attachment is released only when its flag is 1, and its handle goes to the
// release function before the attachment itself is freed.
View *free_view(View *v)
{
    if (!v)
        return nullptr;
    release_arrays(v);
    std::free(v->words[3]);
    if (v->attachment_flag == 1) {
        if (v->release && v->attached && v->attached->handle)
            v->release(v->attached->handle);
        std::free(v->attached);
    }
    if (v->rets) {
        // Every record, not only the first trace's: a spectrogram view has
        // one trace but a record per frequency.
        for (int i = 0; i < v->ret_count; ++i)
            free_ret(v->rets[i]);
        std::free(v->rets);
    }
    // The address is taken before the free, while the pointer is still valid to read.
    const uintptr_t address = reinterpret_cast<uintptr_t>(v);
    std::free(v);
    return released<View>(address);
}

RetRecord *free_ret(RetRecord *r)
{
    if (!r)
        return nullptr;
    for (void *a : r->arrays)
        std::free(a);
    const uintptr_t address = reinterpret_cast<uintptr_t>(r);
    std::free(r);
    return released<RetRecord>(address);
}

SpectrogramParams *free_spectrogram(SpectrogramParams *p)
{
    if (!p)
        return nullptr;
    std::free(p->window);
    std::free(p->weights);
    std::free(p->levels);
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    std::free(p);
    return released<SpectrogramParams>(address);
}

// Only detaches v, without freeing it, and leaves its next pointer as it was. Returns 1 when v was
// found and 0 otherwise.
int unlink_view(View *v, View **head)
{
    if (!v || !head || !*head)
        return 0;
    if (*head == v) {
        *head = v->next;
        return 1;
    }
    for (View *w = *head; w->next; w = w->next)
        if (w->next == v) {
            w->next = v->next;
            return 1;
        }
    std::printf("Request to unlink_view(%p) failed; not in list !\n", static_cast<void *>(v));
    return 0;
}

int unlink_signal(Signal *s)
{
    if (!s || !s->owner)
        return 0;
    // Pointing at the link rather than the Signal lets the first element be removed in the same
    // way as a later one.
    Signal **link = &s->owner->signals;
    while (*link && *link != s)
        link = &(*link)->next;
    if (!*link)
        return 0;
    *link = s->next;
    // Clearing both fields leaves the Signal free to join another list, and makes a second call
    // return 0.
    s->next = nullptr;
    s->owner = nullptr;
    return 1;
}
