// The SPHERE bridge: SPHERE files read as FEA_SD files through read_header
// and the record functions, the handle's state queries, and ZUNA sampled
// data written as SPHERE files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridges/sphere_bridge.h"
#include "feasd_fixtures.h"
#include "g711_reference.h"
#include "header_fixtures.h"
#include "sphere/sphere.h"
#include "support/fuzz_seeds.h"
#include "support/sphere_images.h"
#include "support/tempdir.h"
#include "zuna/fea.h"
#include "zuna/feasd.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/types.h"

namespace {

using sphimg::str_line;

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

File stream_of(const std::string &bytes)
{
    return file_with(Bytes(bytes.begin(), bytes.end()));
}

std::string plain_file(const std::vector<int> &values, int channels, const char *sbf,
                       const std::vector<std::string> &extra = {})
{
    // sample_count is a count per channel: 6 values in 2 channels give 3. The extra lines come
    // after the standard ones, and only "10" stores the high byte first.
    std::vector<std::string> lines = {
        "sample_count -i " + std::to_string(values.size() / size_t(channels)),
        "channel_count -i " + std::to_string(channels), "sample_n_bytes -i 2",
        "sample_rate -i 16000", str_line("sample_byte_format", sbf), str_line("sample_coding", "pcm")};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return sphimg::header(lines) + sphimg::pcm16(values, std::strcmp(sbf, "10") == 0);
}

// A header read_header built over a stream of bytes; the stream goes with
// the SPHERE handle when there is one.
class Read {
public:
    // The File wrapper gives up the stream at once, because a SPHERE handle may take it over and
    // the destructor then must not close it a second time.
    explicit Read(const std::string &bytes) : fp_(stream_of(bytes).release())
    {
        hd_ = read_header(fp_);
    }
    ~Read()
    {
        // The handle is found through the header, so this has to happen before free_header.
        if (SP_FILE *sp = get_sphere_hdr(hd_)) {
            sp_close(sp);
            zuna::release_object(sp);
        } else {
            std::fclose(fp_);
        }
        if (hd_)
            free_header(hd_);
    }
    // A copy would close the same stream and free the same header again.
    Read(const Read &) = delete;
    Read &operator=(const Read &) = delete;
    header *hd() const { return hd_; }
    FILE *fp() const { return fp_; }
    SP_FILE *sp() const { return get_sphere_hdr(hd_); }

