// The audio device layer: finds the sound device, configures and feeds its
// play side (16-bit linear values; 8-bit mu-law at 8000 Hz on the device that
// only knows that), estimates the queue from the clock, drains and closes;
// the record side and a few sample utilities. Failures return 1 (or 0
// values) and leave a one-line reason in audio_error_msg; nothing is printed
// but closest_srate's notes.
#pragma once

#include <sys/time.h>

extern char audio_error_msg[100];

int PortIsAvailable();
int *AudioGetRates();
int AudioMaxChannels();

int InitAudioPlay(double rate, int channels, int frames);
int StartAudioPlay();
int OpenPlayPort();
int PlayAudio(short *values, int n);
int CanWriteAudio();
int GetPlayFilled();
int PlayAudioDrain();
int CloseAudioPlay(int keep);
int PauseAudioPlay();
int ContAudioPlay(int value);
int SetAudioOutputType(const char *name);
int SetAudioOutputGain(int a, int b);
int SendAudioZeros(int n);

int closest_srate(double rate, const int *table);
int resample(const short *in, short *out, double ratio, int n, double gain);
double TimeDiff(const struct timeval *start, const struct timeval *end);
void private_perror(const char *text);

int InitAudioRecord(double rate, int channels, int frames);
int StartAudioRecord();
int ContAudioRecord();
int CloseAudioRecord();
int PauseAudioRecord();
int RecordAudio(short *values);
int SetAudioInputType(const char *name);
int SetAudioInputGain(int a, int b);
int GetFillable(int fd);
int GetFilled(int fd);
int PortOverflow(int fd);

// Channel gains of ScaleData, 1.0 at start.
extern float gain_0, gain_1;

void DoDC(short *values, short n, short channels, short *means);
void GetBuffMaxMin(const short *values, short n, short channels, double *max, double *min);
void set_channel_gains(double left, double right);
void ScaleData(short *in, short *out, int n, int channels, int use_factor, int shift, double factor);
int E_usleep(int microseconds);
