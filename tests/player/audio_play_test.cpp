/*
 * Tests the playback half of the audio layer against the fake device, then its helper functions on
 * their own. The device tests follow the order init, start, write, and read back the logged
 * settings record, the captured bytes or the queue estimate. Time is advanced by hand, so played
 * amounts can be computed exactly as rate times elapsed time. The last tests call the rate choice,
 * resampling, time difference and error text functions directly, without a device.
 */
#include <cmath>
#include <cstring>

#include "audio_fixture.h"
#include "zuna/codings.h"

// Byte offsets of the settings record, written out from its layout.
constexpr size_t kRate = 0, kChannels = 4, kPrecision = 8, kEncoding = 12, kGain = 16,
                 kPort = 20, kReserved = 120;

using PlaySettings = FakeDevice;

TEST_F(PlaySettings, SixteenBitDeviceGetsTableRateLinearAndClearedFlags)
{
    ASSERT_EQ(InitAudioPlay(16000.0, 2, 8000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    Settings want = settings_with({{kRate, 16000}, {kChannels, 2}, {kPrecision, 16},
                                   {kEncoding, 3}, {kReserved, 0}});
    // This byte lies outside the words listed above and is cleared on its own, while its
    // neighbours keep the 0xFF that means unchanged.
    want[49] = 0;
    EXPECT_EQ(last_settings("play"), want);
    EXPECT_EQ(AudioMaxChannels(), 2);
    EXPECT_EQ(AudioGetRates()[0], 48000);
}

TEST_F(PlaySettings, MuLawDeviceGets8kHzMonoMuLaw)
{
    use("mulaw");
    ASSERT_EQ(InitAudioPlay(16000.0, 1, 8000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    // The device is set to 8000 Hz although 16000 was requested; the layer converts the data
    // itself.
    Settings want = settings_with({{kRate, 8000}, {kChannels, 1}, {kPrecision, 8},
                                   {kEncoding, 1}, {kReserved, 0}});
    want[49] = 0;
    EXPECT_EQ(last_settings("play"), want);
    EXPECT_EQ(AudioMaxChannels(), 1);
    EXPECT_EQ(AudioGetRates()[0], 8000);
    // The rate list ends with a 0 entry.
    EXPECT_EQ(AudioGetRates()[1], 0);
}

TEST_F(PlaySettings, MuLawDeviceRefusesStereo)
{
    use("mulaw");
    EXPECT_EQ(InitAudioPlay(8000.0, 2, 4000), 1);
    EXPECT_STREQ(audio_error_msg, "This audio device device only supports 1 channel, 2 requested");
}

TEST_F(PlaySettings, GainIsTheLargerClampedLevel)
{
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    // The larger level is clamped to 0..100 and scaled to 0..255: for 20 and 40 that is 40 * 255 /
    // 100 = 102, and 150 counts as 100.
    struct { int a, b; uint32_t level; } rows[] = {{150, 40, 255}, {-5, 0, 0}, {50, 100, 255}, {20, 40, 102}};
    for (auto r : rows) {
        ASSERT_EQ(SetAudioOutputGain(r.a, r.b), 0);
        Settings s = last_settings("play");
        uint32_t got = uint32_t(s[kGain]) << 24 | s[kGain + 1] << 16 | s[kGain + 2] << 8 | s[kGain + 3];
        EXPECT_EQ(got, r.level) << r.a << "," << r.b;
    }
}

TEST_F(PlaySettings, OutputPortNames)
{
    struct { const char *options, *name; uint8_t port; const char *msg; } rows[] = {
        {"", "speaker", 1, ""},
        {"", "headphone", 2, ""},
        {"", "lineOut", 4, ""},
        {"mulaw", "lineOut", 2, ""},
        {"", "earpiece", 1, "Unknown Output destination earpiece, speaker used"},
    };
    for (auto r : rows) {
        use(r.options);
        ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
        ASSERT_EQ(StartAudioPlay(), 0);
        EXPECT_EQ(SetAudioOutputType(r.name), 0);
        // The port is a big-endian word, so its value is in the fourth byte. An unknown name still
        // returns 0, selects the speaker and leaves a message, and lineOut has another number on
        // the mu-law device.
        EXPECT_EQ(last_settings("play")[kPort + 3], r.port) << r.name;
        EXPECT_STREQ(audio_error_msg, r.msg);
        audio_layer_reset();
    }
}

TEST_F(PlaySettings, SettingsLastOnlyUntilTheNextInit)
{
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(SetAudioOutputGain(100, 0), 0);  // closed: kept, not sent
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    // 0xFF in the top byte marks the gain as unchanged. Had the level survived the second init,
    // the word would be 00 00 00 FF and this byte 0.
    EXPECT_EQ(last_settings("play")[kGain], 0xFF);
}

using PlayFailures = FakeDevice;

TEST_F(PlayFailures, Texts)
{
    // An absent device already fails at init, whereas a busy one and one that refuses its settings
    // fail only at start.
    struct { const char *options; int init, start; const char *msg; } rows[] = {
        {"absent", 1, 1, "Cannot open audio device for output: No such file or directory"},
        {"busy", 0, 1, "Cannot open audio device for output: Device or resource busy"},
        {"refuse", 0, 1, "error setting audio port mode in StartAudioPlay: Invalid argument"},
    };
    for (auto r : rows) {
        use(r.options);
        EXPECT_EQ(InitAudioPlay(8000.0, 1, 4000), r.init) << r.options;
        EXPECT_EQ(StartAudioPlay(), r.start) << r.options;
        EXPECT_STREQ(audio_error_msg, r.msg) << r.options;
        // a closed device takes nothing and has no room
        short v[4] = {1, 2, 3, 4};
        EXPECT_EQ(PlayAudio(v, 4), 0);
        EXPECT_EQ(CanWriteAudio(), 0);
        EXPECT_EQ(GetPlayFilled(), 0);
        audio_layer_reset();
    }
}

TEST_F(PlayFailures, PortIsAvailableTexts)
{
    use("absent");
    EXPECT_EQ(PortIsAvailable(), 1);
    EXPECT_STREQ(audio_error_msg, "Sparc audio device is not available; cannot open audio control device");
    use("badquery");
    EXPECT_EQ(PortIsAvailable(), 1);
    EXPECT_STREQ(audio_error_msg, "PortIsAvailable ioctl:: Input/output error");
}

TEST_F(PlayFailures, RefusedSettingsCloseTheDeviceAgain)
{
    use("refuse");
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 1);
    auto l = log();
    ASSERT_GE(l.size(), 2u);
    // The open succeeded before the settings were refused, so StartAudioPlay must release the
    // device itself.
    EXPECT_EQ(l.back(), "close play");
}

using QueueEstimate = FakeDevice;

TEST_F(QueueEstimate, FollowsTheClockFromTheFirstWrite)
{
    ASSERT_EQ(InitAudioPlay(8000.0, 2, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    EXPECT_EQ(GetPlayFilled(), 0);
    // Room is counted in values over all channels: 4000 frames of 2 channels make 8000.
    EXPECT_EQ(CanWriteAudio(), 8000);
    advance_ms(300);  // the clock starts with the first write, not the start
    std::vector<short> block(8000, 7);
    PlayAudio(block.data(), 8000);
    EXPECT_EQ(GetPlayFilled(), 8000);
    EXPECT_EQ(CanWriteAudio(), 0);
    advance_ms(250);  // 2000 frames of 2 values played
    EXPECT_EQ(GetPlayFilled(), 4000);
    EXPECT_EQ(CanWriteAudio(), 4000);
    // Far more time than the queue holds must leave it at 0 and not take it negative.
    advance_ms(10000);
    EXPECT_EQ(GetPlayFilled(), 0);
    EXPECT_EQ(CanWriteAudio(), 8000);
}

TEST_F(QueueEstimate, UsesTheDataRateNotTheTableRate)
{
    testing::internal::CaptureStderr();
    ASSERT_EQ(InitAudioPlay(12000.0, 1, 6000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Closest rate available to that requested (12000.000000) is 11025\n");
    ASSERT_EQ(StartAudioPlay(), 0);
    std::vector<short> block(6000, 1);
    PlayAudio(block.data(), 6000);
    advance_ms(100);
    // 0.1 s at the requested 12000 Hz plays 1200 of 6000 values. The table rate of 11025 would
    // have left about 4900.
    EXPECT_EQ(GetPlayFilled(), 4800);
}

TEST_F(QueueEstimate, PauseReturnsTheUnplayedValuesAndContReopens)
{
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    std::vector<short> block(4000, 1);
    PlayAudio(block.data(), 4000);
    advance_ms(100);
    // 100 ms at 8000 Hz plays 800 of the 4000 values, leaving 3200 for the caller to send again.
    EXPECT_EQ(PauseAudioPlay(), 3200);
    EXPECT_EQ(PauseAudioPlay(), 0);  // already closed
    // The argument is handed back unchanged, and the reopened device starts with an empty queue.
    EXPECT_EQ(ContAudioPlay(42), 42);
    EXPECT_EQ(CanWriteAudio(), 4000);
}

using PlayData = FakeDevice;

TEST_F(PlayData, SixteenBitValuesReachTheDeviceInHostOrder)
{
    ASSERT_EQ(InitAudioPlay(16000.0, 1, 8000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    short v[3] = {1, -2, 0x1234};
    PlayAudio(v, 3);
    // The expected bytes are those of a little-endian host.
    EXPECT_EQ(played(), (std::vector<uint8_t>{0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12}));
    EXPECT_TRUE(logged("write play 6"));
}

TEST_F(PlayData, MuLawDeviceResamplesTo8kHz)
{
    use("mulaw");
    ASSERT_EQ(InitAudioPlay(16000.0, 1, 8000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    std::vector<short> v(1000, 0);
    PlayAudio(v.data(), 1000);
    // Going from 16000 to 8000 Hz keeps every second value, and mu-law takes one byte for each:
    // 1000 values become 500 bytes.
    EXPECT_TRUE(logged("write play 500"));
    auto bytes = played();
    ASSERT_EQ(bytes.size(), 500u);
    for (uint8_t b : bytes)
        ASSERT_EQ(b, 0xFF);  // G.711: mu-law of 0
    // the queue counts values handed over, before resampling
    EXPECT_EQ(GetPlayFilled(), 1000);
}

TEST_F(PlayData, MuLawAt8kHzIsOneBytePerValue)
{
    use("mulaw");
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    short v[2] = {-32768, 32767};
    PlayAudio(v, 2);
    EXPECT_EQ(played(), (std::vector<uint8_t>{0x00, 0x80}));
}

TEST_F(PlayData, DrainThenCloseDropsNothingQueued)
{
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    std::vector<short> block(4000, 3);
    PlayAudio(block.data(), 4000);
    EXPECT_EQ(PlayAudioDrain(), 0);
    EXPECT_EQ(CloseAudioPlay(0), 0);
    auto l = log();
    // Guards the index arithmetic below. The order matters: a flush before the drain could discard
    // values still queued.
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[l.size() - 3], "drain play");
    EXPECT_EQ(l[l.size() - 2], "flush play 2");
    EXPECT_EQ(l.back(), "close play");
    EXPECT_EQ(CanWriteAudio(), 0);
}

TEST_F(PlayData, CloseKeepingTheDeviceOnlyFlushes)
{
    ASSERT_EQ(InitAudioPlay(8000.0, 1, 4000), 0);
    ASSERT_EQ(StartAudioPlay(), 0);
    CloseAudioPlay(1);
    EXPECT_EQ(log().back(), "flush play 2");
    // Full room shows that the device is still open; after a real close this is 0.
    EXPECT_EQ(CanWriteAudio(), 4000);
}

TEST(ClosestSrate, Rows)
{
    // A difference of 0.4 Hz passes silently, while 0.5 Hz prints the note. 46050 is 1950 away
    // from both 44100 and 48000, and the entry that comes first in the table wins.
    struct { double rate; int want; const char *note; } rows[] = {
        {12000.0, 11025, "Closest rate available to that requested (12000.000000) is 11025\n"},
        {8000.4, 8000, ""},
        {8000.5, 8000, "Closest rate available to that requested (8000.500000) is 8000\n"},
        {44100.0, 44100, ""},
        {46050.0, 48000, "Closest rate available to that requested (46050.000000) is 48000\n"},  // tie
        {1000.0, 8000, "Closest rate available to that requested (1000.000000) is 8000\n"},
        {0.0, 0, "Bad args to closest_srate()\n"},
    };
    static const int table[] = {48000, 44100, 37800, 32000, 22050, 18900, 16000, 11025, 9600, 8000, 0};
    for (auto r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(closest_srate(r.rate, table), r.want) << r.rate;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.note);
    }
    // A table with nothing but its terminator is treated like a null one. Both calls share one
    // capture, so the message is expected twice.
    static const int empty[] = {0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(closest_srate(8000, empty), 0);
    EXPECT_EQ(closest_srate(8000, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bad args to closest_srate()\nBad args to closest_srate()\n");
}

TEST(Resample, RampByWholeAndFractionalRatios)
{
    std::vector<short> ramp(8);
    for (int i = 0; i < 8; ++i)
        ramp[size_t(i)] = short(10 * i);
    std::vector<short> out(32, -1);

    EXPECT_EQ(resample(ramp.data(), out.data(), 2.0, 8, 1.0), 4);
    EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 4), (std::vector<short>{0, 20, 40, 60}));

    // Output i is interpolated at input position 1.5 * i: the second value lies halfway between 10
    // and 20. The count is 8 / 1.5 cut down to 5.
    EXPECT_EQ(resample(ramp.data(), out.data(), 1.5, 8, 1.0), 5);
    EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 5), (std::vector<short>{0, 15, 30, 45, 60}));

    // 6 / 1.2 in single precision rounds up to 5
    EXPECT_EQ(resample(ramp.data(), out.data(), 1.2, 6, 1.0), 5);
    EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 5), (std::vector<short>{0, 12, 24, 36, 48}));

    // The last argument scales the values: 70 * 2.0 = 140.
    EXPECT_EQ(resample(ramp.data(), out.data(), 1.0, 8, 2.0), 8);
    EXPECT_EQ(out[7], 140);
}

TEST(Resample, UpsamplingHoldsTheLastValueInsteadOfReadingPastTheInput)
{
    std::vector<short> in = {0, 100};  // exact size: a read past it is caught by the sanitizer
    std::vector<short> out(4, -1);
    // The positions are 0, 0.5, 1 and 1.5. The last has no right-hand neighbour to interpolate
    // with, so the value 100 is repeated.
    EXPECT_EQ(resample(in.data(), out.data(), 0.5, 2, 1.0), 4);
    EXPECT_EQ(out, (std::vector<short>{0, 50, 100, 100}));
}

TEST(Resample, KeepsSixteenBitsAndTruncatesTowardZero)
{
    short in[2] = {30000, -3};
    short out[2];
    resample(in, out, 1.0, 2, 1.5);
    // 30000 * 1.5 = 45000 does not fit in 16 bits and wraps to -20536; it is not clamped to 32767.
    EXPECT_EQ(out[0], short(45000 - 65536));
    EXPECT_EQ(out[1], -4);  // -4.5 truncated
}

TEST(TimeDiffTest, SecondsAndMicroseconds)
{
    timeval a{10, 900000}, b{12, 100000};
    // The result is the second time minus the first: 2 s and -800000 us make 1.2 s, so a negative
    // microsecond part must be carried correctly.
    EXPECT_DOUBLE_EQ(TimeDiff(&a, &b), 1.2);
    EXPECT_DOUBLE_EQ(TimeDiff(&b, &a), -1.2);
}

TEST(PrivatePerror, KnownAndUnknownErrors)
{
    // private_perror takes its reason from errno, so errno is set right before each call, with
    // nothing in between that could change it.
    errno = ENOENT;
    private_perror("opening");
    EXPECT_STREQ(audio_error_msg, "opening: No such file or directory");
    errno = 99999;
    private_perror("asking");
    EXPECT_STREQ(audio_error_msg, "asking: Unknown ioctl error");
    std::string longtext(200, 'x');
    errno = EIO;
    private_perror(longtext.c_str());
    // The 200-character prefix alone exceeds the limit: the text is cut to 99 characters, and the
    // error reason no longer appears.
    EXPECT_EQ(std::strlen(audio_error_msg), 99u);
}

TEST(SendAudioZerosTest, ReturnsItsArgument)
{
    EXPECT_EQ(SendAudioZeros(123), 123);
}
