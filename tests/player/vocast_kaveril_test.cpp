// vocast plays Kaveril sampled-data files, tagged or not and in every
// encoding, exactly as it plays the same samples in a ZUNA file.
#include <cstring>

#include "kaveril/kaveril.h"
#include "support/kaveril_specs.h"
#include "audio_fixture.h"
#include "vocast_runner.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

namespace {

// 1.5 s at the 8000 Hz written into both kinds of file, and long enough to hold the range
// 1001:9000 used below.
constexpr int kFrames = 12000;

// The remainder runs from 0 to 20000, so samples stay within -10000 to 10000 and agree with the
// max_value of 10000 in both headers.
short sample(int k) { return short((k * 37) % 20001 - 10000); }

void write_zuna(const std::string &path)
{
    header *hd = new_header(FT_FEA);
    double start = 0;
    init_feasd_hd(hd, SHORT, 1, &start, 0, 8000);
    auto *m = static_cast<double *>(std::malloc(sizeof(double)));
    *m = 10000;
    // The peak decides how far vocast shifts the samples up, so write_kaveril has to store the
    // same value for the two plays to match.
    add_genhd_d("max_value", m, 1, hd);
    FILE *f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT leaves this function but not the test that called it.
    ASSERT_TRUE(f);
    write_header(hd, f);
    feasd *r = allo_feasd_recs(hd, SHORT, kFrames, nullptr, 0);
    auto *d = static_cast<int16_t *>(r->data);
    for (int k = 0; k < kFrames; ++k)
        d[k] = sample(k);
    put_feasd_recs(r, 0, kFrames, hd, f);
    std::fclose(f);
    std::free(r->data);
    std::free(r);
    free_header(hd);
}

// Writes the samples of write_zuna one record at a time, in the byte layout chosen by arch. With
// tagged set, a running number from 1 is stored beside each sample, which must not reach the
// device as sound.
void write_kaveril(const std::string &path, int arch, bool tagged)
{
    FieldList list = nullptr;
    AddField(&list, with_data<double>(make_spec("recordFreq", kaveril::DOUBLE, kaveril::GLOBAL), {8000}));
    AddField(&list, with_data<double>(make_spec("startTime", kaveril::DOUBLE, kaveril::GLOBAL), {0}));
    AddField(&list, with_data<double>(make_spec("max_value", kaveril::DOUBLE, kaveril::GLOBAL), {10000}));
    if (tagged)
        AddField(&list, make_spec("Tag", kaveril::LONG, kaveril::REQUIRED));
    AddField(&list, make_spec("samples", kaveril::SHORT, kaveril::REQUIRED));
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(WriteHeader(list, arch, f, nullptr), 1);
    FieldList fields = TypeOrder(list);
    int32_t tag = 0;
    int16_t s = 0;
    // The field specs point at the two locals, so changing tag and s in the loop is enough to
    // change what WriteRecord puts out.
    for (FieldSpec **p = fields; *p; ++p)
        (*p)->data = std::strcmp((*p)->name, "Tag") == 0 ? static_cast<void *>(&tag) : &s;
    for (int k = 0; k < kFrames; ++k) {
        tag = k + 1;
        s = sample(k);
        ASSERT_EQ(WriteRecord(fields, arch, f, nullptr), 1);
    }
    // The data pointers refer to locals on the stack. They are cleared before FreeFieldList so
    // that it is not handed memory that did not come from the heap.
    for (FieldSpec **p = fields; *p; ++p)
        (*p)->data = nullptr;
    std::free(fields);
    FreeFieldList(list);
    std::fclose(f);
}

struct Played {
    int status;
    std::vector<short> samples;
    std::vector<std::string> log;
};

// Plays one file into a directory of its own, so the log and the samples belong to this run alone.
// Both are read before the directory goes away on return.
Played play(const std::string &file, const std::vector<std::string> &options)
{
    TempDir out;
    VocastCall c;
    c.args = options;
    c.args.push_back(file);
    c.audio = "fake:" + out.path().string() + ",speed=50";
    VocastRun r = run_vocast(c);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "") << file;
    // Underruns depend on timing, not on the file.
    std::vector<std::string> log;
    for (std::string &l : read_lines(out.file("log")))
        if (l != "underrun")
            log.push_back(l);
    return {r.status, read_shorts(out.file("play.raw")), log};
}

} // namespace

TEST(VocastKaveril, PlaysLikeTheSameSamplesInAZunaFile)
{
    TempDir dir;
    const std::string zuna = dir.file("z.zuna");
    write_zuna(zuna);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, std::vector<std::string>{"-r", "1001:9000"}}) {
        const Played want = play(zuna, options);
        ASSERT_EQ(want.status, 0);
        // Guards against two empty plays comparing equal. 1001:9000 includes both ends, hence 8000
        // frames; more may follow because of the decay ramp.
        ASSERT_GE(want.samples.size(), size_t(options.empty() ? kFrames : 8000));
        for (int arch : {kaveril::OBX1, kaveril::OBX2, kaveril::NATIVE, kaveril::ASCII}) {
            for (bool tagged : {false, true}) {
                const std::string path = dir.file("k" + std::to_string(arch) + (tagged ? "t" : ""));
                write_kaveril(path, arch, tagged);
                const Played got = play(path, options);
                EXPECT_EQ(got.status, 0) << path;
                // Compared inside EXPECT_TRUE, so a mismatch prints the path and not thousands of
                // samples.
                EXPECT_TRUE(got.samples == want.samples) << path;
                EXPECT_EQ(got.log, want.log) << path;
            }
        }
    }
}
