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

// What the engine streams through: the active settings of the playback and
// capture interfaces and the packets it plans for them.
struct StreamingLayout {
    uint8_t playbackInterface;
    uint8_t captureInterface;
    uint8_t activeSetting;
    uint32_t sampleRate;  // Hz
    uint32_t bytesPerFrame;
    uint32_t capturePacketStride;  // room for each capture packet in a transfer buffer
};

enum class LayoutCheck {
    Ok,
    MissingSetting,      // no such interface and alternate setting
    NotIsochronous,      // an endpoint of the setting is bulk, interrupt or control
    UnexpectedEndpoint,  // an endpoint of the wrong direction, or one too many
    MissingEndpoint,     // no data endpoint, or no feedback endpoint for playback
    FeedbackPacketSize,  // the feedback endpoint's packets are not 4 bytes
    PacketTooSmall,      // a data endpoint cannot carry the largest packet at the rate
    PacketTooLarge,      // a capture packet would overrun its room in the transfer buffer
};

// Bytes of the largest packet the engine plans at `sampleRate`: the whole
// frames of a microframe, plus one when the rate leaves a remainder.
uint32_t LargestPacketBytes(uint32_t sampleRate, uint32_t bytesPerFrame);

// Checks the endpoints of both active settings in a configuration descriptor
// that passed CheckConfigurationDescriptor: the playback setting holds one
// isochronous OUT data endpoint and one isochronous IN feedback endpoint of
// 4-byte packets, the capture setting one isochronous IN data endpoint, and
// both data endpoints carry the largest packet at the rate.
LayoutCheck CheckStreamingLayout(const uint8_t* bytes, size_t length, const StreamingLayout& layout);

}  // namespace nodral
