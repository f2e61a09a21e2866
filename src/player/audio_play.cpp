// Play side of the audio layer.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "player/audio.h"
#include "player/audio_internal.h"
#include "player/audio_testing.h"
#include "zuna/codings.h"

namespace dev = audio_device;

// Plays 16-bit samples through the current backend and estimates how many are still unplayed.
// InitAudioPlay builds the settings record, StartAudioPlay opens the port and sends it, and
// PlayAudio then writes samples, converting them first on the mu-law device. The queue is not
// asked of the device: it is the count of values written less elapsed time multiplied by rate and
// channels. Pausing closes the port, and ContAudioPlay repeats the setup from saved arguments.
// Failures leave their text in audio_error_msg.
char audio_error_msg[100] = "";

namespace audio_layer {

// Tested with > 0, so a backend's control handle has to be positive.
int ctl_port = 0;
int amdDeviceMu = 0;
int sizeof_sample = 2;
// The 0 ends the table; closest_srate stops there.
int sampleRates[] = {48000, 44100, 37800, 32000, 22050, 18900, 16000, 11025, 9600, 8000, 0};

void set_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(audio_error_msg, sizeof audio_error_msg, format, ap);
    va_end(ap);
}

void clear_settings(uint8_t *rec)
{
    // All bytes 0xFF make every word kUnchanged, so only fields filled in afterwards affect the
    // driver.
    std::memset(rec, 0xFF, dev::kSettingsBytes);
}

int open_port(dev::Direction dir, int *port, uint8_t *settings, const char *open_text,
              const char *set_text)
{
    if (*port < 0) {
        int h = dev::current().open_data(dir);
        if (h < 0) {
            private_perror(open_text);
            return 1;
        }
        *port = h;
    }
    // Sent even when the port was already open, so a repeated open applies new settings.
    if (dev::current().set_info(*port, settings) < 0) {
        // Must precede close(), which could change the errno that the message is made from.
        private_perror(set_text);
        dev::current().close(*port);
        *port = -1;
        return 1;
    }
    return 0;
}

uint32_t gain_level(int a, int b)
{
    // Clamps before scaling and drops the fraction: 50 gives 127 and 80 gives 204. The record has
    // a single gain word, so the larger of the two levels is used.
    auto level = [](int v) { return uint32_t((v < 0 ? 0 : v > 100 ? 100 : v) * 255 / 100); };
    uint32_t x = level(a), y = level(b);
    return x > y ? x : y;
}

} // namespace audio_layer

using namespace audio_layer;

namespace {

int amdSampleRate[] = {8000, 0};

// Negative means closed; the functions below test this before touching the device.
int playPort = -1;
uint8_t playPortInfo[dev::kSettingsBytes];
int playChan = 1;
int playPortBufSize = 0;
double fileRate = 0;
double resampRatio = 1;
// Values handed to PlayAudio since the start, over all channels and before any resampling, which
// is why it is compared with fileRate times playChan.
int playSamps = 0;
timeval playBgnTime;
short *resampBuffer = nullptr;
uint8_t *muPlayData = nullptr;
size_t muCapacity = 0;  // values the two work buffers hold
double playRateSave = 0;
int playChannelSave = 0, playNSampsPerChanSave = 0;

dev::Backend &device() { return dev::current(); }

double seconds_since_start()
{
    timeval now;
    device().time_of_day(&now);
    return TimeDiff(&playBgnTime, &now);
}

// Makes both buffers hold at least this many values and never shrinks them. Their old contents are
// not to be relied on, as the short buffer is replaced rather than copied.
bool grow_mu_buffers(size_t values)
{
    if (values <= muCapacity && muPlayData && resampBuffer)
        return true;
    auto *bytes = static_cast<uint8_t *>(std::realloc(muPlayData, values ? values : 1));
    // Stored at once because a successful realloc has already released the old block, even if the
    // second allocation then fails. muCapacity rises only when both have succeeded.
    if (bytes)
        muPlayData = bytes;
    auto *shorts = static_cast<short *>(zq::checked_malloc(values ? values : 1, sizeof(short)));
    if (!bytes || !shorts) {
        std::free(shorts);
        return false;
    }
    std::free(resampBuffer);
    resampBuffer = shorts;
    muCapacity = values;
    return true;
}

// With the port closed this succeeds without sending; the change waits in playPortInfo for the
// next open. InitAudioPlay clears that record, so gain and port need to be set after it.
int send_play_settings(const char *what)
{
    if (playPort >= 0 && device().set_info(playPort, playPortInfo) < 0) {
        private_perror(what);
        return 1;
    }
    return 0;
}

} // namespace

