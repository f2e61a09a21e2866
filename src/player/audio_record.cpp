// Record side of the audio layer and its sample utilities.
#include <sys/select.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "player/audio.h"
#include "player/audio_internal.h"
#include "zuna/codings.h"

namespace dev = audio_device;
using namespace audio_layer;

// Sets up, starts and empties the recording port of the audio device, and holds sample helpers for
// DC removal, peak search and scaling. InitAudioRecord fills recordPortInfo and fixes the queue
// size, StartAudioRecord opens the port with that record, RecordAudio takes what has queued up,
// and CloseAudioRecord ends the session. These calls share the port, its settings record and
// PortBufSize, so InitAudioRecord must come before the first start. The helpers work on plain
// buffers; only the DC estimate and the two channel gains carry over between their calls.
float gain_0 = 1.0f, gain_1 = 1.0f;

namespace {

int recordPort = -1;
uint8_t recordPortInfo[dev::kSettingsBytes];
// Queue size in bytes over all channels; divide by sizeof_sample to get single values.
int PortBufSize = 0;
// Raw mu-law bytes of one queue, waiting for mu_to_linear to widen them. Allocated only for the
// mu-law device.
uint8_t *muRecordData = nullptr;

// DC estimate, once per process.
int dc_reset = 1;
// Frames averaged so far. Once this reaches dc_limit the means are frozen, but they are still
// subtracted.
int dc_count = 0;
constexpr int dc_limit = 100000;
double dc_sum0 = 0, dc_sum1 = 0, dc_mean0 = 0, dc_mean1 = 0;

dev::Backend &device() { return dev::current(); }

// Truncated toward zero, low 16 bits kept.
short to_short(double v)
{
    // An out-of-range value wraps instead of clipping: 40000.7 becomes 40000 and then -25536.
    return short(uint16_t(uint32_t(zq::saturate_i32(v))));
}

int send_record_settings(const char *what)
{
    // With no port open nothing is sent and the call succeeds; the setting waits in
    // recordPortInfo, which StartAudioRecord passes to open_port.
    if (recordPort >= 0 && device().set_info(recordPort, recordPortInfo) < 0) {
        private_perror(what);
        return 1;
    }
    return 0;
}

} // namespace

namespace audio_layer {

void reset_record_side()
{
    if (recordPort >= 0)
        device().close(recordPort);
    recordPort = -1;
    std::free(muRecordData);
    muRecordData = nullptr;
    PortBufSize = 0;
}

} // namespace audio_layer

// Prepares settings and buffer without opening a port. Returns 1 with the error text set when it
// refuses. The mu-law device takes exactly 8000 Hz and one channel; otherwise the rate goes
// through closest_srate and two or more channels become stereo.
int InitAudioRecord(double rate, int channels, int frames)
{
    if (PortIsAvailable() != 0) {
        set_error("Audio device not available on this hardware");
        return 1;
    }
    sizeof_sample = amdDeviceMu ? 1 : 2;
    clear_settings(recordPortInfo);
    if (amdDeviceMu && rate != 8000) {
        set_error("This audio device only supports 8000 Hz sample rate");
        return 1;
    }
    dev::put_word(recordPortInfo, dev::kRecordRate,
                  amdDeviceMu ? 8000 : uint32_t(closest_srate(rate, sampleRates)));
    if (amdDeviceMu && channels != 1) {
        set_error("This audio device device only supports 1 channel, %d requested", channels);
        return 1;
    }
    int chan = channels >= 2 ? 2 : 1;
    dev::put_word(recordPortInfo, dev::kRecordChannels, uint32_t(chan));
    dev::put_word(recordPortInfo, dev::kRecordPrecision, amdDeviceMu ? 8 : 16);
    dev::put_word(recordPortInfo, dev::kRecordEncoding,
                  amdDeviceMu ? dev::kEncodingMuLaw : dev::kEncodingLinear);
    recordPortInfo[dev::kRecordError] = 0;
    // Worked out in 64 bits so that an oversized request is noticed before it is cut to int. 1000
    // stereo frames of 16-bit data give 1000 * 2 * 2 = 4000 bytes; a negative frame count gives 0.
    int64_t bytes = int64_t(frames > 0 ? frames : 0) * sizeof_sample * chan;
    if (bytes > INT32_MAX) {
        set_error("InitAudioRecord: malloc failed.");
        return 1;
    }
    PortBufSize = int(bytes);
    dev::put_word(recordPortInfo, dev::kRecordBufferSize, uint32_t(PortBufSize));
    if (amdDeviceMu) {
        // The extra byte keeps the request above zero, where realloc might return null without
        // having failed. On failure the old block stays in muRecordData.
        auto *buf = static_cast<uint8_t *>(std::realloc(muRecordData, size_t(bytes) + 1));
        if (!buf) {
            set_error("InitAudioRecord: malloc failed.");
            return 1;
        }
        muRecordData = buf;
    }
    return 0;
}

