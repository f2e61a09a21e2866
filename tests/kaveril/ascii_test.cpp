// ASCII encoding: exact plain and annotated texts, the grammar's accept and
// reject table, strings and escapes, and what the writer writes reading back.
#include "kaveril_support.h"

#include <cfloat>
#include <cmath>

using namespace kaveril;

namespace {

// The text is copied by length, so a string may hold NUL characters. The caller closes the stream
// with fclose.
FILE *text_in(const std::string &s) { return stream_of(Bytes(s.begin(), s.end())); }

// Leaves the stream open: closing is up to the caller, as written() does below.
std::string text_of(FILE *f)
{
    Bytes b = contents(f);
    return std::string(b.begin(), b.end());
}

// Runs a writer on a temporary stream and gives what it wrote.
template <typename Write>
std::string written(Write write)
{
    // The writer's own return value is dropped, so callers check it with an EXPECT inside the
    // lambda they pass.
    FILE *f = std::tmpfile();
    write(f);
    std::string s = text_of(f);
    std::fclose(f);
    return s;
}

// Hands back the list even when the read is expected to fail, because the reader keeps the specs
// it stored before the error. The caller frees the result with FreeFieldList in both cases.
FieldList read_text(const std::string &s, int expect = 1)
{
    FILE *f = text_in(s);
    FieldList list = nullptr;
    EXPECT_EQ(ReadAsciiFieldList(&list, f), expect) << s;
    std::fclose(f);
    return list;
}

// Must agree character for character with what the writer makes of example_list(). The GLOBAL
// field carries its value on the header line; the other two get theirs from the records.
const char kExampleList[] = "rate: DOUBLE <g> 8000\n"
                            "samples: SHORT 2 {units: \"volts\"; scale: 0.5} <r>\n"
                            "flag: BOOL <o>\n";
// Two records of two entries, one entry to a line: the samples, then the flag. The "*" stands for
// the absent OPTIONAL flag of the second record.
const char kExampleRecords[] = "3 -4\n1\n7 8\n*\n";

class Ascii : public KaverilTest {};

// TypeOrder leaves out the GLOBAL field, so three specs give two record entries, samples first and
// flag second. The array shares its specs with the list, which is why a change through one shows
// in the other.
TEST_F(Ascii, WorkedExampleIsWrittenExactlyInThePlainForm)
{
    FieldList list = example_list();
    FieldList fields = TypeOrder(list);
    ASSERT_EQ(FieldListLength(fields), 2);
    int16_t pcm[2];
    Bool flag;
    // The entries borrow buffers on the stack, so the lambda can change the values between records
    // without touching the specs.
    fields[0]->data = pcm;
    fields[1]->data = &flag;
    std::string text = written([&](FILE *f) {
        EXPECT_EQ(WriteAsciiFieldList(list, f, nullptr), 1);
        pcm[0] = 3, pcm[1] = -4, flag = 1;
        EXPECT_EQ(WriteAsciiRecord(fields, f, nullptr), 1);
        // Only the present mark is cleared; flag still holds 1, yet the record must show "*".
        pcm[0] = 7, pcm[1] = 8, fields[1]->present = 0;
        EXPECT_EQ(WriteAsciiRecord(fields, f, nullptr), 1);
    });
    EXPECT_EQ(text, std::string(kExampleList) + kExampleRecords);
    // The stack buffers are detached first, since FreeFieldList releases the data of its specs.
    // The array from TypeOrder needs a plain free of its own: the specs in it belong to the list.
    fields[0]->data = fields[1]->data = nullptr;
    std::free(fields);
    FreeFieldList(list);
}

// The list and the records come from one stream, so the list reader has to stop exactly where the
// first record starts.
TEST_F(Ascii, WorkedExampleReadsBack)
{
    FILE *f = text_in(std::string(kExampleList) + kExampleRecords);
    FieldList list = nullptr;
    ASSERT_EQ(ReadAsciiFieldList(&list, f), 1);
    ASSERT_EQ(FieldListLength(list), 3);
    EXPECT_STREQ(list[0]->name, "rate");
    EXPECT_EQ(list[0]->occurrence, GLOBAL);
    EXPECT_EQ(value<double>(list[0]), 8000.0);
    EXPECT_EQ(list[1]->rank, 1);
    EXPECT_EQ(list[1]->dim[0], 2);
    EXPECT_STREQ(list[1]->units, "volts");
    EXPECT_EQ(list[1]->scale, 0.5);
    EXPECT_EQ(list[2]->type, BOOL);
    EXPECT_EQ(list[2]->occurrence, OPTIONAL);
    FieldList fields = TypeOrder(list);
    ASSERT_EQ(ReadAsciiRecord(fields, f), 1);
    // Values are read through fields and checked through list: both point at the same specs. Here
    // list[1] is the first entry of a record, because list[0] is GLOBAL.
    EXPECT_EQ(value<int16_t>(list[1], 0), 3);
    EXPECT_EQ(value<int16_t>(list[1], 1), -4);
    EXPECT_EQ(list[2]->present, 1);
    EXPECT_EQ(value<Bool>(list[2]), 1);
    ASSERT_EQ(ReadAsciiRecord(fields, f), 1);
    EXPECT_EQ(value<int16_t>(list[1], 0), 7);
    EXPECT_EQ(list[2]->present, 0);
    EXPECT_EQ(value<Bool>(list[2]), 1) << "an absent entry keeps its last value";
    // Both records are used up, so a third read finds no samples. That gives 0 and a message about
    // the REQUIRED field, not a quiet end.
    EXPECT_EQ(ReadAsciiRecord(fields, f), 0);
    EXPECT_TRUE(said("ReadAsciiRecord: couldn't read data for REQUIRED field."));
    std::free(fields);
    FreeFieldList(list);
    std::fclose(f);
}

TEST_F(Ascii, WorkedExampleAnnotated)
{
    FieldList list = example_list();
    FieldList fields = TypeOrder(list);
    int16_t pcm[2] = {3, -4};
    Bool flag = 1;
    fields[0]->data = pcm;
    fields[1]->data = &flag;
    // The third number is the line width and the fourth the number of the next record, which the
    // writer advances.
    Annot annot{0, 0, 80, 0};
    std::string head = written([&](FILE *f) { WriteAsciiFieldList(list, f, &annot); });
    // Annotated DOUBLE values carry 16 significant digits, right-aligned: 8000 has four digits
    // before the point and so twelve after it.
    EXPECT_EQ(head.substr(0, head.find('\n')), "rate: DOUBLE <g>       8000.000000000000");
    std::string records = written([&](FILE *f) {
        EXPECT_EQ(WriteAsciiRecord(fields, f, &annot), 1);
        pcm[0] = 7, pcm[1] = 8, fields[1]->present = 0;
        EXPECT_EQ(WriteAsciiRecord(fields, f, &annot), 1);
    });
    EXPECT_EQ(records, "[Record 0]\n"
                       "  [samples]\n"
                       "    [0]       3     -4\n"
                       "  [flag]  1\n"
                       "[Record 1]\n"
                       "  [samples]\n"
                       "    [0]       7      8\n"
                       "  [flag] *\n");
    // Two records move recnum from 0 to 2, so one Annot must be kept across calls for the
    // numbering to continue. The indent stays at 4, the column where the rows began.
    EXPECT_EQ(annot.recnum, 2);
    EXPECT_EQ(annot.indent, 4);
    fields[0]->data = fields[1]->data = nullptr;
    std::free(fields);
    FreeFieldList(list);

    // The annotated text reads back as the plain one does.
    FILE *f = text_in(head + records);
    // The old list is already freed, so the pointer is reset before the reader fills it again.
    list = nullptr;
    ASSERT_EQ(ReadAsciiFieldList(&list, f), 1);
    EXPECT_EQ(value<double>(list[0]), 8000.0);
    fields = TypeOrder(list);
    ASSERT_EQ(ReadAsciiRecord(fields, f), 1);
    EXPECT_EQ(value<int16_t>(list[1], 1), -4);
    ASSERT_EQ(ReadAsciiRecord(fields, f), 1);
    EXPECT_EQ(value<int16_t>(list[1], 0), 7);
    EXPECT_EQ(list[2]->present, 0);
    std::free(fields);
    FreeFieldList(list);
    std::fclose(f);
}

// Checks how many elements fit on a row and how continued rows are labelled.
TEST_F(Ascii, AnnotatedRowsFollowTheLineWidth)
{
    // The label takes 10 columns, one space follows, and each SHORT takes 7. Two elements end at
    // column 25; a third would end at 32, past the width of 30, so it moves to a row that repeats
    // only the last index.
    FieldSpec *m = make_spec("m", SHORT, REQUIRED, {2, 3});
    set_data<int16_t>(m, {1, 2, 3, 4, 5, 6});
    // The spec joins no list in this test, so the full name for the "[m]" label is set by hand.
    m->fullname = StrDup("m");
    FieldSpec *fields[] = {m, nullptr};
    Annot annot{0, 0, 30, 0};
    EXPECT_EQ(written([&](FILE *f) { WriteAsciiRecord(fields, f, &annot); }),
              "[Record 0]\n  [m]\n    [0][0]       1      2\n       [2]       3\n"
              "    [1][0]       4      5\n       [2]       6\n");

    // Samples: one element per record on rows labelled with the record number.
    FieldSpec *s = make_spec("s", SHORT, REQUIRED);
    // A scalar field makes each sample a record of its own. All three share the row that starts at
    // record 0, without a "[Record" line, and recnum still advances by 3.
    FieldSpec *one[] = {s, nullptr};
    int16_t v[] = {1, 2, 3};
    Annot a2{0, 0, 40, 0};
    EXPECT_EQ(written([&](FILE *f) { EXPECT_EQ(WriteAsciiSamples(v, 3, one, f, &a2), 3); }),
              "[0]       1      2      3\n");
    EXPECT_EQ(a2.recnum, 3);
    EXPECT_EQ(a2.indent, 0);

    // A DOUBLE row at width 80 from column 4 holds two elements.
    FieldSpec *d = make_spec("d", DOUBLE, REQUIRED, {3});
    // The label and space take 8 columns and each DOUBLE 24, so two end at column 56. A third
    // would end exactly at 80, and the expected text shows that this already starts a new row.
    set_data<double>(d, {1, 2, 3});
    d->fullname = StrDup("d");
    FieldSpec *dd[] = {d, nullptr};
    Annot a3{0, 0, 80, 5};
    EXPECT_EQ(written([&](FILE *f) { WriteAsciiRecord(dd, f, &a3); }),
              "[Record 5]\n  [d]\n    [0]        1.000000000000000       2.000000000000000\n"
              "    [2]        3.000000000000000\n");
    // None of the three specs was given to a list, so each is freed singly.
    for (FieldSpec *x : {m, s, d})
        FreeFieldSpec(x);
}

TEST_F(Ascii, EveryTypeWritesPlainAndReadsBack)
{
    // One REQUIRED field per type, written as a record, read back field by field.
    FieldList list = nullptr;
    // Returns the spec after the list has taken it over, so that set_data can fill it in the same
    // statement.
    auto add = [&](const char *name, int type, std::initializer_list<int32_t> dims) {
        FieldSpec *s = make_spec(name, type, REQUIRED, dims);
        AddField(&list, s);
        return s;
    };
    // DBL_MAX is the hard case: at 16 digits it is written as 1.797693134862316e+308, which is
    // rounded up beyond the largest double. The byte comparison below holds only because the
    // reader brings an overflowing number back to DBL_MAX.
    set_data<double>(add("d", DOUBLE, {2}), {-0.25, DBL_MAX});
    set_data<float>(add("f", FLOAT, {}), {1.5f});
    set_data<int32_t>(add("l", LONG, {2}), {INT32_MIN, INT32_MAX});
    set_data<Ulong>(add("ul", ULONG, {}), {UINT32_MAX});
    set_data<int16_t>(add("s", SHORT, {}), {-32768});
    set_data<Ushort>(add("us", USHORT, {}), {65535});
    set_data<Schar>(add("sc", SCHAR, {}), {-128});
    set_data<Uchar>(add("uc", UCHAR, {}), {255});
    set_data<Bool>(add("b", BOOL, {4}), {0, 1, 1, 0});
    set_data<DoubleComplex>(add("dc", DOUBLE_COMPLEX, {}), {{1.5, -2}});
    set_data<FloatComplex>(add("fc", FLOAT_COMPLEX, {}), {{0.5f, 4}});
    set_data<LongComplex>(add("lc", LONG_COMPLEX, {}), {{-7, 9}});
    set_data<ShortComplex>(add("sx", SHORT_COMPLEX, {}), {{3, -3}});
    set_data<ScharComplex>(add("cx", SCHAR_COMPLEX, {}), {{-1, 1}});
    set_data<char>(add("c", CHAR, {3}), {'a', '"', '\\'});
    set_data<Wchar>(add("w", WCHAR, {2}), {0x263A, 'z'});
    // Entries must come in the order in which they were added, which the expected text follows
    // line by line. BOOL elements run together as "0110", while other numbers are separated by
    // spaces.
    FieldList fields = FieldOrder(list);
    const std::string plain = written([&](FILE *f) { EXPECT_EQ(WriteAsciiRecord(fields, f, nullptr), 1); });
    EXPECT_EQ(plain, "-0.25 1.797693134862316e+308\n1.5\n-2147483648 2147483647\n4294967295\n"
                     "-32768\n65535\n-128\n255\n0110\n1.5 -2\n0.5 4\n-7 9\n3 -3\n-1 1\n"
                     "\"a\\\"\\\\\"\n\"\\x263az\"\n");
    Annot annot{0, 0, 80, 0};
    const std::string annotated =
        written([&](FILE *f) { EXPECT_EQ(WriteAsciiRecord(fields, f, &annot), 1); });
    // One reading loop serves both forms: labels and record numbers in the annotated text must not
    // change the values.
    for (const std::string &text : {plain, annotated}) {
        FieldList copy = nullptr;
        for (FieldSpec **p = list; *p; p++)
            AddField(&copy, make_spec((*p)->name, (*p)->type, REQUIRED, {}));
        for (int i = 0; list[i]; i++) {
            // Dimensions are filled in by hand. Room for one is enough because no field above has
            // a rank over 1; adding one with more dimensions means allocating and copying all of
            // them here.
            copy[i]->rank = list[i]->rank;
            if (list[i]->rank) {
                copy[i]->dim = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
                copy[i]->dim[0] = list[i]->dim[0];
            }
        }
        FieldList cf = FieldOrder(copy);
        FILE *f = text_in(text);
        ASSERT_EQ(ReadAsciiRecord(cf, f), 1) << text;
        for (int i = 0; list[i]; i++) {
            // Element count times element size gives the bytes to compare; for the two
            // SHORT_COMPLEX numbers of one element, for instance, both halves are covered.
            size_t n = size_t(FieldLength(list[i])) * size_t(InternTypeSize(list[i]->type));
            EXPECT_EQ(std::memcmp(list[i]->data, copy[i]->data, n), 0) << list[i]->name;
        }
        std::fclose(f);
        std::free(cf);
        FreeFieldList(copy);
    }
    std::free(fields);
    FreeFieldList(list);
}

TEST_F(Ascii, ArrayItems)
{
    FieldSpec *s = make_spec("a", ARRAY, REQUIRED, {3});
    FieldSpec *fields[] = {s, nullptr};
    // Each item states its own type and dimensions before the colon. The text covers an item with
    // a dimension, a scalar without one, and a nested ARRAY that holds an empty item. The spacing
    // in "(DOUBLE:1.5)" is deliberately tight: the writer gives it back as "(DOUBLE : 1.5)".
    FILE *f = text_in("(DOUBLE 3 : 1 2 3) (DOUBLE:1.5) (ARRAY 2 : (SHORT 0 : ) (CHAR 2 : \"hi\"))\n");
    ASSERT_EQ(ReadAsciiRecord(fields, f), 1);
    const Array *a = static_cast<const Array *>(s->data);
    EXPECT_EQ(a[0].type, DOUBLE);
    EXPECT_EQ(a[0].rank, 1);
    EXPECT_EQ(static_cast<double *>(a[0].data)[2], 3.0);
    // No dimension before the colon means rank 0 and a null dim, unlike "(SHORT 0 : )", which has
    // a dimension of zero and null data.
    EXPECT_EQ(a[1].rank, 0);
    EXPECT_EQ(a[1].dim, nullptr);
    EXPECT_EQ(*static_cast<double *>(a[1].data), 1.5);
    const Array *inner = static_cast<const Array *>(a[2].data);
    EXPECT_EQ(inner[0].data, nullptr);
    // CHAR items are counted, not ended by a NUL, so two bytes are compared and no string function
    // is used.
    EXPECT_EQ(std::memcmp(inner[1].data, "hi", 2), 0);
    std::fclose(f);
    EXPECT_EQ(written([&](FILE *out) { WriteAsciiRecord(fields, out, nullptr); }),
              "(DOUBLE 3 : 1 2 3) (DOUBLE : 1.5) (ARRAY 2 : (SHORT 0 : ) (CHAR 2 : \"hi\"))\n");
    // A second record replaces the items (ASan sees the first ones released).
    f = text_in("(LONG : 5) (LONG : 6) (LONG : 7)\n");
    ASSERT_EQ(ReadAsciiRecord(fields, f), 1);
    EXPECT_EQ(*static_cast<int32_t *>(static_cast<const Array *>(s->data)[2].data), 7);
    std::fclose(f);
    FreeFieldSpec(s);
}

TEST_F(Ascii, ArrayNestingIsCapped)
{
    // Wraps one SHORT item in depth ARRAY items; a depth of 1 gives "(ARRAY : (SHORT : 1))".
    auto nested = [](int depth) {
        std::string t;
        for (int i = 0; i < depth; i++)
            t += "(ARRAY : ";
        t += "(SHORT : 1)";
        for (int i = 0; i < depth; i++)
            t += ")";
        return t + "\n";
    };
    FieldSpec *s = make_spec("a", ARRAY, REQUIRED);
    FieldSpec *fields[] = {s, nullptr};
    // A depth of 198 must pass and 5000 must fail with a result of 0. The test does not pin the
    // exact limit between them.
    FILE *f = text_in(nested(198));
    EXPECT_EQ(ReadAsciiRecord(fields, f), 1);
    std::fclose(f);
    f = text_in(nested(5000));
    EXPECT_EQ(ReadAsciiRecord(fields, f), 0);
    std::fclose(f);
    FreeFieldSpec(s);
}

// A result of 0 together with fields of 1 means that the good spec before the bad one stays in the
// list.
struct GrammarCase {
    const char *text;
    int result;
    int fields;  // top-level specs stored
};

// Each text goes through the list reader alone, so it also shows where a list ends: "12 13" and
// "1x" cannot start a name, which ends the list successfully and leaves the rest unread.
TEST_F(Ascii, GrammarAcceptsAndRejects)
{
    // Some pairs show a boundary. A name that repeats its preceding sibling is refused, but a.x is
    // accepted again after a.y. A subfield needs its parent first, so a.b.c fails without a.b.
    // Both 4294967296 and 65536 times 65536 are refused, the second because the product is 2^32.
    // Quoted pieces are joined across a comment: "abc" and "def" fill CHAR 6, while seven
    // characters do not fit.
    const GrammarCase cases[] = {
        {"", 1, 0},
        {"12 13\n", 1, 0},
        {"a: LONG <r>\na.b: LONG <r>\na.b.c: LONG <r>\na.d: LONG <r>\ne: LONG <r>\n", 1, 2},
        {"x: LONG <r>\nx: LONG <r>\n", 0, 1},
        {"a: LONG <r>\na.b.c: LONG <r>\n", 0, 1},
        {"a: LONG <r>\na.b: LONG <r>\na: LONG <r>\n", 0, 1},
        {"a: LONG <r>\na.x: LONG <r>\na.y: LONG <r>\na.x: LONG <r>\n", 1, 1},
        {"abc: LONG <r>\nab: LONG <r>\nabcd: LONG <r>\n", 1, 3},
        {"a: LONG <r>\na.: LONG <r>\n", 0, 1},
        {"x: DOUBLE_COMPLEX <r>\n", 1, 1},
        {"x: DOUBLE_COMPLEXX <r>\n", 0, 0},
        {"x: double <r>\n", 0, 0},
        {"x: NO_TYPE 3 <g>\n", 0, 0},
        {"x: NO_TYPE <g>\n", 1, 1},
        {"x: LONG {} <r>\n", 0, 0},
        {"x: LONG {scale: 2;} <r>\n", 0, 0},
        {"x: LONG {scale: 2; scale: 3} <r>\n", 0, 0},
        {"x: LONG {weight: 2} <r>\n", 0, 0},
        {"x: LONG {axis_namesx: a} <r>\n", 0, 0},
        {"x: LONG {scale : 2 ; offset:-1 } <r>\n", 1, 1},
        {"x: LONG 2 3 {axis_names: , y} <r>\n", 1, 1},
        {"x: LONG 2 3 {axis_names: x, y, z} <r>\n", 0, 0},
        {"x: LONG {axis_names: x} <r>\n", 0, 0},
        {"x: LONG {units: \"a\\\"b\"} <r>\n", 1, 1},
        {"x: LONG {units: \"a\\nb\"} <r>\n", 0, 0},
        {"x: LONG <q>\n", 0, 0},
        {"x: LONG < r>\n", 0, 0},
        {"x: LONG <r> [a [b] c]\n", 0, 0},
        {"x: LONG <r> [a\nspanning comment]\n", 1, 1},
        {"x: LONG <r> 5\n", 0, 0},
        {"x  :  LONG   3  <g>  1 2\n 3  \n", 1, 1},
        {"x: LONG 4294967296 <r>\n", 0, 0},
        {"x: LONG 65536 65536 <r>\n", 0, 0},
        {"x: LONG -1 <r>\n", 0, 0},
        {"x: CHAR 6 <g> \"abc\" [x] \"def\"\n", 1, 1},
        {"x: CHAR 6 <g> \"abcdefg\"\n", 0, 0},
        {"x: CHAR 3 <g> \"abc\" \"d\"\n", 0, 0},
        {"x: CHAR 1 <g> \"\"\n", 0, 0},
        {"x: BOOL 4 <g> 0 1 1 0\n", 1, 1},
        {"x: BOOL <g> 2\n", 0, 0},
        {"x: LONG <r>\n1x: LONG <r>\n", 1, 1},
    };
    for (const GrammarCase &c : cases) {
        FieldList list = read_text(c.text, c.result);
        EXPECT_EQ(FieldListLength(list), c.fields) << c.text;
        // Only accepted texts become seeds. Their names use the position in the table, so
        // inserting a case renames the seeds of those after it.
        if (c.result)
            write_fuzz_seed("kaveril_ascii", "grammar_" + std::to_string(&c - cases), c.text,
                            std::strlen(c.text));
        FreeFieldList(list);
    }
}

TEST_F(Ascii, NamesBuildTheTree)
{
    // Five specs give two at the top, a and e; b and d hang below a, and c below b. Each spec
    // keeps only the last part of its name, while FindField takes the whole dotted path.
    FieldList list =
        read_text("a: LONG <r>\na.b: LONG <r>\na.b.c: LONG <r>\na.d: LONG <r>\ne: LONG <r>\n");
    ASSERT_EQ(FieldListLength(list), 2);
    EXPECT_STREQ(FindField(list, "a.b.c")->name, "c");
    EXPECT_STREQ(FindField(list, "a.d")->name, "d");
    EXPECT_EQ(FieldListLength(list[0]->subfields), 2);
    FreeFieldList(list);

    // A repeated name keeps what came before it.
    list = read_text("x: LONG <r>\ny: SHORT <r>\ny: LONG <r>\n", 0);
    // The x and the first y survive the error; only the repeated y is missing.
    EXPECT_EQ(FieldListLength(list), 2);
    EXPECT_TRUE(said("ReadAsciiFieldList: bad name length."));
    FreeFieldList(list);

    // Line i declares a name of i parts, each the child of the line before, so 201 lines go one
    // level past the depth the reader accepts.
    std::string deep, name = "n";
    for (int i = 1; i <= 201; i++) {
        deep += name + ": LONG <r>\n";
        name += ".n";
    }
    size_t cut = 0;
    for (int i = 0; i < 200; i++)
        cut = deep.find('\n', cut) + 1;
    list = read_text(deep.substr(0, cut));
    EXPECT_NE(FindField(list, "n.n.n.n"), nullptr);
    // The list has one spec at the top, but FieldOrder also visits the subfields and so returns
    // all 200.
    FieldList fields = FieldOrder(list);
    EXPECT_EQ(FieldListLength(fields), 200);
    std::free(fields);
    EXPECT_EQ(written([&](FILE *f) { EXPECT_EQ(WriteAsciiFieldList(list, f, nullptr), 1); }),
              deep.substr(0, cut));
    FreeFieldList(list);
    list = read_text(deep, 0);
    EXPECT_TRUE(said("ReadAsciiFieldList: bad name length."));
    FreeFieldList(list);
}

TEST_F(Ascii, ItemConversions)
{
    // The inputs go past the range of their types on purpose. Apart from SCHAR, out-of-range
    // numbers stop at the nearest limit.
    FieldList list = read_text("sc: SCHAR 2 <g> 300 -129\n"
                               "s: SHORT 2 <g> 40000 -99999999999999\n"
                               "ul: ULONG <g> 4294967296\n"
                               "d: DOUBLE 2 <g> 1e999 0x1p3\n"
                               "dc: DOUBLE_COMPLEX 2 <g> 1.5 -2 ( 1.5 , -2 )\n"
                               "b: BOOL 4 <g> 0110\n");
    ASSERT_EQ(FieldListLength(list), 6);
    // SCHAR wraps modulo 256: 300 - 256 = 44 and -129 + 256 = 127. SHORT does not: 40000 becomes
    // 32767.
    EXPECT_EQ(value<Schar>(list[0], 0), 44);
    EXPECT_EQ(value<Schar>(list[0], 1), 127);
    EXPECT_EQ(value<int16_t>(list[1], 0), 32767);
    EXPECT_EQ(value<int16_t>(list[1], 1), -32768);
    EXPECT_EQ(value<Ulong>(list[2]), UINT32_MAX);
    EXPECT_EQ(value<double>(list[3], 0), DBL_MAX);
    EXPECT_EQ(value<double>(list[3], 1), 8.0);
    // Both spellings of a complex number, bare and in parentheses with a comma, may be mixed
    // within one field and give the same value.
    DoubleComplex a = value<DoubleComplex>(list[4], 0), b = value<DoubleComplex>(list[4], 1);
    EXPECT_EQ(a.real, 1.5);
    EXPECT_EQ(a.imag, -2.0);
    EXPECT_EQ(b.real, 1.5);
    EXPECT_EQ(b.imag, -2.0);
    // Four BOOL elements of one byte each are compared at once. The bytes 0, 1, 1, 0 read the same
    // from both ends, so the check does not depend on byte order.
    EXPECT_EQ(value<uint32_t>(list[5]), 0x00010100u);
    FreeFieldList(list);
}

// Escapes of the reader: text inside quotes -> CHAR values.
TEST_F(Ascii, EscapeTable)
{
    struct Case {
        const char *text;
        std::vector<int> values;  // empty: malformed for CHAR
    };
    // An octal escape takes at most three digits, so \1234 is octal 123, or 0x53, followed by '4'.
    // A hex escape takes every hex digit that follows: \x41g stops at the g, but \x414 is a single
    // value too large for CHAR. Likewise \400 is 256, one past the largest byte.
    const Case cases[] = {
        {"\\?\\\"\\'\\\\", {'?', '"', '\'', '\\'}},
        {"\\a\\b\\t\\n\\v\\f\\r", {7, 8, 9, 10, 11, 12, 13}},
        {"\\1234", {0x53, '4'}},
        {"\\0\\7\\77\\377", {0, 7, 63, 255}},
        {"\\400", {}},
        {"\\x41g", {0x41, 'g'}},
        {"\\x414", {}},
        {"\\xg", {}},
        {"\\q", {}},
        {"\\xFfFFFFFFF", {}},
    };
    for (const Case &c : cases) {
        // A malformed case has no values to count, so its field declares one element.
        const int n = c.values.empty() ? 1 : int(c.values.size());
        std::string text = "x: CHAR " + std::to_string(n) + " <g> \"" + c.text + "\"\n";
        FieldList list = read_text(text, c.values.empty() ? 0 : 1);
        if (!c.values.empty()) {
            ASSERT_NE(list, nullptr) << text;
            // Bytes are compared as unsigned, or \377 would read as -1 where char is signed.
            for (int i = 0; i < n; i++)
                EXPECT_EQ(static_cast<unsigned char *>(list[0]->data)[i], c.values[i]) << text;
        }
        FreeFieldList(list);
    }
    // The escape refused for CHAR is valid here, since a WCHAR element has 16 bits; 0xFFFF is the
    // largest it can hold.
    FieldList w = read_text("w: WCHAR 2 <g> \"\\x414\\xFFFF\"\n");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(value<Wchar>(w[0], 0), 0x414);
    EXPECT_EQ(value<Wchar>(w[0], 1), 0xFFFF);
    FreeFieldList(w);
}

TEST_F(Ascii, StringsAreEscapedToReadBack)
{
    // Takes numbers instead of a string so that NUL and bytes above 127 can be listed plainly. The
    // data is allocated with malloc because the list that receives the spec releases it.
    auto chars = [](const std::vector<int> &v) {
        FieldSpec *s = make_spec("c", CHAR, GLOBAL, {int32_t(v.size())});
        s->data = std::malloc(v.size());
        int i = 0;
        for (int x : v)
            static_cast<char *>(s->data)[i++] = char(x);
        return s;
    };
    // The writer closes the string and opens another where the next character would be read as
    // part of an escape. Without the split, \0 before "12" would read back as the single octal
    // character \012, and \x01 before 'a' as \x1a. An '8' is no octal digit and a 'g' no hex
    // digit, so those stay in one string.
    const std::pair<std::vector<int>, const char *> cases[] = {
        {{0, '1', '2'}, "\"\\0\" \"12\""},
        {{0, '8'}, "\"\\08\""},
        {{1, 'a'}, "\"\\x01\" \"a\""},
        {{1, 'g'}, "\"\\x01g\""},
        {{0xE9}, "\"\\xe9\""},
        {{'"', '\\', 10, 127}, "\"\\\"\\\\\\n\\x7f\""},
    };
    for (const auto &[v, text] : cases) {
        FieldSpec *s = chars(v);
        FieldList list = nullptr;
        AddField(&list, s);
        std::string out = written([&](FILE *f) { WriteAsciiFieldList(list, f, nullptr); });
        EXPECT_EQ(out, "c: CHAR " + std::to_string(v.size()) + " <g> " + text + "\n");
        FieldList back = read_text(out);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::memcmp(back[0]->data, s->data, v.size()), 0) << text;
        FreeFieldList(back);
        FreeFieldList(list);
    }

