// End to end in virtual time: an ASIO-like client maps the StatusBlock,
// allocates the shared buffer, registers two capture and two playback
// ChannelRings, keeps notification requests parked and, woken once per
// capture transfer, moves the samples that became due. The device plays a
// counter ramp into its inputs; the client plays its own ramp out.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drv/usb_audio_device.h"
#include "shared/ring_formats.h"
#include "shared/status_block.h"
#include "sim/audio_source.h"
#include "tests/common/ramp_tail.h"
#include "tests/drv_control/asio_like_client.h"

namespace {

using nodral::ChannelRing;
using nodral::ControlRequest;
using nodral::kChannelRingBytes;
using nodral::kChannelRingCapacity;
using nodral::kGroupAsio;
using nodral::kGroupDevice;
using nodral_test::AnalyseRampTail;
using nodral_test::AsioLikeClient;
using nodral_test::ControlClient;
using nodral_test::RampTail;

class AsioEndToEnd : public ::testing::TestWithParam<uint32_t> {};

// 192 frames do not divide the 4096-sample rings: reads and writes cross
// their ends regularly.
TEST_P(AsioEndToEnd, RampsPassBitExactBothWaysForAMinute)
{
    constexpr uint64_t kMilliseconds = 60'000;
    sim::Machine machine;
    machine.Device().SetCaptureSource(std::make_shared<sim::CounterRamp>());
    machine.Device().SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
    machine.PlugIn();
    ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
    ASSERT_EQ(ControlClient(machine, "panel").SetBufferSize(GetParam()), STATUS_SUCCESS);
    machine.AdvanceMs(50);

    AsioLikeClient client(machine);
    ASSERT_NO_FATAL_FAILURE(client.Open());
    ASSERT_EQ(client.BufferSize(), GetParam());
    ASSERT_NO_FATAL_FAILURE(client.CreateBuffers());
    ASSERT_NO_FATAL_FAILURE(client.Start());
    const sim::SinkReport atStart = machine.Device().PlaybackReport();
    for (uint64_t ms = 0; ms < kMilliseconds; ++ms) {
        machine.AdvanceMs(1);
        ASSERT_NO_FATAL_FAILURE(client.Wake());
    }
    const sim::SinkReport sink = machine.Device().PlaybackReport();
    ASSERT_NO_FATAL_FAILURE(client.Stop());

    EXPECT_GE(client.Notifications(), kMilliseconds - 2);  // once per capture transfer
    EXPECT_GE(client.CapturedFrames(), (kMilliseconds - 20) * 96);
    EXPECT_EQ(client.CaptureErrors(), 0u);
    EXPECT_EQ(client.ShortCaptureBuffers(), 0u);
    EXPECT_GE(sink.comparedFrames, (kMilliseconds - 20) * 96);
    EXPECT_EQ(sink.sampleErrors, 0u) << "first error at frame " << sink.firstErrorFrame;
    EXPECT_EQ(sink.underrunEvents, atStart.underrunEvents);
    EXPECT_EQ(sink.gapEvents, atStart.gapEvents);
    EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, AsioEndToEnd, ::testing::Values(256u, 192u));

class AsioStop : public ::testing::TestWithParam<uint32_t> {};

// The last client stopping leaves the rings running: the device plays the
// client's ramp in order to wherever it ends, then nothing but silence. The
// stop lands at several places within a period and a transfer.
TEST_P(AsioStop, TheDevicePlaysTheRampInOrderThenSilence)
{
    for (uint64_t playMs = 40; playMs < 44; ++playMs) {
        SCOPED_TRACE(testing::Message() << "stopped after " << playMs << " ms");
        sim::Machine machine;
        machine.PlugIn();
        ASSERT_EQ(ControlClient(machine, "panel").SetBufferSize(GetParam()), STATUS_SUCCESS);
        machine.AdvanceMs(20);
        AsioLikeClient client(machine);
        ASSERT_NO_FATAL_FAILURE(client.Open());
        ASSERT_NO_FATAL_FAILURE(client.CreateBuffers());
        ASSERT_NO_FATAL_FAILURE(client.Start());
        for (uint64_t ms = 0; ms < playMs; ++ms) {
            machine.AdvanceMs(1);
            ASSERT_NO_FATAL_FAILURE(client.Wake());
        }
        ASSERT_NO_FATAL_FAILURE(client.Stop());
        machine.AdvanceMs(30);

        const RampTail tail = AnalyseRampTail(machine.Device().PlaybackRecording());
        EXPECT_GE(tail.rampFrames, (playMs - 10) * 96);
        EXPECT_EQ(tail.outOfOrder, 0u) << "first at ramp frame " << tail.firstOutOfOrder << " of " << tail.rampFrames
                                    << ", " << tail.jump << " frames off";
        EXPECT_EQ(tail.loudAfter, 0u) << "frames after the ramp ended";
        machine.Unplug();
        EXPECT_TRUE(machine.VerifierFailures().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, AsioStop, ::testing::Values(128u, 192u, 256u));

// Streams `host` for `ms` milliseconds, waking it after each.
void Stream(sim::Machine& machine, AsioLikeClient& host, int ms)
{
    for (int i = 0; i < ms; ++i) {
        machine.AdvanceMs(1);
        ASSERT_NO_FATAL_FAILURE(host.Wake());
    }
}

// A host killed while it streams leaves nothing that keeps the next one out:
// with its process go its ASIO channels and the owner word, so a host
// started at once finds the stream free, takes it and streams.
TEST(AsioHosts, ACrashedHostLeavesTheStreamFreeForTheNext)
{
    sim::Machine machine;
    machine.PlugIn();
    machine.AdvanceMs(20);
    {
        AsioLikeClient crashed(machine);
        ASSERT_NO_FATAL_FAILURE(crashed.Open());
        ASSERT_NO_FATAL_FAILURE(crashed.CreateBuffers());
        ASSERT_NO_FATAL_FAILURE(crashed.Start());
        ASSERT_NO_FATAL_FAILURE(Stream(machine, crashed, 20));
        ASSERT_NE(crashed.OwnerWord(), 0u);  // what a second host sees while this one lives
        crashed.Crash();
    }
    ControlClient panel(machine, "panel");
    ControlRequest* activity = panel.Request(nodral::kGroupSettings, 10);
    activity->arg48 = nodral::kClientAsio;
    activity->arg52 = -1;
    ASSERT_EQ(panel.Send(activity), STATUS_SUCCESS);
    EXPECT_EQ(activity->arg88, 0u);  // its channels went with it

    AsioLikeClient next(machine);
    ASSERT_NO_FATAL_FAILURE(next.Open());
    EXPECT_EQ(next.OwnerWord(), 0u);
    ASSERT_NO_FATAL_FAILURE(next.CreateBuffers());
    ASSERT_NO_FATAL_FAILURE(next.Start());
    ASSERT_NO_FATAL_FAILURE(Stream(machine, next, 50));
    EXPECT_GE(next.Notifications(), 45u);
    EXPECT_GT(next.CapturedFrames(), 0u);
    EXPECT_EQ(next.CaptureErrors(), 0u);
    ASSERT_NO_FATAL_FAILURE(next.Stop());
    EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
}

// A host still holding a handle on an unplugged device keeps what it had of
// that device, but not of the driver: a host on the device plugged in again
// gets its own shared buffer and streams, while the first can still release
// what it holds and end cleanly.
TEST(AsioHosts, AHostOnARemovedDeviceDoesNotKeepTheRepluggedDeviceFromANewHost)
{
    sim::Machine machine;
    machine.PlugIn();
    machine.AdvanceMs(20);
    AsioLikeClient stale(machine);
    ASSERT_NO_FATAL_FAILURE(stale.Open());
    ASSERT_NO_FATAL_FAILURE(stale.CreateBuffers());
    ASSERT_NO_FATAL_FAILURE(stale.Start());
    ASSERT_NO_FATAL_FAILURE(Stream(machine, stale, 10));
    machine.Unplug();
    machine.AdvanceMs(5);
    machine.PlugIn();
    ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
    machine.AdvanceMs(20);

    AsioLikeClient fresh(machine);
    ASSERT_NO_FATAL_FAILURE(fresh.Open());
    ASSERT_NO_FATAL_FAILURE(fresh.CreateBuffers());
    ASSERT_NO_FATAL_FAILURE(fresh.Start());
    ASSERT_NO_FATAL_FAILURE(Stream(machine, fresh, 40));
    EXPECT_GE(fresh.Notifications(), 35u);
    EXPECT_EQ(fresh.CaptureErrors(), 0u);

    // The stale host's release paths still work on its removed device.
    EXPECT_EQ(stale.Control().Free(stale.Control().MappingId()), STATUS_SUCCESS);
    EXPECT_EQ(stale.Control().Process().MappingCount(), 1u);  // its StatusBlock view, until it ends
    stale.Crash();
    ASSERT_NO_FATAL_FAILURE(fresh.Stop());
    fresh.Crash();
    machine.Unplug();
    machine.AdvanceMs(5);
    EXPECT_EQ(machine.DriverPool().blocks, 0u);
    EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
}

}  // namespace
