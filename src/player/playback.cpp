// The playback driver.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/checked.h"
#include "player/audio.h"
#include "player/player_host.h"
#include "player/playback.h"
#include "zuna/feasd.h"
#include "zuna/host.h"

namespace playback {
// Feeds one playback to the audio device block by block. play_from_file picks mono or stereo and
// calls dacmaster_linux, which works out gain, buffer and source and sends the first block;
// linux_handle then sends the others until da_done is set or a short read sets samps_error_at.
// After the last block play_ramp fades the sound out, and linux_completion drains and closes the
// device. All state is file-wide, so only one playback can run at a time. The signal handlers just
// store a number, which act_on_signal deals with between blocks.
int samps_sent = 0;
int maxsamps = 0;
}

using playback::maxsamps;
using playback::samps_sent;

namespace {

// Set to -1 when a playback is set up; a value of 0 or more ends the loop in play_from_file.
int samps_error_at = 0;
using Handler = void (*)(int);
Handler sig_save[3] = {nullptr, nullptr, nullptr};
int shifts = 0;
int channel = 1;  // non-zero: mono
// Bytes per frame, not per value: 2 for mono, 4 for stereo.
int sizeof_sample = 2;
short *input_buffer = nullptr;
int buff_bytes = 0;
int buff_samps = 0;
FILE *instream = nullptr;
int infd = -1;
header *inhead = nullptr;
short *inbuff = nullptr;
int da_done = 1;
short last_frame[2] = {0, 0};  // the last frame handed to the device
bool have_last_frame = false;

// Set by the handlers; the block loop does the work in normal context.
volatile sig_atomic_t caught_signal = 0;

// Smallest block: keeps a low or zero rate from stalling the loop, and holds
// the whole decay ramp.
constexpr int kMinBlockFrames = 256;
// 0.9 to the power of 99 brings even 32768 below 1, so a full-scale ending still fades out
// completely.
constexpr int kRampFrames = 99;

void catch_signal(int sig)
{
    caught_signal = sig;
}

int values_per_frame() { return channel ? 1 : 2; }

void remember_last_frame(int k)
{
    // An empty block at the end of the file must not wipe out the frame that the ramp starts from.
    if (k <= 0)
        return;
    int v = values_per_frame();
    for (int c = 0; c < v; ++c)
        last_frame[c] = input_buffer[(k - 1) * v + c];
    have_last_frame = true;
}

// Fades out from the last frame played so that the sound does not end in a click.
void play_ramp()
{
    if (!have_last_frame)
        return;
    int v = values_per_frame();
    float start[2] = {float(last_frame[0]), float(last_frame[1])};
    int frames = 0;
    auto above_one = [&] {
        for (int c = 0; c < v; ++c)
            if (std::fabs(start[c]) > 1)
                return true;
        return false;
    };
    // Each frame is 0.9 of the one before: 1000 goes on as 900, 810, 729 and ends after 66 frames.
    while (above_one() && frames < buff_samps && frames < kRampFrames) {
        for (int c = 0; c < v; ++c) {
            start[c] *= 0.9f;
            input_buffer[frames * v + c] = short(int(start[c]));
        }
        ++frames;
    }
    if (frames > 0)
        PlayAudio(input_buffer, frames * v);
}

// Frames read into the block buffer from the stream or descriptor; a read
// cut short by a signal goes on.
int read_block(int k)
{
    int got = 0;
    for (;;) {
        // Cleared before each read so that an EINTR left from an earlier call is not taken for an
        // interruption of this one.
        errno = 0;
        int more = read_any_file(reinterpret_cast<int16_t *>(input_buffer + got * values_per_frame()),
                                 sizeof_sample, k - got, instream, inhead, infd);
        if (more > 0)
            got += more;
        bool interrupted = got < k && errno == EINTR && (!instream || std::ferror(instream));
        if (!interrupted)
            return got;
        if (instream)
            std::clearerr(instream);
    }
}

// Ends the process as a caught signal asks.
void act_on_signal()
{
    int sig = caught_signal;
    if (!sig)
        return;
    if (sig == SIGUSR1)
        stop_linux_da_mirel(sig);
    // Reached for SIGINT and SIGQUIT, as stop_linux_da_mirel ends the process itself. These two
    // let the queued sound play out first.
    samps_error_at = samps_sent;
    linux_completion();
    if (debug_level)
        std::fprintf(stderr, "Caught a signal (%d); da_location:%d\n", sig, da_location);
    std::exit(0);
}

} // namespace

