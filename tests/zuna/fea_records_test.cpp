/*
 * Checks FEA records against byte images, sizes and printed text worked out by hand, and the
 * whole-record reader against the stepwise one on pseudo-random files. Typically a test builds a
 * header with make_header, allocates a record for it, sets values through field and passes both to
 * the function under test; the header gives the record its layout, so the two must match. Errors
 * that end the process run in child processes, which leaves the parent's streams and records as
 * they were. The last tests read one byte buffer through two streams and compare results,
 * positions and record contents.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "support/sphere_file.h"
#include "header_fixtures.h"
#include "kaveril_fixtures.h"
#include "zuna/fea.h"
#include "zuna/fea_internal.h"
#include "zuna/genhd.h"
#include "zuna/miio.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

namespace {

// Ties the record's lifetime to Rec, so a failed ASSERT that returns from the middle of a test
// still frees it through free_fea_rec.
struct RecDeleter {
    void operator()(fea_data *r) const { free_fea_rec(r); }
};
using Rec = std::unique_ptr<fea_data, RecDeleter>;

// One field for make_header. The size counts values, not bytes, and a complex value counts once,
// so {"z", FLOAT_CPLX, 3} is three pairs.
struct Field {
    const char *name;
    int type;
    int32_t size;
};

// A big-endian (Sun) FEA header with these fields.
Header make_header(std::initializer_list<Field> fields, int16_t tag = 0, int16_t order = 0)
{
    Header h(new_header(FT_FEA));
    h->common.tag = tag;
    h->common.obx = 1;
    h->common.machine_code = SUN4_CODE;
    h->hd.fea->field_order = order;
    for (const Field &f : fields) {
        // A CODED field needs its list of code names, here for the codes 0 and 1; the other types
        // pass null.
        char **codes = f.type == CODED ? owned_list({"NO", "YES"}) : nullptr;
        EXPECT_EQ(add_fea_fld(f.name, f.size, static_cast<int16_t>(f.size == 1 ? 0 : 1), nullptr,
                              static_cast<int16_t>(f.type), codes, h.get()),
                  0);
    }
    return h;
}

// Takes the bytes from a fresh temporary file, so the result holds this one record and nothing
// else.
Bytes written(fea_data *rec, header *hd)
{
    File f(std::tmpfile());
    put_fea_rec(rec, hd, f.get());
    return contents(f.get());
}

// T has to be the type that the field's array stores, which is int16_t for CODED and int8_t for
// BYTE; the cast from void * checks nothing. The pointer goes into the record's own array, so it
// lives only as long as rec.
template <class T> T *field(fea_data *rec, const char *name, header *hd)
{
    auto *p = static_cast<T *>(get_fea_ptr(rec, name, hd));
    EXPECT_NE(p, nullptr) << name;
    return p;
}

// ---- byte images ----

TEST(RecordImage, TaggedFloatRecord)
{
    Header h = make_header({{"f", FLOAT, 3}}, 1);
    Rec r(allo_fea_rec(h.get()));
    r->tag = 5;
    float *f = field<float>(r.get(), "f", h.get());
    f[0] = 1.0f, f[1] = -2.0f, f[2] = 0.5f;
    // Tag 5 in four bytes, then 1.0, -2.0 and 0.5 as big-endian floats: 4 + 3 * 4 = 16 bytes.
    // get_rec_len counts values and leaves the tag out, hence 3.
    const Bytes image = {0, 0, 0, 5, 0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0, 0x3F, 0, 0, 0};
    EXPECT_EQ(written(r.get(), h.get()), image);
    EXPECT_EQ(size_rec(h.get()), 16);
    EXPECT_EQ(intern_size_rec(h.get()), 16);
    EXPECT_EQ(get_rec_len(h.get()), 3);

    Rec back(allo_fea_rec(h.get()));
    File in = file_with(image);
    EXPECT_EQ(get_fea_rec(back.get(), h.get(), in.get()), 1);
    EXPECT_EQ(back->tag, 5);
    EXPECT_EQ(back->f_data[1], -2.0f);
    EXPECT_EQ(get_fea_rec(back.get(), h.get(), in.get()), EOF);
}

TEST(RecordImage, ComplexAndShortFieldsInBothOrders)
{
    // 1.0, 2.0, -1.0 and 0.5: the real and imaginary parts of z[0], then those of z[1].
    const Bytes doubles = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0,  0x40, 0, 0, 0, 0, 0, 0, 0,
                           0xBF, 0xF0, 0, 0, 0, 0, 0, 0,  0x3F, 0xE0, 0, 0, 0, 0, 0, 0};
    const Bytes shorts = {0x12, 0x34};
    for (int16_t order : {0, 1}) {
        // The SHORT field is defined first.
        Header h = make_header({{"s", SHORT, 1}, {"z", DOUBLE_CPLX, 2}}, 0, order);
        Rec r(allo_fea_rec(h.get()));
        *field<int16_t>(r.get(), "s", h.get()) = 0x1234;
        double_cplx *z = field<double_cplx>(r.get(), "z", h.get());
        z[0] = {1.0, 2.0};
        z[1] = {-1.0, 0.5};
        // Order 0 writes by type group, with DOUBLE_CPLX ahead of SHORT although s was defined
        // first; order 1 keeps the definition order. Either way there are 32 + 2 = 34 bytes.
        Bytes image = order == 0 ? doubles : shorts;
        const Bytes &rest = order == 0 ? shorts : doubles;
        image.insert(image.end(), rest.begin(), rest.end());
        ASSERT_EQ(image.size(), 34u);
        EXPECT_EQ(written(r.get(), h.get()), image) << "field_order " << order;
        EXPECT_EQ(size_rec(h.get()), 34);

        Rec back(allo_fea_rec(h.get()));
        File in = file_with(image);
        ASSERT_EQ(get_fea_rec(back.get(), h.get(), in.get()), 1);
        EXPECT_EQ(back->s_data[0], 0x1234);
        EXPECT_EQ(back->dc_data[1].real, -1.0);
        EXPECT_EQ(back->dc_data[1].imag, 0.5);
    }
}

TEST(RecordImage, EightByteLongsOfTheAlpha)
{
    Header h = make_header({{"l", LONG, 2}}, 1);
    // Machine code 22 with obx 0 makes the tag and the LONG values 8 little-endian bytes each on
    // disk, while memory keeps 4: (1 + 2) * 8 = 24 bytes against (1 + 2) * 4 = 12.
    h->common.machine_code = 22;
    h->common.obx = 0;
    const Bytes image = {7,    0,    0,    0,    0,    0,    0,    0,      // tag
                         0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,   // -2
                         3,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(size_rec(h.get()), 24);
    EXPECT_EQ(size_rec2(h.get()), 24);
    EXPECT_EQ(intern_size_rec(h.get()), 12);
    Rec r(allo_fea_rec(h.get()));
    File in = file_with(image);
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
    EXPECT_EQ(r->tag, 7);
    // A negative value shows that narrowing from 8 bytes to 4 keeps the sign.
    EXPECT_EQ(r->l_data[0], -2);
    EXPECT_EQ(r->l_data[1], 3);
    EXPECT_EQ(get_fea_rec(r.get(), h.get(), in.get()), EOF);
}

// ---- record sizes ----

TEST(RecordSizes, TableOverTagsMachinesAndEncoding)
{
    // The expected sizes start from the 27 bytes worked out below. A counted tag adds 4, or 8 on
    // machine 22 with obx 0, where the two LONG values also grow by 4 each: 27 + 8 + 8 = 43.
    // Encoding 1 shrinks the three samples to a byte each in size_rec only, so the eighth row has
    // 27 + 8 - 3 = 32 there and 35 in size_rec2. Tag 2 adds nothing, unlike 1, 89 and 121.
    struct Row {
        int16_t tag, machine, obx;
        int encoding;
        int disk, disk2, intern;
    };
    // DOUBLE 1, FLOAT 1, LONG 2, SHORT "samples" 3, CHAR 1: 8 + 4 + 8 + 6 + 1 = 27.
    const Row rows[] = {
        {0, 4, 1, 0, 27, 27, 27},  {1, 4, 1, 0, 31, 31, 31},   {2, 4, 1, 0, 27, 27, 27},
        {89, 4, 1, 0, 31, 31, 31}, {121, 4, 1, 0, 31, 31, 31}, {1, 22, 0, 0, 43, 43, 31},
        {1, 22, 1, 0, 31, 31, 31}, {0, 22, 0, 1, 32, 35, 27},  {1, 4, 1, 1, 28, 31, 31},
    };
    for (const Row &r : rows) {
        Header h = make_header({{"d", DOUBLE, 1}, {"f", FLOAT, 1}, {"l", LONG, 2}, {"samples", SHORT, 3},
                                {"c", CHAR, 1}},
                               r.tag);
        h->common.machine_code = r.machine;
        h->common.obx = r.obx;
        if (r.encoding)
            set_long_item(h.get(), "encoding", r.encoding);
        const std::string what = "tag " + std::to_string(r.tag) + " machine " + std::to_string(r.machine) +
                                 " obx " + std::to_string(r.obx) + " encoding " + std::to_string(r.encoding);
        EXPECT_EQ(size_rec(h.get()), r.disk) << what;
        EXPECT_EQ(size_rec2(h.get()), r.disk2) << what;
        EXPECT_EQ(intern_size_rec(h.get()), r.intern) << what;
        // 1 + 1 + 2 + 3 + 1 values. The rows change how many bytes these take, not how many there
        // are.
        EXPECT_EQ(get_rec_len(h.get()), 8) << what;
    }
}

TEST(RecordSizes, ComplexValuesCountTwice)
{
    Header h = make_header({{"z", FLOAT_CPLX, 3}, {"b", BYTE_CPLX, 1}});
    // Three float pairs of 8 bytes and one byte pair of 2 make 26 bytes; as values they count 3 *
    // 2 + 1 * 2 = 8.
    EXPECT_EQ(size_rec(h.get()), 3 * 8 + 2);
    EXPECT_EQ(get_rec_len(h.get()), 8);
}

// ---- round trips ----

Header all_types(int16_t order)
{
    // The CODED field e is defined apart from the SHORT field s but shares its array, so grouping
    // by type has to move bytes. FieldOrdersDifferOnlyInArrangement needs that difference.
    return make_header({{"d", DOUBLE, 2},     {"f", FLOAT, 3},       {"l", LONG, 2},
                        {"s", SHORT, 2},      {"c", CHAR, 4},        {"e", CODED, 1},
                        {"b", BYTE, 3},       {"dc", DOUBLE_CPLX, 1}, {"fc", FLOAT_CPLX, 2},
                        {"lc", LONG_CPLX, 1}, {"sc", SHORT_CPLX, 2}, {"bc", BYTE_CPLX, 2}},
                       1, order);
}

// Distinct values for record k, extremes included.
void fill(fea_data *r, header *h, int k)
{
    r->tag = -1000 * k - 7;
    // For k = 0 the product -0.1 * k is negative zero, which equals 0.0 under == but differs in
    // its bits. expect_same compares bits and so notices a lost sign.
    double *d = field<double>(r, "d", h);
    d[0] = 1e300 * (k + 1), d[1] = -0.1 * k;
    float *f = field<float>(r, "f", h);
    f[0] = 3.25f * k, f[1] = -1e-30f, f[2] = 65504.0f;
    int32_t *l = field<int32_t>(r, "l", h);
    // Both sums stay in range as long as k is not negative; the callers use 0 to 2.
    l[0] = INT32_MIN + k, l[1] = INT32_MAX - k;
    int16_t *s = field<int16_t>(r, "s", h);
    s[0] = static_cast<int16_t>(-32768 + k), s[1] = static_cast<int16_t>(1234 * k);
    // "ab\0d" has a zero byte in the middle: a CHAR field is four plain bytes, and copying it as a
    // string would lose the d.
    std::memcpy(field<char>(r, "c", h), k % 2 ? "wxyz" : "ab\0d", 4);
    *field<int16_t>(r, "e", h) = static_cast<int16_t>(k % 2);
    int8_t *b = field<int8_t>(r, "b", h);
    b[0] = -128, b[1] = static_cast<int8_t>(k), b[2] = 127;
    *field<double_cplx>(r, "dc", h) = {-2.5 * k, 1e-300};
    float_cplx *fc = field<float_cplx>(r, "fc", h);
    fc[0] = {1.5f, -1.5f}, fc[1] = {static_cast<float>(k), 0.0f};
    *field<long_cplx>(r, "lc", h) = {-k, 100000 * k};
    short_cplx *sc = field<short_cplx>(r, "sc", h);
    sc[0] = {-1, 1}, sc[1] = {static_cast<int16_t>(k), 32767};
    byte_cplx *bc = field<byte_cplx>(r, "bc", h);
    bc[0] = {-5, 5}, bc[1] = {static_cast<int8_t>(-k), 0};
}

// Compares the group arrays bit for bit over the counts in h, so both records must have been
// allocated for that layout. Comparing bits keeps 0.0 and -0.0 apart, which == would not.
void expect_same(fea_data *a, fea_data *b, header *h)
{
    EXPECT_EQ(a->tag, b->tag);
    const fea_header *f = h->hd.fea;
    auto same = [](const void *x, const void *y, size_t n) { return std::memcmp(x, y, n) == 0; };
    EXPECT_TRUE(same(a->d_data, b->d_data, f->ndouble * sizeof(double)));
    EXPECT_TRUE(same(a->f_data, b->f_data, f->nfloat * sizeof(float)));
    EXPECT_TRUE(same(a->l_data, b->l_data, f->nlong * sizeof(int32_t)));
    EXPECT_TRUE(same(a->s_data, b->s_data, f->nshort * sizeof(int16_t)));
    EXPECT_TRUE(same(a->b_data, b->b_data, f->nbyte));
    EXPECT_TRUE(same(a->dc_data, b->dc_data, f->ndcplx * sizeof(double_cplx)));
    EXPECT_TRUE(same(a->fc_data, b->fc_data, f->nfcplx * sizeof(float_cplx)));
    EXPECT_TRUE(same(a->lc_data, b->lc_data, f->nlcplx * sizeof(long_cplx)));
    EXPECT_TRUE(same(a->sc_data, b->sc_data, f->nscplx * sizeof(short_cplx)));
    EXPECT_TRUE(same(a->bc_data, b->bc_data, f->nbcplx * sizeof(byte_cplx)));
}

TEST(RecordRoundTrip, AllTwelveTypesInBothOrders)
{
    for (int16_t order : {0, 1}) {
        Header h = all_types(order);
        File f(std::tmpfile());
        std::vector<Rec> out;
        for (int k = 0; k < 3; ++k) {
            out.emplace_back(allo_fea_rec(h.get()));
            fill(out.back().get(), h.get(), k);
            put_fea_rec(out.back().get(), h.get(), f.get());
        }
        const Bytes all = contents(f.get());
        // Nothing lies between the records: the file is exactly three times size_rec long. The
        // rewind then puts the stream back at the first record for the reads.
        EXPECT_EQ(all.size(), 3u * static_cast<size_t>(size_rec(h.get())));
        std::rewind(f.get());
        Rec in(allo_fea_rec(h.get()));
        for (int k = 0; k < 3; ++k) {
            // One record serves all three reads, so each read has to overwrite what the one before
            // left.
            ASSERT_EQ(get_fea_rec(in.get(), h.get(), f.get()), 1) << "order " << order << " record " << k;
            expect_same(in.get(), out[k].get(), h.get());
        }
        EXPECT_EQ(get_fea_rec(in.get(), h.get(), f.get()), EOF);
    }
}

TEST(RecordRoundTrip, FieldOrdersDifferOnlyInArrangement)
{
    Header grouped = all_types(0), defined = all_types(1);
    Rec a(allo_fea_rec(grouped.get())), b(allo_fea_rec(defined.get()));
    fill(a.get(), grouped.get(), 2);
    fill(b.get(), defined.get(), 2);
    Bytes x = written(a.get(), grouped.get()), y = written(b.get(), defined.get());
    // This rules out that both orders gave the same image. Equal bytes after sorting then mean
    // that the orders hold the same bytes in different places.
    EXPECT_NE(x, y);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    EXPECT_EQ(x, y);
}

// ---- cut-short records ----

TEST(RecordTruncation, OnlyWholeRecordsComeBack)
{
    // One whole record of 4 big-endian floats, then k bytes of the next.
    const Bytes whole = {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0, 0x40, 0x80, 0, 0};
    // The cuts are at 0 bytes (a clean end), 1 and 6 (inside a value), 4 (between two values) and
    // 15 (one byte short of a record). The whole record before the cut must still be delivered.
    for (size_t k : {0u, 1u, 4u, 6u, 15u}) {
        Header h = make_header({{"f", FLOAT, 4}});
        Bytes b = whole;
        b.insert(b.end(), whole.begin(), whole.begin() + static_cast<long>(k));
        File in = file_with(b);
        Rec r(allo_fea_rec(h.get()));
        ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
        EXPECT_EQ(r->f_data[3], 4.0f);
        EXPECT_EQ(get_fea_rec(r.get(), h.get(), in.get()), EOF) << k << " bytes left";
    }
    // A tag with nothing after it, and a cut-short tag.
    for (const Bytes &b : {Bytes{0, 0, 0, 1}, Bytes{0, 0}}) {
        // With a tag the record takes 4 + 2 = 6 bytes. Four bytes hold the tag but no SHORT, and
        // two bytes not even the tag; both count as the end of the data.
        Header h = make_header({{"s", SHORT, 1}}, 1);
        File in = file_with(b);
        Rec r(allo_fea_rec(h.get()));
        EXPECT_EQ(get_fea_rec(r.get(), h.get(), in.get()), EOF) << b.size();
    }
}

// ---- other sample storage ----

TEST(OtherStorage, ByteCodedSamples)
{
    Header h = make_header({{"samples", SHORT, 1}});
    h->hd.fea->fea_type = FEA_SD;
    // Encoding 1 stores each sample in one byte, so size_rec gives 1 while size_rec2 still gives
    // the 2 bytes of a SHORT.
    set_long_item(h.get(), "encoding", 1);
    EXPECT_EQ(size_rec(h.get()), 1);
    EXPECT_EQ(size_rec2(h.get()), 2);
    // Two bytes are therefore two records, and the third read finds the end.
    File in = file_with({0x80, 0x80});
    Rec r(allo_fea_rec(h.get()));
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
    EXPECT_EQ(r->s_data[0], 8031);   // mu-law 0x80
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
    EXPECT_EQ(get_fea_rec(r.get(), h.get(), in.get()), EOF);
}

TEST(OtherStorage, SphereFramesAndSkips)
{
    Header h = make_header({{"samples", SHORT, 2}});
    SphereFile sphere({1, 2, 3, 4, 5, 6, 7, 8}, 2);
    sphere.attach(h.get());
    // Eight samples in two channels make four frames, one per record. The stream passed along is
    // empty, so the values can only come from the SPHERE source.
    File unused = file_with({});
    Rec r(allo_fea_rec(h.get()));
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), unused.get()), 1);
    EXPECT_EQ(r->s_data[0], 1);
    EXPECT_EQ(r->s_data[1], 2);
    // Reading frame 0 leaves position 1. Skipping one and reading frame 2, samples 5 and 6, leaves
    // position 3, and going back two gives 1.
    fea_skiprec(unused.get(), 1, h.get());
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), unused.get()), 1);
    EXPECT_EQ(r->s_data[0], 5);
    fea_skiprec(unused.get(), -2, h.get());
    EXPECT_EQ(sphere.position(), 1);
    fea_skiprec(unused.get(), 0, h.get());
    EXPECT_EQ(sphere.position(), 1);

    // A failed read is the end of the data, with nothing delivered.
    r->s_data[0] = -9;
    sphere.fail_reads();
    // The -9 stored before the call is no sample of the source, so finding it afterwards shows
    // that the failed read left the array alone.
    EXPECT_EQ(get_fea_rec(r.get(), h.get(), unused.get()), EOF);
    EXPECT_EQ(r->s_data[0], -9);
}

TEST(OtherStorageDeathTest, FailedSphereSeekFailsTheSkip)
{
    Header h = make_header({{"samples", SHORT, 1}});
    SphereFile sphere({1, 2}, 1);
    sphere.attach(h.get());
    sphere.fail_seeks();
    File unused = file_with({});
    // The skip runs in a child process that has to end with status 2 and this text on stderr: a
    // failed seek is fatal and not reported by a return value.
    EXPECT_EXIT(fea_skiprec(unused.get(), 1, h.get()), ::testing::ExitedWithCode(2), "skiprec: seek error");
}

TEST(OtherStorage, KaverilRecordsGoThroughTheBridge)
{
    // An OBX1 Kaveril file of one REQUIRED FLOAT x holding 1.0, then 2.0.
    const std::string bytes =
        kaveril_bytes(kav_list({make_spec("x", kaveril::FLOAT, kaveril::REQUIRED)}), kaveril::OBX1,
                      [](FILE *f, FieldList fields) {
                          // With a single one-value field each float is a record of its own, 4
                          // bytes long.
                          const float v[] = {1.0f, 2.0f};
                          WriteSamples(v, 2, fields, kaveril::OBX1, f, nullptr);
                      });
    File in(stream_of_text(bytes));
    Header h(read_header(in.get()));
    ASSERT_NE(h, nullptr);
    Rec r(allo_fea_rec(h.get()));
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
    EXPECT_EQ(*field<float>(r.get(), "x", h.get()), 1.0f);
    // Asking for the sizes between two reads must not move the stream: the next read still has to
    // deliver 2.0.
    EXPECT_EQ(size_rec(h.get()), 4);
    EXPECT_EQ(size_rec2(h.get()), 4);
    ASSERT_EQ(get_fea_rec(r.get(), h.get(), in.get()), 1);
    EXPECT_EQ(*field<float>(r.get(), "x", h.get()), 2.0f);
    EXPECT_EQ(get_fea_rec(r.get(), h.get(), in.get()), -1);
    int32_t tag = 0;
    double d[1];
    EXPECT_EXIT(get_gen_recd(d, &tag, h.get(), in.get()), ::testing::ExitedWithCode(1),
                "get_gen_recd: cannot handle Kaveril formats.\n");
}

// ---- any record as doubles ----

TEST(GenericRecords, FeaRecordAsDoublesInRecordOrder)
{
    Header h = make_header({{"s", SHORT, 2}, {"b", BYTE, 1}, {"z", FLOAT_CPLX, 1}, {"d", DOUBLE, 1}}, 1);
    // s[0] is not set below, yet 0 is expected for it, so the test relies on a new record starting
    // out zeroed.
    Rec r(allo_fea_rec(h.get()));
    r->tag = 9;
    field<int16_t>(r.get(), "s", h.get())[1] = -300;
    *field<int8_t>(r.get(), "b", h.get()) = -3;
    *field<float_cplx>(r.get(), "z", h.get()) = {1.5f, -0.25f};
    *field<double>(r.get(), "d", h.get()) = 2.0;
    File f(std::tmpfile());
    put_fea_rec(r.get(), h.get(), f.get());
    std::rewind(f.get());
    double buf[6] = {};
    int32_t tag = 0;
    ASSERT_EQ(get_gen_recd(buf, &tag, h.get(), f.get()), 6);
    EXPECT_EQ(tag, 9);
    // Group order, not definition order: d, then both parts of z, then the two shorts, then b.
    // That makes 1 + 2 + 2 + 1 = 6 doubles, and the tag comes back separately.
    EXPECT_EQ(std::vector<double>(buf, buf + 6), (std::vector<double>{2.0, 1.5, -0.25, 0, -300, -3}));
    EXPECT_EQ(get_gen_recd(buf, &tag, h.get(), f.get()), EOF);
}

TEST(GenericRecords, OldSampledDataHeader)
{
    Header h(new_header(FT_SD));
    h->common.obx = 1;
    h->common.nshort = 600;   // more than one buffer of shorts
    Bytes b;
    // Big-endian shorts 0xFFFF and 0xFFFE in turn, that is -1 at even and -2 at odd places, so
    // buf[599] has to be -2.
    for (int i = 0; i < 600; ++i)
        b.push_back(0xFF), b.push_back(static_cast<unsigned char>(0x100 - 1 - (i % 2)));
    File f = file_with(b);
    std::vector<double> buf(600);
    // Starts at 5 so that the 0 expected below has to be stored by get_gen_recd.
    int32_t tag = 5;
    ASSERT_EQ(get_gen_recd(buf.data(), &tag, h.get(), f.get()), 600);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(buf[0], -1);
    EXPECT_EQ(buf[599], -2);
}

TEST(GenericRecordsDeathTest, DefinitionOrderIsRefused)
{
    Header h = make_header({{"s", SHORT, 1}}, 0, 1);
    File f = file_with({0, 1});
    int32_t tag;
    double d[1];
    EXPECT_EXIT(get_gen_recd(d, &tag, h.get(), f.get()), ::testing::ExitedWithCode(1),
                "get_gen_recd: cannot handle field_order feature files.\n");
}

// ---- skipping ----

// Ten records of one SHORT field holding the record's number.
Bytes numbered_records()
{
    // Record i is the two bytes 0 and i, a big-endian SHORT, so the ten records make 20 bytes.
    Bytes b;
    for (int i = 0; i < 10; ++i)
        b.push_back(0), b.push_back(static_cast<unsigned char>(i));
    return b;
}

// Reads the record at the current position and moves past it. The stored numbers run from 0 to 9,
// so -1 can only mean that no record was read.
int next_number(header *h, FILE *f)
{
    Rec r(allo_fea_rec(h));
    return get_fea_rec(r.get(), h, f) == 1 ? r->s_data[0] : -1;
}

TEST(Skipping, ForwardAndBackOnAFile)
{
    Header h = make_header({{"n", SHORT, 1}});
    File f = file_with(numbered_records());
    // In records: skip 3 and read 3, now at 4; back 2 and read 2, now at 3; forward 4 and read 7,
    // now at 8; skip 0 and read 8. Plain skiprec takes the record size in bytes, here 2, in place
    // of a header.
    fea_skiprec(f.get(), 3, h.get());
    EXPECT_EQ(next_number(h.get(), f.get()), 3);
    fea_skiprec(f.get(), -2, h.get());
    EXPECT_EQ(next_number(h.get(), f.get()), 2);
    skiprec(f.get(), 4, 2);
    EXPECT_EQ(next_number(h.get(), f.get()), 7);
    fea_skiprec(f.get(), 0, h.get());
    EXPECT_EQ(next_number(h.get(), f.get()), 8);
}

TEST(Skipping, PositionsBeyondTwoGigabytes)
{
    File f = file_with({});
    // 3 * 1000000000 exceeds 2147483647, the largest signed 32-bit value, so the product has to be
    // formed in a wider type. An empty file will do, as seeking past the end is allowed and only
    // the position is checked.
    skiprec(f.get(), 3, 1000000000);
    EXPECT_EQ(ftello(f.get()), off_t{3000000000});
    skiprec(f.get(), -2, 1000000000);
    EXPECT_EQ(ftello(f.get()), off_t{1000000000});
}

// Returns a stream over a pipe that already holds b, or null on failure; the caller closes it.
// Everything is written before anyone reads, so b must fit the pipe's buffer or write would block.
// The callers send 20 bytes.
FILE *pipe_with(const Bytes &b)
{
    int fds[2];
    if (pipe(fds) != 0)
        return nullptr;
    if (write(fds[1], b.data(), b.size()) != static_cast<ssize_t>(b.size()))
        return nullptr;
    // With the write end still open, a read past the last byte would wait for more data instead of
    // reporting the end.
    close(fds[1]);
    return fdopen(fds[0], "rb");
}

TEST(Skipping, ForwardOnAPipe)
{
    Header h = make_header({{"n", SHORT, 1}});
    File p(pipe_with(numbered_records()));
    ASSERT_NE(p, nullptr);
    // A pipe cannot seek, so going forward means consuming 4 * 2 bytes. After number 4 is read ten
    // bytes remain, far fewer than the 200 that the second skip asks for.
    fea_skiprec(p.get(), 4, h.get());
    EXPECT_EQ(next_number(h.get(), p.get()), 4);
    skiprec(p.get(), 100, 2);   // past the end: the next read tells
    EXPECT_EQ(next_number(h.get(), p.get()), -1);
}

TEST(SkippingDeathTest, BackwardOnAPipe)
{
    Header h = make_header({{"n", SHORT, 1}});
    File p(pipe_with(numbered_records()));
    ASSERT_NE(p, nullptr);
    // Bytes already taken from a pipe cannot be had again, so a negative count ends the process
    // with status 2.
    EXPECT_EXIT(fea_skiprec(p.get(), -1, h.get()), ::testing::ExitedWithCode(2),
                "skiprec: can't back up in pipe");
}

// ---- printing ----

// Every line below is worked out from the print format, not copied from a
// run: a field per line, "name:  " and each value followed by a blank, a
// CODED value by its code name (or "bad code: N"), vectors on lines led by
// the index of their first value and broken by the running line width.
TEST(Printing, RecordOfEveryKindFollowsThePrintFormat)
{
    Header h = make_header({{"x", FLOAT, 1}, {"code", CODED, 1}, {"bad", CODED, 1}, {"name", CHAR, 8},
                            {"s", SHORT, 15}, {"z", FLOAT_CPLX, 1}, {"d", DOUBLE, 2}, {"c", CHAR, 1},
                            {"y", BYTE, 2}},
                           1);
    // The new record is expected to be zeroed: only three of the eight bytes of name are set
    // below, and its printed text stops after abc.
    Rec r(allo_fea_rec(h.get()));
    r->tag = 42;
    *field<float>(r.get(), "x", h.get()) = 1.5f;
    *field<int16_t>(r.get(), "code", h.get()) = 1;
    *field<int16_t>(r.get(), "bad", h.get()) = 5;
    std::memcpy(field<char>(r.get(), "name", h.get()), "abc", 3);
    int16_t *s = field<int16_t>(r.get(), "s", h.get());
    // Fifteen shorts are too many for one line: the first breaks after the values 0 to 10, and the
    // second is led by index 11.
    for (int i = 0; i < 15; ++i)
        s[i] = static_cast<int16_t>(i);
    *field<float_cplx>(r.get(), "z", h.get()) = {1.5f, -2.0f};
    double *d = field<double>(r.get(), "d", h.get());
    d[0] = 0.1, d[1] = 2.0;
    *field<char>(r.get(), "c", h.get()) = 'q';
    int8_t *y = field<int8_t>(r.get(), "y", h.get());
    y[0] = -1, y[1] = 100;

    File out(std::tmpfile());
    print_fea_rec(r.get(), h.get(), out.get());
    const Bytes b = contents(out.get());
    EXPECT_EQ(std::string(b.begin(), b.end()),
              "\n"
              "Tag: 42\n"
              "x:  1.5 \n"
              "code:  YES \n"
              "bad:  bad code: 5 \n"
              "name:  abc \n"
              "s:  \n  0: 0 1 2 3 4 5 6 7 8 9 10 \n 11: 11 12 13 14 \n"
              "z:  [1.5, -2] \n"
              "d:  \n  0:           0.1             2 \n"
              "c:  q \n"
              "y:  \n  0: -1 100 \n"
              "\n");

    File some(std::tmpfile());
    // The list ends with null. It has code before tag, yet the tag is printed first: the names
    // choose what is printed and do not decide where the tag goes.
    char *names[] = {const_cast<char *>("code"), const_cast<char *>("tag"), nullptr};
    print_fea_recf(r.get(), h.get(), some.get(), names);
    const Bytes c = contents(some.get());
    EXPECT_EQ(std::string(c.begin(), c.end()), "\nTag: 42\ncode:  YES \n\n");
}

// ---- failures ----

TEST(RecordFailuresDeathTest, WriteErrorIsFatal)
{
    Header h = make_header({{"f", FLOAT, 1000}});
    Rec r(allo_fea_rec(h.get()));
    // /dev/full is a Linux device that refuses writes for lack of space. The stream is made
    // unbuffered so that the error shows up inside put_fea_rec; a buffer could hold the 4000 bytes
    // back until fclose.
    FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EXIT(put_fea_rec(r.get(), h.get(), full), ::testing::ExitedWithCode(1), "put_fea_rec: i/o error\n");
    std::fclose(full);
}

TEST(RecordFailuresDeathTest, RecordWithoutRoomEndsWhereTheValuePathsEnd)
{
    // Indexed by field_order: the grouped and the definition-order writes report the missing array
    // with different texts.
    const char *const text[] = {"put_fea_rec: record has no room for its header's fields",
                                "FEA record has no room for its header's fields"};
    for (int16_t order : {0, 1}) {
        Header h = make_header({{"d", DOUBLE, 1}, {"s", SHORT, 1}}, 1, order);
        Rec r(allo_fea_rec(h.get()));
        r->tag = 7;
        r->d_data[0] = 1.0;
        std::free(r->s_data);
        // A null pointer marks the array as missing and also keeps it from being freed a second
        // time when r goes.
        r->s_data = nullptr;
        File f(std::tmpfile());
        // The write happens in a child that dies, and bytes still in a stream buffer could be lost
        // with it. Unbuffered, whatever was written before the end reaches the file, where the
        // parent can look at it.
        std::setvbuf(f.get(), nullptr, _IONBF, 0);
        EXPECT_DEATH(put_fea_rec(r.get(), h.get(), f.get()), text[order]);
        // Tag 7 and the double 1.0, 4 + 8 = 12 bytes, come before the missing SHORT array in both
        // orders, and the output has to stop exactly there.
        EXPECT_EQ(contents(f.get()), (Bytes{0, 0, 0, 7, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})) << order;
    }
    // Reads find a missing first array before they look for data.
    const char *const read_text[] = {"get_fea_rec: record has no room for its header's fields",
                                     "FEA record has no room for its header's fields"};
    for (int16_t order : {0, 1}) {
        Header h = make_header({{"s", SHORT, 2}, {"d", DOUBLE, 1}}, 0, order);
        Rec r(allo_fea_rec(h.get()));
        // The first array each order reads: the DOUBLE group, the field "s".
        if (order == 0) {
            std::free(r->d_data);
            r->d_data = nullptr;
        } else {
            std::free(r->s_data);
            r->s_data = nullptr;
        }
        // On an empty file a reader that looked for data first would return the end and live on,
        // so the deaths below prove which check comes first.
        File f = file_with({});
        auto none = [](int64_t) {};
        EXPECT_DEATH(get_fea_rec(r.get(), h.get(), f.get()), read_text[order]);
        EXPECT_DEATH(zuna::get_fea_recs(r.get(), h.get(), f.get(), 3, none), read_text[order]);
    }
}

TEST(RecordFailuresDeathTest, FieldOutsideItsGroupNeverReachesTheArrays)
{
    for (int16_t order : {0, 1}) {
        Header h = make_header({{"a", SHORT, 2}}, 0, order);
        h->hd.fea->starts[0] = 1;   // would end one past the group
        Rec r(allo_fea_rec(h.get()));
        File f = file_with({0, 1, 0, 2});
        EXPECT_DEATH(get_fea_ptr(r.get(), "a", h.get()), "FEA field lies outside its type group");
        // In definition order reads and writes go to each field's own place and so have to meet
        // the check. For the grouped order only the lookup by name is tested.
        if (order == 1) {
            EXPECT_DEATH(get_fea_rec(r.get(), h.get(), f.get()), "FEA field lies outside its type group");
            EXPECT_DEATH(put_fea_rec(r.get(), h.get(), f.get()), "FEA field lies outside its type group");
        }
    }
}

TEST(RecordFailuresDeathTest, Preconditions)
{
    Header h = make_header({{"a", SHORT, 1}});
    // A real header of the wrong type, so that the type checks are reached and not just the null
    // checks.
    Header sd(new_header(FT_SD));
    Rec r(allo_fea_rec(h.get()));
    File f = file_with({});
    // The texts are matched as regular expressions against stderr, so they have to follow the
    // messages letter by letter, the spelling allo_fae_rec included.
    EXPECT_DEATH(allo_fea_rec(nullptr), "allo_fae_rec: hd is NULL");
    EXPECT_DEATH(allo_fea_rec(sd.get()), "allo_fea_rec: file not FEA");
    EXPECT_DEATH(get_fea_ptr(nullptr, "a", h.get()), "get_fea_ptr: rec is NULL");
    EXPECT_DEATH(get_fea_ptr(r.get(), "a", sd.get()), "get_fea_ptr: file not FEA");
    EXPECT_DEATH(get_fea_rec(r.get(), nullptr, f.get()), "get_fea_rec: hd is NULL");
    EXPECT_DEATH(get_fea_rec(r.get(), sd.get(), f.get()), "get_fea_rec: file not FEA");
    EXPECT_DEATH(get_fea_rec(nullptr, h.get(), f.get()), "get_fea_rec: rec is NULL");
    EXPECT_DEATH(get_fea_rec(r.get(), h.get(), nullptr), "get_fea_rec: file is NULL");
    EXPECT_DEATH(put_fea_rec(r.get(), h.get(), nullptr), "put_fea_rec: file is NULL");
    EXPECT_DEATH(print_fea_rec(r.get(), sd.get(), f.get()), "print_fea_rec: file not FEA");
    EXPECT_DEATH(size_rec(nullptr), "size_rec: h NULL");
    EXPECT_DEATH(skiprec(nullptr, 1, 1), "skiprec: called on null stream");
    EXPECT_DEATH(skiprec(f.get(), 1, -1), "skiprec: called with invalid record size");
    EXPECT_DEATH(fea_skiprec(f.get(), 1, nullptr), "fea_skiprec: called on null hdr");
}

TEST(RecordLookups, FieldPlacesAndAbsentNames)
{
    Header h = make_header({{"a", SHORT, 2}, {"c", CODED, 1}, {"z", SHORT_CPLX, 2}, {"w", SHORT_CPLX, 1}});
    Rec r(allo_fea_rec(h.get()));
    EXPECT_EQ(get_fea_ptr(r.get(), "a", h.get()), r->s_data);
    // CODED shares the SHORT array, so c follows the two values of a. Offsets in a complex array
    // count pairs: w comes after the two pairs of z, at + 2 and not + 4.
    EXPECT_EQ(get_fea_ptr(r.get(), "c", h.get()), r->s_data + 2);
    EXPECT_EQ(get_fea_ptr(r.get(), "w", h.get()), r->sc_data + 2);
    EXPECT_EQ(get_fea_ptr(r.get(), "none", h.get()), nullptr);
    EXPECT_EQ(get_fea_ptr(r.get(), nullptr, h.get()), nullptr);
    // No field is a DOUBLE, so that group has no array. Freeing a null record, tried next, must be
    // accepted.
    EXPECT_EQ(r->d_data, nullptr);
    free_fea_rec(nullptr);
}

} // namespace

// ---- whole-record reads against the stepwise reader ----

namespace {

// Every group array of a record, and its tag, as bytes.
std::vector<unsigned char> record_image(fea_data *r, header *h)
{
    // The tag goes in even when the header is untagged, so a reader that changed it in only one of
    // two compared records would be noticed.
    std::vector<unsigned char> out(reinterpret_cast<unsigned char *>(&r->tag),
                                   reinterpret_cast<unsigned char *>(&r->tag) + sizeof r->tag);
    for (int g = 0; g < zuna::N_GROUPS; ++g) {
        const int32_t n = zuna::fea_group_count(h->hd.fea, g);
        const auto *p = static_cast<unsigned char *>(zuna::fea_group_data(r, g));
        // A group without values may have no array, so p is used only when n is positive.
        if (n > 0)
            out.insert(out.end(), p, p + static_cast<size_t>(n) * zuna::fea_groups[g].elem_size);
    }
    return out;
}

// Random records of every type in both field orders and byte orders, then
// a cut: anywhere where a cut value is no fatal end, else between records.
struct RandomFile {
    Header h{new_header(FT_FEA)};
    std::vector<unsigned char> bytes;
    // Counts whole records; bytes may end with a piece of one more.
    size_t records = 0;
};

uint32_t lcg_next(uint32_t &state, uint32_t n)
{
    // The low bits of such a generator repeat after a few steps, so the top 24 are used. The
    // result lies in 0 to n - 1, and n must not be 0. The tests start from constant states, so a
    // failing round comes back the same on the next run.
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
}

void random_file(RandomFile &rf, uint32_t &state)
{
    const int types[] = {DOUBLE, FLOAT, LONG, SHORT, CODED, CHAR, BYTE,
                         DOUBLE_CPLX, FLOAT_CPLX, LONG_CPLX, SHORT_CPLX, BYTE_CPLX};
    struct Order {
        int16_t obx, mc;
    };
    const Order orders[] = {{1, SUN4_CODE}, {0, 4}, {0, 24}, {0, 6}, {1, 24}};
    // Each call advances the shared state, so adding, removing or moving one changes the choices
    // that follow it.
    auto next = [&](uint32_t n) { return lcg_next(state, n); };
    header *h = rf.h.get();
    const Order o = orders[next(5)];
    h->common.obx = o.obx;
    h->common.machine_code = o.mc;
    h->common.tag = static_cast<int16_t>(next(2));
    h->hd.fea->field_order = static_cast<int16_t>(next(2));
    const int fields = 1 + static_cast<int>(next(5));
    bool complex = false;
    for (int i = 0; i < fields; ++i) {
        const int t = types[next(12)];
        complex = complex || is_type_complex(t);
        const std::string name = "f" + std::to_string(i);
        char **codes = t == CODED ? owned_list({"A", "B"}) : nullptr;
        // Sizes run from 1 to 12. No field is empty, so rec below is above 0, as lcg_next requires
        // of its n.
        const int32_t size = 1 + static_cast<int32_t>(next(12));
        ASSERT_EQ(add_fea_fld(name.c_str(), size, 1, nullptr, static_cast<int16_t>(t), codes, h), 0);
    }
    const size_t rec = static_cast<size_t>(size_rec(h));
    const bool swapped = !(o.obx || obx_default(o.mc));
    rf.records = next(4);
    size_t len = rec * rf.records;
    // Only files that need no byte swapping and have no complex field get 0 to rec - 1 extra
    // bytes. With rec 10 and two records that makes 20 to 29 bytes; other files end at 20.
    if (!swapped && !complex)
        len += next(static_cast<uint32_t>(rec));
    rf.bytes.resize(len);
    for (auto &b : rf.bytes)
        b = static_cast<unsigned char>(next(256));
}

// n bytes of a fixed pattern that differs from one byte to the next.
std::vector<unsigned char> patterned(size_t n, unsigned step, unsigned start)
{
    // Byte i is i * step + start modulo 256: step 29 and start 3 give 3, 32, 61 and so on.
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(i * step + start);
    return bytes;
}

FILE *open_bytes(std::vector<unsigned char> &bytes)
{
    // fmemopen may refuse a length of 0, so an empty vector is opened with length 1, and the fgetc
    // below uses that byte up to leave the stream at its end. Otherwise the stream reads from the
    // vector's own storage, which must stay in place until the stream is closed.
    FILE *f = fmemopen(bytes.data(), bytes.size() ? bytes.size() : 1, "rb");
    if (bytes.empty())
        std::fgetc(f);
    return f;
}

} // namespace

TEST(WholeRecordRead, SameValuesResultsAndPositionsAsTheStepwiseReader)
{
    uint32_t state = 2024;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        RandomFile rf;
        // An ASSERT inside random_file leaves only that function; this wrapper ends the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(random_file(rf, state));
        header *h = rf.h.get();
        // Two streams over the same bytes give each reader a position of its own.
        FILE *a = open_bytes(rf.bytes);
        FILE *b = open_bytes(rf.bytes);
        Rec ra(allo_fea_rec(h)), rb(allo_fea_rec(h));
        // Makes two calls more than there are whole records: with 3 records, k runs from 0 to 4.
        // That covers the cut record and one more call after the end was met.
        for (size_t k = 0; k <= rf.records + 1; ++k) {
            const int whole = get_fea_rec(ra.get(), h, a);
            const int step = zuna::get_fea_rec_stepwise(rb.get(), h, b);
            ASSERT_EQ(whole, step) << "record " << k;
            // Compared after failed reads too: both readers have to stop at the same byte and
            // leave the same values behind.
            ASSERT_EQ(std::ftell(a), std::ftell(b)) << "record " << k;
            ASSERT_EQ(record_image(ra.get(), h), record_image(rb.get(), h)) << "record " << k;
            if (whole == 1) {
                // What was read writes back as the value writes would write it.
                File wa(std::tmpfile()), wb(std::tmpfile());
                put_fea_rec(ra.get(), h, wa.get());
                zuna::put_fea_rec_stepwise(ra.get(), h, wb.get());
                ASSERT_EQ(contents(wa.get()), contents(wb.get())) << "record " << k;
            }
        }
        std::fclose(a);
        std::fclose(b);
    }
}

TEST(WholeRecordRead, ManyAtOnceMatchesOneByOne)
{
    uint32_t state = 77;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        RandomFile rf;
        ASSERT_NO_FATAL_FAILURE(random_file(rf, state));
        header *h = rf.h.get();
        // Draws -1 to 5 against files of 0 to 3 whole records, so requests can fall short of,
        // match or exceed what is there.
        const int64_t want = static_cast<int64_t>(lcg_next(state, 7)) - 1;   // -1 asks for none
        FILE *a = open_bytes(rf.bytes);
        FILE *b = open_bytes(rf.bytes);
        Rec ra(allo_fea_rec(h)), rb(allo_fea_rec(h));
        std::vector<std::vector<unsigned char>> many, single;
        // ra is refilled for each record, so its image has to be copied out during the call. k
        // numbers the records from 0.
        auto take = [&](int64_t k) {
            EXPECT_EQ(k, static_cast<int64_t>(many.size()));
            many.push_back(record_image(ra.get(), h));
        };
        const int64_t got = zuna::get_fea_recs(ra.get(), h, a, want, take);
        // The count is tested before the read, so nothing is read beyond want and the positions
        // can be compared. If the data ends first, the failing read has been made on this side
        // too.
        while (static_cast<int64_t>(single.size()) < want && get_fea_rec(rb.get(), h, b) == 1)
            single.push_back(record_image(rb.get(), h));
        ASSERT_EQ(got, static_cast<int64_t>(single.size()));
        ASSERT_EQ(many, single);
        ASSERT_EQ(std::ftell(a), std::ftell(b));
        ASSERT_EQ(record_image(ra.get(), h), record_image(rb.get(), h));   // a cut record's values too
        std::fclose(a);
        std::fclose(b);
    }
}

TEST(WholeRecordRead, ManyAtOnceWhileTheCallbackReadsOtherFiles)
{
    // The callback reads records of more headers than are kept at once, and
    // many records of another file, while the outer read goes on.
    std::vector<unsigned char> bytes = patterned(1 << 16, 29, 3);
    // A record of outer takes 4 + 3 * 8 + 5 * 2 = 38 bytes, so 40 of them need 1520 of the 65536.
    Header outer = make_header({{"d", DOUBLE, 3}, {"s", SHORT, 5}}, 1);
    std::vector<Header> others;
    for (int i = 0; i < 6; ++i)
        others.push_back(make_header({{"v", i % 2 ? FLOAT : LONG, 2 + i}}));
    FILE *a = open_bytes(bytes);
    FILE *ref = open_bytes(bytes);
    FILE *side = open_bytes(bytes);
    Rec ra(allo_fea_rec(outer.get())), rref(allo_fea_rec(outer.get()));
    int64_t taken = 0;
    auto take = [&](int64_t k) {
        // One stepwise read per callback keeps rref in step with ra, so both hold record k when
        // they are compared.
        ASSERT_EQ(zuna::get_fea_rec_stepwise(rref.get(), outer.get(), ref), 1);
        ASSERT_EQ(record_image(ra.get(), outer.get()), record_image(rref.get(), outer.get())) << "record " << k;
        for (Header &h : others) {
            Rec r(allo_fea_rec(h.get()));
            // The six records take 8 to 28 bytes, 108 together, and the nested read below at most
            // 56 more. Over 40 callbacks that stays under 7000 bytes, so side cannot run out.
            ASSERT_EQ(get_fea_rec(r.get(), h.get(), side), 1);
        }
        Header &inner = others[static_cast<size_t>(k) % others.size()];
        Rec r(allo_fea_rec(inner.get()));
        auto nothing = [](int64_t) {};
        ASSERT_EQ(zuna::get_fea_recs(r.get(), inner.get(), side, 2, nothing), 2);
        ++taken;
    };
    ASSERT_EQ(zuna::get_fea_recs(ra.get(), outer.get(), a, 40, take), 40);
    // A failed ASSERT inside the callback leaves only the callback, before ++taken, so this count
    // shows whether all 40 got through.
    EXPECT_EQ(taken, 40);
    // Whatever was read ahead, the stream has to stand right after the 40th record.
    EXPECT_EQ(std::ftell(a), std::ftell(ref));
    std::fclose(a);
    std::fclose(ref);
    std::fclose(side);
}

// What a header implies for its records is kept between calls; every change
// a caller can make between two calls must show in the next one.
TEST(WholeRecordRead, NoticesHeaderChangesBetweenCalls)
{
    std::vector<unsigned char> bytes = patterned(4096, 37, 11);
    Header h = make_header({{"x", FLOAT, 2}, {"samples", SHORT, 3}});
    FILE *a = open_bytes(bytes);
    FILE *b = open_bytes(bytes);
    // Each step changes the header, then reads with both readers into fresh
    // records (the layout may have grown).
    auto same = [&](const char *what) {
        SCOPED_TRACE(what);
        Rec ra(allo_fea_rec(h.get())), rb(allo_fea_rec(h.get()));
        ASSERT_EQ(get_fea_rec(ra.get(), h.get(), a), zuna::get_fea_rec_stepwise(rb.get(), h.get(), b));
        ASSERT_EQ(std::ftell(a), std::ftell(b));
        ASSERT_EQ(record_image(ra.get(), h.get()), record_image(rb.get(), h.get()));
    };
    same("as made");
    same("again");
    // The five doubles take the record from 2 * 4 + 3 * 2 = 14 bytes to 54. A layout kept from the
    // earlier calls would read 14 and fail the position check.
    ASSERT_EQ(add_fea_fld("extra", 5, 1, nullptr, DOUBLE, nullptr, h.get()), 0);
    same("a field added");
    // A plain store into the header: no function is called that could announce the change, so the
    // next read has to find it out by itself.
    h->common.tag = 1;
    same("tagged");
    h->common.obx = 0;
    h->common.machine_code = 24;
    same("little-endian");
    *add_genhd_s("encoding", nullptr, 1, h.get()) = 1;
    same("mu-law samples");
    *static_cast<int16_t *>(get_genhd("encoding", h.get())) = 0;
    // The item is still there and only its value differs, so it is not enough for the reader to
    // notice items being added or removed.
    same("encoding set back in place");
    h->hd.fea->field_order = 1;
    same("definition order");
    ASSERT_EQ(del_fea_fld("x", h.get()), 0);
    same("a field deleted");
    std::fclose(a);
    std::fclose(b);
}

TEST(WholeRecordRead, HeadersReadInTurnAndRemadeKeepTheirOwnLayouts)
{
    // More headers than are kept at once, read in turn, then each released
    // and a new one made (often at the same address) with another layout.
    std::vector<unsigned char> bytes = patterned(1 << 14, 13, 5);
    for (int remake = 0; remake < 3; ++remake) {
        // Declared inside the loop, so the six headers are released before the next round makes
        // new ones. Their sizes depend on remake, so a layout remembered by address alone would be
        // wrong.
        std::vector<Header> hs;
        for (int i = 0; i < 6; ++i)
            hs.push_back(make_header({{"v", i % 2 ? SHORT : DOUBLE, 1 + i + remake}}, static_cast<int16_t>(i % 2)));
        FILE *a = open_bytes(bytes);
        FILE *b = open_bytes(bytes);
        // From the second turn on, each header comes back after five others were used.
        for (int turn = 0; turn < 3; ++turn) {
            for (Header &h : hs) {
                Rec ra(allo_fea_rec(h.get())), rb(allo_fea_rec(h.get()));
                ASSERT_EQ(get_fea_rec(ra.get(), h.get(), a), 1);
                ASSERT_EQ(zuna::get_fea_rec_stepwise(rb.get(), h.get(), b), 1);
                ASSERT_EQ(std::ftell(a), std::ftell(b));
                ASSERT_EQ(record_image(ra.get(), h.get()), record_image(rb.get(), h.get()));
            }
        }
        std::fclose(a);
        std::fclose(b);
    }
}