// Returns 0 when the device can be used and 1 when not. Success is remembered in ctl_port, so the
// device is identified once; a failure is tried again at the next call.
int PortIsAvailable()
{
    if (ctl_port > 0)
        return 0;
    int h = device().open_control();
    if (h < 0) {
        set_error("Sparc audio device is not available; cannot open audio control device");
        return 1;
    }
    amdDeviceMu = 0;
    uint8_t info[dev::kDeviceInfoBytes];
    if (device().get_device(h, info) < 0) {
        private_perror("PortIsAvailable ioctl:");
        device().close(h);
        return 1;
    }
    // Ensures the name is terminated before strcmp, whatever the driver filled in.
    info[dev::kDeviceNameBytes - 1] = 0;
    if (std::strcmp(reinterpret_cast<char *>(info), dev::kMuLawDeviceName) == 0)
        amdDeviceMu = 1;
    ctl_port = h;
    return 0;
}

// Before PortIsAvailable has succeeded amdDeviceMu is 0, so the general table is returned.
int *AudioGetRates()
{
    return amdDeviceMu ? amdSampleRate : sampleRates;
}

int AudioMaxChannels()
{
    return amdDeviceMu ? 1 : 2;
}

int InitAudioPlay(double rate, int channels, int frames)
{
    // Saved before anything can fail, for ContAudioPlay to repeat the call.
    playRateSave = rate;
    playChannelSave = channels;
    playNSampsPerChanSave = frames;
    if (PortIsAvailable() != 0) {
        set_error("Audio device not available on this hardware");
        return 1;
    }
    sizeof_sample = amdDeviceMu ? 1 : 2;
    clear_settings(playPortInfo);
    dev::put_word(playPortInfo, dev::kPlayRate,
                  amdDeviceMu ? 8000 : uint32_t(closest_srate(rate, sampleRates)));
    fileRate = rate;
    if (amdDeviceMu)
        resampRatio = rate / 8000;
    dev::put_word(playPortInfo, dev::kPlayPrecision, amdDeviceMu ? 8 : 16);
    if (amdDeviceMu && channels != 1) {
        set_error("This audio device device only supports 1 channel, %d requested", channels);
        return 1;
    }
    playChan = channels >= 2 ? 2 : 1;
    dev::put_word(playPortInfo, dev::kPlayChannels, uint32_t(playChan));
    dev::put_word(playPortInfo, dev::kPlayEncoding,
                  amdDeviceMu ? dev::kEncodingMuLaw : dev::kEncodingLinear);
    playPortInfo[dev::kPlayError] = 0;
    dev::put_word(playPortInfo, dev::kReserved, 0);
    // The buffer in bytes: 4096 frames of two 16-bit channels make 16384. Negative counts become 0
    // and large results stop at INT32_MAX.
    int64_t bytes = int64_t(frames > 0 ? frames : 0) * sizeof_sample * (channels > 0 ? channels : 0);
    playPortBufSize = bytes > INT32_MAX ? INT32_MAX : int(bytes);
    if (amdDeviceMu) {
        double queue = double(frames > 0 ? frames : 0) * (channels > 0 ? channels : 0);
        // Sized for the longer of input and 8 kHz output: 1000 values at 4000 Hz become 2000,
        // while at 16000 Hz they would be 500 and the size stays 1000.
        double values = rate > 0 ? queue * 8000 / rate : queue;
        if (values < queue)
            values = queue;
        if (!(values < 1e9) || !grow_mu_buffers(size_t(values) + 1)) {
            set_error("InitAudioPlay: malloc failed.");
            return 1;
        }
    }
    return 0;
}

