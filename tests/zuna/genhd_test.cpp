// Generic header items: table order, replacement, typed getters, code lists,
// copies and file-name items.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "zuna/genhd.h"
#include "zuna/header.h"

namespace {

// Heap storage for an item to adopt.
template <typename T>
T *heap(std::initializer_list<T> values)
{
    // The element count is not kept with the storage. Callers pass it separately and it must match
    // the list, as in heap({1.0, 2.0}) with a count of 2.
    T *p = static_cast<T *>(std::malloc(values.size() * sizeof(T)));
    std::copy(values.begin(), values.end(), p);
    return p;
}

char *heap_text(const char *s)
{
    // strdup gives a writable heap copy, because an item takes over its storage and a string
    // literal could not be freed.
    return strdup(s);
}

// Owns one FT_FEA header for the length of a scope and converts to header *, so it can be handed
// straight to the library calls. Items added to it go with it when the header is freed. It must
// not be copied, since both copies would free the same header.
struct Hd {
    header *h = new_header(FT_FEA);
    ~Hd() { free_header(h); }
    operator header *() const { return h; }
};

// Returns the item names in the order genhd_list gives them and checks that the array ends with a
// null pointer. Only the array is freed here; the strings are not, so they are copied out first. A
// header without items yields a null array and an empty result.
std::vector<std::string> listed(header *h)
{
    int n = -1;
    char **names = genhd_list(&n, h);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(names[i]);
    EXPECT_EQ(names ? names[n] : nullptr, nullptr);
    std::free(names);
    return out;
}

TEST(GenhdTable, ListsInBucketOrderNewestFirst)
{
    // Buckets worked out by hand: sum of signed chars mod 100, negatives + 100.
    struct Case {
        const char *name;
        // Bucket worked out by hand. "ab" is 97 + 98 = 195, which leaves 95; "\x80" is -128, which
        // leaves -28 and becomes 72.
        int bucket;
    } cases[] = {
        {"a", 97},      // 97
        {"c", 99},      // 99
        {"ab", 95},     // 195
        {"d", 0},       // 100
        {"\xff", 99},   // -1 -> 99, added after "c": listed before it
        {"\x80", 72},   // -128 -> -28 -> 72
        {"e", 1},       // 101
        {"22", 0},      // 100, added after "d"
    };
    Hd h;
    for (const Case &c : cases)
        add_genhd_l(c.name, nullptr, 1, h);
    EXPECT_EQ(h.h->variable.ngen, 8);
    for (const Case &c : cases) {
        bool found = false;
        // Walks the chain of the expected bucket, because the listing below shows only the
        // relative order of buckets, not their numbers.
        for (gen_hd *g = h.h->variable.gentab[c.bucket]; g; g = g->next)
            found |= std::strcmp(g->name, c.name) == 0;
        EXPECT_TRUE(found) << c.name;
    }
    // Buckets run from 0 to 99, and within one the later item comes first: "22" before "d" in
    // bucket 0, "\xff" before "c" in bucket 99.
    std::vector<std::string> want = {"22", "d", "e", "\x80", "ab", "a", "\xff", "c"};
    EXPECT_EQ(listed(h), want);
}

TEST(GenhdTable, EmptyListIsNull)
{
    Hd h;
    // Starts at 5 to show that the count is written even when the returned list is null.
    int n = 5;
    EXPECT_EQ(genhd_list(&n, h), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(GenhdTable, ReplacingKeepsOneItemAndOldStorage)
{
    Hd h;
    double *first = add_genhd_d("x", heap({1.5}), 1, h);
    // Same name with another type and count: the item is replaced, not added, so ngen stays 1.
    // Null data asks for zeroed storage, which second[2] confirms.
    int32_t *second = add_genhd_l("x", nullptr, 3, h);
    EXPECT_EQ(h.h->variable.ngen, 1);
    int size = 0;
    EXPECT_EQ(genhd_type("x", &size, h), LONG);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(get_genhd("x", h), second);
    EXPECT_EQ(second[2], 0);
    // A caller still holding the replaced storage reads it safely.
    EXPECT_EQ(*first, 1.5);
    // Handing the old storage back makes it the item's again (freed once).
    add_genhd_d("x", first, 1, h);
    // The item is back on its first storage, so the value set at the start is read again. The
    // header's end must then free that block only once.
    EXPECT_EQ(get_genhd_val("x", h, 0.0), 1.5);
    EXPECT_EQ(listed(h), std::vector<std::string>{"x"});
}

TEST(GenhdAdd, CharSizeFromText)
{
    Hd h;
    // A size of 0 means that the length is taken from the text, terminator included: "abc" gives
    // 4.
    char *t = add_genhd_c("t", heap_text("abc"), 0, h);
    int size = 0;
    EXPECT_EQ(genhd_type("t", &size, h), CHAR);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(t[3], '\0');
}

TEST(GenhdAdd, NullDataGivesZeroedStorage)
{
    Hd h;
    double *d = add_genhd_d("z", nullptr, 4, h);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d[i], 0.0);
}

TEST(GenhdAddDeath, BrokenPreconditions)
{
    // Each EXPECT_DEATH statement runs in a child process, so the failing calls leave this header
    // unchanged for the next check.
    Hd h;
    const char *codes[] = {"NONE", "A", nullptr};
    EXPECT_DEATH(add_genhd("b", BYTE, 1, nullptr, nullptr, h),
                 "QRV assertion failed: Type BYTE not implemented for generics yet");
    EXPECT_DEATH(add_genhd("c", CODED, 1, nullptr, nullptr, h),
                 "QRV assertion failed: Bad codes in add_genhd");
    EXPECT_DEATH(add_genhd("u", UNDEF, 1, nullptr, nullptr, h), "Bad type in add_genhd");
    // Type number 11 is refused with the same message as UNDEF.
    EXPECT_DEATH(add_genhd("u", 11, 1, nullptr, nullptr, h), "Bad type in add_genhd");
    EXPECT_DEATH(add_genhd("s", SHORT, 0, nullptr, nullptr, h), "error in add_genhd");
    EXPECT_DEATH(add_genhd_d(nullptr, nullptr, 1, h), "Bad args in add_genhd_d");
    EXPECT_DEATH(add_genhd_e("e", nullptr, 1, nullptr, h), "Bad args in add_genhd_e");
    EXPECT_DEATH(add_genhd_e("e", nullptr, 1, codes, nullptr), "Bad args in add_genhd_e");
    EXPECT_DEATH(get_genhd("x", nullptr), "Bad args to get_genhd");
    EXPECT_DEATH(genhd_list(nullptr, nullptr), "hd is NULL in genhd_list");
}

// The numeric getters over every item type.
TEST(GenhdGet, ValuesOverEveryType)
{
    const char *codes[] = {"NONE", "A", nullptr};
    struct Case {
        const char *name;
        int type;
        // False for types the numeric getters refuse: they return the caller's default and report
        // the type on stderr.
        bool numeric;
        double val;
        // Expected from the long getter, which cuts toward zero: -2.7 gives -2 and 1.5 gives 1.
        int32_t val_l;
    } cases[] = {
        {"d", DOUBLE, true, -2.7, -2},
        {"f", FLOAT, true, 1.5, 1},
        {"l", LONG, true, -70000, -70000},
        {"s", SHORT, true, -3, -3},
        {"c", CHAR, false, 0, 0},
        {"k", CODED, false, 0, 0},
        {"ef", EFILE, false, 0, 0},
        {"af", AFILE, false, 0, 0},
    };
    Hd h;
    add_genhd_d("d", heap({-2.7}), 1, h);
    add_genhd_f("f", heap({1.5f}), 1, h);
    add_genhd_l("l", heap<int32_t>({-70000}), 1, h);
    add_genhd_s("s", heap<int16_t>({-3}), 1, h);
    // The text "7" looks like a number but is not parsed as one; a CHAR item still gives the
    // default.
    add_genhd_c("c", heap_text("7"), 0, h);
    add_genhd_e("k", heap<int16_t>({1}), 1, codes, h);
    add_genhd_efile("ef", "/x", h);
    add_genhd_afile("af", "/y", h);
    for (const Case &c : cases) {
        EXPECT_EQ(genhd_type(c.name, nullptr, h), c.type) << c.name;
        testing::internal::CaptureStderr();
        double v = get_genhd_val(c.name, h, 5.0);
        int32_t l = get_genhd_val_l(c.name, h, 9);
        // This getter reports under the name get_genhd_val, so for a refused type the third
        // message below repeats the first.
        double a = get_genhd_val_array(c.name, 0, h, 5.0);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.numeric) {
            EXPECT_DOUBLE_EQ(v, c.val) << c.name;
            EXPECT_EQ(l, c.val_l) << c.name;
            EXPECT_DOUBLE_EQ(a, c.val) << c.name;
            EXPECT_EQ(err, "") << c.name;
        } else {
            EXPECT_EQ(v, 5.0) << c.name;
            EXPECT_EQ(l, 9) << c.name;
            EXPECT_EQ(a, 5.0) << c.name;
            std::string tn = type_codes[c.type];
            EXPECT_EQ(err, "get_genhd_val: default value returned for " + std::string(c.name) +
                               " because type is " + tn + "\n" +
                               "get_genhd_val_l: default value returned for " + c.name +
                               " because type is " + tn + "\n" +
                               "get_genhd_val: default value returned for " + c.name +
                               " because type is " + tn + "\n");
        }
    }
}

TEST(GenhdGet, AbsentAndPastTheEndAreSilentDefaults)
{
    Hd h;
    add_genhd_d("v", heap({1.0, 2.0}), 2, h);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_genhd_val("n", h, 5.0), 5.0);
    EXPECT_EQ(get_genhd_val_l("n", h, 6), 6);
    EXPECT_EQ(get_genhd_val_array("v", 1, h, 5.0), 2.0);
    // The item holds two values, so index 2 is just past the end and gives the default without a
    // message. A negative index, checked last, ends the process instead.
    EXPECT_EQ(get_genhd_val_array("v", 2, h, 5.0), 5.0);
    EXPECT_EQ(get_genhd("n", h), nullptr);
    EXPECT_EQ(genhd_type("n", nullptr, h), UNDEF);
    EXPECT_EQ(genhd_codes("v", h), nullptr);
    EXPECT_EQ(get_genhd_coded("v", h), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_DEATH(get_genhd_val_array("v", -1, h, 0.0), "index less than zero in get_genhd_val");
}

TEST(GenhdGet, LongSaturatesAndNanGivesDefault)
{
    // Values beyond the 32-bit range stop at its limits, and a fraction is cut off first, so
    // 2147483647.9 still gives the largest long. NaN has no nearest value and yields the default,
    // 42.
    struct Case {
        double v;
        int32_t want;
    } cases[] = {
        {1e12, std::numeric_limits<int32_t>::max()},
        {-1e12, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
        {std::nan(""), 42},
        {2147483647.9, 2147483647},
        {-0.9, 0},
    };
    Hd h;
    for (const Case &c : cases) {
        // Adding "v" again replaces it, so the getter sees only this round's value.
        add_genhd_d("v", heap({c.v}), 1, h);
        EXPECT_EQ(get_genhd_val_l("v", h, 42), c.want) << c.v;
    }
}

TEST(GenhdCoded, CodeListIsCopiedAndDecoded)
{
    Hd h;
    // The names live in strings the test can overwrite, so a list that merely kept the caller's
    // pointers would show up as wrong text later.
    std::vector<std::string> texts = {"NONE", "PWR", "DB"};
    const char *codes[] = {texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), nullptr};
    // Three codes exist, numbered 0 to 2. Value 2 decodes to "DB" and 0 to "NONE", while 3, the
    // slot of the closing null, and -1 are out of range and must give "invalid code" without being
    // used as an index.
    add_genhd_e("spec_type", heap<int16_t>({2, 3, -1, 0}), 4, codes, h);
    texts.assign(3, "gone");   // the caller's list no longer holds the names

    char **kept = genhd_codes("spec_type", h);
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(static_cast<void *>(kept), static_cast<void *>(codes));
    EXPECT_STREQ(kept[1], "PWR");
    EXPECT_EQ(kept[3], nullptr);

    const char **dec = get_genhd_coded("spec_type", h);
    ASSERT_NE(dec, nullptr);
    EXPECT_STREQ(dec[0], "DB");
    EXPECT_STREQ(dec[1], "invalid code");
    EXPECT_STREQ(dec[2], "invalid code");
    EXPECT_STREQ(dec[3], "NONE");
    // The caller frees the decoded array but not the strings it points to.
    std::free(dec);

    // A copy gets its own list.
    Hd d;
    EXPECT_EQ(copy_genhd(d, h, "spec_type"), 1);
    char **copied = genhd_codes("spec_type", d);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, kept);
    // Array and strings are both separate, so freeing either header leaves the other's list whole.
    EXPECT_NE(copied[2], kept[2]);
    EXPECT_STREQ(copied[2], "DB");
}

