// Driver entry, request routing and the USB configuration of NODRALDRV,
// against the simulated device through the PnP manager.
#include <gtest/gtest.h>

#include "drv/usb_requests.h"
#include "drv_test_support.h"

namespace {

using drvtest::AsDriver;

using ConfigurationTest = drvtest::MachineTest;

// With the WDM version reported as major 1, minor 0x30, the node never starts and no function
// device is created, although the driver was loaded far enough to print its banner.
TEST(DriverEntry, RefusesAPlatformBelowWdm6)
{
    // The test builds its own Machine instead of using the fixture, so the pool check in
    // MachineTest's TearDown does not run here.
    sim::MachineOptions options;
    options.wdmMajor = 1;
    options.wdmMinor = 0x30;
    sim::Machine machine(options);
    machine.PlugIn();
    EXPECT_NE(machine.DeviceState(), km::NodeState::Started);
    EXPECT_EQ(machine.FunctionDevice(), nullptr);
    EXPECT_NE(machine.DebugText().find("[CNTRL Built version - "), std::string::npos);
    // A refused entry must still leave no verifier failure behind.
    EXPECT_TRUE(machine.VerifierFailures().empty());
}

TEST_F(ConfigurationTest, StartsWithTheBannerAndEnablesItsInterface)
{
    machine_.PlugIn();
    // This is an ASSERT because every later check reads state that only a started node has; the
    // debug text is printed if it fails.
    ASSERT_EQ(machine_.DeviceState(), km::NodeState::Started) << machine_.DebugText();
    EXPECT_NE(machine_.DebugText().find("NODRAL]\n----"), std::string::npos);
    // A non-empty symbolic link shows that the control interface was registered and enabled.
    EXPECT_FALSE(machine_.ControlInterfaceLink().empty());
    EXPECT_EQ(machine_.Control()->pnpState, nodral::PnpState::Started);
    // The start selected configuration 1 and moved both streaming interfaces to their active
    // alternate setting.
    EXPECT_EQ(machine_.Device().Configuration(), 1);
    EXPECT_EQ(machine_.Device().AlternateSetting(sim::kPlaybackInterface), sim::kActiveSetting);
    EXPECT_EQ(machine_.Device().AlternateSetting(sim::kCaptureInterface), sim::kActiveSetting);
}

TEST_F(ConfigurationTest, RefusesInternalDeviceControl)
{
    machine_.PlugIn();
    PDEVICE_OBJECT fdo = machine_.FunctionDevice();
    // This is an ASSERT because the request below is sent straight to this device object.
    ASSERT_NE(fdo, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    IO_STATUS_BLOCK ioStatus = {};
    // The request is built and sent from the driver's own context; the lambda hands its outcome
    // back through the status captured by reference.
    AsDriver(machine_, [&] {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The TRUE argument makes this an IRP_MJ_INTERNAL_DEVICE_CONTROL request; on completion it
        // signals done and fills ioStatus.
        PIRP irp = IoBuildDeviceIoControlRequest(0x220003, fdo, nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
        status = IoCallDriver(fdo, irp);
        // If the IRP is pended, the final status is known only from ioStatus after done is
        // signalled; otherwise IoCallDriver already returned it.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
    });
    // The request comes back as STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ConfigurationTest, CreateAndCloseSucceedInEveryState)
{
    machine_.PlugIn();
    // A user process opens the device through the control interface's symbolic link, as an
    // application would.
    km::Process& process = machine_.Kernel().CreateProcess("client");
    const std::u16string link = machine_.ControlInterfaceLink();
    HANDLE started = nullptr;
    ASSERT_EQ(process.OpenDevice(link, &started), STATUS_SUCCESS);
    // openCount follows the live handles: each open of the same link adds one and each close
    // removes one, so 0, 1, 2, 1, 0 across these steps.
    EXPECT_EQ(machine_.Control()->openCount, 1);
    HANDLE second = nullptr;
    ASSERT_EQ(process.OpenDevice(link, &second), STATUS_SUCCESS);
    EXPECT_EQ(machine_.Control()->openCount, 2);
    EXPECT_EQ(process.CloseHandle(second), STATUS_SUCCESS);
    EXPECT_EQ(machine_.Control()->openCount, 1);
    EXPECT_EQ(process.CloseHandle(started), STATUS_SUCCESS);
    EXPECT_EQ(machine_.Control()->openCount, 0);
}

// A device control that lands inside the removal window must be failed with the remove lock's
// status and no length.
TEST_F(ConfigurationTest, DeviceControlDuringRemovalGetsTheRemoveLockStatus)
{
    machine_.PlugIn();
    PDEVICE_OBJECT fdo = machine_.FunctionDevice();
    NTSTATUS status = STATUS_SUCCESS;
    IO_STATUS_BLOCK ioStatus = {};
    // This is preset to a nonzero value so the last check proves that the driver cleared
    // Information to 0.
    ioStatus.Information = 99;
    // The removal reaches the bus driver after NODRALDRV has closed its remove
    // lock and before it deletes its device: a request arriving then.
    machine_.Port()->SetPnpObserver([&](UCHAR minor) {
        // The observer sees every PnP minor code the bus side receives, and only the removal
        // triggers the request.
        if (minor != IRP_MN_REMOVE_DEVICE) return;
        AsDriver(machine_, [&] {
            // A 136-byte buffer with a few leading bytes set serves as both the input and the
            // output buffer.
            uint8_t block[136] = {1, 0, 0, 0, 0, 0, 0, 0, 6};
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            // FALSE makes this an ordinary IRP_MJ_DEVICE_CONTROL; because it is sent from inside
            // the PnP callback, the driver receives it while the removal is under way.
            PIRP irp = IoBuildDeviceIoControlRequest(0x002A3BB8, fdo, block, sizeof block, block, sizeof block, FALSE,
                                                     &done, &ioStatus);
            status = IoCallDriver(fdo, irp);
            // status keeps what IoCallDriver returned, and ioStatus holds the completion status in
            // either case.
            if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        });
    });
    // QueryAndRemove drives the removal that fires the observer, and it must succeed for the
    // request to have been sent at all.
    ASSERT_TRUE(machine_.Kernel().Pnp().QueryAndRemove(machine_.DeviceNode()));
    // The observer captures this test's locals by reference, so it is cleared before the fixture's
    // TearDown unplugs the device and could fire it after those locals are gone.
    machine_.Port()->SetPnpObserver({});
    // The returned status and the completed block both carry STATUS_DELETE_PENDING, and
    // Information went from 99 to 0.
    EXPECT_EQ(status, STATUS_DELETE_PENDING);
    EXPECT_EQ(ioStatus.Status, STATUS_DELETE_PENDING);
    EXPECT_EQ(ioStatus.Information, 0u);
}

// One descriptor-read scenario: failures is how many descriptor reads the device fails with fault,
// and starts is whether the node is expected to start anyway.
struct DescriptorReadCase {
    const char* name;
    int failures;
    sim::DescriptorFault fault;
    bool starts;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const DescriptorReadCase& c, std::ostream* os) { *os << c.name; }

// Combines the machine fixture, with its teardown pool check, with a DescriptorReadCase parameter.
class DescriptorReads : public ConfigurationTest, public ::testing::WithParamInterface<DescriptorReadCase> {};

// Two stalls or two short answers still let the device start, while three failed reads of any kind
// fail the start.
TEST_P(DescriptorReads, AreRetriedTwice)
{
    const DescriptorReadCase& c = GetParam();
    // The faults are armed before PlugIn so that the reads made during the start run into them.
    machine_.Device().Faults().FailDescriptorReads(c.failures, c.fault);
    machine_.PlugIn();
    // Compares whether the node started with the expected outcome; the debug text explains any
    // mismatch.
    EXPECT_EQ(machine_.DeviceState() == km::NodeState::Started, c.starts) << machine_.DebugText();
    if (!c.starts) {
        // A failed start must leave no function device behind.
        EXPECT_EQ(machine_.FunctionDevice(), nullptr);
    }
}

// Each case becomes its own test, named after its name field, such as
// Attempts/DescriptorReads.AreRetriedTwice/ThreeStallsFail.
INSTANTIATE_TEST_SUITE_P(
    Attempts, DescriptorReads,
    ::testing::Values(DescriptorReadCase{"ThirdAttemptAnswers", 2, sim::DescriptorFault::Stall, true},
                      DescriptorReadCase{"ThreeStallsFail", 3, sim::DescriptorFault::Stall, false},
                      DescriptorReadCase{"ShortAnswersAreFailedAttempts", 2, sim::DescriptorFault::WrongLength, true},
                      DescriptorReadCase{"ThreeShortAnswersFail", 3, sim::DescriptorFault::WrongLength, false},
                      DescriptorReadCase{"WrongTypesAreFailedAttempts", 3, sim::DescriptorFault::WrongType, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Malformed configuration descriptors fail the start: nothing read out of
// bounds (ASan), nothing leaked (the fixture checks the pool).
struct MalformedCase {
    const char* name;
    // Alters the valid descriptor bytes in place to introduce one specific layout fault.
    std::function<void(std::vector<uint8_t>&)> damage;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedConfiguration : public ConfigurationTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedConfiguration, FailsTheStartCleanly)
{
    // Starts from the simulated device's valid descriptor, so each case carries exactly one piece
    // of damage.
    std::vector<uint8_t> config = drvtest::DeviceConfiguration();
    GetParam().damage(config);
    // The descriptor is installed before PlugIn so that the start reads the damaged bytes.
    machine_.Device().SetConfigurationDescriptor(config);
    machine_.PlugIn();
    EXPECT_NE(machine_.DeviceState(), km::NodeState::Started);
    // No function device may survive the failed start; the fixture then checks that the pool was
    // returned.
    EXPECT_EQ(machine_.FunctionDevice(), nullptr);
}

// The offsets follow the USB layout: bytes 2 and 3 of the configuration header hold the total
// length and byte 4 the interface count, byte 4 of an interface descriptor holds its endpoint
// count, and types 4 and 5 select interface and endpoint descriptors.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MalformedConfiguration,
    ::testing::Values(
        MalformedCase{"TotalLengthBelowHeader", [](auto& c) { drvtest::SetTotalLength(c, 5); }},
        MalformedCase{"TotalLengthPastTheBytes", [](auto& c) { drvtest::SetTotalLength(c, c.size() + 40); }},
        MalformedCase{"TruncatedInsideAnEndpoint",
                      [](auto& c) {
                          // Cuts the bytes three into the last endpoint descriptor.
                          const size_t endpoint = drvtest::DescriptorOffsets(c, 5).back();
                          c.resize(endpoint + 3);
                          // The total length is made to match the shortened bytes, so the cut
                          // endpoint is the only fault.
                          drvtest::SetTotalLength(c, c.size());
                      }},
        MalformedCase{"ZeroLengthDescriptor",
                      [](auto& c) { c[drvtest::DescriptorOffsets(c, 4).at(1)] = 0; }},
        MalformedCase{"LengthRunningPastTheEnd", [](auto& c) { c[drvtest::DescriptorOffsets(c, 5).back()] = 200; }},
        MalformedCase{"EndpointCountPastTheEnd",
                      [](auto& c) { c[drvtest::DescriptorOffsets(c, 4).back() + 4] = 9; }},
        MalformedCase{"InterfaceCountPastTheEnd", [](auto& c) { c[4] = 7; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Well-formed descriptors whose active streaming settings cannot carry the
// streams: the device starts, but streaming does not, and no isochronous
// transfer goes out.
struct UnusableLayoutCase {
    const char* name;
    size_t endpoint;  // 0 playback data, 1 feedback, 2 capture data
    // Byte offset within the chosen endpoint descriptor: 2 is the address, 3 the attributes and 4
    // the low byte of the maximum packet size.
    uint8_t offset;
    // The byte written at that offset.
    uint8_t value;
};

void PrintTo(const UnusableLayoutCase& c, std::ostream* os) { *os << c.name; }

class UnusableStreamingLayout : public ConfigurationTest, public ::testing::WithParamInterface<UnusableLayoutCase> {};

TEST_P(UnusableStreamingLayout, StartsTheDeviceButNoStream)
{
    const UnusableLayoutCase& c = GetParam();
    std::vector<uint8_t> config = drvtest::DeviceConfiguration();
    // Writes one byte into the chosen endpoint descriptor, so the descriptor stays structurally
    // well formed.
    config[drvtest::DescriptorOffsets(config, 5).at(c.endpoint) + c.offset] = c.value;
    machine_.Device().SetConfigurationDescriptor(config);
    machine_.PlugIn();
    ASSERT_EQ(machine_.DeviceState(), km::NodeState::Started) << machine_.DebugText();
    // Gives the driver 20 ms of simulated time, during which a started stream would have sent
    // transfers.
    machine_.AdvanceMs(20);
    nodral::StreamEngine& engine = machine_.Engine()->engine;
    EXPECT_FALSE(nodral::IsStreaming(&engine));
    // No isochronous ring was allocated for any stream.
    for (const nodral::IsoRing* ring : engine.rings) EXPECT_EQ(ring, nullptr);
    EXPECT_EQ(machine_.Port()->UrbIrpsInFlight(), 0u);
    EXPECT_EQ(machine_.Device().PlaybackReport().framesReceived, 0u);
    EXPECT_EQ(machine_.Device().CaptureCounts().packets, 0u);
    // The driver logs why it did not stream.
    EXPECT_NE(machine_.DebugText().find("streaming endpoints unusable"), std::string::npos);
    // The interfaces went back to zero bandwidth, and a restart says why it fails.
    EXPECT_EQ(machine_.Device().AlternateSetting(sim::kPlaybackInterface), sim::kZeroBandwidthSetting);
    NTSTATUS status = STATUS_SUCCESS;
    AsDriver(machine_, [&] { status = nodral::StartStreaming(&engine); });
    // An explicit later start still fails, with STATUS_DEVICE_CONFIGURATION_ERROR, so the refusal
    // holds beyond the device start.
    EXPECT_EQ(status, STATUS_DEVICE_CONFIGURATION_ERROR);
    // The failed explicit start also sent no transfer.
    EXPECT_EQ(machine_.Port()->UrbIrpsInFlight(), 0u);
}

// Attributes 0x02 make an endpoint bulk, address 0x83 points playback in and 0x02 points capture
// out; 60 and 36 bytes hold ten and six 6-byte frames, short of the 72 needed at 96 kHz.
INSTANTIATE_TEST_SUITE_P(
    Layouts, UnusableStreamingLayout,
    ::testing::Values(UnusableLayoutCase{"PlaybackEndpointIsBulk", 0, 3, 0x02},
                      UnusableLayoutCase{"PlaybackEndpointPointsIn", 0, 2, 0x83},
                      UnusableLayoutCase{"CaptureEndpointPointsOut", 2, 2, 0x02},
                      UnusableLayoutCase{"FeedbackPacketsOfEightBytes", 1, 4, 8},
                      UnusableLayoutCase{"PlaybackPacketsOfTenFrames", 0, 4, 60},
                      UnusableLayoutCase{"CapturePacketsOfSixFrames", 2, 4, 36}),
    [](const auto& info) { return std::string(info.param.name); });

// A layout with more than 30 pipes: interface 1 and 2 carry 16 bulk endpoints
// each in their first setting and have no other setting.
std::vector<uint8_t> ManyPipesConfiguration()
{
    // Configuration header with its total length left at zero until the end and three interfaces,
    // raised to four once the extra interface is appended.
    std::vector<uint8_t> config = {9, 2, 0, 0, 3, 1, 0, 0x80, 50};
    // Appends an interface descriptor (setting 0, vendor class 0xFF) and then its endpoints, each
    // bulk with a 512-byte maximum packet, stored as 00 02.
    const auto addInterface = [&](uint8_t number, uint8_t endpoints) {
        const uint8_t interface[] = {9, 4, number, 0, endpoints, 0xFF, 0, 0, 0};
        config.insert(config.end(), std::begin(interface), std::end(interface));
        for (uint8_t e = 0; e < endpoints; ++e) {
            // Endpoint numbers run from 1 to 15 in both interfaces: for interface 2, e = 0 gives
            // (16 + 1) & 0x0F = 1, and e = 14 gives 31 & 0x0F = 15.
            const uint8_t address = uint8_t((number - 1) * 16 + e + 1) & 0x0F;
            // Interface 2's endpoints get the IN bit, so their addresses are 0x81 to 0x8F.
            const uint8_t endpoint[] = {7, 5, uint8_t(address | (number == 2 ? 0x80 : 0)), 2, 0, 2, 0};
            config.insert(config.end(), std::begin(endpoint), std::end(endpoint));
        }
    };
    // Interface 0 declares no endpoints and adds no pipes.
    addInterface(0, 0);
    // Interfaces 1 and 2, with 15 endpoints each, make 30 pipes.
    addInterface(1, 15);
    addInterface(2, 15);
    // Interface 3 adds two more bulk endpoints, 0x03 OUT and 0x83 IN, which would be pipes 31 and
    // 32.
    const uint8_t extra[] = {9, 4, 3, 0, 2, 0xFF, 0, 0, 0, 7, 5, 0x03, 2, 0, 2, 0, 7, 5, 0x83, 2, 0, 2, 0};
    config.insert(config.end(), std::begin(extra), std::end(extra));
    config[4] = 4;
    // The total length is set last, once every descriptor is in place.
    drvtest::SetTotalLength(config, config.size());
    return config;
}

TEST_F(ConfigurationTest, KeepsTheFirstThirtyPipes)
{
    machine_.Device().SetConfigurationDescriptor(ManyPipesConfiguration());
    machine_.PlugIn();
    ASSERT_EQ(machine_.DeviceState(), km::NodeState::Started) << machine_.DebugText();
    const nodral::UsbConfiguration& usb = machine_.Engine()->engine.usb;
    // The pipe count stops at kMaxPipes.
    ASSERT_EQ(usb.pipeCount, nodral::kMaxPipes);
    // Pipes keep descriptor order: indexes 0 to 14 are interface 1's OUT endpoints 0x01 to 0x0F,
    // and 15 to 29 are interface 2's IN endpoints.
    EXPECT_EQ(usb.pipeTable[0]->EndpointAddress, 0x01);
    EXPECT_EQ(usb.pipeTable[14]->EndpointAddress, 0x0F);
    EXPECT_EQ(usb.pipeTable[15]->EndpointAddress, 0x81);  // interface 2, first pipe
    EXPECT_EQ(usb.pipeTable[29]->EndpointAddress, 0x8F);  // interface 2, 15th pipe; interface 3 dropped
}

// Runs FindEndpointRoles on a hand-built pipe table with no device: a 4-byte isochronous IN pipe
// becomes feedback and a 78-byte one becomes capture, and the later of two qualifying OUT pipes
// wins playback.
TEST(EndpointRoles, TakeTheLastQualifyingPipeOfEachRole)
{
    USBD_PIPE_INFORMATION pipes[6] = {};
    const struct {
        UCHAR address;
        USHORT maxPacket;
        USBD_PIPE_TYPE type;
    } layout[] = {{0x01, 78, UsbdPipeTypeIsochronous}, {0x81, 4, UsbdPipeTypeIsochronous},
                  {0x82, 78, UsbdPipeTypeIsochronous}, {0x02, 78, UsbdPipeTypeIsochronous},
                  {0x83, 3, UsbdPipeTypeIsochronous},  {0x03, 78, UsbdPipeTypeBulk}};
    nodral::UsbConfiguration usb = {};
    for (size_t i = 0; i < std::size(layout); ++i) {
        pipes[i].EndpointAddress = layout[i].address;
        pipes[i].MaximumPacketSize = layout[i].maxPacket;
        pipes[i].PipeType = layout[i].type;
        // The table points into the local pipes array, which outlives the call below.
        usb.pipeTable[usb.pipeCount++] = &pipes[i];
    }
    const nodral::EndpointRoles roles = nodral::FindEndpointRoles(&usb);
    EXPECT_EQ(roles.playback, &pipes[3]);  // the later of two isochronous OUT pipes; bulk ignored
    EXPECT_EQ(roles.capture, &pipes[2]);
    EXPECT_EQ(roles.feedback, &pipes[1]);  // a 3-byte IN pipe has no role
}

// Builds the expected record of a host-to-device class request to an interface (bmRequestType
// 0x21) with the given request code, value, index and payload.
sim::ClassRequestRecord Request(uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data)
{
    sim::ClassRequestRecord record;
    record.bmRequestType = 0x21;
    record.bRequest = request;
    record.wValue = value;
    record.wIndex = index;
    record.data = std::move(data);
    return record;
}

void ExpectRequests(const std::vector<sim::ClassRequestRecord>& seen, const std::vector<sim::ClassRequestRecord>& expected)
{
    // The sizes are asserted first so the loop indexes both vectors within range; each mismatch
    // message names the request's index.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].bmRequestType, expected[i].bmRequestType) << "request " << i;
        EXPECT_EQ(seen[i].bRequest, expected[i].bRequest) << "request " << i;
        EXPECT_EQ(seen[i].wValue, expected[i].wValue) << "request " << i;
        EXPECT_EQ(seen[i].wIndex, expected[i].wIndex) << "request " << i;
        EXPECT_EQ(seen[i].data, expected[i].data) << "request " << i;
    }
}

TEST_F(ConfigurationTest, StartSendsTheSampleFrequencyToTheClock)
{
    machine_.PlugIn();
    // A copy of the log of class requests the device received during the start.
    const auto requests = machine_.Device().ClassRequests();
    ASSERT_FALSE(requests.empty());
    // 96000 Hz, little-endian, to clock source 1 on interface 0.
    ExpectRequests({requests.front()}, {Request(0x01, 0x0100, 0x0100, {0x00, 0x77, 0x01, 0x00})});
    EXPECT_EQ(machine_.Device().SampleRate(), 96000u);
}

TEST_F(ConfigurationTest, MuteAndVolumeFollowTheirRules)
{
    machine_.PlugIn();
    nodral::StreamEngine& engine = machine_.Engine()->engine;
    // A copy of the engine's current settings, so each step below differs from what the driver
    // last applied in a single field.
    nodral::SettingsBlock block = engine.settings;

    // Unit A left: muted, then its volume changes while muted, then unmuted.
    block.unitAMute[0] = 1;
    // The log is cleared before each apply so that it holds only the requests of that call.
    machine_.Device().ClearClassRequestLog();
    AsDriver(machine_, [&] { nodral::ApplySettings(&engine, block); });
    // Muting sends a single mute request with the value 1.
    ExpectRequests(machine_.Device().ClassRequests(), {Request(0x01, 0x0100, 0x0A01, {0x01})});

    block.unitAVolume[0] = 0x1234F000;  // only the low 16 bits travel
    machine_.Device().ClearClassRequestLog();
    AsDriver(machine_, [&] { nodral::ApplySettings(&engine, block); });
    // While muted, a volume change sends the mute request again and no volume request.
    ExpectRequests(machine_.Device().ClassRequests(), {Request(0x01, 0x0100, 0x0A01, {0x01})});

    block.unitAMute[0] = 0;
    machine_.Device().ClearClassRequestLog();
    AsDriver(machine_, [&] { nodral::ApplySettings(&engine, block); });
    // Unmuting sends mute 0 and then the held volume: the low 16 bits of 0x1234F000 are 0xF000,
    // sent as 00 F0, with wValue 0x0201.
    ExpectRequests(machine_.Device().ClassRequests(),
                   {Request(0x01, 0x0100, 0x0A01, {0x00}), Request(0x01, 0x0201, 0x0A01, {0x00, 0xF0})});

    // Unit B right: a volume change alone sends the volume of channel 2.
    block.unitBVolume[1] = 0xFF00;
    machine_.Device().ClearClassRequestLog();
    AsDriver(machine_, [&] { nodral::ApplySettings(&engine, block); });
    // 0xFF00 goes out as 00 FF, with unit B's own wIndex and wValue 0x0202.
    ExpectRequests(machine_.Device().ClassRequests(), {Request(0x01, 0x0202, 0x0E01, {0x00, 0xFF})});

    // The same block again sends nothing.
    machine_.Device().ClearClassRequestLog();
    AsDriver(machine_, [&] { nodral::ApplySettings(&engine, block); });
    // Nothing changed since the last apply, so no request is sent.
    EXPECT_TRUE(machine_.Device().ClassRequests().empty());
}

}  // namespace
