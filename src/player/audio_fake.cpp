// The recording test device. "fake:DIR[,options]" logs every request to
// DIR/log, one line each, settings records as 264 hex digits; appends every
// byte played to DIR/play.raw; records from DIR/record.raw (silence when it
// is missing or used up). Options, comma-separated:
//   mulaw        answer as the 8 kHz mu-law device
//   busy         the data device is busy (EBUSY)
//   refuse       settings are refused (EINVAL)
//   absent       there is no control device (ENOENT)
//   badquery     the device query fails (EIO)
//   overflow     the record side reports an overflow
//   speed=N      the device clock runs N times faster than real time
//   clock=manual the clock stands still until fake_advance_clock moves it
// Samples are consumed at the configured rate on the device clock; a write
// that finds the queue run dry logs "underrun".
#include "player/audio_device.h"
#include "player/audio_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace audio_device {
namespace {

// Simulates a sound device on top of plain files and a clock that can run fast or stand still.
// Requests check their handle, log a line, then act on the settings record, the play queue or the
// record counters. Time-based results go through now_us(), so the speed and manual clock options
// affect playing, draining and recording alike. A set_info on the play handle must come before the
// queue can drain, because opening sets a byte rate of 0.
constexpr int kControl = 3, kPlay = 4, kRecord = 5;

const char *kind(int handle)
{
    return handle == kControl ? "control" : handle == kPlay ? "play" : "record";
}

// Repeats after short writes and interrupted calls until all bytes are out. A return of 0 counts
// as failure, which keeps the loop from spinning without progress.
int write_all(int fd, const void *data, size_t bytes)
{
    auto *p = static_cast<const char *>(data);
    while (bytes > 0) {
        ssize_t w = ::write(fd, p, bytes);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        bytes -= size_t(w);
    }
    return 0;
}

// rate_at is the offset of the play or record rate word; in both halves channels and precision
// follow 4 and 8 bytes later. Two channels of 16 bits give 4. Unsupported formats give 0, which
// callers turn into a byte rate of 0.
uint32_t frame_bytes(const uint8_t *rec, size_t rate_at)
{
    uint32_t ch = get_word(rec, rate_at + 4), prec = get_word(rec, rate_at + 8);
    if (ch == 0 || ch > 2 || (prec != 8 && prec != 16))
        return 0;
    return ch * prec / 8;
}

class Fake : public Backend {
public:
    Fake(std::string dir) : dir_(std::move(dir))
    {
        // A zero rate and a zero buffer size make recorded() answer 0 until settings arrive.
        std::memset(settings_, 0, sizeof settings_);
        timeval tv;
        gettimeofday(&tv, nullptr);
        real0_us_ = to_us(tv);
    }
    ~Fake() override
    {
        for (int fd : {log_fd_, play_fd_, record_fd_})
            if (fd >= 0)
                ::close(fd);
    }

    // Returns false with a message in *error on an unknown option or when the log can't be opened;
    // make_fake_backend then discards the object.
    bool setup(const std::string &options, std::string *error)
    {
        size_t at = 0;
        // The test includes at == size, so an empty string or a trailing comma yields one empty
        // option, which is skipped.
        while (at <= options.size()) {
            size_t comma = options.find(',', at);
            std::string opt = options.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            // A speed that parses as zero or less matches none of these branches and is reported
            // as an unknown option, so the later division by speed_ has a positive divisor.
            if (opt == "mulaw") mulaw_ = true;
            else if (opt == "busy") busy_ = true;
            else if (opt == "refuse") refuse_ = true;
            else if (opt == "absent") absent_ = true;
            else if (opt == "badquery") badquery_ = true;
            else if (opt == "overflow") overflow_ = true;
            else if (opt == "clock=manual") manual_ = true;
            else if (opt.rfind("speed=", 0) == 0 && std::atof(opt.c_str() + 6) > 0)
                speed_ = std::atof(opt.c_str() + 6);
            else if (!opt.empty()) {
                *error = "VOCAST_AUDIO: unknown fake device option \"" + opt + "\"";
                return false;
            }
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
        // Creates the file but not its directory, which must exist. Lines are appended after those
        // of earlier runs.
        log_fd_ = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd_ < 0) {
            *error = "VOCAST_AUDIO: cannot write the fake device's log in " + dir_;
            return false;
        }
        return true;
    }

    // Changes what time_of_day reports only when clock=manual is set; the other clock never reads
    // manual_us_.
    void advance(int64_t us) { manual_us_ += us; }

    void time_of_day(timeval *tv) override
    {
        int64_t now;
        if (manual_) {
            now = 1000000000 + manual_us_;
        } else {
            timeval real;
            gettimeofday(&real, nullptr);
            // Only the time since construction is scaled, so the clock starts at real time. With
            // speed=10, two real seconds move it by twenty.
            now = real0_us_ + int64_t(double(to_us(real) - real0_us_) * speed_);
        }
        tv->tv_sec = time_t(now / 1000000);
        tv->tv_usec = suseconds_t(now % 1000000);
    }

