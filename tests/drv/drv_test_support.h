// Helpers shared by the driver's end-to-end tests.
#pragma once

#include <functional>

#include <gtest/gtest.h>
#include <vector>

#include "drv/driver.h"
#include "drv/usb_audio_device.h"
#include "sim/machine.h"
#include "sim/uac2_descriptors.h"

namespace drvtest {

// Runs `body` as NODRALDRV's own code at PASSIVE_LEVEL in a system thread
// (how the PnP manager or a control request would reach the engine).
inline void AsDriver(sim::Machine& machine, const std::function<void()>& body)
{
    km::CallAsDriver(machine.Kernel().LoadedDriver("NODRALDRV"), "test", body);
}

// The configuration descriptor of the simulated device, for a test to alter.
inline std::vector<uint8_t> DeviceConfiguration()
{
    return sim::ConfigurationDescriptorBytes();
}

// Offsets of every descriptor of a given type in a configuration descriptor.
inline std::vector<size_t> DescriptorOffsets(const std::vector<uint8_t>& config, uint8_t type)
{
    std::vector<size_t> offsets;
    for (size_t offset = 0; offset + 1 < config.size() && config[offset] != 0; offset += config[offset]) {
        if (config[offset + 1] == type) offsets.push_back(offset);
    }
    return offsets;
}

inline void SetTotalLength(std::vector<uint8_t>& config, size_t length)
{
    config[2] = uint8_t(length);
    config[3] = uint8_t(length >> 8);
}

// A machine per test; at the end the device is pulled out and NODRALDRV must
// have returned all its pool without a verifier failure.
class MachineTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (machine_.PluggedIn()) machine_.Unplug();
        machine_.AdvanceMs(5);
        EXPECT_EQ(machine_.DriverPool().blocks, 0u) << "pool left under NODRALDRV's tag";
        for (const std::string& failure : machine_.VerifierFailures()) ADD_FAILURE() << failure;
    }

    sim::Machine machine_;
};

}  // namespace drvtest
