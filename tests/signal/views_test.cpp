// Display views: the defaults of a new view, sharing among the views of one
// display object, release of everything a view owns, and the list operations.
// Leaks show up under the asan preset's LeakSanitizer.
#include "signal/views.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The size is 0, so the Signal has no samples; tests that need a window set buff_size themselves.
// The type is set afterwards because new_signal takes no type argument.
Signal *signal_of(int dim, double freq, int type = P_SHORT)
{
    Signal *s = new_signal(nullptr, -1, nullptr, nullptr, 0, freq, dim);
    s->type = type;
    return s;
}

// Zeroed heap storage, so that the release functions under test can free it like the blocks a view
// normally owns.
void *block(size_t n) { return std::calloc(n, 1); }

// Pins the value of nearly each field of a fresh view, since callers start from these defaults.
// The Signal gets a different extreme for each element, so a copy that mixes up elements, or
// maxima with minima, is noticed.
TEST(NewView, FieldsOfAThreeElementSignal)
{
    Signal *s = signal_of(3, 16000.0);
    // With no band the upper frequency must come from the rate: 16000 / 2 = 8000.
    // BandGivesTheFrequencyRange covers the other case.
    s->band = 0;
    s->start_time = 1.0;
    s->start_samp = 8000;   // window starts at 1.5 s
    s->buff_size = 16000;   // and lasts 1 s
    for (int i = 0; i < 3; ++i) {
        s->max[i] = 100.0 * (i + 1);
        s->min[i] = -10.0 * (i + 1);
    }
    View *v = new_view(s, 42);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->word, 42);
    EXPECT_EQ(v->sig, s);
    EXPECT_EQ(v->next, nullptr);
    EXPECT_DOUBLE_EQ(v->start, 1.5);
    EXPECT_DOUBLE_EQ(v->low_freq, 0.0);
    EXPECT_DOUBLE_EQ(v->high_freq, 8000.0);
    EXPECT_DOUBLE_EQ(v->shared_start, 1.5);
    EXPECT_DOUBLE_EQ(v->shared_low_freq, 0.0);
    EXPECT_DOUBLE_EQ(v->shared_range[0], 1.5);
    EXPECT_DOUBLE_EQ(v->shared_range[1], 2.5);  // the buffer end
    // The last two range entries start at 0, although high_freq is already 8000.
    EXPECT_DOUBLE_EQ(v->shared_range[2], 0.0);
    EXPECT_DOUBLE_EQ(v->shared_range[3], 0.0);
    EXPECT_EQ(*v->offset, 0);
    EXPECT_DOUBLE_EQ(*v->time_scale, 32.582 / 1000);
    EXPECT_EQ(v->trace_count, 3);
    EXPECT_EQ(v->ret_count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v->ints_a[i], 0);
        EXPECT_EQ(v->doubles_a[i], 1.0);
        EXPECT_EQ(v->doubles_c[i], 1.0);
        EXPECT_EQ(v->doubles_d[i], 0.0);
        EXPECT_EQ(v->maxima[i], 100.0 * (i + 1));
        EXPECT_EQ(v->minima[i], -10.0 * (i + 1));
        for (int *a : {v->ints_c, v->ints_d, v->ints_e, v->ints_f, v->ints_g, v->ints_h})
            EXPECT_EQ(a[i], 1);
        EXPECT_EQ(v->index[i], i);
        EXPECT_EQ(v->rets[i], nullptr);
    }
    EXPECT_EQ(v->double_e, 0.0);
    EXPECT_EQ(v->double_f, 0.5);
    EXPECT_EQ(v->double_g, 2.0);
    const int nine[9] = {0, 0, 0, 1, 1, 1, 0, 1, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(v->ints9[i], nine[i]) << i;
    const int four[4] = {0, 0, 20, -1};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(v->ints4[i], four[i]) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(v->shared_ints[i], 0);
    EXPECT_EQ(v->int_h, 0);
    EXPECT_EQ(v->extent, 1000);
    EXPECT_EQ(v->int_200, 200);
    for (void *w : v->words)
        EXPECT_EQ(w, nullptr);
    EXPECT_EQ(v->attached, nullptr);
    EXPECT_EQ(v->attachment_flag, 0);
    EXPECT_EQ(v->release, nullptr);
    // Hanging the view on the Signal hands it over: free_signal then releases the view as well, so
    // there is no free_view here.
    s->views = v;
    free_signal(s);
}