    // Every frame, read through get_feasd_recs in blocks of `block` frames.
    std::vector<int> samples(int32_t block = 1000) const
    {
        // Reads until a block comes back short. A length that is a multiple of the block costs one
        // more read that returns 0: 3000 frames in blocks of 1000 take four calls. Each read adds
        // frames times channels values.
        std::vector<int> out;
        feasd *rec = allo_feasd_recs(hd_, SHORT, block, nullptr, 0);
        for (;;) {
            int32_t got = get_feasd_recs(rec, 0, block, hd_, fp_);
            auto *d = static_cast<int16_t *>(rec->data);
            out.insert(out.end(), d, d + int64_t{got} * rec->num_channels);
            if (got < block)
                break;
        }
        // The sample storage and the record are separate allocations; freeing the record first
        // would lose the pointer to the samples.
        std::free(rec->data);
        std::free(rec);
        return out;
    }

private:
    FILE *fp_;
    header *hd_;
};

// The default of -999 marks an absent item, and tests may expect it as such.
double item_d(header *hd, const char *name) { return get_genhd_val(name, hd, -999.0); }

// The string is built from the item's size instead of up to a zero byte, so a wrong length shows
// in the comparison. The text for a wrong type contains spaces and brackets that no expected value
// has.
std::string item_text(header *hd, const char *name)
{
    int size = 0;
    if (genhd_type(name, &size, hd) != CHAR)
        return "(not CHAR)";
    return std::string(static_cast<const char *>(get_genhd(name, hd)), size_t(size));
}

int item_type(header *hd, const char *name)
{
    int size = 0;
    return genhd_type(name, &size, hd);
}

using sphimg::wave;

class SphereBridge : public testing::Test {
protected:
    void SetUp() override
    {
        // The library's temporary directory is a global string from the mtrf allocator, so the old
        // one is freed and the new one duplicated with the matching calls. Each test thereby gets
        // a directory of its own for decoded copies.
        mtrf_free(sphere::temp_path);
        sphere::temp_path = mtrf_strdup(temps_.path().c_str());
    }
    void TearDown() override
    {
        // The pointer is cleared after the free so that the next SetUp does not free it again, and
        // called_by_mirel goes back to 1 because one test sets it to 0 and may leave early.
        mtrf_free(sphere::temp_path);
        sphere::temp_path = nullptr;
        called_by_mirel = 1;
    }
    // Decoded copies go to temps_ and files made by the tests to dir_. Keeping them apart lets a
    // test check that temps_ is empty.
    TempDir temps_, dir_;
};

// ---- the header built for a SPHERE file ----

TEST_F(SphereBridge, TwoChannelHeaderCarriesEveryField)
{
    // Six values in two channels make three frames, which is the record count expected below.
    Read r(plain_file({1, 2, 3, 4, 5, 6}, 2, "01",
                      {"sample_min -i -3000", "sample_max -i 2000", str_line("database_id", "ALPHA"),
                       "speaker_weight -r 71.5"}));
    header *hd = r.hd();
    ASSERT_NE(hd, nullptr);
    ASSERT_NE(r.sp(), nullptr);
    EXPECT_EQ(hd->common.type, FT_FEA);
    EXPECT_EQ(hd->hd.fea->fea_type, FEA_SD);
    int n = 0;
    EXPECT_EQ(get_fea_type("samples", hd), SHORT);
    EXPECT_EQ(get_fea_siz("samples", hd, nullptr, nullptr), 2);
    EXPECT_EQ(item_d(hd, "record_freq"), 16000.0);
    EXPECT_EQ(genhd_type("record_freq", &n, hd), DOUBLE);
    EXPECT_EQ(item_d(hd, "start_time"), 0.0);
    // The larger magnitude of the two limits wins: 3000 from -3000 against 2000.
    EXPECT_EQ(item_d(hd, "max_value"), 3000.0);
    EXPECT_EQ(hd->common.machine_code, 7);
    EXPECT_EQ(hd->common.obx, 0);
    EXPECT_STREQ(hd->common.hdvers, "1.97");
    EXPECT_STREQ(hd->common.prog, "sphere_to_zuna");
    // A ctime text has 24 characters and then a newline; here a space stands in position 24, for a
    // length of 25.
    EXPECT_EQ(hd->common.date[24], ' ');
    EXPECT_EQ(std::strlen(hd->common.date), 25u);
    ASSERT_NE(hd->variable.comment, nullptr);
    EXPECT_NE(std::strstr(hd->variable.comment, "Converted from Sphere header"), nullptr);
    EXPECT_EQ(hd->common.ndrec, 3);

    // The fields themselves, typed as the header typed them.
    EXPECT_EQ(genhd_type("channel_count", &n, hd), LONG);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(get_genhd_val_l("channel_count", hd, 0), 2);
    EXPECT_EQ(get_genhd_val_l("sample_rate", hd, 0), 16000);
    EXPECT_EQ(get_genhd_val_l("sample_min", hd, 0), -3000);
    EXPECT_EQ(item_text(hd, "sample_byte_format"), "01");
    EXPECT_EQ(item_text(hd, "sample_coding"), "pcm");
    EXPECT_EQ(item_text(hd, "database_id"), "ALPHA");
    EXPECT_EQ(item_type(hd, "speaker_weight"), DOUBLE);
    EXPECT_EQ(item_d(hd, "speaker_weight"), 71.5);
}

TEST_F(SphereBridge, ByteFormatChoosesMachineAndObx)
{
    // The defaults are taken from a fresh header instead of being written out, so the one-byte
    // case means "left as new_header made it".
    header *fresh = new_header(FT_FEA);
    const int def_machine = fresh->common.machine_code, def_obx = fresh->common.obx;
    free_header(fresh);
    struct Row {
        std::string image;
        int machine, obx;
    };
    const std::vector<int> v = {10, -20};
    std::string ulaw = sphimg::header({"sample_count -i 2", "channel_count -i 1", "sample_n_bytes -i 1",
                                       "sample_rate -i 8000", str_line("sample_byte_format", "1"),
                                       str_line("sample_coding", "ulaw")}) +
                       "\x10\x90";
    // The header a handle shows describes the samples it delivers, 16-bit
    // values in the host's order, whatever order the file keeps them in.
    const int host_machine = std::endian::native == std::endian::little ? 7 : 4;
    const int host_obx = std::endian::native == std::endian::little ? 0 : 1;
    // The two 16-bit files differ in stored order yet expect the same values. The mu-law file
    // names no order that matters for single bytes and keeps the defaults.
    const Row rows[] = {
        {plain_file(v, 1, "01"), host_machine, host_obx},
        {plain_file(v, 1, "10"), host_machine, host_obx},
        {ulaw, def_machine, def_obx},
    };
    for (const Row &row : rows) {
        Read r(row.image);
        ASSERT_NE(r.hd(), nullptr) << row.image.substr(0, 200);
        EXPECT_EQ(r.hd()->common.machine_code, row.machine);
        EXPECT_EQ(r.hd()->common.obx, row.obx);
    }
}

TEST_F(SphereBridge, MaxValueFromTheLimits)
{
    struct Row {
        std::vector<std::string> lines;
        double want;   // -999: no item
    };
    // The result is the larger magnitude among the usable limits. A real limit is cut to an
    // integer, so -3000.7 counts as 3000. The magnitude of -2147483648 does not fit in 32 signed
    // bits, so it has to be worked out in a wider type. When no limit is usable, no item is made
    // and the lookup gives -999.
    const Row rows[] = {
        {{}, -999},
        {{"sample_min -i -3000", "sample_max -i 2000"}, 3000},
        {{"sample_min -i -1000", "sample_max -i 2000"}, 2000},
        {{"sample_max -i 5"}, 5},
        {{"sample_min -i -2147483648"}, 2147483648.0},   // no overflow on the magnitude
        {{"sample_min -r -3000.7", "sample_max -i 2000"}, 3000},
        {{"sample_min -s3 abc", "sample_max -i 2000"}, 2000},   // a text is no limit
        {{"sample_min -r -10000000000.5", "sample_max -i 7"}, 7},   // nor a real past 32 bits
    };
    for (const Row &row : rows) {
        Read r(plain_file({1}, 1, "01", row.lines));
        ASSERT_NE(r.hd(), nullptr);
        EXPECT_EQ(item_d(r.hd(), "max_value"), row.want) << testing::PrintToString(row.lines);
    }
}

// ---- samples through the record functions ----

TEST_F(SphereBridge, SamplesOfEveryCodingAndCompression)
{
    // Holds both extremes and values that a byte swap would change: 1 would turn into 256 and
    // 0x1234 into 0x3412.
    const std::vector<int> pcm = {1, -1, 0x1234, -0x1234, 32767, -32768, 0, 256};
    // 3000 frames of two channels, so reading in blocks of 1000 takes three full blocks and then
    // an empty one.
    const std::vector<int> long_wave = wave(2 * 3000);
    // The data starts with a zero byte, which would end a C string, so its length is given as 4.
    std::string ulaw = sphimg::header({"sample_count -i 4", "channel_count -i 1", "sample_n_bytes -i 1",
                                       "sample_rate -i 8000", str_line("sample_coding", "ulaw")}) +
                       std::string("\x00\x80\xff\x7f", 4);
    std::string alaw = sphimg::header({"sample_count -i 4", "channel_count -i 1", "sample_n_bytes -i 1",
                                       "sample_rate -i 8000", str_line("sample_coding", "alaw")}) +
                       std::string("\xd5\x55\x2a\xaa", 4);
    // temp is the expected answer of sphere_temp: 1 where the data had to be decoded into a
    // temporary copy, 0 where it is read straight from the file.
    struct Row {
        const char *what;
        std::string image;
        std::vector<int> want;
        int temp;
    };
    const Row rows[] = {
        {"pcm 01", plain_file(pcm, 2, "01"), pcm, 0},
        {"pcm 10", plain_file(pcm, 2, "10"), pcm, 0},
        {"ulaw", ulaw, {-32124, 32124, 0, 0}, 0},
        {"alaw", alaw,
         {g711::g711_a_decode(0xd5), g711::g711_a_decode(0x55), g711::g711_a_decode(0x2a),
          g711::g711_a_decode(0xaa)},
         0},
        {"shorten", sphimg::coded_file(sphimg::Codec::shorten, long_wave, 2), long_wave, 1},
        {"wavpack", sphimg::coded_file(sphimg::Codec::wavpack, long_wave, 2), long_wave, 1},
        {"shortpack", sphimg::coded_file(sphimg::Codec::shortpack, wave(3000), 1), wave(3000), 1},
    };
    // The expected A-law values come from the reference decoder, so one of them is pinned to a
    // known number: code 0xD5 is 8.
    EXPECT_EQ(rows[3].want[0], 8);   // the standard table's first segment
    for (const Row &row : rows) {
        std::string seed = std::string("sphere_") + row.what;
        std::replace(seed.begin(), seed.end(), ' ', '_');
        for (const char *target : {"read_header", "sd_records", "fea_records"})
            write_fuzz_seed(target, seed, row.image.data(), row.image.size());
        Read r(row.image);
        ASSERT_NE(r.hd(), nullptr) << row.what;
        // Opening the file and building the header must not count as reading; the flag turns to 1
        // only once samples are taken.
        EXPECT_EQ(sphere_been_read(r.sp()), 0) << row.what;
        EXPECT_EQ(r.samples(), row.want) << row.what;
        EXPECT_EQ(sphere_been_read(r.sp()), 1) << row.what;
        EXPECT_EQ(sphere_temp(r.sp()), row.temp) << row.what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(temps_.path()));   // decoded copies are unnamed
}

TEST_F(SphereBridge, SkippingMovesThroughTheHandle)
{
    const std::vector<int> v = wave(2 * 3000);
    Read r(sphimg::coded_file(sphimg::Codec::shorten, v, 2));
    ASSERT_NE(r.hd(), nullptr);
    // Skipping 2500 frames of two channels passes 5000 values.
    fea_skiprec(r.fp(), 2500, r.hd());
    // The 500 frames left are read 7 at a time, 71 full blocks and one of 3, so the position also
    // has to hold across many small reads.
    EXPECT_EQ(r.samples(7), std::vector<int>(v.begin() + 5000, v.end()));
}

TEST_F(SphereBridge, NamedFileItemLoadsASphereFile)
{
    const std::vector<int> v = {3, -4, 5};
    const std::string path = dir_.file("named.sph");
    {
        // Closed within this block, so the bytes have left the buffer before the file is opened by
        // name.
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string image = plain_file(v, 1, "01");
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
    Header hd(new_header(FT_FEA));
    add_genhd_efile("source", path.c_str(), hd.get());
    header *named = get_genhd_efile("source", hd.get());
    ASSERT_NE(named, nullptr);
    // The header loaded by name carries a handle of its own, which this test has to release and
    // close along with the header.
    SP_FILE *sp = get_sphere_hdr(named);
    ASSERT_NE(sp, nullptr);
    int16_t buf[3];
    ASSERT_EQ(sp_mc_read_data(buf, 3, sp), 3);   // its stream is still open
    EXPECT_EQ(std::vector<int>(buf, buf + 3), v);
    zuna::release_object(sp);
    sp_close(sp);
    free_header(named);
}

// ---- hostile headers ----

TEST_F(SphereBridge, FieldsCannotForgeHandlesOrDecoding)
{
    int decoy = 0;
    // Registers a genuine id of the SPHERE kind that points at an int. If the file's sphere_hd_ptr
    // field were taken over as it is, get_sphere_hdr would return this address as a handle.
    const int32_t decoy_id = zuna::register_handle(zuna::handle_kind::sphere, &decoy);
    const std::vector<int> v = {0x55, 0x7f, -3};
    Read r(plain_file(v, 1, "01",
                      {"sphere_hd_ptr -i " + std::to_string(decoy_id), "kaveril_hd_ptr -i 1",
                       "foreign_hd_ptr -i 1", "foreign_hd_length -i 100", "encoding -i 1",
                       "record_freq -i 123"}));
    ASSERT_NE(r.hd(), nullptr);
    // The item does exist, but holds the id made for this file and not the number found in the
    // header.
    EXPECT_NE(get_genhd_val_l("sphere_hd_ptr", r.hd(), 0), decoy_id);
    EXPECT_NE(static_cast<void *>(r.sp()), static_cast<void *>(&decoy));
    EXPECT_NE(r.sp(), nullptr);
    for (const char *name : {"kaveril_hd_ptr", "foreign_hd_ptr", "foreign_hd_length", "encoding"})
        EXPECT_EQ(get_genhd(name, r.hd()), nullptr) << name;
    // A field named as a computed item replaces it, as items of one name do.
    EXPECT_EQ(item_type(r.hd(), "record_freq"), LONG);
    EXPECT_EQ(item_d(r.hd(), "record_freq"), 123.0);
    // The samples arrive as stored, not decoded as bytes.
    EXPECT_EQ(r.samples(), v);
    // The decoy is a local variable, so its id must not stay registered after the test ends.
    zuna::release_handle(decoy_id);
}

TEST_F(SphereBridge, RefusedFilesLeaveTheStreamToTheCaller)
{
    const std::string pcm = "sample_n_bytes -i 2\nsample_rate -i 8000\n";
    // Eight bytes are exactly the four 16-bit samples that most of the headers below announce, so
    // the data gives no second reason for a refusal.
    const std::string ok_data(8, '\1');
    struct Row {
        const char *what;
        std::string image;
    };
    // The first five rows fail on the label or on a header that ends too soon. The others are
    // complete headers with one field missing or unusable: a count out of range, a count typed as
    // real or text, or a coding that cannot become 16-bit values.
    const Row rows[] = {
        {"empty", ""},
        {"other label", "NIST_1B\n   1024\n"},
        {"lower case", "nist_1a\n   1024\n"},
        {"short label", "NIST_1"},
        {"truncated", "NIST_1A\n   1024\nsample_count -i 4\n"},
        {"no channel_count", sphimg::header({"sample_count -i 4", "sample_n_bytes -i 2", "sample_rate -i 8000"}) + ok_data},
        {"channel_count 0", sphimg::header({"sample_count -i 4", "channel_count -i 0", "sample_n_bytes -i 2", "sample_rate -i 8000"}) + ok_data},
        {"channel_count -5", sphimg::header({"sample_count -i 4", "channel_count -i -5", "sample_n_bytes -i 2", "sample_rate -i 8000"}) + ok_data},
        {"channel_count huge", sphimg::header({"sample_count -i 4", "channel_count -i 2000000000", "sample_n_bytes -i 2", "sample_rate -i 8000"}) + ok_data},
        {"channel_count real", sphimg::header({"sample_count -i 4", "channel_count -r 2.0", "sample_n_bytes -i 2", "sample_rate -i 8000"}) + ok_data},
        {"channel_count text", sphimg::header({"sample_count -i 4", "channel_count -s1 2", "sample_n_bytes -i 2", "sample_rate -i 8000"}) + ok_data},
        {"sample_count -1", sphimg::header({"sample_count -i -1", "channel_count -i 1", "sample_n_bytes -i 2", "sample_rate -i 8000"}) + ok_data},
        {"raw samples", sphimg::header({"sample_count -i 4", "channel_count -i 1", "sample_n_bytes -i 2", "sample_rate -i 8000", str_line("sample_coding", "raw")}) + ok_data},
    };
    for (const Row &row : rows) {
        File f = stream_of(row.image);
        // The messages differ from row to row and are not compared; capturing them only keeps the
        // test's output quiet.
        testing::internal::CaptureStderr();
        EXPECT_EQ(sphere_to_feasd(f.get()), nullptr) << row.what;
        testing::internal::GetCapturedStderr();
        // Still the caller's, and still usable.
        EXPECT_EQ(std::fseek(f.get(), 0, SEEK_SET), 0) << row.what;
        // Reading the stream whole again shows that it was neither closed nor changed.
        EXPECT_EQ(as_string(contents(f.get())), row.image) << row.what;
    }
}

TEST_F(SphereBridge, MissingRateWarnsAndTakesTenKilohertz)
{
    // Only raw samples may lack a rate, and they cannot be read as 16-bit
    // values: the warning comes, then the refusal.
    File f = stream_of(sphimg::header({"sample_count -i 4", "channel_count -i 1", "sample_n_bytes -i 2",
                                       str_line("sample_coding", "raw")}) +
                       std::string(8, '\0'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(sphere_to_feasd(f.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: converting from timit to zuna and no sample rate is in header.\n"
              "         Using 10000 Hz.\n");
}

TEST(SphereBridgeDeathTest, NeedsAStream)
{
    EXPECT_DEATH(sphere_to_feasd(nullptr), "QRV assertion failed: sphere_to_fea: fp is NULL");
}

// ---- state of a handle ----

TEST_F(SphereBridge, StateQueriesAndNewStreams)
{
    // A null handle answers 0 to all three calls, and the stream offered with it is left alone.
    EXPECT_EQ(sphere_temp(nullptr), 0);
    EXPECT_EQ(sphere_been_read(nullptr), 0);
    EXPECT_EQ(sphere_set_file(nullptr, stdin), 0);

    // A plain file: the new stream is read from where it stands.
    {
        Read r(plain_file({1, 2, 3, 4}, 1, "01"));
        // Released from its File wrapper because the handle takes it over further down; a wrapper
        // would then close it a second time.
        FILE *other = stream_of(plain_file({11, 12, 13, 14}, 1, "01")).release();
        EXPECT_EQ(sphere_set_file(r.sp(), other), 0);   // nothing read yet: kept out
        int16_t buf[2];
        // One sample has to be read first: until then sphere_set_file keeps the stream it has.
        ASSERT_EQ(sp_mc_read_data(buf, 1, r.sp()), 1);
        EXPECT_EQ(buf[0], 1);
        // The header fills 1024 bytes and a sample takes 2, so this stands on the second sample,
        // and the next two read are 12 and 13.
        ASSERT_EQ(std::fseek(other, 1024 + 2, SEEK_SET), 0);
        EXPECT_EQ(sphere_set_file(r.sp(), other), 0);   // the handle owns it now
        ASSERT_EQ(sp_mc_read_data(buf, 2, r.sp()), 2);
        EXPECT_EQ(buf[0], 12);
        EXPECT_EQ(buf[1], 13);
    }
    // A decoded temporary copy: rewound, the stream offered stays with us.
    {
        const std::vector<int> v = wave(2000);
        Read r(sphimg::coded_file(sphimg::Codec::shorten, v, 1));
        int16_t buf[4];
        ASSERT_EQ(sp_mc_read_data(buf, 4, r.sp()), 4);
        // Stays in its File wrapper, since the handle does not take it.
        File mine = stream_of("x");
        EXPECT_EQ(sphere_set_file(r.sp(), mine.get()), 0);
        ASSERT_EQ(sp_mc_read_data(buf, 1, r.sp()), 1);
        EXPECT_EQ(buf[0], v[0]);
        // The stream offered plays no part in a rewind.
        EXPECT_EQ(sphere_set_file(r.sp(), nullptr), 0);
        ASSERT_EQ(sp_mc_read_data(buf, 1, r.sp()), 1);
        EXPECT_EQ(buf[0], v[0]);
    }
    // Decoded into memory (outside the bridge's setting): nothing to do.
    {
        // With this at 0 the decoded samples are kept in memory instead of in a temporary file.
        // TearDown sets it back to 1, even when an ASSERT ends the test early.
        called_by_mirel = 0;
        const std::vector<int> v = wave(100);
        File f = stream_of(sphimg::coded_file(sphimg::Codec::wavpack, v, 1));
        // Opened directly through the SPHERE library, so no ZUNA header is involved and the stream
        // stays in f.
        SP_FILE *sp = sp_fp_open(f.get());
        ASSERT_NE(sp, nullptr);
        ASSERT_EQ(sp_set_data_mode(sp, "SE-PCM-2"), 0);
        int16_t buf[4];
        ASSERT_EQ(sp_mc_read_data(buf, 4, sp), 4);
        // The samples were decoded, but there is no temporary file, so the answer is 0.
        EXPECT_EQ(sphere_temp(sp), 0);
        // Here 1 comes back, with or without a stream, where the file-backed handles above gave 0.
        EXPECT_EQ(sphere_set_file(sp, stdin), 1);
        EXPECT_EQ(sphere_set_file(sp, nullptr), 1);
        // The stream is ours (f): the handle gives it up before its release.
        sp->read_spifr->waveform->sp_fp = nullptr;
        sp->read_spifr->waveform->detached_fp = nullptr;
        free_sphere_t(sp);
    }
}

// ---- ZUNA sampled data written as SPHERE ----

struct Item {
    const char *name;
    int type;
    double value;
    // Used for CHAR and EFILE items only; the numeric types take value.
    const char *text = nullptr;
};

// A ZUNA FEA_SD file of 16-bit samples; obx 1 stores them big-endian.
std::string zuna_file(const std::vector<int> &values, int channels, double rate, int obx,
                      const std::vector<Item> &items = {})
{
    double start = 0.0;
    header *hd = new_header(FT_FEA);
    hd->common.obx = static_cast<int16_t>(obx);
    init_feasd_hd(hd, SHORT, channels, &start, 0, rate);
    for (const Item &it : items) {
        // Called with a null value, the add functions return the new item's storage, which is
        // filled in directly. A CHAR item is given a heap block instead, and an EFILE item just
        // its path.
        switch (it.type) {
        case DOUBLE: *add_genhd_d(it.name, nullptr, 1, hd) = it.value; break;
        case FLOAT: *add_genhd_f(it.name, nullptr, 1, hd) = static_cast<float>(it.value); break;
        case LONG: *add_genhd_l(it.name, nullptr, 1, hd) = static_cast<int32_t>(it.value); break;
        case SHORT: *add_genhd_s(it.name, nullptr, 1, hd) = static_cast<int16_t>(it.value); break;
        case CODED: {
            // The list of names ends with a null, so the value 2 selects "two".
            const char *codes[] = {"zero", "one", "two", nullptr};
            *add_genhd_e(it.name, nullptr, 1, codes, hd) = static_cast<int16_t>(it.value);
            break;
        }
        case CHAR: {
            // The terminating zero counts towards the item's size, so an empty text still makes an
            // item, of size 1. The converter has to drop that zero when it writes the field.
            const size_t n = std::strlen(it.text) + 1;
            char *t = static_cast<char *>(std::malloc(n));
            std::memcpy(t, it.text, n);
            add_genhd_c(it.name, t, static_cast<int32_t>(n), hd);
            break;
        }
        case EFILE: add_genhd_efile(it.name, it.text, hd); break;
        default: break;
        }
    }
    FILE *f = std::tmpfile();
    write_header(hd, f);
    // With no values this is 0, and the file consists of a header alone.
    const int32_t frames = static_cast<int32_t>(values.size()) / channels;
    feasd *rec = allo_feasd_recs(hd, SHORT, frames, nullptr, 0);
    for (size_t i = 0; i < values.size(); ++i)
        static_cast<int16_t *>(rec->data)[i] = static_cast<int16_t>(values[i]);
    put_feasd_recs(rec, 0, frames, hd, f);
    // Taken from the finished file, so the string holds the header and the samples behind it.
    std::string bytes = as_string(contents(f));
    std::fclose(f);
    std::free(rec->data);
    std::free(rec);
    free_header(hd);
    return bytes;
}

struct SphHeaderDeleter {
    // Lets a unique_ptr close the header, so a failed ASSERT does not leak it.
    void operator()(SP_HEADER *h) const { sp_close_header(h); }
};
using SphHeader = std::unique_ptr<SP_HEADER, SphHeaderDeleter>;

std::vector<std::string> field_names(SP_HEADER *h)
{
    std::vector<std::string> names;
    for (int i = 0; i < h->field_count; ++i)
        names.push_back(h->field_vector[i]->name);
    return names;
}

// Gives the type letter, a space and the value, as in "i 8000", so one comparison covers both type
// and text. The value is taken by its stored length. The answer for a missing field starts with a
// bracket and so cannot be mistaken for a value.
std::string field_text(SP_HEADER *h, const char *name)
{
    for (int i = 0; i < h->field_count; ++i)
        if (std::strcmp(h->field_vector[i]->name, name) == 0)
            return std::string(1, spx_tp(h->field_vector[i]->type)) + " " +
                   std::string(h->field_vector[i]->value_text, size_t(h->field_vector[i]->value_len));
    return "(absent)";
}

// sd_to_sphere over input bytes: the header built and what reached out.
struct Converted {
    // Null when the conversion was refused.
    SphHeader header;
    std::string out, err;
};

Converted convert(const std::string &input, const char *byte_format, bool with_out = true)
{
    // This stream closes when the function returns, so the header handed back is examined after
    // its input is gone.
    File in = stream_of(input);
    // Without an output stream only the header is converted.
    FILE *out = with_out ? std::tmpfile() : nullptr;
    Converted c;
    // Captured around this one call, so err holds what sd_to_sphere printed and nothing else.
    testing::internal::CaptureStderr();
    c.header.reset(sd_to_sphere(in.get(), out, byte_format));
    c.err = testing::internal::GetCapturedStderr();
    if (out) {
        c.out = as_string(contents(out));
        std::fclose(out);
    }
    return c;
}

TEST_F(SphereBridge, SdToSphereRefusals)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(sd_to_sphere(nullptr, nullptr, "01"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sd_to_sphere: NULL input; returning NULL.\n");

    const std::string good = zuna_file({1, 2}, 1, 8000, 0);
    // Tries near misses, an empty text and a null. The cast is needed because a bare nullptr has a
    // type of its own and the list could not settle on one element type.
    for (const char *bf : {"11", "1", "010", "", static_cast<const char *>(nullptr)}) {
        Converted c = convert(good, bf);
        EXPECT_EQ(c.header, nullptr);
        EXPECT_EQ(c.err, "sd_to_sphere: byte_format must be '01' or '10'.\n");
        EXPECT_EQ(c.out, "");
    }

    // A proper FEA file, but not of the FEA_SD kind. It gets the same message as bytes that are no
    // header at all.
    Header fea(new_header(FT_FEA));
    add_fea_fld("x", 1, 0, nullptr, SHORT, nullptr, fea.get());
    File f(std::tmpfile());
    write_header(fea.get(), f.get());
    const std::string not_sd = as_string(contents(f.get()));
    for (const std::string &input : {not_sd, std::string("plainly no header at all")}) {
        Converted c = convert(input, "01");
        EXPECT_EQ(c.header, nullptr);
        EXPECT_EQ(c.err, "sd_to_sphere: ZUNA header not SD or FEA_SD; returning NULL.\n");
        EXPECT_EQ(c.out, "");
    }
}

TEST_F(SphereBridge, SdToSphereCopiesOnlyWhatAHeaderCanCarry)
{
    const std::vector<Item> items = {
        {"short_item", SHORT, 7},
        {"coded_item", CODED, 2},
        {"float_item", FLOAT, 0.5},
        {"double_item", DOUBLE, -2.25},
        {"long_item", LONG, -5},
        {"char_item", CHAR, 0, "hello world"},
        // Not carried: data-describing names, bad names, no value, no text.
        {"sample_coding", CHAR, 0, "pcm,embedded-shorten-v2.00"},
        {"sample_checksum", LONG, 77},
        {"sample_count", LONG, 99},
        {"channel_count", LONG, 3},
        {"sample_rate", LONG, 11025},
        {"end_head", LONG, 1},
        {"_under", LONG, 1},
        {"inf_item", DOUBLE, std::numeric_limits<double>::infinity()},
        {"empty_text", CHAR, 0, ""},
        {"file_item", EFILE, 0, "/some/file"},
    };
    // The rate has a fraction on purpose: sample_rate is an integer field and is cut to 8000,
    // while the copied record_freq keeps 8000.900000.
    Converted c = convert(zuna_file({5, -5}, 1, 8000.9, 0, items), "01", false);
    ASSERT_NE(c.header, nullptr);
    SP_HEADER *h = c.header.get();
    EXPECT_EQ(c.err, "");
    // sample_rate comes first and holds the rate of the data; the item of the same name, 11025,
    // does not replace it.
    EXPECT_EQ(field_names(h)[0], "sample_rate");
    EXPECT_EQ(field_text(h, "sample_rate"), "i 8000");
    EXPECT_EQ(field_text(h, "short_item"), "i 7");
    EXPECT_EQ(field_text(h, "coded_item"), "i 2");
    EXPECT_EQ(field_text(h, "float_item"), "r 0.500000");
    EXPECT_EQ(field_text(h, "double_item"), "r -2.250000");
    EXPECT_EQ(field_text(h, "long_item"), "i -5");
    EXPECT_EQ(field_text(h, "char_item"), "s hello world");
    EXPECT_EQ(field_text(h, "record_freq"), "r 8000.900000");
    EXPECT_EQ(field_text(h, "start_time"), "r 0.000000");
    const std::vector<std::string> names = field_names(h);
    // Comparing the whole set catches a field that should have been left out. As no samples are
    // written here, the sample counts and limits are absent too.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"sample_rate", "short_item", "coded_item", "float_item",
                                     "double_item", "long_item", "char_item", "record_freq",
                                     "start_time"}));
}

// The NIST_1A image sd_to_sphere writes for 8000 Hz mono samples with the
// items init_feasd_hd makes, in either order of those two copied lines.
std::set<std::string> expected_images(const std::vector<int> &v, const char *bf)
{
    // For the values used below this gives a sample_min of -32768 and a sample_max of 4660, which
    // is 0x1234.
    int lo = 0, hi = 0;
    for (int x : v)
        lo = std::min(lo, x), hi = std::max(hi, x);
    // The fields worked out from the samples come after the copied ones, in this fixed order, and
    // end_head is followed by 24 newlines.
    const std::string tail = "sample_min -i " + std::to_string(lo) + "\nsample_max -i " +
                             std::to_string(hi) + "\nsample_count -i " + std::to_string(v.size()) +
                             "\nchannel_count -i 1\nsample_n_bytes -i 2\nsample_byte_format -s2 " +
                             bf + "\nsample_sig_bits -i 16\nend_head\n" + std::string(24, '\n');
    const std::string a = "record_freq -r 8000.000000\n", b = "start_time -r 0.000000\n";
    std::set<std::string> images;
    for (const std::string &copied : {a + b, b + a}) {
        std::string h = "NIST_1A\n   1024\nsample_rate -i 8000\n" + copied + tail;
        // Spaces fill the header up to the 1024 bytes that its second line announces, so the
        // samples start right there.
        h.resize(1024, ' ');
        images.insert(h + sphimg::pcm16(v, std::strcmp(bf, "10") == 0));
    }
    return images;
}

TEST_F(SphereBridge, SdToSphereWritesHeaderAndSamplesInEitherOrder)
{
    const std::vector<int> v = {1, -2, 0x1234, -32768, 300};
    // obx sets the byte order of the input and bf that of the output. The four pairs cover
    // swapping and plain copying, and the output must not depend on obx.
    for (int obx : {0, 1}) {
        const std::string input = zuna_file(v, 1, 8000, obx);
        for (const char *bf : {"01", "10"}) {
            Converted c = convert(input, bf);
            ASSERT_NE(c.header, nullptr);
            EXPECT_EQ(c.err, "");
            // The set holds both orders of the copied lines, so a count of 1 means the output
            // equals one of them byte for byte.
            EXPECT_EQ(expected_images(v, bf).count(c.out), 1u) << bf << " obx " << obx;
        }
    }
    // The first sample's bytes, worked out by hand.
    Converted le = convert(zuna_file(v, 1, 8000, 0), "01");
    Converted be = convert(zuna_file(v, 1, 8000, 0), "10");
    // Offset 1024 is the first sample. The value 1 is 0x0001 and -2 is 0xFFFE, so low byte first
    // gives 01 00 FE FF.
    EXPECT_EQ(le.out.substr(1024, 4), std::string("\x01\x00\xfe\xff", 4));
    EXPECT_EQ(be.out.substr(1024, 4), std::string("\x00\x01\xff\xfe", 4));
}

TEST_F(SphereBridge, SdToSphereRoundTripOfTwoChannels)
{
    const std::vector<int> v = wave(2 * 9000);   // more than one block
    for (const char *bf : {"01", "10"}) {
        // The input is stored high byte first, so the "01" pass has to swap and the "10" pass does
        // not.
        Converted c = convert(zuna_file(v, 2, 11025, 1), bf);
        ASSERT_NE(c.header, nullptr);
        Read back(c.out);
        ASSERT_NE(back.hd(), nullptr) << bf;
        EXPECT_EQ(get_fea_siz("samples", back.hd(), nullptr, nullptr), 2);
        EXPECT_EQ(get_genhd_val_l("channel_count", back.hd(), 0), 2);
        // Counted per channel: 18000 values in two channels are 9000.
        EXPECT_EQ(get_genhd_val_l("sample_count", back.hd(), 0), 9000);
        EXPECT_EQ(item_d(back.hd(), "record_freq"), 11025.0);
        // Comes from the sample_min and sample_max that the conversion wrote, whose larger
        // magnitude is 7000.
        EXPECT_EQ(item_d(back.hd(), "max_value"), 7000.0);
        EXPECT_EQ(back.samples(), v) << bf;
    }
}

TEST_F(SphereBridge, SdToSpherePipedInputMatchesTheFile)
{
    const std::vector<int> v = wave(20000);
    for (int obx : {0, 1}) {
        const std::string input = zuna_file(v, 1, 8000, obx);
        Converted from_file = convert(input, "10");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The input is more than 40000 bytes and a pipe holds a limited amount, so it is fed from
        // a second thread; writing it all here first could block with nobody reading.
        std::thread writer([&] {
            size_t at = 0;
            while (at < input.size()) {
                // A write to a pipe may take only part of the data, so the loop goes on from where
                // the last one stopped.
                ssize_t w = write(p[1], input.data() + at, input.size() - at);
                if (w <= 0)
                    break;
                at += size_t(w);
            }
            // The reader sees the end of the input only when the write end is closed; otherwise it
            // would wait for ever.
            close(p[1]);
        });
        FILE *in = fdopen(p[0], "r");
        FILE *out = std::tmpfile();
        SphHeader h(sd_to_sphere(in, out, "10"));
        // Joined before the read end closes, since writing to a pipe without a reader raises
        // SIGPIPE. It also comes before the ASSERT: leaving the test with a joinable thread would
        // end the program.
        writer.join();
        std::fclose(in);
        ASSERT_NE(h, nullptr);
        // A pipe cannot be rewound, although the header in front of the samples holds their count
        // and limits. The output must still match that of the seekable file.
        EXPECT_EQ(as_string(contents(out)), from_file.out) << "obx " << obx;
        std::fclose(out);
    }
}

TEST_F(SphereBridge, SdToSphereWithoutRecordsWritesNothing)
{
    // Even with nothing to write the header is returned, so a caller cannot take a non-null result
    // as proof that there is output.
    Converted c = convert(zuna_file({}, 1, 8000, 0), "01");
    ASSERT_NE(c.header, nullptr);
    EXPECT_EQ(c.err, "sd_to_sphere: no input records or error reading it.\n");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(field_text(c.header.get(), "sample_rate"), "i 8000");
    // The count is added along with the samples, so it is missing here, while the rate is known
    // from the header alone.
    EXPECT_EQ(field_text(c.header.get(), "sample_count"), "(absent)");
}

TEST_F(SphereBridge, SdToSphereOfASphereFileWritesPlainSamples)
{
    const std::vector<int> v = wave(3000);
    // The input is compressed, so its header describes a coding and a checksum that no longer fit
    // the samples once they are decoded; the two checks below want both fields gone.
    const std::string input =
        sphimg::coded_file(sphimg::Codec::shorten, v, 1, {str_line("database_id", "ALPHA")});
    File in = stream_of(input);
    File out(std::tmpfile());
    SphHeader h(sd_to_sphere(in.get(), out.get(), "01"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(field_text(h.get(), "sample_coding"), "(absent)");
    EXPECT_EQ(field_text(h.get(), "sample_checksum"), "(absent)");
    EXPECT_EQ(field_text(h.get(), "database_id"), "s ALPHA");
    EXPECT_EQ(field_text(h.get(), "sample_count"), "i 3000");
    const std::string written = as_string(contents(out.get()));
    ASSERT_GT(written.size(), 1024u);
    // The last 6000 bytes are the 3000 samples of 2 bytes each, low byte first as "01" asks.
    EXPECT_EQ(written.substr(written.size() - v.size() * 2), sphimg::pcm16(v, false));
    // The input stream is still ours.
    EXPECT_EQ(std::fseek(in.get(), 0, SEEK_SET), 0);
    // The conversion works on this stream without owning it, so it must be open, seekable and
    // unchanged afterwards.
    EXPECT_EQ(as_string(contents(in.get())), input);
}

} // namespace
