// Control codes of the control device interface. Computed the way the platform
// defines device I/O control codes, then pinned to their published values.
#pragma once

#include "shared/layout.h"

namespace nodral {

inline constexpr uint32_t kPavDeviceType = 0x2A;
inline constexpr uint32_t kPavControlFunction = 0xEEE;
inline constexpr uint32_t kPavInvertedIoFunction = 0xEEA;
inline constexpr uint32_t kMethodBuffered = 0;
inline constexpr uint32_t kFileAnyAccess = 0;

constexpr uint32_t MakeControlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

}  // namespace nodral

inline constexpr uint32_t IOCTL_PAV_WDMIO_CONTROL =
    nodral::MakeControlCode(nodral::kPavDeviceType, nodral::kPavControlFunction, nodral::kMethodBuffered,
                            nodral::kFileAnyAccess);
inline constexpr uint32_t IOCTL_PAV_WDMIO_INVERTED_IO =
    nodral::MakeControlCode(nodral::kPavDeviceType, nodral::kPavInvertedIoFunction, nodral::kMethodBuffered,
                            nodral::kFileAnyAccess);

static_assert(IOCTL_PAV_WDMIO_CONTROL == 0x002A3BB8u);
static_assert(IOCTL_PAV_WDMIO_INVERTED_IO == 0x002A3BA8u);