int StartAudioRecord()
{
    if (open_port(dev::Direction::record, &recordPort, recordPortInfo,
                  "Cannot open audio device for input",
                  "error setting audio port mode in StartAudioRecord"))
        return 1;
    // Drops input that queued up while the port was being set, so that the first read starts with
    // fresh sound.
    device().flush(recordPort, dev::kFlushRead);
    return 0;
}

// Pausing closes the port, so going on means opening it again; sound from the gap is not kept.
int ContAudioRecord()
{
    return StartAudioRecord();
}

int CloseAudioRecord()
{
    if (recordPort < 0)
        return 0;
    int result = 0;
    // Reads the settings back into recordPortInfo, from which the next StartAudioRecord opens the
    // port. The port is closed even when this fails.
    if (device().get_info(recordPort, recordPortInfo) < 0) {
        private_perror("error getting audio port mode in PauseAudioRecord");
        result = 1;
    } else {
        device().flush(recordPort, dev::kFlushRead);
    }
    device().close(recordPort);
    recordPort = -1;
    return result;
}

int PauseAudioRecord()
{
    return CloseAudioRecord();
}

// Free room in single values, so a stereo frame takes two. A failed query gives 0, which
// RecordAudio treats as lost real time.
int GetFillable(int fd)
{
    int bytes = 0;
    if (device().queued(fd, &bytes) < 0) {
        private_perror("error in GetFillable");
        return 0;
    }
    return (PortBufSize - bytes) / sizeof_sample;
}

int GetFilled(int fd)
{
    int bytes = 0;
    if (device().queued(fd, &bytes) < 0) {
        private_perror("error in GetFilled");
        return 0;
    }
    return bytes / sizeof_sample;
}

// Returns the device's record error flag, or -1 when it cannot be read; RecordAudio stops on
// either. The local record keeps the query from overwriting recordPortInfo.
int PortOverflow(int fd)
{
    uint8_t rec[dev::kSettingsBytes];
    clear_settings(rec);
    if (device().get_info(fd, rec) < 0) {
        private_perror("error in PortOverflow");
        return -1;
    }
    return rec[dev::kRecordError];
}

// Returns the number of values stored, not frames; 0 when nothing waits or the read fails, -1 when
// real time was lost.
int RecordAudio(short *values)
{
    if (GetFillable(recordPort) < 10 || PortOverflow(recordPort) != 0) {
        set_error("Lost realtime operation in RecordAudio");
        return -1;
    }
    int n = GetFilled(recordPort);
    // the caller's buffer holds one record queue, never more
    int cap = PortBufSize / sizeof_sample;
    if (n > cap)
        n = cap;
    if (n <= 0)
        return 0;
    long got;
    if (amdDeviceMu) {
        // A mu-law value is one byte, so n is also the byte count; the linear branch doubles it
        // and halves the result.
        got = device().read(recordPort, muRecordData, size_t(n));
        if (got > 0)
            mu_to_linear(muRecordData, reinterpret_cast<int16_t *>(values), int(got));
    } else {
        got = device().read(recordPort, values, size_t(n) * 2) / 2;
    }
    return got < 0 ? 0 : int(got);
}

int SetAudioInputType(const char *name)
{
    uint32_t port = name && std::strcmp(name, "mic") == 0 ? 1 : 2;
    dev::put_word(recordPortInfo, dev::kRecordPort, port);
    return send_record_settings("error setting audio port mode in SetAudioInputType");
}