void scale(short *values, int frames, int mono, int shift)
{
    if (frames <= 0)
        return;
    int n = frames * (mono ? 1 : 2);
    // Shifts an unsigned copy to stay clear of shifting a negative number, and keeps the low 16
    // bits: -3 shifted by 2 goes from 0xFFFD to 0xFFF4, which is -12.
    for (int i = 0; i < n; ++i)
        values[i] = short(uint16_t(uint32_t(uint16_t(values[i])) << shift));
}

int check_underflow()
{
    return 0;
}

// With 5000 frames sent and 3000 stereo values still queued, 1500 frames are waiting and 3500 have
// been played.
int linux_samps_sent()
{
    // The queue estimate counts values; a stereo frame is two of them.
    int played = samps_sent - GetPlayFilled() / values_per_frame();
    return played > 0 ? played : 0;
}

void set_dac_callbacks()
{
    if (debug_level)
        std::fprintf(stderr, "setting signals\n");
    // Must be paired with clear_dac_callbacks: a second call in a row would save these handlers
    // over the original ones.
    sig_save[0] = signal(SIGINT, interrupt_linux_da);
    sig_save[1] = signal(SIGQUIT, interrupt_linux_da);
    sig_save[2] = signal(SIGUSR1, catch_signal);
}

void clear_dac_callbacks()
{
    if (debug_level)
        std::fprintf(stderr, "clearing signals\n");
    signal(SIGINT, sig_save[0]);
    signal(SIGQUIT, sig_save[1]);
    signal(SIGUSR1, sig_save[2]);
}

void interrupt_linux_da(int sig)
{
    caught_signal = sig;
}

void linux_completion()
{
    if (da_done)
        return;
    // Both linux_handle and play_from_file come here at the end; the flag turns the later call
    // into a no-op.
    da_done = 1;
    // The handlers stay until the sound has been played out, so that a stop
    // during the drain still ends the process cleanly.
    PlayAudioDrain();
    CloseAudioPlay(0);
    clear_dac_callbacks();
}

// Sends one block and returns its frames. With poll set it returns 0 without waiting when the
// device has too little room, and play_from_file sleeps before it tries again.
int linux_handle(int poll, int)
{
    if (poll && CanWriteAudio() < 100)
        return 0;
    int k = maxsamps - samps_sent;
    if (k > buff_samps)
        k = buff_samps;
    if (instream || infd >= 0) {
        int got = read_block(k);
        if (got != k) {
            if (debug_level)
                std::fprintf(stderr, "Read error at %d(%d:%d)\n", samps_sent, k, got);
            samps_error_at = samps_sent;
            k = got;
            // A short read makes this the last block: lowering maxsamps leads to the ramp and
            // completion below.
            maxsamps = samps_sent + got;
            if (debug_level)
                std::fprintf(stderr, "Reached file end at sample %d\n", samps_sent);
        }
        scale(input_buffer, k, channel, shifts);
    } else {
        int n = k * values_per_frame();
        // The gain is applied while copying, so the caller's buffer stays as it was.
        for (int i = 0; i < n; ++i)
            input_buffer[i] = short(uint16_t(uint32_t(uint16_t(inbuff[i])) << shifts));
    }
    PlayAudio(input_buffer, k * values_per_frame());
    remember_last_frame(k);
    samps_sent += k;
    da_location += k;
    if (inbuff)
        inbuff += k * values_per_frame();
    if (samps_sent < maxsamps)
        return k;
    play_ramp();
    linux_completion();
    return k;
}