    int open_control() override
    {
        if (absent_)
            return fail("open control: absent", ENOENT);
        log("open control");
        return kControl;
    }

    int open_data(Direction dir) override
    {
        int h = dir == Direction::play ? kPlay : kRecord;
        if (absent_)
            return fail(std::string("open ") + kind(h) + ": absent", ENOENT);
        // Play and record can be open together, but a second open in the same direction is busy
        // until the first is closed.
        if (busy_ || open_[h])
            return fail(std::string("open ") + kind(h) + ": busy", EBUSY);
        open_[h] = true;
        log(std::string("open ") + kind(h));
        // With rate 0 nothing counts as played; set_info starts the clock again with the real byte
        // rate.
        if (h == kPlay)
            play_.start(0);
        else
            record_start_us_ = now_us(), record_taken_ = 0;
        return h;
    }

    int get_device(int handle, uint8_t *info) override
    {
        if (!valid(handle))
            return -1;
        if (badquery_)
            return fail("getdev: failed", EIO);
        log("getdev");
        // Clears the whole description; the name copy then stops one byte short of its field, so
        // the name ends in a NUL.
        std::memset(info, 0, kDeviceInfoBytes);
        std::strncpy(reinterpret_cast<char *>(info), mulaw_ ? kMuLawDeviceName : "vocast,fake",
                     kDeviceNameBytes - 1);
        return 0;
    }

    int set_info(int handle, uint8_t *rec) override
    {
        if (!valid(handle))
            return -1;
        std::string line = std::string("setinfo ") + kind(handle) + " " + hex(rec);
        // no device plays or records at 0 Hz
        size_t rate_at = handle == kPlay ? kPlayRate : kRecordRate;
        // Only a rate word of exactly 0 is refused here; kUnchanged is not 0 and passes. A refused
        // record is logged but leaves settings_ as it was.
        if (refuse_ || get_word(rec, rate_at) == 0)
            return fail(line + " refused", EINVAL);
        log(line);
        // Merges by whole words: if any byte of a word differs from 0xFF, all four are copied.
        // Setting only the byte at kPlayError therefore stores the word at offsets 48 to 51.
        for (size_t i = 0; i < kSettingsBytes; i += 4)
            if (get_word(rec, i) != kUnchanged)
                std::memcpy(settings_ + i, rec + i, 4);
        // Uses the merged settings, since rec may hold kUnchanged for rate or format. 44100 Hz
        // with 4-byte frames gives 176400 bytes per second. start() also resets the queue count.
        if (handle == kPlay) {
            uint32_t fb = frame_bytes(settings_, kPlayRate);
            play_.start(double(get_word(settings_, kPlayRate)) * fb);
        }
        return 0;
    }

    int get_info(int handle, uint8_t *rec) override
    {
        if (!valid(handle))
            return -1;
        log(std::string("getinfo ") + kind(handle));
        std::memcpy(rec, settings_, kSettingsBytes);
        // Written into the caller's copy only, so the flag is the same at every query and never
        // enters settings_.
        rec[kRecordError] = overflow_ ? 1 : 0;
        return 0;
    }

    int drain(int handle) override
    {
        if (!valid(handle))
            return -1;
        log(std::string("drain ") + kind(handle));
        if (handle == kPlay && play_.rate() > 0) {
            // Pending bytes over the byte rate give device time: 8000 bytes at 16000 per second
            // are 500000 us. The manual clock jumps that far, rounded up so that nothing stays
            // pending. Otherwise the call sleeps for the matching real time, 50000 us at speed=10.
            double left_us = play_.pending(now_us()) / play_.rate() * 1e6;
            if (manual_)
                manual_us_ += int64_t(std::ceil(left_us));
            else if (left_us > 0)
                usleep(useconds_t(left_us / speed_));
        }
        return 0;
    }

    int flush(int handle, int which) override
    {
        if (!valid(handle))
            return -1;
        log(std::string("flush ") + kind(handle) + " " + std::to_string(which));
        if (handle == kPlay && (which & kFlushWrite))
            play_.drop(now_us());
        // Restarts the count of recorded bytes from now; the position in record.raw does not move.
        if (handle == kRecord && (which & kFlushRead))
            record_start_us_ = now_us(), record_taken_ = 0;
        return 0;
    }

    int queued(int handle, int *bytes) override
    {
        if (!valid(handle))
            return -1;
        log(std::string("nread ") + kind(handle));
        *bytes = handle == kRecord ? recorded() : 0;
        return 0;
    }