    // All 256 values, in both orders so every value meets every kind of follower.
    FieldSpec *all = make_spec("c", CHAR, GLOBAL, {512});
    // The first half counts up and the second down, so a value meets both its neighbours: 48 is
    // followed by 49 at index 48, and by 47 at index 463.
    all->data = std::malloc(512);
    for (int i = 0; i < 256; i++) {
        static_cast<unsigned char *>(all->data)[i] = uint8_t(i);
        static_cast<unsigned char *>(all->data)[511 - i] = uint8_t(i);
    }
    FieldList list = nullptr;
    AddField(&list, all);
    // Runs once plain and once annotated at a narrow width. The Annot is allocated in the braces
    // and deleted at the end of the loop body, where deleting the null one does nothing.
    for (Annot *annot : {static_cast<Annot *>(nullptr), new Annot{0, 0, 40, 0}}) {
        std::string out = written([&](FILE *f) { EXPECT_EQ(WriteAsciiFieldList(list, f, annot), 1); });
        FieldList back = read_text(out);
        ASSERT_NE(back, nullptr) << out;
        EXPECT_EQ(std::memcmp(back[0]->data, all->data, 512), 0);
        FreeFieldList(back);
        write_fuzz_seed("kaveril_ascii", annot ? "all_chars_annotated" : "all_chars", out.data(),
                        out.size());
        delete annot;
    }
    FreeFieldList(list);