TEST(GenhdCoded, ReplacingWithItsOwnListIsSafe)
{
    Hd h;
    add_genhd_e("k", nullptr, 1, sptyp_names, h);
    // The code list passed in belongs to the item this call replaces, so it has to be copied
    // before the old item's list goes away.
    add_genhd_e("k", nullptr, 2, genhd_codes("k", h), h);
    EXPECT_STREQ(genhd_codes("k", h)[4], "CPLX");
}

TEST(GenhdCopy, CopiesAllItemsWithOwnStorage)
{
    Hd src, dst;
    add_genhd_d("a", heap({1.0, 2.0}), 2, src);
    add_genhd_c("b", heap_text("text"), 0, src);
    add_genhd_l("a", heap<int32_t>({7}), 1, dst);   // replaced by the copy
    EXPECT_EQ(copy_genhd(dst, src, nullptr), 2);
    // Equal listings also show that the old LONG "a" in dst was replaced and not kept beside the
    // copy.
    EXPECT_EQ(listed(dst), listed(src));
    EXPECT_NE(get_genhd("a", dst), get_genhd("a", src));
    EXPECT_EQ(genhd_type("a", nullptr, dst), DOUBLE);
    EXPECT_EQ(get_genhd_val_array("a", 1, dst, 0), 2.0);
    EXPECT_STREQ(static_cast<char *>(get_genhd("b", dst)), "text");
    EXPECT_EQ(copy_genhd(dst, src, "absent"), 0);
    Hd empty;
    EXPECT_EQ(copy_genhd(dst, empty, nullptr), 0);
    // Into itself: values unchanged, no item added.
    EXPECT_EQ(copy_genhd(src, src, nullptr), 2);
    // Copying a header into itself replaces items in the table being walked. The walk must still
    // visit each item once, so the count stays 2.
    EXPECT_EQ(src.h->variable.ngen, 2);
    EXPECT_EQ(get_genhd_val_array("a", 1, src, 0), 2.0);
}

