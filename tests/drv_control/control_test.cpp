// The control interface through a modelled user process: the request block,
// the device state gate, the command tables, and the requests that carry
// user addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drv/usb_audio_device.h"
#include "shared/settings_block.h"
#include "shared/status_block.h"
#include "tests/drv_control/control_client.h"

namespace {

using nodral::ControlRequest;
using nodral::kGroupAsio;
using nodral::kGroupDevice;
using nodral::kGroupSettings;
using nodral_test::ControlClient;

// Each test gets its own machine with the device plugged in and started, plus one client process
// named "host" that holds a control handle. Teardown fails the test if the machine's verifier
// recorded anything.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.PlugIn();
        // This is an ASSERT inside SetUp, so a device that did not reach Started ends the test
        // before any client exists. The debug text is printed with the failure.
        ASSERT_EQ(machine.DeviceState(), km::NodeState::Started) << machine.DebugText();
        // The client is made only after the state check, so every test starts with a handle opened
        // on a running device.
        client = std::make_unique<ControlClient>(machine, "host");
    }
    void TearDown() override
    {
        // The client is destroyed before the verifier list is read. Whatever its destruction sets
        // off in the modelled driver is therefore covered by the check below.
        client.reset();
        // googletest streams the message only when the expectation fails, so front() is reached
        // only when the list is not empty.
        EXPECT_TRUE(machine.VerifierFailures().empty()) << machine.VerifierFailures().front();
    }

    // Builds a request for the group and command, then sends it and returns the status. The
    // request is handed out through out before the send, so a caller can read the words the driver
    // wrote back into it.
    NTSTATUS Command(uint32_t group, uint32_t command, ControlRequest** out = nullptr)
    {
        ControlRequest* request = client->Request(group, command);
        if (out != nullptr) *out = request;
        return client->Send(request);
    }
    // Reads the buffer size with settings command 5, which answers in arg40. The failure is only
    // an EXPECT, so arg40 is still returned when the send fails.
    uint32_t BufferSize()
    {
        ControlRequest* request = nullptr;
        EXPECT_EQ(Command(kGroupSettings, 5, &request), STATUS_SUCCESS);
        return request->arg40;
    }
    // Settings command 4 carries the frame count in arg40. A nonzero arg44 asks for a refusal
    // while a channel is on, as BufferSizeChangeIsRefusedWhileAChannelIsOnOnlyWhenAsked shows. The
    // status is returned unchecked so tests can expect refusals.
    NTSTATUS SetBufferSize(uint32_t frames, uint32_t refuseWhileStreaming = 0)
    {
        ControlRequest* request = client->Request(kGroupSettings, 4);
        request->arg40 = frames;
        request->arg44 = refuseWhileStreaming;
        return client->Send(request);
    }
    // Settings command 10 takes a client number in arg48 and a direction in arg52, and answers in
    // arg88. ActivityQueryLooksAtClientsAndDirections lists the answers it gives.
    uint32_t Activity(uint32_t clientNumber, int32_t direction)
    {
        ControlRequest* request = client->Request(kGroupSettings, 10);
        request->arg48 = clientNumber;
        request->arg52 = direction;
        EXPECT_EQ(client->Send(request), STATUS_SUCCESS);
        return request->arg88;
    }

    sim::Machine machine;
    // Held in a unique_ptr so TearDown, and tests such as
    // OnlyReleasePathsWorkAfterSurpriseRemoval, can close the client before the machine goes away.
    std::unique_ptr<ControlClient> client;
};

TEST_F(ControlTest, HandshakeAnswersInBothWordsWhateverTheyHeld)
{
    // The real probe, zero and all ones are sent in turn. The answer must not depend on what the
    // words held.
    for (uint32_t probe : {nodral::kHandshakeProbe, 0u, 0xFFFFFFFFu}) {
        ControlRequest* request = client->Request(kGroupDevice, 1);
        request->arg12 = probe;
        // arg16 is 64 bits wide. Putting the probe in both halves shows that the driver writes the
        // whole word, not just its low half.
        request->arg16 = uint64_t(probe) << 32 | probe;
        ULONG_PTR information = 0;
        ASSERT_EQ(client->Send(request, &information), STATUS_SUCCESS);
        // A handshake reports the full request size as returned information.
        EXPECT_EQ(information, sizeof(ControlRequest));
        EXPECT_EQ(request->arg12, nodral::kHandshakeAnswer);
        EXPECT_EQ(request->arg16, nodral::kHandshakeAnswer);
    }
    // Without this, an answer equal to the probe would let a driver that merely echoes its input
    // pass the first round.
    EXPECT_NE(nodral::kHandshakeProbe, nodral::kHandshakeAnswer);
}

