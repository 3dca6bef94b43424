// The descriptors of the simulated USB Audio Class 2.0 device, as the exact
// bytes its firmware returns: a high-speed device with one configuration of
// three interfaces (audio control 0; streaming 1 = playback, 2 = capture),
// 2 channels of 24-bit audio in 3-byte subslots each way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint16_t kVendorId = 0x1209;
inline constexpr uint16_t kProductId = 0x4E25;
// The hardware ID the hub reports for the device ("USB\VID_1209&PID_4E25").
std::u16string HardwareId();

// Interfaces, alternate settings and entities.
inline constexpr uint8_t kControlInterface = 0;
inline constexpr uint8_t kPlaybackInterface = 1;
inline constexpr uint8_t kCaptureInterface = 2;
inline constexpr uint8_t kZeroBandwidthSetting = 0;
inline constexpr uint8_t kActiveSetting = 1;
inline constexpr uint8_t kClockSourceId = 1;
inline constexpr uint8_t kPlaybackFeatureUnitId = 10;  // unit A: on the way to the outputs
inline constexpr uint8_t kCaptureFeatureUnitId = 14;   // unit B: on the way from the inputs

// Endpoints of the active settings.
inline constexpr uint8_t kPlaybackEndpoint = 0x01;  // isochronous OUT, asynchronous
inline constexpr uint8_t kFeedbackEndpoint = 0x81;  // isochronous IN, explicit feedback, once per frame
inline constexpr uint8_t kCaptureEndpoint = 0x82;   // isochronous IN, asynchronous
inline constexpr uint32_t kBytesPerFrame = 6;       // 2 channels x 3 bytes
inline constexpr uint16_t kDataMaxPacketSize = 13 * kBytesPerFrame;  // 13 frames per microframe
inline constexpr uint16_t kFeedbackMaxPacketSize = 4;

// String indexes.
inline constexpr uint8_t kManufacturerStringIndex = 1;
inline constexpr uint8_t kProductStringIndex = 2;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;
inline constexpr char16_t kManufacturerName[] = u"Nodral Instruments";
inline constexpr char16_t kProductName[] = u"Nodral 25 USB Audio";

const std::vector<uint8_t>& DeviceDescriptorBytes();
const std::vector<uint8_t>& ConfigurationDescriptorBytes();
// String descriptor `index` (0: the language list); empty if there is none.
std::vector<uint8_t> StringDescriptorBytes(uint8_t index);

}  // namespace sim