TEST(GenhdCopyUniq, RenamesWithoutLosingItems)
{
    Hd src, dst;
    // "a1" (bucket 46) is copied before "a" (97): "a" must not be renamed onto it.
    add_genhd_l("a", heap<int32_t>({1}), 1, src);
    add_genhd_l("a1", heap<int32_t>({2}), 1, src);
    add_genhd_l("a", heap<int32_t>({0}), 1, dst);
    EXPECT_EQ(copy_genhd_uniq(dst, src, nullptr), 2);
    // dst held "a" with 0. "a1" arrives first and keeps its name; then "a" finds both "a" and "a1"
    // taken and becomes "a2". That makes three items, with the old "a" untouched.
    EXPECT_EQ(dst.h->variable.ngen, 3);
    EXPECT_EQ(get_genhd_val_l("a", dst, -1), 0);
    EXPECT_EQ(get_genhd_val_l("a1", dst, -1), 2);
    EXPECT_EQ(get_genhd_val_l("a2", dst, -1), 1);
    EXPECT_NE(get_genhd("a2", dst), get_genhd("a", src));

    EXPECT_EQ(copy_genhd_uniq(dst, src, "absent"), 0);
    EXPECT_EQ(copy_genhd_uniq(dst, src, "a"), 1);
    // "a", "a1" and "a2" are in use by now, so the next free number is 3.
    EXPECT_EQ(get_genhd_val_l("a3", dst, -1), 1);

    // Into a header without items it is a plain copy.
    Hd fresh;
    EXPECT_EQ(copy_genhd_uniq(fresh, src, nullptr), 2);
    EXPECT_EQ(listed(fresh), listed(src));

    // Into itself: every item gains a renamed twin.
    EXPECT_EQ(copy_genhd_uniq(src, src, nullptr), 2);
    // Two items plus two twins. The twins land in the table being copied from, and must not be
    // copied again in the same pass.
    EXPECT_EQ(src.h->variable.ngen, 4);
}

