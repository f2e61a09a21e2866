/*
 * Drives the recording half of the audio layer against a fake device and checks the settings
 * record sent to it, the samples handed back and the text left in audio_error_msg. The device
 * tests call InitAudioRecord and then StartAudioRecord before they change the input or read, and
 * some move the fixture's clock by hand so that the amount of waiting input is exact. The
 * remaining tests call the sample helpers directly, with no device. The gains that ScaleData
 * applies outlive a call, so the test that changes them sets them back to 1.0.
 */
#include <fstream>

#include "audio_fixture.h"

// Byte offsets into the settings record, not word indexes. A small value shows up in the last of a
// field's four bytes, so the port and gain checks below read offset + 3.
constexpr size_t kRecRate = 56, kRecChannels = 60, kRecPrecision = 64, kRecEncoding = 68,
                 kRecGain = 72, kRecPort = 76, kRecBuffer = 124;

using RecordSide = FakeDevice;

TEST_F(RecordSide, SixteenBitSettings)
{
    ASSERT_EQ(InitAudioRecord(11025.0, 1, 1000), 0);
    ASSERT_EQ(StartAudioRecord(), 0);
    // The buffer field is in bytes: 1000 values of 16 bits make 2000.
    Settings want = settings_with({{kRecRate, 11025}, {kRecChannels, 1}, {kRecPrecision, 16},
                                   {kRecEncoding, 3}, {kRecBuffer, 2000}});
    want[105] = 0;
    EXPECT_EQ(last_settings("record"), want);
    EXPECT_EQ(log().back(), "flush record 1");  // earlier input thrown away
}

TEST_F(RecordSide, MuLawDeviceSettingsAndRefusals)
{
    use("mulaw");
    // The first call has a good channel count and a bad rate, the second a good rate and a bad
    // channel count, so each refusal has a single cause.
    EXPECT_EQ(InitAudioRecord(11025.0, 1, 1000), 1);
    EXPECT_STREQ(audio_error_msg, "This audio device only supports 8000 Hz sample rate");
    EXPECT_EQ(InitAudioRecord(8000.0, 2, 1000), 1);
    EXPECT_STREQ(audio_error_msg, "This audio device device only supports 1 channel, 2 requested");
    ASSERT_EQ(InitAudioRecord(8000.0, 1, 1000), 0);
    ASSERT_EQ(StartAudioRecord(), 0);
    // A mu-law value takes one byte, so the same 1000 values now need a buffer of 1000, not 2000.
    Settings want = settings_with({{kRecRate, 8000}, {kRecChannels, 1}, {kRecPrecision, 8},
                                   {kRecEncoding, 1}, {kRecBuffer, 1000}});
    want[105] = 0;
    EXPECT_EQ(last_settings("record"), want);
}

TEST_F(RecordSide, InputPortAndGain)
{
    ASSERT_EQ(InitAudioRecord(8000.0, 1, 1000), 0);
    ASSERT_EQ(StartAudioRecord(), 0);
    ASSERT_EQ(SetAudioInputType("mic"), 0);
    EXPECT_EQ(last_settings("record")[kRecPort + 3], 1);
    ASSERT_EQ(SetAudioInputType("line"), 0);
    EXPECT_EQ(last_settings("record")[kRecPort + 3], 2);
    ASSERT_EQ(SetAudioInputGain(30, 120), 0);
    EXPECT_EQ(last_settings("record")[kRecGain + 3], 255);
}

TEST_F(RecordSide, ReadsWhatWasRecordedAndNeverMoreThanTheQueue)
{
    {
        // The inner braces close the stream, and so flush it, before recording starts. Each
        // sample's value equals its index, so a wrong offset shows in the value read.
        std::ofstream raw(dir_.file("record.raw"), std::ios::binary);
        for (int i = 0; i < 5000; ++i) {
            short v = short(i);
            raw.write(reinterpret_cast<const char *>(&v), 2);
        }
    }
    ASSERT_EQ(InitAudioRecord(8000.0, 1, 1000), 0);
    ASSERT_EQ(StartAudioRecord(), 0);
    std::vector<short> buf(1000);  // one record queue, exactly
    // 50 ms at 8000 Hz is 400 samples, numbered 0 to 399.
    advance_ms(50);
    ASSERT_EQ(RecordAudio(buf.data()), 400);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[399], 399);
    // 125 ms at 8000 Hz is 1000 samples, the whole queue asked for above. A queue that is exactly
    // full already counts as lost realtime, so a reader has to come back before that point.
    advance_ms(125);  // exactly one full queue waiting
    ASSERT_EQ(RecordAudio(buf.data()), -1);
    EXPECT_STREQ(audio_error_msg, "Lost realtime operation in RecordAudio");
    EXPECT_EQ(CloseAudioRecord(), 0);
    EXPECT_EQ(log().back(), "close record");
}

TEST_F(RecordSide, MuLawRecordingIsDecoded)
{
    use("mulaw");
    {
        std::ofstream raw(dir_.file("record.raw"), std::ios::binary);
        raw.put(char(0xFF)).put(char(0x80)).put(char(0x00));
    }
    ASSERT_EQ(InitAudioRecord(8000.0, 1, 100), 0);
    ASSERT_EQ(StartAudioRecord(), 0);
    std::vector<short> buf(100);
    advance_ms(0.375);  // three values
    ASSERT_EQ(RecordAudio(buf.data()), 3);
    EXPECT_EQ(buf[0], 0);
    // On the 16-bit scale these two codes decode to 32124 and -32124; a quarter of that is 8031.
    EXPECT_EQ(buf[1], 8031);  // G.711 mu-law decoding of 0x80 and 0x00, 14-bit scale
    EXPECT_EQ(buf[2], -8031);
}

