// State that the play and record sides of the audio layer share.
#pragma once

#include <cstdint>

#include "player/audio_device.h"

namespace audio_layer {

extern int ctl_port;      // control handle once the device is identified; 0 before
extern int amdDeviceMu;   // 1 on the 8 kHz mu-law device
extern int sizeof_sample; // bytes of one value on the device
extern int sampleRates[];

// audio_error_msg = the formatted text, cut to 99 characters.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Fills a settings record with "leave unchanged".
void clear_settings(uint8_t *rec);

// 255 * clamp(v, 0, 100) / 100: the driver's gain scale.
uint32_t gain_level(int a, int b);

// Opens a data port unless it is open and sends its settings; on a refusal
// the port is closed again. 0, or 1 with the reason in audio_error_msg.
int open_port(audio_device::Direction dir, int *port, uint8_t *settings, const char *open_text,
              const char *set_text);

void reset_record_side();

} // namespace audio_layer
