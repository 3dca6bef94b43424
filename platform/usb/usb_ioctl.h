// Internal I/O control codes of the USB driver stack (device type
// FILE_DEVICE_USB, METHOD_NEITHER, any access). Included by kernel code.
#pragma once

#include "platform/km/nt_types.h"

// Argument1 of the next stack location carries the URB.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x00220007;
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x00220013;

inline constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
inline constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;