TEST_F(ControlTest, DeviceGroupAnswersItsFixedValues)
{
    ControlRequest* request = nullptr;
    // Device command 6 answers 2 in both arg44 and arg48. Command 7 answers 1 and 0 in arg12 and
    // arg16. Command 11 leaves arg64 at 0, and command 14 sets arg32 to 1.
    ASSERT_EQ(Command(kGroupDevice, 6, &request), STATUS_SUCCESS);
    EXPECT_EQ(request->arg44, 2u);
    EXPECT_EQ(request->arg48, 2u);
    ASSERT_EQ(Command(kGroupDevice, 7, &request), STATUS_SUCCESS);
    EXPECT_EQ(request->arg12, 1u);
    EXPECT_EQ(request->arg16, 0u);
    ASSERT_EQ(Command(kGroupDevice, 11, &request), STATUS_SUCCESS);
    EXPECT_EQ(request->arg64, 0u);
    ASSERT_EQ(Command(kGroupDevice, 14, &request), STATUS_SUCCESS);
    EXPECT_EQ(request->arg32, 1u);
    // These commands must succeed. None of the words they write back is checked here.
    for (uint32_t command : {4, 5, 8, 10, 12, 13}) EXPECT_EQ(Command(kGroupDevice, command), STATUS_SUCCESS) << command;
    for (uint32_t command : {6, 8, 17, 18, 19, 20})
        EXPECT_EQ(Command(kGroupSettings, command), STATUS_SUCCESS) << command;
    for (uint32_t command : {10, 16}) EXPECT_EQ(Command(kGroupAsio, command), STATUS_SUCCESS) << command;
}

