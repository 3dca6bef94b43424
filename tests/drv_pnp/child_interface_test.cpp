// The child device's direct-call interface: the query, the references it
// counts, and MessageDisPatch as the endpoint driver uses it.
#include "shared/guids.h"
#include "tests/drv_pnp/pnp_fixture.h"

namespace pnptest {
namespace {

using nodral::ClientTableIndex;
using nodral::EndpointMessage;

// Uses the shared fixture unchanged. Its tests bind the endpoint driver through the child's query.
class ChildInterface : public PnpFixture {};

TEST_F(ChildInterface, QueryFillsTheTableAndCountsTheReference)
{
    // The endpoint binds without streaming, so the query's result is seen on its own.
    Plug({.streamAtStart = false});
    const EndpointState& endpoint = Endpoint();
    ASSERT_TRUE(endpoint.bound);
    EXPECT_EQ(endpoint.iface.size, 64);
    EXPECT_EQ(endpoint.iface.version, 1);
    EXPECT_EQ(endpoint.iface.context, machine.Control());
    EXPECT_EQ(endpoint.iface.engine, machine.Engine());
    EXPECT_EQ(endpoint.iface.instanceNumber, 1u);
    EXPECT_EQ(endpoint.iface.startSampleRate, 96000u);
    EXPECT_EQ(endpoint.iface.reservedOne, 1u);
    // The endpoint's query took the single reference the control device counts.
    EXPECT_EQ(machine.Control()->interfaceRefCount, 1);
    EXPECT_EQ(machine.Kernel().Pnp().InstanceId(machine.ChildNode()), "ZEL\\NODRAL_01\\0001");
}

TEST_F(ChildInterface, ReferenceBlocksQueryRemoveAndStopUntilTheChildIsRemoved)
{
    Plug({.streamAtStart = false});
    // While the endpoint holds its reference, query-remove and query-stop both fail. The cancels
    // that follow succeed and leave the state at Started.
    EXPECT_EQ(SendToDevice(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SendToDevice(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(SendToDevice(IRP_MN_QUERY_STOP_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SendToDevice(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(machine.Control()->pnpState, nodral::PnpState::Started);

    // The endpoint driver goes away with its device: the child's remove drops the reference.
    ASSERT_TRUE(machine.Kernel().Pnp().Disable(machine.ChildNode()));
    EXPECT_EQ(Endpoint().removals, 1);
    EXPECT_EQ(machine.Control()->interfaceRefCount, 0);
    // With no reference left, query-remove succeeds and moves the state to RemovePending. A cancel
    // brings it back to Started.
    EXPECT_EQ(SendToDevice(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(machine.Control()->pnpState, nodral::PnpState::RemovePending);
    EXPECT_EQ(SendToDevice(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(machine.Control()->pnpState, nodral::PnpState::Started);

    // The kept child starts again and binds again.
    ASSERT_TRUE(machine.Kernel().Pnp().Enable(machine.ChildNode()));
    EXPECT_TRUE(Endpoint().bound);
    EXPECT_EQ(machine.Control()->interfaceRefCount, 1);
}

TEST_F(ChildInterface, OrderlyRemovalOfTheTreeIsNotBlockedByItsOwnChild)
{
    // The PnP manager queries the child (and so the endpoint driver) first;
    // once the child agreed, its reference no longer stands in the way.
    Plug();
    // A full query-and-remove of the device node succeeds, and the function device is gone
    // afterward.
    ASSERT_TRUE(machine.Kernel().Pnp().QueryAndRemove(machine.DeviceNode())) << machine.DebugText();
    EXPECT_EQ(Endpoint().removals, 1);
    EXPECT_FALSE(Endpoint().bound);
    EXPECT_EQ(machine.FunctionDevice(), nullptr);
}

TEST_F(ChildInterface, MalformedQueriesChangeNothing)
{
    Plug({.streamAtStart = false});
    struct Case {
        const char* name;
        USHORT size;
        USHORT version;
        NTSTATUS preset;
        NTSTATUS expected;
    };
    // Version 0 leaves the status as it arrived, whether that was a failure or a success. A size
    // of 63 is one byte short of 64 and is refused as an invalid parameter.
    const Case cases[] = {
        {"version 0 keeps the current status", 64, 0, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {"version 0 keeps a success status", 64, 0, STATUS_SUCCESS, STATUS_SUCCESS},
        {"a buffer too small", 63, 1, STATUS_NOT_SUPPORTED, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[64];
        // Every byte starts at 0xA5. Any byte the child wrote would show up in the check below.
        memset(buffer, 0xA5, sizeof buffer);
        EXPECT_EQ(QueryChildInterface(ChildPdo(), nodral::kControlInterfaceGuid, c.size, c.version, buffer, c.preset),
                  c.expected);
        for (uint8_t byte : buffer) ASSERT_EQ(byte, 0xA5);
        // A refused query takes no reference, so only the endpoint's one remains.
        EXPECT_EQ(machine.Control()->interfaceRefCount, 1);
    }
}

TEST_F(ChildInterface, StreamMessagesSwitchAndRegisterBothChannels)
{
    Plug();  // the stand-in registers one ring per direction for channels 0 and 1 and switches them on
    nodral::Mixer* mixer = Mixer();
    for (uint32_t direction = 0; direction < 2; ++direction) {
        nodral::FrameRing* ring = direction == 0 ? Endpoint().playbackRing : Endpoint().captureRing;
        // Channels 0 and 1 of client 0 share one ring per direction, and both channel bits are
        // set.
        EXPECT_EQ(mixer->ringTable[ClientTableIndex(0, direction, 0)], ring);
        EXPECT_EQ(mixer->ringTable[ClientTableIndex(0, direction, 1)], ring);
        EXPECT_EQ(ChannelMask(0, direction), 3u);
    }

    // Type 4 with +0 = 4 clears only the period flags.
    EndpointMessage flagsOnly{};
    // With the flags-only direction, the stop leaves both masks at 3 for each direction.
    flagsOnly.direction = nodral::kStreamStopFlagsOnly;
    flagsOnly.channelCount = 2;
    SendMessage(nodral::kMessageStreamStop, &flagsOnly);
    EXPECT_EQ(ChannelMask(0, 0), 3u);
    EXPECT_EQ(ChannelMask(0, 1), 3u);

    // A full stop clears both ring entries and both masks in each direction.
    StopStreams();
    for (uint32_t direction = 0; direction < 2; ++direction) {
        EXPECT_EQ(mixer->ringTable[ClientTableIndex(0, direction, 0)], nullptr);
        EXPECT_EQ(mixer->ringTable[ClientTableIndex(0, direction, 1)], nullptr);
        EXPECT_EQ(ChannelMask(0, direction), 0u);
    }
}

// Counts the routine's calls and keeps the accumulated value passed on the first one.
struct TickLog {
    uint64_t calls = 0;
    uint32_t firstAccumulated = 0;
};

void CountTick(void*, void* context, uint32_t accumulated)
{
    auto* log = static_cast<TickLog*>(context);
    // The increment happens after the comparison, so only the first call sees calls at 0 and
    // records its value.
    if (log->calls++ == 0) log->firstAccumulated = accumulated;
}

TEST_F(ChildInterface, PeriodRoutineTicksAtTheFirstPlaybackCompletionThenEveryPeriod)
{
    Plug({.streamAtStart = false});
    // 20 ms pass before the routine is registered, so frames have already built up.
    machine.AdvanceMs(20);
    TickLog log;
    EndpointMessage clock{};
    clock.direction = 0;
    // A period of 480 frames on direction 0.
    clock.periodFrames = 480;
    clock.tickRoutine = &CountTick;
    clock.tickContext = &log;
    SendMessage(nodral::kMessageRegisterPeriodRoutine, &clock);

    machine.AdvanceMs(1);  // one playback completion
    EXPECT_EQ(log.calls, 1u);
    // The first call already reports at least one period of frames.
    EXPECT_GE(log.firstAccumulated, 480u);
    // 480 ms at 96 kHz plan 46080 frames: 96 more periods of 480.
    machine.AdvanceMs(480);
    // The range of 96 to 98 leaves room for the first call and for periods that straddle the
    // window's edges.
    EXPECT_GE(log.calls, 96u);
    EXPECT_LE(log.calls, 98u);

    // A NULL routine disables the calls.
    clock.tickRoutine = nullptr;
    SendMessage(nodral::kMessageRegisterPeriodRoutine, &clock);
    // No further call arrives in 50 ms once the null routine has been registered.
    const uint64_t before = log.calls;
    machine.AdvanceMs(50);
    EXPECT_EQ(log.calls, before);
}

TEST_F(ChildInterface, CaptureRoutineGetsOneCallPerDeliveredPeriod)
{
    Plug();
    const uint64_t start = Endpoint().captureTicks;
    const uint32_t period = Endpoint().periodFrames;
    machine.AdvanceMs(500);
    // At 96 kHz a millisecond holds 96 frames, so 500 ms is 48000 frames. A 480-frame period, for
    // example, gives 100.
    const uint64_t expected = 500 * 96 / period;
    // The count may fall short by one or run over by one around the window's edges.
    EXPECT_GE(Endpoint().captureTicks - start + 1, expected);
    EXPECT_LE(Endpoint().captureTicks - start, expected + 1);
    // More than 40000 of the roughly 48000 frames arrive, with no capture errors.
    EXPECT_GT(Endpoint().captureFrames, 40000u);
    EXPECT_EQ(Endpoint().captureErrors, 0u);
}

TEST_F(ChildInterface, RateRequestIsRefusedWhileStreamsRunAtAnotherRate)
{
    Plug();
    machine.AdvanceMs(10);
    nodral::StatusBlock* status = machine.Engine()->status;
    ASSERT_EQ(status->sampleRate, 96000u);

    EndpointMessage request{};
    request.requestedRate = 48000;
    // While streams run at 96000, a request for 48000 is refused as an invalid device request. The
    // request is still noted in rateChangeRequested, and the device keeps its rate.
    SendMessage(nodral::kMessageRequestRate, &request);
    EXPECT_EQ(NTSTATUS(request.rateStatus), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(status->rateChangeRequested, 1u);
    EXPECT_EQ(machine.Device().SampleRate(), 96000u);

    request = {};
    request.requestedRate = 96000;
    // Asking for the rate already running is not a change, so it succeeds.
    SendMessage(nodral::kMessageRequestRate, &request);
    EXPECT_EQ(NTSTATUS(request.rateStatus), STATUS_SUCCESS);

    // With every channel off the rate changes.
    StopStreams();
    request = {};
    request.requestedRate = 48000;
    SendMessage(nodral::kMessageRequestRate, &request);
    EXPECT_EQ(NTSTATUS(request.rateStatus), STATUS_SUCCESS);
    EXPECT_EQ(machine.Device().SampleRate(), 48000u);
    EXPECT_EQ(status->sampleRate, 48000u);
}

TEST_F(ChildInterface, QueryMessagesAnswer)
{
    Plug({.streamAtStart = false});
    EndpointMessage m{};
    // arg4 and arg8 are preset to 7, and the rate query sets both to 0.
    m.arg4 = m.arg8 = 7;
    SendMessage(nodral::kMessageQueryRate, &m);
    EXPECT_EQ(m.currentRate, 96000u);
    EXPECT_EQ(m.arg4, 0u);
    EXPECT_EQ(m.arg8, 0u);

    m = {};
    SendMessage(nodral::kMessageQueryBufferSize, &m);
    EXPECT_EQ(m.bufferFrames, machine.Engine()->status->bufferSize);

    m = {};
    SendMessage(nodral::kMessageQueryChannelCounts, &m);
    EXPECT_EQ(m.playbackChannels, 2u);
    EXPECT_EQ(m.captureChannels, 2u);
    // This query reuses the message from the channel-count query without resetting it.
    SendMessage(nodral::kMessageQueryContainerBits, &m);
    EXPECT_EQ(m.playbackBits, 32u);
    EXPECT_EQ(m.captureBits, 32u);

    m = {};
    SendMessage(nodral::kMessageQueryFreshDevice, &m);
    EXPECT_EQ(m.freshDevice, 1u);
    // Only the first query reports a fresh device. The second on the same message reads 0.
    SendMessage(nodral::kMessageQueryFreshDevice, &m);
    EXPECT_EQ(m.freshDevice, 0u);

    EndpointMessage unknown{};
    unknown.arg0 = 0x1234;
    // Message 99 has no handler. It leaves arg0 as it was and logs the line the check looks for.
    SendMessage(99, &unknown);
    EXPECT_EQ(unknown.arg0, 0x1234u);
    EXPECT_NE(machine.DebugText().find("No address in MessageDisPatch 99"), std::string::npos);
}

}  // namespace
}  // namespace pnptest

namespace pnptest {
namespace {

class ChildPnp : public PnpFixture {
protected:
    // The optional setup fills the stack location before the PnP IRP goes to the child.
    // information receives whatever the IRP returns there.
    NTSTATUS SendToChild(UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& setup = nullptr,
                         ULONG_PTR* information = nullptr)
    {
        return machine.Kernel().Pnp().SendPnpIrp(machine.ChildNode(), minor, setup, information);
    }
};

TEST_F(ChildPnp, IdentifiersAsThePnpManagerReadsThem)
{
    Plug({.streamAtStart = false});
    struct Case {
        BUS_QUERY_ID_TYPE type;
        NTSTATUS status;
        std::u16string text;  // with every terminator the buffer holds
    };
    // The device, hardware and instance IDs come back with two terminators in their buffers.
    // Compatible IDs and the serial number are not supported and return no buffer.
    const Case cases[] = {
        {BusQueryDeviceID, STATUS_SUCCESS, std::u16string(u"ZEL\\NODRAL_01") + u'\0' + u'\0'},
        {BusQueryHardwareIDs, STATUS_SUCCESS, std::u16string(u"ZEL\\NODRAL_01") + u'\0' + u'\0'},
        {BusQueryInstanceID, STATUS_SUCCESS, std::u16string(u"0001") + u'\0' + u'\0'},
        {BusQueryCompatibleIDs, STATUS_NOT_SUPPORTED, u""},
        {BusQueryDeviceSerialNumber, STATUS_NOT_SUPPORTED, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        ULONG_PTR information = 0;
        EXPECT_EQ(SendToChild(IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = c.type; },
                              &information),
                  c.status);
        if (c.text.empty()) {
            EXPECT_EQ(information, 0u);
            continue;
        }
        ASSERT_NE(information, 0u);
        // On success, information holds the buffer the child allocated. The test frees it with
        // ExFreePool after comparing.
        const auto* text = reinterpret_cast<const char16_t*>(information);
        EXPECT_EQ(std::u16string(text, c.text.size()), c.text);
        ExFreePool(reinterpret_cast<void*>(information));
    }
}

TEST_F(ChildPnp, RequestsForTheBusGoToTheParentStack)
{
    Plug({.streamAtStart = false});
    // Capabilities come from the parent's stack, which marks surprise removal as fine.
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    // The child passes the capabilities request down the parent's stack. The answer there sets
    // SurpriseRemovalOK and maps S3 to D3.
    EXPECT_EQ(SendToChild(IRP_MN_QUERY_CAPABILITIES,
                          [&](IO_STACK_LOCATION& s) { s.Parameters.DeviceCapabilities.Capabilities = &capabilities; }),
              STATUS_SUCCESS);
    EXPECT_TRUE(capabilities.SurpriseRemovalOK);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    // What nobody below answers: a failure for the bus requests, the request's own status otherwise.
    struct Case {
        UCHAR minor;
        NTSTATUS expected;
    };
    // With no one below answering, the three bus requests fail as unsuccessful. The other two keep
    // their own not-supported status.
    const Case cases[] = {
        {IRP_MN_READ_CONFIG, STATUS_UNSUCCESSFUL},
        {IRP_MN_EJECT, STATUS_UNSUCCESSFUL},
        {IRP_MN_QUERY_BUS_INFORMATION, STATUS_UNSUCCESSFUL},
        {IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED},
        {IRP_MN_DEVICE_USAGE_NOTIFICATION, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.minor));
        EXPECT_EQ(SendToChild(c.minor), c.expected);
    }
    // An interface the child does not know is asked of the parent's stack too.
    uint8_t buffer[64] = {};
    // An arbitrary GUID the child does not know. Its query fails without taking a reference.
    const GUID other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(QueryChildInterface(ChildPdo(), other, sizeof buffer, 1, buffer), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(machine.Control()->interfaceRefCount, 1);
}

TEST_F(ChildPnp, TargetRelationIsTheChildItself)
{
    Plug({.streamAtStart = false});
    ULONG_PTR information = 0;
    EXPECT_EQ(SendToChild(IRP_MN_QUERY_DEVICE_RELATIONS,
                          [](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                          &information),
              STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    ASSERT_NE(relations, nullptr);
    // The relation list holds exactly the child's own object. The test drops that object's
    // reference and then frees the list.
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], ChildPdo());
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
}

}  // namespace
}  // namespace pnptest

namespace pnptest {

namespace {

// The map register base passed to the callback. It is kept here because the callback's context is
// null.
PVOID g_channelMemory = nullptr;

IO_ALLOCATION_ACTION RecordChannel(PDEVICE_OBJECT, PIRP, PVOID mapRegisterBase, PVOID)
{
    // Keeps the channel, so FreeAdapterChannel below has something to release.
    g_channelMemory = mapRegisterBase;
    return KeepObject;
}

TEST_F(ChildInterface, BusInterfaceHandsOutTheSoftwareDmaAdapter)
{
    Plug({.streamAtStart = false});
    BUS_INTERFACE_STANDARD bus = {};
    // The child's standard bus interface comes back with size 64, version 1, and the child as its
    // context.
    ASSERT_EQ(QueryChildInterface(ChildPdo(), GUID_BUS_INTERFACE_STANDARD, sizeof bus, 1, &bus), STATUS_SUCCESS);
    EXPECT_EQ(bus.Size, 64);
    EXPECT_EQ(bus.Version, 1);
    EXPECT_EQ(bus.Context, ChildPdo());
    ASSERT_NE(bus.GetDmaAdapter, nullptr);
    EXPECT_EQ(bus.SetBusData, nullptr);  // members past the adapter stay untouched

    // The adapter calls run as the driver itself.
    km::CallAsDriver(machine.Kernel().LoadedDriver("NODRALDRV"), "DMA adapter", [&] {
        PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, nullptr, nullptr);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(adapter->Version, 1);
        EXPECT_EQ(adapter->Size, 16);
        DMA_OPERATIONS* ops = adapter->DmaOperations;
        EXPECT_EQ(ops->Size, 280u);
        PHYSICAL_ADDRESS logical;
        // Preset to -1 so the 0 below must come from the allocation.
        logical.QuadPart = -1;
        PVOID common = ops->AllocateCommonBuffer(adapter, 4096, &logical, TRUE);
        ASSERT_NE(common, nullptr);
        EXPECT_EQ(logical.QuadPart, 0);
        // A common buffer of zero bytes returns null.
        EXPECT_EQ(ops->AllocateCommonBuffer(adapter, 0, &logical, TRUE), nullptr);
        // Zero map registers are refused. Two succeed and run RecordChannel, which stores the base
        // it was given.
        EXPECT_EQ(ops->AllocateAdapterChannel(adapter, ChildPdo(), 0, RecordChannel, nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ops->AllocateAdapterChannel(adapter, ChildPdo(), 2, RecordChannel, nullptr), STATUS_SUCCESS);
        EXPECT_NE(g_channelMemory, nullptr);
        EXPECT_TRUE(ops->FlushAdapterBuffers(adapter, nullptr, nullptr, nullptr, 0, TRUE));
        // Each block is freed once, whichever release comes first.
        ops->FreeMapRegisters(adapter, g_channelMemory, 2);
        ops->FreeAdapterChannel(adapter);
        ops->FreeCommonBuffer(adapter, 4096, logical, common, TRUE);
    });

    // 40 bytes is too small for the bus interface and is refused as an invalid parameter.
    uint8_t small[40] = {};
    EXPECT_EQ(QueryChildInterface(ChildPdo(), GUID_BUS_INTERFACE_STANDARD, sizeof small, 1, small),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace pnptest
