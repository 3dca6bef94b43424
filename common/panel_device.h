// The settings program's view of the device: the process-wide ControlDeviceSet
// the device listener keeps in step with the hardware, and one process-wide
// copy of the settings.
#pragma once

#include "common/device_access.h"

namespace nodral {
namespace panel_device {

// The process-wide set (null while none is open); the listener owns its life.
ControlDeviceSet*& Set();
SettingsBlock& Settings();

bool ReadSettings();   // (3,1) into the copy; false without a set
void WriteSettings();  // (3,2) from the copy
uint32_t GetBufferSize();  // (3,5) on the selected device; 0 without a set
bool RestoreDefaultBufferSize();  // (3,4) with 256
// The same two on a handle of their own to the first control interface.
uint32_t GetBufferSizeOnFreshHandle();
bool SetBufferSizeOnFreshHandle(uint32_t samples);
// Endpoint (1,15), settings word 0 = rate, write, read back, endpoint (1,16):
// true when the rate read back is the one asked for.
bool SetSampleRate(double rate);
// Settings word 2 = value, written back; false when the settings cannot be read.
bool SetLatencyValue(uint32_t value);
// Destroys the listener's window and releases and closes the devices.
void ShutDown();

inline constexpr uint32_t kDefaultBufferSize = 256;

}  // namespace panel_device
}  // namespace nodral
