/*
 * Validates a USB configuration descriptor returned by a device, then checks the streaming
 * endpoints the engine relies on. CheckConfigurationDescriptor walks the descriptors by their
 * bLength, proving each fits inside the returned bytes and that every interface is followed by the
 * endpoints it declares. Only after it passes may CheckStreamingLayout run, because FindSetting
 * and ReadSetting walk the same bytes without bounds checks of their own. ReadSetting sorts one
 * setting's endpoints into data and feedback roles, and CheckStreamingLayout compares their packet
 * sizes with LargestPacketBytes and the capture stride.
 */
#include "drv/descriptor_check.h"

namespace nodral {
namespace {

constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr size_t kConfigurationLength = 9;
constexpr size_t kInterfaceLength = 9;
constexpr size_t kEndpointLength = 7;
constexpr int kMaxInterfaceNumbers = 256;
constexpr uint32_t kMicroframesPerSecond = 8000;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kIsochronous = 0x01;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint32_t kFeedbackPacketBytes = 4;

// Bytes per microframe an endpoint carries: the packet size and, on a
// high-bandwidth endpoint, its additional transactions.
uint32_t EndpointPacketBytes(const uint8_t* endpoint)
{
    // wMaxPacketSize is little-endian at bytes 4 and 5. Bits 0–10 give the packet size and bits
    // 11–12 the extra transactions per microframe, so 0x1400 gives 1024 × (1 + 2) = 3072 bytes.
    const uint32_t field = uint32_t(endpoint[4]) | uint32_t(endpoint[5]) << 8;
    return (field & 0x7FF) * (1 + ((field >> 11) & 3));
}

// Offset of the interface descriptor for `number`/`setting`, or `length` if none.
size_t FindSetting(const uint8_t* bytes, size_t length, uint8_t number, uint8_t setting)
{
    // Steps by each descriptor's bLength, which CheckConfigurationDescriptor has proven nonzero
    // and in bounds.
    for (size_t offset = 0; offset < length; offset += bytes[offset]) {
        if (bytes[offset + 1] == kInterfaceType && bytes[offset + 2] == number && bytes[offset + 3] == setting) {
            return offset;
        }
    }
    return length;
}

// The endpoints of one setting, sorted into the data and feedback endpoints
// it should carry.
struct SettingEndpoints {
    LayoutCheck fault = LayoutCheck::Ok;
    const uint8_t* data = nullptr;
    const uint8_t* feedback = nullptr;
};

SettingEndpoints ReadSetting(const uint8_t* bytes, size_t length, uint8_t number, uint8_t setting, bool playback)
{
    SettingEndpoints found;
    const size_t start = FindSetting(bytes, length, number, setting);
    if (start == length) {
        found.fault = LayoutCheck::MissingSetting;
        return found;
    }
    // Walks only this setting's descriptors, from just past its interface descriptor up to the
    // next interface descriptor or the end, skipping class-specific descriptors in between.
    for (size_t offset = start + bytes[start]; offset < length && bytes[offset + 1] != kInterfaceType;
         offset += bytes[offset]) {
        if (bytes[offset + 1] != kEndpointType) continue;
        const uint8_t* endpoint = bytes + offset;
        // The low two bits of bmAttributes give the transfer type, and any non-isochronous
        // endpoint fails the whole setting.
        if ((endpoint[3] & kTransferTypeMask) != kIsochronous) {
            found.fault = LayoutCheck::NotIsochronous;
            return found;
        }
        const bool in = (endpoint[2] & kDirectionIn) != 0;
        // Playback sends data out and reads feedback in; capture only reads data in.
        const uint8_t** role = playback ? (in ? &found.feedback : &found.data) : (in ? &found.data : nullptr);
        // A capture OUT endpoint has no role, and a second endpoint for a role already filled
        // would be ambiguous, so both are refused.
        if (role == nullptr || *role != nullptr) {
            found.fault = LayoutCheck::UnexpectedEndpoint;
            return found;
        }
        *role = endpoint;
    }
    if (found.data == nullptr || (playback && found.feedback == nullptr)) found.fault = LayoutCheck::MissingEndpoint;
    return found;
}

}  // namespace

DescriptorCheck CheckConfigurationDescriptor(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < kConfigurationLength) return DescriptorCheck::TooShort;
    if (bytes[0] < kConfigurationLength || bytes[1] != kConfigurationType) return DescriptorCheck::WrongType;
    // wTotalLength must equal the bytes actually returned, so the walk below covers exactly the
    // buffer; bytes 0x2C, 0x01 give 300.
    const size_t totalLength = size_t(bytes[2]) | size_t(bytes[3]) << 8;
    if (totalLength != length) return DescriptorCheck::TotalLengthMismatch;
    const unsigned declaredInterfaces = bytes[4];

