// The playback driver: plays one file's frames on the audio device in blocks
// of the whole playback buffer (at least half a second), with a power-of-two
// gain, a decay ramp at the end, and a clean stop on SIGINT, SIGQUIT and
// SIGUSR1.
#pragma once

#include <cstdio>

struct header;

int play_from_file(FILE *stream, int n, double *rate_khz, int channel, int amp, header *inhead);
int dacmaster_linux(int fd, short *buffer, int n, double *rate, int amp, FILE *stream,
                    header *inhead);
int dac_linux(int fd, short *buffer, int n, double *rate, int amp);
int linux_handle(int poll, int second);
void linux_completion();
int linux_samps_sent();
void scale(short *values, int frames, int mono, int shift);
int check_underflow();
void set_dac_callbacks();
void clear_dac_callbacks();
void interrupt_linux_da(int sig);

// The SIGUSR1 stop report: tells the display program where playback
// stopped, then ends the process. The driver calls it from its block loop,
// in normal context, once the signal has been caught.
void stop_linux_da_mirel(int sig);

// Counters the stop report reads.
namespace playback {
extern int samps_sent;  // frames handed to the device in this playback
extern int maxsamps;    // frames to play
}
