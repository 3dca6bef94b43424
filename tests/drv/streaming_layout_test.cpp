// The check of the active streaming settings' endpoints, over the simulated
// device's configuration descriptor and alterations of it.
#include <gtest/gtest.h>

#include <functional>

#include "drv/descriptor_check.h"
#include "drv_test_support.h"

namespace {

using nodral::LayoutCheck;

// Standard USB descriptor type codes, matched against the second byte of each descriptor.
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kInterfaceType = 4;

// The endpoint descriptors in order: playback data, feedback, capture data.
uint8_t* Endpoint(std::vector<uint8_t>& config, size_t which)
{
    // .at throws std::out_of_range if there are fewer endpoint descriptors than the index asks
    // for, which fails the test.
    return &config[drvtest::DescriptorOffsets(config, kEndpointType).at(which)];
}

// Stores wMaxPacketSize little-endian in bytes 4 and 5 of an endpoint descriptor, where bits 11
// and 12 of the value count extra transactions.
void SetMaxPacket(uint8_t* endpoint, uint16_t value)
{
    endpoint[4] = uint8_t(value);
    endpoint[5] = uint8_t(value >> 8);
}

// Only the rate varies between checks; every other field of the layout stays fixed.
nodral::StreamingLayout Layout(uint32_t rate)
{
    return nodral::StreamingLayout{1, 2, 1, rate, 6, 1024};
}

// The whole descriptor must pass the structural check first, so a layout verdict never comes from
// malformed bytes.
LayoutCheck Check(const std::vector<uint8_t>& config, uint32_t rate = 96000)
{
    EXPECT_EQ(nodral::CheckConfigurationDescriptor(config.data(), config.size()), nodral::DescriptorCheck::Ok);
    return nodral::CheckStreamingLayout(config.data(), config.size(), Layout(rate));
}

TEST(StreamingLayout, LargestPacketHoldsTheWholeFramesAndOneForAnyRemainder)
{
    // The size is the frames per packet, rounded up when there is a remainder, times 6 bytes:
    // 5.5125 frames round up to 6, and 6 × 6 = 36.
    EXPECT_EQ(nodral::LargestPacketBytes(96000, 6), 72u);   // 12 frames exactly
    EXPECT_EQ(nodral::LargestPacketBytes(44100, 6), 36u);   // 5.5125 frames
    EXPECT_EQ(nodral::LargestPacketBytes(88200, 6), 72u);   // 11.025 frames
    EXPECT_EQ(nodral::LargestPacketBytes(104000, 6), 78u);  // 13 frames exactly
}

TEST(StreamingLayout, TheSimulatedDeviceIsUsableAtEveryRateItSupports)
{
    // The failing rate is printed with the mismatch.
    for (uint32_t rate : sim::Uac2Device::kSupportedRates)
        EXPECT_EQ(Check(drvtest::DeviceConfiguration(), rate), LayoutCheck::Ok) << rate;
}

struct LayoutCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> alter;
    LayoutCheck expected;
    // Cases that leave the rate out are checked at 96 kHz.
    uint32_t rate = 96000;
};

