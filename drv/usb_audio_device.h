// The per-device audio engine object: created at start, halted at stop and
// removal, destroyed at removal or when the start fails.
#pragma once

#include "drv/driver.h"
#include "drv/usb_requests.h"
#include "shared/settings_block.h"
#include "shared/status_block.h"

namespace nodral {

struct StreamEngine {
    PDEVICE_OBJECT functionDevice;
    PDEVICE_OBJECT physicalDevice;
    UsbAudioDevice* owner;
    UsbConfiguration usb;
    SettingsBlock settings;  // the current block
};

struct UsbAudioDevice {
    volatile LONG halting;  // set while being destroyed; a second destroy returns at once
    StatusBlock* status;
    ULONG engineFresh;  // 1 until the endpoint driver's first fresh-device query
    PDEVICE_OBJECT functionDevice;
    StreamEngine* engine;
};

// Builds the device object and its engine, reads the descriptors, configures
// the device and starts streaming. On failure nothing is left allocated.
NTSTATUS CreateUsbAudioDevice(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice, UsbAudioDevice** created);
// Re-initialises a configured device from its settings in memory (resume from sleep).
NTSTATUS ResumeUsbAudioDevice(UsbAudioDevice* device);
// No more resubmission; settings saved; clients told the device is going.
void HaltUsbAudioDevice(UsbAudioDevice* device);
void DestroyUsbAudioDevice(UsbAudioDevice* device);
ULONG CurrentSampleRate(const UsbAudioDevice* device);

}  // namespace nodral
