// OBX1, OBX2 and native field lists, records and samples against byte
// images worked out from the layout.
#include "kaveril_support.h"

using namespace kaveril;

namespace {

// IEEE 754 bit patterns of the scales and data below. Spelling them out as integers keeps the
// expected images independent of the code that writes doubles.
constexpr uint64_t kOne = 0x3FF0000000000000ull;   // 1.0
constexpr uint64_t kHalf = 0x3FE0000000000000ull;  // 0.5
constexpr uint64_t kTwo = 0x4000000000000000ull;   // 2.0

// The native functions take no encoding argument, so NATIVE is picked out here and other values
// are passed on as the OBX encoding. The next four helpers split the same way, which lets one test
// body serve three encodings.
int read_list(int enc, FieldList *list, FILE *f)
{
    return enc == NATIVE ? ReadNativeFieldList(list, f) : ReadObxFieldList(list, f, enc);
}
int write_list(int enc, FieldList list, FILE *f)
{
    return enc == NATIVE ? WriteNativeFieldList(list, f) : WriteObxFieldList(list, f, enc);
}
int read_record(int enc, FieldList fields, FILE *f)
{
    return enc == NATIVE ? ReadNativeRecord(fields, f) : ReadObxRecord(fields, f, enc);
}
int write_record(int enc, FieldList fields, FILE *f)
{
    return enc == NATIVE ? WriteNativeRecord(fields, f) : WriteObxRecord(fields, f, enc);
}
// Gives the bytes one record takes, or -1 where that varies from record to record, as with an
// OPTIONAL or ARRAY field.
int32_t record_size(int enc, FieldList list)
{
    return enc == NATIVE ? NativeRecordSize(list) : ObxRecordSize(list, enc);
}

// Used in seed names and as the test name suffix, where GoogleTest accepts just letters, digits
// and underscores.
const char *enc_name(int enc)
{
    return enc == OBX1 ? "obx1" : enc == OBX2 ? "obx2" : "native";
}

// [GLOBAL DOUBLE gain = 0.5, REQUIRED SHORT pcm[2] units "V" scale 2, OPTIONAL BOOL ok]
FieldList tiny_list()
{
    FieldList list = nullptr;
    FieldSpec *gain = make_spec("gain", DOUBLE, GLOBAL);
    // A GLOBAL field carries its value in the field list, so it needs data before the list can be
    // written. The other two fields get theirs from records.
    set_data<double>(gain, {0.5});
    FieldSpec *pcm = make_spec("pcm", SHORT, REQUIRED, {2});
    pcm->units = StrDup("V");
    pcm->scale = 2.0;
    FieldSpec *ok = make_spec("ok", BOOL, OPTIONAL);
    for (FieldSpec *s : {gain, pcm, ok})
        AddField(&list, s);
    return list;
}

// A list is a count followed by its specs. A spec runs: name, type, rank, dimensions, units,
// scale, offset, number of axis names, occurrence, data if GLOBAL, then its subfields as another
// list. The closing l32(0) of each line below is that empty subfield list. Image applies the
// widths and byte order of the encoding, so the same calls describe all three.
Bytes tiny_list_image(int enc)
{
    Image im(enc);
    im.l32(3);
    // Codes are written as plain numbers so that a changed constant shows up as a mismatch: types
    // 3, 7 and 11 are DOUBLE, SHORT and BOOL; occurrences 1, 2 and 3 are GLOBAL, REQUIRED and
    // OPTIONAL.
    im.str("gain").s16(3).s16(0).str("").f64(kOne).f64(0).l32(0).s16(1).f64(kHalf).l32(0);
    im.str("pcm").s16(7).s16(1).l32(2).str("V").f64(kTwo).f64(0).l32(0).s16(2).l32(0);
    im.str("ok").s16(11).s16(0).str("").f64(kOne).f64(0).l32(0).s16(3).l32(0);
    return im.bytes();
}

// Record 1: pcm {1, -2}, ok present and true; record 2: pcm {300, -300}, ok absent.
Bytes tiny_records_image(int enc)
{
    Image im(enc);
    // The presence byte comes first. Its top bit stands for ok, the one OPTIONAL field: 0x80 means
    // a BOOL byte follows pcm, and 0x00 in the second record means none does. 0xFFFE is -2 in 16
    // bits.
    im.u8(0x80).elem(1, 2).elem(0xFFFE, 2).u8(1);
    im.u8(0x00).elem(300, 2).elem(uint16_t(-300), 2);
    return im.bytes();
}

// The parameter is the encoding, so each TEST_P on this fixture runs for OBX1, OBX2 and NATIVE.
class BinaryEncoding : public KaverilTest, public ::testing::WithParamInterface<int> {};

TEST_P(BinaryEncoding, TinyListAndRecordsMatchTheByteImage)
{
    const int enc = GetParam();
    FieldList list = tiny_list();
    // TypeOrder leaves out the GLOBAL gain, hence a length of 2. The result is a separate array
    // pointing at the same specs as list, so setting data through it affects both.
    FieldList fields = TypeOrder(list);
    ASSERT_EQ(FieldListLength(fields), 2);
    FieldSpec *pcm = fields[0], *ok = fields[1];
    int16_t pcm_buf[2];
    Bool ok_buf = 1;
    pcm->data = pcm_buf;
    ok->data = &ok_buf;

    FILE *f = std::tmpfile();
    ASSERT_EQ(write_list(enc, list, f), 1);
    EXPECT_EQ(contents(f), tiny_list_image(enc));
    // Marks where records start. This relies on contents() leaving the stream at its end, so that
    // the next writes append to the list.
    long list_end = std::ftell(f);
    pcm_buf[0] = 1, pcm_buf[1] = -2;
    ASSERT_EQ(write_record(enc, fields, f), 1);
    pcm_buf[0] = 300, pcm_buf[1] = -300;
    ok->present = 0;
    ASSERT_EQ(write_record(enc, fields, f), 1);
    Bytes all = contents(f);
    EXPECT_EQ(Bytes(all.begin() + list_end, all.end()), tiny_records_image(enc));
    // The buffers are on the stack, so they are detached before the list is freed. After that the
    // array from TypeOrder goes with a plain free and the shared specs go once, through
    // FreeFieldList.
    pcm->data = ok->data = nullptr;
    std::free(fields);
    FreeFieldList(list);
    write_fieldlist_seed(std::string("tiny_") + enc_name(enc), enc, all);
    std::fclose(f);
}

// Reads the hand-made image instead of the writer's output, so a mistake shared by reader and
// writer can't cancel itself out.
TEST_P(BinaryEncoding, TinyImageReadsBack)
{
    const int enc = GetParam();
    Bytes image = tiny_list_image(enc);
    Bytes recs = tiny_records_image(enc);
    image.insert(image.end(), recs.begin(), recs.end());
    FILE *f = stream_of(image);
    FieldList list = nullptr;
    ASSERT_EQ(read_list(enc, &list, f), 1);
    ASSERT_EQ(FieldListLength(list), 3);
    const FieldSpec *gain = list[0], *pcm = list[1], *ok = list[2];
    EXPECT_STREQ(gain->name, "gain");
    EXPECT_EQ(gain->occurrence, GLOBAL);
    EXPECT_EQ(value<double>(gain), 0.5);
    EXPECT_EQ(pcm->type, SHORT);
    EXPECT_EQ(pcm->rank, 1);
    EXPECT_EQ(pcm->dim[0], 2);
    EXPECT_STREQ(pcm->units, "V");
    EXPECT_EQ(pcm->scale, 2.0);
    EXPECT_EQ(pcm->data, nullptr); // record data is not in the header
    EXPECT_EQ(ok->occurrence, OPTIONAL);
    // An empty string reads as "" in OBX and as NULL natively.
    if (enc == NATIVE)
        EXPECT_EQ(ok->units, nullptr);
    else
        EXPECT_STREQ(ok->units, "");
    // The OPTIONAL field makes the length vary: a record takes 6 bytes with ok and 5 without.
    EXPECT_EQ(record_size(enc, list), -1);

    FieldList fields = TypeOrder(list);
    ASSERT_EQ(read_record(enc, fields, f), 1);
    EXPECT_EQ(value<int16_t>(fields[0], 1), -2);
    EXPECT_EQ(fields[1]->present, 1);
    EXPECT_EQ(value<Bool>(fields[1]), 1);
    ASSERT_EQ(read_record(enc, fields, f), 1);
    EXPECT_EQ(value<int16_t>(fields[0], 0), 300);
    EXPECT_EQ(value<int16_t>(fields[0], 1), -300);
    EXPECT_EQ(fields[1]->present, 0);
    EXPECT_EQ(value<Bool>(fields[1]), 1); // an absent field keeps its last value
    // Both records are consumed, so a third read meets the end of the stream and fails.
    EXPECT_EQ(read_record(enc, fields, f), 0);
    std::free(fields);
    FreeFieldList(list);
    std::fclose(f);
}

// Presence bits for OPTIONAL entries, left-aligned, eight to a byte.
TEST_P(BinaryEncoding, PresenceBitsAreLeftAligned)
{
    const int enc = GetParam();
    struct Row {
        std::vector<int> present;
        Bytes bytes;
    };
    // With {1, 0, 1} the bits are 1010 0000, or 0xA0. A ninth entry starts a second byte at its
    // top bit, 0x80. Without OPTIONAL entries there is no presence byte.
    const Row rows[] = {
        {{}, {}},
        {{1, 0, 1}, {0xA0}},
        {{0}, {0x00}},
        {{1, 1, 1, 1, 1, 1, 1, 1}, {0xFF}},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {0xFF, 0x80}},
        {{0, 0, 0, 0, 0, 0, 0, 1, 1}, {0x01, 0x80}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.present.size());
        FieldList fields = nullptr;
        // Sized up front because the specs keep pointers to its elements; growing it in the loop
        // could move them.
        std::vector<Uchar> vals(r.present.size());
        for (size_t i = 0; i < r.present.size(); i++) {
            FieldSpec *s = make_spec("u", UCHAR, OPTIONAL);
            s->present = Bool(r.present[i]);
            vals[i] = Uchar(0x10 + i);
            s->data = &vals[i];
            AddField(&fields, s);
        }
        // A REQUIRED field gets no presence bit. Its 0xEE at the end shows that the data of the
        // fields before it took exactly the expected room.
        FieldSpec *req = make_spec("r", UCHAR, REQUIRED);
        Uchar rv = 0xEE;
        req->data = &rv;
        AddField(&fields, req);

        // The presence bytes come before any data, and an absent field adds no data. For {1, 0, 1}
        // the record is A0 10 12 EE.
        Bytes expect = r.bytes;
        for (size_t i = 0; i < r.present.size(); i++)
            if (r.present[i])
                expect.push_back(uint8_t(0x10 + i));
        expect.push_back(0xEE);
        FILE *f = std::tmpfile();
        ASSERT_EQ(write_record(enc, fields, f), 1);
        EXPECT_EQ(contents(f), expect);

        std::rewind(f);
        // With data cleared, the reader has to supply its own storage instead of filling vals and
        // rv. The 7 is neither 0 nor 1, so the later check fails unless the reader really stores
        // the flag.
        for (FieldSpec **p = fields; *p; p++) {
            (*p)->data = nullptr;
            (*p)->present = 7;
        }
        ASSERT_EQ(read_record(enc, fields, f), 1);
        for (size_t i = 0; i < r.present.size(); i++) {
            EXPECT_EQ(fields[i]->present, r.present[i]);
            if (r.present[i]) {
                EXPECT_EQ(value<Uchar>(fields[i]), 0x10 + i);
            }
        }
        FreeFieldList(fields);
        std::fclose(f);
    }
}