    long write(int handle, const void *data, size_t bytes) override
    {
        if (handle != kPlay || !valid(handle))
            return errno = EBADF, -1;
        log("write play " + std::to_string(bytes));
        // Counted on the device clock before the bytes reach the file, so time spent on the file
        // write can't cause an underrun here.
        if (play_.wrote(bytes, now_us()))
            log("underrun");
        // Opened at the first write, so a run that plays nothing creates no play.raw. The
        // descriptor then lasts until the destructor, across closing and reopening the device.
        if (play_fd_ < 0)
            play_fd_ = ::open((dir_ + "/play.raw").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (play_fd_ < 0 || write_all(play_fd_, data, bytes) < 0)
            return -1;
        return long(bytes);
    }

    // Returns the full count at once, without waiting for the clock to have recorded that much.
    long read(int handle, void *data, size_t bytes) override
    {
        if (handle != kRecord || !valid(handle))
            return errno = EBADF, -1;
        log("read record " + std::to_string(bytes));
        // Clearing first means that whatever the file doesn't fill, at its end or when it is
        // missing, reads as silence.
        std::memset(data, 0, bytes);
        if (record_fd_ < 0)
            record_fd_ = ::open((dir_ + "/record.raw").c_str(), O_RDONLY | O_CLOEXEC);
        if (record_fd_ >= 0) {
            size_t got = 0;
            while (got < bytes) {
                ssize_t r = ::read(record_fd_, static_cast<char *>(data) + got, bytes - got);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                got += size_t(r);
            }
        }
        // Counts the bytes asked for, silence included, so recorded() goes down by what the caller
        // received.
        record_taken_ += int64_t(bytes);
        return long(bytes);
    }

    int close(int handle) override
    {
        if (!valid(handle))
            return -1;
        // The name is logged and the port marked free; the files stay open. The control handle
        // stays valid after this, since valid() doesn't consult open_ for it.
        log(std::string("close ") + kind(handle));
        open_[handle] = false;
        return 0;
    }

private:
    int64_t now_us()
    {
        timeval tv;
        time_of_day(&tv);
        return to_us(tv);
    }

    // Bytes recorded and not yet read, at most the record buffer.
    int recorded()
    {
        uint32_t fb = frame_bytes(settings_, kRecordRate);
        double rate = double(get_word(settings_, kRecordRate)) * fb;
        // What the clock has produced less what was read: one second of 16-bit mono at 8000 Hz
        // makes 16000 bytes, and after reading 6000 there are 10000 waiting. Reading ahead of the
        // clock makes this negative, which is returned as 0.
        double made = double(now_us() - record_start_us_) * rate / 1e6 - double(record_taken_);
        double cap = double(get_word(settings_, kRecordBufferSize));
        if (made > cap)
            made = cap;
        // Reports whole frames only: with 4-byte frames, 10 bytes become 8.
        if (fb > 1)
            made -= std::fmod(made, fb);
        return made > 0 ? int(made) : 0;
    }

    bool valid(int handle)
    {
        if ((handle == kControl && !absent_) || ((handle == kPlay || handle == kRecord) && open_[handle]))
            return true;
        errno = EBADF;
        return false;
    }

    // errno is set last so that the caller sees err whatever logging did.
    int fail(const std::string &line, int err)
    {
        log(line);
        errno = err;
        return -1;
    }

    void log(const std::string &line)
    {
        // Keeps errno as it was, so logging can't disturb an error that a caller is about to read.
        int saved = errno;
        std::string l = line + "\n";
        write_all(log_fd_, l.data(), l.size());
        errno = saved;
    }

    static std::string hex(const uint8_t *rec)
    {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < kSettingsBytes; ++i)
            s += digits[rec[i] >> 4], s += digits[rec[i] & 15];
        return s;
    }

    std::string dir_;
    bool mulaw_ = false, busy_ = false, refuse_ = false, absent_ = false;
    bool badquery_ = false, overflow_ = false, manual_ = false;
    double speed_ = 1.0;
    int64_t real0_us_ = 0, manual_us_ = 0;
    int log_fd_ = -1, play_fd_ = -1, record_fd_ = -1;
    // Indexed directly by handle, hence six entries; only those for kPlay and kRecord are set.
    bool open_[6] = {};
    uint8_t settings_[kSettingsBytes];
    PlayClock play_;
    int64_t record_start_us_ = 0, record_taken_ = 0;
};

} // namespace

std::unique_ptr<Backend> make_fake_backend(const std::string &dir, const std::string &options,
                                           std::string *error)
{
    auto fake = std::make_unique<Fake>(dir);
    if (!fake->setup(options, error))
        return nullptr;
    return fake;
}

// False when the current backend isn't the fake one. Calls current(), so it can itself cause the
// backend to be created.
bool fake_advance_clock(int64_t us)
{
    auto *fake = dynamic_cast<Fake *>(&current());
    if (!fake)
        return false;
    fake->advance(us);
    return true;
}

} // namespace audio_device
