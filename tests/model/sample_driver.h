// A small WDM function driver used by the kernel model's tests: it starts,
// serves device-control requests (METHOD_BUFFERED reverse, parking in a
// cancel-safe queue, mapping a pool page into the caller), keeps a value in
// its driver key and is removed through the PnP manager.
#pragma once

#include "platform/kernel.h"

inline constexpr ULONG kSampleTag = 0x6C706D53;  // 'Smpl'
inline constexpr ULONG kSampleMapBytes = 4096;
inline constexpr ULONG IOCTL_SAMPLE_REVERSE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SAMPLE_PARK = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SAMPLE_RELEASE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SAMPLE_MAP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SAMPLE_UNMAP = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SAMPLE_SIGNAL = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);

inline constexpr GUID kSampleInterfaceGuid = {
    0x5a1e0001, 0x1234, 0x4bcd, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// Knobs the tests turn (plain globals: kernel code has no static constructors).
struct SampleDriverKnobs {
    bool vetoQueryRemove;
    bool vetoQueryStop;
    bool failStart;
    LONG unloads;
    LONG starts;
    LONG stops;
    LONG surpriseRemovals;
    LONG setPowerIrps;
    ULONG lastSystemPowerState;
};
extern SampleDriverKnobs g_sampleKnobs;

NTSTATUS SampleDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