TEST_P(BinaryEncoding, AxisNamesEmptyStringsAndEmptyLists)
{
    const int enc = GetParam();
    FieldList list = nullptr;
    FieldSpec *m = make_spec("m", FLOAT, REQUIRED, {2, 3});
    // calloc leaves the first axis name NULL. It is written as an empty string and comes back as
    // "" in OBX and as NULL natively.
    m->axis_names = static_cast<char **>(std::calloc(2, sizeof(char *)));
    m->axis_names[1] = StrDup("time");
    AddField(&list, m);
    FieldSpec *nothing = make_spec("n", NO_TYPE, GLOBAL);
    AddField(&list, nothing);
    FieldSpec *req = make_spec("q", LONG, REQUIRED, {3});
    set_data<int32_t>(req, {1, 2, 3}); // not written: REQUIRED data lives in records
    AddSubfield(m, req);

    FILE *f = std::tmpfile();
    ASSERT_EQ(write_list(enc, list, f), 1);
    std::rewind(f);
    FieldList back = nullptr;
    ASSERT_EQ(read_list(enc, &back, f), 1);
    // The reader must stop exactly at the end of the file. Stray bytes for the data of q would
    // break this or the parsing before it.
    EXPECT_EQ(std::ftell(f), long(contents(f).size()));
    ASSERT_EQ(FieldListLength(back), 2);
    ASSERT_NE(back[0]->axis_names, nullptr);
    if (enc == NATIVE)
        EXPECT_EQ(back[0]->axis_names[0], nullptr);
    else
        EXPECT_STREQ(back[0]->axis_names[0], "");
    EXPECT_STREQ(back[0]->axis_names[1], "time");
    EXPECT_EQ(back[1]->type, NO_TYPE);
    EXPECT_EQ(back[1]->data, nullptr);
    ASSERT_EQ(FieldListLength(back[0]->subfields), 1);
    EXPECT_EQ(back[0]->subfields[0]->data, nullptr);
    // Subfields count towards the record: 6 FLOATs take 24 bytes, and the 3 LONGs of q take 24 in
    // OBX2 at 8 bytes each, 12 elsewhere. The GLOBAL field adds nothing.
    EXPECT_EQ(record_size(enc, back), 24 + (enc == OBX2 ? 24 : 12));
    FreeFieldList(back);

    // Count 0 reads as a NULL list; a NULL list writes a count of 0.
    std::fclose(f);
    f = std::tmpfile();
    ASSERT_EQ(write_list(enc, nullptr, f), 1);
    EXPECT_EQ(contents(f), Image(enc).l32(0).bytes());
    std::rewind(f);
    // Starting from a non-NULL pointer proves that the reader stores NULL itself. The specs still
    // belong to list, which frees them below.
    back = list; // must be overwritten
    ASSERT_EQ(read_list(enc, &back, f), 1);
    EXPECT_EQ(back, nullptr);
    FreeFieldList(list);
    std::fclose(f);
}

