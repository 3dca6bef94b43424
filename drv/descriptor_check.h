// Bounds checks of a configuration descriptor read from the device. The
// device is outside input: every length and count is checked against the
// bytes actually returned before anything walks or sizes by it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nodral {

enum class DescriptorCheck {
    Ok,
    TooShort,           // fewer bytes than a configuration header
    WrongType,          // the header is not a configuration descriptor
    TotalLengthMismatch,
    BadLength,          // a descriptor with bLength below 2 or running past the end
    TruncatedInterface, // an interface or endpoint descriptor shorter than its fixed part
    MissingEndpoints,   // bNumEndpoints larger than the endpoints that follow the interface
    MissingInterfaces,  // bNumInterfaces larger than the interfaces present
};

// Checks `length` bytes of a configuration descriptor (wTotalLength bytes).
DescriptorCheck CheckConfigurationDescriptor(const uint8_t* bytes, size_t length);

}  // namespace nodral
