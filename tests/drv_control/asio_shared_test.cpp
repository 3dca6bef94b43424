// ASIO shared memory through the control device: StatusBlock mappings, the
// shared buffer and its owner token, channel ring registration, and the
// parked notification requests of the inverted call.
#include <gtest/gtest.h>

#include <cstring>

#include "drv/usb_audio_device.h"
#include "shared/ring_formats.h"
#include "shared/status_block.h"
#include "tests/drv_control/control_client.h"

namespace {

using nodral::ChannelRing;
using nodral::ControlRequest;
using nodral::kChannelRingBytes;
using nodral::kGroupAsio;
using nodral::kGroupSettings;
using nodral_test::ControlClient;

constexpr uint32_t kFourRings = 4 * kChannelRingBytes;

// Lays a ChannelRing out at `at` as the ASIO driver does.
ChannelRing* LayOutRing(uint8_t* at)
{
    auto* ring = reinterpret_cast<ChannelRing*>(at);
    ring->capacity = nodral::kChannelRingCapacity;
    ring->writeIndex = 0;
    ring->readIndex = 0;
    ring->indexMask = 2 * nodral::kChannelRingCapacity - 1;
    ring->slotMask = nodral::kChannelRingCapacity - 1;
    ring->elementSize = 4;
    ring->dataOffset = nodral::kChannelRingDataOffset;
    ring->userData = reinterpret_cast<uint64_t>(at + nodral::kChannelRingDataOffset);
    return ring;
}

class AsioSharedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.PlugIn();
        ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
        client = std::make_unique<ControlClient>(machine, "asio host");
    }
    void TearDown() override
    {
        client.reset();
        machine.AdvanceMs(2);
        EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
    }

    nodral::Mixer* Mixer() { return machine.Engine()->engine.mixer; }
    ChannelRing* Registered(uint32_t direction, uint32_t channel)
    {
        return Mixer()->asioTable[nodral::ClientTableIndex(nodral::kClientAsio, direction, channel)].header;
    }
    bool AnyRingRegistered()
    {
        for (uint32_t d = 0; d < 2; ++d)
            for (uint32_t c = 0; c < 2; ++c)
                if (Registered(d, c) != nullptr) return true;
        return false;
    }

    sim::Machine machine;
    std::unique_ptr<ControlClient> client;
};

TEST_F(AsioSharedTest, StatusBlockMapsIntoTheCallerAndUnmapsAgain)
{
    uint64_t previousId = 0;
    for (uint32_t group : {kGroupSettings, kGroupAsio}) {
        nodral::StatusBlock* status = client->MapStatus(group);
        ASSERT_NE(status, nullptr);
        EXPECT_NE(static_cast<void*>(status), static_cast<void*>(machine.Engine()->status));  // a second view
        EXPECT_EQ(status->bufferSize, nodral::kDefaultBufferSize);
        EXPECT_EQ(status->sampleRate, machine.Device().SampleRate());
        // Each mapping has its own identifier, and no kernel address is handed out as one.
        EXPECT_NE(client->MappingId(), 0u);
        EXPECT_NE(client->MappingId(), previousId);
        EXPECT_LT(client->MappingId(), uint64_t{1} << 32);
        previousId = client->MappingId();
    }
    EXPECT_EQ(client->Process().MappingCount(), 2u);
    ASSERT_NE(client->MapStatus(kGroupAsio), nullptr);  // slot 2 is replaced, not added
    ASSERT_NE(client->MapStatus(kGroupSettings), nullptr);  // and slot 1 too
    EXPECT_EQ(client->Process().MappingCount(), 2u);
    for (uint32_t group : {kGroupSettings, kGroupAsio}) {
        ControlRequest* unmap = client->Request(group, group == kGroupAsio ? 13 : 3);
        EXPECT_EQ(client->Send(unmap), STATUS_SUCCESS);
    }
    EXPECT_EQ(client->Process().MappingCount(), 0u);
}

