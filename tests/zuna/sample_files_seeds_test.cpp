// Whole sampled-data and spectrum files written and read back through the
// sample readers; they are the seeds of the sd_records, read_any_file,
// fea_records and get_header fuzz targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feasd_fixtures.h"
#include "g711_reference.h"
#include "header_io_fixtures.h"
#include "support/fuzz_seeds.h"
#include "zuna/feaspec.h"
#include "zuna/genhd.h"
#include "zuna/header_io.h"

using namespace sdfx;

namespace {

// Gives frame i of channel c a value of its own, 1000 apart between channels, so mixed-up channels
// show. The tests use at most i = 39 with c = 0 and i = 29 with c = 2, which keeps values between
// -500 and 2573, exact in all the sample types written.
int16_t sample(int i, int c) { return static_cast<int16_t>(i * 37 - 500 + 1000 * c); }

// read_any_file seeds lead with its option bytes: no flags, no shift, gain 1.
void write_player_seed(const std::string &name, const Bytes &file)
{
    // Bytes 0 and 1 stay zero and bytes 2 to 5 take the float in host order. It is copied with
    // memcpy because offset 2 is not aligned for a float.
    std::vector<unsigned char> seed(6, 0);
    const float one = 1.0f;
    std::memcpy(seed.data() + 2, &one, sizeof one);
    seed.insert(seed.end(), file.begin(), file.end());
    write_fuzz_seed("read_any_file", name, seed.data(), seed.size());
}

TEST(SampleFiles, OldSampledDataOfEachTypeReadsBack)
{
    for (int type : {SHORT, FLOAT, LONG, DOUBLE}) {
        SCOPED_TRACE(type);
        Header h = sd_header_of(type);
        h->hd.sd->sf = 8000;
        FILE *f = std::tmpfile();
        write_header(h.get(), f);
        std::vector<int16_t> in(40);
        for (int i = 0; i < 40; ++i)
            in[i] = sample(i, 0);
        put_sd_recs(in.data(), 40, h.get(), f);
        const Bytes bytes = contents(f);
        // read_header has to start at the first byte; the sample reads that follow continue from
        // where it leaves the stream.
        std::rewind(f);
        Header back(read_header(f));
        ASSERT_NE(back, nullptr) << head_errtxt;
        // Asks for 50 samples where 40 are stored. The count returned covers real samples only,
        // and the fill of 7.0 separates a zero put there by the reader from a slot it never
        // touched.
        std::vector<double> out(50, 7.0);
        ASSERT_EQ(get_sd_recd(out.data(), 50, back.get(), f), 40);
        for (int i : {0, 1, 39})
            EXPECT_EQ(out[i], sample(i, 0));
        EXPECT_EQ(out[45], 0.0);   // past the data
        write_fuzz_seed("sd_records", "sd_type_" + std::to_string(type), bytes.data(), bytes.size());
        std::fclose(f);
    }
}

TEST(SampleFiles, FeaSdFramesOfEachTypeReadBack)
{
    struct Row {
        int type;
        int32_t nch;
    };
    for (Row r : {Row{SHORT, 1}, Row{FLOAT, 2}, Row{LONG, 3}, Row{DOUBLE, 1}}) {
        SCOPED_TRACE(r.type);
        Header h = feasd_header(r.type, r.nch);
        FILE *f = std::tmpfile();
        write_header(h.get(), f);
        // The block is SHORT whatever type the header stores, so writing has to convert, and the
        // DOUBLE block used for reading converts again on the way back.
        Block frames(h.get(), SHORT, 30);
        auto *v = static_cast<int16_t *>(frames.get()->data);
        // Samples are interleaved by frame: with 3 channels, frame 2 of channel 1 sits at 2 * 3 +
        // 1 = 7.
        for (int i = 0; i < 30; ++i)
            for (int c = 0; c < r.nch; ++c)
                v[i * r.nch + c] = sample(i, c);
        ASSERT_EQ(put_feasd_recs(frames.get(), 0, 30, h.get(), f), 0);
        const Bytes bytes = contents(f);
        std::rewind(f);
        Header back(read_header(f));
        ASSERT_NE(back, nullptr) << head_errtxt;
        Block got(back.get(), DOUBLE, 30);
        ASSERT_EQ(get_feasd_recs(got.get(), 0, 30, back.get(), f), 30);
        for (int i : {0, 29})
            for (int c = 0; c < r.nch; ++c)
                EXPECT_EQ(got.at(static_cast<size_t>(i * r.nch + c)), sample(i, c));
        const std::string name = "feasd_" + std::to_string(r.type) + "x" + std::to_string(r.nch);
        write_fuzz_seed("sd_records", name, bytes.data(), bytes.size());
        write_player_seed(name, bytes);
        write_fuzz_seed("get_header", name, bytes.data(), bytes.size());
        std::fclose(f);
    }
}

TEST(SampleFiles, MuLawBytesReachThePlayerAsLinearSamples)
{
    // The encoding item is set before write_header, so the file itself tells the reader that its
    // bytes are coded.
    Header h = feasd_header(BYTE, 1);
    *add_genhd_s("encoding", nullptr, 1, h.get()) = 1;
    FILE *f = std::tmpfile();
    write_header(h.get(), f);
    // Both codes for zero, 0xFF and 0x7F, and the two extremes, 0x80 at the positive end and 0x00
    // at the negative end.
    const unsigned char coded[] = {0xFF, 0x80, 0x00, 0x7F};
    std::fwrite(coded, 1, sizeof coded, f);
    const Bytes bytes = contents(f);
        std::rewind(f);
    Header back(read_header(f));
    ASSERT_NE(back, nullptr) << head_errtxt;
    int16_t out[8] = {};
    // There is room for 8 samples but the file holds 4 bytes, one per sample, so 4 come back.
    ASSERT_EQ(read_any_file(out, 2, 8, f, back.get(), -1), 4);
    // G.711 values on the 14-bit scale of the codings.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out[i] * 4, g711::g711_mu_decode(coded[i])) << "code " << int{coded[i]};
    // Code 0x80 stands for 32124 on the 16-bit scale, and 32124 / 4 = 8031.
    EXPECT_EQ(out[1], 8031);
    write_fuzz_seed("sd_records", "mu_law", bytes.data(), bytes.size());
    write_player_seed("mu_law", bytes);
    std::fclose(f);
}

TEST(SampleFiles, ByteSpectraReadBackThroughTheView)
{
    Header h(new_header(FT_FEA));
    ASSERT_EQ(init_feaspec_hd(h.get(), 1, SPFMT_SYM_EDGE, SPTYP_DB, 0, 4, SPFRM_FIXED, nullptr, 8000.0,
                              160, BYTE),
              0);
    FILE *f = std::tmpfile();
    write_header(h.get(), f);
    feaspec *out = allo_feaspec_rec(h.get(), BYTE);
    for (int k = 0; k < 3; ++k) {
        *out->tot_power = static_cast<float>(k);
        for (int i = 0; i < 4; ++i)
            out->re_spec_val_b[i] = static_cast<int8_t>(10 * k + i);
        put_feaspec_rec(out, h.get(), f);
    }
    // The record is freed with the header it was allocated for, which describes its layout.
    free_feaspec_rec(out, h.get());
    const Bytes bytes = contents(f);
        std::rewind(f);
    Header back(read_header(f));
    ASSERT_NE(back, nullptr) << head_errtxt;
    feaspec *in = allo_feaspec_rec(back.get(), FLOAT);   // a converting view: dB = byte - 64
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(get_feaspec_rec(in, back.get(), f), 0);
        EXPECT_EQ(*in->tot_power, k);
        // In the last record, k = 2, bin 3 was stored as 23 and reads as 23 - 64 = -41.
        EXPECT_EQ(in->re_spec_val[3], 10 * k + 3 - 64);
        // The writing loop never sets a frame length; 160 is the fixed one given to
        // init_feaspec_hd.
        EXPECT_EQ(*in->frame_len, 160);
    }
    // Three records were written, so the fourth read reports the end of the data.
    EXPECT_EQ(get_feaspec_rec(in, back.get(), f), -1);
    free_feaspec_rec(in, back.get());
    write_fuzz_seed("fea_records", "byte_spectra", bytes.data(), bytes.size());
    write_fuzz_seed("get_header", "byte_spectra", bytes.data(), bytes.size());
    std::fclose(f);
}

} // namespace