    // Wide characters: a hex escape never swallows a following hex digit.
    FieldSpec *w = make_spec("w", WCHAR, GLOBAL, {4});
    // Two different splits are needed: 'a' would extend the hex escape before it, and '3' would
    // turn \0 into the octal \03. The \0 itself may follow 'a' in the same string.
    set_data<Wchar>(w, {0x263A, 'a', 0, '3'});
    list = nullptr;
    AddField(&list, w);
    std::string out = written([&](FILE *f) { WriteAsciiFieldList(list, f, nullptr); });
    EXPECT_EQ(out, "w: WCHAR 4 <g> \"\\x263a\" \"a\\0\" \"3\"\n");
    FieldList back = read_text(out);
    ASSERT_NE(back, nullptr);
    // Four elements of two bytes each make the 8 bytes.
    EXPECT_EQ(std::memcmp(back[0]->data, w->data, 8), 0);
    FreeFieldList(back);
    FreeFieldList(list);
}

TEST_F(Ascii, AttributesAndAxisNames)
{
    FieldSpec *s = make_spec("v", LONG, REQUIRED, {1, 2, 3});
    s->offset = 2;
    // There is one pointer per dimension, and calloc leaves the middle one null. An unnamed axis
    // is written as nothing between two commas and reads back as null.
    s->axis_names = static_cast<char **>(std::calloc(3, sizeof(char *)));
    s->axis_names[0] = StrDup("x");
    s->axis_names[2] = StrDup("z");
    FieldSpec *u = make_spec("u", LONG, REQUIRED);
    // An empty unit is treated like none: the expected line for u has no braces, and it reads back
    // as null.
    u->units = StrDup("");
    FieldList list = nullptr;
    AddField(&list, s);
    AddField(&list, u);
    std::string out = written([&](FILE *f) { WriteAsciiFieldList(list, f, nullptr); });
    EXPECT_EQ(out, "v: LONG 1 2 3 {offset: 2; axis_names: x, , z} <r>\nu: LONG <r>\n");
    FieldList back = read_text(out);
    ASSERT_EQ(FieldListLength(back), 2);
    EXPECT_STREQ(back[0]->axis_names[0], "x");
    EXPECT_EQ(back[0]->axis_names[1], nullptr);
    EXPECT_STREQ(back[0]->axis_names[2], "z");
    EXPECT_EQ(back[0]->offset, 2.0);
    EXPECT_EQ(back[1]->units, nullptr);
    FreeFieldList(back);

    // A unit that is not printable cannot be written.
    u->units[0] = '\0';
    std::free(u->units);
    u->units = StrDup("\x01");
    // The failure comes within the second spec, after its name is out. Finding "u: " at the same
    // offset as in the good text shows that the spec before it was written at full length.
    EXPECT_EQ(written([&](FILE *f) { EXPECT_EQ(WriteAsciiFieldList(list, f, nullptr), 0); })
                  .find("u: "),
              out.find("u: "));
    EXPECT_TRUE(said("WriteAsciiFieldList: Failed writing field spec."));
    FreeFieldList(list);
}