TEST_P(BinaryEncoding, WritersRefuseWhatCannotBeRead)
{
    const int enc = GetParam();
    FILE *f = std::tmpfile();
    FieldList list = nullptr;
    FieldSpec *g = make_spec("g", SHORT, GLOBAL, {2}); // no data
    AddField(&list, g);
    EXPECT_EQ(write_list(enc, list, f), 0);
    EXPECT_TRUE(said(std::string("Write") + (enc == NATIVE ? "Native" : "Obx") +
                     "FieldList: couldn't write field spec."));
    FreeFieldList(list);

    list = nullptr;
    AddField(&list, make_spec("n", NO_TYPE, GLOBAL));
    list[0]->rank = 2; // NO_TYPE has no dimensions to write
    EXPECT_EQ(write_list(enc, list, f), 0);
    FreeFieldList(list);
    // A NULL list alone is valid and writes a count of 0, so the refusal here comes from the NULL
    // stream.
    EXPECT_EQ(write_list(enc, nullptr, nullptr), 0);
    std::fclose(f);
}

TEST_P(BinaryEncoding, ArrayFieldsRoundTripInRecords)
{
    const int enc = GetParam();
    FieldList list = nullptr;
    AddField(&list, make_spec("a", ARRAY, REQUIRED, {2}));
    FieldList fields = FieldOrder(list);
    // Each ARRAY item brings its own type and dimensions, so the record has no fixed size.
    EXPECT_EQ(record_size(enc, list), -1);
    double dv[] = {1.5, -3};
    int32_t dims[] = {2}, zero[] = {0};
    // The second item has a dimension of 0, so it has no elements and its NULL data is valid.
    Array items[2] = {{DOUBLE, 1, dims, dv}, {SHORT, 1, zero, nullptr}};
    fields[0]->data = items;
    FILE *f = std::tmpfile();
    ASSERT_EQ(write_record(enc, fields, f), 1);
    ASSERT_EQ(write_record(enc, fields, f), 1);
    items[1].dim = nullptr; // rank 1 without dimensions cannot be written
    EXPECT_EQ(write_record(enc, fields, f), 0);
    // items is on the stack; clearing the pointer makes the reader build its own. The second pass
    // of the loop then reads over the items left by the first.
    fields[0]->data = nullptr;
    std::rewind(f);
    for (int r = 0; r < 2; r++) {
        ASSERT_EQ(read_record(enc, fields, f), 1);
        const Array *a = static_cast<const Array *>(fields[0]->data);
        EXPECT_EQ(a[0].type, DOUBLE);
        EXPECT_EQ(static_cast<const double *>(a[0].data)[1], -3);
        EXPECT_EQ(a[1].dim[0], 0);
        EXPECT_EQ(a[1].data, nullptr);
    }
    // A record cut inside its second element keeps every element whole.
    FILE *cut = stream_of(Image(enc).s16(SHORT).s16(0).elem(0x0102, 2).s16(SHORT).bytes());
    EXPECT_EQ(read_record(enc, fields, cut), 0);
    std::fclose(cut);
    const Array *a = static_cast<const Array *>(fields[0]->data);
    EXPECT_EQ(static_cast<const int16_t *>(a[0].data)[0], 0x0102);
    EXPECT_EQ(a[1].type, SHORT);
    EXPECT_EQ(a[1].dim[0], 0);
    FILE *again = std::tmpfile();
    // Writing the field again walks both items, so it would fail on one left half filled.
    EXPECT_EQ(write_record(enc, fields, again), 1);
    std::fclose(again);
    std::free(fields);
    FreeFieldList(list);
    std::fclose(f);
}