TEST(StreamingLayout, RefusesSettingsThatCannotCarryTheStreams)
{
    // Each case changes one thing: 71 and 35 are one byte short of 72 and 36, 1025 is one past
    // 1024, and 0x0800 | 600 means two transactions of 600 bytes, 1200 in all.
    const LayoutCase cases[] = {
        {"playback data endpoint is bulk", [](auto& c) { Endpoint(c, 0)[3] = 0x02; }, LayoutCheck::NotIsochronous},
        {"feedback endpoint is interrupt", [](auto& c) { Endpoint(c, 1)[3] = 0x03; }, LayoutCheck::NotIsochronous},
        {"capture endpoint is bulk", [](auto& c) { Endpoint(c, 2)[3] = 0x02; }, LayoutCheck::NotIsochronous},
        {"playback data endpoint points in", [](auto& c) { Endpoint(c, 0)[2] = 0x83; },
         LayoutCheck::UnexpectedEndpoint},
        {"feedback endpoint points out", [](auto& c) { Endpoint(c, 1)[2] = 0x02; }, LayoutCheck::UnexpectedEndpoint},
        {"capture endpoint points out", [](auto& c) { Endpoint(c, 2)[2] = 0x02; }, LayoutCheck::UnexpectedEndpoint},
        {"feedback packets of 8 bytes", [](auto& c) { SetMaxPacket(Endpoint(c, 1), 8); },
         LayoutCheck::FeedbackPacketSize},
        {"feedback packets of 3 bytes", [](auto& c) { SetMaxPacket(Endpoint(c, 1), 3); },
         LayoutCheck::FeedbackPacketSize},
        {"playback packets one byte short", [](auto& c) { SetMaxPacket(Endpoint(c, 0), 71); },
         LayoutCheck::PacketTooSmall},
        {"capture packets one byte short", [](auto& c) { SetMaxPacket(Endpoint(c, 2), 71); },
         LayoutCheck::PacketTooSmall},
        {"44.1 kHz needs six frames", [](auto& c) { SetMaxPacket(Endpoint(c, 0), 35); }, LayoutCheck::PacketTooSmall,
         44100},
        {"capture packets past their room", [](auto& c) { SetMaxPacket(Endpoint(c, 2), 1025); },
         LayoutCheck::PacketTooLarge},
        {"capture packets past their room in extra transactions",
         [](auto& c) { SetMaxPacket(Endpoint(c, 2), 0x0800 | 600); }, LayoutCheck::PacketTooLarge},
        {"no active capture setting", [](auto& c) { c[drvtest::DescriptorOffsets(c, kInterfaceType).back() + 3] = 2; },
         LayoutCheck::MissingSetting},
        {"active playback setting without endpoints",
         [](auto& c) {
             // Interface 1 setting 1 declares no endpoints; its two become
             // trailing descriptors of another kind.
             c[drvtest::DescriptorOffsets(c, kInterfaceType).at(2) + 4] = 0;
             // Retyping the playback data endpoint removes it from the endpoint offsets.
             Endpoint(c, 0)[1] = 0x25;  // the playback data endpoint,
             // After the line above, index 0 is what used to be the feedback endpoint, so this
             // same call retypes that endpoint.
             Endpoint(c, 0)[1] = 0x25;  // then the feedback endpoint
         },
         LayoutCheck::MissingEndpoint},
    };
    // Each case alters a fresh copy of the descriptor, and its name tags any failure.
    for (const LayoutCase& c : cases) {
        std::vector<uint8_t> config = drvtest::DeviceConfiguration();
        c.alter(config);
        EXPECT_EQ(Check(config, c.rate), c.expected) << c.name;
    }
}

TEST(StreamingLayout, AcceptsExactFitsAndLargerDataPackets)
{
    // 1024 fills the capture room exactly, and 0x1000 | 512 means three transactions of 512 bytes,
    // which the playback endpoint may have.
    const std::pair<const char*, std::function<void(std::vector<uint8_t>&)>> cases[] = {
        {"playback and capture packets of exactly 12 frames",
         [](auto& c) {
             // 72 bytes is the exact fit for 12 frames at 96 kHz.
             SetMaxPacket(Endpoint(c, 0), 72);
             SetMaxPacket(Endpoint(c, 2), 72);
         }},
        {"capture packets filling their room", [](auto& c) { SetMaxPacket(Endpoint(c, 2), 1024); }},
        {"high-bandwidth playback endpoint", [](auto& c) { SetMaxPacket(Endpoint(c, 0), 0x1000 | 512); }},
    };
    for (const auto& [name, alter] : cases) {
        std::vector<uint8_t> config = drvtest::DeviceConfiguration();
        alter(config);
        EXPECT_EQ(Check(config), LayoutCheck::Ok) << name;
    }
}

}  // namespace