TEST_F(Ascii, RecordEdges)
{
    // An absent entry at the very end of input, without a separator, fails.
    FieldSpec *o = make_spec("o", SHORT, OPTIONAL);
    FieldSpec *fields[] = {o, nullptr};
    // The mark itself is complete; what fails is the search for the space that must end the entry.
    // Completely empty input, tested next, gives a different message.
    FILE *f = text_in("*");
    EXPECT_EQ(ReadAsciiRecord(fields, f), 0);
    EXPECT_TRUE(said("ReadAsciiRecord: couldn't skip space at end of field."));
    std::fclose(f);
    f = text_in("");
    EXPECT_EQ(ReadAsciiRecord(fields, f), 0);
    EXPECT_TRUE(said("ReadAsciiRecord: EOF encountered."));
    std::fclose(f);
    FreeFieldSpec(o);

    // An empty array writes nothing plainly and only the label when annotated.
    FieldSpec *none[] = {nullptr};
    // An array with only its terminator is a valid record without entries, so the write succeeds.
    // A null array, tested below, is an error.
    EXPECT_EQ(written([&](FILE *out) { EXPECT_EQ(WriteAsciiRecord(none, out, nullptr), 1); }), "");
    Annot annot{0, 0, 80, 3};
    EXPECT_EQ(written([&](FILE *out) { WriteAsciiRecord(none, out, &annot); }), "[Record 3]\n");
    EXPECT_EQ(annot.recnum, 4);
    // The streams are real, so the list or the field array is what draws the message. The null
    // Annot is no error: it selects the plain form.
    EXPECT_EQ(WriteAsciiFieldList(nullptr, stdout, nullptr), 0);
    EXPECT_TRUE(said("WriteAsciiFieldList: NULL argument."));
    EXPECT_EQ(ReadAsciiRecord(nullptr, stdin), 0);
    EXPECT_TRUE(said("ReadAsciiRecord: NULL argument."));
}