// The samples functions move n records between a plain buffer and the stream and return how many
// whole records moved. They bypass the data pointers of the specs, which stay unset here.
TEST_P(BinaryEncoding, SamplesMoveWholeRecords)
{
    const int enc = GetParam();
    FieldList list = nullptr;
    AddField(&list, make_spec("samples", SHORT, REQUIRED, {3}));
    FieldList fields = FieldOrder(list);
    auto rd = [&](void *d, int32_t n, FieldList fl, FILE *s) {
        return enc == NATIVE ? ReadNativeSamples(d, n, fl, s) : ReadObxSamples(d, n, fl, s, enc);
    };
    auto wr = [&](const void *d, int32_t n, FieldList fl, FILE *s) {
        return enc == NATIVE ? WriteNativeSamples(d, n, fl, s) : WriteObxSamples(d, n, fl, s, enc);
    };
    int16_t out[9] = {1, 2, 3, 4, 5, 6, 7, 8, -9};
    FILE *f = std::tmpfile();
    ASSERT_EQ(wr(out, 3, fields, f), 3);
    Bytes b = contents(f);
    ASSERT_EQ(b.size(), 18u);
    EXPECT_EQ(Bytes(b.end() - 2, b.end()), Image(enc).s16(-9).bytes());
    EXPECT_EQ(record_size(enc, list), 6);

    // A stream that ends after 2.5 records gives 2.
    FILE *part = stream_of(Bytes(b.begin(), b.begin() + 15));
    int16_t in[9] = {};
    EXPECT_EQ(rd(in, 3, fields, part), 2);
    EXPECT_EQ(in[5], 6);
    std::fclose(part);

    std::rewind(f);
    // From here to the last ftell check the stream must stay at 0: neither the refused calls nor
    // those with nothing to move may consume bytes.
    EXPECT_EQ(rd(in, 0, fields, f), 0);
    EXPECT_EQ(std::ftell(f), 0);
    const std::string p = std::string("Read") + (enc == NATIVE ? "Native" : "Obx") + "Samples: ";
    EXPECT_EQ(rd(nullptr, 1, fields, f), 0);
    EXPECT_TRUE(said(p + "NULL data pointer."));
    EXPECT_EQ(rd(in, -1, fields, f), 0);
    EXPECT_TRUE(said(p + "negative number of records specified."));
    EXPECT_EQ(rd(in, 1, fields, nullptr), 0);
    EXPECT_TRUE(said(p + "NULL file pointer."));
    // Samples need records of one fixed layout, so a field that may be absent is refused.
    fields[0]->occurrence = OPTIONAL;
    EXPECT_EQ(rd(in, 1, fields, f), 0);
    EXPECT_TRUE(said(p + "bad \"fields\" array."));
    fields[0]->occurrence = REQUIRED;
    fields[0]->dim[0] = 0; // records of no elements: nothing moves
    // Empty records still count as read, so the result is 4 and not 0, which would look like a
    // failure.
    EXPECT_EQ(rd(in, 4, fields, f), 4);
    fields[0]->type = NO_TYPE;
    EXPECT_EQ(rd(in, 4, fields, f), 0);
    EXPECT_EQ(std::ftell(f), 0);
    std::free(fields);
    FreeFieldList(list);
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Encodings, BinaryEncoding, ::testing::Values(OBX1, OBX2, NATIVE),
                         [](const auto &info) { return std::string(enc_name(info.param)); });

