// Everything the driver asks of the USB device outside the audio streams:
// descriptors, configuration, alternate settings, pipe resets and the audio
// class requests. All synchronous, PASSIVE_LEVEL only.
#pragma once

#include "drv/driver.h"

namespace nodral {

inline constexpr ULONG kMaxPipes = 30;

// The device's fixed interface numbers, alternate settings and entities.
inline constexpr UCHAR kFirstStreamingInterface = 2;
inline constexpr UCHAR kSecondStreamingInterface = 1;
inline constexpr UCHAR kActiveAlternateSetting = 1;
inline constexpr UCHAR kZeroBandwidthAlternateSetting = 0;
inline constexpr USHORT kClockSourceIndex = 0x0100;  // entity 1, interface 0
inline constexpr USHORT kFeatureUnitAIndex = 0x0A01; // entity 10, interface 1
inline constexpr USHORT kFeatureUnitBIndex = 0x0E01; // entity 14, interface 1

enum class FeatureUnit { A, B };

// Bytes of a USBD_INTERFACE_INFORMATION with room for `pipes` pipes.
inline ULONG InterfaceInformationLength(ULONG pipes)
{
    return ULONG(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
}

// USB state of the engine: descriptors, configuration and pipes.
struct UsbConfiguration {
    PDEVICE_OBJECT physicalDevice;  // target of every URB
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR configDescriptor;  // wTotalLength bytes
    ULONG configLength;
    USBD_CONFIGURATION_HANDLE configurationHandle;
    PUSBD_INTERFACE_INFORMATION* interfaceInfo;  // bNumInterfaces private copies
    ULONG interfaceCount;
    PUSBD_PIPE_INFORMATION pipeTable[kMaxPipes];
    ULONG pipeCount;
    UCHAR streamingInterfaces[4];
};

// Pipes by role, chosen from the pipe table each time streaming starts.
struct EndpointRoles {
    PUSBD_PIPE_INFORMATION playback;
    PUSBD_PIPE_INFORMATION capture;
    PUSBD_PIPE_INFORMATION feedback;
};

NTSTATUS SubmitUrbSynchronously(PDEVICE_OBJECT physicalDevice, PURB urb);

// Reads a descriptor of `length` bytes into a new pool buffer (freed by the caller
// with ExFreePoolWithTag and kUsbTag). recipient: 0 device, 1 interface, 2 endpoint.
NTSTATUS GetDescriptor(PDEVICE_OBJECT physicalDevice, ULONG recipient, UCHAR type, UCHAR index, USHORT language,
                       ULONG retries, ULONG length, PVOID* descriptor);

// Reads the descriptors and selects the configuration (first half of engine start).
NTSTATUS ConfigureDevice(UsbConfiguration* usb);
NTSTATUS SelectAlternateSetting(UsbConfiguration* usb, UCHAR interfaceNumber, UCHAR alternateSetting);
NTSTATUS ResetPipe(PDEVICE_OBJECT physicalDevice, USBD_PIPE_HANDLE pipe);
NTSTATUS SendSampleFrequency(PDEVICE_OBJECT physicalDevice, ULONG rate);
NTSTATUS SendFeatureUnitRequest(PDEVICE_OBJECT physicalDevice, FeatureUnit unit, ULONG value, ULONG channel,
                                bool isMute);
// Streaming interfaces to their active settings (on) or zero bandwidth (off).
void SelectStreamingInterfaces(UsbConfiguration* usb, bool on);
EndpointRoles FindEndpointRoles(const UsbConfiguration* usb);
// Deconfigures the device and frees every descriptor and interface copy.
void ReleaseConfiguration(UsbConfiguration* usb);

}  // namespace nodral
