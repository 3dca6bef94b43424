// USBD helpers: descriptor parsing (also of malformed configurations, which
// ASan watches for reads out of bounds) and the select-configuration request.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/usb/usbd_lib.h"
#include "sim/uac2_descriptors.h"

namespace {

// The vector is returned by value, so each test owns its copy and can take pointers into it.
std::vector<uint8_t> SimConfiguration()
{
    return sim::ConfigurationDescriptorBytes();
}

// The pointer aliases the vector's storage; it stays valid only while the vector lives and is not
// resized.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<uint8_t>& bytes)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

TEST(UsbdParse, FindsEveryInterfaceSettingOfTheDevice)
{
    std::vector<uint8_t> bytes = SimConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR config = AsConfiguration(bytes);
    // One expected interface: its number, its alternate setting and the endpoint count that
    // setting must declare.
    struct Case {
        LONG number, setting;
        UCHAR endpoints;
    };
    // Interface 0 has only setting 0 and no endpoints; interfaces 1 and 2 each have an
    // endpointless setting 0 and a setting 1 with two and one endpoints.
    for (const Case c : {Case{0, 0, 0}, {1, 0, 0}, {1, 1, 2}, {2, 0, 0}, {2, 1, 1}}) {
        // Passing the configuration as the start position searches from its beginning, and each -1
        // leaves that criterion out, so only number and setting decide the match.
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(config, config, c.number, c.setting, -1, -1, -1);
        ASSERT_NE(found, nullptr) << c.number << "/" << c.setting;
        EXPECT_EQ(found->bInterfaceNumber, c.number);
        EXPECT_EQ(found->bAlternateSetting, c.setting);
        EXPECT_EQ(found->bNumEndpoints, c.endpoints);
    }
    // There is no interface 3, and interface 0 has no setting 1, so both searches must return null
    // rather than a near match.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 3, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 0, 1, -1, -1, -1), nullptr);

    // Walking with the start position finds all five interface descriptors in order.
    int count = 0;
    // Each step restarts just past the previous match by adding its bLength; restarting at the
    // match itself would find the same descriptor forever. The five are 0/0, 1/0, 1/1, 2/0 and
    // 2/1.
    for (PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
         d != nullptr;
         d = USBD_ParseConfigurationDescriptorEx(config, reinterpret_cast<PUCHAR>(d) + d->bLength, -1, -1, -1, -1, -1))
        ++count;
    EXPECT_EQ(count, 5);
    // Class criteria: the one audio control interface.
    PUSB_INTERFACE_DESCRIPTOR control = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 1, 1, -1);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->bInterfaceNumber, 0);
}

TEST(UsbdParse, ParseDescriptorsFindsEndpointsOfASetting)
{
    std::vector<uint8_t> bytes = SimConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR config = AsConfiguration(bytes);
    // Setting 1 of interface 1 is the one with two endpoints, and it serves as the start position
    // for the endpoint search below.
    PUSB_INTERFACE_DESCRIPTOR playback = USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1);
    ASSERT_NE(playback, nullptr);
    // USBD_ParseDescriptors scans from the start position up to config plus wTotalLength and
    // returns the first descriptor of the given type, here the first endpoint after the playback
    // interface.
    auto* first = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        USBD_ParseDescriptors(config, config->wTotalLength, playback, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bEndpointAddress, sim::kPlaybackEndpoint);
    // Starting one bLength past the first endpoint skips it, so the next endpoint in the same
    // setting is found.
    auto* second = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
        config, config->wTotalLength, reinterpret_cast<PUCHAR>(first) + first->bLength, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bEndpointAddress, sim::kFeedbackEndpoint);
    // The unary plus turns the field into a plain int value, so EXPECT_EQ, which takes its
    // arguments by reference, does not bind to the struct field itself.
    EXPECT_EQ(+second->wMaxPacketSize, 4);
}