// The StatusBlock view is writable: what a process writes into its geometry
// words neither sizes the engine's memory nor sticks.
TEST_F(AsioSharedTest, StatusBlockWritesCannotResizeTheEngine)
{
    nodral::StatusBlock* status = client->MapStatus();
    ASSERT_NE(status, nullptr);
    const nodral::StatusBlock before = *status;
    status->bufferSize = 0x7FFFFFFF;
    status->sampleRate = 0xFFFFFFFF;
    status->latency = 1000;
    ControlRequest* restart = client->Request(kGroupAsio, 8);
    restart->arg72 = 1;
    ASSERT_EQ(client->Send(restart), STATUS_SUCCESS);
    machine.AdvanceMs(20);
    EXPECT_EQ(status->bufferSize, before.bufferSize);
    EXPECT_EQ(status->sampleRate, before.sampleRate);
    EXPECT_EQ(status->latency, before.latency);
    const uint64_t sent = machine.Device().PlaybackReport().framesReceived;
    machine.AdvanceMs(20);
    EXPECT_GT(machine.Device().PlaybackReport().framesReceived, sent);
}

// A view that could not be made fails the request: no success with a null address.
TEST_F(AsioSharedTest, FailedStatusMappingFailsTheRequest)
{
    machine.Kernel().FailUserMappings(1);
    ControlRequest* request = client->Request(kGroupAsio, 13);
    request->arg12 = 1;
    EXPECT_EQ(client->Send(request), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(request->arg24, 0u);
    EXPECT_NE(machine.DebugText().find("failed MmMapLockedPagesSpecifyCache"), std::string::npos);
    EXPECT_EQ(client->Process().MappingCount(), 0u);
    EXPECT_NE(client->MapStatus(kGroupAsio), nullptr);  // the next map works
}

TEST_F(AsioSharedTest, SharedBufferIsAllocatedZeroedAndFreedByItsToken)
{
    const km::PoolUsage before = machine.DriverPool();
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(0x1234, kFourRings, &buffer), STATUS_SUCCESS);
    ASSERT_NE(buffer, nullptr);
    for (uint32_t i = 0; i < kFourRings; i += 997) EXPECT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(client->Process().MappingCount(), 1u);
    EXPECT_EQ(client->Free(0x1234), STATUS_SUCCESS);
    EXPECT_EQ(client->Process().MappingCount(), 0u);
    EXPECT_EQ(machine.DriverPool().bytes, before.bytes);
}