// With a band set, the upper limit is low_freq + band = 300 + 3000, and half the rate is not used.
// The view is never linked to the Signal, so it is freed on its own.
TEST(NewView, BandGivesTheFrequencyRange)
{
    Signal *s = signal_of(1, 16000.0);
    s->low_freq = 300.0;
    s->band = 3000.0;
    View *v = new_view(s, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_DOUBLE_EQ(v->low_freq, 300.0);
    EXPECT_DOUBLE_EQ(v->high_freq, 3300.0);
    free_view(v);
    free_signal(s);
}

// For this type trace_count and ret_count differ, 1 against 257. Arrays sized by trace_count, such
// as index, have one entry here, so only index[0] may be read.
TEST(NewView, SpectrogramHasOneTraceAndARecordPerFrequency)
{
    Signal *s = signal_of(257, 100.0, 0x6000 | 7);
    View *v = new_view(s, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->trace_count, 1);
    EXPECT_EQ(v->ret_count, 257);
    EXPECT_EQ(v->index[0], 0);
    // Records beyond the first trace are released too.
    for (int i : {0, 128, 256}) {
        v->rets[i] = static_cast<RetRecord *>(std::calloc(1, sizeof(RetRecord)));
        v->rets[i]->arrays[0] = block(16);
        v->rets[i]->arrays[7] = block(8);
    }
    s->views = v;
    // The parameters hang on the Signal, not on the view; free_signal must release the struct and
    // the arrays inside it.
    s->spectrogram = static_cast<SpectrogramParams *>(std::calloc(1, sizeof(SpectrogramParams)));
    s->spectrogram->window = static_cast<double *>(block(64));
    s->spectrogram->levels = static_cast<int *>(block(64));
    free_signal(s);
}

// A null Signal is refused silently; the capture shows that nothing is printed.
TEST(NewView, NullSignalGivesNull)
{
    CaptureStdout();
    EXPECT_EQ(new_view(nullptr, 1), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// new_view walks from the Signal's owner along the owner's list to the first Signal that has a
// view and copies the shared fields from that view. c has this owner but is not in the list
// itself, which is enough for the copy.
TEST(NewView, CopiesSharedFieldsFromTheFirstViewOfTheOwner)
{
    DisplayObject owner{};
    Signal *a = signal_of(1, 8000.0);
    Signal *b = signal_of(2, 8000.0);
    Signal *c = signal_of(1, 8000.0);
    owner.signals = a;
    a->next = b;   // a has no view; b's first view is the sibling
    for (Signal *s : {a, b, c})
        s->owner = &owner;
    // No view is linked anywhere yet, so this one starts from the defaults; the values set next
    // differ from them, so a copy can be told from a default.
    View *first = new_view(b, 0);
    first->shared_start = 7.0;
    first->shared_low_freq = 55.0;
    for (int i = 0; i < 4; ++i)
        first->shared_range[i] = 10.0 + i;
    for (int i = 0; i < 3; ++i)
        first->shared_ints[i] = 5 + i;
    // A decoy: had new_view taken the last view of b instead of the first, shared_start would come
    // out as -1.
    View *second = new_view(b, 0);
    second->shared_start = -1.0;
    b->views = first;
    first->next = second;

    View *v = new_view(c, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->shared_start, 7.0);
    EXPECT_EQ(v->shared_low_freq, 55.0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(v->shared_range[i], 10.0 + i);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(v->shared_ints[i], 5 + i);
    EXPECT_EQ(v->start, 0.0);   // its own fields stay its own
    c->views = v;
    // free_signal follows next, so b would be freed along with a and then again in the loop below.
    a->next = nullptr;
    for (Signal *s : {a, b, c})
        free_signal(s);
}

// The release function receives nothing but the handle, so the count and the last handle are kept
// in globals. Each case resets them before it makes its view.
int released_handles;
void *last_handle;
void count_release(void *handle)
{
    ++released_handles;
    last_handle = handle;
}

// The release function runs only when the flag is 1 and the handle is not null. The flag also
// decides who owns the attachment struct: with 1 the view frees it, with 0 it remains the test's.
TEST(FreeView, CallsTheReleaseFunctionOfAnAttachment)
{
    Signal *s = signal_of(1, 8000.0);
    int handle = 0;
    struct Case {
        int flag;
        bool with_handle;
        int calls;
    } cases[] = {{1, true, 1}, {1, false, 0}, {0, true, 0}};
    for (const Case &k : cases) {
        released_handles = 0;
        last_handle = nullptr;
        View *v = new_view(s, 0);
        auto *att = static_cast<ViewAttachment *>(std::calloc(1, sizeof(ViewAttachment)));
        att->handle = k.with_handle ? &handle : nullptr;
        v->attached = att;
        v->attachment_flag = k.flag;
        v->release = count_release;
        // Put in each case, so the view's own words must be freed whether or not the attachment
        // is.
        v->words[3] = block(32);
        EXPECT_EQ(free_view(v) != nullptr, true);
        EXPECT_EQ(released_handles, k.calls) << k.flag << k.with_handle;
        if (k.calls) {
            EXPECT_EQ(last_handle, &handle);
        }
        if (k.flag != 1)
            std::free(att);  // not the view's to release
    }
    free_signal(s);
}

// The three release functions accept null and return null. A non-null result reports success only:
// the memory is gone, so the pointer must not be used. Records with just one array filled must be
// accepted too.
TEST(FreeView, NullsGiveNull)
{
    EXPECT_EQ(free_view(nullptr), nullptr);
    EXPECT_EQ(free_ret(nullptr), nullptr);
    EXPECT_EQ(free_spectrogram(nullptr), nullptr);
    auto *r = static_cast<RetRecord *>(std::calloc(1, sizeof(RetRecord)));
    r->arrays[3] = block(4);
    EXPECT_NE(free_ret(r), nullptr);
    auto *p = static_cast<SpectrogramParams *>(std::calloc(1, sizeof(SpectrogramParams)));
    p->weights = static_cast<double *>(block(8));
    EXPECT_NE(free_spectrogram(p), nullptr);
}

// A Signal with the views v[0], v[1], v[2] linked in that order. TearDown frees whatever is still
// on s->views, so a test that unlinks a view must free it itself, and one that leaves it linked
// must not.
struct Chain : testing::Test {
    Signal *s = signal_of(1, 8000.0);
    View *v[3];
    void SetUp() override
    {
        for (View *&w : v)
            w = new_view(s, 0);
        v[0]->next = v[1];
        v[1]->next = v[2];
        s->views = v[0];
    }
    void TearDown() override { free_signal(s); }
};

TEST_F(Chain, UnlinkFirstAndMiddle)
{
    // The list head is passed by address so that unlinking the first view can move it. The
    // unlinked view keeps its own next pointer, so the test depends on free_view releasing a
    // single view without following next; v[2] is still in the list.
    EXPECT_EQ(unlink_view(v[1], &s->views), 1);
    EXPECT_EQ(s->views, v[0]);
    EXPECT_EQ(v[0]->next, v[2]);
    EXPECT_EQ(v[1]->next, v[2]);  // left as it was
    free_view(v[1]);
    EXPECT_EQ(unlink_view(v[0], &s->views), 1);
    EXPECT_EQ(s->views, v[2]);
    free_view(v[0]);
}

// A view that belongs to the same Signal but was never linked: the call must return 0, name the
// pointer in its message and leave the links untouched. The expected text is formatted with the
// same %p, since the printed form of a pointer depends on the platform.
TEST_F(Chain, UnlinkOfAStrangerChangesNothing)
{
    View *stranger = new_view(s, 0);
    CaptureStdout();
    EXPECT_EQ(unlink_view(stranger, &s->views), 0);
    char expected[128];
    std::snprintf(expected, sizeof expected, "Request to unlink_view(%p) failed; not in list !\n",
                  static_cast<void *>(stranger));
    EXPECT_EQ(GetCapturedStdout(), expected);
    EXPECT_EQ(s->views, v[0]);
    EXPECT_EQ(v[0]->next, v[1]);
    EXPECT_EQ(v[1]->next, v[2]);
    EXPECT_EQ(v[2]->next, nullptr);
    free_view(stranger);
    // An empty list and a null view also give 0.
    View *empty = nullptr;
    EXPECT_EQ(unlink_view(v[0], &empty), 0);
    EXPECT_EQ(unlink_view(nullptr, &s->views), 0);
}

// Removes the middle, the first and then the only remaining Signal, so both a predecessor's next
// and the owner's head pointer get updated. A Signal without an owner, or one its owner does not
// list, gives 0 and keeps its fields.
TEST(UnlinkSignal, Cases)
{
    DisplayObject owner{};
    Signal *a = signal_of(1, 8000.0), *b = signal_of(1, 8000.0), *c = signal_of(1, 8000.0);
    owner.signals = a;
    a->next = b;
    b->next = c;
    for (Signal *s : {a, b, c})
        s->owner = &owner;
    Signal *loner = signal_of(1, 8000.0);
    EXPECT_EQ(unlink_signal(loner), 0);
    EXPECT_EQ(unlink_signal(nullptr), 0);
    loner->owner = &owner;  // claims an owner that does not list it
    EXPECT_EQ(unlink_signal(loner), 0);
    EXPECT_EQ(loner->owner, &owner);

    EXPECT_EQ(unlink_signal(b), 1);
    EXPECT_EQ(a->next, c);
    // A removed Signal loses both its next and its owner. The loop at the end relies on this: with
    // next still set, free_signal would release a neighbour that the loop frees again.
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->owner, nullptr);
    EXPECT_EQ(unlink_signal(a), 1);
    EXPECT_EQ(owner.signals, c);
    EXPECT_EQ(unlink_signal(c), 1);  // the only one left
    EXPECT_EQ(owner.signals, nullptr);
    for (Signal *s : {a, b, c, loner})
        free_signal(s);
}

} // namespace