TEST(GenhdFile, NamesAreMadeAbsolute)
{
    Hd h;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    add_genhd_efile("rel", "data/x.sd", h);
    // A relative name gets the current directory put in front of it, so the item still names the
    // same file after a change of directory.
    EXPECT_EQ(std::string(get_genhd_efile_name("rel", h)), std::string(cwd) + "/data/x.sd");
    int size = 0;
    genhd_type("rel", &size, h);
    // The item size counts the terminator, as it does for CHAR items.
    EXPECT_EQ(static_cast<size_t>(size), std::strlen(cwd) + std::strlen("/data/x.sd") + 1);

    add_genhd_afile("remote", "host:/abs/p", h);
    // A name with a host and a full path is kept as given; the current directory is not put in
    // front of it.
    EXPECT_STREQ(get_genhd_afile_name("remote", h), "host:/abs/p");
    EXPECT_EQ(get_genhd_efile_name("remote", h), nullptr);   // AFILE, not EFILE
    EXPECT_EQ(get_genhd_afile_name("none", h), nullptr);
    add_genhd_efile("abs", "/abs/q", h);
    EXPECT_STREQ(get_genhd_efile_name("abs", h), "/abs/q");

    // A relative path on another host cannot be completed from the local directory. This is an
    // ordinary exit with status 1, not a failed assertion.
    EXPECT_EXIT(add_genhd_efile("bad", "host:rel/p", h), testing::ExitedWithCode(1),
                "add_genhd_xfile: when using a host name, a full path must be given.\n");
}

} // namespace