TEST_F(RecordSide, OverflowLosesRealtime)
{
    use("overflow");
    ASSERT_EQ(InitAudioRecord(8000.0, 1, 1000), 0);
    ASSERT_EQ(StartAudioRecord(), 0);
    std::vector<short> buf(1000);
    // The clock has not been moved, so the error comes from the device's overflow mode and not
    // from a queue filled by waiting.
    EXPECT_EQ(RecordAudio(buf.data()), -1);
    EXPECT_STREQ(audio_error_msg, "Lost realtime operation in RecordAudio");
}

TEST_F(RecordSide, FailureTexts)
{
    use("busy");
    // InitAudioRecord succeeds on a busy device, because the failing open belongs to
    // StartAudioRecord. An absent device is refused by InitAudioRecord already.
    ASSERT_EQ(InitAudioRecord(8000.0, 1, 1000), 0);
    EXPECT_EQ(StartAudioRecord(), 1);
    EXPECT_STREQ(audio_error_msg, "Cannot open audio device for input: Device or resource busy");
    use("refuse");
    ASSERT_EQ(InitAudioRecord(8000.0, 1, 1000), 0);
    EXPECT_EQ(StartAudioRecord(), 1);
    EXPECT_STREQ(audio_error_msg, "error setting audio port mode in StartAudioRecord: Invalid argument");
    EXPECT_EQ(CloseAudioRecord(), 0);  // closed already
    use("absent");
    EXPECT_EQ(InitAudioRecord(8000.0, 1, 1000), 1);
    EXPECT_STREQ(audio_error_msg, "Audio device not available on this hardware");
}

TEST(GetBuffMaxMinTest, Rows)
{
    // The 7s are markers: an element that still holds 7 afterwards was not written.
    double mx[2] = {7, 7}, mn[2] = {7, 7};
    short a[] = {5, 3};
    GetBuffMaxMin(a, 2, 1, mx, mn);
    EXPECT_EQ(mx[0], 5);
    EXPECT_EQ(mn[0], 3);
    EXPECT_EQ(mx[1], 7);  // mono writes only the first elements

    GetBuffMaxMin(a, 1, 1, mx, mn);
    EXPECT_EQ(mx[0], 5);
    EXPECT_EQ(mn[0], 32767);  // the first value only ever meets the maximum

    // Interleaved pairs: the first channel is 1, 9, -3 and the second -4, 2, 8. In the first
    // channel -3 is the one value that does not raise the maximum, so it becomes the minimum.
    short s[] = {1, -4, 9, 2, -3, 8};
    GetBuffMaxMin(s, 6, 2, mx, mn);
    EXPECT_EQ(mx[0], 9);
    EXPECT_EQ(mn[0], -3);
    EXPECT_EQ(mx[1], 8);
    EXPECT_EQ(mn[1], 32767);  // -4, 2, 8 each rose above the maximum so far

    // With a count of zero the old maximum stays in place.
    mx[0] = mn[0] = 7;
    GetBuffMaxMin(s, 0, 1, mx, mn);
    EXPECT_EQ(mx[0], 7);
}

TEST(GetBuffMaxMinTest, StereoWithAnOddCountLeavesTheUnpairedValueOut)
{
    std::vector<short> v = {1, 2, 30000};  // exact size for the sanitizer
    double mx[2], mn[2];
    GetBuffMaxMin(v.data(), 3, 2, mx, mn);
    // Had the unpaired 30000 been counted, it would be the first channel's maximum.
    EXPECT_EQ(mx[0], 1);
    EXPECT_EQ(mx[1], 2);
}

TEST(ScaleDataTest, ShiftsAndFactors)
{
    short v[] = {20000};
    // 20000 shifted left by one is 40000, which wraps to -25536 and is not clipped. With a null
    // output the result goes back into the input buffer.
    ScaleData(v, nullptr, 1, 1, 0, 1, 0.0);
    EXPECT_EQ(v[0], short(40000 - 65536));

    short in[] = {100, -100}, out[2] = {0, 0};
    ScaleData(in, out, 2, 1, 1, 0, 0.5);
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[1], -50);
    EXPECT_EQ(in[0], 100);

    set_channel_gains(1.0, 0.25);
    short st[] = {100, 100};
    // 100 shifted by 2 is 400; the gains 1.0 and 0.25 then give 400 and 100.
    ScaleData(st, nullptr, 1, 2, 0, 2, 0.0);  // n counts frames for two channels
    EXPECT_EQ(st[0], 400);
    EXPECT_EQ(st[1], 100);
    short st2[] = {100, 100};
    ScaleData(st2, nullptr, 1, 2, 0, 0, 0.0);  // unshifted stereo still gets the gains
    EXPECT_EQ(st2[1], 25);
    set_channel_gains(1.0, 1.0);

    short m[] = {3};
    ScaleData(m, nullptr, 1, 1, 0, 0, 9.0);  // no shift, no factor, mono: untouched
    EXPECT_EQ(m[0], 3);
}

TEST(DoDCTest, ConstantMonoBlockBecomesZeros)
{
    // The estimate runs once per process: this is its only test.
    std::vector<short> v(100, 100);
    short means[1] = {0};
    // The mean of a constant block is the constant itself. Subtracting 100 leaves zeros, and the
    // mean is handed back through the last argument.
    DoDC(v.data(), 100, 1, means);
    for (short x : v)
        ASSERT_EQ(x, 0);
    EXPECT_EQ(means[0], 100);
}

TEST(EUsleep, ReturnsItsArgument)
{
    EXPECT_EQ(E_usleep(1000), 1000);
    EXPECT_EQ(E_usleep(0), 0);
}
