// The data model: type table, specs, lists, lookup by path, record layouts
// and the "fieldOrder" field.
#include "kaveril_support.h"

#include <cmath>

using namespace kaveril;

namespace {

// Checks the in-memory side of the library: type codes, single specs, null-terminated lists of
// spec pointers, and the two orders a record's fields can take. Specs are built by hand, linked
// with AddField and AddSubfield, then queried, and FreeFieldList releases a list together with its
// specs and their data. The arrays from FieldOrder and TypeOrder just point at those specs, so
// plain free is enough for them. The KaverilTest base routes reports to messages(), where said()
// looks for an exact text.
class FieldListTest : public KaverilTest {};

TEST_F(FieldListTest, TypeTableNamesCodesAndSizes)
{
    struct Row {
        int code;
        const char *name;
        int size;
    };
    // Sizes are fixed by the library, not by the host's types: LONG has 4 bytes although long has
    // 8 on x86_64 Linux. Each complex type is twice its component, such as SHORT_COMPLEX at 2 + 2
    // = 4.
    const Row rows[] = {
        {1, "NO_TYPE", 0},          {2, "ARRAY", int(sizeof(Array))},
        {3, "DOUBLE", 8},           {4, "FLOAT", 4},
        {5, "LONG", 4},             {6, "ULONG", 4},
        {7, "SHORT", 2},            {8, "USHORT", 2},
        {9, "SCHAR", 1},            {10, "UCHAR", 1},
        {11, "BOOL", 1},            {12, "DOUBLE_COMPLEX", 16},
        {13, "FLOAT_COMPLEX", 8},   {14, "LONG_COMPLEX", 8},
        {15, "SHORT_COMPLEX", 4},   {16, "SCHAR_COMPLEX", 2},
        {17, "CHAR", 1},            {18, "WCHAR", 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(ValidType(r.code));
        EXPECT_STREQ(TypeName(r.code), r.name);
        EXPECT_EQ(TypeCode(r.name), r.code);
        EXPECT_EQ(InternTypeSize(r.code), r.size);
    }
    // 0 and 19 lie just outside the valid range 1 to 18. Their size 0 is also that of the valid
    // NO_TYPE, so a size of 0 does not by itself expose a bad code.
    for (int bad : {0, 19, -1}) {
        EXPECT_FALSE(ValidType(bad));
        EXPECT_EQ(TypeName(bad), nullptr);
        EXPECT_EQ(InternTypeSize(bad), 0);
    }
    // The lookup is case-sensitive and answers 0, which is no valid code, for an unknown or null
    // name.
    EXPECT_EQ(TypeCode("double"), 0);
    EXPECT_EQ(TypeCode(nullptr), 0);
}

TEST_F(FieldListTest, NewFieldSpecDefaultsAndRefusals)
{
    FieldSpec *s = NewFieldSpec(DOUBLE, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dim, nullptr);
    EXPECT_EQ(FieldLength(s), 1);
    EXPECT_EQ(s->occurrence, REQUIRED);
    EXPECT_EQ(s->scale, 1.0);
    EXPECT_EQ(s->offset, 0.0);
    EXPECT_EQ(s->present, 1);
    EXPECT_EQ(s->name, nullptr);
    EXPECT_EQ(s->fullname, nullptr);
    FreeFieldSpec(s);

    // NO_TYPE gets no dim array even though rank 3 is requested, so a null dim does not by itself
    // mean a scalar: the length is 0 here, against 1 for the rank 0 DOUBLE above.
    s = NewFieldSpec(NO_TYPE, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dim, nullptr);
    EXPECT_EQ(FieldLength(s), 0);
    FreeFieldSpec(s);

    EXPECT_EQ(NewFieldSpec(19, 0), nullptr);
    EXPECT_EQ(NewFieldSpec(DOUBLE, -1), nullptr);
    FreeFieldSpec(nullptr);
    FreeFieldList(nullptr);
    FreeAxisNames(nullptr, 3);
}

TEST_F(FieldListTest, FieldLengthIsTheProductOfTheDimensions)
{
    FieldSpec *s = make_spec("m", FLOAT, REQUIRED, {3, 4});
    EXPECT_EQ(FieldLength(s), 12);
    // Takes the dimensions away but leaves the rank, so FieldLength has to answer 0 rather than
    // read through null.
    std::free(s->dim);
    s->dim = nullptr;
    EXPECT_EQ(FieldLength(s), 0);
    FreeFieldSpec(s);
    EXPECT_EQ(FieldLength(nullptr), 0);
    int32_t dims[] = {2, 3, 5};
    EXPECT_EQ(LongProd(3, dims), 30);
    EXPECT_EQ(LongProd(0, nullptr), 1);
}

TEST_F(FieldListTest, AddFieldKeepsTheListTerminated)
{
    FieldList list = nullptr;
    FieldSpec *a = make_spec("a", SHORT, REQUIRED);
    ASSERT_EQ(AddField(&list, a), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], nullptr);
    ASSERT_EQ(AddField(&list, make_spec("b", SHORT, REQUIRED)), 1);
    EXPECT_EQ(FieldListLength(list), 2);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(AddField(&list, nullptr), 0);
    // The refused calls must not take over or free a: list already owns it and FreeFieldList below
    // releases it.
    EXPECT_EQ(AddField(nullptr, a), 0);
    EXPECT_EQ(AddSubfield(nullptr, a), 0);
    EXPECT_EQ(FieldListLength(list), 2);
    EXPECT_EQ(FieldListLength(nullptr), 0);
    FreeFieldList(list);
}

TEST_F(FieldListTest, FindFieldFollowsTheFirstMatchOfEachComponent)
{
    FieldList list = nullptr;
    // Two siblings share the name "a" and just the second has a "c", which tells following the
    // first match apart from trying every match.
    FieldSpec *a1 = make_spec("a", NO_TYPE, GLOBAL);
    FieldSpec *b1 = make_spec("b", SHORT, REQUIRED);
    AddSubfield(a1, b1);
    FieldSpec *a2 = make_spec("a", NO_TYPE, GLOBAL);
    AddSubfield(a2, make_spec("b", SHORT, REQUIRED));
    AddSubfield(a2, make_spec("c", SHORT, REQUIRED));
    FieldSpec *empty = make_spec("", SHORT, REQUIRED);
    AddField(&list, a1);
    AddField(&list, a2);
    AddField(&list, empty);

    EXPECT_EQ(FindField(list, "a.b"), b1);
    EXPECT_EQ(FindField(list, "a"), a1);
    EXPECT_EQ(FindField(list, "a.c"), nullptr); // only the first "a" is followed
    EXPECT_EQ(FindField(list, "b"), nullptr);   // no search into subfields
    EXPECT_EQ(FindField(list, ""), empty);
    EXPECT_EQ(FindField(list, "a.b.c"), nullptr);
    EXPECT_EQ(FindField(nullptr, "a"), nullptr);
    EXPECT_EQ(FindField(list, nullptr), nullptr);
    FieldSpec *none[] = {nullptr};
    EXPECT_EQ(FindField(none, "a"), nullptr);
    FreeFieldList(list);
}

// [GLOBAL a {REQUIRED LONG x}, REQUIRED SHORT s, VIRTUAL v {REQUIRED y}, REQUIRED DOUBLE d]
struct OrderFixture {
    FieldList list = nullptr;
    // Borrowed pointers for the checks: the list owns a, s, v and d, while x and y hang below a
    // and v.
    FieldSpec *a, *x, *s, *v, *y, *d;
    OrderFixture()
    {
        a = make_spec("a", NO_TYPE, GLOBAL);
        x = make_spec("x", LONG, REQUIRED);
        AddSubfield(a, x);
        s = make_spec("s", SHORT, REQUIRED);
        v = make_spec("v", CHAR, VIRTUAL);
        y = make_spec("y", FLOAT, REQUIRED);
        AddSubfield(v, y);
        d = make_spec("d", DOUBLE, REQUIRED);
        for (FieldSpec *p : {a, s, v, d})
            AddField(&list, p);
    }
    ~OrderFixture() { FreeFieldList(list); }
};

TEST_F(FieldListTest, FieldOrderWalksDepthFirstAndSetsFullNames)
{
    OrderFixture t;
    FieldList fo = FieldOrder(t.list);
    ASSERT_NE(fo, nullptr);
    ASSERT_EQ(FieldListLength(fo), 3);
    // The GLOBAL a is left out but its REQUIRED subfield x is taken; the VIRTUAL v is left out
    // with everything below it.
    EXPECT_EQ(fo[0], t.x);
    EXPECT_EQ(fo[1], t.s);
    EXPECT_EQ(fo[2], t.d);
    EXPECT_STREQ(t.x->fullname, "a.x");
    EXPECT_STREQ(t.a->fullname, "a");
    EXPECT_STREQ(t.v->fullname, "v");
    // The walk names v when it meets it but does not go below a VIRTUAL field, so y keeps its null
    // fullname.
    EXPECT_EQ(t.y->fullname, nullptr);
    std::free(fo);

    FieldList to = TypeOrder(t.list);
    ASSERT_NE(to, nullptr);
    ASSERT_EQ(FieldListLength(to), 3);
    EXPECT_EQ(to[0], t.d);
    EXPECT_EQ(to[1], t.x);
    EXPECT_EQ(to[2], t.s);
    std::free(to);
}

TEST_F(FieldListTest, TypeOrderGroupsFromTheWidestDown)
{
    // One field of every record type, listed narrowest first.
    const int types[] = {SCHAR_COMPLEX, CHAR, SCHAR, SHORT_COMPLEX, WCHAR, SHORT,
                         LONG_COMPLEX, ULONG, LONG, FLOAT_COMPLEX, FLOAT,
                         DOUBLE_COMPLEX, DOUBLE, ARRAY};
    FieldList list = nullptr;
    for (int t : types)
        AddField(&list, make_spec(TypeName(t), t, REQUIRED));
    FieldList to = TypeOrder(list);
    ASSERT_EQ(FieldListLength(to), 14);
    // Groups follow the width of one component, not the whole size: DOUBLE_COMPLEX with 16 bytes
    // comes after DOUBLE with 8, because both are built of 8-byte parts. Within a width a complex
    // type follows its real type although the input lists it first.
    const int expected[] = {ARRAY, DOUBLE, DOUBLE_COMPLEX, FLOAT, FLOAT_COMPLEX,
                            ULONG, LONG, LONG_COMPLEX, WCHAR, SHORT, SHORT_COMPLEX,
                            CHAR, SCHAR, SCHAR_COMPLEX};
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(to[i]->type, expected[i]) << i;
    std::free(to);
    FreeFieldList(list);
}

TEST_F(FieldListTest, OrderingOfGlobalsOnlyIsEmpty)
{
    FieldList list = nullptr;
    AddField(&list, make_spec("g", DOUBLE, GLOBAL));
    // With no record field to list, the result is null and not an empty terminated array, so a
    // caller has to test it before indexing.
    EXPECT_EQ(FieldOrder(list), nullptr);
    EXPECT_EQ(TypeOrder(list), nullptr);
    EXPECT_EQ(FieldOrder(nullptr), nullptr);
    FreeFieldList(list);
}

TEST_F(FieldListTest, RepeatedOrderingReplacesFullNames)
{
    OrderFixture t;
    for (int i = 0; i < 3; i++)
        std::free(FieldOrder(t.list));
    EXPECT_STREQ(t.x->fullname, "a.x"); // leak checking under ASan covers the old ones
}

// GetFieldOrdering through values of every kind that the conversion handles.
TEST_F(FieldListTest, GetFieldOrderingReadsAWellFormedGlobal)
{
    struct Row {
        const char *what;
        int type;
        Bytes value;
        int ok;
        int ordering;
    };
    // Copies the value in host byte order, with the length taken from the argument's type; hence
    // the casts in the rows, since a plain 1 would give 4 bytes for a SHORT.
    auto bytes_of = [](auto v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    // Just an exact 0 or 1 passes: 1.5 must not be truncated to 1, and a complex value needs a
    // zero imaginary part, so (1, 0) gives 1 while (1, 0.5) is refused.
    const Row rows[] = {
        {"DOUBLE 1.0", DOUBLE, bytes_of(1.0), 1, 1},
        {"DOUBLE 1.5", DOUBLE, bytes_of(1.5), 0, 0},
        {"DOUBLE NaN", DOUBLE, bytes_of(std::nan("")), 0, 0},
        // The ends of the long range convert (and are no ordering); beyond
        // them the value is refused before any conversion.
        {"DOUBLE -2^31", DOUBLE, bytes_of(-2147483648.0), 0, 0},
        {"DOUBLE -2^31 - 1", DOUBLE, bytes_of(-2147483649.0), 0, 0},
        {"DOUBLE 2^31", DOUBLE, bytes_of(2147483648.0), 0, 0},
        {"FLOAT 0", FLOAT, bytes_of(0.0f), 1, 0},
        {"SHORT 2", SHORT, bytes_of(int16_t(2)), 0, 0},
        {"SHORT 1", SHORT, bytes_of(int16_t(1)), 1, 1},
        {"ULONG 1", ULONG, bytes_of(uint32_t(1)), 1, 1},
        {"ULONG 2^31", ULONG, bytes_of(uint32_t(0x80000000u)), 0, 0},
        {"UCHAR 1", UCHAR, bytes_of(uint8_t(1)), 1, 1},
        {"CHAR 0xFF", CHAR, bytes_of(uint8_t(0xFF)), 0, 0},
        {"FLOAT_COMPLEX (1, 0)", FLOAT_COMPLEX, bytes_of(FloatComplex{1.0f, 0.0f}), 1, 1},
        {"FLOAT_COMPLEX (1, 0.5)", FLOAT_COMPLEX, bytes_of(FloatComplex{1.0f, 0.5f}), 0, 0},
        {"SHORT_COMPLEX (1, 1)", SHORT_COMPLEX, bytes_of(ShortComplex{1, 1}), 0, 0},
        {"LONG_COMPLEX (1, 0)", LONG_COMPLEX, bytes_of(LongComplex{1, 0}), 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        messages().clear();
        FieldList list = nullptr;
        FieldSpec *f = make_spec("fieldOrder", r.type, GLOBAL);
        // Allocated with malloc because FreeFieldList frees the data along with the spec.
        f->data = std::malloc(r.value.size());
        std::memcpy(f->data, r.value.data(), r.value.size());
        AddField(&list, f);
        // 7 is neither ordering, so finding it afterwards shows that a refused call leaves the
        // output alone.
        int ordering = 7;
        EXPECT_EQ(GetFieldOrdering(list, &ordering), r.ok);
        EXPECT_EQ(ordering, r.ok ? r.ordering : 7);
        EXPECT_EQ(said("Bad field \"fieldOrder\"."), !r.ok);
        FreeFieldList(list);
    }
}

TEST_F(FieldListTest, GetFieldOrderingRefusesMalformedFields)
{
    FieldList list = nullptr;
    int ordering = -5;
    EXPECT_EQ(GetFieldOrdering(list, &ordering), 1);
    EXPECT_EQ(ordering, TYPE_ORDER);

    // The value is a valid 1 and the occurrence alone is wrong; switching it to GLOBAL below makes
    // the same field acceptable.
    FieldSpec *f = make_spec("fieldOrder", SHORT, REQUIRED);
    set_data<int16_t>(f, {1});
    AddField(&list, f);
    EXPECT_EQ(GetFieldOrdering(list, &ordering), 0);
    f->occurrence = GLOBAL;
    EXPECT_EQ(GetFieldOrdering(list, &ordering), 1);
    EXPECT_EQ(ordering, FIELD_ORDER);
    std::free(f->data);
    f->data = nullptr;
    EXPECT_EQ(GetFieldOrdering(list, &ordering), 0);
    FreeFieldList(list);
}

TEST_F(FieldListTest, SetFieldOrderingCreatesOrRetypesTheField)
{
    FieldList list = nullptr;
    AddField(&list, make_spec("s", SHORT, REQUIRED));
    // Nothing is added, because a list without the field already reads as TYPE_ORDER.
    EXPECT_EQ(SetFieldOrdering(&list, TYPE_ORDER), 1);
    EXPECT_EQ(FieldListLength(list), 1);

    EXPECT_EQ(SetFieldOrdering(&list, FIELD_ORDER), 1);
    ASSERT_EQ(FieldListLength(list), 2);
    FieldSpec *f = list[1];
    EXPECT_STREQ(f->name, "fieldOrder");
    EXPECT_EQ(f->occurrence, GLOBAL);
    EXPECT_EQ(f->type, SHORT);
    EXPECT_EQ(value<int16_t>(f), 1);

    // An existing GLOBAL of another shape becomes a SHORT scalar.
    f->type = DOUBLE;
    f->rank = 1;
    f->dim = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    f->dim[0] = 1;
    set_data<double>(f, {1.0});
    // The DOUBLE of rank 1 holding 1.0 turns into a SHORT of rank 0 holding 0. The field is kept,
    // although its absence would mean the same ordering.
    EXPECT_EQ(SetFieldOrdering(&list, 0), 1);
    EXPECT_EQ(f->type, SHORT);
    EXPECT_EQ(f->rank, 0);
    EXPECT_EQ(value<int16_t>(f), 0);
    int ordering = -1;
    EXPECT_EQ(GetFieldOrdering(list, &ordering), 1);
    EXPECT_EQ(ordering, TYPE_ORDER);

    f->occurrence = REQUIRED;
    EXPECT_EQ(SetFieldOrdering(&list, 1), 0);
    EXPECT_TRUE(said("SetFieldOrdering: non-GLOBAL field \"fieldOrder\"."));
    FreeFieldList(list);

    // Unlike AddField, the setter does not start a list from a null pointer.
    FieldList none = nullptr;
    EXPECT_EQ(SetFieldOrdering(&none, 1), 0);
    EXPECT_TRUE(said("SetFieldOrdering: NULL field list."));
}

TEST_F(FieldListTest, MessagesNeedALevelAboveZeroAndASink)
{
    FieldList none = nullptr;
    // The fixture's sink is still installed, so silence here comes from the level; further down
    // the level is 1 and the sink is missing instead. The call is one that does report under the
    // fixture's settings.
    DebugMsgLevel = 0;
    SetFieldOrdering(&none, 1);
    EXPECT_TRUE(messages().empty());
    DebugMsgLevel = 1;
    DebugMsgFunc = nullptr;
    SetFieldOrdering(&none, 1);
    EXPECT_TRUE(messages().empty());
}

TEST(KaverilDebugPrint, PrintsTheMessageAndANewline)
{
    testing::internal::CaptureStderr();
    DebugPrint("F: problem.");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "F: problem.\n");
}

TEST(KaverilArchName, NamesTheLittleEndianHostNotSun4)
{
    EXPECT_STREQ(KaverilArch, "x86_64");
    // The name goes into a preamble line that is 7 characters wide plus a newline, so a longer one
    // would not fit.
    EXPECT_LE(std::strlen(KaverilArch), 7u);
}

} // namespace
