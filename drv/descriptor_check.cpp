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

}  // namespace

DescriptorCheck CheckConfigurationDescriptor(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < kConfigurationLength) return DescriptorCheck::TooShort;
    if (bytes[0] < kConfigurationLength || bytes[1] != kConfigurationType) return DescriptorCheck::WrongType;
    const size_t totalLength = size_t(bytes[2]) | size_t(bytes[3]) << 8;
    if (totalLength != length) return DescriptorCheck::TotalLengthMismatch;
    const unsigned declaredInterfaces = bytes[4];

    bool seen[kMaxInterfaceNumbers] = {};
    unsigned distinctInterfaces = 0;
    unsigned endpointsOwed = 0;  // endpoints the current interface still has to show
    for (size_t offset = 0; offset < length;) {
        const size_t descriptorLength = bytes[offset];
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
            endpointsOwed = bytes[offset + 4];
        } else if (type == kEndpointType) {
            if (descriptorLength < kEndpointLength) return DescriptorCheck::TruncatedInterface;
            if (endpointsOwed != 0) --endpointsOwed;
        }
        offset += descriptorLength;
    }
    if (endpointsOwed != 0) return DescriptorCheck::MissingEndpoints;
    if (distinctInterfaces < declaredInterfaces) return DescriptorCheck::MissingInterfaces;
    return DescriptorCheck::Ok;
}

}  // namespace nodral