TEST_F(ControlTest, UnknownGroupsCommandsAndCodesAreRefused)
{
    struct Case {
        uint32_t group, command;
    };
    // Groups 0, 4 and all-ones are outside every table. The other cases are known groups with
    // commands their tables lack, including 0 and all-ones. Each one must come back as
    // STATUS_INVALID_PARAMETER.
    for (Case c : std::vector<Case>{{0, 1}, {4, 1}, {0xFFFFFFFF, 1}, {1, 2}, {1, 99}, {2, 6}, {2, 11}, {2, 0}, {3, 11},
                                    {3, 23}, {3, 0xFFFFFFFF}}) {
        EXPECT_EQ(Command(c.group, c.command), STATUS_INVALID_PARAMETER) << c.group << "," << c.command;
    }
    ControlRequest* request = client->Request(kGroupDevice, 1);
    // information starts at 1, so the check below sees the driver clear it.
    ULONG_PTR information = 1;
    // This control code is neither of the two the driver takes. It is refused as an invalid device
    // request rather than a bad parameter, even though the request inside is a valid handshake.
    EXPECT_EQ(client->SendCode(IOCTL_PAV_WDMIO_CONTROL + 4, request, sizeof *request, sizeof *request, &information),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(information, 0u);
}

TEST_F(ControlTest, ShortBuffersAreRefusedUntouchedOnBothCodes)
{
    struct Case {
        ULONG code, input, output;
    };
    // full is the one length both directions must reach. Each case falls short on the input side,
    // the output side or both.
    const ULONG full = sizeof(ControlRequest);
    for (Case c : std::vector<Case>{{IOCTL_PAV_WDMIO_CONTROL, full - 1, full},
                                    {IOCTL_PAV_WDMIO_CONTROL, full, full - 1},
                                    {IOCTL_PAV_WDMIO_CONTROL, 0, 0},
                                    {IOCTL_PAV_WDMIO_CONTROL, 8, full},
                                    {IOCTL_PAV_WDMIO_INVERTED_IO, full - 1, full},
                                    {IOCTL_PAV_WDMIO_INVERTED_IO, full, 4}}) {
        ControlRequest* request = client->Request(kGroupDevice, 1);
        request->arg12 = nodral::kHandshakeProbe;
        // On the notification code the request asks to park. A short buffer must be refused before
        // any parking happens, so nothing stays pending.
        if (c.code == IOCTL_PAV_WDMIO_INVERTED_IO) request->command = nodral::kParkNotification;
        // A byte copy taken before the send. The memcmp below proves the driver wrote no byte of
        // the block, the handshake answer included.
        ControlRequest before = *request;
        // Preset to 1 so that the required zero must come from the driver.
        ULONG_PTR information = 1;
        EXPECT_EQ(client->SendCode(c.code, request, c.input, c.output, &information), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(information, 0u);
        EXPECT_EQ(std::memcmp(&before, request, sizeof before), 0);
    }
}

TEST_F(ControlTest, BufferSizeIsClampedAndRefusedBelowTheMinimum)
{
    EXPECT_EQ(BufferSize(), nodral::kDefaultBufferSize);  // the device's block is still the default one
    // 20 is below the minimum. It is refused outright rather than raised to 32, and the stored
    // size stays the default.
    EXPECT_EQ(SetBufferSize(20), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BufferSize(), nodral::kDefaultBufferSize);
    // 2000 is above the range, so it is taken but clamped down to 1024 frames.
    EXPECT_EQ(SetBufferSize(2000), STATUS_SUCCESS);
    EXPECT_EQ(BufferSize(), 1024u);
    // 32 is the lower bound itself and is taken unchanged.
    EXPECT_EQ(SetBufferSize(32), STATUS_SUCCESS);
    EXPECT_EQ(BufferSize(), 32u);
}

TEST_F(ControlTest, BufferSizeChangeIsRefusedWhileAChannelIsOnOnlyWhenAsked)
{
    // With this channel on, the refusal flag decides the outcome of a size change.
    ASSERT_EQ(client->StartStop(0, 1, true), STATUS_SUCCESS);
    // A flag of 1 refuses the change while streaming, and the default size survives.
    EXPECT_EQ(SetBufferSize(128, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BufferSize(), nodral::kDefaultBufferSize);
    // A flag of 0 takes the same change even with the channel on.
    EXPECT_EQ(SetBufferSize(128, 0), STATUS_SUCCESS);
    EXPECT_EQ(BufferSize(), 128u);
    ASSERT_EQ(client->StartStop(0, 1, false), STATUS_SUCCESS);
    // Once the channel is off, a flag of 1 no longer stands in the way.
    EXPECT_EQ(SetBufferSize(64, 1), STATUS_SUCCESS);
}

TEST_F(ControlTest, AsioOwnerWordIsReportedOnlyWhileAnAsioChannelIsOn)
{
    // A view of the status block in the client's memory. The test writes keepAlive here the way a
    // user process would.
    nodral::StatusBlock* status = client->MapStatus();
    ASSERT_NE(status, nullptr);
    status->keepAlive = nodral::kKeepAliveAcknowledged;
    ControlRequest* request = nullptr;
    // No ASIO channel is on yet, so (2,9) answers 0 in arg72 even though the word holds the
    // acknowledged value.
    ASSERT_EQ(Command(kGroupAsio, 9, &request), STATUS_SUCCESS);
    EXPECT_EQ(request->arg72, 0u);

    ASSERT_EQ(client->StartStop(1, 0, true), STATUS_SUCCESS);  // starting clears the word
    // Written again because the start cleared it. The value read back can then only come from this
    // write.
    status->keepAlive = nodral::kKeepAliveAcknowledged;
    ASSERT_EQ(Command(kGroupAsio, 9, &request), STATUS_SUCCESS);
    EXPECT_EQ(request->arg72, nodral::kKeepAliveAcknowledged);
    ASSERT_EQ(client->StartStop(1, 0, false), STATUS_SUCCESS);
}

TEST_F(ControlTest, ActivityQueryLooksAtClientsAndDirections)
{
    // Nothing streams yet, so even client 5 with any direction answers 0.
    EXPECT_EQ(Activity(5, -1), 0u);
    ASSERT_EQ(client->StartStop(0, 2, true), STATUS_SUCCESS);  // ASIO capture, right
    struct Case {
        uint32_t client;
        int32_t direction;
        uint32_t answer;
    };
    // While the capture channel runs, client numbers 4, 5 and all-ones answer 3 whatever the
    // direction. Client 2 answers 1 for every direction except 0, and clients 0, 1 and 3 answer 0.
    for (Case c : std::vector<Case>{{5, -1, 3}, {4, 0, 3}, {0xFFFFFFFF, 1, 3}, {2, -1, 1}, {2, 1, 1}, {2, 7, 1},
                                    {2, 0, 0}, {0, -1, 0}, {1, 1, 0}, {3, -5, 0}}) {
        EXPECT_EQ(Activity(c.client, c.direction), c.answer) << c.client << " " << c.direction;
    }
    ASSERT_EQ(client->StartStop(0, 2, false), STATUS_SUCCESS);
    // Stopping the channel brings the answer back to 0.
    EXPECT_EQ(Activity(5, -1), 0u);
}

// (2,4) switches ASIO channels off bit by bit; switching on only makes sure
// streaming runs, the bits come whole with (2,7).
TEST_F(ControlTest, AsioChannelBitsSwitchOffOneByOne)
{
    // The mixer is read directly, so the masks can be checked without going through the control
    // interface.
    const nodral::Mixer* mixer = machine.Engine()->engine.mixer;
    // Sends (2,4) with the channel bits in arg68 and the on flag in arg72. Every reply must leave
    // arg72 at 0.
    auto switchChannels = [&](uint32_t bits, uint32_t on) {
        ControlRequest* request = client->Request(kGroupAsio, 4);
        request->arg68 = bits;
        request->arg72 = on;
        ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
        EXPECT_EQ(request->arg72, 0u);
    };
    // Switching on with both halves set leaves both ASIO masks at 0. As the note above says,
    // switching on only makes sure streaming runs.
    switchChannels(0x00030003, 1);
    EXPECT_EQ(mixer->channelMask[nodral::kClientAsio][0], 0u);
    EXPECT_EQ(mixer->channelMask[nodral::kClientAsio][1], 0u);
    // This start sets the ASIO channel bits whole, before they are switched off one by one.
    ASSERT_EQ(client->StartStop(3, 3, true), STATUS_SUCCESS);
    // The results 2 and 1 match masks of 3 that lose bit 0 at index 0 and bit 1 at index 1. So the
    // low 16 bits of arg68 address index 0 and the high 16 bits address index 1.
    switchChannels(0x00020001, 0);
    EXPECT_EQ(mixer->channelMask[nodral::kClientAsio][0], 2u);
    EXPECT_EQ(mixer->channelMask[nodral::kClientAsio][1], 1u);
    // This clears the remaining bit in each half. With no ASIO channel left on, the activity query
    // for client 5 reads 0.
    switchChannels(0x00010002, 0);
    EXPECT_EQ(Activity(5, -1), 0u);
}

TEST_F(ControlTest, ParkingOnTheControlCodeIsRefused)
{
    ControlRequest* request = nullptr;
    // Asking to park through the control code instead of the notification code is refused as an
    // invalid device request.
    EXPECT_EQ(Command(kGroupAsio, nodral::kParkNotification, &request), STATUS_INVALID_DEVICE_REQUEST);
    // The machine runs 2 ms more before teardown checks the verifier.
    machine.AdvanceMs(2);
}

TEST_F(ControlTest, NotificationCodeCompletesOtherCommandsAtOnce)
{
    // (2,3) is not a park request. On the notification code it completes at once with the full
    // request size, instead of staying pending.
    ControlRequest* request = client->Request(kGroupAsio, 3);
    ULONG_PTR information = 0;
    EXPECT_EQ(client->SendCode(IOCTL_PAV_WDMIO_INVERTED_IO, request, sizeof *request, sizeof *request, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, sizeof(ControlRequest));
}

TEST_F(ControlTest, SettingsRoundTripThroughCallerMemory)
{
    // Settings command 1 writes the device's settings block into caller memory at the address in
    // arg16.
    auto* block = client->UserMemory<nodral::SettingsBlock>();
    ControlRequest* request = client->Request(kGroupSettings, 1);
    request->arg16 = reinterpret_cast<uint64_t>(block);
    ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    EXPECT_EQ(block->bufferSize, nodral::kDefaultBufferSize);

    for (uint32_t command : {2u, 9u}) {
        // Commands 2 and 9 both take a block from caller memory. Each round uses a different
        // latency, 4 then 6, so the engine's status must follow each write.
        block->latency = command == 2 ? 4 : 6;
        request = client->Request(kGroupSettings, command);
        request->arg16 = reinterpret_cast<uint64_t>(block);
        ASSERT_EQ(client->Send(request), STATUS_SUCCESS) << command;
        EXPECT_EQ(machine.Engine()->status->latency, block->latency);
    }
    // A fresh buffer is used for the read-back, so the 6 can only come from the driver's copy and
    // not from the test's earlier writes.
    auto* readBack = client->UserMemory<nodral::SettingsBlock>();
    request = client->Request(kGroupSettings, 1);
    request->arg16 = reinterpret_cast<uint64_t>(readBack);
    ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    EXPECT_EQ(readBack->latency, 6u);
}

// A block whose buffer size lies outside 32..1024 is refused whole, as (3,4)
// refuses one below 32: nothing of it reaches the device, the engine or the
// registry, and (3,1) reads back the block that was there.
TEST_F(ControlTest, ABlockWithABufferSizeOutOfRangeIsRefusedAndChangesNothing)
{
    auto* current = client->UserMemory<nodral::SettingsBlock>();
    ControlRequest* read = client->Request(kGroupSettings, 1);
    read->arg16 = reinterpret_cast<uint64_t>(current);
    ASSERT_EQ(client->Send(read), STATUS_SUCCESS);
    // The block as the device holds it. After every refusal, a read-back must equal it byte for
    // byte.
    const nodral::SettingsBlock before = *current;
    // Reads the stored registry value. The EXPECT inside fails the test if the value is missing.
    const auto stored = [&] {
        km::RegistryValue value;
        EXPECT_TRUE(machine.Kernel().Registry().GetValue(machine.SettingsKeyPath(), u"MixerNODRAL100", &value));
        return value.data;
    };
    const std::vector<uint8_t> storedBefore = stored();
    // The number of class requests sent to the device so far. A taken block would add to it, for
    // example through the mute change below.
    const size_t classRequestsBefore = machine.Device().ClassRequests().size();

    for (uint32_t command : {2u, 9u}) {
        // 0 and 31 lie below the range, and 1025 and all-ones lie above it. Each one must be
        // refused by both writing commands.
        for (uint32_t bufferSize : {0u, 31u, 1025u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "(3," << command << ") buffer size " << bufferSize);
            // A fresh block starts as a copy of the current one, so the buffer size is its only
            // fault.
            auto* block = client->UserMemory<nodral::SettingsBlock>();
            *block = before;
            block->bufferSize = bufferSize;
            block->unitAMute[0] = 1;  // sent to the device if the block were taken
            block->latency = 6;       // a restart with six playback transfers
            ControlRequest* request = client->Request(kGroupSettings, command);
            request->arg16 = reinterpret_cast<uint64_t>(block);
            EXPECT_EQ(client->Send(request), STATUS_INVALID_PARAMETER);
            // The same read request is sent again. Each send refreshes current with the device's
            // block.
            ASSERT_EQ(client->Send(read), STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(current, &before, sizeof before), 0);
            EXPECT_EQ(stored(), storedBefore);
            EXPECT_EQ(machine.Device().ClassRequests().size(), classRequestsBefore);
            EXPECT_EQ(machine.Engine()->status->latency, before.latency);
            // The separate buffer-size query also still sees the default, so no part of the
            // refused block took effect.
            EXPECT_EQ(BufferSize(), nodral::kDefaultBufferSize);
        }
    }
    // The bounds themselves are taken.
    for (uint32_t bufferSize : {nodral::kMinBufferSize, nodral::kMaxBufferSize}) {
        auto* block = client->UserMemory<nodral::SettingsBlock>();
        *block = before;
        block->bufferSize = bufferSize;
        ControlRequest* request = client->Request(kGroupSettings, 2);
        request->arg16 = reinterpret_cast<uint64_t>(block);
        EXPECT_EQ(client->Send(request), STATUS_SUCCESS) << bufferSize;
        ASSERT_EQ(client->Send(read), STATUS_SUCCESS);
        EXPECT_EQ(current->bufferSize, bufferSize);
    }
}

// Every address a request carries is the caller's to get wrong: a bad one is
// refused with STATUS_ACCESS_VIOLATION and changes nothing.
TEST_F(ControlTest, BadUserAddressesAreRefusedAndChangeNothing)
{
    // Only 16 bytes of user memory, too few for a settings block. small + 12 leaves just 4 bytes
    // before the end.
    auto* small = client->UserMemory<uint8_t>(16);
    int kernelVariable = 0;
    // The addresses are null, 1, one near the top of the address space, a variable of the test
    // itself, and the two short user ranges.
    const uint64_t bad[] = {0, 1, 0xFFFFFFFFFFFFF000ull, reinterpret_cast<uint64_t>(&kernelVariable),
                            reinterpret_cast<uint64_t>(small), reinterpret_cast<uint64_t>(small + 12)};
    // The pool is compared by block count after the loop, so no failed request may leave an
    // allocation behind.
    const km::PoolUsage poolBefore = machine.DriverPool();
    for (uint64_t address : bad) {
        // Command 1 writes to the address and commands 2 and 9 read from it. Each direction must
        // be refused with STATUS_ACCESS_VIOLATION.
        for (uint32_t command : {1u, 2u, 9u}) {
            ControlRequest* request = client->Request(kGroupSettings, command);
            request->arg16 = address;
            EXPECT_EQ(client->Send(request), STATUS_ACCESS_VIOLATION) << command << " " << address;
        }
        if (address == reinterpret_cast<uint64_t>(small)) continue;  // room enough for a pointer
        // (2,5) uses token 7 and size 4096, the same as the Allocate call at the end, and carries
        // the address in arg80. A failed attempt that left anything under token 7 would show up
        // there.
        ControlRequest* request = client->Request(kGroupAsio, 5);
        request->arg76 = 4096;
        request->arg80 = address;
        request->clientToken = 7;
        EXPECT_EQ(client->Send(request), STATUS_ACCESS_VIOLATION) << address;
    }
    // No settings write went through, since the buffer size is still the default.
    EXPECT_EQ(BufferSize(), nodral::kDefaultBufferSize);
    // The variable outside user memory was never written.
    EXPECT_EQ(kernelVariable, 0);
    EXPECT_EQ(machine.DriverPool().blocks, poolBefore.blocks);
    // No view made for a failed request stays mapped in the process.
    EXPECT_EQ(client->Process().MappingCount(), 0u);
    uint8_t* buffer = nullptr;
    EXPECT_EQ(client->Allocate(7, 4096, &buffer), STATUS_SUCCESS);  // nothing half-made stands in the way
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(client->Free(7), STATUS_SUCCESS);
}

TEST_F(ControlTest, EventSlotsTakeOnlyEventHandles)
{
    HANDLE event = client->Process().CreateEvent(true, false);
    HANDLE waitOnly = client->Process().CreateEvent(true, false, SYNCHRONIZE);  // the driver could not set it
    struct Case {
        uint32_t group, command;
        bool handleAt80;
    };
    // (2,1) takes its handle in arg16, while (3,7) and (3,16) take theirs in arg80.
    for (Case c : std::vector<Case>{{kGroupAsio, 1, false}, {kGroupSettings, 7, true}, {kGroupSettings, 16, true}}) {
        // None of these three is an event the driver may set: an arbitrary value, the control
        // handle itself, and an event opened with SYNCHRONIZE access only. Any failure status
        // passes.
        for (uint64_t handle : {uint64_t(0x7777), reinterpret_cast<uint64_t>(client->Handle()),
                                reinterpret_cast<uint64_t>(waitOnly)}) {
            ControlRequest* request = client->Request(c.group, c.command);
            (c.handleAt80 ? request->arg80 : request->arg16) = handle;
            EXPECT_NE(client->Send(request), STATUS_SUCCESS) << c.group << "," << c.command;
        }
        // A real event is taken, then 0 empties the slot, then the same event is taken again after
        // the slot was emptied.
        for (uint64_t handle : {reinterpret_cast<uint64_t>(event), uint64_t(0), reinterpret_cast<uint64_t>(event)}) {
            ControlRequest* request = client->Request(c.group, c.command);
            (c.handleAt80 ? request->arg80 : request->arg16) = handle;
            EXPECT_EQ(client->Send(request), STATUS_SUCCESS) << c.group << "," << c.command;
        }
    }
}

// A slot holds one reference on its event: replacing, emptying or halting
// gives it back.
TEST_F(ControlTest, EventSlotsGiveTheirReferencesBack)
{
    HANDLE first = client->Process().CreateEvent(true, false);
    HANDLE second = client->Process().CreateEvent(true, false);
    // The kernel objects behind the handles, used to count references.
    PKEVENT firstEvent = client->Process().EventFromHandle(first);
    PKEVENT secondEvent = client->Process().EventFromHandle(second);
    auto registerHalt = [&](HANDLE handle) {
        ControlRequest* request = client->Request(kGroupSettings, 16);
        request->arg80 = reinterpret_cast<uint64_t>(handle);
        ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    };
    km::Kernel& kernel = machine.Kernel();
    registerHalt(first);
    // 2 means the process handle's reference plus the one the halt slot took.
    EXPECT_EQ(kernel.ObjectReferences(firstEvent), 2);
    registerHalt(second);
    // Putting the second event in the slot gives the first one's reference back.
    EXPECT_EQ(kernel.ObjectReferences(firstEvent), 1);
    EXPECT_EQ(kernel.ObjectReferences(secondEvent), 2);
    // A null handle empties the slot and releases the second event.
    registerHalt(nullptr);
    EXPECT_EQ(kernel.ObjectReferences(secondEvent), 1);

    registerHalt(first);
    // (3,7) fills a different slot with the second event, so the unplug below has two slots to
    // empty.
    ControlRequest* rate = client->Request(kGroupSettings, 7);
    rate->arg80 = reinterpret_cast<uint64_t>(second);
    ASSERT_EQ(client->Send(rate), STATUS_SUCCESS);
    machine.Unplug();  // the halt signals slot 4 and empties slots 0 to 4
    machine.AdvanceMs(2);
    // The halt event was signaled by the removal, with a wait of 0.
    EXPECT_TRUE(client->Process().WaitForEvent(first, 0));
    // Both counts are back to the process handle alone, so emptying the slots released every
    // reference they held.
    EXPECT_EQ(kernel.ObjectReferences(firstEvent), 1);
    EXPECT_EQ(kernel.ObjectReferences(secondEvent), 1);
}

TEST_F(ControlTest, AsioStartSignalsBothStartEvents)
{
    HANDLE first = client->Process().CreateEvent(true, false);
    HANDLE second = client->Process().CreateEvent(true, false);
    // arg24 selects which start event (2,1) fills, 1 or 2. Both stay registered at once.
    for (auto [handle, which] : {std::pair{first, 1u}, std::pair{second, 2u}}) {
        ControlRequest* request = client->Request(kGroupAsio, 1);
        request->arg16 = reinterpret_cast<uint64_t>(handle);
        request->arg24 = which;
        ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    }
    // Registering an event does not signal it.
    EXPECT_FALSE(client->Process().WaitForEvent(first, 0));
    // One ASIO start must signal both registered events.
    ASSERT_EQ(client->StartStop(3, 3, true), STATUS_SUCCESS);
    EXPECT_TRUE(client->Process().WaitForEvent(first, 0));
    EXPECT_TRUE(client->Process().WaitForEvent(second, 0));
    ASSERT_EQ(client->StartStop(3, 3, false), STATUS_SUCCESS);
}

TEST_F(ControlTest, SampleRateRequestSignalsSlotZero)
{
    HANDLE event = client->Process().CreateEvent(true, false);
    // (3,7) puts the event in slot zero.
    ControlRequest* request = client->Request(kGroupSettings, 7);
    request->arg80 = reinterpret_cast<uint64_t>(event);
    ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    // (2,2) asks for the rate in arg40. It both signals slot zero and sets the device to 48000.
    request = client->Request(kGroupAsio, 2);
    request->arg40 = 48000;
    ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    EXPECT_TRUE(client->Process().WaitForEvent(event, 0));
    EXPECT_EQ(machine.Device().SampleRate(), 48000u);
}

// After surprise removal only the release paths still work; a handle stays
// open, so the removal itself waits for it.
TEST_F(ControlTest, OnlyReleasePathsWorkAfterSurpriseRemoval)
{
    // A halt event, an allocation under token 9 and a status view all exist before the removal.
    // Each one is then checked for what still works on it.
    HANDLE halted = client->Process().CreateEvent(true, false);
    ControlRequest* request = client->Request(kGroupSettings, 16);
    request->arg80 = reinterpret_cast<uint64_t>(halted);
    ASSERT_EQ(client->Send(request), STATUS_SUCCESS);
    uint8_t* buffer = nullptr;
    ASSERT_EQ(client->Allocate(9, 4 * nodral::kChannelRingBytes, &buffer), STATUS_SUCCESS);
    ASSERT_NE(client->MapStatus(kGroupSettings), nullptr);

    machine.Unplug();
    // Time for the machine to carry the removal through to the driver.
    machine.AdvanceMs(5);
    ASSERT_EQ(machine.DeviceState(), km::NodeState::SurpriseRemoved);
    // The halt event was signaled as part of the surprise removal.
    EXPECT_TRUE(client->Process().WaitForEvent(halted, 0));

    struct Case {
        uint32_t group, command;
    };
    // Queries, settings writes, ASIO commands and a handshake alike are refused once the device is
    // gone.
    for (Case c : std::vector<Case>{{1, 1}, {1, 6}, {2, 1}, {2, 4}, {2, 7}, {2, 9}, {2, 13}, {3, 1}, {3, 4}, {3, 5},
                                    {3, 10}, {3, 21}}) {
        EXPECT_EQ(Command(c.group, c.command), STATUS_INVALID_DEVICE_REQUEST) << c.group << "," << c.command;
    }
    // Nothing new is allocated or mapped for a device that is gone.
    const km::PoolUsage pool = machine.DriverPool();
    uint8_t* more = nullptr;
    // Both a new token and the still-live token 9 are refused. No size changes that.
    EXPECT_EQ(client->Allocate(10, 16 << 20, &more), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client->Allocate(9, 4 * nodral::kChannelRingBytes, &more), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client->MapStatus(kGroupSettings), nullptr);
    // Registering a real ring is refused. Passing nullptr, below, is the release and still works.
    EXPECT_EQ(client->RegisterRing(9, 1, 0, buffer), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(machine.DriverPool().bytes, pool.bytes);
    // The two views made before the removal, the allocation and the status block, are still
    // mapped.
    EXPECT_EQ(client->Process().MappingCount(), 2u);

    EXPECT_EQ(client->RegisterRing(9, 1, 0, nullptr), STATUS_SUCCESS);
    // (3,3) removes the status view.
    ControlRequest* unmap = client->Request(kGroupSettings, 3);
    EXPECT_EQ(client->Send(unmap), STATUS_SUCCESS);
    EXPECT_EQ(client->Free(9), STATUS_SUCCESS);
    EXPECT_EQ(client->Process().MappingCount(), 0u);
    // Closing the client lets the driver finish the removal. After 5 ms every pool block is gone.
    client.reset();
    machine.AdvanceMs(5);
    EXPECT_EQ(machine.DriverPool().blocks, 0u);
}

// One process may park a few hundred notifications per handle, not without bound.
TEST_F(ControlTest, ParkedNotificationsPerHandleAreCapped)
{
    std::vector<std::shared_ptr<km::PendingUserIo>> parked;
    // 256 parks on one handle all stay pending.
    for (int i = 0; i < 256; ++i) parked.push_back(client->Park());
    for (auto& io : parked) ASSERT_FALSE(io->done);
    // The 257th request on the same handle completes at once with STATUS_INSUFFICIENT_RESOURCES.
    auto refused = client->Park();
    EXPECT_TRUE(refused->done);
    EXPECT_EQ(refused->status, STATUS_INSUFFICIENT_RESOURCES);
    HANDLE second = client->Open();
    auto other = client->Park(second);
    EXPECT_FALSE(other->done);  // the cap is per handle
    // Cancelling each handle completes everything it parked with STATUS_CANCELLED.
    client->CancelIo();
    client->CancelIo(second);
    for (auto& io : parked) EXPECT_EQ(io->status, STATUS_CANCELLED);
    EXPECT_EQ(other->status, STATUS_CANCELLED);
}

// Handles are cheap, so the cap per handle alone bounds nothing: a process
// parks at most 384 across all its handles, and what completes makes room.
TEST_F(ControlTest, ParkedNotificationsPerProcessAreCapped)
{
    const HANDLE handles[] = {client->Handle(), client->Open(), client->Open()};
    std::vector<std::shared_ptr<km::PendingUserIo>> parked;
    // 256 + 128 = 384 fills the per-process cap while the second handle stays under the per-handle
    // limit.
    for (int i = 0; i < 256; ++i) parked.push_back(client->Park(handles[0]));
    for (int i = 0; i < 128; ++i) parked.push_back(client->Park(handles[1]));
    for (auto& io : parked) ASSERT_FALSE(io->done);
    // Both handles are refused. The second handle holds only 128 and the third holds none, so the
    // refusal comes from the process total.
    for (HANDLE handle : {handles[1], handles[2]}) {
        auto refused = client->Park(handle);
        EXPECT_TRUE(refused->done);
        EXPECT_EQ(refused->status, STATUS_INSUFFICIENT_RESOURCES);
    }
    ControlClient other(machine, "another host");  // the cap is per process
    auto elsewhere = other.Park();
    EXPECT_FALSE(elsewhere->done);

    // Cancelling the second handle's 128 completes them. That makes room again, even on a third
    // handle.
    client->CancelIo(handles[1]);
    auto again = client->Park(handles[2]);
    EXPECT_FALSE(again->done);
    client->CancelIo(handles[0]);
    client->CancelIo(handles[2]);
    other.CancelIo();
    for (auto& io : parked) EXPECT_EQ(io->status, STATUS_CANCELLED);
    EXPECT_EQ(again->status, STATUS_CANCELLED);
    EXPECT_EQ(elsewhere->status, STATUS_CANCELLED);
}

// The StatusBlock's page is its own: the view shows zeros past the block, and
// a request aimed there writes into nothing the kernel uses.
TEST_F(ControlTest, TheStatusBlockViewIsAPageOfItsOwn)
{
    // The status view mapped through the settings group.
    auto* status = reinterpret_cast<uint8_t*>(client->MapStatus(kGroupSettings));
    ASSERT_NE(status, nullptr);
    // Every byte from the end of the status block up to PAGE_SIZE reads as zero.
    for (size_t offset = sizeof(nodral::StatusBlock); offset < PAGE_SIZE; ++offset) {
        ASSERT_EQ(status[offset], 0) << offset;
    }
    ControlRequest* read = client->Request(kGroupSettings, 1);
    // A settings read aimed just past the status block still lands in the caller's mapped page and
    // succeeds.
    read->arg16 = reinterpret_cast<uint64_t>(status + sizeof(nodral::StatusBlock));
    EXPECT_EQ(client->Send(read), STATUS_SUCCESS);
    // Playback keeps advancing over the next 20 ms, so the write disturbed nothing streaming
    // depends on.
    const uint64_t before = machine.Device().PlaybackReport().framesReceived;
    machine.AdvanceMs(20);
    EXPECT_GT(machine.Device().PlaybackReport().framesReceived, before);
}

namespace {
// Completion routine that sets the event in its context. Returning STATUS_MORE_PROCESSING_REQUIRED
// stops the I/O manager from finishing the IRP, so the test can still read its status and free it
// with IoFreeIrp.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

// A request that reaches the child stays there: its cleanup is no close of a
// control handle, so the process keeps what it mapped through the parent.
TEST_F(ControlTest, RequestsToTheChildStayWithTheChild)
{
    // One mapping is made through the parent. It must still be there after the child sees create,
    // cleanup and close.
    ASSERT_NE(client->MapStatus(kGroupSettings), nullptr);
    PDEVICE_OBJECT child = machine.Kernel().Pnp().Pdo(machine.ChildNode());
    for (UCHAR major : {UCHAR(IRP_MJ_CREATE), UCHAR(IRP_MJ_CLEANUP), UCHAR(IRP_MJ_CLOSE), UCHAR(IRP_MJ_SYSTEM_CONTROL)}) {
        // The IRPs go out under the client's process, so the child's cleanup looks like that
        // process's own cleanup.
        km::ProcessScope scope(&client->Process());
        PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
        // Preset to STATUS_NOT_SUPPORTED so a major the child passes through unchanged keeps it.
        // The expectation below requires that for system control.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The routine runs on success, error and cancel alike, so the wait below always ends.
        IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
        IoCallDriver(child, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        const NTSTATUS expected = major == IRP_MJ_SYSTEM_CONTROL ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
        EXPECT_EQ(irp->IoStatus.Status, expected) << int(major);
        IoFreeIrp(irp);
    }
    // The cleanup to the child closed nothing of the parent's. The view and the one control open
    // both remain.
    EXPECT_EQ(client->Process().MappingCount(), 1u);
    EXPECT_EQ(machine.Control()->openCount, 1);
}

}  // namespace
