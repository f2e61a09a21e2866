// The sound device under the audio layer. The layer speaks to it the way it
// would speak to a workstation audio driver: a control device, a data device
// opened for playing or recording, a 48-byte device description, the 132-byte
// settings record (big-endian words), drain, flush, the count of bytes
// waiting, write and read. Handles are the backend's own small numbers, never
// descriptors of this machine.
//
// The environment key VOCAST_AUDIO picks the backend once per process:
//   unset or "alsa[:DEVICE]"   the machine's sound output through ALSA
//   "wav:PATH[,mulaw]"         a WAV file of what would be played
//   "fake:DIR[,options]"       the recording test device (see audio_fake.cpp)
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace audio_device {

constexpr size_t kDeviceInfoBytes = 48;   // device description
constexpr size_t kDeviceNameBytes = 16;   // its leading NUL-terminated name
constexpr size_t kSettingsBytes = 132;    // settings record
constexpr const char *kMuLawDeviceName = "SUNW,am79c30";

// Byte offsets of the settings record's fields.
enum SettingsOffset : size_t {
    kPlayRate = 0, kPlayChannels = 4, kPlayPrecision = 8, kPlayEncoding = 12,
    kPlayGain = 16, kPlayPort = 20, kPlayError = 49,
    kRecordRate = 56, kRecordChannels = 60, kRecordPrecision = 64,
    kRecordEncoding = 68, kRecordGain = 72, kRecordPort = 76, kRecordError = 105,
    kReserved = 120, kRecordBufferSize = 124,
};
constexpr uint32_t kUnchanged = 0xFFFFFFFFu;  // a word the driver leaves alone
constexpr uint32_t kEncodingMuLaw = 1;
constexpr uint32_t kEncodingLinear = 3;
constexpr int kFlushRead = 1;   // drop recorded input
constexpr int kFlushWrite = 2;  // drop queued output

uint32_t get_word(const uint8_t *rec, size_t offset);
void put_word(uint8_t *rec, size_t offset, uint32_t value);

enum class Direction { play, record };

// Every operation returns -1 with errno set on failure.
class Backend {
public:
    virtual ~Backend() = default;
    virtual int open_control() = 0;
    // A busy device fails at once (EBUSY).
    virtual int open_data(Direction dir) = 0;
    virtual int get_device(int handle, uint8_t info[kDeviceInfoBytes]) = 0;
    virtual int set_info(int handle, uint8_t rec[kSettingsBytes]) = 0;
    virtual int get_info(int handle, uint8_t rec[kSettingsBytes]) = 0;
    virtual int drain(int handle) = 0;
    virtual int flush(int handle, int which) = 0;
    // Bytes recorded and waiting to be read.
    virtual int queued(int handle, int *bytes) = 0;
    // Writes everything or fails: a short write would drop sound.
    virtual long write(int handle, const void *data, size_t bytes) = 0;
    virtual long read(int handle, void *data, size_t bytes) = 0;
    virtual int close(int handle) = 0;
    // The clock the layer estimates the queue from.
    virtual void time_of_day(timeval *tv);
};

// Parses a VOCAST_AUDIO value; null with a message in *error when it names
// no backend.
std::unique_ptr<Backend> make_backend(const char *spec, std::string *error);

// The process's backend, made from VOCAST_AUDIO at the first call. When the
// key names no backend, a backend whose every request fails (ENODEV) stands
// in, and the reason is printed once on standard error.
Backend &current();

// Tests: replace the process's backend (null: choose again from the key).
void replace(std::unique_ptr<Backend> backend);

std::unique_ptr<Backend> make_alsa_backend(const std::string &device);
std::unique_ptr<Backend> make_wav_backend(const std::string &path, bool mulaw);
std::unique_ptr<Backend> make_fake_backend(const std::string &dir,
                                           const std::string &options,
                                           std::string *error);

// Bytes still queued in a device that plays at a fixed byte rate from the
// first write on; shared by the backends that pace themselves.
class PlayClock {
public:
    void start(double bytes_per_second) { rate_ = bytes_per_second, written_ = 0, begun_ = false; }
    // Bytes not yet played at time now_us.
    double pending(int64_t now_us) const;
    // Records bytes written at now_us; true when the queue had run dry
    // since the previous write (an underrun).
    bool wrote(size_t bytes, int64_t now_us);
    void drop(int64_t now_us) { written_ = 0, begun_ = true, start_us_ = now_us; }
    double rate() const { return rate_; }

private:
    double rate_ = 0;
    double written_ = 0;
    int64_t start_us_ = 0;
    bool begun_ = false;
};

int64_t to_us(const timeval &tv);

} // namespace audio_device
