// Truncated and hostile binary input: every case is refused with the read
// failure, without a crash, an overrun or an allocation the data cannot back.
#include "kaveril_support.h"

#include <sys/resource.h>

using namespace kaveril;

namespace {

int read_list(int enc, FieldList *list, FILE *f)
{
    return enc == NATIVE ? ReadNativeFieldList(list, f) : ReadObxFieldList(list, f, enc);
}

class BadInput : public KaverilTest, public ::testing::WithParamInterface<int> {
protected:
    // Reads an image that must fail, and checks the destination is untouched.
    void expect_refused(const Bytes &image)
    {
        FILE *f = stream_of(image);
        FieldList list = reinterpret_cast<FieldList>(this);
        EXPECT_EQ(read_list(GetParam(), &list, f), 0);
        EXPECT_EQ(list, reinterpret_cast<FieldList>(this));
        std::fclose(f);
    }
    Image image() const { return Image(GetParam()); }
    // One spec up to and including its dimensions.
    Image spec_head(int type, std::initializer_list<int32_t> dims) const
    {
        Image im = image();
        im.l32(1).str("x").s16(type).s16(int(dims.size()));
        for (int32_t d : dims)
            im.l32(d);
        return im;
    }
    // Finishes a spec head: no units, scale 1, offset 0, no axis names, occurrence.
    static Image &spec_tail(Image &im, int occurrence)
    {
        return im.str("").f64(0x3FF0000000000000ull).f64(0).l32(0).s16(occurrence);
    }
};

// A valid list with every kind of item: nested subfields, axis names,
// GLOBAL data of several types including a nested ARRAY.
Bytes rich_image(int enc)
{
    FieldList list = nullptr;
    FieldSpec *g = make_spec("g", DOUBLE, GLOBAL, {2});
    set_data<double>(g, {1.0, -0.25});
    g->axis_names = static_cast<char **>(std::calloc(1, sizeof(char *)));
    g->axis_names[0] = StrDup("ch");
    g->units = StrDup("Pa");
    AddField(&list, g);
    FieldSpec *a = make_spec("a", ARRAY, VIRTUAL);
    int16_t sv[] = {5, 6};
    int32_t sd[] = {2};
    Array *inner = static_cast<Array *>(std::malloc(sizeof(Array)));
    *inner = {SHORT, 1, static_cast<int32_t *>(std::malloc(4)), std::malloc(4)};
    std::memcpy(inner->dim, sd, 4);
    std::memcpy(inner->data, sv, 4);
    Array *outer = static_cast<Array *>(std::malloc(sizeof(Array)));
    *outer = {ARRAY, 0, nullptr, inner};
    a->data = outer;
    AddField(&list, a);
    FieldSpec *r = make_spec("r", LONG, REQUIRED, {3});
    AddSubfield(r, make_spec("c", CHAR, INCLUDED, {2}));
    set_data<char>(r->subfields[0], {'h', 'i'});
    AddField(&list, r);
    AddField(&list, make_spec("o", ULONG, OPTIONAL));
    FILE *f = std::tmpfile();
    int ok = enc == NATIVE ? WriteNativeFieldList(list, f) : WriteObxFieldList(list, f, enc);
    EXPECT_EQ(ok, 1);
    FieldList fields = TypeOrder(list);
    int32_t rv[3] = {1, -1, 7};
    char cv[2] = {'o', 'k'};
    kaveril::Ulong ov = 9;
    FieldSpec *c = r->subfields[0];
    void *c_saved = c->data;
    r->data = rv;
    c->data = cv;
    list[3]->data = &ov;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(enc == NATIVE ? WriteNativeRecord(fields, f) : WriteObxRecord(fields, f, enc), 1);
    r->data = nullptr;
    c->data = c_saved;
    list[3]->data = nullptr;
    std::free(fields);
    FreeFieldList(list);
    Bytes b = contents(f);
    std::fclose(f);
    return b;
}

TEST_P(BadInput, EveryPrefixOfAValidStreamFailsCleanly)
{
    const int enc = GetParam();
    const Bytes full = rich_image(enc);
    write_fieldlist_seed("rich_" + std::to_string(enc), enc, full);
    FILE *f = stream_of(full);
    FieldList list = nullptr;
    ASSERT_EQ(read_list(enc, &list, f), 1);
    const long list_size = std::ftell(f);
    FieldList fields = TypeOrder(list);
    ASSERT_EQ(FieldListLength(fields), 3);
    auto read_rec = [&](FILE *s) {
        return enc == NATIVE ? ReadNativeRecord(fields, s) : ReadObxRecord(fields, s, enc);
    };
    ASSERT_EQ(read_rec(f), 1);
    ASSERT_EQ(read_rec(f), 1);
    EXPECT_EQ(std::ftell(f), long(full.size()));
    std::fclose(f);

    for (long n = 0; n < list_size; n++) {
        SCOPED_TRACE(n);
        expect_refused(Bytes(full.begin(), full.begin() + n));
    }
    // Records cut anywhere: the first one that is whole still reads.
    const long rec = (long(full.size()) - list_size) / 2;
    for (long n = 0; n < rec * 2; n++) {
        FILE *s = stream_of(Bytes(full.begin() + list_size, full.begin() + list_size + n));
        EXPECT_EQ(read_rec(s), n >= rec ? 1 : 0) << n;
        if (n >= rec) {
            EXPECT_EQ(read_rec(s), 0) << n;
        }
        std::fclose(s);
    }
    std::free(fields);
    FreeFieldList(list);
}

TEST_P(BadInput, NegativeCountsAndLengthsAreRefused)
{
    // A negative string length.
    expect_refused(image().l32(1).l32(-1).bytes());
    // A negative rank.
    expect_refused(image().l32(1).str("x").s16(SHORT).s16(-1).bytes());
    // A negative dimension.
    Image im = spec_head(SHORT, {-2});
    expect_refused(spec_tail(im, GLOBAL).elem(0, 2).l32(0).bytes());
    // A negative number of axis names.
    im = spec_head(SHORT, {1});
    expect_refused(im.str("").f64(0).f64(0).l32(-1).s16(GLOBAL).bytes());
    // More axis names than dimensions.
    im = spec_head(SHORT, {1});
    expect_refused(im.str("").f64(0).f64(0).l32(2).str("a").str("b").s16(REQUIRED).l32(0).bytes());
    // An invalid type code.
    im = spec_head(19, {});
    expect_refused(spec_tail(im, REQUIRED).l32(0).bytes());
    // A NO_TYPE spec of nonzero rank has no dimensions to hold.
    im = spec_head(NO_TYPE, {2});
    expect_refused(spec_tail(im, REQUIRED).l32(0).bytes());
}

// Counts far beyond the data must fail at the end of the data, without
// asking for memory the count would imply.
class LimitedMemory {
public:
    LimitedMemory()
    {
        getrlimit(RLIMIT_AS, &old_);
#if !defined(__SANITIZE_ADDRESS__)
        rlimit lim = old_;
        lim.rlim_cur = rlim_t(4) << 30; // less than any huge request below
        setrlimit(RLIMIT_AS, &lim);
#endif
    }
    ~LimitedMemory() { setrlimit(RLIMIT_AS, &old_); }

private:
    rlimit old_;
};

TEST_P(BadInput, HugeCountsCostOnlyTheDataThatIsThere)
{
    LimitedMemory limit;
    // A string that claims 2^31 - 1 bytes.
    expect_refused(image().l32(1).l32(INT32_MAX).raw({'a', 'b'}).bytes());
    // A GLOBAL of 2^31 - 1 DOUBLE_COMPLEX elements (32 GiB) with a few bytes.
    Image im = spec_head(DOUBLE_COMPLEX, {INT32_MAX});
    expect_refused(spec_tail(im, GLOBAL).raw({1, 2, 3}).bytes());
    // A field count of 2^31 - 1 with one spec behind it.
    im = image();
    im.l32(INT32_MAX).str("x").s16(SHORT).s16(0);
    expect_refused(spec_tail(im, REQUIRED).l32(0).bytes());
    // A record of 2^31 - 1 SHORTs from a REQUIRED field whose header is fine.
    im = spec_head(SHORT, {INT32_MAX});
    FILE *f = stream_of(spec_tail(im, REQUIRED).l32(0).raw({1, 2, 3, 4}).bytes());
    FieldList list = nullptr;
    ASSERT_EQ(read_list(GetParam(), &list, f), 1);
    FieldList fields = FieldOrder(list);
    EXPECT_EQ(GetParam() == NATIVE ? ReadNativeRecord(fields, f) : ReadObxRecord(fields, f, GetParam()),
              0);
    std::free(fields);
    FreeFieldList(list);
    std::fclose(f);
    // Each failed at the end of the data, never for want of memory.
    const std::string p = GetParam() == NATIVE ? "Native" : "Obx";
    EXPECT_FALSE(said("Read" + p + "Data: allocation failure."));
}

TEST_P(BadInput, ElementCountsThatOverflowAreRefused)
{
    Image im = spec_head(SHORT, {65536, 65536});
    expect_refused(spec_tail(im, REQUIRED).l32(0).bytes());
    im = spec_head(SHORT, {46341, 46341});
    expect_refused(spec_tail(im, REQUIRED).l32(0).bytes());
    // A zero dimension makes the product 0 whatever the others are.
    im = spec_head(SHORT, {INT32_MAX, INT32_MAX, 0});
    FILE *f = stream_of(spec_tail(im, GLOBAL).l32(0).bytes());
    FieldList list = nullptr;
    EXPECT_EQ(read_list(GetParam(), &list, f), 1);
    EXPECT_EQ(FieldLength(list[0]), 0);
    FreeFieldList(list);
    std::fclose(f);
    // The same inside an ARRAY item: ( SHORT 65536 65536 : ... ).
    im = spec_head(ARRAY, {});
    spec_tail(im, GLOBAL).s16(SHORT).s16(2).l32(65536).l32(65536).elem(0, 2).l32(0);
    expect_refused(im.bytes());
}

// Subfield lists nest: a chain of one spec per level.
Bytes nested_lists(int enc, int levels)
{
    Image im(enc);
    for (int i = 0; i < levels; i++)
        im.l32(1).str("n").s16(NO_TYPE).s16(0).str("").f64(0).f64(0).l32(0).s16(GLOBAL);
    im.l32(0);
    return im.bytes();
}

// ARRAY items nest: a GLOBAL ARRAY whose item holds an item, and so on.
Bytes nested_arrays(int enc, int levels)
{
    Image im(enc);
    im.l32(1).str("a").s16(ARRAY).s16(0).str("").f64(0).f64(0).l32(0).s16(GLOBAL);
    for (int i = 1; i < levels; i++)
        im.s16(ARRAY).s16(0);
    im.s16(CHAR).s16(0).u8('z');
    im.l32(0);
    return im.bytes();
}

TEST_P(BadInput, NestingIsCappedAtTwoHundredLevels)
{
    const int enc = GetParam();
    for (auto make : {nested_lists, nested_arrays}) {
        FILE *f = stream_of(make(enc, 200));
        FieldList list = nullptr;
        EXPECT_EQ(read_list(enc, &list, f), 1);
        FreeFieldList(list);
        std::fclose(f);
        expect_refused(make(enc, 201));
        expect_refused(make(enc, 100000));
    }
}

TEST_P(BadInput, FailuresAreReported)
{
    const int enc = GetParam();
    const std::string p = std::string("Read") + (enc == NATIVE ? "Native" : "Obx");
    expect_refused({});
    EXPECT_TRUE(said(p + "FieldList: Couldn't get number of fields."));
    messages().clear();
    expect_refused(image().l32(1).bytes());
    EXPECT_TRUE(said(p + "FieldList: couldn't read field spec."));
    messages().clear();
    DebugMsgLevel = 1; // the follow-up needs level 2
    expect_refused(image().l32(1).bytes());
    EXPECT_FALSE(said(p + "FieldList: couldn't read field spec."));

    FieldList fields = nullptr;
    AddField(&fields, make_spec("o", SHORT, OPTIONAL));
    FILE *f = stream_of({});
    EXPECT_EQ(enc == NATIVE ? ReadNativeRecord(fields, f) : ReadObxRecord(fields, f, enc), 0);
    EXPECT_TRUE(said(p + "Record: can't read \"presence\" flag for OPTIONAL field."));
    std::fclose(f);
    f = stream_of({0x80, 0x01});
    DebugMsgLevel = 2;
    EXPECT_EQ(enc == NATIVE ? ReadNativeRecord(fields, f) : ReadObxRecord(fields, f, enc), 0);
    EXPECT_TRUE(said(p + "Record: couldn't read field data."));
    std::fclose(f);
    FreeFieldList(fields);
}

INSTANTIATE_TEST_SUITE_P(Encodings, BadInput, ::testing::Values(OBX1, OBX2, NATIVE),
                         [](const auto &info) {
                             return std::string(info.param == OBX1   ? "obx1"
                                                : info.param == OBX2 ? "obx2"
                                                                     : "native");
                         });

} // namespace