// Malformed configurations: the parser stops instead of reading past the
// bytes it was given. Each case copies the bytes into a buffer of exactly
// `bufferLength` so that ASan catches any stray read.
TEST(UsbdParse, MalformedConfigurationsAreNeverReadOutOfBounds)
{
    const std::vector<uint8_t> good = SimConfiguration();
    const size_t firstInterface = 9 + 8;  // after the configuration and association descriptors
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        size_t bufferLength;  // 0: the mutated size
        // Whether setting 1 of interface 2 must still be found after the mutation.
        bool interface2Found;
    };
    // Every corruption hits before interface 2, so a parser that stops there reports it missing:
    // bLength 0 would never advance, 1 is shorter than any descriptor, 0xFF runs past the end, and
    // wTotalLength 0xFFFF claims far more than the 200 bytes left.
    const Case cases[] = {
        {"intact", [](auto&) {}, 0, true},
        {"truncated before interface 2", [&](auto& b) { b.resize(150); }, 0, false},
        {"truncated inside a descriptor", [&](auto& b) { b.resize(firstInterface + 4); }, 0, false},
        {"bLength 0", [&](auto& b) { b[firstInterface] = 0; }, 0, false},
        {"bLength 1", [&](auto& b) { b[firstInterface] = 1; }, 0, false},
        {"bLength past the end", [&](auto& b) { b[firstInterface] = 0xFF; }, 0, false},
        {"wTotalLength past the buffer", [&](auto& b) { b[2] = 0xFF, b[3] = 0xFF, b.resize(200); }, 0, false},
        {"wTotalLength below the header", [&](auto& b) { b[2] = 5, b[3] = 0; }, 0, false},
        {"only the header", [&](auto& b) { b.resize(9); }, 0, false},
        {"shorter than a header", [&](auto& b) { b.resize(4); }, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> mutated = good;
        c.mutate(mutated);
        const size_t length = c.bufferLength ? c.bufferLength : mutated.size();
        // A heap block of exactly `length` bytes puts a one-byte overrun straight into ASan's
        // redzone, which a vector with spare capacity might not.
        auto* exact = new uint8_t[length];
        // At most the mutated bytes are copied, so the copy itself never reads past the vector.
        std::memcpy(exact, mutated.data(), std::min(length, mutated.size()));
        auto* config = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(exact);
        const PUSB_INTERFACE_DESCRIPTOR found =
            UsbdParseInterfaceDescriptorBounded(config, length, nullptr, 2, 1, -1, -1, -1);
        EXPECT_EQ(found != nullptr, c.interface2Found) << c.name;
        // A start position outside the buffer finds nothing.
        EXPECT_EQ(UsbdParseInterfaceDescriptorBounded(config, length, exact + length, -1, -1, -1, -1, -1), nullptr)
            << c.name;
        delete[] exact;
    }
}

TEST(UsbdCreateConfigurationRequest, SizesAndLinksEveryInterface)
{
    std::vector<uint8_t> bytes = SimConfiguration();
    PUSB_CONFIGURATION_DESCRIPTOR config = AsConfiguration(bytes);
    // Alternate setting 1 of both streaming interfaces, so that pipes are sized too.
    USBD_INTERFACE_LIST_ENTRY list[4] = {
        {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(config, config, 2, 1, -1, -1, -1), nullptr},
        {nullptr, nullptr},
    };
    // Expected size: 40 bytes before the first interface entry, then 24 per interface plus 24 per
    // pipe, that is 24 for interface 0, 72 for interface 1 with two pipes and 48 for interface 2
    // with one, 184 in all.
    const SIZE_T size = UsbdConfigurationRequestSize(list);
    EXPECT_EQ(size, 40u + 24u + (24u + 2 * 24u) + (24u + 24u));

    // Whole 64-bit words give the URB 8-byte alignment and zeroed memory; 184 bytes round up to 23
    // words.
    std::vector<uint64_t> storage((size + 7) / 8, 0);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    // Formatting fills the header and points each list entry's Interface at its slot inside the
    // URB, so the offsets below check the layout.
    UsbdFormatConfigurationRequest(urb, size, config, list);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, size);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    auto* base = reinterpret_cast<PUCHAR>(urb);
    // Entries follow one another with no gaps: 40, then 40 + 24 = 64, then 64 + 72 = 136.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[0].Interface) - base, 40);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface) - base, 40 + 24);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[2].Interface) - base, 40 + 24 + 72);
    EXPECT_EQ(list[1].Interface->Length, 72);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    // With no maximum transfer size given, every pipe gets the default.
    EXPECT_EQ(list[1].Interface->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
}

}  // namespace
