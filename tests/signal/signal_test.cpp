// The Signal object: defaults of new_signal, release of chains, closing and
// renaming, type queries, extremes, element lookup and the time methods.
#include "signal/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signal/sig_header.h"
#include "support/tempdir.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Zero arguments leave new_signal to choose: plain() has dim 1 and freq 10000, as the first test
// shows. A nonzero size fills both file_size and buff_size but allocates no data, so a test that
// reads samples must attach its own. The caller releases the result with free_signal.
Signal *plain(int size = 0, double freq = 0.0, int dim = 0)
{
    return new_signal(nullptr, -1, nullptr, nullptr, size, freq, dim);
}

// Wraps z and sets the owning flag, so the free_signal call that releases the Signal releases z
// too. A test must not free z itself while the wrapper still points to it.
MirelHeader *zuna_header(header *z)
{
    MirelHeader *h = w_new_header(0);
    h->magic = ZUNA_MAGIC;
    h->zuna_hdr = z;
    h->owns_zuna_hdr = 1;
    return h;
}

// Builds dim separate arrays of n items and a pointer table, all from calloc because free_signal
// releases them. Element e holds first + (e + 1) * i, with i negated where i % 3 is 1. With first
// 10, element 0 is 10, 9, 12, 13, 6, so the extremes lie inside the array and differ between
// elements.
template <typename T>
void **buffers(int dim, int n, T first)
{
    void **data = static_cast<void **>(std::calloc(static_cast<size_t>(dim), sizeof(void *)));
    for (int e = 0; e < dim; ++e) {
        T *b = static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T)));
        for (int i = 0; i < n; ++i)
            b[i] = static_cast<T>(first + (e + 1) * (i % 3 == 1 ? -i : i));
        data[e] = b;
    }
    return data;
}

// Copies the list into calloc storage, so the result can stand in a Signal's data table and be
// released with it.
template <typename T>
void *new_values(std::initializer_list<T> v)
{
    T *b = static_cast<T *>(std::calloc(v.size(), sizeof(T)));
    std::copy(v.begin(), v.end(), b);
    return b;
}

// The band stays 0 here although freq falls back to 10000; half the rate appears only when a rate
// is passed in, as ArgumentsOverrideAndSizeArrays shows.
TEST(NewSignal, DefaultsWhenHeaderTellsNothing)
{
    Signal *s = new_signal("path/x", -1, nullptr, nullptr, 0, 0.0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "path/x");
    EXPECT_EQ(s->file, -1);
    EXPECT_EQ(s->dim, 1);
    EXPECT_EQ(s->type, P_SHORT);
    EXPECT_EQ(s->version, 1);
    EXPECT_DOUBLE_EQ(s->freq, 10000);
    EXPECT_DOUBLE_EQ(s->band, 0);
    ASSERT_NE(s->max, nullptr);
    EXPECT_EQ(s->max[0], 0);
    ASSERT_NE(s->methods, nullptr);
    EXPECT_EQ(s->methods->read_data, read_data);
    EXPECT_EQ(s->methods->free_data, free_data);
    EXPECT_EQ(s->methods->time_to_index, vec_time_to_index);
    free_signal(s);
    // An empty name is stored as null, so later code has only one form of "no name" to test for.
    Signal *unnamed = new_signal("", -1, nullptr, nullptr, 0, 0.0, 0);
    EXPECT_EQ(unnamed->name, nullptr);
    free_signal(unnamed);
}

// The two traces go to different streams, so both are captured. The closing line appears although
// the descriptor is -1: free_signal goes through close_sig_file even when no file is open.
// debug_level is global and must return to 0, or later tests would print traces into their own
// captures.
TEST(NewSignal, TracesAtDebugLevel)
{
    debug_level = 1;
    CaptureStderr();
    CaptureStdout();
    Signal *s = plain();
    free_signal(s);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    debug_level = 0;
    EXPECT_EQ(err, "new_signal: function entered\n");
    EXPECT_EQ(out, "close_sig_file: closing \"NULL\", descriptor -1, header->magic 0x0.\n");
}

TEST(NewSignal, ArgumentsOverrideAndSizeArrays)
{
    Signal *s = plain(100, 8000, 3);
    EXPECT_EQ(s->file_size, 100);
    EXPECT_EQ(s->buff_size, 100);
    EXPECT_DOUBLE_EQ(s->freq, 8000);
    // The band is half the rate given: 8000 / 2 = 4000.
    EXPECT_DOUBLE_EQ(s->band, 4000);
    EXPECT_EQ(s->dim, 3);
    // The sum reads max[2] and min[2], so arrays sized for one element instead of three would be
    // read out of bounds.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s->max[i] + s->min[i], 0);
    free_signal(s);
}

