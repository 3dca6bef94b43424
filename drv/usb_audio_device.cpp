#include "drv/usb_audio_device.h"

namespace nodral {

NTSTATUS CreateUsbAudioDevice(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice, UsbAudioDevice** created)
{
    *created = nullptr;
    auto* device = static_cast<UsbAudioDevice*>(AllocateNonPaged(sizeof(UsbAudioDevice)));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    device->functionDevice = functionDevice;
    device->engineFresh = 1;
    device->status = static_cast<StatusBlock*>(AllocateNonPaged(sizeof(StatusBlock)));
    device->engine = static_cast<StreamEngine*>(AllocateNonPaged(sizeof(StreamEngine)));
    if (device->status == nullptr || device->engine == nullptr) {
        DestroyUsbAudioDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    StreamEngine* engine = device->engine;
    engine->functionDevice = functionDevice;
    engine->physicalDevice = physicalDevice;
    engine->owner = device;
    engine->usb.physicalDevice = physicalDevice;
    engine->settings = DefaultSettings();

    const NTSTATUS status = ConfigureDevice(&engine->usb);
    if (!NT_SUCCESS(status)) {
        DestroyUsbAudioDevice(device);
        return status;
    }
    device->status->sampleRate = engine->settings.sampleRate;
    device->status->bufferSize = engine->settings.bufferSize;
    device->status->latency = engine->settings.latency;
    device->status->meteringEnabled = engine->settings.meteringEnabled;
    *created = device;
    return STATUS_SUCCESS;
}

NTSTATUS ResumeUsbAudioDevice(UsbAudioDevice*)
{
    return STATUS_SUCCESS;
}

void HaltUsbAudioDevice(UsbAudioDevice*) {}

void DestroyUsbAudioDevice(UsbAudioDevice* device)
{
    if (device == nullptr || InterlockedExchange(&device->halting, 1) != 0) return;
    if (device->engine != nullptr) ReleaseConfiguration(&device->engine->usb);
    FreePool(device->engine);
    FreePool(device->status);
    FreePool(device);
}

ULONG CurrentSampleRate(const UsbAudioDevice* device)
{
    return device->status->sampleRate;
}

}  // namespace nodral
