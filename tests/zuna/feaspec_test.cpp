/*
 * Checks the spectral feature format from header to record: a header is built from format choices,
 * a feaspec view is allocated against it, and records pass through a temporary stream. The view
 * gives callers one set of pointers whatever the file stores, so the tests compare it with
 * closed-form frequencies, hand-worked bytes and values written earlier. A view stays tied to its
 * header, which is needed again to read, write, print or free it. The other cases cover damaged
 * headers, missing fields, fields of an unexpected type, extra fields and printed text.
 */
#include "zuna/feaspec.h"

#include "header_fixtures.h"
#include "zuna/genhd.h"
#include "zuna/header_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Freeing a view takes its header too, so the deleter carries a raw, non-owning pointer. Declare
// the Header before the unique_ptr: locals are destroyed in reverse order, and the header must
// still be alive when the view goes.
struct SpecDeleter {
    header *hd;
    void operator()(feaspec *s) const { free_feaspec_rec(s, hd); }
};

// Builds a FEA header and turns it into a spectral one, with contin fixed at 0. A failed init is
// reported through EXPECT_EQ because the ASSERT macros return void and cannot be used in a
// function that returns a value.
Header spec_header(int tot_power, int freq_format, int spec_type, int32_t n, int frame_meth,
                   const float *freqs = nullptr, double sf = 8000.0, int re_format = FLOAT,
                   int32_t frmlen = 0)
{
    Header hd(new_header(FT_FEA));
    EXPECT_EQ(init_feaspec_hd(hd.get(), tot_power, freq_format, spec_type, 0, n, frame_meth,
                              freqs, sf, frmlen, re_format),
              0);
    return hd;
}

// Writes the header and records through the header library, then reads
// the header back from the bytes.
struct SpecFile {
    // tmpfile opens in binary update mode, so one stream serves writing and reading, and the file
    // disappears when it is closed.
    FILE *fp = std::tmpfile();
    ~SpecFile() { std::fclose(fp); }
};

