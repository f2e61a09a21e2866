// Reading shorten, wavpack and shortpack coded files: decoding into memory
// or an unnamed temporary file, positioning in the decoded data, and
// damaged streams.
#include "sp_fixtures.h"
#include "support/sphere_images.h"

#include "sphere/codecs/shorten.h"
#include "sphere/codecs/shortpack.h"
#include "sphere/codecs/wavpack.h"
#include "support/fuzz_seeds.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace spfix;

using sphimg::Codec;

// Writes SPHERE files whose samples are a coded stream, reads them back through the ordinary calls
// and compares the result with the samples that went in. coded_image joins a header to a stream,
// and the fixture saves it under a fresh name and opens it. Decoding happens at the first read, so
// where the decoded data went is examined after that read. The globals called_by_mirel and
// sphere::temp_path steer that choice, and the fixture resets both after each test.
const char *codec_name(Codec c)
{
    switch (c) {
    case Codec::shorten: return "shorten";
    case Codec::wavpack: return "wavpack";
    default: return "shortpack";
    }
}

// The header describes the decoded samples, not the stream: the count is in frames, so 6000 values
// in two channels give 3000, and the checksum is the sum of the samples modulo 65536. A
// checksum_delta other than 0 makes that sum wrong on purpose.
std::string coded_image(Codec c, const std::vector<int> &values, int channels,
                        const std::string &stream, int checksum_delta = 0)
{
    const int frames = static_cast<int>(values.size()) / channels;
    std::string coding = std::string("pcm,embedded-") +
                         (c == Codec::shorten   ? "shorten-v2.00"
                          : c == Codec::wavpack ? "wavpack1.0"
                                                : "shortpack-v0");
    std::vector<std::string> lines = {
        "sample_count -i " + std::to_string(frames), "channel_count -i " + std::to_string(channels),
        "sample_n_bytes -i 2", "sample_rate -i 16000", "sample_byte_format -s2 01",
        "sample_coding -s" + std::to_string(coding.size()) + " " + coding,
        "sample_checksum -i " + std::to_string((sum16(values) + checksum_delta) & 0xFFFF)};
    return header_image(lines) + stream;
}

using sphimg::wave;

class CompressedRead : public testing::Test {
protected:
    void SetUp() override
    {
        // temp_path owns its string, so the old one is released before it is replaced, and the new
        // one comes from the matching allocator.
        mtrf_free(sphere::temp_path);
        sphere::temp_path = mtrf_strdup(temps.path().c_str());
    }
    void TearDown() override
    {
        // This is a process-wide switch, so a value left at 1 would send later tests through a
        // temporary file too.
        called_by_mirel = 0;
        mtrf_free(sphere::temp_path);
        sphere::temp_path = nullptr;
    }
    SP_FILE *open_image(const std::string &image)
    {
        // The counter gives each image its own name, so a new file does not overwrite one written
        // earlier in the same test.
        std::string p = dir.file("c" + std::to_string(files++) + ".sph");
        write_file(p, image);
        return sp_open(p.c_str(), "r");
    }
    bool temp_dir_empty() const { return std::filesystem::is_empty(temps.path()); }
    // The images and the temporary files have separate directories, otherwise temp_dir_empty would
    // see the images.
    TempDir dir, temps;
    int files = 0;
};

TEST_F(CompressedRead, EachCodecInMemoryAndThroughATemporaryFile)
{
    for (Codec c : {Codec::shorten, Codec::wavpack, Codec::shortpack}) {
        // Shortpack is tried with one channel. The sample count is scaled with the channels, so
        // each codec still has 3000 frames.
        const int channels = c == Codec::shortpack ? 1 : 2;
        const std::vector<int> values = wave(3000 * channels);
        const std::string image = coded_image(c, values, channels, sphimg::coded(c, values, channels));
        write_fuzz_seed("sphere_file", codec_name(c), image.data(), image.size());
        for (int mirel : {0, 1}) {
            SCOPED_TRACE(std::string(codec_name(c)) + (mirel ? " via temporary file" : " in memory"));
            called_by_mirel = mirel;
            SP_FILE *sp = open_image(image);
            ASSERT_NE(sp, nullptr) << get_return_status_message();
            std::vector<short> buf(values.size() + 10);
            int got = sp_mc_read_data(buf.data(), 4000, sp);
            ASSERT_EQ(got, 3000) << get_return_status_message();
            EXPECT_EQ(le16(std::vector<int>(buf.begin(), buf.begin() + got * channels)), le16(values));
            // At the end of the data a read gives 0 frames with status 0, which sets it apart from
            // a failed read.
            EXPECT_EQ(sp_mc_read_data(buf.data(), 10, sp), 0);
            EXPECT_EQ(sp_get_return_status(), 0); // the checksum test passed
            EXPECT_EQ(exitmessage, nullptr);        // no pointer into a finished call
            SPIFR *r = sp->read_spifr;
            EXPECT_EQ(r->status->is_temp_file, mirel);
            // An open stdio stream behind the FOB means that the data is in a file, and a null one
            // means that it is in memory.
            EXPECT_EQ(r->waveform->sp_fob->fp != nullptr, mirel == 1);
            if (mirel) {
                EXPECT_EQ(r->waveform->sp_fp, nullptr);
                // The recorded name no longer exists although the data can still be read through
                // the open stream, so nothing is left behind if the process ends early.
                EXPECT_FALSE(std::filesystem::exists(r->status->temp_filename)); // no name left
            }
            // Positioning in the decoded data.
            ASSERT_EQ(sp_seek(sp, 10, 0), 0);
            ASSERT_EQ(sp_mc_read_data(buf.data(), 1, sp), 1);
            // Positions count frames, so with two channels frame 10 starts at value 20.
            EXPECT_EQ(buf[0], static_cast<short>(values[10 * channels]));
            ASSERT_EQ(sp_rewind(sp), 0);
            // The whole data has to be readable a second time, so reaching the end earlier must
            // not block reading after a rewind.
            ASSERT_EQ(sp_mc_read_data(buf.data(), 3000, sp), 3000);
            EXPECT_EQ(buf[0], static_cast<short>(values[0]));
            free_sphere_t(sp);
            EXPECT_TRUE(temp_dir_empty());
        }
    }
}