int StartAudioPlay()
{
    // Zero makes the next PlayAudio record a new start time.
    playSamps = 0;
    return OpenPlayPort();
}

int OpenPlayPort()
{
    return open_port(dev::Direction::play, &playPort, playPortInfo, "Cannot open audio device for output",
                     "error setting audio port mode in StartAudioPlay");
}

int PlayAudio(short *values, int n)
{
    if (playPort < 0 || n <= 0)
        return 0;
    if (amdDeviceMu) {
        // The 2 extra values leave room above the quotient: 800 values at ratio 2 give 400 outputs
        // and a request for 402.
        double out = resampRatio > 0 ? double(n) / resampRatio + 2 : 0;
        if (out > 0 && out < 1e9 && grow_mu_buffers(size_t(out))) {
            int m = resample(values, resampBuffer, resampRatio, n, 1.0);
            linear_to_mu(reinterpret_cast<const int16_t *>(resampBuffer), muPlayData, m);
            device().write(playPort, muPlayData, size_t(m));
        }
    } else {
        device().write(playPort, values, size_t(n) * sizeof(short));
    }
    // Only the first write after a start sets the time origin; moving it later would make sound
    // already played look queued.
    if (playSamps == 0)
        device().time_of_day(&playBgnTime);
    playSamps += n;
    return 0;
}

// 4000 mono values at 8000 Hz leave 2000 after a quarter of a second. The elapsed part is limited
// to int range, so a long idle spell ends in 0.
int GetPlayFilled()
{
    if (playPort < 0)
        return 0;
    double played = fileRate * seconds_since_start() * playChan;
    int filled = playSamps - zq::saturate_i32(played);
    return filled > 0 ? filled : 0;
}

int CanWriteAudio()
{
    if (playPort < 0)
        return 0;
    // Both terms count values, not bytes: a 16384-byte buffer of 16-bit samples holds 8192, and
    // with 2000 filled there is room for 6192.
    int room = playPortBufSize / sizeof_sample - GetPlayFilled();
    return room > 0 ? room : 0;
}

int PlayAudioDrain()
{
    if (playPort >= 0)
        device().drain(playPort);
    return 0;
}

// Discards queued output in either case; a nonzero keep leaves the port open for further writes.
int CloseAudioPlay(int keep)
{
    if (playPort >= 0) {
        device().flush(playPort, dev::kFlushWrite);
        if (!keep) {
            device().close(playPort);
            playPort = -1;
        }
    }
    return 0;
}

int PauseAudioPlay()
{
    if (playPort < 0)
        return 0;
    // Read before closing, so the time spent in flush and close isn't counted as playing. With
    // 16000 mono values written at 8000 Hz and 1.5 seconds gone, the result is 4000 unplayed. It
    // is negative if playing time has passed the end of the data.
    double played = fileRate * seconds_since_start() * playChan;
    CloseAudioPlay(0);
    return zq::saturate_i32(double(playSamps) - played);
}

// Returns value unchanged on success, otherwise the failure code of the step that failed. Needs an
// earlier InitAudioPlay, whose arguments it reuses.
int ContAudioPlay(int value)
{
    if (int r = InitAudioPlay(playRateSave, playChannelSave, playNSampsPerChanSave))
        return r;
    if (int r = StartAudioPlay())
        return r;
    return value;
}

