// Choice of the sound device backend and the helpers the backends share.
#include "player/audio_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace audio_device {

// Picks the process's sound backend and holds it, and supplies the word and time arithmetic that
// backends share. The first call to current() hands VOCAST_AUDIO to make_backend and keeps the
// result in slot(); later calls return that same object until replace() changes it. PlayClock has
// no link to a device: it works out the queue purely from the bytes it is told about and the times
// passed in.
uint32_t get_word(const uint8_t *rec, size_t offset)
{
    // Each byte is widened before the shift, because a plain uint8_t promotes to int and a top
    // byte of 0x80 or more would not fit once moved up 24 bits.
    return (uint32_t(rec[offset]) << 24) | (uint32_t(rec[offset + 1]) << 16) |
           (uint32_t(rec[offset + 2]) << 8) | uint32_t(rec[offset + 3]);
}

void put_word(uint8_t *rec, size_t offset, uint32_t value)
{
    rec[offset] = uint8_t(value >> 24);
    rec[offset + 1] = uint8_t(value >> 16);
    rec[offset + 2] = uint8_t(value >> 8);
    rec[offset + 3] = uint8_t(value);
}

void Backend::time_of_day(timeval *tv)
{
    gettimeofday(tv, nullptr);
}

int64_t to_us(const timeval &tv)
{
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// At 16000 bytes per second, 8000 bytes written at time 0 leave 4000 pending after 250000 us and 0
// from 500000 us on.
double PlayClock::pending(int64_t now_us) const
{
    if (!begun_)
        return 0;
    double played = double(now_us - start_us_) * rate_ / 1e6;
    double left = written_ - played;
    return left > 0 ? left : 0;
}

bool PlayClock::wrote(size_t bytes, int64_t now_us)
{
    bool dry = false;
    // An empty queue starts a new run at now_us; otherwise the idle time would count as playing
    // time for the new bytes.
    if (!begun_ || pending(now_us) <= 0) {
        // Must be read before written_ is cleared. After drop() written_ is 0, so a deliberate
        // flush is not taken for an underrun.
        dry = begun_ && written_ > 0;
        begun_ = true;
        start_us_ = now_us;
        written_ = 0;
    }
    written_ += double(bytes);
    return dry;
}

namespace {

// Stands in when VOCAST_AUDIO names no backend: there is no device.
class NoDevice : public Backend {
    int fail() { errno = ENODEV; return -1; }
public:
    int open_control() override { return fail(); }
    int open_data(Direction) override { return fail(); }
    int get_device(int, uint8_t *) override { return fail(); }
    int set_info(int, uint8_t *) override { return fail(); }
    int get_info(int, uint8_t *) override { return fail(); }
    int drain(int) override { return fail(); }
    int flush(int, int) override { return fail(); }
    int queued(int, int *) override { return fail(); }
    long write(int, const void *, size_t) override { return fail(); }
    long read(int, void *, size_t) override { return fail(); }
    int close(int) override { return fail(); }
};

std::unique_ptr<Backend> &slot()
{
    static std::unique_ptr<Backend> backend;
    return backend;
}

} // namespace

std::unique_ptr<Backend> make_backend(const char *spec, std::string *error)
{
    std::string s = spec ? spec : "";
    if (s.empty() || s == "alsa")
        return make_alsa_backend("default");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (s.rfind("alsa:", 0) == 0)
        return make_alsa_backend(s.size() > 5 ? s.substr(5) : "default");
    if (s.rfind("wav:", 0) == 0) {
        std::string path = s.substr(4);
        bool mulaw = false;
        const std::string suffix = ",mulaw";
        // The strict comparison leaves at least one character of path: "out.wav,mulaw" becomes
        // "out.wav", while ",mulaw" alone stays a file name.
        if (path.size() > suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            path.resize(path.size() - suffix.size());
            mulaw = true;
        }
        if (path.empty()) {
            *error = "VOCAST_AUDIO: wav: needs a file path";
            return nullptr;
        }
        return make_wav_backend(path, mulaw);
    }
    if (s.rfind("fake:", 0) == 0) {
        std::string rest = s.substr(5);
        size_t comma = rest.find(',');
        std::string dir = rest.substr(0, comma);
        std::string options = comma == std::string::npos ? "" : rest.substr(comma + 1);
        if (dir.empty()) {
            *error = "VOCAST_AUDIO: fake: needs a directory";
            return nullptr;
        }
        return make_fake_backend(dir, options, error);
    }
    *error = "VOCAST_AUDIO: unknown audio output \"" + s +
             "\" (use alsa[:DEVICE], wav:PATH[,mulaw] or fake:DIR[,options])";
    return nullptr;
}

Backend &current()
{
    auto &backend = slot();
    if (!backend) {
        std::string error;
        backend = make_backend(std::getenv("VOCAST_AUDIO"), &error);
        if (!backend) {
            std::fprintf(stderr, "%s\n", error.c_str());
            backend = std::make_unique<NoDevice>();
        }
    }
    return *backend;
}

void replace(std::unique_ptr<Backend> backend)
{
    // Destroys the previous backend, so references obtained earlier from current() must not be
    // used afterwards.
    slot() = std::move(backend);
}

} // namespace audio_device