TEST_F(CompressedRead, MemoryUpTo300000BytesOfCallerData)
{
    // With 2 channels of 2 bytes, 75000 frames are exactly 300000 bytes and stay in memory, while
    // 75001 make 300004 and go to a file. called_by_mirel is 0 here, so the size alone decides.
    for (int frames : {75000, 75001}) {
        const std::vector<int> values = wave(frames * 2);
        SP_FILE *sp = open_image(coded_image(Codec::wavpack, values, 2, sphimg::coded(Codec::wavpack, values, 2)));
        ASSERT_NE(sp, nullptr);
        short buf[2];
        // One frame is enough, since the choice between memory and file is made for the whole
        // decoded data at the first read.
        ASSERT_EQ(sp_mc_read_data(buf, 1, sp), 1) << get_return_status_message();
        EXPECT_EQ(sp->read_spifr->status->is_temp_file, frames == 75001 ? 1 : 0);
        free_sphere_t(sp);
    }
}

TEST_F(CompressedRead, DamagedStreamsGiveTheirCodes)
{
    for (Codec c : {Codec::shorten, Codec::wavpack, Codec::shortpack}) {
        const std::vector<int> values = wave(2000);
        const std::string good = sphimg::coded(c, values, 1);
        // The four kinds of damage are no data at all, bytes that do not start a stream, a stream
        // cut in half, and a good beginning of 7 bytes followed by 0xFF. The last two get past the
        // opening bytes and fail later in the decoder.
        const std::string streams[] = {"", "garbage!garbage!", good.substr(0, good.size() / 2),
                                       good.substr(0, 7) + std::string(200, '\xff')};
        for (int mirel : {0, 1}) {
            for (const std::string &stream : streams) {
                called_by_mirel = mirel;
                SP_FILE *sp = open_image(coded_image(c, values, 1, stream));
                ASSERT_NE(sp, nullptr);
                short buf[16];
                // Anything printed during the failing read is collected and dropped, so it neither
                // clutters the log nor counts in the comparison.
                testing::internal::CaptureStderr();
                testing::internal::CaptureStdout();
                int got = sp_mc_read_data(buf, 16, sp);
                testing::internal::GetCapturedStdout();
                testing::internal::GetCapturedStderr();
                int code = sp_get_return_status();
                SCOPED_TRACE(std::string(codec_name(c)) + " stream of " + std::to_string(stream.size()) +
                             " bytes");
                // Each codec has its own code for an aborted decoding, and it is the same for all
                // four kinds of damage and for both places of output.
                const int aborted = c == Codec::shorten ? 207 : c == Codec::wavpack ? 206 : 208;
                const std::string name = c == Codec::shorten   ? "Shorten"
                                         : c == Codec::wavpack ? "Wavpack"
                                                               : "Shortpack";
                EXPECT_EQ(got, 0);
                EXPECT_EQ(code, aborted);
                EXPECT_EQ(std::string(get_return_status_message()),
                          "decompress_waveform failed, " + name + " Decompression aborted");
                EXPECT_EQ(sp_mc_read_data(buf, 16, sp), 0); // and stays refused
                free_sphere_t(sp);
                // A decoding that fails midway must also clean up its temporary file.
                EXPECT_TRUE(temp_dir_empty());
            }
        }
    }
}

TEST_F(CompressedRead, WrongChecksumAfterDecoding)
{
    const std::vector<int> values = wave(500);
    // The final 1 is the checksum_delta, so the stream is good and the header sum is one too high.
    SP_FILE *sp = open_image(coded_image(Codec::shorten, values, 1, sphimg::coded(Codec::shorten, values, 1), 1));
    ASSERT_NE(sp, nullptr);
    std::vector<short> buf(600);
    // Asking for 600 of 500 frames reaches the end, where the sum is compared. The mismatch makes
    // the read return 0, not the 500 frames that were decoded.
    EXPECT_EQ(sp_mc_read_data(buf.data(), 600, sp), 0);
    EXPECT_EQ(sp_get_return_status(), 1000);
    free_sphere_t(sp);
}

} // namespace