// Records with entries of no elements: the separator before such an entry
// serves it, so what the writer wrote reads back.
TEST_F(Ascii, EntriesWithoutElementsReadBack)
{
    FieldList list = nullptr;
    // Zero elements arise in two ways, from a single dimension of 0 and from 3 times 0. Such
    // entries stand first, in the middle and last, where a wrongly counted separator would shift
    // the values of a or b.
    AddField(&list, make_spec("e", SHORT, REQUIRED, {0}));
    AddField(&list, make_spec("a", SHORT, REQUIRED, {2}));
    AddField(&list, make_spec("i", SHORT, INCLUDED, {0}));
    AddField(&list, make_spec("b", SHORT, REQUIRED));
    AddField(&list, make_spec("z", SHORT, REQUIRED, {3, 0}));
    FieldList fields = FieldOrder(list);
    set_data<int16_t>(list[1], {1, 2});
    set_data<int16_t>(list[3], {3});
    std::string text = written([&](FILE *f) {
        EXPECT_EQ(WriteAsciiFieldList(list, f, nullptr), 1);
        EXPECT_EQ(WriteAsciiRecord(fields, f, nullptr), 1);
        set_data<int16_t>(list[1], {4, 5});
        set_data<int16_t>(list[3], {6});
        EXPECT_EQ(WriteAsciiRecord(fields, f, nullptr), 1);
    });
    // Each empty entry leaves an empty line. One record is thus "\n", "1 2\n", "\n", "3\n", "\n",
    // and the three newlines in a row are the end of b, the empty z and the empty e of the next
    // record.
    EXPECT_EQ(text, "e: SHORT 0 <r>\na: SHORT 2 <r>\ni: SHORT 0 <i> \nb: SHORT <r>\n"
                    "z: SHORT 3 0 <r>\n\n1 2\n\n3\n\n\n4 5\n\n6\n\n");
    FILE *f = text_in(text);
    FieldList back = nullptr;
    ASSERT_EQ(ReadAsciiFieldList(&back, f), 1);
    FieldList bf = FieldOrder(back);
    ASSERT_EQ(ReadAsciiRecord(bf, f), 1);
    EXPECT_EQ(value<int16_t>(back[3]), 3);
    ASSERT_EQ(ReadAsciiRecord(bf, f), 1);
    EXPECT_EQ(value<int16_t>(back[1], 0), 4);
    EXPECT_EQ(value<int16_t>(back[3]), 6);
    EXPECT_EQ(ReadAsciiRecord(bf, f), 0) << "the end of input is no record";
    std::fclose(f);
    std::free(bf);
    FreeFieldList(back);
    std::free(fields);
    FreeFieldList(list);
}

