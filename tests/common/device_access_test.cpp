// The device access layer against NODRALDRV and stand-in devices: which
// devices a set accepts and in what order, where requests go, the ASIO
// facade's readings with and without the status block, and the rate change
// with and without the endpoint driver.
#include <cstring>

#include "shared/guids.h"
#include "tests/common/common_fixture.h"

namespace common_test {
namespace {

using nodral::ControlDeviceSet;
using nodral::kControlInterfaceGuid;
using nodral::kEndpointInterfaceGuid;

// Frees the set through the library's own release call whenever a SetPointer goes out of scope,
// including when a failed ASSERT ends the test early.
struct SetDeleter {
    void operator()(ControlDeviceSet* set) const { nodral::FreeControlDeviceSet(set); }
};
using SetPointer = std::unique_ptr<ControlDeviceSet, SetDeleter>;

// The result of OpenControlDevices is ignored, so tests judge the outcome only from the set's
// count and handle slots.
SetPointer OpenSet()
{
    SetPointer set(nodral::CreateControlDeviceSet());
    nodral::OpenControlDevices(*set, kControlInterfaceGuid);
    return set;
}

using DeviceAccessTest = CommonTest;

TEST_F(DeviceAccessTest, WithoutADeviceNothingIsOpenedAndRequestsAreNotSent)
{
    // With nothing plugged, every slot must stay INVALID_HANDLE_VALUE and each request below must
    // come back as failure or zero without reaching a driver.
    SetPointer set = OpenSet();
    EXPECT_EQ(set->count, 0);
    for (HANDLE handle : set->handles) EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    // An empty set selects nothing (no slot is below count 0).
    nodral::SelectDevice(*set, 0);
    EXPECT_EQ(nodral::SelectedHandle(*set), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(nodral::RequestSetBufferSize(*set, 512, 0));
    EXPECT_EQ(nodral::RequestBufferSize(*set), 0u);
    EXPECT_EQ(nodral::RequestStartStop(*set, 3, 3, 1), 1u);  // the start flag, unsent
    nodral::PendingControlRequest record{};
    EXPECT_EQ(nodral::PostNotificationRequest(*set, record), nodral::kNoDeviceSelected);
    // -1 is what Open reports when no device is found; a device held by another ASIO client gives
    // -2 instead, as the last test shows.
    EXPECT_EQ(nodral::asio_device::Open(), -1);
    EXPECT_EQ(nodral::asio_device::Count(), 0);
    // A count of zero shows that no handle was opened and then left behind by any of the calls
    // above.
    EXPECT_EQ(um::HandleCount(*process), 0u);
}

TEST_F(DeviceAccessTest, OpeningAfterASelectionOnAnEmptySetFillsSlotZero)
{
    // What lies before the set in memory must stay as it is.
    struct Guarded {
        // The guard words sit directly in front of the set, so any write landing before handles[0]
        // changes them, and the test checks them after EnsureOpen.
        uint64_t guard[2] = {0x5A5A5A5A5A5A5A5Aull, 0x5A5A5A5A5A5A5A5Aull};
        nodral::ControlDeviceSet set;
    } guarded;
    // The set is built by hand in the state a removal leaves: every slot invalid, count 0,
    // selected 0.
    for (HANDLE& handle : guarded.set.handles) handle = INVALID_HANDLE_VALUE;
    guarded.set.count = 0;
    guarded.set.selected = 0;
    nodral::SelectDevice(guarded.set, 0);  // the settings thread on a set the removal emptied
    machine.PlugIn();
    // EnsureOpen returns the number of open devices, here 1, and must place that handle in slot 0.
    ASSERT_EQ(nodral::EnsureOpen(guarded.set), 1);
    EXPECT_NE(guarded.set.handles[0], INVALID_HANDLE_VALUE);
    EXPECT_EQ(guarded.guard[0], 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(guarded.guard[1], 0x5A5A5A5A5A5A5A5Aull);
    // Selecting again after the open is needed; the earlier selection was made while count was 0.
    nodral::SelectDevice(guarded.set, 0);
    EXPECT_EQ(nodral::SelectedHandle(guarded.set), guarded.set.handles[0]);
    // This set is not a SetPointer, so its handle is closed here by hand.
    nodral::CloseAllDevices(guarded.set);
}

TEST_F(DeviceAccessTest, SelectCountsFromTheDeviceOpenedLast)
{
    machine.PlugIn();
    PlugAnotherDevice();
    SetPointer set = OpenSet();
    ASSERT_EQ(set->count, 2);
    EXPECT_NE(set->handles[0], INVALID_HANDLE_VALUE);
    EXPECT_NE(set->handles[1], INVALID_HANDLE_VALUE);
    // Slots past count keep INVALID_HANDLE_VALUE.
    for (int slot = 2; slot < nodral::kMaxControlDevices; ++slot) EXPECT_EQ(set->handles[slot], INVALID_HANDLE_VALUE);

    struct Case {
        int k;
        int selected;
    };
    // With count 2, select(k) maps k to slot count-1-k when k is in range: k=0 gives slot 1 and
    // k=1 gives slot 0. Any k at or past count falls back to slot count-1, so both k=2 and k=7
    // give slot 1.
    for (Case c : {Case{0, 1}, Case{1, 0}, Case{2, 1}, Case{7, 1}}) {
        nodral::SelectDevice(*set, c.k);
        EXPECT_EQ(set->selected, c.selected) << "select(" << c.k << ")";
    }

    // select(1) is the device opened first: the first interface, the one a
    // fresh handle reaches.
    nodral::SelectDevice(*set, 1);
    // select(1) is slot 0. A size set through it and then read through a fresh handle shows that
    // both reach the same device.
    ASSERT_TRUE(nodral::RequestSetBufferSize(*set, 512, 0));
    EXPECT_EQ(nodral::panel_device::GetBufferSizeOnFreshHandle(), 512u);
    nodral::SelectDevice(*set, 0);
    // select(0) is slot 1, the second device, which never saw the 512.
    EXPECT_NE(nodral::RequestBufferSize(*set), 512u);
    // The opposite direction: a size written through a fresh handle is read back through
    // select(1).
    EXPECT_TRUE(nodral::panel_device::SetBufferSizeOnFreshHandle(128));
    nodral::SelectDevice(*set, 1);
    EXPECT_EQ(nodral::RequestBufferSize(*set), 128u);
}

TEST_F(DeviceAccessTest, ARingAreaTooLargeForTheRequestIsRefusedUnsent)
{
    machine.PlugIn();
    PlugAnotherDevice();
    ASSERT_EQ(nodral::asio_device::Open(), 1);
    ASSERT_EQ(nodral::asio_device::Count(), 2);
    // 2 x 2 GiB does not fit the request's 32-bit size; wrapped, it would ask for 0 bytes: a free.
    void* area = nullptr;
    // 2 × 0x80000000 is 0x100000000, which is 0 in 32 bits. The call must fail and leave area null
    // rather than send that size.
    EXPECT_FALSE(nodral::asio_device::AllocateRingArea(&area, 0x80000000u));
    EXPECT_EQ(area, nullptr);
    // 4096 per device, 8192 in all, fits and maps an area.
    EXPECT_TRUE(nodral::asio_device::AllocateRingArea(&area, 4096));
    EXPECT_NE(area, nullptr);
    // A size of 0 releases the area mapped just above, so nothing stays mapped after the test.
    EXPECT_TRUE(nodral::asio_device::AllocateRingArea(&area, 0));
}

// The status block is the facade's until it closes the device: freeing the
// ring area (a host disposing its buffers, with another thread still asking
// for the latencies) must not take the view from under it.
TEST_F(DeviceAccessTest, FreeingTheRingAreaLeavesTheStatusBlockMapped)
{
    machine.PlugIn();
    ASSERT_EQ(nodral::asio_device::Open(), 1);
    void* area = nullptr;
    // The area is mapped and then released with size 0. After that the status block must still be
    // readable.
    ASSERT_TRUE(nodral::asio_device::AllocateRingArea(&area, 4096));
    ASSERT_TRUE(nodral::asio_device::AllocateRingArea(&area, 0));
    ASSERT_NE(nodral::asio_device::Status(), nullptr);
    EXPECT_EQ(nodral::asio_device::SampleRate(), 96000u);  // read from the view
    // 256 comes from the driver's view, not from the facade's own copy.
    EXPECT_EQ(nodral::asio_device::DriverBufferSize(), 256);
    nodral::asio_device::Close();
}

TEST_F(DeviceAccessTest, AHandleFailingTheHandshakeIsClosedAndNotCounted)
{
    for (uint32_t answer : {0u, nodral::kHandshakeProbe, nodral::kHandshakeAnswer + 1}) {
        SCOPED_TRACE(answer);
        g_interfaceStub.handshakeAnswer = answer;
        PlugStub(kControlInterfaceGuid, u"bad" + std::u16string(1, static_cast<char16_t>(u'0' + answer % 10)));
        // The USB device is plugged only on the first pass and stays for the rest.
        if (!machine.PluggedIn()) machine.PlugIn();
        const LONG opensBefore = g_interfaceStub.opens;
        const LONG closesBefore = g_interfaceStub.closes;
        SetPointer set = OpenSet();
        // The USB device passes (enumerated first); the stand-ins do not and are closed at once.
        EXPECT_EQ(set->count, 1);
        EXPECT_EQ(g_interfaceStub.opens - opensBefore, static_cast<LONG>(stubs.size()));
        EXPECT_EQ(g_interfaceStub.closes - closesBefore, static_cast<LONG>(stubs.size()));
        // Only the USB device's handle is left open.
        EXPECT_EQ(um::HandleCount(*process), 1u);
        nodral::SelectDevice(*set, 0);
        // The one accepted handle takes requests normally.
        EXPECT_TRUE(nodral::RequestSetBufferSize(*set, 256, 0));
    }
}

TEST_F(DeviceAccessTest, MoreInterfacesThanSlotsKeepTheFirstEightAccepted)
{
    for (int i = 0; i < nodral::kMaxControlDevices + 2; ++i) {
        PlugStub(kControlInterfaceGuid, std::u16string(1, static_cast<char16_t>(u'a' + i)));
    }
    SetPointer set = OpenSet();
    EXPECT_EQ(set->count, nodral::kMaxControlDevices);
    EXPECT_EQ(g_interfaceStub.opens, nodral::kMaxControlDevices);  // the rest are never opened
    EXPECT_EQ(um::HandleCount(*process), static_cast<size_t>(nodral::kMaxControlDevices));
    nodral::CloseAllDevices(*set);
    EXPECT_EQ(g_interfaceStub.closes, nodral::kMaxControlDevices);
    EXPECT_EQ(um::HandleCount(*process), 0u);
}

TEST_F(DeviceAccessTest, UnmappedStatusBlockReadsNeutralValuesAndTheRateFromTheSettings)
{
    // The stand-in accepts the handshake but refuses the mapping.
    g_interfaceStub.settingsRate = 44100;
    g_interfaceStub.settingsLatency = 4;
    PlugStub(kControlInterfaceGuid);
    ASSERT_EQ(nodral::asio_device::Open(), 1);
    EXPECT_EQ(nodral::asio_device::Status(), nullptr);
    EXPECT_EQ(nodral::asio_device::DriverBufferSize(), -1);
    EXPECT_EQ(nodral::asio_device::PendingSamples(), 0u);
    EXPECT_EQ(nodral::asio_device::SampleRate(), 44100u);
    // These two calls would otherwise write the block. They are made only to show they run when no
    // block is mapped.
    nodral::asio_device::ConsumePending(64);  // nothing to touch
    nodral::asio_device::KeepAlive();
}

TEST_F(DeviceAccessTest, LatencyOutsideTwoToTenReadsTen)
{
    PlugStub(kControlInterfaceGuid);
    ASSERT_EQ(nodral::asio_device::Open(), 1);
    struct Case {
        uint32_t stored;
        uint32_t reported;
    };
    // The setting is changed between calls without reopening, so LatencyValue reads it again each
    // time. Stored values 0, 1 and 11 report 10; values 2, 7 and 10 pass through unchanged.
    for (Case c : {Case{1, 10}, Case{11, 10}, Case{0, 10}, Case{2, 2}, Case{7, 7}, Case{10, 10}}) {
        g_interfaceStub.settingsLatency = c.stored;
        EXPECT_EQ(nodral::asio_device::LatencyValue(), c.reported) << "stored " << c.stored;
    }
}

TEST_F(DeviceAccessTest, MappedStatusBlockFollowsTheDriver)
{
    machine.PlugIn();
    ASSERT_EQ(nodral::asio_device::Open(), 1);
    nodral::StatusBlock* status = nodral::asio_device::Status();
    ASSERT_NE(status, nullptr);
    EXPECT_NE(nodral::asio_device::ClientToken(), 0u);
    // The size is read back both from the facade and from the driver's view, and both must be 128.
    ASSERT_TRUE(nodral::asio_device::SetBufferSize(128));
    EXPECT_EQ(nodral::asio_device::BufferSize(), 128u);
    EXPECT_EQ(nodral::asio_device::DriverBufferSize(), 128);
    EXPECT_EQ(nodral::asio_device::SampleRate(), status->sampleRate);
    nodral::asio_device::ResetPending(300);
    nodral::asio_device::ConsumePending(128);
    // ResetPending(300) followed by ConsumePending(128) leaves 300 − 128 = 172.
    EXPECT_EQ(nodral::asio_device::PendingSamples(), 172u);
    nodral::asio_device::KeepAlive();
    // The test reads the keep-alive word through the mapped pointer, so KeepAlive and
    // ClearKeepAlive must write the shared block itself.
    EXPECT_EQ(status->keepAlive, nodral::kKeepAliveAcknowledged);
    nodral::asio_device::ClearKeepAlive();
    EXPECT_EQ(status->keepAlive, 0u);
    nodral::asio_device::Close();
    EXPECT_EQ(nodral::asio_device::Status(), nullptr);
    // Close must both unmap the block and close every handle it opened.
    EXPECT_EQ(um::HandleCount(*process), 0u);
}

TEST_F(DeviceAccessTest, RateChangeWithoutTheEndpointDriverStillReachesTheControlDriver)
{
    machine.PlugIn();
    ASSERT_EQ(nodral::asio_device::Open(), 1);
    const uint32_t oldRate = nodral::asio_device::SampleRate();
    // Picks whichever of 48000 and 44100 differs from the current rate, so a real change takes
    // place.
    const uint32_t newRate = oldRate == 48000 ? 44100 : 48000;
    testing::internal::CaptureStdout();
    // The change succeeds even though the endpoint interface cannot be opened. The single printed
    // line is the only trace of that failure.
    EXPECT_EQ(nodral::asio_device::SetSampleRate(oldRate, newRate), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open device. Error 2\n");
    EXPECT_EQ(nodral::asio_device::SampleRate(), newRate);

    // The settings program's way: the same single line, and the rate is read back.
    nodral::asio_device::Close();
    // The facade is closed, so the panel's set is created and opened here by hand in its place.
    nodral::panel_device::Set() = nodral::CreateControlDeviceSet();
    ASSERT_EQ(nodral::EnsureOpen(*nodral::panel_device::Set()), 1);
    nodral::SelectDevice(*nodral::panel_device::Set(), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(nodral::panel_device::SetSampleRate(oldRate));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open device. Error 2\n");
    ASSERT_TRUE(nodral::panel_device::ReadSettings());
    // Reading the settings back shows the control driver took oldRate again.
    EXPECT_EQ(nodral::panel_device::Settings().sampleRate, oldRate);
}

TEST_F(DeviceAccessTest, RateChangeNotifiesTheEndpointInterfaceBeforeAndAfter)
{
    machine.PlugIn();
    PlugStub(kEndpointInterfaceGuid);
    ASSERT_EQ(nodral::asio_device::Open(), 1);
    const uint32_t oldRate = nodral::asio_device::SampleRate();
    const uint32_t newRate = oldRate == 48000 ? 44100 : 48000;
    testing::internal::CaptureStdout();
    nodral::asio_device::SetSampleRate(oldRate, newRate);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_interfaceStub.notifications, 2);
    EXPECT_EQ(g_interfaceStub.lastCommand, 16u);
    // The notification sent after the change arrives last, carrying the new rate in word 68 and 0
    // in word 72.
    EXPECT_EQ(g_interfaceStub.lastWord68, newRate);
    EXPECT_EQ(g_interfaceStub.lastWord72, 0u);
    // Each notification used a handle of its own, closed after it.
    EXPECT_EQ(g_interfaceStub.opens, 2);
    EXPECT_EQ(g_interfaceStub.closes, 2);
    // Calling the notification sent before the change directly returns 1. It records its own
    // command and puts oldRate in word 72.
    EXPECT_EQ(nodral::NotifyRateAboutToChange(newRate, oldRate), 1u);
    EXPECT_EQ(g_interfaceStub.lastCommand, 15u);
    EXPECT_EQ(g_interfaceStub.lastWord72, oldRate);
}

TEST_F(DeviceAccessTest, AnotherAsioClientOwningTheStreamRefusesTheOpen)
{
    machine.PlugIn();
    // Another ASIO host streams from its own process.
    um::Process& host = um::CreateProcess("other host");
    std::optional<um::ProcessScope> hostScope(std::in_place, host);
    // The host's set, mapping and area are created under its own scope, so the handles belong to
    // that process and not to the test's.
    SetPointer hostSet = OpenSet();
    nodral::SelectDevice(*hostSet, 0);
    nodral::StatusBlock* status = nullptr;
    uint64_t token = 0;
    ASSERT_TRUE(nodral::RequestMapStatus(*hostSet, 1, &status, &token));
    ASSERT_NE(status, nullptr);
    void* area = nullptr;
    ASSERT_TRUE(nodral::RequestSharedArea(*hostSet, 4096, &area, token, nullptr));
    ASSERT_NE(area, nullptr);
    // Acknowledging the keep-alive and starting the stream makes the host count as the live owner,
    // which RequestAsioOwner then reports as nonzero.
    status->keepAlive = nodral::kKeepAliveAcknowledged;
    nodral::RequestStartStop(*hostSet, 3, 3, 1);
    EXPECT_NE(nodral::RequestAsioOwner(*hostSet), 0u);
    hostScope.reset();

    // -2 marks a device held by another client. The refused open must leave no handle in the
    // test's process.
    EXPECT_EQ(nodral::asio_device::Open(), -2);
    EXPECT_EQ(nodral::asio_device::Count(), 0);
    EXPECT_EQ(um::HandleCount(*process), 0u);

    // The host's scope is entered again so that its stop, area release and unmap run as the
    // process that owns them.
    hostScope.emplace(host);
    nodral::RequestStartStop(*hostSet, 3, 3, 0);
    EXPECT_TRUE(nodral::RequestSharedArea(*hostSet, 0, &area, token, status));
    EXPECT_TRUE(nodral::RequestMapStatus(*hostSet, 0, &status, &token));
    hostSet.reset();
    hostScope.reset();
    um::EndProcess(host);
    // Once the host has released everything and ended, the same Open succeeds.
    EXPECT_EQ(nodral::asio_device::Open(), 1);
}

}  // namespace
}  // namespace common_test