int dacmaster_linux(int fd, short *buffer, int n, double *rate, int amp, FILE *stream,
                    header *hd)
{
    CloseAudioPlay(0);
    if (PortIsAvailable() == 1) {
        std::fprintf(stderr, "%s: can't play audio data on this hardware platform\n", "dacmaster_linux");
        return -1;
    }
    samps_sent = 0;
    samps_error_at = -1;
    shifts = 0;
    have_last_frame = false;
    if (amp <= 0)
        amp = 0x7fff;
    // Finds the doublings that bring the peak to at least 0x4000 without passing 16 bits: 5000
    // goes to 10000 and 20000, so shifts becomes 2. A peak already at 0x4000 or above gets none.
    while (shifts < 15 && (int64_t(amp) << shifts) < 0x4000)
        ++shifts;
    sizeof_sample = channel ? 2 : 4;
    maxsamps = n;
    if (n < 1) {
        std::printf("Bogus sample count sent to dac(%d)\n", n);
        return -1;
    }
    // A stream or descriptor takes precedence over a buffer given with it.
    if (stream || fd >= 0) {
        infd = fd;
        instream = stream;
        inhead = hd;
        inbuff = nullptr;
    } else if (buffer) {
        infd = -1;
        inbuff = buffer;
        instream = nullptr;
        inhead = nullptr;
    } else {
        std::printf("Bogus input file and buffer specified to dacmaster_linux()\n");
        return -1;
    }
    int frames_per_sec = zq::saturate_i32(*rate);
    // Half a second in bytes: mono at 16000 Hz gives 2 * 16000 * 0.5 = 16000, which is 8000
    // frames.
    double half = double(sizeof_sample) * frames_per_sec * 0.5;
    int buflen = half >= INT32_MAX ? INT32_MAX : int(half);
    int wanted = buflen < kMinBlockFrames * sizeof_sample ? kMinBlockFrames * sizeof_sample : buflen;
    // The buffer only ever grows. buff_bytes is zeroed before the malloc, so after a failure the
    // next call allocates again instead of using a null buffer.
    if (wanted > buff_bytes) {
        std::free(input_buffer);
        buff_bytes = 0;
        input_buffer = static_cast<short *>(std::malloc(size_t(wanted)));
        if (!input_buffer) {
            std::fprintf(stderr, "Allocation problems in dacmaster_linux() %d\n", wanted);
            return -1;
        }
        buff_bytes = wanted;
    }
    // Taken from the whole buffer, so blocks can be longer than half a second after a playback
    // that needed more.
    buff_samps = buff_bytes / sizeof_sample;
    if (InitAudioPlay(*rate, channel ? 1 : 2, buff_samps) != 0 || StartAudioPlay() != 0) {
        std::fprintf(stderr, "%s: %s\n", "dacmaster_linux", audio_error_msg);
        CloseAudioPlay(0);
        return -1;
    }
    // Must be cleared before the first block, because a short sound ends inside linux_handle and
    // linux_completion does nothing while da_done is set.
    da_done = 0;
    set_dac_callbacks();
    linux_handle(0, buff_samps);
    if (debug_level)
        std::fprintf(stderr,
                     "tot_samples:%d D/A_buf_size:%d input_buffer:%x buff_bytes:%d "
                     "frames_per_sec:%d buflen:%d sizeof_sample:%d\n",
                     n, 0, unsigned(uintptr_t(input_buffer)), buff_bytes, frames_per_sec, buflen,
                     sizeof_sample);
    return 0;
}

int dac_linux(int fd, short *buffer, int n, double *rate, int amp)
{
    return dacmaster_linux(fd, buffer, n, rate, amp, nullptr, nullptr);
}

int play_from_file(FILE *stream, int n, double *rate_khz, int chan, int amp, header *hd)
{
    double rate_hz = *rate_khz * 1000;
    // Only the sign of chan matters: 0, 1 and 2 play as mono, a negative value as stereo.
    channel = chan >= 0 ? 1 : 0;
    dacmaster_linux(-1, nullptr, n, &rate_hz, amp, stream, hd);
    *rate_khz = rate_hz / 1000;
    while (!da_done && samps_error_at < 0) {
        act_on_signal();
        if (linux_handle(1, -1) == 0)
            usleep(10000);
    }
    linux_completion();
    // Picks up a signal that came with the last block or during the drain, so that it still ends
    // the process before another file plays.
    act_on_signal();
    return samps_error_at >= 0 ? samps_error_at : samps_sent;
}