// A NaN or infinity first in the first record looks like the start of a name.
TEST_F(Ascii, NumberWordsStartTheFirstRecord)
{
    FieldList list = nullptr;
    AddField(&list, make_spec("d", DOUBLE, REQUIRED, {2}));
    FieldList fields = FieldOrder(list);
    for (Annot *annot : {static_cast<Annot *>(nullptr), new Annot{0, 0, 80, 0}}) {
        // Set anew on each pass, because the lambda below leaves -INFINITY and 2 in the field.
        set_data<double>(list[0], {NAN, INFINITY});
        std::string text = written([&](FILE *f) {
            WriteAsciiFieldList(list, f, annot);
            WriteAsciiRecord(fields, f, annot);
            set_data<double>(list[0], {-INFINITY, 2});
            WriteAsciiRecord(fields, f, annot);
        });
        FILE *f = text_in(text);
        FieldList back = nullptr;
        // The list reader meets a word that could be a name and must still end the list there,
        // leaving the word for ReadAsciiRecord.
        ASSERT_EQ(ReadAsciiFieldList(&back, f), 1) << text;
        ASSERT_EQ(FieldListLength(back), 1);
        FieldList bf = FieldOrder(back);
        ASSERT_EQ(ReadAsciiRecord(bf, f), 1) << text;
        // NaN is not equal even to itself, so it needs isnan; the infinities can be compared
        // directly.
        EXPECT_TRUE(std::isnan(value<double>(back[0], 0)));
        EXPECT_EQ(value<double>(back[0], 1), INFINITY);
        ASSERT_EQ(ReadAsciiRecord(bf, f), 1);
        EXPECT_EQ(value<double>(back[0], 0), -INFINITY);
        write_fuzz_seed("kaveril_ascii", annot ? "nan_first_annotated" : "nan_first", text.data(),
                        text.size());
        std::fclose(f);
        std::free(bf);
        FreeFieldList(back);
        delete annot;
    }
    // A field may still be named like one, also when the first record then
    // starts with that word.
    FieldList named = read_text("nan: DOUBLE <g> inf\nINF: LONG <r>\n");
    EXPECT_EQ(FieldListLength(named), 2);
    FreeFieldList(named);
    // The same word is first a name, followed by a colon, and then a value, followed by another
    // number. One spec and one record must come out.
    FILE *f = text_in("nan: DOUBLE 2 <r>\nnan -inf\n");
    FieldList back = nullptr;
    ASSERT_EQ(ReadAsciiFieldList(&back, f), 1);
    ASSERT_EQ(FieldListLength(back), 1);
    FieldList bf = FieldOrder(back);
    ASSERT_EQ(ReadAsciiRecord(bf, f), 1);
    EXPECT_TRUE(std::isnan(value<double>(back[0], 0)));
    EXPECT_EQ(value<double>(back[0], 1), -INFINITY);
    std::fclose(f);
    std::free(bf);
    FreeFieldList(back);
    std::free(fields);
    FreeFieldList(list);
}

