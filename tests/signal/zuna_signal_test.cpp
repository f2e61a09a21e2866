// A Signal's fields from the ZUNA header of each supported kind, the
// refusals with their messages, and the frame estimate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>

#include "signal/zuna_signal.h"
#include "signal_fixtures.h"
#include "support/tempdir.h"

namespace {

// Hands the header to free_header when the owning Hd goes out of scope, so a test that returns
// early at a failed ASSERT still gives it back.
struct HeaderFree {
    void operator()(header *h) const { free_header(h); }
};
using Hd = std::unique_ptr<header, HeaderFree>;

// read_zuna_hdr on hd, with its standard output.
int fill(ZunaSignal &z, header *hd, std::string *out = nullptr)
{
    // The capture has to end before the function returns: refusal messages go to standard output,
    // and googletest allows one stdout capture at a time. With out left null the text is dropped,
    // which suits tests that expect success.
    testing::internal::CaptureStdout();
    int r = read_zuna_hdr(z.s, hd);
    std::string o = testing::internal::GetCapturedStdout();
    if (out)
        *out = o;
    return r;
}

TEST(ReadZunaHdr, OldSampledDataGainsTimeItems)
{
    Hd hd(ft_sd_header(8000));
    // 16000 records at 8000 per second last 2 seconds, and the band is half the rate, 4000.
    hd->common.ndrec = 16000;
    ZunaSignal z(hd.get());
    ASSERT_EQ(fill(z, hd.get()), 1);
    EXPECT_EQ(z->freq, 8000);
    EXPECT_EQ(z->band, 4000);
    EXPECT_EQ(z->dim, 1);
    EXPECT_EQ(z->type, P_SHORT);
    EXPECT_EQ(z->file_size, 16000);
    EXPECT_EQ(z->start_time, 0);
    EXPECT_EQ(z->end_time, 2);
    EXPECT_EQ(names(z->identifiers), std::vector<std::string>{"samples"});
    EXPECT_EQ(z->header->e_scrsd, 1);
    EXPECT_EQ(z->header->e_short, 1);
    // The fill also writes to the header it reads: start_time and end_time become items of type
    // DOUBLE. The -1 is the result for an absent item, so getting 2 shows that end_time is really
    // there.
    EXPECT_EQ(genhd_type("start_time", nullptr, hd.get()), DOUBLE);
    EXPECT_EQ(get_genhd_val("end_time", hd.get(), -1), 2);
}

TEST(ReadZunaHdr, OldSampledDataKeepsItsTimes)
{
    Hd hd(ft_sd_header(8000));
    item_d(hd.get(), "start_time", 1.5);
    item_d(hd.get(), "end_time", 9);
    // Counted after the two items went in, so an equal count at the end means the fill added
    // nothing. The times 1.5 and 9 must come from the items and not from the record count.
    int before = hd->variable.ngen;
    ZunaSignal z(hd.get());
    ASSERT_EQ(fill(z, hd.get()), 1);
    EXPECT_EQ(z->start_time, 1.5);
    EXPECT_EQ(z->end_time, 9);
    EXPECT_EQ(hd->variable.ngen, before);
}

// A rate of 0 is read as 1 frame per second on every path: no infinite times.
TEST(ReadZunaHdr, ZeroRateNeverGivesInfiniteTimes)
{
    Hd sd(ft_sd_header(0));
    sd->common.ndrec = 10;
    Hd fea(feasd_header(SHORT, 1));
    item_d(fea.get(), "record_freq", 0);
    fea->common.ndrec = 10;
    // The two headers reach the rate by different ways, the old sampled-data header directly and
    // the FEA one through its record_freq item. With 10 records and the rate taken as 1, both must
    // end at 10.
    for (header *hd : {sd.get(), fea.get()}) {
        ZunaSignal z(hd);
        ASSERT_EQ(fill(z, hd), 1);
        EXPECT_EQ(z->freq, 1);
        EXPECT_EQ(z->end_time, 10);
    }
}

TEST(ReadZunaHdr, SpectrumBandByFrequencyFormat)
{
    // Both rows have sf 8000. Format 2 covers half of it from 0 up, giving band 4000; format 4 is
    // two-sided, giving band 8000 from -4000.
    struct Row {
        int format;
        double band, low;
    } rows[] = {{2, 4000, 0}, {4, 8000, -4000}};
    for (const Row &r : rows) {
        Hd hd(spec_header(r.format, 129));
        item_f(hd.get(), "sf", 8000);
        hd->common.ndrec = 50;
        ZunaSignal z(hd.get());
        ASSERT_EQ(fill(z, hd.get()), 1) << r.format;
        EXPECT_EQ(z->band, r.band);
        EXPECT_EQ(z->low_freq, r.low);
        // The frequency table is filled for format 6, tested below; here the axis is described by
        // low_freq and band alone, so code using spec_freqs must expect null.
        EXPECT_EQ(z->spec_freqs, nullptr);
        EXPECT_EQ(z->dim, 129);
        EXPECT_EQ(z->type, 0x6001);
        EXPECT_EQ(z->freq, 1);   // no "record_freq"
        EXPECT_EQ(z->end_time, 50);
        EXPECT_EQ(hd->variable.ngen, 4);   // nothing added
    }
}

TEST(ReadZunaHdr, SpectrumArbitraryFixedFrequencies)
{
    Hd hd(spec_header(6, 3));
    // The axis comes from the list itself: low_freq is its first value, 100, and the band is last
    // minus first, 400 - 100 = 300. No sf item is given, and the fill still succeeds.
    item_farray(hd.get(), "freqs", {100, 200, 400});
    item_d(hd.get(), "record_freq", 0);
    hd->common.ndrec = 4;
    ZunaSignal z(hd.get());
    ASSERT_EQ(fill(z, hd.get()), 1);
    // An ASSERT and not an EXPECT, because the next lines index the pointer and a null one would
    // crash the whole test program.
    ASSERT_NE(z->spec_freqs, nullptr);
    EXPECT_EQ(z->spec_freqs[0], 100);
    EXPECT_EQ(z->spec_freqs[1], 200);
    EXPECT_EQ(z->spec_freqs[2], 400);
    EXPECT_EQ(z->low_freq, 100);
    EXPECT_EQ(z->band, 300);
    EXPECT_EQ(z->freq, 1);
}

TEST(ReadZunaHdr, SpectrumRefusals)
{
    // make builds a fresh header for its row, which the loop then owns through Hd. The message is
    // compared with the complete output, so a second line printed after the refusal would fail the
    // row too.
    struct Row {
        const char *what;
        std::function<header *()> make;
        const char *message;
    } rows[] = {
        {"format not CODED",
         [] {
             // Built by hand because the item must be a short here. The value 2 is a supported
             // format, so the wrong item type is the one thing that can cause this message.
             header *hd = new_header(FT_FEA);
             hd->hd.fea->fea_type = FEA_SPEC;
             item_s(hd, "freq_format", 2);
             return hd;
         },
         "read_zuna_hdr: header item \"freq_format\" missing or not CODED.\n"},
        {"SYM_CTR", [] { return spec_header(1, 4); }, "read_zuna_hdr: freq_format SYM_CTR not supported.\n"},
        {"ASYM_CTR", [] { return spec_header(3, 4); }, "read_zuna_hdr: freq_format ASYM_CTR not supported.\n"},
        {"ARB_VAR", [] { return spec_header(5, 4); }, "read_zuna_hdr: freq_format ARB_VAR not supported.\n"},
        {"not dB",
         [] {
             // The item is already in the header, so its stored value is changed in place. This
             // header has no sf item either, so getting the spec_type message also shows that
             // spec_type is tested before sf.
             header *hd = spec_header(2, 4);
             *static_cast<int16_t *>(get_genhd("spec_type", hd)) = 1;
             return hd;
         },
         "read_zuna_hdr: only spec_type SPTYP_DB supported in FEA_SPEC.\n"},
        {"no sf", [] { return spec_header(2, 4); }, "read_zuna_hdr: header item \"sf\" missing or not FLOAT.\n"},
        {"no freqs", [] { return spec_header(6, 4); },
         "read_zuna_hdr: header item \"freqs\" missing or not FLOAT.\n"},
        {"freqs shorter than num_freqs",
         [] {
             header *hd = spec_header(6, 4);
             // Two values against num_freqs 4: copying four of them would read past the end of the
             // item, so the count is compared first.
             item_farray(hd, "freqs", {1, 2});
             return hd;
         },
         "read_zuna_hdr: header item \"freqs\" holds 2 values, fewer than num_freqs (4).\n"},
        {"num_freqs 0", [] { return spec_header(0, 0); }, "read_zuna_hdr: num_freqs 0 out of range.\n"},
        {"num_freqs negative", [] { return spec_header(6, -5); }, "read_zuna_hdr: num_freqs -5 out of range.\n"},
        {"num_freqs huge", [] { return spec_header(6, 2000000000); },
         "read_zuna_hdr: num_freqs 2000000000 out of range.\n"},
    };
    // The rows with num_freqs -5 and 2000000000 lack freqs as well, yet expect the range message.
    // The range test must therefore stay ahead of the lookup of freqs and of anything sized by
    // num_freqs.
    for (const Row &r : rows) {
        Hd hd(r.make());
        ZunaSignal z(hd.get());
        std::string out;
        EXPECT_EQ(fill(z, hd.get(), &out), 0) << r.what;
        EXPECT_EQ(out, r.message) << r.what;
    }
}

TEST(ReadZunaHdr, SampledDataChannels)
{
    // A single SHORT channel sets both header flags and is named without an index. With two
    // channels, below, e_scrsd is 0 and the names carry the channel number.
    Hd one(feasd_header(SHORT, 1));
    item_d(one.get(), "record_freq", 16000);
    ZunaSignal a(one.get());
    ASSERT_EQ(fill(a, one.get()), 1);
    EXPECT_EQ(a->header->e_scrsd, 1);
    EXPECT_EQ(a->header->e_short, 1);
    EXPECT_EQ(names(a->identifiers), std::vector<std::string>{"samples"});
    EXPECT_EQ(a->freq, 16000);
    EXPECT_EQ(a->band, 8000);

    Hd two(feasd_header(SHORT, 2));
    ZunaSignal b(two.get());
    ASSERT_EQ(fill(b, two.get()), 1);
    EXPECT_EQ(b->header->e_scrsd, 0);
    EXPECT_EQ(b->dim, 2);
    EXPECT_EQ(names(b->identifiers), (std::vector<std::string>{"samples[0]", "samples[1]"}));
    // This header was given no record_freq and no times, and the fill still adds end_time to it.
    EXPECT_EQ(genhd_type("end_time", nullptr, two.get()), DOUBLE);
}

TEST(ReadZunaHdr, FloatSamplesAreGeneralUnlessEncodedOrSpecial)
{
    // Without an encoding item, FLOAT samples are treated as a general record: the type is
    // P_MIXED, the name has an index even for one value, and the types array gives the kind of the
    // slot.
    Hd plain(feasd_header(FLOAT, 1));
    ZunaSignal a(plain.get());
    ASSERT_EQ(fill(a, plain.get()), 1);
    EXPECT_EQ(a->type, P_MIXED);
    EXPECT_EQ(names(a->identifiers), std::vector<std::string>{"samples[0]"});
    ASSERT_NE(a->types, nullptr);
    EXPECT_EQ(a->types[0], 7);

    Hd coded(feasd_header(FLOAT, 1));
    // The encoding item alone turns the signal type into P_SHORT. e_short stays 0, so the type and
    // the header flag can differ and one cannot be derived from the other.
    item_s(coded.get(), "encoding", 1);
    ZunaSignal b(coded.get());
    ASSERT_EQ(fill(b, coded.get()), 1);
    EXPECT_EQ(b->type, P_SHORT);
    EXPECT_EQ(b->header->e_short, 0);

    fea_sd_special = 1;
    Hd special(feasd_header(FLOAT, 1));
    ZunaSignal c(special.get());
    int r = fill(c, special.get());
    // The global is put back before the ASSERT, because a failed ASSERT returns from the test and
    // would leave the setting on for the tests that follow.
    fea_sd_special = 0;
    ASSERT_EQ(r, 1);
    EXPECT_EQ(c->type, P_SHORT);
}

TEST(ReadZunaHdr, GeneralFieldIdentifiersAndKinds)
{
    Hd hd(new_header(FT_FEA));
    auto *dims = static_cast<int32_t *>(std::malloc(2 * sizeof(int32_t)));
    dims[0] = 2;
    dims[1] = 3;
    // The dimensions are 2 x 3, so x contributes six slots, and its names run with the last index
    // fastest. The complex field counts as two slots, .r and .i, and the coded one as a single
    // slot: 6 + 2 + 1 = 9.
    add_fea_fld("x", 6, 2, dims, LONG, nullptr, hd.get());
    add_fea_fld("c", 1, 1, nullptr, FLOAT_CPLX, nullptr, hd.get());
    add_fea_fld("k", 1, 1, nullptr, CODED, owned_codes(), hd.get());
    item_d(hd.get(), "record_freq", 100);
    hd->common.ndrec = 300;
    ZunaSignal z(hd.get());
    ASSERT_EQ(fill(z, hd.get()), 1);
    EXPECT_EQ(z->dim, 9);
    EXPECT_EQ(names(z->identifiers),
              (std::vector<std::string>{"x[0][0]", "x[0][1]", "x[0][2]", "x[1][0]", "x[1][1]", "x[1][2]",
                                        "c[0].r", "c[0].i", "k[0]"}));
    std::vector<int> kinds(z->types, z->types + 9);
    EXPECT_EQ(kinds, (std::vector<int>{5, 5, 5, 5, 5, 5, 7, 7, 4}));
    EXPECT_EQ(z->freq, 100);
    // Half of the record rate 100; the 300 records at that rate end at 3.
    EXPECT_EQ(z->band, 50);
    EXPECT_EQ(z->end_time, 3);
}

TEST(ReadZunaHdr, GeneralRefusals)
{
    // spoil damages a header that starts with one LONG field x of six values in 2 x 3. The row
    // name is printed when an expectation fails.
    struct Row {
        const char *what;
        std::function<void(header *)> spoil;
        const char *message;
    } rows[] = {
        {"size 5 with dimensions 2 x 3",
         [](header *hd) {
             // The record length is lowered together with the field size, so the two agree and the
             // mismatch between 5 and 2 x 3 is what gets reported.
             hd->hd.fea->sizes[0] = 5;
             hd->common.nlong = 5;
         },
         "read_zuna_hdr: field x has inconsistent size and dimensions.\n"},
        {"more values than the record length",
         [](header *hd) { hd->common.nlong = 4; },
         "read_zuna_hdr: the fields hold 6 values, the record length is 4.\n"},
        {"fields taken in order: bad dimensions before a bad type",
         [](header *hd) {
             add_fea_fld("y", 1, 1, nullptr, FLOAT, nullptr, hd);
             // Here y has an unusable type while x has a wrong size. The message must be about x,
             // the earlier field, so a separate pass over the types before the sizes would break
             // this row.
             hd->hd.fea->types[1] = EFILE;
             hd->hd.fea->sizes[0] = 5;
             hd->common.nlong = 5;
         },
         "read_zuna_hdr: field x has inconsistent size and dimensions.\n"},
        {"unreadable field type",
         [](header *hd) { hd->hd.fea->types[0] = EFILE; },
         "read_zuna_hdr: unrecognized ZUNA data type.\n"},
        {"empty record", [](header *hd) { hd->common.nlong = 0; },
         "read_zuna_hdr: record length 0 cannot be read.\n"},
    };
    // In the last row x still holds 6 values against a record length of 0, yet the message is
    // about the length. An empty record is thus refused before the values are compared with it.
    for (const Row &r : rows) {
        Hd hd(new_header(FT_FEA));
        auto *dims = static_cast<int32_t *>(std::malloc(2 * sizeof(int32_t)));
        dims[0] = 2;
        dims[1] = 3;
        add_fea_fld("x", 6, 2, dims, LONG, nullptr, hd.get());
        r.spoil(hd.get());
        ZunaSignal z(hd.get());
        std::string out;
        EXPECT_EQ(fill(z, hd.get(), &out), 0) << r.what;
        EXPECT_EQ(out, r.message) << r.what;
    }
}

// A record longer than its fields: every field is named, the slots after
// them keep kind 0.
TEST(ReadZunaHdr, GeneralRecordLongerThanItsFields)
{
    Hd hd(new_header(FT_FEA));
    add_fea_fld("v", 2, 1, nullptr, SHORT, nullptr, hd.get());
    // The dimension follows the record length, 4, and not the 2 values of the field. Code that
    // walks the identifiers can therefore not count on dim names.
    hd->common.nshort = 4;
    ZunaSignal z(hd.get());
    ASSERT_EQ(fill(z, hd.get()), 1);
    EXPECT_EQ(z->dim, 4);
    EXPECT_EQ(z->type, P_MIXED);
    EXPECT_EQ(names(z->identifiers), (std::vector<std::string>{"v[0]", "v[1]"}));
    std::vector<int> kinds(z->types, z->types + 4);
    EXPECT_EQ(kinds, (std::vector<int>{4, 4, 0, 0}));
}

TEST(ReadZunaHdr, TaggedGeneralFileLeavesEndTimeUnset)
{
    Hd hd(new_header(FT_FEA));
    add_fea_fld("v", 2, 1, nullptr, FLOAT, nullptr, hd.get());
    hd->common.tag = 1;
    item_d(hd.get(), "start_time", 3);
    ZunaSignal z(hd.get());
    ASSERT_EQ(fill(z, hd.get()), 1);
    EXPECT_EQ(z->end_time, 2);
}

TEST(ReadZunaHdr, UnsupportedFileType)
{
    // FT_SPEC is a file type of its own. It is not the FEA_SPEC subtype of an FT_FEA file that the
    // message lists as supported.
    Hd hd(new_header(FT_SPEC));
    ZunaSignal z(hd.get());
    std::string out;
    EXPECT_EQ(fill(z, hd.get(), &out), 0);
    EXPECT_EQ(out, "The only ZUNA files supported so far are sampled-data, FEA_SPEC, and general FEA files.\n");
}

TEST(ReadZunaHdr, UnknownRecordCountIsEstimated)
{
    TempDir dir;
    std::string path = dir.file("d");
    write_bytes(path, Bytes(1000));
    Hd hd(feasd_header(SHORT, 2));
    hd->common.ndrec = -1;
    ZunaSignal z(hd.get());
    // No descriptor is passed to the signal, so the name is what leads to the file. Its 1000 bytes
    // over 2 channels give 500.
    z->name = strdup(path.c_str());
    ASSERT_EQ(fill(z, hd.get()), 1);
    EXPECT_EQ(z->file_size, 500);
}

TEST(EstFileSize, FileLengthPerDimension)
{
    TempDir dir;
    std::string path = dir.file("d");
    write_bytes(path, Bytes(1000));
    Hd hd(feasd_header(SHORT, 1));
    // The offset is moved to 17 before the first estimate, so a call that seeks to the end to find
    // the length and does not return would be noticed.
    int fd = ::open(path.c_str(), O_RDONLY);
    ::lseek(fd, 17, SEEK_SET);
    ZunaSignal z(hd.get(), fd);
    z->dim = 3;
    // 1000 / 3 rounded down. The divisor is the dimension by itself; the width of a sample does
    // not enter.
    EXPECT_EQ(est_file_size(z.s), 333);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);   // position restored
    // The skipped bytes are taken off before the division: (1000 - 100) / 3 = 300. A skip of 2000,
    // longer than the file, gives 0 and not a negative count.
    z->bytes_skip = 100;
    EXPECT_EQ(est_file_size(z.s), 300);
    z->bytes_skip = 2000;
    EXPECT_EQ(est_file_size(z.s), 0);
    ::close(fd);

    // A pipe cannot be sought and has no length, so the estimate is INT_MAX, meaning no known
    // limit. A descriptor of -1 gives 0 instead.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    z->file = p[0];
    EXPECT_EQ(est_file_size(z.s), INT_MAX);
    ::close(p[0]);
    ::close(p[1]);
    z->file = -1;
    EXPECT_EQ(est_file_size(z.s), 0);
}

} // namespace
