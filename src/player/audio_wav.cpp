// The WAV file sink: "wav:PATH" writes what would be played to PATH as
// 16-bit PCM at the device's rate and channel count; "wav:PATH,mulaw" acts as
// the 8 kHz mu-law device and writes mu-law (format 7). The size fields are
// rewritten after every write, so a run cut short leaves a valid file. Later
// playbacks with the same format are appended; one with another format goes
// to PATH with ".2", ".3" ... before the extension. Samples are consumed at
// the device rate, so a playback takes its real duration.
#include "player/audio_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace audio_device {
namespace {

// Stores playback in a WAV file while taking as long over it as a sound card would. The caller
// opens the play handle, sends a format through set_info, which creates or reuses the file, and
// then calls write; that stores the bytes, refreshes the size fields and waits until the clock
// shows at most kQueueSeconds of sound pending. drain waits for the rest. Closing only releases
// the handle, so the file stays open until the format changes or the object is destroyed. The two
// handle numbers are labels, not file descriptors.
constexpr int kControl = 3, kPlay = 4;
constexpr double kQueueSeconds = 2.0;  // the sink's own buffer

void le16(std::vector<uint8_t> &b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void le32(std::vector<uint8_t> &b, uint32_t v) { le16(b, v & 0xFFFF), le16(b, v >> 16); }
void tag(std::vector<uint8_t> &b, const char *t) { b.insert(b.end(), t, t + 4); }

// Writes everything or returns -1. A short write or EINTR is carried on from where it stopped; a
// result of 0 counts as failure, which keeps the loop from spinning.
int pwrite_all(int fd, const void *data, size_t bytes, off_t at)
{
    auto *p = static_cast<const uint8_t *>(data);
    while (bytes > 0) {
        ssize_t w = ::pwrite(fd, p, bytes, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w, bytes -= size_t(w), at += w;
    }
    return 0;
}

// Equality decides in set_info whether the open file can go on or a new one is begun.
struct Format {
    uint32_t rate = 0, channels = 0;
    bool mulaw = false;
    bool operator==(const Format &) const = default;
};

class Wav : public Backend {
public:
    Wav(std::string path, bool mulaw) : path_(std::move(path)), mulaw_(mulaw) {}
    ~Wav() override { if (fd_ >= 0) ::close(fd_); }

    int open_control() override { return kControl; }

    int open_data(Direction dir) override
    {
        if (dir != Direction::play)
            return errno = ENODEV, -1;
        if (play_open_)
            return errno = EBUSY, -1;
        play_open_ = true;
        // Rate 0 stands for no format yet: wait_until returns at once, and the next set_info finds
        // a different rate and starts the clock.
        clock_.start(0);
        return kPlay;
    }

    int get_device(int handle, uint8_t *info) override
    {
        if (handle != kControl)
            return errno = EBADF, -1;
        std::memset(info, 0, kDeviceInfoBytes);
        std::strncpy(reinterpret_cast<char *>(info), mulaw_ ? kMuLawDeviceName : "vocast,wav",
                     kDeviceNameBytes - 1);
        return 0;
    }

    int set_info(int handle, uint8_t *rec) override
    {
        if (handle != kPlay || !play_open_)
            return errno = EBADF, -1;
        // Fields sent as kUnchanged keep the current file's value. Before the first file these are
        // 0 Hz and 0 channels, so a first call that leaves either out is refused with EINVAL.
        Format f = format_;
        uint32_t rate = get_word(rec, kPlayRate), ch = get_word(rec, kPlayChannels);
        uint32_t prec = get_word(rec, kPlayPrecision), enc = get_word(rec, kPlayEncoding);
        if (rate != kUnchanged) f.rate = rate;
        if (ch != kUnchanged) f.channels = ch;
        if (mulaw_) {
            if ((prec != kUnchanged && prec != 8) || (enc != kUnchanged && enc != kEncodingMuLaw) ||
                f.rate != 8000 || f.channels != 1)
                return errno = EINVAL, -1;
            f.mulaw = true;
        } else if ((prec != kUnchanged && prec != 16) ||
                   (enc != kUnchanged && enc != kEncodingLinear) || f.rate == 0 ||
                   f.rate > 384000 || f.channels < 1 || f.channels > 2) {
            return errno = EINVAL, -1;
        }
        if (!(f == format_ && fd_ >= 0) && begin_file(f) < 0)
            return -1;
        double bytes_per_s = double(f.rate) * f.channels * (f.mulaw ? 1 : 2);
        // Restarted only for a new byte rate, so repeating the settings in mid-playback leaves the
        // clock alone. 16000 Hz stereo in 16 bits is 64000 bytes per second.
        if (clock_.rate() != bytes_per_s)
            clock_.start(bytes_per_s);
        return 0;
    }

    int get_info(int, uint8_t *) override { return errno = EINVAL, -1; }

    int drain(int handle) override
    {
        if (handle != kPlay || !play_open_)
            return errno = EBADF, -1;
        wait_until(0);
        return 0;
    }

    int flush(int handle, int which) override
    {
        if (handle != kPlay || !play_open_)
            return errno = EBADF, -1;
        // Only the clock's queue is dropped; bytes already written stay in the file.
        if (which & kFlushWrite)
            clock_.drop(now());
        return 0;
    }

    int queued(int, int *) override { return errno = EINVAL, -1; }

    long write(int handle, const void *data, size_t bytes) override
    {
        if (handle != kPlay || !play_open_ || fd_ < 0)
            return errno = EBADF, -1;
        // The position comes from the counters and not from the descriptor, so data after a failed
        // write go to the same place again.
        off_t at = off_t(header_bytes_ + data_bytes_);
        if (pwrite_all(fd_, data, bytes, at) < 0)
            return -1;
        data_bytes_ += bytes;
        // RIFF chunks are padded to an even length. The pad is not counted in data_bytes_, so the
        // next write covers it: after 101 bytes behind a 44-byte header it lies at offset 145,
        // just where the next data begin.
        if (data_bytes_ & 1) {
            static const uint8_t pad = 0;
            if (pwrite_all(fd_, &pad, 1, off_t(header_bytes_ + data_bytes_)) < 0)
                return -1;
        }
        if (write_sizes() < 0)
            return -1;
        clock_.wrote(bytes, now());
        // At 64000 bytes per second this blocks until no more than 128000 bytes are pending.
        wait_until(kQueueSeconds * clock_.rate());
        return long(bytes);
    }

    long read(int, void *, size_t) override { return errno = EBADF, -1; }

    int close(int handle) override
    {
        if (handle == kControl)
            return 0;
        if (handle != kPlay || !play_open_)
            return errno = EBADF, -1;
        play_open_ = false;
        return 0;
    }

private:
    int64_t now()
    {
        timeval tv;
        time_of_day(&tv);
        return to_us(tv);
    }

    // Sleeps until no more than `bytes` remain queued.
    void wait_until(double bytes)
    {
        if (clock_.rate() <= 0)
            return;
        for (;;) {
            double over = clock_.pending(now()) - bytes;
            if (over <= 0)
                return;
            // The added microsecond makes up for the truncation, so a tiny remainder still sleeps.
            // The loop then asks the clock again, since usleep may end early.
            usleep(useconds_t(over / clock_.rate() * 1e6) + 1);
        }
    }

    // The first file keeps the given name and later ones get their number before the extension:
    // "out/a.wav" gives "out/a.2.wav". A dot in a directory name or at the start of the file name
    // begins no extension, so "d.x/a" gives "d.x/a.2" and ".wav" gives ".wav.2".
    std::string file_name(int index) const
    {
        if (index == 1)
            return path_;
        size_t slash = path_.rfind('/');
        size_t dot = path_.rfind('.');
        std::string n = "." + std::to_string(index);
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
            dot == (slash == std::string::npos ? 0 : slash + 1))
            return path_ + n;
        return path_.substr(0, dot) + n + path_.substr(dot);
    }

    int begin_file(const Format &f)
    {
        // The new file is opened before the old one is closed, so when the open fails the old
        // file, its format and its number stay in use. An existing file of the new name is
        // emptied.
        std::string name = file_name(++files_);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            --files_;
            return -1;
        }
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
        format_ = f;
        data_bytes_ = 0;
        // Sizes go in as 0 and are filled in by write_sizes. The PCM header comes to 44 bytes; the
        // mu-law one has 58, through a 2-byte extension size and a 12-byte fact chunk.
        std::vector<uint8_t> h;
        uint32_t bits = f.mulaw ? 8 : 16, align = f.channels * bits / 8;
        tag(h, "RIFF"), le32(h, 0), tag(h, "WAVE");
        tag(h, "fmt "), le32(h, f.mulaw ? 18 : 16);
        le16(h, f.mulaw ? 7 : 1), le16(h, f.channels), le32(h, f.rate);
        le32(h, f.rate * align), le16(h, align), le16(h, bits);
        if (f.mulaw) {
            le16(h, 0);
            tag(h, "fact"), le32(h, 4), le32(h, 0);
        }
        tag(h, "data"), le32(h, 0);
        header_bytes_ = h.size();
        if (pwrite_all(fd_, h.data(), h.size(), 0) < 0)
            return -1;
        return write_sizes();
    }

    int write_sizes()
    {
        // The RIFF size leaves out the first 8 bytes and includes the pad, while the data size
        // does not: 101 bytes behind a 44-byte header give 138 and 101. Both are capped because
        // the fields hold 32 bits.
        uint64_t padded = data_bytes_ + (data_bytes_ & 1);
        uint64_t riff = header_bytes_ - 8 + padded;
        uint32_t data = data_bytes_ > 0xFFFFFFF0u ? 0xFFFFFFF0u : uint32_t(data_bytes_);
        std::vector<uint8_t> b;
        le32(b, riff > 0xFFFFFFF0u ? 0xFFFFFFF0u : uint32_t(riff));
        if (pwrite_all(fd_, b.data(), 4, 4) < 0)
            return -1;
        b.clear();
        le32(b, data);
        // The data size is the header's last field in both formats, so it is found from the
        // header's end.
        if (pwrite_all(fd_, b.data(), 4, off_t(header_bytes_ - 4)) < 0)
            return -1;
        if (format_.mulaw) {
            // fact: one sample per byte on the one-channel mu-law device
            if (pwrite_all(fd_, b.data(), 4, off_t(header_bytes_ - 12)) < 0)
                return -1;
        }
        return 0;
    }

    std::string path_;
    bool mulaw_;
    bool play_open_ = false;
    int fd_ = -1;
    int files_ = 0;
    Format format_;
    size_t header_bytes_ = 0;
    uint64_t data_bytes_ = 0;
    PlayClock clock_;
};

} // namespace

std::unique_ptr<Backend> make_wav_backend(const std::string &path, bool mulaw)
{
    return std::make_unique<Wav>(path, mulaw);
}

} // namespace audio_device