TEST_F(Ascii, Samples)
{
    FieldSpec *s = make_spec("s", SHORT, REQUIRED, {2});
    FieldSpec *fields[] = {s, nullptr};
    // Six values make three records of two elements each; the counts passed to the sample
    // functions are records, not elements.
    int16_t v[] = {1, -2, 3, -4, 5, -6};
    EXPECT_EQ(written([&](FILE *f) { EXPECT_EQ(WriteAsciiSamples(v, 3, fields, f, nullptr), 3); }),
              "1 -2 3 -4 5 -6\n");
    // No records means no output at all, not even the closing newline.
    EXPECT_EQ(written([&](FILE *f) { EXPECT_EQ(WriteAsciiSamples(v, 0, fields, f, nullptr), 0); }), "");
    Annot annot{0, 0, 80, 0};
    std::string ann = written([&](FILE *f) { EXPECT_EQ(WriteAsciiSamples(v, 3, fields, f, &annot), 3); });
    EXPECT_EQ(ann, "[0][0]       1     -2\n[1][0]       3     -4\n[2][0]       5     -6\n");
    // The first text holds five numbers, enough for two whole records, so 2 is returned. The fifth
    // still lands in back[4], which shows that an incomplete record may already have changed the
    // buffer. The annotated text holds all three.
    for (const std::string &text : {std::string("1 -2 3 -4 5\n"), ann}) {
        int16_t back[6] = {};
        FILE *f = text_in(text);
        EXPECT_EQ(ReadAsciiSamples(back, 3, fields, f), text == ann ? 3 : 2);
        EXPECT_EQ(back[4], 5);
        std::fclose(f);
    }
    int16_t one;
    // Samples need exactly one field. Naming the same spec twice is enough to make the array bad.
    FieldSpec *two[] = {s, s, nullptr};
    EXPECT_EQ(ReadAsciiSamples(&one, 1, two, stdin), 0);
    EXPECT_TRUE(said("ReadAsciiSamples: bad \"fields\" array."));
    EXPECT_EQ(ReadAsciiSamples(&one, -1, fields, stdin), 0);
    EXPECT_TRUE(said("ReadAsciiSamples: negative number or records specified."));
    EXPECT_EQ(WriteAsciiSamples(nullptr, 1, fields, stdout, nullptr), 0);
    EXPECT_TRUE(said("WriteAsciiSamples: NULL data pointer."));
    FreeFieldSpec(s);
}

// Header data far larger than the text behind it costs no memory up front.
TEST_F(Ascii, HugeCountsAreReadAsTheTextArrives)
{
    // The count asks for 16 GB of doubles while the text has three numbers. The read must fail for
    // want of text, and the unfinished spec is not stored.
    FieldList list = read_text("x: DOUBLE 2000000000 <g> 1 2 3\n", 0);
    EXPECT_EQ(list, nullptr);
    // 65535 times 32767 is 2147385345, just below the largest 32-bit signed integer, so the
    // dimensions themselves are acceptable and the failure comes from the short text.
    FieldSpec *s = make_spec("x", UCHAR, REQUIRED, {65535, 32767});
    FieldSpec *fields[] = {s, nullptr};
    FILE *f = text_in("1 2 3\n");
    EXPECT_EQ(ReadAsciiRecord(fields, f), 0);
    // A failed read leaves no partly filled buffer on the spec.
    EXPECT_EQ(s->data, nullptr);
    std::fclose(f);
    FreeFieldSpec(s);
}

} // namespace