int SetAudioInputGain(int a, int b)
{
    dev::put_word(recordPortInfo, dev::kRecordGain, gain_level(a, b));
    return send_record_settings("error setting audio port mode in SetAudioInputGain");
}

// Subtracts the mean in place and stores the means used, one per channel. n counts values, so
// stereo has n / 2 frames. Until the limit is reached a block joins the sums before it is
// corrected: a first mono block of 10, 20, 30 has mean 20 and becomes -10, 0, 10.
void DoDC(short *values, short n, short channels, short *means)
{
    if (dc_reset) {
        dc_sum0 = dc_sum1 = 0;
        dc_reset = 0;
    }
    if (channels >= 2) {
        int frames = n > 0 ? n / 2 : 0;
        // Tested before the block is added, so the last block counted may carry dc_count past the
        // limit.
        if (dc_count < dc_limit) {
            dc_count += frames;
            for (int i = 0; i < frames; ++i) {
                dc_sum0 += values[2 * i];
                dc_sum1 += values[2 * i + 1];
            }
            if (dc_count > 0) {
                dc_mean0 = dc_sum0 / dc_count;
                dc_mean1 = dc_sum1 / dc_count;
            }
        }
        for (int i = 0; i < frames; ++i) {
            values[2 * i] = to_short(values[2 * i] - dc_mean0);
            values[2 * i + 1] = to_short(values[2 * i + 1] - dc_mean1);
        }
        means[0] = to_short(dc_mean0);
        means[1] = to_short(dc_mean1);
    } else {
        int count = n > 0 ? n : 0;
        if (dc_count < dc_limit) {
            dc_count += count;
            for (int i = 0; i < count; ++i)
                dc_sum0 += values[i];
            if (dc_count > 0)
                dc_mean0 = dc_sum0 / dc_count;
        }
        for (int i = 0; i < count; ++i)
            values[i] = to_short(values[i] - dc_mean0);
        means[0] = to_short(dc_mean0);
    }
}

void GetBuffMaxMin(const short *values, short n, short channels, double *max, double *min)
{
    // With no values, max and min are left untouched.
    if (n <= 0)
        return;
    int mx[2] = {-32767, -32767}, mn[2] = {32767, 32767};
    int step = channels >= 2 ? 2 : 1;
    // with two channels an unpaired last value is left out
    for (int i = 0; i + step <= n; i += step)
        for (int c = 0; c < step; ++c) {
            int v = values[i + c];
            if (v > mx[c])
                mx[c] = v;
            else if (v < mn[c])
                mn[c] = v;
        }
    for (int c = 0; c < step; ++c) {
        max[c] = mx[c];
        min[c] = mn[c];
    }
}

void set_channel_gains(double left, double right)
{
    gain_0 = float(left);
    gain_1 = float(right);
}

// n counts frames in stereo but single values otherwise, and a null out scales in place. The
// channel gains apply only to two channels, so there a shift of 0 is no reason to return early.
void ScaleData(short *in, short *out, int n, int channels, int use_factor, int shift, double factor)
{
    if (!out)
        out = in;
    if (n <= 0 || (shift == 0 && !use_factor && channels != 2))
        return;
    bool stereo = channels == 2;
    if (stereo) {
        float base = use_factor ? float(factor) : float(std::ldexp(1.0, shift));
        float g0 = base * gain_0, g1 = base * gain_1;
        for (int i = 0; i < n; ++i) {
            out[2 * i] = to_short(double(float(in[2 * i]) * g0));
            out[2 * i + 1] = to_short(double(float(in[2 * i + 1]) * g1));
        }
    } else if (use_factor) {
        for (int i = 0; i < n; ++i)
            out[i] = to_short(in[i] * factor);
    } else {
        // ldexp also takes a negative shift: 1000 with shift -2 gives 250.
        for (int i = 0; i < n; ++i)
            out[i] = to_short(std::ldexp(double(in[i]), shift));
    }
}

int E_usleep(int microseconds)
{
    timeval tv;
    // tv_usec has to stay below one million, hence the split: 2500000 gives 2 s and 500000 us.
    tv.tv_sec = microseconds > 0 ? microseconds / 1000000 : 0;
    tv.tv_usec = microseconds > 0 ? microseconds % 1000000 : 0;
    select(0, nullptr, nullptr, nullptr, &tv);
    return microseconds;
}