class ObxLayout : public KaverilTest {};

// The smallest useful list: GLOBAL SHORT "fieldOrder" = 1.
TEST_F(ObxLayout, FieldOrderListTakesFiftyFourBytesInObx1)
{
    // In OBX1 the bytes add up as 4 for the count, 14 for the name with its length, 2 + 2 for type
    // and rank, 4 for empty units, 8 + 8 for scale and offset, 4 for the axis count, 2 for
    // occurrence, 2 for the value and 4 for the subfield count: 54. OBX2 widens the five counts
    // and lengths to 8 bytes, adding 20 to give 74.
    FieldList list = nullptr;
    FieldSpec *s = make_spec("fieldOrder", SHORT, GLOBAL);
    set_data<int16_t>(s, {1});
    AddField(&list, s);
    const Bytes expect = {0, 0, 0, 1, 0, 0, 0, 10, 'f', 'i', 'e', 'l', 'd', 'O', 'r', 'd', 'e', 'r',
                          0, 7, 0, 0, 0, 0, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0};
    FILE *f = std::tmpfile();
    ASSERT_EQ(WriteObxFieldList(list, f, OBX1), 1);
    EXPECT_EQ(contents(f), expect);
    std::fclose(f);
    f = std::tmpfile();
    ASSERT_EQ(WriteObxFieldList(list, f, OBX2), 1);
    EXPECT_EQ(contents(f).size(), 74u);
    std::fclose(f);
    FreeFieldList(list);
}