TEST_F(AsioSharedTest, AllocationsThatCouldNeverBeFoundOrAreTooLargeAreRefused)
{
    const km::PoolUsage before = machine.DriverPool();
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(client->Allocate(0, kFourRings, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client->Allocate(5, 8 * 128 * kChannelRingBytes + 1, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client->Allocate(5, 0xFFFFFFFF, &buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client->Process().MappingCount(), 0u);
    EXPECT_EQ(machine.DriverPool().bytes, before.bytes);
    EXPECT_EQ(client->Allocate(5, 8 * 128 * kChannelRingBytes, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(client->Free(5), STATUS_SUCCESS);
}

TEST_F(AsioSharedTest, FailedUserMappingFailsTheAllocationAndKeepsNothing)
{
    const km::PoolUsage before = machine.DriverPool();
    machine.Kernel().FailUserMappings(1);
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(client->Allocate(3, kFourRings, &buffer), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(machine.DriverPool().bytes, before.bytes);
    EXPECT_EQ(client->Allocate(3, kFourRings, &buffer), STATUS_SUCCESS);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(client->Free(3), STATUS_SUCCESS);
}

TEST_F(AsioSharedTest, ChannelRingsRegisterInsideTheOwnersBufferOnly)
{
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(11, kFourRings, &buffer), STATUS_SUCCESS);
    for (uint32_t i = 0; i < 4; ++i) LayOutRing(buffer + i * kChannelRingBytes);
    ASSERT_EQ(client->RegisterRing(11, 1, 1, buffer + kChannelRingBytes), STATUS_SUCCESS);
    ChannelRing* registered = Registered(1, 1);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->capacity, nodral::kChannelRingCapacity);  // the kernel view of the same header

    struct Case {
        uint32_t direction, channel;
        uint64_t address;
    };
    auto at = [&](int64_t offset) { return reinterpret_cast<uint64_t>(buffer) + offset; };
    int outside = 0;
    for (Case c : std::vector<Case>{{2, 1, at(kChannelRingBytes)},
                                    {1, 2, at(kChannelRingBytes)},
                                    {0xFFFFFFFF, 0, at(0)},
                                    {1, 1, at(3 * kChannelRingBytes + 4)},
                                    {1, 1, at(-40)},
                                    {1, 1, at(kFourRings)},
                                    {1, 1, at(1)},
                                    {1, 1, reinterpret_cast<uint64_t>(&outside)},
                                    {1, 1, 0xFFFFFFFFFFFFFFF0ull}}) {
        ControlRequest* request = client->Request(kGroupAsio, 14);
        request->arg44 = c.direction;
        request->arg48 = c.channel;
        request->arg56 = c.address;
        request->clientToken = 11;
        EXPECT_EQ(client->Send(request), STATUS_INVALID_PARAMETER) << c.direction << " " << c.channel << " " << c.address;
        EXPECT_EQ(Registered(1, 1), registered);
    }

    // A header not laid out as the format says is refused the same way.
    auto* bad = reinterpret_cast<ChannelRing*>(buffer + 2 * kChannelRingBytes);
    for (auto spoil : {+[](ChannelRing* r) { r->capacity = 1u << 30; }, +[](ChannelRing* r) { r->indexMask = ~0u; },
                       +[](ChannelRing* r) { r->slotMask = 0xFFFF; }, +[](ChannelRing* r) { r->elementSize = 8; },
                       +[](ChannelRing* r) { r->dataOffset = 0; }}) {
        LayOutRing(reinterpret_cast<uint8_t*>(bad));
        spoil(bad);
        EXPECT_EQ(client->RegisterRing(11, 0, 0, bad), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Registered(0, 0), nullptr);
    }

    // Another token's ring finds no buffer: the lookup releases the owner's.
    ASSERT_EQ(client->RegisterRing(11, 1, 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Registered(1, 1), nullptr);
}

// While the owner lives and holds a handle, another process can neither take
// nor release what it holds; once the owner is gone its buffer is reclaimed.
TEST_F(AsioSharedTest, AnotherLiveProcessCannotTakeOrReleaseTheOwnersMemory)
{
    ASSERT_NE(client->MapStatus(kGroupAsio), nullptr);
    uint8_t* first = nullptr;
    ASSERT_EQ(client->Allocate(1, kFourRings, &first), STATUS_SUCCESS);
    for (uint32_t i = 0; i < 4; ++i) {
        LayOutRing(first + i * kChannelRingBytes);
        ASSERT_EQ(client->RegisterRing(1, i / 2, i % 2, first + i * kChannelRingBytes), STATUS_SUCCESS);
    }

    ControlClient second(machine, "second host");
    uint8_t* other = nullptr;
    EXPECT_EQ(second.Allocate(2, kFourRings, &other), STATUS_ACCESS_DENIED);
    EXPECT_EQ(second.Allocate(1, kFourRings, &other), STATUS_ACCESS_DENIED);  // the owner's token is not enough
    EXPECT_EQ(second.Free(2), STATUS_ACCESS_DENIED);
    EXPECT_EQ(second.RegisterRing(2, 0, 0, nullptr), STATUS_ACCESS_DENIED);
    ControlRequest* lookup = second.Request(kGroupAsio, 3);
    lookup->clientToken = 2;
    EXPECT_EQ(second.Send(lookup), STATUS_ACCESS_DENIED);
    EXPECT_EQ(second.MapStatus(kGroupAsio), nullptr);  // (2,13) would unmap the owner's view first
    ControlRequest* freeWithUnmap = second.Request(kGroupAsio, 5);
    freeWithUnmap->arg24 = 1;
    freeWithUnmap->arg32 = 1;
    EXPECT_EQ(second.Send(freeWithUnmap), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(AnyRingRegistered());
    EXPECT_EQ(client->Process().MappingCount(), 2u);
    EXPECT_EQ(second.Process().MappingCount(), 0u);

    client->End();  // the owner's process ends: its handles close and its views go
    ASSERT_EQ(second.Allocate(2, kFourRings, &other), STATUS_SUCCESS);
    EXPECT_FALSE(AnyRingRegistered());
    EXPECT_EQ(second.Process().MappingCount(), 1u);
    EXPECT_EQ(second.Free(2), STATUS_SUCCESS);
}

TEST_F(AsioSharedTest, FreeWithAnUnknownTokenReleasesTheBuffer)
{
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(21, kFourRings, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(client->Free(22), STATUS_SUCCESS);
    EXPECT_EQ(client->Process().MappingCount(), 0u);
}

TEST_F(AsioSharedTest, ReallocationIsRefusedWhileTheOwnerStreamsAndAcknowledges)
{
    nodral::StatusBlock* status = client->MapStatus();
    ASSERT_NE(status, nullptr);
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(31, kFourRings, &buffer), STATUS_SUCCESS);
    ASSERT_EQ(client->StartStop(1, 1, true), STATUS_SUCCESS);
    status->keepAlive = nodral::kKeepAliveAcknowledged;
    uint8_t* again = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(client->Allocate(31, kFourRings, &again), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(client->Process().MappingCount(), 2u);  // the old buffer stays

    status->keepAlive = 0;
    ASSERT_EQ(client->Allocate(31, kFourRings, &again), STATUS_SUCCESS);
    EXPECT_NE(machine.DebugText().find("ELSE ASIO DEALLOCATE Clear 1F"), std::string::npos);
    EXPECT_EQ(client->Process().MappingCount(), 2u);
    ASSERT_EQ(client->StartStop(1, 1, false), STATUS_SUCCESS);
}

// The free path of (2,5) also drops StatusBlock slot 2 when asked to.
TEST_F(AsioSharedTest, FreeUnmapsStatusSlotTwoWhenItNamesIt)
{
    ASSERT_NE(client->MapStatus(kGroupAsio), nullptr);
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(41, kFourRings, &buffer), STATUS_SUCCESS);
    ControlRequest* request = client->Request(kGroupAsio, 5);
    request->arg24 = 1;
    request->arg32 = client->MappingId();
    request->clientToken = 41;
    ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    EXPECT_EQ(client->Process().MappingCount(), 0u);
}

// ---- notifications ----------------------------------------------------------

class NotificationTest : public AsioSharedTest {
protected:
    void SetUp() override
    {
        AsioSharedTest::SetUp();
        status = client->MapStatus();
        ASSERT_NE(status, nullptr);
        ControlRequest* request = client->Request(kGroupSettings, 4);
        request->arg40 = 32;  // 96 frames per capture transfer: three periods each
        ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    }
    nodral::StatusBlock* status = nullptr;
};

TEST_F(NotificationTest, MissedNotificationsAreReportedWithTheNextDeliveredOne)
{
    ASSERT_EQ(client->StartStop(0, 1, true), STATUS_SUCCESS);
    machine.AdvanceMs(20);  // the capture stream settles
    const uint32_t missedBefore = machine.Engine()->engine.missedNotifications;
    machine.AdvanceMs(3);
    ASSERT_EQ(machine.Engine()->engine.missedNotifications, missedBefore + 3);
    const uint32_t pendingBefore = status->pendingSamples;

    auto parked = client->Park();
    EXPECT_FALSE(parked->done);
    machine.AdvanceMs(1);
    ASSERT_TRUE(parked->done);
    EXPECT_EQ(parked->status, STATUS_SUCCESS);
    EXPECT_EQ(parked->information, sizeof(ControlRequest));
    EXPECT_EQ(machine.Engine()->engine.missedNotifications, 0u);
    EXPECT_EQ(status->pendingSamples - pendingBefore, 96u);  // only the delivering transfer's periods

    // The block of the next one carries a zero count and a later time stamp.
    ControlRequest* block = client->Request(kGroupAsio, nodral::kParkNotification);
    block->arg24 = 99;
    auto next = client->SendNotification(block);
    machine.AdvanceMs(1);
    ASSERT_TRUE(next->done);
    EXPECT_EQ(block->arg24, 0u);
    EXPECT_GT(block->arg32, 0u);
    ASSERT_EQ(client->StartStop(0, 1, false), STATUS_SUCCESS);
}

TEST_F(NotificationTest, NoNotificationsWhileNoAsioChannelIsOn)
{
    auto parked = client->Park();
    machine.AdvanceMs(10);
    EXPECT_FALSE(parked->done);
    EXPECT_EQ(status->pendingSamples, 0u);
    client->CancelIo();
}

TEST_F(NotificationTest, CommandSixteenCompletesTheOldestAndParksItself)
{
    machine.AdvanceMs(2);  // a clock that has moved
    ControlRequest* first = client->Request(kGroupAsio, nodral::kCompleteAndParkNotification);
    first->arg24 = 5;
    auto firstIo = client->SendNotification(first);
    EXPECT_FALSE(firstIo->done);  // nothing to complete: it only parks
    EXPECT_NE(machine.DebugText().find("PAV_WDMIO_ASIO_INVERTED_IO_COMPLETE 0\n"), std::string::npos);

    ControlRequest* second = client->Request(kGroupAsio, nodral::kCompleteAndParkNotification);
    auto secondIo = client->SendNotification(second);
    ASSERT_TRUE(firstIo->done);
    EXPECT_EQ(firstIo->status, STATUS_SUCCESS);
    EXPECT_EQ(firstIo->information, sizeof(ControlRequest));
    EXPECT_EQ(first->arg24, 6u);
    EXPECT_GT(first->arg32, 0u);
    EXPECT_FALSE(secondIo->done);
    client->CancelIo();
    EXPECT_TRUE(secondIo->done);
}

// A parked request comes back with its own block only, whatever buffer the
// command 16 that completes it brought along.
TEST_F(NotificationTest, CommandSixteenReturnsTheParkedRequestsOwnLength)
{
    auto parked = client->Park();
    auto* large = client->UserMemory<uint8_t>(512);
    auto* request = reinterpret_cast<ControlRequest*>(large);
    request->group = kGroupAsio;
    request->command = nodral::kCompleteAndParkNotification;
    auto completer = client->Process().DeviceIoControlAsync(client->Handle(), IOCTL_PAV_WDMIO_INVERTED_IO, large,
                                                             sizeof(ControlRequest), large, 512);
    ASSERT_TRUE(parked->done);
    EXPECT_EQ(parked->information, sizeof(ControlRequest));
    client->CancelIo();
    EXPECT_TRUE(completer->done);
}

TEST_F(NotificationTest, CancelledParkedRequestCompletesWithNothing)
{
    auto parked = client->Park();
    client->CancelIo();
    ASSERT_TRUE(parked->done);
    EXPECT_EQ(parked->status, STATUS_CANCELLED);
    EXPECT_EQ(parked->information, 0u);
    ASSERT_EQ(client->StartStop(0, 1, true), STATUS_SUCCESS);
    machine.AdvanceMs(5);  // the engine finds nothing parked
    ASSERT_EQ(client->StartStop(0, 1, false), STATUS_SUCCESS);
}

// Closing a handle ends its parked requests (the ASIO driver's buffer-switch
// thread waits on them); those of the process's other handles stay parked.
TEST_F(NotificationTest, ClosingAHandleCancelsItsParkedRequestsOnly)
{
    HANDLE other = client->Open();
    auto mine = client->Park();
    auto theirs = client->Park(other);
    ASSERT_EQ(client->Process().CloseHandle(client->Handle()), STATUS_SUCCESS);
    ASSERT_TRUE(mine->done);
    EXPECT_EQ(mine->status, STATUS_CANCELLED);
    EXPECT_EQ(mine->information, 0u);
    EXPECT_FALSE(theirs->done);
    // The process still holds a handle: its StatusBlock view stays.
    EXPECT_EQ(client->Process().MappingCount(), 1u);
    status->keepAlive = 1;

    ASSERT_EQ(client->Process().CloseHandle(other), STATUS_SUCCESS);
    EXPECT_TRUE(theirs->done);
    EXPECT_EQ(client->Process().MappingCount(), 0u);  // its last handle took the mappings along
}

TEST_F(NotificationTest, AnEndingProcessLeavesNoMappingBehind)
{
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(51, kFourRings, &buffer), STATUS_SUCCESS);
    LayOutRing(buffer);
    ASSERT_EQ(client->RegisterRing(51, 1, 0, buffer), STATUS_SUCCESS);
    ASSERT_EQ(client->StartStop(0, 1, true), STATUS_SUCCESS);
    auto parked = client->Park();
    machine.AdvanceMs(3);
    client->End();  // verifier: no kernel pages left mapped into the ended process
    EXPECT_FALSE(AnyRingRegistered());
    machine.AdvanceMs(10);
    ControlClient next(machine, "next host");
    uint8_t* again = nullptr;
    EXPECT_EQ(next.Allocate(52, kFourRings, &again), STATUS_SUCCESS);
}

// Removing the device while a process holds mappings releases them in that
// process, not in whichever thread runs the removal.
TEST_F(NotificationTest, SurpriseRemovalReleasesMappingsInTheOwningProcess)
{
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(61, kFourRings, &buffer), STATUS_SUCCESS);
    ASSERT_NE(client->MapStatus(kGroupSettings), nullptr);
    EXPECT_EQ(client->Process().MappingCount(), 3u);
    auto parked = client->Park();
    machine.Unplug();
    machine.AdvanceMs(5);
    ASSERT_EQ(client->Process().CloseHandle(client->Handle()), STATUS_SUCCESS);
    EXPECT_TRUE(parked->done);
    machine.AdvanceMs(5);
    EXPECT_EQ(client->Process().MappingCount(), 0u);
    EXPECT_EQ(machine.DriverPool().blocks, 0u);
}

// The ring headers stay writable by the ASIO process. Whatever it writes into
// them while the engine runs, the engine reads and writes only the samples of
// the rings it registered.
TEST_F(NotificationTest, RewrittenRingHeadersCannotMoveTheEnginesAccesses)
{
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(71, 4 * kChannelRingBytes, &buffer), STATUS_SUCCESS);
    ChannelRing* capture = LayOutRing(buffer);
    ChannelRing* playback = LayOutRing(buffer + kChannelRingBytes);
    ASSERT_EQ(client->RegisterRing(71, 1, 0, capture), STATUS_SUCCESS);
    ASSERT_EQ(client->RegisterRing(71, 0, 0, playback), STATUS_SUCCESS);
    // The rest of the buffer must stay as the client left it.
    uint8_t* rest = buffer + 2 * kChannelRingBytes;
    std::memset(rest, 0x5A, 2 * kChannelRingBytes);
    ASSERT_EQ(client->StartStop(1, 1, true), STATUS_SUCCESS);

    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int ms = 0; ms < 200; ++ms) {
        for (ChannelRing* ring : {capture, playback}) {
            uint32_t* words = reinterpret_cast<uint32_t*>(ring);
            words[next() % 10] = next();  // any header word, indexes included
        }
        machine.AdvanceMs(1);
    }
    ASSERT_EQ(client->StartStop(1, 1, false), STATUS_SUCCESS);
    for (uint32_t i = 0; i < 2 * kChannelRingBytes; ++i) ASSERT_EQ(rest[i], 0x5A) << i;
}

TEST_F(NotificationTest, MetersShowTheFullScaleOfWhatIsPlayed)
{
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(81, 2 * kChannelRingBytes, &buffer), STATUS_SUCCESS);
    for (uint32_t channel = 0; channel < 2; ++channel) {
        ChannelRing* ring = LayOutRing(buffer + channel * kChannelRingBytes);
        auto* samples = reinterpret_cast<int32_t*>(ring->userData);
        for (uint32_t i = 0; i < nodral::kChannelRingCapacity - 1; ++i)
            samples[i] = channel == 0 ? INT32_MIN : 0x01FFFFFF;
        ring->writeIndex = nodral::kChannelRingCapacity - 1;
        ASSERT_EQ(client->RegisterRing(81, 0, channel, ring), STATUS_SUCCESS);
    }
    status->meteringEnabled = 1;
    ASSERT_EQ(client->StartStop(3, 0, true), STATUS_SUCCESS);
    machine.AdvanceMs(8);
    EXPECT_EQ(status->playbackMeters[0], 0x7F);  // NOT 0x80000000 is 0x7FFFFFFF
    EXPECT_EQ(status->playbackMeters[1], 0x01);
    ASSERT_EQ(client->StartStop(3, 0, false), STATUS_SUCCESS);
    EXPECT_EQ(status->playbackMeters[0], 0);  // switching off clears the meters
}

}  // namespace
