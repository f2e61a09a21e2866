// The header object: construction, copy_header, sources, comments, zero/pole
// functions, release and the process-wide switches.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/host.h"
#include "support/env_guard.h"

namespace {

using EnvVar = EnvGuard;

// Builds a heap list of duplicated strings that ends in a null pointer: calloc zeroes one slot
// more than there are items, and the loop leaves that last slot alone. The list and its strings
// are separate allocations, so a header given the result must own both. strlist({"re", "im"})
// allocates three slots and fills two.
char **strlist(std::initializer_list<const char *> items)
{
    char **l = static_cast<char **>(std::calloc(items.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *s : items)
        l[i++] = strdup(s);
    return l;
}

// Copies the braced values to calloc storage that a header or a generic item can take over. There
// is no terminator and no stored length, so the caller passes the matching count separately. The
// element type follows the braces unless it is named: arr({8000.0}) yields doubles, while the
// int16_t and int32_t arrays spell the type out.
template <typename T>
T *arr(std::initializer_list<T> v)
{
    T *p = static_cast<T *>(std::calloc(v.size(), sizeof(T)));
    std::copy(v.begin(), v.end(), p);
    return p;
}

// An FEA header with two fields: "spec" (FLOAT, rank 1, derived) and
// "kind" (CODED, rank 0).
header *fea_header_with_fields(const char *hdvers)
{
    // The version string goes in after construction because copy_header decides from it whether
    // the derived-field data survives; the callers pass different versions to see both outcomes.
    header *h = new_header(FT_FEA);
    std::strcpy(h->common.hdvers, hdvers);
    fea_header *f = h->hd.fea;
    f->field_count = 2;
    // A nonzero order makes the reset to 0 in a copy visible.
    f->field_order = 1;
    f->names = strlist({"spec", "kind"});
    f->sizes = arr<int32_t>({8, 1});
    // Rank 1 for "spec" calls for one entry in its dimens row, the 8 that also appears in sizes.
    // Rank 0 for "kind" needs none, so dimens[1] stays the null that calloc left there.
    f->ranks = arr<int16_t>({1, 0});
    f->types = arr<int16_t>({FLOAT, CODED});
    f->starts = arr<int32_t>({0, 0});
    // The flag for "spec" goes with srcfields[0], the names it is derived from; "kind" has neither
    // flag nor names. A copy has to keep or drop the two together.
    f->derived = arr<int16_t>({1, 0});
    f->dimens = static_cast<int32_t **>(std::calloc(2, sizeof(int32_t *)));
    f->dimens[0] = arr<int32_t>({8});
    // The outer array has one slot per field and no terminator. Slot 0 stays null because "spec"
    // is not CODED, so code that walks enums must accept null entries.
    f->enums = static_cast<char ***>(std::calloc(2, sizeof(char **)));
    f->enums[1] = strlist({"NONE", "ONE"});
    f->srcfields = static_cast<char ***>(std::calloc(2, sizeof(char **)));
    f->srcfields[0] = strlist({"re", "im"});
    return h;
}

// Type 0 is a valid request that yields a header without a type-specific part, which is why ok and
// part are separate columns. The refused types yield null and leave their reason in head_errtxt.
TEST(NewHeader, TypePartsByType)
{
    struct Case {
        int type;
        bool ok;
        bool part;
    } cases[] = {{0, true, false},       {FT_SPEC, true, true}, {FT_SD, true, true},
                 {FT_FILT, true, true},  {FT_SCBK, true, true}, {FT_FEA, true, true},
                 {UNDEF, false, false},  {FT_ROS, false, false}, {-1, false, false},
                 {14, false, false}};
    for (const Case &c : cases) {
        // Emptied on each pass so that a refusal has to write its own message; otherwise the text
        // of an earlier refused case would satisfy the comparison.
        head_errtxt[0] = '\0';
        header *h = new_header(c.type);
        EXPECT_EQ(h != nullptr, c.ok) << c.type;
        if (h) {
            EXPECT_EQ(h->common.type, c.type);
            // The check reads hd.sd whatever the type, so it relies on the members of hd sharing
            // one pointer.
            EXPECT_EQ(h->hd.sd != nullptr, c.part) << c.type;
            EXPECT_EQ(h->common.machine_code, 4);
            EXPECT_EQ(h->common.check, 0);
            EXPECT_EQ(h->variable.ngen, 0);
            free_header(h);
        } else {
            EXPECT_STREQ(head_errtxt, "read_header: new_header: bad type\n");
        }
    }
}

// The comparison is exact: a different case, a trailing blank, an empty value and an unset
// variable all leave obx at 0. The variable is put in place before new_header runs because obx is
// filled in during construction.
TEST(NewHeader, ObxOnlyForExactlyOn)
{
    struct Case {
        const char *value;
        int obx;
    } cases[] = {{"on", 1}, {"ON", 0}, {"on ", 0}, {"", 0}, {nullptr, 0}};
    for (const Case &c : cases) {
        EnvVar env("ZUNA_OBX", c.value);
        header *h = new_header(FT_SD);
        EXPECT_EQ(h->common.obx, c.obx) << (c.value ? c.value : "(unset)");
        free_header(h);
    }
}

// A nonzero first argument adds " in included header" to the text. The message lands in
// head_errtxt whether or not debugging is on; ZunaDebug decides only whether it is printed as
// well.
TEST(Badhead, SuffixForIncludedHeaders)
{
    // Unset so that a ZUNADEBUG in the environment of the test run cannot turn the printing on and
    // spoil the check for silence.
    EnvVar env("ZUNADEBUG", nullptr);
    ZunaDebug = 0;
    testing::internal::CaptureStderr();
    badhead(1, "bad check value");
    EXPECT_STREQ(head_errtxt, "read_header: bad check value in included header\n");
    badhead(0, "bad check value");
    EXPECT_STREQ(head_errtxt, "read_header: bad check value\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ZunaDebug = 1;
    testing::internal::CaptureStderr();
    badhead(0, std::string(300, 'x').c_str());   // longer than the text buffer
    // The printed text equals the stored text, so the cut to the buffer size comes before
    // printing. The next check shows the buffer filled to its last byte but one, with the NUL in
    // the final place.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), head_errtxt);
    EXPECT_EQ(std::strlen(head_errtxt), sizeof head_errtxt - 1);
    ZunaDebug = 0;
}

// What copy_header keeps, drops and clears.
TEST(CopyHeader, KeptDroppedCleared)
{
    // The source gets values that differ from what new_header sets, so a field that was kept can
    // be told from a fresh default. For instance machine_code is 7 here against 4 after
    // construction, and check is 27162 against 0.
    header *src = new_header(FT_SD);
    fixpart &c = src->common;
    c.check = 27162;
    std::strcpy(c.date, "Mon Jan  1 00:00:00 1990 ");
    std::strcpy(c.hdvers, "1.50");
    std::strcpy(c.prog, "maker");
    std::strcpy(c.vers, "2.0");
    std::strcpy(c.progdate, "1/1/90");
    std::strcpy(c.user, "me");
    c.ndrec = 100;
    c.tag = 1;
    c.nd1 = 3;
    c.nshort = 2;
    c.fixpartsiz = 40;
    c.hsize = 500;
    c.machine_code = 7;
    c.obx = 1;
    c.spares[9] = 11;
    src->hd.sd->sf = 8000.0f;
    src->hd.sd->nchan = 2;
    const float z[] = {1, 2}, p[] = {3};
    src->hd.sd->prefilter = new_zfunc(2, 1, z, p);
    add_comment(src, "a comment");
    src->variable.typtxt = strdup("type text");
    src->variable.refer = strdup("ref.sd");
    src->variable.current_path = strdup("host:/dir");
    // The reference header carries an item of its own, so the copy has to go down into refhd and
    // take its generic items too, not just its fixed part.
    src->variable.refhd = new_header(FT_SPEC);
    add_genhd_c("refitem", strdup("r"), 0, src->variable.refhd);
    add_source_file(src, "in.sd", new_header(FT_SD));
    // Six generic items go in. The copy drops encoding, sphere_hd_ptr and kaveril_hd_ptr and keeps
    // record_freq, foreign_hd_ptr and q, which gives the count of 3 checked below.
    add_genhd_d("record_freq", arr({8000.0}), 1, src);
    add_genhd_c("encoding", strdup("pcm"), 0, src);
    add_genhd_l("sphere_hd_ptr", arr<int32_t>({5}), 1, src);
    add_genhd_l("kaveril_hd_ptr", arr<int32_t>({6}), 1, src);
    add_genhd_l("foreign_hd_ptr", arr<int32_t>({7}), 1, src);
    add_genhd_e("q", arr<int16_t>({1}), 1, quant_methods, src);

    // With the variable unset a fresh header has obx 0, while the source holds 1. The 0 found in
    // the copy therefore comes from the environment and not from the source.
    EnvVar env("ZUNA_OBX", nullptr);
    header *cp = copy_header(src);
    const fixpart &k = cp->common;
    // Kept.
    EXPECT_EQ(k.type, FT_SD);
    EXPECT_EQ(k.check, 27162);
    EXPECT_EQ(k.ndrec, 100);
    EXPECT_EQ(k.tag, 1);
    EXPECT_EQ(k.nd1, 3);
    EXPECT_EQ(k.nshort, 2);
    EXPECT_EQ(k.fixpartsiz, 40);
    EXPECT_EQ(k.hsize, 500);
    EXPECT_EQ(k.machine_code, 7);
    EXPECT_STREQ(k.user, "me");
    EXPECT_EQ(k.spares[9], 11);
    EXPECT_EQ(cp->hd.sd->sf, 8000.0f);
    EXPECT_EQ(cp->hd.sd->nchan, 2);
    ASSERT_NE(cp->hd.sd->prefilter, nullptr);
    // A different pointer with equal contents is the sign of a deep copy. Both headers are
    // released at the end, so a shared filter would be released twice.
    EXPECT_NE(cp->hd.sd->prefilter, src->hd.sd->prefilter);
    EXPECT_EQ(cp->hd.sd->prefilter->zeros[1], 2.0f);
    EXPECT_STREQ(cp->variable.typtxt, "type text");
    EXPECT_NE(cp->variable.typtxt, src->variable.typtxt);
    EXPECT_STREQ(cp->variable.refer, "ref.sd");
    EXPECT_STREQ(cp->variable.current_path, "host:/dir");
    ASSERT_NE(cp->variable.refhd, nullptr);
    EXPECT_NE(cp->variable.refhd, src->variable.refhd);
    EXPECT_EQ(cp->variable.refhd->common.type, FT_SPEC);
    EXPECT_STREQ(static_cast<char *>(get_genhd("refitem", cp->variable.refhd)), "r");
    EXPECT_EQ(get_genhd_val("record_freq", cp, 0), 8000.0);
    EXPECT_EQ(get_genhd_val_l("foreign_hd_ptr", cp, 0), 7);
    // An enumerated item is of use only with its code table, so the copy must carry the table
    // along with the value.
    EXPECT_STREQ(genhd_codes("q", cp)[1], "LPC10");
    // Set again.
    EXPECT_EQ(k.obx, 0);
    // The copy is stamped with its own header version instead of the 1.50 of the source.
    EXPECT_STREQ(k.hdvers, "1.97");
    // Dropped.
    EXPECT_EQ(get_genhd("encoding", cp), nullptr);
    EXPECT_EQ(get_genhd("sphere_hd_ptr", cp), nullptr);
    EXPECT_EQ(get_genhd("kaveril_hd_ptr", cp), nullptr);
    EXPECT_EQ(cp->variable.ngen, 3);
    // Cleared.
    EXPECT_EQ(k.prog[0], '\0');
    EXPECT_EQ(k.vers[0], '\0');
    EXPECT_EQ(k.date[0], '\0');
    EXPECT_EQ(k.progdate[0], '\0');
    // The source has a comment and one source file with its header, so these empty fields show
    // that copy_header leaves history behind. A caller that wants it recorded adds the old header
    // with add_source_file, as the ownership test does.
    EXPECT_EQ(cp->variable.comment, nullptr);
    EXPECT_EQ(cp->variable.nnames, 0);
    EXPECT_EQ(cp->variable.nheads, 0);
    EXPECT_EQ(cp->variable.source[0], nullptr);
    EXPECT_EQ(cp->variable.srchead[0], nullptr);

    free_header(src);
    free_header(cp);
}

// Derived flags and source field names survive only from a source whose version is late enough.
// 1.34 and an empty version lose them and 1.70 keeps them, the same split that old_version shows
// against 1.34 in its own table.
TEST(CopyHeader, FeaDerivedByVersion)
{
    struct Case {
        const char *hdvers;
        bool derived;
    } cases[] = {{"1.34", false}, {"1.70", true}, {"", false}};
    for (const Case &c : cases) {
        header *src = fea_header_with_fields(c.hdvers);
        header *cp = copy_header(src);
        const fea_header *f = cp->hd.fea;
        EXPECT_EQ(f->field_order, 0);
        EXPECT_EQ(f->field_count, 2);
        EXPECT_NE(f->names, src->hd.fea->names);
        EXPECT_STREQ(f->names[0], "spec");
        EXPECT_STREQ(f->names[1], "kind");
        // The copied name list must end in null like the one strlist made: two names, then the
        // terminator.
        EXPECT_EQ(f->names[2], nullptr);
        EXPECT_EQ(f->sizes[0], 8);
        EXPECT_EQ(f->types[1], CODED);
        EXPECT_EQ(f->ranks[0], 1);
        ASSERT_NE(f->dimens[0], nullptr);
        EXPECT_EQ(f->dimens[0][0], 8);
        EXPECT_EQ(f->dimens[1], nullptr);
        // Empty slots have to stay null in the copy and filled ones must point to new storage,
        // since both headers release their lists.
        EXPECT_EQ(f->enums[0], nullptr);
        EXPECT_NE(f->enums[1], src->hd.fea->enums[1]);
        EXPECT_STREQ(f->enums[1][1], "ONE");
        EXPECT_EQ(f->enums[1][2], nullptr);
        EXPECT_EQ(f->derived[0], c.derived ? 1 : 0) << c.hdvers;
        EXPECT_EQ(f->derived[1], 0);
        if (c.derived) {
            ASSERT_NE(f->srcfields[0], nullptr);
            EXPECT_STREQ(f->srcfields[0][1], "im");
        } else {
            EXPECT_EQ(f->srcfields[0], nullptr) << c.hdvers;
        }
        EXPECT_EQ(f->srcfields[1], nullptr);
        free_header(cp);
        free_header(src);
    }
}

// func_spec selects the count by which gains and wts are copied: 1 takes nbands, here 2, and 2
// takes npoints, here 3. With 0 neither array is copied. bandedges and points are copied in all
// three cases by their own counts.
TEST(CopyHeader, FilterArraysByFunctionSpec)
{
    struct Case {
        int func_spec;
        bool weights;
        int n;
    } cases[] = {{1, true, 2}, {2, true, 3}, {0, false, 0}};
    for (const Case &c : cases) {
        header *src = new_header(FT_FILT);
        filt_header *f = src->hd.filt;
        f->func_spec = static_cast<int16_t>(c.func_spec);
        f->nbands = 2;
        f->npoints = 3;
        // Two edges for each of the two bands, so the copy has to take 2 * nbands = 4 values;
        // index 3 is the last of them.
        f->bandedges = arr<float>({1, 2, 3, 4});
        f->points = arr<float>({5, 6, 7});
        f->gains = arr<float>({8, 9, 10});
        f->wts = arr<float>({11, 12, 13});
        header *cp = copy_header(src);
        const filt_header *g = cp->hd.filt;
        EXPECT_EQ(g->bandedges[3], 4);
        EXPECT_EQ(g->points[2], 7);
        if (c.weights) {
            // Looks at the last element that the selected count covers: gains[1] = 9 for bands and
            // gains[2] = 10 for points. A copy that stops one short is caught here.
            EXPECT_EQ(g->gains[c.n - 1], f->gains[c.n - 1]);
            EXPECT_EQ(g->wts[c.n - 1], f->wts[c.n - 1]);
        } else {
            EXPECT_EQ(g->gains, nullptr);
            EXPECT_EQ(g->wts, nullptr);
        }
        free_header(src);
        free_header(cp);
    }
}

// freqs is the exception to deep copying: the copy holds the same pointer, and neither release may
// free it. Here it is an array on the stack, so freeing it would be an error at once.
TEST(CopyHeader, SpecSharesFrequencies)
{
    header *src = new_header(FT_SPEC);
    float freqs[] = {100, 200};
    src->hd.spec->freqs = freqs;   // not owned by the header
    src->hd.spec->num_freqs = 2;
    header *cp = copy_header(src);
    EXPECT_EQ(cp->hd.spec->freqs, freqs);
    free_header(cp);
    free_header(src);
}

// A header with every owned part, and its copy, released in either order;
// the sanitizer build reports any leak or double release.
TEST(Ownership, CopyAndOriginalFreedInEitherOrder)
{
    for (int order = 0; order < 2; ++order) {
        header *src = fea_header_with_fields("1.97");
        add_source_file(src, "a.sd", new_header(FT_SD));
        // The inner header has a source header of its own, two levels below src, so one
        // free_header call has to work its way down through the nesting.
        header *inner = new_header(FT_FEA);
        add_source_file(inner, nullptr, new_header(0));
        add_source_file(src, "b.sd", inner);
        const float z[] = {1};
        header *ref = new_header(FT_SPEC);
        // No poles are given: the count is 0 and the pointer null, so release must cope with a
        // filter that is half empty.
        ref->hd.spec->pre_emp = new_zfunc(1, 0, z, nullptr);
        add_source_file(ref, "r", new_header(FT_SD));
        add_genhd_c("r", strdup("v"), 0, ref);
        src->variable.refhd = ref;
        src->variable.typtxt = strdup("t");
        src->variable.refer = strdup("r");
        src->variable.current_path = strdup("h:/d");
        add_comment(src, "c");
        add_genhd_e("k", arr<int16_t>({1}), 1, spfrm_names, src);
        add_genhd_d("x", arr({1.0}), 1, src);
        add_genhd_l("x", nullptr, 1, src);   // leaves retired storage behind
        header *cp = copy_header(src);
        // copy_header leaves sources out, so cp receives one here, a second copy of src. Each of
        // the two trees then owns nested headers, and releasing either must not reach into the
        // other.
        add_source_file(cp, "src", copy_header(src));
        if (order == 0) {
            free_header(src);
            free_header(cp);
        } else {
            free_header(cp);
            free_header(src);
        }
    }
}

// Null is accepted by both release functions. A header with dimens but no ranks gives no way to
// tell which rows are filled; free_header reports that and still returns. The single row is left
// null here, so no storage is lost.
TEST(Ownership, FreeNullAndFreeDimensWithoutRanks)
{
    free_header(nullptr);
    free_strlist(nullptr);
    header *h = new_header(FT_FEA);
    h->hd.fea->field_count = 1;
    h->hd.fea->dimens = static_cast<int32_t **>(std::calloc(1, sizeof(int32_t *)));
    testing::internal::CaptureStderr();
    free_header(h);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "free_header: non-NULL dimens but NULL ranks");
}

TEST(Ownership, FreeHeaderSetsDebugFromEnvironment)
{
    ZunaDebug = 0;
    {
        // Set but empty still counts as set: ZUNADEBUG turns debugging on by being present, not by
        // its value.
        EnvVar env("ZUNADEBUG", "");
        free_header(new_header(0));
    }
    EXPECT_EQ(ZunaDebug, 1);
    ZunaDebug = 0;
}

// A null name is recorded as "NONE". nnames counts the entries and nheads only those that came
// with a header, so the two differ once a name is added without one.
TEST(SourceFiles, RecordsNamesAndHeaders)
{
    header *h = new_header(FT_FEA);
    header *s = new_header(FT_SD);
    add_source_file(h, nullptr, s);
    EXPECT_STREQ(h->variable.source[0], "NONE");
    EXPECT_EQ(h->variable.srchead[0], s);
    EXPECT_EQ(h->variable.nheads, 1);
    add_source_file(h, "named", nullptr);
    EXPECT_STREQ(h->variable.source[1], "named");
    EXPECT_EQ(h->variable.nnames, 2);
    EXPECT_EQ(h->variable.nheads, 1);
    // Eight more names on top of the two above fill the table to its limit of 10.
    for (int i = 2; i < 10; ++i)
        add_source_file(h, "more", nullptr);
    // A refused header stays with the caller, so it must be released separately; an accepted one
    // goes with h.
    header *refused = new_header(0);
    testing::internal::CaptureStderr();
    add_source_file(h, "eleventh", refused);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "add_source_file: warning: too many source files\n");
    EXPECT_EQ(h->variable.nnames, 10);
    free_header(h);
    free_header(refused);   // not adopted
}

// The foreign header moves to the target only when the source has a nonzero pointer and a length
// that is not below 1, and the target has no length or a length of 0. A target that already holds
// 50 bytes keeps its own.
TEST(SourceFiles, ForeignHeaderFollowsTheData)
{
    struct Case {
        double src_len;
        int32_t src_ptr;
        double own_len;   // < 0: no item in the target
        bool copied;
    } cases[] = {
        {100, 3, -1, true}, {0.5, 3, -1, false}, {100, 0, -1, false},
        {100, 3, 0, true},  {100, 3, 50, false},
    };
    for (const Case &c : cases) {
        header *h = new_header(FT_FEA);
        if (c.own_len >= 0)
            add_genhd_d("foreign_hd_length", arr({c.own_len}), 1, h);
        header *s = new_header(FT_SD);
        add_genhd_d("foreign_hd_length", arr({c.src_len}), 1, s);
        add_genhd_l("foreign_hd_ptr", arr({c.src_ptr}), 1, s);
        add_source_file(h, "s", s);
        // The last argument is the value returned when the item is absent, so -1 means that no
        // pointer was taken over.
        EXPECT_EQ(get_genhd_val_l("foreign_hd_ptr", h, -1), c.copied ? c.src_ptr : -1) << c.src_len;
        if (c.copied) {
            EXPECT_EQ(get_genhd_val("foreign_hd_length", h, -1), c.src_len);
        }
        free_header(h);
    }
}

TEST(SourceFiles, SelfOrRepeatedSourceIsNotOwnedTwice)
{
    header *h = new_header(FT_FEA);
    add_genhd_c("mark", strdup("m"), 0, h);
    // Adopting the header as its own source would create a cycle that release could never finish.
    // A copy is stored in its place, and the "mark" item shows that it was made from h.
    add_source_file(h, "self", h);
    ASSERT_NE(h->variable.srchead[0], nullptr);
    EXPECT_NE(h->variable.srchead[0], h);
    EXPECT_STREQ(static_cast<char *>(get_genhd("mark", h->variable.srchead[0])), "m");

    header *s = new_header(FT_SD);
    add_source_file(h, "s", s);
    add_source_file(h, "s again", s);
    EXPECT_EQ(h->variable.srchead[1], s);
    // The second time s is added, a copy is stored. Otherwise two slots would own one header and
    // release it twice.
    EXPECT_NE(h->variable.srchead[2], s);
    EXPECT_EQ(h->variable.nheads, 3);
    free_header(h);   // each header released once, no endless walk
}

TEST(Comments, AppendAndLimit)
{
    // Text is appended with no separator, so a caller who wants line breaks supplies them, as
    // "cd\n" does.
    header *h = new_header(0);
    add_comment(h, nullptr);
    EXPECT_EQ(h->variable.comment, nullptr);
    add_comment(h, "ab");
    add_comment(h, "cd\n");
    EXPECT_STREQ(h->variable.comment, "abcd\n");
    free_header(h);

    // The reader takes at most 24000 bytes of text including its NUL, so
    // 23999 characters in all is the most a comment may hold.
    struct Case {
        size_t have, add;
        bool ok;
    } cases[] = {{23989, 10, true}, {23990, 10, false}, {0, 23999, true}, {0, 24000, false}};
    // The limit applies to the sum: 23989 + 10 = 23999 fits, 23990 + 10 = 24000 does not. A text
    // that does not fit is refused whole and the old comment stays as it was.
    for (const Case &c : cases) {
        header *g = new_header(0);
        if (c.have)
            add_comment(g, std::string(c.have, 'x').c_str());
        // Capture starts after the first add, so err holds only what the second one printed.
        testing::internal::CaptureStderr();
        add_comment(g, std::string(c.add, 'y').c_str());
        std::string err = testing::internal::GetCapturedStderr();
        size_t len = g->variable.comment ? std::strlen(g->variable.comment) : 0;
        EXPECT_EQ(len, c.ok ? c.have + c.add : c.have);
        EXPECT_EQ(err, c.ok ? "" : "add_comment: comment field at max length (23999) comment not added.\n");
        free_header(g);
    }
}

// The counts are stored as given, even -1, while the array behind a count that is not positive
// stays null. Code that uses nsiz or dsiz must therefore test the sign before it touches the
// array.
TEST(Zfunc, CopiesValuesAndIgnoresNonPositiveCounts)
{
    const float zeros[] = {0.5f, -0.25f};
    zfunc *z = new_zfunc(2, -1, zeros, nullptr);
    EXPECT_EQ(z->nsiz, 2);
    EXPECT_EQ(z->dsiz, -1);
    EXPECT_NE(z->zeros, zeros);
    EXPECT_EQ(z->zeros[1], -0.25f);
    EXPECT_EQ(z->poles, nullptr);
    zfunc *c = copy_zfunc(z);
    EXPECT_NE(c->zeros, z->zeros);
    EXPECT_EQ(c->zeros[0], 0.5f);
    EXPECT_EQ(copy_zfunc(nullptr), nullptr);
    free_zfunc(z);
    free_zfunc(c);
    free_zfunc(nullptr);
}

TEST(ArrayCopies, CountsAndNulls)
{
    const int16_t s[] = {1, -2, 3};
    // 70000 does not fit in 16 bits, so a copy that narrowed the values would change it.
    const int32_t l[] = {70000, -1};
    const float f[] = {1.5f};
    int16_t *cs = copy_shorts(s, 3);
    int32_t *cl = copy_longs(l, 2);
    float *cf = copy_floats(f, 1);
    EXPECT_EQ(cs[1], -2);
    EXPECT_EQ(cl[0], 70000);
    EXPECT_EQ(cf[0], 1.5f);
    // A zero count, a null source and a negative count all give null instead of an empty
    // allocation. Copies that do exist are released with std::free.
    EXPECT_EQ(copy_shorts(s, 0), nullptr);
    EXPECT_EQ(copy_longs(nullptr, 2), nullptr);
    EXPECT_EQ(copy_floats(f, -4), nullptr);
    std::free(cs);
    std::free(cl);
    std::free(cf);
}

// old_version returns 1 when the header version is not later than the given one, equality
// included: 1.34 against 1.34 is old. An empty version also counts as old.
TEST(Switches, OldVersionAndFlags)
{
    struct Case {
        const char *hdvers, *v;
        int want;
    } cases[] = {{"1.34", "1.34", 1}, {"1.70", "1.34", 0}, {"", "1.34", 1}, {"1.2", "1.34", 1},
                 {"2", "1.97", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(old_version(c.hdvers, c.v), c.want) << c.hdvers << " " << c.v;

    EXPECT_EQ(update_date, 1);
    inhibit_hdr_date();
    EXPECT_EQ(update_date, 0);
    // Put back by hand because update_date is shared by the whole process and later tests would
    // otherwise run with dating switched off.
    update_date = 1;

    EXPECT_EQ(get_old_sphere_flag(), 0);
    // The setter reduces its argument to 0 or 1, so 5 is read back as 1.
    set_old_sphere_flag(5);
    EXPECT_EQ(get_old_sphere_flag(), 1);
    set_old_sphere_flag(0);
    EXPECT_EQ(get_old_sphere_flag(), 0);
}

TEST(HostStamp, SetPvdFillsProgramFields)
{
    header *h = new_header(FT_FEA);
    // Fills the field with characters and no NUL, so the string comparison passes only if set_pvd
    // writes a terminator too. The function also returns the header it was given.
    std::memset(h->common.prog, 'z', sizeof h->common.prog);
    EXPECT_EQ(set_pvd(h), h);
    EXPECT_STREQ(h->common.prog, "sndtake");
    EXPECT_STREQ(h->common.vers, "1.1");
    EXPECT_STREQ(h->common.progdate, "11/8/96");
    free_header(h);
}

// A null header ends the process with a message instead of returning an error. Each death check
// runs its statement in a child process and matches the text against what that child writes to
// stderr.
TEST(HeaderDeath, NullHeaders)
{
    EXPECT_DEATH(add_comment(nullptr, "x"), "QRV assertion failed: add_comment: hd NULL");
    EXPECT_DEATH(add_source_file(nullptr, "x", nullptr), "add_source_file: hd is NULL");
}

} // namespace