TEST_F(ObxLayout, TypeAndRecordSizes)
{
    struct Row {
        int type, obx1, obx2, native;
    };
    // LONG, ULONG and LONG_COMPLEX are the rows where OBX2 differs, doubling the size. ARRAY gives
    // -1 since its items vary in size.
    const Row rows[] = {
        {ARRAY, -1, -1, -1},       {DOUBLE, 8, 8, 8},        {FLOAT, 4, 4, 4},
        {LONG, 4, 8, 4},           {ULONG, 4, 8, 4},         {SHORT, 2, 2, 2},
        {USHORT, 2, 2, 2},         {SCHAR, 1, 1, 1},         {UCHAR, 1, 1, 1},
        {BOOL, 1, 1, 1},           {DOUBLE_COMPLEX, 16, 16, 16},
        {FLOAT_COMPLEX, 8, 8, 8},  {LONG_COMPLEX, 8, 16, 8}, {SHORT_COMPLEX, 4, 4, 4},
        {SCHAR_COMPLEX, 2, 2, 2},  {CHAR, 1, 1, 1},          {WCHAR, 2, 2, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(TypeName(r.type));
        EXPECT_EQ(ObxTypeSize(r.type, OBX1), r.obx1);
        EXPECT_EQ(ObxTypeSize(r.type, OBX2), r.obx2);
        EXPECT_EQ(NativeTypeSize(r.type), r.native);
    }
    // NATIVE is not an OBX encoding, so the size is 0, without a message. An invalid type is
    // different: ObxTypeSize reports it, while NativeTypeSize returns 0 silently.
    EXPECT_EQ(ObxTypeSize(LONG, NATIVE), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(ObxTypeSize(NO_TYPE, OBX1), 0);
    EXPECT_TRUE(said("ObxTypeSize: Invalid code or NO_TYPE."));
    messages().clear();
    EXPECT_EQ(NativeTypeSize(NO_TYPE), 0);
    EXPECT_EQ(NativeTypeSize(40), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(ObxRecordSize(nullptr, OBX1), 0);
}

TEST_F(ObxLayout, RecordWriterReportsFailedPresenceBytes)
{
    FieldList fields = nullptr;
    // Nine entries fill a first presence byte, and failing to write it gives the message about a
    // single flag. The fields need no data, since the writer fails before reaching any.
    for (int i = 0; i < 9; i++)
        AddField(&fields, make_spec("o", UCHAR, OPTIONAL));
    FILE *full = full_stream();
    EXPECT_EQ(WriteObxRecord(fields, full, OBX1), 0);
    EXPECT_TRUE(said("WriteObxRecord: couldn't write \"presence\" flag for OPTIONAL field."));
    EXPECT_EQ(WriteNativeRecord(fields, full), 0);
    // The two spaces after the colon belong to the native message.
    EXPECT_TRUE(said("WriteNativeRecord:  couldn't write \"presence\" flag for OPTIONAL field."));
    // Seven OPTIONAL entries remain, too few to fill a byte. The partly filled last byte is now
    // the one that fails, and it has its own message, in the plural.
    fields[8]->occurrence = REQUIRED;
    fields[0]->occurrence = REQUIRED;
    messages().clear();
    EXPECT_EQ(WriteObxRecord(fields, full, OBX1), 0);
    EXPECT_TRUE(said("WriteObxRecord: couldn't write \"presence\" flags for OPTIONAL fields."));
    EXPECT_EQ(WriteObxRecord(nullptr, full, OBX1), 0);
    EXPECT_TRUE(said("WriteObxRecord: NULL argument."));
    EXPECT_EQ(ReadNativeRecord(fields, nullptr), 0);
    EXPECT_TRUE(said("ReadNativeRecord: NULL argument."));
    std::fclose(full);
    FreeFieldList(fields);
}

} // namespace
