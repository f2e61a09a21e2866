// Hooks for the tests of the audio layer.
#pragma once

#include <cstdint>

namespace audio_device {

// Moves the fake device's manual clock on; false when the process's backend
// is not the fake.
bool fake_advance_clock(int64_t us);

} // namespace audio_device

// Closes every port, forgets the device and chooses the backend again from
// VOCAST_AUDIO at the next call, as at the start of a process.
void audio_layer_reset();
