// The machine's sound output through ALSA ("alsa[:DEVICE]", device "default"
// when none is named). Presents itself as a 16-bit linear device; settings
// records configure the PCM, writes block until ALSA has taken every frame.
#include "player/audio_device.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace audio_device {
namespace {

// Implements the Backend interface on ALSA, using three fixed integer handles in place of file
// descriptors. Opening a data handle creates the PCM for that direction, set_info must then
// configure it, and only after that do read and write accept the handle. The control handle has no
// PCM behind it. Both directions share one settings record, which set_info updates and get_info
// returns. Failures come back as -1 with errno set.
constexpr int kControl = 3, kPlay = 4, kRecord = 5;
constexpr unsigned kLatencyUs = 1000000;  // holds the layer's queue of about a second

// The layer never prints; neither does ALSA on its behalf.
void quiet(const char *, int, const char *, int, const char *, ...) {}

// State of one direction. A null pcm means closed, and the format fields describe the stream only
// once configured is true.
struct Pcm {
    snd_pcm_t *pcm = nullptr;
    uint32_t rate = 0, channels = 0, bits = 0, encoding = 0;
    bool configured = false;
    bool overflow = false;
    // 16-bit stereo gives 4 and mono mu-law gives 1. Before configuration it is 0, so read and
    // write go through ready() before dividing by it.
    size_t frame_bytes() const { return size_t(channels) * bits / 8; }
};

class Alsa : public Backend {
public:
    // The ALSA error handler is set for the whole process, not just for this object.
    explicit Alsa(std::string device) : device_(std::move(device))
    {
        snd_lib_error_set_handler(quiet);
        std::memset(settings_, 0, sizeof settings_);
    }
    // The streams are closed before ALSA's cached global configuration is freed.
    ~Alsa() override
    {
        for (Pcm *p : {&play_, &record_})
            if (p->pcm)
                snd_pcm_close(p->pcm);
        snd_config_update_free_global();
    }