TEST(NewSignal, ReleasesKeywordBindingsWithTheSignal)
{
    // Bindings other tests left to static holders may stay; none may be
    // left pointing into the freed Signal.
    std::vector<void *> before;
    // Remembers where each binding points before the Signal exists, in list order.
    for (Selector *e = head_a0; e; e = e->next)
        before.push_back(e->destination);
    Signal *s = plain();
    setup_access(s);
    free_signal(s);
    size_t i = 0;
    // Entries are matched by position, so this relies on new ones being added at the tail. With
    // two entries before and five after, the first two must keep their old destinations and the
    // last three must be null.
    for (Selector *e = head_a0; e; e = e->next, ++i)
        EXPECT_EQ(e->destination, i < before.size() ? before[i] : nullptr) << e->name;
}

// Builds a chain of three Signals with data, a header and a name list spread over it. One call on
// the first must release the whole chain, and a null argument must be accepted.
TEST(FreeSignal, NullAndChains)
{
    free_signal(nullptr);
    Signal *a = plain(4, 100, 2);
    a->data = buffers<int16_t>(2, 4, 0);
    a->next = plain();
    a->next->next = plain();
    a->next->identifiers = static_cast<NameNode *>(std::calloc(1, sizeof(NameNode)));
    a->next->identifiers->text = strdup("x");
    a->header = w_new_header(8);
    free_signal(a);   // the leak checker sees anything left behind
}

// There is nothing to assert: a header left unreleased, or released twice, shows only under a
// memory checker.
TEST(FreeSignal, OwnedZunaHeaderIsFreed)
{
    Signal *s = plain();
    s->header = zuna_header(new_header(FT_FEA));
    free_signal(s);
}

