// A machine with NODRALDRV and the stand-in endpoint driver on its child.
#pragma once

#include <gtest/gtest.h>

#include "drv/driver.h"
#include "drv/usb_audio_device.h"
#include "sim/machine.h"
#include "tests/drv_pnp/endpoint_stub.h"

namespace pnptest {

class PnpFixture : public ::testing::Test {
protected:
    // Installs the endpoint stub in the kernel before plugging in, so its driver is in place when
    // the child node appears. The assertion stops the test unless the device node reached Started.
    void Plug(EndpointOptions options = {})
    {
        InstallEndpointStub(machine.Kernel(), options);
        machine.PlugIn();
        ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
    }

    void TearDown() override
    {
        // Unplugs first and lets 5 ms of virtual time pass so the removal work runs. Only then are
        // the driver pool and the endpoint's tagged pool expected to be empty.
        machine.Unplug();
        machine.AdvanceMs(5);
        EXPECT_EQ(machine.DriverPool().blocks, 0u);
        EXPECT_EQ(machine.Kernel().PoolByTag(kEndpointPoolTag).blocks, 0u);
        const auto failures = machine.VerifierFailures();
        // gtest builds the streamed message only when the expectation fails, so front() is read
        // only when the list has an entry.
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    PDEVICE_OBJECT ChildPdo() { return machine.Kernel().Pnp().Pdo(machine.ChildNode()); }

    NTSTATUS SendToDevice(UCHAR minor)
    {
        return machine.Kernel().Pnp().SendPnpIrp(machine.DeviceNode(), minor, nullptr, nullptr);
    }

    nodral::Mixer* Mixer() { return machine.Engine()->engine.mixer; }
    uint32_t ChannelMask(uint32_t client, uint32_t direction) { return Mixer()->channelMask[client][direction]; }

    sim::Machine machine;
};

}  // namespace pnptest