// Each row pairs a set of format choices with the fields, in order, and header items they must
// produce. The last column is the stored type of re_spec_val, which can differ from the requested
// one: BYTE is kept for SPTYP_DB, but the SPTYP_CPLX and SPTYP_PWR rows ask for BYTE and get
// FLOAT.
TEST(FeaSpecHeader, ItemsAndFieldsFollowTheFormats)
{
    const float fixed[3] = {100, 200, 400};
    struct Case {
        int tot_power, format, type, meth, re_format;
        std::vector<std::string> fields;
        std::vector<std::string> items;
        int re_type;
    } cases[] = {
        {1, SPFMT_SYM_EDGE, SPTYP_DB, SPFRM_NONE, BYTE, {"tot_power", "re_spec_val"},
         {"freq_format", "spec_type", "contin", "num_freqs", "frame_meth", "sf"}, BYTE},
        {0, SPFMT_ARB_FIXED, SPTYP_DB, SPFRM_FIXED, FLOAT, {"re_spec_val"},
         {"freqs", "frmlen"}, FLOAT},
        {0, SPFMT_ARB_VAR, SPTYP_CPLX, SPFRM_VARIABLE, BYTE,
         {"re_spec_val", "im_spec_val", "n_frqs", "frqs", "frame_len"}, {}, FLOAT},
        {0, SPFMT_ASYM_CTR, SPTYP_PWR, SPFRM_NONE, BYTE, {"re_spec_val"}, {"sf"}, FLOAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        Header hd = spec_header(c.tot_power, c.format, c.type, 3, c.meth, fixed, 8000, c.re_format,
                                512);
        EXPECT_EQ(hd->hd.fea->fea_type, FEA_SPEC);
        // Fatal on mismatch, since the loop below indexes names by the expected count.
        ASSERT_EQ(hd->hd.fea->field_count, c.fields.size());
        for (size_t i = 0; i < c.fields.size(); ++i)
            EXPECT_EQ(hd->hd.fea->names[i], c.fields[i]);
        for (const auto &item : c.items)
            EXPECT_NE(get_genhd(item.c_str(), hd.get()), nullptr) << item;
        EXPECT_EQ(get_fea_type("re_spec_val", hd.get()), c.re_type);
        EXPECT_EQ(get_genhd_val_l("num_freqs", hd.get(), -1), 3);
        char **contin = genhd_codes("contin", hd.get());
        ASSERT_NE(contin, nullptr);
        EXPECT_STREQ(contin[0], "NO");
        EXPECT_STREQ(contin[1], "YES");
        EXPECT_EQ(contin[2], nullptr);
        EXPECT_STREQ(genhd_codes("freq_format", hd.get())[3], "ASYM_CTR");
    }
}

// The expected frequencies come from formulas independent of the library. Centre formats put each
// point in the middle of one of n equal bands, so 8 points at 16000 run from -7000 to 7000 in
// steps of 2000. Edge formats include both ends and divide by n - 1, so 5 points at 10000 give
// -5000, -2500, 0, 2500 and 5000. The multiplication by the double s comes before the division,
// which keeps integer division out.
TEST(FeaSpecGrid, EveryFormatMatchesItsClosedForm)
{
    struct Case {
        int format;
        int32_t n;
        double sf;
        double (*f)(int i, int n, double s);
    } cases[] = {
        {SPFMT_SYM_CTR, 4, 8000, [](int i, int n, double s) { return s / (2 * n) * (i + 0.5); }},
        {SPFMT_SYM_EDGE, 257, 8000, [](int i, int n, double s) { return s / 2 * i / (n - 1); }},
        {SPFMT_ASYM_CTR, 8, 16000,
         [](int i, int n, double s) { return -s / 2 + s / n * (i + 0.5); }},
        {SPFMT_ASYM_EDGE, 5, 10000,
         [](int i, int n, double s) { return -s / 2 + s * i / (n - 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        Header hd = spec_header(0, c.format, SPTYP_PWR, c.n, SPFRM_NONE, nullptr, c.sf);
        std::unique_ptr<feaspec, SpecDeleter> s(allo_feaspec_rec(hd.get(), FLOAT), {hd.get()});
        ASSERT_NE(s->n_frqs, nullptr);
        EXPECT_EQ(*s->n_frqs, c.n);
        // The tolerance covers float storage against a double formula: near 8000 adjacent floats
        // are about 0.0005 apart.
        for (int i = 0; i < c.n; ++i)
            EXPECT_NEAR(s->frqs[i], c.f(i, c.n, c.sf), 1e-3) << i;
    }
    // The worked examples.
    Header edge = spec_header(0, SPFMT_SYM_EDGE, SPTYP_PWR, 257, SPFRM_NONE, nullptr, 8000);
    std::unique_ptr<feaspec, SpecDeleter> e(allo_feaspec_rec(edge.get(), FLOAT), {edge.get()});
    EXPECT_EQ(e->frqs[0], 0.0f);
    // 8000 / 2 / 256 = 15.625, which a float holds exactly, so plain equality works here.
    EXPECT_EQ(e->frqs[1], 15.625f);
    EXPECT_EQ(e->frqs[256], 4000.0f);
    Header ctr = spec_header(0, SPFMT_SYM_CTR, SPTYP_PWR, 4, SPFRM_NONE, nullptr, 8000);
    std::unique_ptr<feaspec, SpecDeleter> c(allo_feaspec_rec(ctr.get(), FLOAT), {ctr.get()});
    EXPECT_EQ(std::vector<float>(c->frqs, c->frqs + 4), (std::vector<float>{500, 1500, 2500, 3500}));
}

// The file has no total power, tag or imaginary field. The first two show up as null pointers,
// whereas im_spec_val still points at zeros, so a reader can use it without checking the type. The
// frequencies come from the header's list, which is why a sampling rate of 0 does no harm.
TEST(FeaSpecView, DefaultsForFieldsTheFileLacks)
{
    const float fixed[3] = {1, 2, 3};
    Header hd = spec_header(0, SPFMT_ARB_FIXED, SPTYP_PWR, 3, SPFRM_FIXED, fixed, 0, FLOAT, 256);
    std::unique_ptr<feaspec, SpecDeleter> s(allo_feaspec_rec(hd.get(), BYTE), {hd.get()});
    EXPECT_EQ(s->tot_power, nullptr);
    EXPECT_EQ(s->tag, nullptr);
    EXPECT_NE(s->re_spec_val, nullptr);  // PWR: float view whatever was asked
    EXPECT_EQ(s->re_spec_val_b, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s->im_spec_val[i], 0.0f);
        EXPECT_EQ(s->frqs[i], fixed[i]);
    }
    ASSERT_NE(s->frame_len, nullptr);
    // With SPFRM_FIXED the length comes from the header's frmlen rather than from a field in each
    // record.
    EXPECT_EQ(*s->frame_len, 256);
}

// Each failing call runs in a child process, so the parent's headers are unchanged and plain can
// be used three times. Deleting a field after init leaves a header whose freq_format or frame_meth
// promises something the record does not hold.
TEST(FeaSpecDeathTest, RequiredFieldsAndItems)
{
    Header var = spec_header(0, SPFMT_ARB_VAR, SPTYP_PWR, 3, SPFRM_NONE);
    del_fea_fld("frqs", var.get());
    EXPECT_EXIT(allo_feaspec_rec(var.get(), FLOAT), testing::ExitedWithCode(1),
                "allo_feaspec_rec: frqs field required by freq_format but not present.");
    Header meth = spec_header(0, SPFMT_SYM_CTR, SPTYP_PWR, 3, SPFRM_VARIABLE);
    del_fea_fld("frame_len", meth.get());
    EXPECT_EXIT(allo_feaspec_rec(meth.get(), FLOAT), testing::ExitedWithCode(1),
                "allo_feaspec_rec: frame_len field required by frame_meth but not present.");
    Header plain(new_header(FT_FEA));
    EXPECT_DEATH(allo_feaspec_rec(plain.get(), FLOAT),
                 "allo_feaspec_rec: file not FEA or not FEA_SPEC");
    EXPECT_DEATH(init_feaspec_hd(plain.get(), 0, SPFMT_ARB_FIXED, SPTYP_PWR, 0, 3, 0, nullptr, 0,
                                 0, FLOAT),
                 "init_feaspec_hd: vector of freqs is NULL");
    EXPECT_DEATH(init_feaspec_hd(plain.get(), 0, 1, SPTYP_DB, 0, 3, 0, nullptr, 0, 0, SHORT),
                 "init_feaspec_hd: re_spec_format not BYTE or FLOAT");
}

TEST(FeaSpecByteForm, FloatViewWrittenToAByteFileClipsAndCounts)
{
    Header hd = spec_header(0, SPFMT_SYM_CTR, SPTYP_DB, 6, SPFRM_NONE, nullptr, 8000, BYTE);
    ASSERT_EQ(get_fea_type("re_spec_val", hd.get()), BYTE);
    std::unique_ptr<feaspec, SpecDeleter> s(allo_feaspec_rec(hd.get(), FLOAT), {hd.get()});
    ASSERT_NE(s->re_spec_val, nullptr);
    // Adding 64.5 gives about 0.1, -0.1, 127.4, 128.1, 74.5 and 63.5. The second and fourth fall
    // outside the byte range and make up the count of 2. The second is counted even though
    // truncating -0.1 already yields 0, so the stored byte alone does not reveal a clip.
    const float in[6] = {-64.4f, -64.6f, 62.9f, 63.6f, 10.0f, -1.0f};
    std::memcpy(s->re_spec_val, in, sizeof in);

    SpecFile f;
    EXPECT_EQ(put_feaspec_rec(s.get(), hd.get(), f.fp), 2);
    std::rewind(f.fp);
    signed char bytes[6];
    ASSERT_EQ(std::fread(bytes, 1, 6, f.fp), 6u);
    // int(v + 64.5) clipped to 0..127, worked out by hand.
    const signed char expect[6] = {0, 0, 127, 127, 74, 63};
    EXPECT_EQ(std::memcmp(bytes, expect, 6), 0);

    // Read back through a float view: byte b means b - 64.
    std::rewind(f.fp);
    std::unique_ptr<feaspec, SpecDeleter> r(allo_feaspec_rec(hd.get(), FLOAT), {hd.get()});
    EXPECT_EQ(get_feaspec_rec(r.get(), hd.get(), f.fp), 0);
    // Bytes keep whole steps only, so 62.9 comes back as 63 and the clipped -64.6 as -64.
    const float back[6] = {-64, -64, 63, 63, 10, -1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r->re_spec_val[i], back[i]);
    // The stream held a single record; end of data gives -1, which cannot be confused with a clip
    // count.
    EXPECT_EQ(get_feaspec_rec(r.get(), hd.get(), f.fp), -1);
}

// Writing subtracts 64 from each byte, so 127 is stored as 63.0 and 100 as 36.0, with nothing to
// clip. Reading applies the reverse rule with clipping.
TEST(FeaSpecByteForm, ByteViewOverAFloatFileConvertsBothWays)
{
    Header hd = spec_header(0, SPFMT_SYM_CTR, SPTYP_DB, 4, SPFRM_NONE, nullptr, 8000, FLOAT);
    ASSERT_EQ(get_fea_type("re_spec_val", hd.get()), FLOAT);
    std::unique_ptr<feaspec, SpecDeleter> s(allo_feaspec_rec(hd.get(), BYTE), {hd.get()});
    ASSERT_NE(s->re_spec_val_b, nullptr);
    const int8_t vals[4] = {0, 127, 64, 100};
    std::memcpy(s->re_spec_val_b, vals, 4);
    SpecFile f;
    EXPECT_EQ(put_feaspec_rec(s.get(), hd.get(), f.fp), 0);
    std::rewind(f.fp);
    unsigned char raw[16];
    ASSERT_EQ(std::fread(raw, 1, 16, f.fp), 16u);
    // -64.0f, 63.0f, 0.0f, 36.0f as big-endian IEEE singles.
    const unsigned char expect[16] = {0xC2, 0x80, 0, 0, 0x42, 0x7C, 0, 0,
                                      0, 0, 0, 0, 0x42, 0x10, 0, 0};
    EXPECT_EQ(std::memcmp(raw, expect, 16), 0);

    // A float file holding out-of-range values read into a byte view clips.
    std::rewind(f.fp);
    // Overwrites the one 16-byte record in place. C requires a repositioning call between reading
    // and writing an update stream, hence the rewind on each side.
    const unsigned char big[16] = {0x43, 0x48, 0, 0, 0xC3, 0x48, 0, 0,  // 200, -200
                                   0x41, 0x20, 0, 0, 0, 0, 0, 0};       // 10, 0
    std::fwrite(big, 1, 16, f.fp);
    std::rewind(f.fp);
    std::unique_ptr<feaspec, SpecDeleter> r(allo_feaspec_rec(hd.get(), BYTE), {hd.get()});
    // 200 and -200 clip to 127 and 0 and are counted; 10 becomes int(74.5) = 74 and 0 becomes 64.
    EXPECT_EQ(get_feaspec_rec(r.get(), hd.get(), f.fp), 2);
    EXPECT_EQ(std::vector<int>(r->re_spec_val_b, r->re_spec_val_b + 4),
              (std::vector<int>{127, 0, 74, 64}));
}

// Round trips through the header writer and reader, then the records.
struct RoundTripCase {
    const char *label;
    // re_format is used for both the file and the view, so no conversion takes place and each put
    // and get must return 0.
    int tot_power, format, type, meth, re_format;
};

// Records are written with the original header but read with the one parsed back from the stream,
// so a header item lost on the way would show up in the record checks too.
TEST(FeaSpecRoundTrip, HeaderAndRecordsReadBackEqual)
{
    const RoundTripCase cases[] = {
        {"byte dB, total power", 1, SPFMT_SYM_EDGE, SPTYP_DB, SPFRM_FIXED, BYTE},
        {"float dB", 0, SPFMT_SYM_CTR, SPTYP_DB, SPFRM_NONE, FLOAT},
        {"complex, variable", 1, SPFMT_ARB_VAR, SPTYP_CPLX, SPFRM_VARIABLE, FLOAT},
        {"power, fixed list", 0, SPFMT_ARB_FIXED, SPTYP_PWR, SPFRM_NONE, FLOAT},
    };
    const int32_t n = 5;
    const float fixed[n] = {10, 20, 40, 80, 160};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Header hd = spec_header(c.tot_power, c.format, c.type, n, c.meth, fixed, 8000, c.re_format,
                                320);
        SpecFile f;
        // The header goes first; once read_header has consumed it, the stream stands at the first
        // record.
        write_header(hd.get(), f.fp);
        std::unique_ptr<feaspec, SpecDeleter> w(allo_feaspec_rec(hd.get(), c.re_format),
                                                {hd.get()});
        for (int rec = 0; rec < 3; ++rec) {
            // Values differ by record and position, so a misplaced record or element is noticed.
            // Bytes run from 0 to 24 and floats from -20 to 4, all exact in binary.
            for (int i = 0; i < n; ++i) {
                if (w->re_spec_val)
                    w->re_spec_val[i] = static_cast<float>(rec * 10 + i) - 20.0f;
                else
                    w->re_spec_val_b[i] = static_cast<int8_t>(rec * 10 + i);
                if (c.type == SPTYP_CPLX)
                    w->im_spec_val[i] = static_cast<float>(i) / 4;
                // Only this format stores frequencies in each record; the others take them from
                // the header.
                if (c.format == SPFMT_ARB_VAR)
                    w->frqs[i] = static_cast<float>(100 * (i + rec));
            }
            if (w->tot_power)
                *w->tot_power = 1.5f * rec;
            // The count shrinks from 5 to 3 over the records, yet the read loop still compares all
            // n elements: a smaller n_frqs does not shorten what is stored.
            if (c.format == SPFMT_ARB_VAR)
                *w->n_frqs = n - rec;
            if (c.meth == SPFRM_VARIABLE)
                *w->frame_len = 100 + rec;
            EXPECT_EQ(put_feaspec_rec(w.get(), hd.get(), f.fp), 0);
        }
        std::rewind(f.fp);
        Header rd(read_header(f.fp));
        ASSERT_NE(rd, nullptr);
        EXPECT_EQ(rd->hd.fea->fea_type, FEA_SPEC);
        EXPECT_EQ(get_genhd_val_l("num_freqs", rd.get(), 0), n);
        std::unique_ptr<feaspec, SpecDeleter> r(allo_feaspec_rec(rd.get(), c.re_format),
                                                {rd.get()});
        for (int rec = 0; rec < 3; ++rec) {
            ASSERT_EQ(get_feaspec_rec(r.get(), rd.get(), f.fp), 0) << rec;
            for (int i = 0; i < n; ++i) {
                if (r->re_spec_val)
                    EXPECT_EQ(r->re_spec_val[i], static_cast<float>(rec * 10 + i) - 20.0f);
                else
                    EXPECT_EQ(r->re_spec_val_b[i], rec * 10 + i);
                EXPECT_EQ(r->im_spec_val[i], c.type == SPTYP_CPLX ? i / 4.0f : 0.0f);
                if (c.format == SPFMT_ARB_VAR) {
                    EXPECT_EQ(r->frqs[i], 100.0f * (i + rec));
                } else if (c.format == SPFMT_ARB_FIXED) {
                    EXPECT_EQ(r->frqs[i], fixed[i]);
                }
            }
            if (c.tot_power) {
                EXPECT_EQ(*r->tot_power, 1.5f * rec);
            }
            if (c.format == SPFMT_ARB_VAR) {
                EXPECT_EQ(*r->n_frqs, n - rec);
            }
            if (c.meth == SPFRM_VARIABLE) {
                EXPECT_EQ(*r->frame_len, 100 + rec);
            }
            if (c.meth == SPFRM_FIXED) {
                EXPECT_EQ(*r->frame_len, 320);
            }
        }
        // A fourth read must find nothing, showing that reads and writes used the same record
        // size.
        EXPECT_EQ(get_feaspec_rec(r.get(), rd.get(), f.fp), -1);
    }
}

TEST(FeaSpecView, CountsFromTheFileNeverReachPastTheRecord)
{
    // A header claiming more frequencies than its fields hold, and a fixed
    // list shorter than the count: the view stays within both.
    const float fixed[2] = {5, 6};
    // The header is built consistently with 2 frequencies, then its count is overwritten through
    // the pointer get_genhd returns. The view must settle on 2, the size of both the field and the
    // list.
    Header hd = spec_header(0, SPFMT_ARB_FIXED, SPTYP_PWR, 2, SPFRM_NONE, fixed);
    *static_cast<int32_t *>(get_genhd("num_freqs", hd.get())) = 1000000000;
    std::unique_ptr<feaspec, SpecDeleter> s(allo_feaspec_rec(hd.get(), FLOAT), {hd.get()});
    EXPECT_EQ(*s->n_frqs, 2);
    EXPECT_EQ(s->frqs[1], 6.0f);

    // A negative count becomes an empty view, and writing that view must still succeed with no
    // clips.
    Header neg = spec_header(0, SPFMT_SYM_CTR, SPTYP_DB, 3, SPFRM_NONE, nullptr, 8000, BYTE);
    *static_cast<int32_t *>(get_genhd("num_freqs", neg.get())) = -7;
    std::unique_ptr<feaspec, SpecDeleter> t(allo_feaspec_rec(neg.get(), FLOAT), {neg.get()});
    EXPECT_EQ(*t->n_frqs, 0);
    SpecFile f;
    EXPECT_EQ(put_feaspec_rec(t.get(), neg.get(), f.fp), 0);

    // No "re_spec_val" field: nothing bounds a huge count, so the view is empty.
    Header bare = spec_header(1, SPFMT_SYM_CTR, SPTYP_PWR, 3, SPFRM_NONE);
    // tot_power stays in the record, so the record itself is not empty, only its spectrum.
    del_fea_fld("re_spec_val", bare.get());
    *static_cast<int32_t *>(get_genhd("num_freqs", bare.get())) = 2147483647;
    std::unique_ptr<feaspec, SpecDeleter> b(allo_feaspec_rec(bare.get(), FLOAT), {bare.get()});
    EXPECT_EQ(*b->n_frqs, 0);
}

TEST(FeaSpecView, SpectraOfAnotherTypeAreNotConverted)
{
    // A file whose "re_spec_val" is neither floats nor bytes: a converting
    // view reads and writes only that field's own bytes.
    Header hd = spec_header(0, SPFMT_SYM_CTR, SPTYP_DB, 4, SPFRM_NONE, nullptr, 8000, BYTE);
    // Swaps the byte field for four SHORTs under the same name, so the header still says SPTYP_DB
    // while the field has a type the conversion does not handle.
    del_fea_fld("re_spec_val", hd.get());
    ASSERT_EQ(add_fea_fld("re_spec_val", 4, 1, nullptr, SHORT, nullptr, hd.get()), 0);
    SpecFile f;
    // Big-endian shorts 1, 2, 3 and 4.
    const unsigned char record[8] = {0, 1, 0, 2, 0, 3, 0, 4};
    std::fwrite(record, 1, sizeof record, f.fp);
    std::rewind(f.fp);
    std::unique_ptr<feaspec, SpecDeleter> s(allo_feaspec_rec(hd.get(), BYTE), {hd.get()});
    ASSERT_NE(s->re_spec_val_b, nullptr);
    EXPECT_EQ(get_feaspec_rec(s.get(), hd.get(), f.fp), 0);
    // The view stays at zero, while the record behind it holds the shorts just read, as the next
    // check shows with element 3.
    EXPECT_EQ(std::vector<int8_t>(s->re_spec_val_b, s->re_spec_val_b + 4), std::vector<int8_t>(4, 0));
    EXPECT_EQ(static_cast<int16_t *>(get_fea_ptr(s->fea_rec, "re_spec_val", hd.get()))[3], 4);
    // A change to the view must not reach the record: the put still writes 4 * 2 = 8 bytes and the
    // first short remains 1.
    s->re_spec_val_b[0] = 100;
    SpecFile out;
    EXPECT_EQ(put_feaspec_rec(s.get(), hd.get(), out.fp), 0);
    EXPECT_EQ(std::ftell(out.fp), 8);
    EXPECT_EQ(static_cast<int16_t *>(get_fea_ptr(s->fea_rec, "re_spec_val", hd.get()))[0], 1);
}

// The list ends with a null pointer, so no extra fields means an empty list rather than a null
// result. The optional tot_power is present here and counts as standard. The caller releases each
// list with free_feaspec_xfields.
TEST(FeaSpecXfields, ListsOnlyNonStandardFields)
{
    Header hd = spec_header(1, SPFMT_SYM_CTR, SPTYP_PWR, 4, SPFRM_NONE);
    char **none = get_feaspec_xfields(hd.get());
    EXPECT_EQ(none[0], nullptr);
    free_feaspec_xfields(none);
    add_fea_fld("pitch", 1, 0, nullptr, FLOAT, nullptr, hd.get());
    char **one = get_feaspec_xfields(hd.get());
    ASSERT_NE(one[0], nullptr);
    EXPECT_STREQ(one[0], "pitch");
    EXPECT_EQ(one[1], nullptr);
    free_feaspec_xfields(one);
}

TEST(FeaSpecPrint, HeadLineAndValueTable)
{
    // Two centre points at 8000 fall at 8000 / 4 * 0.5 = 1000 and 8000 / 4 * 1.5 = 3000, the first
    // column of the table.
    Header hd = spec_header(1, SPFMT_SYM_CTR, SPTYP_PWR, 2, SPFRM_NONE, nullptr, 8000);
    std::unique_ptr<feaspec, SpecDeleter> s(allo_feaspec_rec(hd.get(), FLOAT), {hd.get()});
    *s->tot_power = 2.5f;
    s->re_spec_val[0] = 1.0f;
    s->re_spec_val[1] = 0.5f;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    print_feaspec_rec(s.get(), hd.get(), out);
    // Closing the stream flushes it and makes buf and len final, so both are read only afterwards;
    // the buffer is then the caller's to free.
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    // Only the first line and the closing table are pinned down; the text between them may change
    // without failing the test.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "tot_power: 2.5\n");
    // The im_spec_val heading is printed even for a power spectrum, but the rows then have only
    // two columns.
    const std::string table = "freq\t\tre_spec_val\tim_spec_val\n"
                              "1.000000e+03\t1.000000e+00\n"
                              "3.000000e+03\t5.000000e-01\n\n";
    // Shorter text would make the unsigned subtraction below wrap around and substr throw.
    ASSERT_GE(text.size(), table.size());
    EXPECT_EQ(text.substr(text.size() - table.size()), table);
}

} // namespace