    // Indexed by the 8-bit bInterfaceNumber, so 256 entries cover every value, and alternate
    // settings of one interface count once.
    bool seen[kMaxInterfaceNumbers] = {};
    unsigned distinctInterfaces = 0;
    unsigned endpointsOwed = 0;  // endpoints the current interface still has to show
    for (size_t offset = 0; offset < length;) {
        const size_t descriptorLength = bytes[offset];
        // A bLength below 2 would stall or misplace the walk. Comparing with length - offset
        // cannot wrap, because offset < length.
        if (descriptorLength < 2 || descriptorLength > length - offset) return DescriptorCheck::BadLength;
        const uint8_t type = bytes[offset + 1];
        if (type == kInterfaceType) {
            if (descriptorLength < kInterfaceLength) return DescriptorCheck::TruncatedInterface;
            if (endpointsOwed != 0) return DescriptorCheck::MissingEndpoints;
            const uint8_t number = bytes[offset + 2];
            if (!seen[number]) {
                seen[number] = true;
                ++distinctInterfaces;
            }
            // This is bNumEndpoints. The next interface descriptor, or the end, must come only
            // after that many endpoint descriptors.
            endpointsOwed = bytes[offset + 4];
        } else if (type == kEndpointType) {
            if (descriptorLength < kEndpointLength) return DescriptorCheck::TruncatedInterface;
            // Endpoints beyond the declared count, or before any interface, are accepted and owe
            // nothing.
            if (endpointsOwed != 0) --endpointsOwed;
        }
        offset += descriptorLength;
    }
    if (endpointsOwed != 0) return DescriptorCheck::MissingEndpoints;
    if (distinctInterfaces < declaredInterfaces) return DescriptorCheck::MissingInterfaces;
    return DescriptorCheck::Ok;
}

uint32_t LargestPacketBytes(uint32_t sampleRate, uint32_t bytesPerFrame)
{
    // Rounds the frames per microframe up. 44100 Hz gives 5 with a remainder, so 6 frames, which
    // is 48 bytes at 8 bytes per frame; 48000 Hz divides evenly into the same 6.
    const uint32_t frames = sampleRate / kMicroframesPerSecond + (sampleRate % kMicroframesPerSecond != 0 ? 1 : 0);
    return frames * bytesPerFrame;
}

LayoutCheck CheckStreamingLayout(const uint8_t* bytes, size_t length, const StreamingLayout& layout)
{
    // Both interfaces are read at the same alternate setting, and a playback fault is reported
    // before any capture one.
    const SettingEndpoints playback = ReadSetting(bytes, length, layout.playbackInterface, layout.activeSetting, true);
    if (playback.fault != LayoutCheck::Ok) return playback.fault;
    const SettingEndpoints capture = ReadSetting(bytes, length, layout.captureInterface, layout.activeSetting, false);
    if (capture.fault != LayoutCheck::Ok) return capture.fault;

    if (EndpointPacketBytes(playback.feedback) != kFeedbackPacketBytes) return LayoutCheck::FeedbackPacketSize;
    const uint32_t largest = LargestPacketBytes(layout.sampleRate, layout.bytesPerFrame);
    if (EndpointPacketBytes(playback.data) < largest || EndpointPacketBytes(capture.data) < largest) {
        return LayoutCheck::PacketTooSmall;
    }
    // The capture endpoint's full packet size must also fit the room each capture packet has in a
    // transfer buffer; 3072 against a stride of 1024 fails.
    if (EndpointPacketBytes(capture.data) > layout.capturePacketStride) return LayoutCheck::PacketTooLarge;
    return LayoutCheck::Ok;
}

}  // namespace nodral