    int open_control() override
    {
        // The device must exist; being busy does not make it absent.
        snd_pcm_t *probe = nullptr;
        // Non-blocking, so a busy device answers at once. A successful probe is closed again,
        // leaving the device free for open_data.
        int err = snd_pcm_open(&probe, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (err == 0)
            snd_pcm_close(probe);
        else if (err != -EBUSY && err != -EAGAIN)
            return fail(err);
        return kControl;
    }

    int open_data(Direction dir) override
    {
        Pcm &p = dir == Direction::play ? play_ : record_;
        // One stream per direction: a second open fails with EBUSY and leaves the first untouched.
        if (p.pcm)
            return errno = EBUSY, -1;
        int err = snd_pcm_open(&p.pcm, device_.c_str(),
                               dir == Direction::play ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                               SND_PCM_NONBLOCK);
        if (err < 0) {
            p.pcm = nullptr;
            // ALSA may report a busy device as EAGAIN; callers see EBUSY in both cases.
            return fail(err == -EAGAIN ? -EBUSY : err);
        }
        // Opening fails at once on a busy device; writing then waits.
        if (dir == Direction::play)
            snd_pcm_nonblock(p.pcm, 0);
        p.configured = false;
        p.overflow = false;
        return dir == Direction::play ? kPlay : kRecord;
    }

    int get_device(int handle, uint8_t *info) override
    {
        if (handle != kControl)
            return errno = EBADF, -1;
        std::memset(info, 0, kDeviceInfoBytes);
        // Copies at most one byte less than the field, so the zeros from memset keep the name
        // terminated.
        std::strncpy(reinterpret_cast<char *>(info), "vocast,alsa", kDeviceNameBytes - 1);
        return 0;
    }

    int set_info(int handle, uint8_t *rec) override
    {
        Pcm *p = pcm(handle);
        if (!p)
            return -1;
        // Rate, channels, bits and encoding are read as four consecutive 32-bit words starting at
        // this offset.
        size_t base = handle == kPlay ? kPlayRate : kRecordRate;
        // Changes are made on a copy, so a rejected request leaves the recorded format as it was.
        Pcm want = *p;
        uint32_t v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = get_word(rec, base + 4 * size_t(i));
        if (v[0] != kUnchanged) want.rate = v[0];
        if (v[1] != kUnchanged) want.channels = v[1];
        if (v[2] != kUnchanged) want.bits = v[2];
        if (v[3] != kUnchanged) want.encoding = v[3];
        bool mu = want.encoding == kEncodingMuLaw && want.bits == 8;
        bool lin = want.encoding == kEncodingLinear && want.bits == 16;
        // On a freshly opened stream the fields are 0, so a first request that leaves any of the
        // four unchanged is refused with EINVAL.
        if ((!mu && !lin) || want.rate == 0 || want.channels < 1 || want.channels > 2)
            return errno = EINVAL, -1;
        // The PCM is set up again only when the format differs, so a call that changes only other
        // settings does not disturb a running stream.
        if (!p->configured || want.rate != p->rate || want.channels != p->channels ||
            want.bits != p->bits || want.encoding != p->encoding) {
            int err = snd_pcm_set_params(p->pcm, mu ? SND_PCM_FORMAT_MU_LAW : SND_PCM_FORMAT_S16,
                                         SND_PCM_ACCESS_RW_INTERLEAVED, want.channels, want.rate,
                                         1, kLatencyUs);
            if (err < 0)
                return fail(err);
            want.configured = true;
            want.pcm = p->pcm;
            *p = want;
            // Capture is started explicitly so that samples gather before the first read.
            if (handle == kRecord)
                snd_pcm_start(p->pcm);
        }
        // Runs only after the format was accepted, and skips words marked unchanged so that
        // earlier values survive.
        for (size_t i = 0; i < kSettingsBytes; i += 4)
            if (get_word(rec, i) != kUnchanged)
                std::memcpy(settings_ + i, rec + i, 4);
        return 0;
    }

    int get_info(int handle, uint8_t *rec) override
    {
        Pcm *p = pcm(handle);
        if (!p)
            return -1;
        std::memcpy(rec, settings_, kSettingsBytes);
        // Notes an overrun that has stopped the stream. The flag then stays set until the stream
        // is closed or reopened.
        if (handle == kRecord && snd_pcm_state(p->pcm) == SND_PCM_STATE_XRUN)
            p->overflow = true;
        rec[kRecordError] = record_.overflow ? 1 : 0;
        rec[kPlayError] = 0;
        return 0;
    }

    int drain(int handle) override
    {
        Pcm *p = pcm(handle);
        if (!p)
            return -1;
        if (p->configured) {
            // Blocks until the queued sound has played. A drained PCM accepts no writes until it
            // is prepared again.
            snd_pcm_drain(p->pcm);
            snd_pcm_prepare(p->pcm);
        }
        return 0;
    }

    int flush(int handle, int which) override
    {
        Pcm *p = pcm(handle);
        if (!p)
            return -1;
        // Each handle obeys only the flag for its own direction; a play handle given just
        // kFlushRead does nothing and succeeds.
        bool mine = handle == kPlay ? (which & kFlushWrite) : (which & kFlushRead);
        if (mine && p->configured) {
            snd_pcm_drop(p->pcm);
            snd_pcm_prepare(p->pcm);
            if (handle == kRecord)
                snd_pcm_start(p->pcm);
        }
        return 0;
    }

    int queued(int handle, int *bytes) override
    {
        Pcm *p = pcm(handle);
        if (!p)
            return -1;
        *bytes = 0;
        // Only capture reports a real figure. Playback returns 0 bytes whatever ALSA still holds.
        if (handle != kRecord || !p->configured)
            return 0;
        snd_pcm_sframes_t n = snd_pcm_avail(p->pcm);
        // After an overrun the stream has stopped, so it is restarted and reported as empty.
        if (n == -EPIPE) {
            p->overflow = true;
            snd_pcm_prepare(p->pcm);
            snd_pcm_start(p->pcm);
            n = 0;
        }
        if (n < 0)
            return fail(int(n));
        *bytes = int(size_t(n) * p->frame_bytes());
        return 0;
    }

    long write(int handle, const void *data, size_t bytes) override
    {
        Pcm *p = ready(handle, kPlay);
        if (!p)
            return -1;
        size_t fb = p->frame_bytes();
        auto *at = static_cast<const uint8_t *>(data);
        snd_pcm_uframes_t left = bytes / fb;
        while (left > 0) {
            snd_pcm_sframes_t w = snd_pcm_writei(p->pcm, at, left);
            // Interruption, underrun and suspend are recovered and the same frames are tried
            // again, since at and left have not moved. EAGAIN waits up to 100 ms first.
            if (w == -EINTR || w == -EPIPE || w == -ESTRPIPE || w == -EAGAIN) {
                if (w != -EAGAIN && snd_pcm_recover(p->pcm, int(w), 1) < 0)
                    return fail(int(w));
                if (w == -EAGAIN)
                    snd_pcm_wait(p->pcm, 100);
                continue;
            }
            if (w < 0)
                return fail(int(w));
            // ALSA counts frames, not bytes: 100 frames of 16-bit stereo move the pointer by 400.
            at += size_t(w) * fb;
            left -= snd_pcm_uframes_t(w);
        }
        return long(bytes);
    }

    long read(int handle, void *data, size_t bytes) override
    {
        Pcm *p = ready(handle, kRecord);
        if (!p)
            return -1;
        size_t fb = p->frame_bytes();
        auto *at = static_cast<uint8_t *>(data);
        snd_pcm_uframes_t left = bytes / fb;
        size_t got = 0;
        while (left > 0) {
            snd_pcm_sframes_t r = snd_pcm_readi(p->pcm, at, left);
            // The capture stream stays non-blocking, so this ends the loop with whatever has
            // arrived, possibly 0 bytes.
            if (r == -EAGAIN)
                break;
            if (r == -EINTR || r == -EPIPE || r == -ESTRPIPE) {
                p->overflow = p->overflow || r == -EPIPE;
                if (snd_pcm_recover(p->pcm, int(r), 1) < 0)
                    return fail(int(r));
                // Recovery from an overrun only leaves the stream prepared; capture has to be
                // started again.
                snd_pcm_start(p->pcm);
                continue;
            }
            if (r < 0)
                return fail(int(r));
            at += size_t(r) * fb;
            got += size_t(r) * fb;
            left -= snd_pcm_uframes_t(r);
        }
        return long(got);
    }

    int close(int handle) override
    {
        if (handle == kControl)
            return 0;
        Pcm *p = pcm(handle);
        if (!p)
            return -1;
        // Clearing the state after the close makes later calls on this handle fail with EBADF
        // until open_data runs again.
        snd_pcm_close(p->pcm);
        *p = Pcm{};
        return 0;
    }

private:
    // ALSA returns negated errno values, so -EBUSY becomes EBUSY; a code that is not negative
    // becomes EIO.
    static int fail(int err)
    {
        errno = err < 0 ? -err : EIO;
        return -1;
    }

    // The configured stream of a data handle of the given kind.
    Pcm *ready(int handle, int kind)
    {
        // A wrong or closed handle gives EBADF, while an open but unconfigured stream gives
        // EINVAL.
        if (handle != kind) {
            errno = EBADF;
            return nullptr;
        }
        Pcm *p = pcm(handle);
        if (p && !p->configured) {
            errno = EINVAL;
            return nullptr;
        }
        return p;
    }

    Pcm *pcm(int handle)
    {
        Pcm *p = handle == kPlay ? &play_ : handle == kRecord ? &record_ : nullptr;
        if (!p || !p->pcm) {
            errno = EBADF;
            return nullptr;
        }
        return p;
    }

    std::string device_;
    Pcm play_, record_;
    // Shadow copy of the settings words, not values read back from the hardware.
    uint8_t settings_[kSettingsBytes];
};

} // namespace

// Opens nothing yet; the device is first tried in open_control or open_data.
std::unique_ptr<Backend> make_alsa_backend(const std::string &device)
{
    return std::make_unique<Alsa>(device);
}

} // namespace audio_device
