/*
 * Runs the audio layer against real output backends, picked through the VOCAST_AUDIO variable, and
 * checks the files, timing and error texts that result. The fixture sets the variable and resets
 * the layer, after which a test goes through init, start, write, drain and close, mostly by way of
 * play(). WAV results are compared with header bytes worked out by hand, while the ALSA tests look
 * at return codes and messages. The backend factory is also called directly with specs it must
 * refuse.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "audio_fixture.h"
#include "player/audio_device.h"

namespace {

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    // The top byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // reach the sign bit of int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Emits the low width bytes of each word, lowest first: le({4, 16}, 2) is 04 00 10 00.
std::vector<uint8_t> le(std::initializer_list<uint32_t> words, int width)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < width; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

// One whole session, drained before it is closed. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void play(double rate, int channels, std::vector<short> values)
{
    ASSERT_EQ(InitAudioPlay(rate, channels, 4000), 0) << audio_error_msg;
    ASSERT_EQ(StartAudioPlay(), 0) << audio_error_msg;
    PlayAudio(values.data(), int(values.size()));
    PlayAudioDrain();
    CloseAudioPlay(0);
}

class Backends : public ::testing::Test {
protected:
    void use(const std::string &spec)
    {
        // Assigning straight away would build the new guard first and run the old guard's
        // destructor after it, for the same variable.
        env_.reset();
        env_ = std::make_unique<EnvGuard>("VOCAST_AUDIO", spec.c_str());
        audio_layer_reset();
    }
    void TearDown() override { audio_layer_reset(); }
    TempDir dir_;
    std::unique_ptr<EnvGuard> env_;
};

} // namespace

TEST_F(Backends, WavSinkWritesPcmWithSizesAfterEveryWrite)
{
    std::string path = dir_.file("out.wav");
    use("wav:" + path);
    ASSERT_EQ(InitAudioPlay(16000.0, 2, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    short v[4] = {1, -1, 256, 0x7FFF};
    PlayAudio(v, 4);
    // valid before the device is even closed
    auto b = read_bytes(path);
    // The expected file: 64000 bytes per second is 16000 frames of 2 channels of 2 bytes, and the
    // RIFF size is the 44-byte header less its first 8 bytes plus 8 bytes of data.
    std::vector<uint8_t> want = {'R', 'I', 'F', 'F'};
    for (auto part : {le({44 - 8 + 8}, 4), std::vector<uint8_t>{'W', 'A', 'V', 'E', 'f', 'm', 't', ' '},
                      le({16}, 4), le({1, 2}, 2), le({16000, 64000}, 4), le({4, 16}, 2),
                      std::vector<uint8_t>{'d', 'a', 't', 'a'}, le({8}, 4),
                      std::vector<uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0x7F}})
        want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(b, want);
    CloseAudioPlay(0);

    // same format: appended; another format: the next numbered file
    play(16000.0, 2, {5, 6});
    b = read_bytes(path);
    // Two more values add 4 bytes: the data size goes from 8 to 12, and the RIFF size to 36 + 12 =
    // 48.
    EXPECT_EQ(le32(b, 40), 12u);
    EXPECT_EQ(le32(b, 4), 48u);
    play(8000.0, 1, {9});
    auto c = read_bytes(dir_.file("out.2.wav"));
    ASSERT_EQ(c.size(), 46u);
    EXPECT_EQ(le32(c, 24), 8000u);
    EXPECT_EQ(c[22], 1);
    // Returning to the first format does not reopen out.wav; the change from the current file's
    // format starts yet another one.
    play(16000.0, 2, {1, 1});
    EXPECT_TRUE(std::filesystem::exists(dir_.file("out.3.wav")));
}

TEST_F(Backends, WavSinkAsTheMuLawDevice)
{
    std::string path = dir_.file("mu");
    use("wav:" + path + ",mulaw");
    play(8000.0, 1, {0, 0, 0});
    auto b = read_bytes(path);
    // The header is 12 bytes of RIFF, 26 of fmt, 12 of fact and 8 of data header, 58 in all. The
    // RIFF size counts the pad byte, the data size does not.
    ASSERT_EQ(b.size(), 58u + 3 + 1);  // odd data gets its pad byte
    EXPECT_EQ(le32(b, 4), 58u - 8 + 4);
    EXPECT_EQ(le32(b, 16), 18u);
    EXPECT_EQ(b[20], 7);   // mu-law
    EXPECT_EQ(le32(b, 24), 8000u);
    EXPECT_EQ(b[34], 8);
    EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "fact");
    EXPECT_EQ(le32(b, 46), 3u);
    EXPECT_EQ(std::string(b.begin() + 50, b.begin() + 54), "data");
    EXPECT_EQ(le32(b, 54), 3u);
    EXPECT_EQ(b[58], 0xFF);
    play(8000.0, 1, {0});
    b = read_bytes(path);
    EXPECT_EQ(b.size(), 58u + 4);  // the pad became data
    EXPECT_EQ(le32(b, 54), 4u);
}

TEST_F(Backends, WavSinkTakesItsRealTime)
{
    std::string path = dir_.file("t.wav");
    use("wav:" + path);
    auto t0 = std::chrono::steady_clock::now();
    play(8000.0, 1, std::vector<short>(1600, 0));  // 0.2 s
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(s, 0.19);
}

TEST_F(Backends, AlsaNullDeviceSmoke)
{
    use("alsa:null");
    if (PortIsAvailable() != 0)
        GTEST_SKIP() << "no ALSA null device: " << audio_error_msg;
    ASSERT_EQ(InitAudioPlay(16000.0, 1, 8000), 0) << audio_error_msg;
    ASSERT_EQ(StartAudioPlay(), 0) << audio_error_msg;
    std::vector<short> v(1600, 100);
    PlayAudio(v.data(), 1600);
    EXPECT_EQ(PlayAudioDrain(), 0);
    EXPECT_EQ(CloseAudioPlay(0), 0);
    // Holds although the session was opened with one channel: this is the device's limit, not the
    // current setting.
    EXPECT_EQ(AudioMaxChannels(), 2);
}

TEST_F(Backends, AlsaUnknownDeviceIsNotAvailable)
{
    use("alsa:no_such_device_here");
    EXPECT_EQ(PortIsAvailable(), 1);
    EXPECT_STREQ(audio_error_msg, "Sparc audio device is not available; cannot open audio control device");
}

TEST(BackendChoice, ValuesThatNameNoBackendAreRefused)
{
    struct { const char *spec; const char *msg; } rows[] = {
        {"pulse", "VOCAST_AUDIO: unknown audio output \"pulse\" (use alsa[:DEVICE], wav:PATH[,mulaw] or fake:DIR[,options])"},
        {"wav:", "VOCAST_AUDIO: wav: needs a file path"},
        {"fake:", "VOCAST_AUDIO: fake: needs a directory"},
        {"fake:/tmp,loud", "VOCAST_AUDIO: unknown fake device option \"loud\""},
        {"$(touch /tmp/x)", "VOCAST_AUDIO: unknown audio output \"$(touch /tmp/x)\" (use alsa[:DEVICE], wav:PATH[,mulaw] or fake:DIR[,options])"},
    };
    for (auto r : rows) {
        std::string error;
        EXPECT_EQ(audio_device::make_backend(r.spec, &error), nullptr) << r.spec;
        EXPECT_EQ(error, r.msg);
    }
    std::string error;
    // A null spec is what getenv returns for an unset variable, and it must still give a backend.
    EXPECT_NE(audio_device::make_backend(nullptr, &error), nullptr);
    EXPECT_NE(audio_device::make_backend("alsa", &error), nullptr);
}

TEST_F(Backends, AnUnknownValueLeavesNoDevice)
{
    use("bogus");
    // The reason for a bad spec is looked for on stderr here, while the caller only sees that no
    // device is available.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PortIsAvailable(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VOCAST_AUDIO: unknown audio output \"bogus\""), std::string::npos);
}