int SetAudioOutputType(const char *name)
{
    // An unknown name leaves a message but still selects port 1, and the return value reflects
    // only the sending of the settings.
    uint32_t port = 1;
    if (name && std::strcmp(name, "speaker") == 0)
        port = 1;
    else if (name && std::strcmp(name, "headphone") == 0)
        port = 2;
    else if (name && std::strcmp(name, "lineOut") == 0)
        port = amdDeviceMu ? 2 : 4;
    else
        set_error("Unknown Output destination %s, speaker used", name ? name : "");
    dev::put_word(playPortInfo, dev::kPlayPort, port);
    return send_play_settings("error setting audio port mode in SetAudioOutputType");
}

int SetAudioOutputGain(int a, int b)
{
    dev::put_word(playPortInfo, dev::kPlayGain, gain_level(a, b));
    return send_play_settings("error setting audio port mode in SetAudioOutputGain");
}

int SendAudioZeros(int n)
{
    return n;
}

int closest_srate(double rate, const int *table)
{
    if (rate == 0 || !table || table[0] <= 0) {
        std::fprintf(stderr, "Bad args to closest_srate()\n");
        return 0;
    }
    int target = zq::saturate_i32(rate + 0.5);
    int best = table[0];
    // The strict comparison keeps the earlier entry on a tie: 46050 is 1950 from both 48000 and
    // 44100 and yields 48000. The 64-bit differences can't overflow even for a target at the limit
    // of int.
    for (int i = 1; table[i] > 0 && best != target; ++i)
        if (std::llabs(int64_t(table[i]) - target) < std::llabs(int64_t(best) - target))
            best = table[i];
    if (best != target)
        std::fprintf(stderr, "Closest rate available to that requested (%f) is %d\n", rate, best);
    return best;
}

// Interpolates linearly at input position i * ratio and returns the count written, for which out
// must have room. Input {0, 100} at ratio 0.5 gives four values: 0, 50, 100, 100.
int resample(const short *in, short *out, double ratio, int n, double gain)
{
    float r = float(ratio), g = float(gain);
    if (n <= 0 || !(r > 0))
        return 0;
    // the count is a single-precision quotient, as the ratio is
    float c = float(n) / r;
    // A float can't hold INT32_MAX exactly, so the test uses 2^31; converting a value that large
    // to int would be undefined.
    int count = c >= 2147483648.0f ? INT32_MAX : int(c);
    for (int i = 0; i < count; ++i) {
        float p = float(i) * r;
        int j = int(p);
        // Single-precision rounding can push the position past the last sample for long inputs.
        if (j > n - 1)
            j = n - 1;
        float f = p - float(j);
        // the last output value may fall past the input: hold its last value
        short next = j + 1 < n ? in[j + 1] : in[n - 1];
        float v = (1 - f) * float(in[j]) + f * float(next);
        if (g != 1.0f)
            v *= g;
        out[i] = short(uint16_t(uint32_t(zq::saturate_i32(v))));
    }
    return count;
}

double TimeDiff(const timeval *start, const timeval *end)
{
    // The microsecond part may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8 =
    // 0.2.
    return double(end->tv_sec - start->tv_sec) + double(end->tv_usec - start->tv_usec) * 1e-6;
}

void private_perror(const char *text)
{
    // Copied first because the calls below may change errno. strerrorname_np is a glibc function
    // that returns null for numbers it doesn't know.
    int e = errno;
    if (e >= 0 && strerrorname_np(e))
        set_error("%s: %s", text, std::strerror(e));
    else
        set_error("%s: Unknown ioctl error", text);
}

void audio_layer_reset()
{
    // Ports and control device are closed before replace() destroys the backend that issued their
    // handles; any later device() call would create a new one.
    CloseAudioPlay(0);
    reset_record_side();
    if (ctl_port > 0)
        device().close(ctl_port);
    ctl_port = 0;
    amdDeviceMu = 0;
    playSamps = 0;
    audio_error_msg[0] = 0;
    dev::replace(nullptr);
}
