// NODRALDRV on the machine: started by the PnP manager against the simulated
// device, streaming, and taken down again.
#include <gtest/gtest.h>

#include "drv/driver.h"
#include "drv/usb_audio_device.h"
#include "sim/machine.h"

namespace {

TEST(Machine, StartsStreamsAndGoesAwayClean)
{
    {
        sim::Machine machine;
        machine.PlugIn();
        ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
        ASSERT_NE(machine.Engine(), nullptr);
        machine.AdvanceMs(200);
        const sim::SinkReport sink = machine.Device().PlaybackReport();
        EXPECT_GT(sink.framesReceived, 0u);
        EXPECT_GT(machine.Device().CaptureCounts().framesSent, 0u);
        machine.Unplug();
        machine.AdvanceMs(10);
        EXPECT_EQ(machine.DriverPool().blocks, 0u);
        EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
        std::cout << machine.DebugText();
    }
}

}  // namespace