TEST(CloseSigFile, ClosesDescriptorAndMarksClosed)
{
    TempDir dir;
    int fd = ::open(dir.file("c").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    Signal *s = new_signal("c", fd, nullptr, nullptr, 0, 0.0, 0);
    close_sig_file(s);
    EXPECT_EQ(s->file, -1);
    // fcntl fails with -1 on a closed descriptor, which proves that the descriptor itself was
    // closed and the field not merely overwritten. The check must come before anything opens
    // another file, since the system reuses the lowest free number.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(close_sig_file(nullptr), nullptr);
    free_signal(s);
}

// The results tell the cases apart: the same name succeeds and leaves the descriptor open, an
// empty name is refused with 0, and a new name closes the file. The new name is longer than the
// old one, so it cannot be stored in the old name's space.
TEST(RenameSignal, SameNameKeepsFileOtherNameCloses)
{
    TempDir dir;
    int fd = ::open(dir.file("r").c_str(), O_RDWR | O_CREAT, 0644);
    Signal *s = new_signal("old", fd, nullptr, nullptr, 0, 0.0, 0);
    EXPECT_EQ(rename_signal(s, "old"), 1);
    EXPECT_EQ(s->file, fd);
    EXPECT_EQ(rename_signal(s, ""), 0);
    EXPECT_EQ(rename_signal(s, "a much longer name"), 1);
    EXPECT_STREQ(s->name, "a much longer name");
    // A rename leaves -2, which differs from the -1 that close_sig_file leaves.
    EXPECT_EQ(s->file, -2);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    free_signal(s);
}

// The MirelHeader ends up pointing to a new header that carries the program name, the version and
// a note with the old and new names. The note is looked for inside the comment, so other text
// around it is allowed.
TEST(RenameSignal, ZunaHeaderIsCopiedStampedAndNoted)
{
    Signal *s = new_signal("one", -1, nullptr, nullptr, 0, 0.0, 0);
    header *old = new_header(FT_FEA);
    s->header = zuna_header(old);
    ASSERT_EQ(rename_signal(s, "two"), 1);
    header *copy = s->header->zuna_hdr;
    ASSERT_NE(copy, old);
    EXPECT_STREQ(copy->common.prog, "sndtake");
    EXPECT_STREQ(copy->common.vers, "1.1");
    ASSERT_NE(copy->variable.comment, nullptr);
    EXPECT_NE(std::strstr(copy->variable.comment, "mirel rename_signal one two\n"), nullptr);
    free_header(old);   // rename leaves the old header to its other users
    free_signal(s);
}

// One case: the type of the whole Signal, the types of its two elements, and the answers expected
// from type_of_signal and isa_homogeneous_vector_signal_etc.
struct TypeRow { int type; int types0, types1; int expect_type; int homogeneous; };

// A mixed Signal whose elements agree reports their common type: types 4 and 4 give 4, while 4 and
// 7 stay P_MIXED. When the whole type is not P_MIXED, as in the last two rows, the element types
// play no part in the answer.
TEST(TypeQueries, MixedSignalsOfZunaFea)
{
    TypeRow rows[] = {
        {P_MIXED, 4, 4, 4, 1},
        {P_MIXED, 4, 7, P_MIXED, 0},
        {4, 0, 0, 4, 1},
        {0x14, 0, 0, 0x14, 0},
    };
    for (auto &r : rows) {
        Signal *s = plain(0, 0, 2);
        header *z = new_header(FT_FEA);
        z->common.obx = 1;
        z->hd.fea->field_count = 1;
        s->header = zuna_header(z);
        s->type = r.type;
        s->types = static_cast<int *>(std::calloc(2, sizeof(int)));
        s->types[0] = r.types0;
        s->types[1] = r.types1;
        EXPECT_EQ(isa_homogeneous_vector_signal_etc(s), r.homogeneous) << r.type;
        EXPECT_EQ(type_of_signal(s), r.expect_type) << r.type;
        // Setting tag alone turns the answer to 0, even for the rows that were homogeneous a
        // moment ago.
        z->common.tag = 1;
        EXPECT_EQ(isa_homogeneous_vector_signal_etc(s), 0);
        free_signal(s);
    }
}

// Without a header the answer is 0; with a fresh one from w_new_header it is 1, even for type
// 0x6001; changing only the magic to SPPACK_MAGIC makes it 0 again.
TEST(TypeQueries, SigHeaderAndOthers)
{
    Signal *s = plain();
    EXPECT_EQ(isa_homogeneous_vector_signal_etc(s), 0);
    s->header = w_new_header(0);
    EXPECT_EQ(isa_homogeneous_vector_signal_etc(s), 1);
    s->type = 0x6001;
    EXPECT_EQ(isa_homogeneous_vector_signal_etc(s), 1);
    s->header->magic = SPPACK_MAGIC;
    EXPECT_EQ(isa_homogeneous_vector_signal_etc(s), 0);
    free_signal(s);

    Signal *m = plain(0, 0, 1);
    // Unlike the rows above, this header has neither obx nor field_count set, which brings the
    // complaint about a bogus header.
    m->header = zuna_header(new_header(FT_FEA));
    m->type = P_MIXED;
    m->types = static_cast<int *>(std::calloc(1, sizeof(int)));
    CaptureStderr();
    EXPECT_EQ(isa_homogeneous_vector_signal_etc(m), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "Apparantly bogus header passed to isa_homogeneous_vector_signal_etc(NULL)\n");
    // Code 9 has no known width, so size_of_fea_unmixed warns and falls back to 2 bytes; code 8
    // gives its real 8 bytes without that path.
    m->types[0] = 9;
    CaptureStderr();
    EXPECT_EQ(size_of_fea_unmixed(m), 2);
    EXPECT_EQ(GetCapturedStderr(), "Faking element size to shorts (probably wrong)\n");
    m->types[0] = 8;
    EXPECT_EQ(size_of_fea_unmixed(m), 8);
    free_signal(m);
}

// The code is looked up whole, not by its low byte: 4 has width 2, but 0x104 has none although its
// low byte is also 4. Codes outside the table give 0.
TEST(TypeQueries, SigTypeSizeTestsWholeCode)
{
    int widths[] = {0, 1, 1, 2, 2, 4, 4, 4, 8, 0, 0};
    for (int c = 0; c <= 10; ++c)
        EXPECT_EQ(sig_type_size(c), widths[c]) << c;
    EXPECT_EQ(sig_type_size(0x104), 0);
}

TEST(GetMaxmin, PerElementExtremes)
{
    Signal *s = plain(5, 100, 2);
    s->data = buffers<int16_t>(2, 5, 10);  // 10 9 12 13 6 and 10 8 14 16 2
    ASSERT_EQ(get_maxmin(s), 1);
    EXPECT_EQ(s->max[0], 13);
    EXPECT_EQ(s->min[0], 6);
    EXPECT_EQ(s->max[1], 16);
    EXPECT_EQ(s->min[1], 2);
    free_signal(s);

    Signal *m = plain(3, 100, 2);
    m->type = P_MIXED;
    m->types = static_cast<int *>(std::calloc(2, sizeof(int)));
    m->types[0] = 8;
    m->types[1] = 7;
    m->data = static_cast<void **>(std::calloc(2, sizeof(void *)));
    m->data[0] = new_values<double>({-1.5, 2.0, 0.0});
    m->data[1] = new_values<float>({3.0f, -4.0f, 1.0f});
    ASSERT_EQ(get_maxmin(m), 1);
    EXPECT_EQ(m->max[0], 2.0);
    EXPECT_EQ(m->min[0], -1.5);
    EXPECT_EQ(m->max[1], 3.0);
    EXPECT_EQ(m->min[1], -4.0);
    // One unknown element type makes the whole call fail, although element 0 is still a valid
    // array of doubles.
    m->types[1] = 3;
    CaptureStdout();
    EXPECT_EQ(get_maxmin(m), 0);
    EXPECT_EQ(GetCapturedStdout(), "Unknown element data type in get_maxmin(3)\n");
    free_signal(m);
}

TEST(GetMaxmin, RefusesUnknownTypesAndEmptyBuffers)
{
    Signal *s = plain(0, 100, 1);
    // One sample is allocated although buff_size is 0, so raising buff_size to 1 below stays
    // within the data. The type in the message is printed in hex: 0x24 appears as 24.
    s->data = buffers<int16_t>(1, 1, 0);
    EXPECT_EQ(get_maxmin(s), 0);   // buff_size 0: nothing to read
    s->type = 3;
    s->buff_size = 1;
    CaptureStdout();
    EXPECT_EQ(get_maxmin(s), 0);
    EXPECT_EQ(GetCapturedStdout(), "Unknown data type in get_maxmin(3)\n");
    s->type = 0x24;
    CaptureStdout();
    EXPECT_EQ(get_maxmin(s), 0);
    EXPECT_EQ(GetCapturedStdout(), "Unknown data type in get_maxmin(24)\n");
    free_signal(s);
}

TEST(GetSignalElement, FillsIdentifiersFromHeaderText)
{
    Signal *s = plain(1, 100, 2);
    s->data = buffers<int16_t>(2, 1, 0);
    s->header = w_new_header(0);
    // The identifiers list is still empty, so the lookup has to take the names from this text.
    // They go to the elements in order: left to data[0], right to data[1].
    head_printf(s->header, "identifiers", "left right");
    EXPECT_EQ(get_signal_element(s, "right"), s->data[1]);
    EXPECT_EQ(get_signal_element(s, "left"), s->data[0]);
    EXPECT_EQ(get_signal_element(s, "middle"), nullptr);
    EXPECT_EQ(get_signal_element(s, ""), nullptr);
    free_signal(s);
}

// The buffer starts at 1.0 + 5 / 100 = 1.05 and holds 10 samples, so it ends at 1.15 while its
// last sample lies at 1.14. Indexes and times outside it are pulled to the first or last sample:
// index 100 gives 1.14 and time 100.0 gives index 9. Time 1.08 is three samples in.
TEST(TimeMethods, ClampToTheBuffer)
{
    Signal *s = plain(10, 100, 1);
    s->start_samp = 5;
    s->start_time = 1.0;
    s->file_size = 50;
    EXPECT_DOUBLE_EQ(vec_sig_dur(s), 0.5);
    EXPECT_DOUBLE_EQ(vec_buf_start(s), 1.05);
    EXPECT_DOUBLE_EQ(vec_buf_end(s), 1.15);
    EXPECT_DOUBLE_EQ(vec_index_to_time(s, -5), 1.05);
    EXPECT_DOUBLE_EQ(vec_index_to_time(s, 100), 1.14);
    EXPECT_EQ(vec_time_to_index(s, 100.0), 9);
    EXPECT_EQ(vec_time_to_index(s, -1.0), 0);
    EXPECT_EQ(vec_time_to_index(s, 1.08), 3);
    // With an empty buffer there is no last sample to clamp to; the methods return index 0 and the
    // buffer start, not index -1.
    s->buff_size = 0;
    EXPECT_EQ(vec_time_to_index(s, 2.0), 0);
    EXPECT_DOUBLE_EQ(vec_index_to_time(s, 4), 1.05);
    free_signal(s);
}

} // namespace
