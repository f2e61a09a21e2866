/*
 * Checks how feature-file headers define, look up, delete and copy their fields, along with coded
 * values, element numbers, segment labels and zero/pole filters stored as generic header items.
 * Most tests build a fresh header, add fields through the small helpers below and then compare
 * return values, the field arrays and the type counts. Ownership matters throughout: lists given
 * to a header come from the heap and are not freed by the test unless the call refuses to take
 * them. Broken preconditions are checked with death tests, whose statements run in a child process
 * and leave the parent's headers unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "zuna/fea.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/types.h"

namespace {

// Lets unique_ptr release a header through free_header, so a test that stops early at a failed
// ASSERT still gives back the header and what it owns.
struct HeaderDeleter {
    void operator()(header *h) const { free_header(h); }
};
using Header = std::unique_ptr<header, HeaderDeleter>;

Header fea_header_new() { return Header(new_header(FT_FEA)); }

// Heap storage of the kind add_fea_fld and set_fea_deriv take over.
char **owned_list(std::initializer_list<const char *> words)
{
    // One slot more than there are words. calloc zeroes it, and that null ends the list, so {"A",
    // "B"} takes three slots.
    auto **l = static_cast<char **>(std::calloc(words.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *w : words)
        l[i++] = savestring(w);
    return l;
}

// The array must come from malloc because the header that receives it releases it later; a pointer
// to a local array could not be handed over.
int32_t *owned_dims(std::initializer_list<int32_t> d)
{
    auto *p = static_cast<int32_t *>(std::malloc(d.size() * sizeof(int32_t)));
    std::copy(d.begin(), d.end(), p);
    return p;
}

// Adds a field of the simplest shape: size 1 becomes a scalar of rank 0 and a larger size becomes
// rank 1, neither needing a dimension list from the caller. A CODED field gets the codes "A" and
// "B", which later tests look for. Returns what add_fea_fld returns, 0 on success.
int add(header *hd, const char *name, int type, int32_t size)
{
    return add_fea_fld(name, size, size == 1 ? 0 : 1, nullptr, static_cast<int16_t>(type),
                       type == CODED ? owned_list({"A", "B"}) : nullptr, hd);
}

// The order of the entries is a contract between counts_of, which fills them by position, and the
// expected rows of the layout table. Changing it in one place only would compare unrelated groups.
struct Counts {
    int32_t fea[10];     // ndouble ndcplx nfloat nfcplx nlong nlcplx nshort nscplx nbyte nbcplx
    int32_t common[5];   // ndouble nfloat nlong nshort nchar
};

Counts counts_of(const header *h)
{
    const fea_header *f = h->hd.fea;
    return {{f->ndouble, f->ndcplx, f->nfloat, f->nfcplx, f->nlong, f->nlcplx, f->nshort,
             f->nscplx, f->nbyte, f->nbcplx},
            {h->common.ndouble, h->common.nfloat, h->common.nlong, h->common.nshort,
             h->common.nchar}};
}

// Compares entry by entry rather than as a block, so that a failure names the index of the group
// that is off. The index follows the order given in Counts.
void expect_counts(const header *h, const Counts &want)
{
    const Counts got = counts_of(h);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(got.fea[i], want.fea[i]) << "fea group " << i;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got.common[i], want.common[i]) << "common count " << i;
}

// Copies the first field_count entries into a vector, so that a whole layout can be compared at
// once and a wrong number of fields shows up as a difference in length.
std::vector<int32_t> starts_of(const header *h)
{
    const fea_header *f = h->hd.fea;
    return std::vector<int32_t>(f->starts, f->starts + f->field_count);
}

// ---- starts and group counts ----

struct FieldRow {
    const char *name;
    int type;
    int32_t size;
};

// One row of the layout table: the fields are added in order, one may then be deleted, and starts
// and counts describe the header afterwards. A start is the field's offset inside its own type
// group, so several fields can start at 0. In the first row the SHORT a takes 0 to 3, the CODED b
// takes 4 and the SHORT c starts at 5, because coded values share the short group.
struct LayoutCase {
    const char *what;
    std::vector<FieldRow> fields;
    const char *deleted;             // null: nothing deleted
    std::vector<int32_t> starts;     // after the deletion
    Counts counts;
};

class FieldLayout : public ::testing::TestWithParam<LayoutCase> {};

// The fea counts keep real and complex values apart, while the common counts merge them with a
// complex value counted twice. In the row with every type, 3 doubles and 1 complex double give a
// common count of 3 + 2 = 5, and 8 bytes with 1 complex byte give 8 + 2 = 10.
TEST_P(FieldLayout, StartsAndCounts)
{
    const LayoutCase &c = GetParam();
    Header h = fea_header_new();
    for (const FieldRow &r : c.fields)
        ASSERT_EQ(add(h.get(), r.name, r.type, r.size), 0) << r.name;
    if (c.deleted) {
        ASSERT_EQ(del_fea_fld(c.deleted, h.get()), 0);
    }
    EXPECT_EQ(starts_of(h.get()), c.starts);
    expect_counts(h.get(), c.counts);
    const fea_header *f = h->hd.fea;
    ASSERT_EQ(f->field_count, c.starts.size());
    // The name list must stay null-terminated after adding and after deleting, since the entry
    // behind the last field is read here as the end mark.
    EXPECT_EQ(f->names[f->field_count], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FieldLayout,
    ::testing::Values(
        LayoutCase{"short_coded_short",
                   {{"a", SHORT, 4}, {"b", CODED, 1}, {"c", SHORT, 2}},
                   nullptr,
                   {0, 4, 5},
                   {{0, 0, 0, 0, 0, 0, 7, 0, 0, 0}, {0, 0, 0, 7, 0}}},
        LayoutCase{"delete_coded_moves_later_short",
                   {{"a", SHORT, 4}, {"b", CODED, 1}, {"c", SHORT, 2}},
                   "b",
                   {0, 4},
                   {{0, 0, 0, 0, 0, 0, 6, 0, 0, 0}, {0, 0, 0, 6, 0}}},
        LayoutCase{"float_cplx_counts_twice_in_common",
                   {{"fc", FLOAT_CPLX, 3}},
                   nullptr,
                   {0},
                   {{0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, {0, 6, 0, 0, 0}}},
        LayoutCase{"every_type_its_group",
                   {{"d", DOUBLE, 2}, {"dc", DOUBLE_CPLX, 1}, {"f", FLOAT, 3}, {"fc", FLOAT_CPLX, 2},
                    {"l", LONG, 1}, {"lc", LONG_CPLX, 4}, {"s", SHORT, 5}, {"sc", SHORT_CPLX, 2},
                    {"c", CHAR, 6}, {"y", BYTE, 2}, {"bc", BYTE_CPLX, 1}, {"d2", DOUBLE, 1}},
                   nullptr,
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 2},
                   {{3, 1, 3, 2, 1, 4, 5, 2, 8, 1}, {5, 7, 9, 9, 10}}},
        // Deleting a CHAR field moves the later BYTE field (same group), but
        // not the complex byte field or the double.
        LayoutCase{"delete_char_moves_byte_only",
                   {{"c", CHAR, 6}, {"d", DOUBLE, 1}, {"bc", BYTE_CPLX, 2}, {"y", BYTE, 2}},
                   "c",
                   {0, 0, 0},
                   {{1, 0, 0, 0, 0, 0, 0, 0, 2, 2}, {1, 0, 0, 0, 6}}},
        LayoutCase{"delete_complex_first",
                   {{"lc", LONG_CPLX, 2}, {"l", LONG, 3}, {"lc2", LONG_CPLX, 1}},
                   "lc",
                   {0, 0},
                   {{0, 0, 0, 0, 3, 1, 0, 0, 0, 0}, {0, 0, 5, 0, 0}}}),
    [](const auto &info) { return std::string(info.param.what); });

// A field of rank 1 may be added without a dimension list and still reports one, holding its size.
// For rank 2 the caller's array itself is kept, and a scalar reports a null list.
TEST(AddFeaFld, RankOneGetsItsDimensionListAndRankTwoKeepsTheCallers)
{
    Header h = fea_header_new();
    ASSERT_EQ(add_fea_fld("v", 5, 1, nullptr, FLOAT, nullptr, h.get()), 0);
    int32_t *dims = owned_dims({2, 3});
    ASSERT_EQ(add_fea_fld("m", 6, 2, dims, DOUBLE, nullptr, h.get()), 0);
    ASSERT_EQ(add_fea_fld("s", 1, 0, nullptr, LONG, nullptr, h.get()), 0);

    // Starts at a value no field has, so the later checks show that get_fea_siz really wrote the
    // rank.
    int16_t rank = -1;
    int32_t *d = nullptr;
    EXPECT_EQ(get_fea_siz("v", h.get(), &rank, &d), 5);
    EXPECT_EQ(rank, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 5);
    EXPECT_EQ(get_fea_siz("m", h.get(), &rank, &d), 6);
    EXPECT_EQ(rank, 2);
    EXPECT_EQ(d, dims);   // stored, not copied
    EXPECT_EQ(get_fea_siz("s", h.get(), &rank, &d), 1);
    EXPECT_EQ(rank, 0);
    EXPECT_EQ(d, nullptr);
}

// A refused duplicate must leave the count, the type totals and the first definition's codes
// alone. The lists passed with it are consumed even though the call returns -1, so the caller must
// not free them afterwards. This differs from set_fea_deriv, which leaves a refused list with its
// caller.
TEST(AddFeaFld, DuplicateNameChangesNothingAndReleasesWhatItWasGiven)
{
    Header h = fea_header_new();
    ASSERT_EQ(add_fea_fld("x", 6, 2, owned_dims({3, 2}), CODED, owned_list({"P", "Q"}), h.get()), 0);
    const Counts before = counts_of(h.get());
    ::testing::internal::CaptureStderr();
    // Under the leak checker this also shows that the refused lists are freed.
    EXPECT_EQ(add_fea_fld("x", 6, 2, owned_dims({2, 3}), CODED, owned_list({"R"}), h.get()), -1);
    EXPECT_EQ(add_fea_fld("x", 1, 0, nullptr, FLOAT, nullptr, h.get()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "add_fea_fld: name x already defined\nadd_fea_fld: name x already defined\n");
    EXPECT_EQ(h->hd.fea->field_count, 1);
    expect_counts(h.get(), before);
    // Still "Q", the second code of the first definition; the refused list held only "R".
    EXPECT_STREQ(get_fea_codes("x", h.get())[1], "Q");
}

TEST(AddFeaFld, LegalNames)
{
    Header h = fea_header_new();
    for (const char *name : {"_", "a", "Z9", "_x_1", "abc_DEF_123"})
        EXPECT_EQ(add_fea_fld(name, 1, 0, nullptr, SHORT, nullptr, h.get()), 0) << name;
}

// A bad name is treated more harshly than a duplicate: the process exits with status 1 instead of
// returning -1. The names cover a leading digit, a hyphen, a space and a letter outside ASCII. The
// message is matched as a plain substring, so characters in the name or text are not read as a
// pattern.
TEST(AddFeaFldDeathTest, IllegalNameEndsTheProcess)
{
    for (const char *name : {"1abc", "a-b", "a b", "", "é"}) {
        Header h = fea_header_new();
        const std::string msg = std::string("add_fea_fld: ") + name +
                                " not a valid field name.\nadd_fea_fld: exiting program.\n";
        EXPECT_EXIT(add_fea_fld(name, 1, 0, nullptr, SHORT, nullptr, h.get()),
                    ::testing::ExitedWithCode(1), ::testing::HasSubstr(msg))
            << name;
    }
}

// The type check also ends the process with status 1. The list mixes UNDEF and file-type constants
// with plain numbers, to show that a value being a known constant elsewhere does not make it a
// field type.
TEST(AddFeaFldDeathTest, TypeThatIsNoFieldType)
{
    for (int type : {0, UNDEF, EFILE, AFILE, 16}) {
        Header h = fea_header_new();
        EXPECT_EXIT(add_fea_fld("f", 1, 0, nullptr, static_cast<int16_t>(type), nullptr, h.get()),
                    ::testing::ExitedWithCode(1), "add_fea_fld: bad type found for f\n")
            << type;
    }
}

// Each call breaks one rule while its other arguments are acceptable, so the message identifies
// the check that fired. The rules are a name, a positive size, a rank of at least 0, size 1 for
// scalars, dimensions from rank 2 upwards, and a feature header.
TEST(AddFeaFldDeathTest, Preconditions)
{
    Header h = fea_header_new();
    Header sd(new_header(FT_SD));
    int32_t d23[] = {2, 3};
    // The product is (-2) * (-3) = 6, which equals the size passed below. Comparing the product
    // alone would accept it, so this case shows that the signs are checked too.
    int32_t dneg[] = {-2, -3};
    EXPECT_DEATH(add_fea_fld(nullptr, 1, 0, nullptr, SHORT, nullptr, h.get()),
                 "QRV assertion failed: add_fea_fld: name is NULL");
    EXPECT_DEATH(add_fea_fld("a", 0, 1, nullptr, SHORT, nullptr, h.get()),
                 "add_fea_fld: size is zero or less");
    EXPECT_DEATH(add_fea_fld("a", 1, -1, nullptr, SHORT, nullptr, h.get()),
                 "add_fea_fld: rank is negative");
    EXPECT_DEATH(add_fea_fld("a", 2, 0, nullptr, SHORT, nullptr, h.get()),
                 "add_fea_fld: size given for scalar is not 1");
    EXPECT_DEATH(add_fea_fld("a", 6, 2, nullptr, SHORT, nullptr, h.get()),
                 "add_fea_fld: rank >= 2, but dimen is NULL");
    EXPECT_DEATH(add_fea_fld("a", 5, 2, d23, SHORT, nullptr, h.get()),
                 "add_fea_fld: dimensions inconsistent with size");
    EXPECT_DEATH(add_fea_fld("a", 6, 2, dneg, SHORT, nullptr, h.get()),
                 "add_fea_fld: dimensions inconsistent with size");
    EXPECT_DEATH(add_fea_fld("a", 1, 0, nullptr, SHORT, nullptr, nullptr),
                 "add_fea_fld: hd is NULL");
    EXPECT_DEATH(add_fea_fld("a", 1, 0, nullptr, SHORT, nullptr, sd.get()),
                 "add_fea_fld: file not FEA");
}

// ---- deleting ----

TEST(DelFeaFld, RemovesOnlyThatFieldAndFreesWhatItOwned)
{
    // The deleted field sits between two others and owns dimensions, codes and a derivation. That
    // exercises the release of all three lists and the shift of every per-field array behind it.
    Header h = fea_header_new();
    ASSERT_EQ(add(h.get(), "first", FLOAT, 2), 0);
    ASSERT_EQ(add_fea_fld("gone", 4, 2, owned_dims({2, 2}), CODED, owned_list({"u", "v"}), h.get()), 0);
    ASSERT_EQ(set_fea_deriv("gone", owned_list({"src"}), h.get()), 0);
    ASSERT_EQ(add(h.get(), "last", CODED, 1), 0);
    ASSERT_EQ(set_fea_deriv("last", owned_list({"z"}), h.get()), 0);

    EXPECT_EQ(del_fea_fld("gone", h.get()), 0);
    EXPECT_EQ(get_fea_type("gone", h.get()), UNDEF);
    const fea_header *f = h->hd.fea;
    ASSERT_EQ(f->field_count, 2);
    EXPECT_STREQ(f->names[1], "last");
    EXPECT_EQ(f->names[2], nullptr);
    // Before the deletion "last" started at 4 in the short group, behind the 2 x 2 values of
    // "gone". With those removed it moves to 0, and its codes and derivation must move down with
    // it.
    EXPECT_EQ(f->starts[1], 0);
    EXPECT_STREQ(get_fea_codes("last", h.get())[0], "A");
    EXPECT_STREQ(get_fea_deriv("last", h.get())[0], "z");
    EXPECT_EQ(get_fea_deriv("first", h.get()), nullptr);
}

// Deleting returns -1 for an unknown name, both when the header has never had a field and when its
// last one has just been removed.
TEST(DelFeaFld, AbsentNameOrNoFields)
{
    Header h = fea_header_new();
    EXPECT_EQ(del_fea_fld("x", h.get()), -1);
    ASSERT_EQ(add(h.get(), "x", LONG, 1), 0);
    EXPECT_EQ(del_fea_fld("y", h.get()), -1);
    EXPECT_EQ(del_fea_fld("x", h.get()), 0);
    EXPECT_EQ(del_fea_fld("x", h.get()), -1);
    // The header is usable again after its last field went.
    EXPECT_EQ(add(h.get(), "x", SHORT, 3), 0);
    // The new SHORT field starts at 0, so nothing remains of the layout from before the deletion.
    EXPECT_EQ(starts_of(h.get()), std::vector<int32_t>{0});
}

TEST(DelFeaFld, BadTypeChangesNothing)
{
    Header h = fea_header_new();
    ASSERT_EQ(add(h.get(), "x", LONG, 2), 0);
    // Spoils the stored type directly, because add_fea_fld would refuse such a type. The deletion
    // then cannot tell which group to shrink and has to give up before it changes the field count
    // or nlong, which stays at 2.
    h->hd.fea->types[0] = UNDEF;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(del_fea_fld("x", h.get()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "del_fea_fld: bad type found for x\n");
    EXPECT_EQ(h->hd.fea->field_count, 1);
    EXPECT_EQ(h->hd.fea->nlong, 2);
}

// ---- lookups ----

TEST(Lookups, AbsentFieldsGiveNeutralValues)
{
    Header h = fea_header_new();
    // The rank 77 and the address of dim0 are markers. They must survive the failed lookups, which
    // shows that get_fea_siz returns 0 without writing its outputs when the field is absent.
    int16_t rank = 77;
    int32_t dim0 = 5, *dims = &dim0;
    // No fields yet.
    EXPECT_EQ(get_fea_type("x", h.get()), UNDEF);
    EXPECT_EQ(get_fea_siz("x", h.get(), &rank, &dims), 0);
    ASSERT_EQ(add(h.get(), "y", CODED, 1), 0);
    EXPECT_EQ(get_fea_type("x", h.get()), UNDEF);
    EXPECT_EQ(get_fea_type(nullptr, h.get()), UNDEF);
    EXPECT_EQ(get_fea_siz("x", h.get(), &rank, &dims), 0);
    EXPECT_EQ(rank, 77);
    EXPECT_EQ(dims, &dim0);
    EXPECT_EQ(get_fea_codes("x", h.get()), nullptr);
    EXPECT_EQ(get_fea_deriv("x", h.get()), nullptr);
    char **list = owned_list({"a"});
    // Since the call returns -1, the list still belongs to the test, which has to free it. After a
    // return of 0 the header owns the list and freeing it here would release it twice.
    EXPECT_EQ(set_fea_deriv("x", list, h.get()), -1);   // not taken over
    free_strlist(list);
}

TEST(Lookups, TypeSizeCodesAndDerivation)
{
    Header h = fea_header_new();
    char **codes = owned_list({"NO", "YES"});
    ASSERT_EQ(add_fea_fld("flag", 1, 0, nullptr, CODED, codes, h.get()), 0);
    ASSERT_EQ(add_fea_fld("c", 3, 1, nullptr, SHORT_CPLX, nullptr, h.get()), 0);
    EXPECT_EQ(get_fea_type("flag", h.get()), CODED);
    EXPECT_EQ(get_fea_type("c", h.get()), SHORT_CPLX);
    // Both output pointers may be null when only the size is wanted.
    EXPECT_EQ(get_fea_siz("c", h.get(), nullptr, nullptr), 3);
    EXPECT_EQ(get_fea_codes("flag", h.get()), codes);   // stored, not copied
    EXPECT_EQ(get_fea_codes("c", h.get()), nullptr);
    EXPECT_EQ(get_fea_deriv("flag", h.get()), nullptr);
    char **src = owned_list({"a", "b"});
    EXPECT_EQ(set_fea_deriv("c", src, h.get()), 0);
    EXPECT_EQ(get_fea_deriv("c", h.get()), src);
    // Index 1 is "c", the second field added; the per-field arrays follow the order of definition.
    EXPECT_EQ(h->hd.fea->derived[1], 1);
    // A second derivation replaces (and releases) the first.
    char **src2 = owned_list({"z"});
    // From here on src must not be used, because the header released it when src2 took its place.
    EXPECT_EQ(set_fea_deriv("c", src2, h.get()), 0);
    EXPECT_EQ(get_fea_deriv("c", h.get()), src2);
}

// Neither field had a derivation when the header was copied. Setting one on the second field must
// work on the copy and leave the first field's entry null, and a field added later must also begin
// without one.
TEST(Lookups, DerivationOnAHeaderCopiedWithoutDerivations)
{
    Header h = fea_header_new();
    ASSERT_EQ(add(h.get(), "a", FLOAT, 1), 0);
    ASSERT_EQ(add(h.get(), "b", FLOAT, 1), 0);
    Header c(copy_header(h.get()));
    ASSERT_EQ(set_fea_deriv("b", owned_list({"x"}), c.get()), 0);
    EXPECT_STREQ(get_fea_deriv("b", c.get())[0], "x");
    EXPECT_EQ(get_fea_deriv("a", c.get()), nullptr);
    ASSERT_EQ(add(c.get(), "d", DOUBLE, 1), 0);
    EXPECT_EQ(get_fea_deriv("d", c.get()), nullptr);
}

// A file counts as complex as soon as one field is, even beside a real one, and stops being so
// when that field is deleted. An unknown field name gives 0 rather than an error.
TEST(Lookups, ComplexTests)
{
    Header h = fea_header_new();
    ASSERT_EQ(add(h.get(), "r", DOUBLE, 2), 0);
    EXPECT_EQ(is_file_complex(h.get()), 0);
    EXPECT_EQ(is_field_complex(h.get(), "r"), 0);
    EXPECT_EQ(is_field_complex(h.get(), "none"), 0);
    for (int type : {DOUBLE_CPLX, FLOAT_CPLX, LONG_CPLX, SHORT_CPLX, BYTE_CPLX}) {
        Header g = fea_header_new();
        ASSERT_EQ(add(g.get(), "r", FLOAT, 1), 0);
        ASSERT_EQ(add(g.get(), "z", type, 2), 0);
        EXPECT_EQ(is_field_complex(g.get(), "z"), 1) << type;
        EXPECT_EQ(is_file_complex(g.get()), 1) << type;
        ASSERT_EQ(del_fea_fld("z", g.get()), 0);
        EXPECT_EQ(is_file_complex(g.get()), 0) << type;
    }
}

// Runs the same two checks, null header and wrong file type, over many functions. The lambdas
// capture nothing, so they convert to plain function pointers and fit in a table. For
// set_fea_deriv and set_seg_lab the list argument is null as well, so the expected messages also
// show that the header is checked before the list.
TEST(LookupsDeathTest, Preconditions)
{
    Header sd(new_header(FT_SD));
    Header h = fea_header_new();
    struct Row {
        void (*call)(header *);
        const char *null_text, *type_text;
    };
    const Row rows[] = {
        {[](header *x) { get_fea_type("a", x); }, "get_fea_type: hd is NULL", "get_fea_type: file not FEA"},
        {[](header *x) { get_fea_siz("a", x, nullptr, nullptr); }, "get_fea_siz: hd is NULL",
         "get_fea_siz: file not FEA"},
        {[](header *x) { get_fea_codes("a", x); }, "get_fea_codes: hd is NULL", "get_fea_codes: file not FEA"},
        {[](header *x) { get_fea_deriv("a", x); }, "get_fea_deriv: hd is NULL", "get_fea_deriv: file not FEA"},
        {[](header *x) { fea_decode(0, "a", x); }, "fea_decode: hd is NULL", "fea_decode: file not FEA"},
        {[](header *x) { fea_encode("t", "a", x); }, "fea_encode: hd is NULL", "fea_encode: file not FEA"},
        {[](header *x) { fea_encode_ci("t", "a", x); }, "fea_encode_ci: hd is NULL",
         "fea_encode_ci: file not FEA"},
        {[](header *x) { is_field_complex(x, "a"); }, "h is NULL", "h is not a feature file"},
        {[](header *x) { is_file_complex(x); }, "h is NULL", "h is not a feature file"},
        {[](header *x) { set_fea_deriv("a", nullptr, x); }, "set_fea_deriv: hd is NULL",
         "set_fea_deriv: file not FEA"},
        {[](header *x) { set_seg_lab(x, nullptr); }, "set_seg_lab: hd is NULL", "set_seg_lab: file not FEA"},
    };
    for (const Row &r : rows) {
        EXPECT_DEATH(r.call(nullptr), std::string("QRV assertion failed: ") + r.null_text);
        EXPECT_DEATH(r.call(sd.get()), r.type_text);
    }
    EXPECT_DEATH(is_field_complex(h.get(), nullptr), "QRV assertion failed: name  is NULL");
    EXPECT_DEATH(set_fea_deriv("a", nullptr, h.get()), "set_fea_deriv: srcfield is NULL");
    EXPECT_DEATH(del_fea_fld(nullptr, h.get()), "del_fea_fld: name is NULL");
    EXPECT_DEATH(del_fea_fld("a", nullptr), "del_fea_fld: hd is NULL");
    EXPECT_DEATH(get_fea_elem_count(nullptr, h.get()), "get_fea_elem_count: name is null");
    EXPECT_DEATH(get_fea_elem_count("a", nullptr), "get_fea_elem_count: hd is null");
    EXPECT_DEATH(get_fea_element(nullptr, h.get()), "get_fea_element: name is null");
    EXPECT_DEATH(get_fea_element("a", nullptr), "get_fea_element: hd is null");
    // A stack variable will do as the array here, because each call ends in the child process at a
    // failed check before the array could be released.
    int32_t one = 0, *arr = &one;
    EXPECT_DEATH(fea_index_to_elem(nullptr, &one, "a", h.get()), "fea_index_to_elem: elem_array is NULL");
    EXPECT_DEATH(fea_index_to_elem(arr, &one, nullptr, h.get()), "fea_index_to_elem: name is NULL");
    EXPECT_DEATH(fea_index_to_elem(arr, &one, "a", nullptr), "fea_index_to_elem: hd is NULL");
}

// ---- CODED values ----

struct CodeRow {
    const char *text;
    const char *field;
    int16_t exact, blind;
};

// Ignoring case applies to the field name as well as the text. "YES" in "answer" gives -2 with
// exact matching, since the field is called "Answer", but 1 without regard to case. A coded field
// with no list gives -1, the same as an unknown text.
TEST(CodedValues, EncodeRows)
{
    Header h = fea_header_new();
    ASSERT_EQ(add_fea_fld("Answer", 1, 0, nullptr, CODED, owned_list({"NO", "YES"}), h.get()), 0);
    ASSERT_EQ(add(h.get(), "count", LONG, 1), 0);
    ASSERT_EQ(add_fea_fld("empty", 1, 0, nullptr, CODED, nullptr, h.get()), 0);
    const CodeRow rows[] = {
        {"YES", "Answer", 1, 1},    {"NO", "Answer", 0, 0},       {"yes", "Answer", -1, 1},
        {"YES", "answer", -2, 1},   {"MAYBE", "Answer", -1, -1},  {"YES", "count", -2, -2},
        {"YES", "missing", -2, -2}, {nullptr, "Answer", -1, -1},  {"YES", nullptr, -1, -1},
        {"YES", "empty", -1, -1},
    };
    for (const CodeRow &r : rows) {
        const std::string what = std::string(r.text ? r.text : "(null)") + " in " + (r.field ? r.field : "(null)");
        EXPECT_EQ(fea_encode(r.text, r.field, h.get()), r.exact) << what;
        EXPECT_EQ(fea_encode_ci(r.text, r.field, h.get()), r.blind) << what;
    }
}

// A header with no fields at all answers -1, unlike the -2 for a missing name in a header that has
// some. Callers that tell the two apart depend on this.
TEST(CodedValues, EncodeWithoutFields)
{
    Header h = fea_header_new();
    EXPECT_EQ(fea_encode("YES", "Answer", h.get()), -1);
    EXPECT_EQ(fea_encode_ci("YES", "Answer", h.get()), -1);
}

// With two codes only 0 and 1 decode. A code past the end or below 0 gives null, as do a field
// that is not coded, an unknown field and a null name.
TEST(CodedValues, DecodeRows)
{
    Header h = fea_header_new();
    ASSERT_EQ(add_fea_fld("a", 1, 0, nullptr, CODED, owned_list({"NO", "YES"}), h.get()), 0);
    ASSERT_EQ(add(h.get(), "s", SHORT, 1), 0);
    EXPECT_STREQ(fea_decode(0, "a", h.get()), "NO");
    EXPECT_STREQ(fea_decode(1, "a", h.get()), "YES");
    EXPECT_EQ(fea_decode(2, "a", h.get()), nullptr);
    EXPECT_EQ(fea_decode(-1, "a", h.get()), nullptr);
    EXPECT_EQ(fea_decode(0, "s", h.get()), nullptr);
    EXPECT_EQ(fea_decode(0, "missing", h.get()), nullptr);
    EXPECT_EQ(fea_decode(0, nullptr, h.get()), nullptr);
}

// ---- element numbering ----

// Definition order: d DOUBLE 2, fc FLOAT_CPLX 2, s SHORT 3, c CODED 1,
// bc BYTE_CPLX 1, l LONG 1. By group: d fc l s c bc.
Header numbered_header(int16_t order)
{
    Header h = fea_header_new();
    // Set before the first field is added: 0 numbers elements by type group and 1 in order of
    // definition.
    h->hd.fea->field_order = order;
    add(h.get(), "d", DOUBLE, 2);
    add(h.get(), "fc", FLOAT_CPLX, 2);
    add(h.get(), "s", SHORT, 3);
    add(h.get(), "c", CODED, 1);
    add(h.get(), "bc", BYTE_CPLX, 1);
    add(h.get(), "l", LONG, 1);
    return h;
}

// Element 0 is always the tag, so the fields start at 1, and a complex value takes two elements.
// By group, d takes 1 and 2, fc takes 3 to 6, and l comes next at 7. By definition, s follows fc
// at 7, and l, defined last, comes at 13 after the two elements of bc.
TEST(ElementNumbers, BothFieldOrders)
{
    struct Row {
        const char *name;
        int32_t count, by_group, by_definition;
    };
    const Row rows[] = {
        {"tag", 1, 0, 0}, {"d", 2, 1, 1},  {"fc", 4, 3, 3},  {"l", 1, 7, 13},
        {"s", 3, 8, 7},   {"c", 1, 11, 10}, {"bc", 2, 12, 11}, {"none", 0, -1, -1},
    };
    Header grouped = numbered_header(0);
    Header defined = numbered_header(1);
    for (const Row &r : rows) {
        EXPECT_EQ(get_fea_elem_count(r.name, grouped.get()), r.count) << r.name;
        EXPECT_EQ(get_fea_element(r.name, grouped.get()), r.by_group) << r.name;
        EXPECT_EQ(get_fea_element(r.name, defined.get()), r.by_definition) << r.name;
    }
}

// The tag has its number even when no fields exist. Afterwards f is defined first, but d has the
// lower number because the double group comes before the floats: d takes 1 and 2, which puts f at
// 3.
TEST(ElementNumbers, TagWithoutFieldsAndTheSimpleExample)
{
    Header h = fea_header_new();
    EXPECT_EQ(get_fea_element("tag", h.get()), 0);
    EXPECT_EQ(get_fea_elem_count("tag", h.get()), 1);
    EXPECT_EQ(get_fea_element("x", h.get()), -1);
    EXPECT_EQ(get_fea_elem_count("x", h.get()), 0);
    add(h.get(), "f", FLOAT, 3);
    add(h.get(), "d", DOUBLE, 2);
    EXPECT_EQ(get_fea_element("d", h.get()), 1);
    EXPECT_EQ(get_fea_element("f", h.get()), 3);
}

TEST(ElementNumbers, IndexToElement)
{
    Header h = numbered_header(0);
    // Must be heap memory, because for a complex field the function releases this array and
    // returns a new one.
    auto *idx = static_cast<int32_t *>(std::malloc(3 * sizeof(int32_t)));
    idx[0] = 0, idx[1] = 2, idx[2] = 5;
    int32_t n = 3;
    int32_t *out = fea_index_to_elem(idx, &n, "fc", h.get());   // idx released
    ASSERT_EQ(n, 6);
    // Each index i of a complex field becomes the pair 2i and 2i + 1, so 0, 2, 5 turn into 0, 1,
    // 4, 5, 10, 11, and n grows from 3 to 6.
    EXPECT_EQ(std::vector<int32_t>(out, out + n), (std::vector<int32_t>{0, 1, 4, 5, 10, 11}));
    // For a real field index and element agree, so the same array comes back with n unchanged. It
    // therefore has to be freed once only, through either pointer.
    int32_t *same = fea_index_to_elem(out, &n, "d", h.get());
    EXPECT_EQ(same, out);
    EXPECT_EQ(n, 6);
    std::free(same);
}

// ---- copies and segment labels ----

TEST(CopyFields, DestinationGetsItsOwnListsAndNoDerivation)
{
    Header src = fea_header_new();
    ASSERT_EQ(add_fea_fld("m", 6, 2, owned_dims({3, 2}), CODED, owned_list({"x", "y"}), src.get()), 0);
    ASSERT_EQ(set_fea_deriv("m", owned_list({"orig"}), src.get()), 0);
    ASSERT_EQ(add(src.get(), "v", FLOAT_CPLX, 4), 0);
    src->hd.fea->segment_labeled = 1;

    Header dest = fea_header_new();
    // The destination already has a field, so the copied ones are appended: "own" stays at index 0
    // and the total is 3.
    ASSERT_EQ(add(dest.get(), "own", LONG, 1), 0);
    copy_fea_fields(dest.get(), src.get());
    EXPECT_EQ(dest->hd.fea->segment_labeled, 1);
    ASSERT_EQ(dest->hd.fea->field_count, 3);
    int16_t rank = 0;
    int32_t *d = nullptr;
    EXPECT_EQ(get_fea_siz("m", dest.get(), &rank, &d), 6);
    EXPECT_EQ(rank, 2);
    // The dimensions and the codes must be separate arrays with equal contents. Sharing them would
    // make both headers release the same memory.
    EXPECT_NE(d, src->hd.fea->dimens[0]);
    EXPECT_EQ(d[0], 3);
    EXPECT_EQ(d[1], 2);
    char **codes = get_fea_codes("m", dest.get());
    EXPECT_NE(codes, get_fea_codes("m", src.get()));
    EXPECT_STREQ(codes[1], "y");
    EXPECT_EQ(codes[2], nullptr);
    EXPECT_EQ(get_fea_deriv("m", dest.get()), nullptr);
    EXPECT_EQ(get_fea_type("v", dest.get()), FLOAT_CPLX);
    // Four complex floats count as 2 * 4 = 8 floats.
    EXPECT_EQ(dest->common.nfloat, 8);
    // Releasing the source leaves the copy whole (checked by the sanitizer).
    src.reset();
    EXPECT_STREQ(get_fea_codes("m", dest.get())[0], "x");
}

// The first header is the destination and the second the source. A name missing from the source
// and one already present in the destination both give -1, and the second failure leaves nshort at
// 2. Its message on stderr is captured just to keep it out of the test output.
TEST(CopyFields, SingleFieldResults)
{
    Header a = fea_header_new(), b = fea_header_new();
    ASSERT_EQ(add(b.get(), "x", SHORT, 2), 0);
    EXPECT_EQ(copy_fea_fld(a.get(), b.get(), "missing"), -1);
    EXPECT_EQ(copy_fea_fld(a.get(), b.get(), "x"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(copy_fea_fld(a.get(), b.get(), "x"), -1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->hd.fea->nshort, 2);
}

TEST(CopyFieldsDeathTest, Preconditions)
{
    Header h = fea_header_new();
    Header sd(new_header(FT_SD));
    ASSERT_EQ(add(h.get(), "x", SHORT, 1), 0);
    // Copying a header onto itself fails at its first field, whose name is already taken, and
    // copy_fea_fields treats that as fatal where copy_fea_fld only returns -1.
    EXPECT_DEATH(copy_fea_fields(h.get(), h.get()), "copy_fea_fields: couldn't add field to dest header");
    EXPECT_DEATH(copy_fea_fields(nullptr, h.get()), "copy_fea_fields: dest is NULL");
    EXPECT_DEATH(copy_fea_fields(sd.get(), h.get()), "copy_fea_fields: dest not FEA");
    EXPECT_DEATH(copy_fea_fields(h.get(), nullptr), "copy_fea_fields: src is NULL");
    EXPECT_DEATH(copy_fea_fields(h.get(), sd.get()), "copy_fea_fields: src not FEA");
    EXPECT_DEATH(copy_fea_fld(sd.get(), h.get(), "x"), "copy_fea_fld: file1 not FEA");
    EXPECT_DEATH(copy_fea_fld(h.get(), sd.get(), "x"), "copy_fea_fld: file2 not FEA");
}

// The file list becomes the code list of "source_file" without being copied, so the test does not
// free it. The two LONG fields hold one value each and give nlong = 2, while the coded field
// accounts for nshort = 1.
TEST(SegmentLabels, AddsTheThreeFields)
{
    Header h = fea_header_new();
    char **files = owned_list({"a.sd", "b.sd"});
    set_seg_lab(h.get(), files);
    EXPECT_EQ(h->hd.fea->segment_labeled, 1);
    EXPECT_EQ(get_fea_type("source_file", h.get()), CODED);
    EXPECT_EQ(get_fea_codes("source_file", h.get()), files);
    EXPECT_EQ(get_fea_type("segment_start", h.get()), LONG);
    EXPECT_EQ(get_fea_type("segment_length", h.get()), LONG);
    EXPECT_EQ(h->common.nlong, 2);
    EXPECT_EQ(h->common.nshort, 1);
}

// The tag and the labels may be set together; set_seg_lab reports it on stderr and returns.
TEST(SegmentLabels, WarnsWhenTagged)
{
    Header h = fea_header_new();
    h->common.tag = 1;
    ::testing::internal::CaptureStderr();
    set_seg_lab(h.get(), owned_list({"f"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "set_seg_lab: warning: common.tag is also set\n");
}

// Unlike add_fea_fld, which returns -1 for a duplicate, set_seg_lab ends the process with status 1
// when one of its names is taken. The first case expects both messages in a row, the second only
// the one from set_seg_lab.
TEST(SegmentLabelsDeathTest, ExistingLabelFieldEndsTheProcess)
{
    Header h = fea_header_new();
    ASSERT_EQ(add(h.get(), "segment_start", LONG, 1), 0);
    EXPECT_EXIT(set_seg_lab(h.get(), owned_list({"f"})), ::testing::ExitedWithCode(1),
                "add_fea_fld: name segment_start already defined\nset_seg_lab: segment_start already defined.\n");
    Header g = fea_header_new();
    ASSERT_EQ(add(g.get(), "source_file", SHORT, 1), 0);
    EXPECT_EXIT(set_seg_lab(g.get(), owned_list({"f"})), ::testing::ExitedWithCode(1),
                "set_seg_lab: source_file already defined.\n");
}

// ---- zero/pole filters ----

TEST(GenZfunc, RoundTripOnAnyHeader)
{
    Header h(new_header(FT_SD));
    const float zeros[] = {1.5f, -2.0f, 0.25f};
    const float poles[] = {0.5f, 3.0f};
    zfunc *z = new_zfunc(3, 2, zeros, poles);
    add_genzfunc("pre", z, h.get());
    // Freed before the filter is read back, which shows that the header holds its own copy of the
    // coefficients.
    free_zfunc(z);

    int size = 0;
    EXPECT_EQ(genhd_type("pre_siz", &size, h.get()), SHORT);
    // Two shorts: the number of zeros, then the number of poles, here 3 and 2.
    EXPECT_EQ(size, 2);
    EXPECT_EQ(genhd_type("pre_zeros", &size, h.get()), FLOAT);
    EXPECT_EQ(size, 3);
    zfunc *back = get_genzfunc("pre", h.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->nsiz, 3);
    EXPECT_EQ(back->dsiz, 2);
    EXPECT_EQ(std::vector<float>(back->zeros, back->zeros + 3), std::vector<float>(zeros, zeros + 3));
    EXPECT_EQ(std::vector<float>(back->poles, back->poles + 2), std::vector<float>(poles, poles + 2));
    // The filter read back has its own arrays, so freeing it must leave the header's items intact
    // for a later call.
    EXPECT_NE(back->zeros, static_cast<float *>(get_genhd("pre_zeros", h.get())));
    free_zfunc(back);

    // Storing again under the same name replaces the items.
    const float one[] = {9.0f};
    z = new_zfunc(1, 1, one, one);
    add_genzfunc("pre", z, h.get());
    free_zfunc(z);
    back = get_genzfunc("pre", h.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->nsiz, 1);
    EXPECT_EQ(back->zeros[0], 9.0f);
    free_zfunc(back);
}

// Reading a filter back needs all three items. With no zeros to store, the sizes and poles are
// written but the zeros item is absent, and get_genzfunc returns null rather than half a filter.
TEST(GenZfunc, EitherHalfMissingGivesNull)
{
    Header h = fea_header_new();
    const float poles[] = {0.5f, 3.0f};
    zfunc *z = new_zfunc(0, 2, nullptr, poles);
    add_genzfunc("f", z, h.get());
    free_zfunc(z);
    EXPECT_NE(genhd_type("f_siz", nullptr, h.get()), UNDEF);
    EXPECT_NE(genhd_type("f_poles", nullptr, h.get()), UNDEF);
    EXPECT_EQ(genhd_type("f_zeros", nullptr, h.get()), UNDEF);
    EXPECT_EQ(get_genzfunc("f", h.get()), nullptr);
    EXPECT_EQ(get_genzfunc("nothing", h.get()), nullptr);

    // Sizes that disagree with the value items.
    auto *siz = static_cast<int16_t *>(std::malloc(2 * sizeof(int16_t)));
    // Announces two zeros and two poles, but the zeros item added next has three values, so the
    // filter is rejected. Storing it again with two values makes the set agree and the filter
    // readable.
    siz[0] = 2, siz[1] = 2;
    add_genhd_s("g_siz", siz, 2, h.get());
    add_genhd_f("g_zeros", nullptr, 3, h.get());
    add_genhd_f("g_poles", nullptr, 2, h.get());
    EXPECT_EQ(get_genzfunc("g", h.get()), nullptr);
    add_genhd_f("g_zeros", nullptr, 2, h.get());
    zfunc *ok = get_genzfunc("g", h.get());
    EXPECT_NE(ok, nullptr);
    free_zfunc(ok);
    // Even with the right length the sizes must be of type SHORT; as LONG they make the filter
    // unreadable again.
    add_genhd_l("g_siz", nullptr, 2, h.get());   // wrong type
    EXPECT_EQ(get_genzfunc("g", h.get()), nullptr);
}

TEST(GenZfuncDeathTest, Preconditions)
{
    Header h = fea_header_new();
    // An empty filter is enough, since each call is stopped by a null check on its arguments.
    zfunc z{};
    EXPECT_DEATH(add_genzfunc(nullptr, &z, h.get()), "add_genzfunc: name NULL");
    EXPECT_DEATH(add_genzfunc("a", &z, nullptr), "add_genzfunc: hd NULL");
    EXPECT_DEATH(add_genzfunc("a", nullptr, h.get()), "add_genzfunc: filter NULL");
    EXPECT_DEATH(get_genzfunc(nullptr, h.get()), "get_genzfunc: name NULL");
    EXPECT_DEATH(get_genzfunc("a", nullptr), "get_genzfunc: hd NULL");
}

} // namespace
