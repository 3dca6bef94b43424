// The host controller with the simulated device on a virtual clock:
// configuration through URBs, isochronous scheduling and completion, the
// feedback and capture streams against the device clock, playback into the
// sink, cancellation, disconnection and injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/usb/usbd_lib.h"
#include "sim/host_controller.h"
#include "sim/uac2_descriptors.h"
#include "tests/usb/test_clock.h"

namespace {

using sim::SubmitResult;
// One bus frame of virtual time: each AdvanceBy(kMs) ends one frame and delivers the completions
// due in it.
constexpr km::Ticks kMs = km::kTicksPerMillisecond;

// A URB in 8-byte aligned storage, with its transfer buffer.
struct UrbBuffer {
    // At least a whole URB union, so that the builders' accesses stay inside it.
    explicit UrbBuffer(size_t urbBytes, size_t bufferBytes = 0)
        : storage((std::max(urbBytes, sizeof(URB)) + 7) / 8, 0), buffer(bufferBytes, 0)
    {
    }
    // Storage is made of uint64_t so the URB is 8-byte aligned; the builders write through this
    // pointer into the storage.
    URB* urb() { return reinterpret_cast<URB*>(storage.data()); }
    _URB_ISOCH_TRANSFER& iso() { return urb()->UrbIsochronousTransfer; }
    // Rounded up to whole 8-byte words: a request of 41 bytes would give (41 + 7) / 8 = 6 words,
    // or 48 bytes.
    std::vector<uint64_t> storage;
    std::vector<uint8_t> buffer;
};

// An isochronous stream on one pipe that keeps `depth` URBs in flight by
// resubmitting from its completion, as the driver's rings do.
struct Stream {
    // Chooses the transfer flags and buffer layout in Build, and the pipe and packet count in
    // MakeStream.
    enum class Kind { Capture, Playback, Feedback };
    sim::HostController* hc = nullptr;
    Kind kind = Kind::Capture;
    USBD_PIPE_HANDLE pipe = nullptr;
    uint32_t packets = 8;
    bool resubmit = true;
    std::vector<std::unique_ptr<UrbBuffer>> urbs;
    // Callbacks per URB; tests expect every count to be 1, which catches a URB completed twice or
    // never.
    std::map<URB*, int> completions;
    std::vector<ULONG> startFrames;
    std::vector<std::vector<ULONG>> packetLengths;  // per completed URB (IN)
    std::vector<USBD_STATUS> statuses;
    std::vector<uint32_t> feedbackValues;
    size_t accepted = 0;  // submissions the controller took (each owes one completion)
    // 12 frames of 6 bytes make 72-byte packets, and 8 packets per 1 ms URB give 96 frames per ms,
    // or 96000 per second.
    std::function<uint32_t()> playbackFramesPerPacket = [] { return 12u; };
    std::function<void()> beforeResubmit;  // runs in the completion, before the resubmission
    // Carried across rebuilds, so consecutive URBs continue one ramp and the sink can count sample
    // errors.
    uint64_t playbackFrameIndex = 0;

    // Zeroes the whole URB first, so a resubmitted URB carries no status, lengths, error count or
    // start frame from its last completion; the packet count sets both the header length and
    // NumberOfPackets.
    void Build(UrbBuffer& u)
    {
        _URB_ISOCH_TRANSFER& iso = u.iso();
        std::fill(u.storage.begin(), u.storage.end(), 0);
        iso.Hdr.Length = USHORT(GET_ISO_URB_SIZE(packets));
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe;
        iso.NumberOfPackets = packets;
        iso.TransferBuffer = u.buffer.data();
        switch (kind) {
            case Kind::Capture:
                // Each packet gets a 1024-byte slot (offsets 0, 1024, …, 7168 for 8 packets),
                // which fills the 8192-byte buffer Start allocates; short packets are allowed
                // because the device's clock sets how much each one carries.
                iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
                iso.TransferBufferLength = packets * 1024;
                for (uint32_t k = 0; k < packets; ++k) iso.IsoPacket[k].Offset = k * 1024;
                break;
            case Kind::Feedback:
                // 4 bytes per packet and no short-transfer flag; Completed decodes a value only
                // when the first packet came back with all 4 bytes.
                iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
                iso.TransferBufferLength = 4 * packets;
                for (uint32_t k = 0; k < packets; ++k) iso.IsoPacket[k].Offset = k * 4;
                break;
            case Kind::Playback: {
                // Packets are packed back to back, 6 bytes per frame: at 12 frames per packet the
                // offsets run 0, 72, 144, …, 504, and the buffer length is 576.
                iso.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
                sim::CounterRamp ramp;
                ULONG offset = 0;
                for (uint32_t k = 0; k < packets; ++k) {
                    iso.IsoPacket[k].Offset = offset;
                    for (uint32_t f = playbackFramesPerPacket(); f > 0; --f, offset += 6)
                        sim::PackFrame(ramp.At(playbackFrameIndex++), &u.buffer[offset]);
                }
                // The bytes written, so the last packet's size is this length minus its offset.
                iso.TransferBufferLength = offset;
                break;
            }
        }
    }

    // Allocates `depth` URBs with 8192-byte buffers and requires each to be taken as Pending; a
    // failed ASSERT returns from Start, not from the calling test.
    void Start(size_t depth)
    {
        for (size_t i = 0; i < depth; ++i) {
            urbs.push_back(std::make_unique<UrbBuffer>(GET_ISO_URB_SIZE(packets), 8192));
            Build(*urbs.back());
            ASSERT_EQ(hc->Submit(urbs.back()->urb(), {&Stream::Completed, this}), SubmitResult::Pending);
            ++accepted;
        }
    }

    // Finds the owning buffer by pointer, then records the status, start frame and per-packet
    // lengths, plus the feedback value for a feedback stream. It then optionally rebuilds and
    // resubmits the same URB from inside the completion.
    static void Completed(void* context, URB* urb)
    {
        auto* self = static_cast<Stream*>(context);
        UrbBuffer* u = nullptr;
        for (auto& candidate : self->urbs) {
            if (candidate->urb() == urb) u = candidate.get();
        }
        ASSERT_NE(u, nullptr);
        ++self->completions[urb];
        _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        self->statuses.push_back(iso.Hdr.Status);
        self->startFrames.push_back(iso.StartFrame);
        std::vector<ULONG> lengths;
        for (uint32_t k = 0; k < iso.NumberOfPackets; ++k) lengths.push_back(iso.IsoPacket[k].Length);
        self->packetLengths.push_back(lengths);
        if (self->kind == Kind::Feedback && lengths[0] == 4)
            self->feedbackValues.push_back(u->buffer[0] | u->buffer[1] << 8 | u->buffer[2] << 16 | u->buffer[3] << 24);
        if (!self->resubmit) return;
        if (self->beforeResubmit) self->beforeResubmit();
        self->Build(*u);
        // A submission the controller completes on the spot does not call back, so only Pending
        // owes a completion and counts in accepted; otherwise the URB drops out of the stream.
        if (self->hc->Submit(urb, {&Stream::Completed, self}) == SubmitResult::Pending) ++self->accepted;
    }

    // Sums the bytes of every packet of every completed URB and divides by 6 bytes per frame: 8
    // packets of 72 bytes are 96 frames.
    uint64_t CapturedFrames() const
    {
        uint64_t bytes = 0;
        for (const auto& lengths : packetLengths)
            for (ULONG l : lengths) bytes += l;
        return bytes / 6;
    }
};

class HostControllerTest : public ::testing::Test {
  protected:
    // The controller is started before any test submits.
    void SetUp() override { hc.Start(); }

    // Counts callbacks per URB for submissions not made by a Stream.
    static void Record(void* context, URB* urb) { ++static_cast<HostControllerTest*>(context)->completions[urb]; }
    sim::UrbCompletion Done() { return {&Record, this}; }

    // Expects the controller to finish the URB during Submit; the status is read from the header,
    // since no callback runs for an immediate completion.
    USBD_STATUS SubmitNow(URB* urb)
    {
        EXPECT_EQ(hc.Submit(urb, Done()), SubmitResult::Completed);
        return urb->UrbHeader.Status;
    }

    // Requests into.size() bytes straight into into's storage, then resizes `into` to the length
    // the controller reports, so a stalled read leaves it empty. The URB lives on this stack
    // frame, so only an immediate completion is valid here.
    USBD_STATUS GetDescriptor(UCHAR type, UCHAR index, std::vector<uint8_t>& into)
    {
        UrbBuffer u(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(u.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, into.data(),
                                     nullptr, ULONG(into.size()), nullptr);
        const USBD_STATUS status = SubmitNow(u.urb());
        into.resize(u.urb()->UrbControlDescriptorRequest.TransferBufferLength);
        return status;
    }

    // Selects the configuration (every interface at setting 0) the way the driver does.
    void SelectConfiguration()
    {
        // Kept as a member because the parsed interface descriptors and the request point into
        // these bytes.
        config = sim::ConfigurationDescriptorBytes();
        auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // Four entries for three interfaces: the zeroed fourth ends the list.
        USBD_INTERFACE_LIST_ENTRY list[4] = {};
        for (LONG i = 0; i < 3; ++i)
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, i, 0, -1, -1, -1);
        const SIZE_T size = UsbdConfigurationRequestSize(list);
        UrbBuffer u(size);
        UsbdFormatConfigurationRequest(u.urb(), size, descriptor, list);
        ASSERT_EQ(SubmitNow(u.urb()), USBD_STATUS_SUCCESS);
        configurationHandle = u.urb()->UrbSelectConfiguration.ConfigurationHandle;
        ASSERT_NE(configurationHandle, nullptr);
        // Interface 1 at setting 0 opens no pipes; its streaming endpoints exist only at setting
        // 1.
        EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
    }

    // Selects a setting; returns its status and the pipes it opened.
    USBD_STATUS SelectInterface(UCHAR number, UCHAR setting, std::vector<USBD_PIPE_INFORMATION>* pipes = nullptr)
    {
        // Room for two pipes, the most that any setting selected here opens (interface 1, setting
        // 1: playback and feedback).
        const ULONG room = 2;
        UrbBuffer u(GET_SELECT_INTERFACE_REQUEST_SIZE(room));
        UsbBuildSelectInterfaceRequest(u.urb(), USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(room)), configurationHandle,
                                       number, setting);
        const USBD_STATUS status = SubmitNow(u.urb());
        const USBD_INTERFACE_INFORMATION& info = u.urb()->UrbSelectInterface.Interface;
        // Pipes are copied only on success, so a failed selection yields an empty list.
        if (pipes) pipes->assign(info.Pipes, info.Pipes + (USBD_SUCCESS(status) ? info.NumberOfPipes : 0));
        return status;
    }

    // Configuration plus both streaming interfaces at their active setting.
    void StartStreamingInterfaces()
    {
        SelectConfiguration();
        std::vector<USBD_PIPE_INFORMATION> pipes;
        // Interface 2 at setting 1 opens the single capture pipe, and interface 1 at setting 1
        // opens playback then feedback, in that order.
        ASSERT_EQ(SelectInterface(2, 1, &pipes), USBD_STATUS_SUCCESS);
        ASSERT_EQ(pipes.size(), 1u);
        capturePipe = pipes[0].PipeHandle;
        ASSERT_EQ(SelectInterface(1, 1, &pipes), USBD_STATUS_SUCCESS);
        ASSERT_EQ(pipes.size(), 2u);
        playbackPipe = pipes[0].PipeHandle;
        feedbackPipe = pipes[1].PipeHandle;
    }

    std::unique_ptr<Stream> MakeStream(Stream::Kind kind)
    {
        auto stream = std::make_unique<Stream>();
        stream->hc = &hc;
        stream->kind = kind;
        // Takes the fixture's pipe handles, so StartStreamingInterfaces must run first or the
        // stream's pipe is null.
        stream->pipe = kind == Stream::Kind::Capture    ? capturePipe
                       : kind == Stream::Kind::Playback ? playbackPipe
                                                        : feedbackPipe;
        // Feedback sends one 4-byte packet per frame, while capture and playback send 8, a whole
        // frame's worth.
        stream->packets = kind == Stream::Kind::Feedback ? 1 : 8;
        return stream;
    }

    usbtest::TestClock clock;
    sim::Uac2Device device;
    // Members initialize in declaration order, so clock and device exist before hc is built with
    // references to them.
    sim::HostController hc{clock, device};
    std::map<URB*, int> completions;
    std::vector<uint8_t> config;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    USBD_PIPE_HANDLE capturePipe = nullptr, playbackPipe = nullptr, feedbackPipe = nullptr;
};

// ------------------------------------------------------------------ configuration

TEST_F(HostControllerTest, ConfigurationAndInterfaceSelectionOpenThePipes)
{
    // 18 bytes is the standard device descriptor length.
    std::vector<uint8_t> descriptor(18);
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, descriptor), USBD_STATUS_SUCCESS);
    EXPECT_EQ(descriptor, sim::DeviceDescriptorBytes());

    SelectConfiguration();
    EXPECT_EQ(device.Configuration(), 1);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(SelectInterface(1, 1, &pipes), USBD_STATUS_SUCCESS);
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[0].EndpointAddress, sim::kPlaybackEndpoint);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeIsochronous);
    // 78 bytes = 13 frames of 6, the largest packet; the nominal packet is 12 frames, or 72 bytes.
    EXPECT_EQ(pipes[0].MaximumPacketSize, 78);
    EXPECT_EQ(pipes[1].EndpointAddress, sim::kFeedbackEndpoint);
    EXPECT_EQ(pipes[1].MaximumPacketSize, 4);
    EXPECT_NE(pipes[0].PipeHandle, pipes[1].PipeHandle);
    EXPECT_EQ(device.AlternateSetting(1), 1);

    // A failed selection leaves the setting and its pipes as they were.
    device.Faults().FailSelectInterface(1, 1);
    // The injected failure answers the switch to setting 0 with a stall, and setting 1 stays
    // active.
    EXPECT_EQ(SelectInterface(1, 0), USBD_STATUS_STALL_PID);
    EXPECT_EQ(device.AlternateSetting(1), 1);
    // Interface 1 has no setting 5.
    EXPECT_EQ(SelectInterface(1, 5), USBD_STATUS_INTERFACE_NOT_FOUND);

    // Interface information too small for the setting's pipes.
    UrbBuffer small(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    UsbBuildSelectInterfaceRequest(small.urb(), USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(1)), configurationHandle, 1,
                                   1);
    EXPECT_EQ(SubmitNow(small.urb()), USBD_STATUS_BUFFER_TOO_SMALL);

    // Deconfiguring (no descriptor, URB of 40 bytes) closes every pipe.
    UrbBuffer deconfigure(40);
    // A null configuration descriptor asks for configuration 0.
    UsbBuildSelectConfigurationRequest(deconfigure.urb(), 40, nullptr);
    EXPECT_EQ(SubmitNow(deconfigure.urb()), USBD_STATUS_SUCCESS);
    EXPECT_EQ(device.Configuration(), 0);
}

TEST_F(HostControllerTest, DescriptorFaultsReachTheUrb)
{
    device.Faults().FailDescriptorReads(1, sim::DescriptorFault::Stall);
    std::vector<uint8_t> data(18);
    // A stalled read reports zero bytes, and GetDescriptor's resize empties the vector.
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, data), USBD_STATUS_STALL_PID);
    EXPECT_TRUE(data.empty());
    device.Faults().FailDescriptorReads(1, sim::DescriptorFault::WrongLength);
    data.resize(18);
    // WrongLength returns one byte short yet succeeds: 17 of 18.
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, data), USBD_STATUS_SUCCESS);
    EXPECT_EQ(data.size(), 17u);
    // Strings: read the header, then the whole descriptor.
    data.resize(4);
    EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, sim::kManufacturerStringIndex, data), USBD_STATUS_SUCCESS);
    // Byte 0 of a string descriptor is its total length, so the second read asks for exactly that
    // many bytes.
    data.resize(data[0]);
    EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, sim::kManufacturerStringIndex, data), USBD_STATUS_SUCCESS);
    EXPECT_EQ(data, sim::StringDescriptorBytes(sim::kManufacturerStringIndex));
}

TEST_F(HostControllerTest, ClassRequestUrbsReachTheDeviceAsTheirBytes)
{
    SelectConfiguration();
    // Little-endian 0x00017700 = 96000.
    uint8_t rate[4] = {0x00, 0x77, 0x01, 0x00};  // 96000
    UrbBuffer u(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    // bmRequestType 0x21 (class, interface, host to device), request 0x01. In wValue the high byte
    // is the control selector and the low byte the channel; in wIndex the high byte is the entity
    // and the low byte the interface.
    UsbBuildVendorRequest(u.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0x0100, 0x0100, rate, nullptr, 4, nullptr);
    EXPECT_EQ(SubmitNow(u.urb()), USBD_STATUS_SUCCESS);
    // Little-endian 0xFB00 is -1280 = -5 × 256, in units of 1/256, as FeatureUnit(10).volume[1]
    // confirms below.
    uint8_t volume[2] = {0x00, 0xFB};
    UsbBuildVendorRequest(u.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0x0201, 0x0A01, volume, nullptr, 2, nullptr);
    EXPECT_EQ(SubmitNow(u.urb()), USBD_STATUS_SUCCESS);
    uint8_t readBack[4] = {};
    UsbBuildVendorRequest(u.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x01, 0x0100, 0x0100, readBack, nullptr, 4, nullptr);
    EXPECT_EQ(SubmitNow(u.urb()), USBD_STATUS_SUCCESS);
    EXPECT_EQ(u.urb()->UrbControlVendorClassRequest.TransferBufferLength, 4u);
    EXPECT_EQ(std::vector<uint8_t>(readBack, readBack + 4), std::vector<uint8_t>(rate, rate + 4));

    const auto log = device.ClassRequests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].bmRequestType, 0x21);
    EXPECT_EQ(log[0].wIndex, 0x0100);
    EXPECT_EQ(log[0].data, std::vector<uint8_t>(rate, rate + 4));
    EXPECT_EQ(log[1].wValue, 0x0201);
    EXPECT_EQ(log[1].wIndex, 0x0A01);
    EXPECT_EQ(log[2].bmRequestType, 0xA1);
    EXPECT_EQ(device.FeatureUnit(10).volume[1], -5 * 256);

    // Fails the next class request once, as a stall.
    device.Faults().FailClassRequests(1);
    UsbBuildVendorRequest(u.urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0x0100, 0x0100, rate, nullptr, 4, nullptr);
    EXPECT_EQ(SubmitNow(u.urb()), USBD_STATUS_STALL_PID);
}

TEST_F(HostControllerTest, ControlTransfersCanCompletePending)
{
    // Control URBs then complete later, on the clock, instead of during Submit.
    hc.SetControlCompletion(sim::ControlCompletionMode::Pending);
    std::vector<uint8_t> data(18);
    UrbBuffer u(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(u.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 data.data(), nullptr, 18, nullptr);
    ASSERT_EQ(hc.Submit(u.urb(), Done()), SubmitResult::Pending);
    // The URB is still in flight, so it is refused; a rejected submission neither replaces the
    // first nor adds a completion.
    EXPECT_EQ(hc.Submit(u.urb(), Done()), SubmitResult::Rejected);  // still in flight
    EXPECT_EQ(completions[u.urb()], 0);
    clock.AdvanceBy(kMs);
    EXPECT_EQ(completions[u.urb()], 1);
    EXPECT_EQ(u.urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(data, sim::DeviceDescriptorBytes());
}

// ------------------------------------------------------------------ isochronous scheduling

TEST_F(HostControllerTest, InvalidIsochronousUrbsAreRejectedAtOnce)
{
    StartStreamingInterfaces();
    struct Case {
        const char* name;
        std::function<void(_URB_ISOCH_TRANSFER&)> spoil;
        USBD_STATUS status;
    };
    // Each case spoils one field of an otherwise valid 8-packet capture URB. Here 4 packets is
    // half a frame; 152 bytes is less than the header length 8 packets need; packet 3 at 5000 lies
    // past packet 4's 4096; a buffer length of 7000 ends before packet 7's 7168; and without ASAP,
    // StartFrame keeps Build's 0.
    const Case cases[] = {
        {"unknown pipe", [](auto& iso) { iso.PipeHandle = &iso; }, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"no packets", [](auto& iso) { iso.NumberOfPackets = 0; }, USBD_STATUS_INVALID_PARAMETER},
        {"part of a frame", [](auto& iso) { iso.NumberOfPackets = 4; }, USBD_STATUS_INVALID_PARAMETER},
        {"URB shorter than its packets", [](auto& iso) { iso.Hdr.Length = 152; }, USBD_STATUS_INVALID_PARAMETER},
        {"offsets out of order", [](auto& iso) { iso.IsoPacket[3].Offset = 5000; }, USBD_STATUS_INVALID_PARAMETER},
        {"offset past the buffer", [](auto& iso) { iso.TransferBufferLength = 7000; }, USBD_STATUS_INVALID_PARAMETER},
        {"no buffer", [](auto& iso) { iso.TransferBuffer = nullptr; }, USBD_STATUS_INVALID_PARAMETER},
        {"start frame in the past", [](auto& iso) { iso.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP; },
         USBD_STATUS_BAD_START_FRAME},
    };
    auto stream = MakeStream(Stream::Kind::Capture);
    for (const Case& c : cases) {
        UrbBuffer u(GET_ISO_URB_SIZE(8), 8192);
        stream->Build(u);
        c.spoil(u.iso());
        // Rejection is immediate and calls back nothing, as the empty completions map shows at the
        // end.
        EXPECT_EQ(hc.Submit(u.urb(), Done()), SubmitResult::Completed) << c.name;
        EXPECT_EQ(u.urb()->UrbHeader.Status, c.status) << c.name;
    }
    // An OUT packet larger than the endpoint's maximum.
    auto playback = MakeStream(Stream::Kind::Playback);
    // 14 frames × 6 = 84 bytes, more than the playback endpoint's 78.
    playback->playbackFramesPerPacket = [] { return 14u; };
    UrbBuffer u(GET_ISO_URB_SIZE(8), 8192);
    playback->Build(u);
    EXPECT_EQ(hc.Submit(u.urb(), Done()), SubmitResult::Completed);
    EXPECT_EQ(u.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(completions.empty());
}

// ASAP URBs queue back to back, one frame each, and complete at the end of
// their frame with the clock's frames in each packet.
TEST_F(HostControllerTest, AsapCaptureUrbsRunBackToBackWithTheClocksPacketSizes)
{
    struct Case {
        double ppm;
        ULONG low, high;  // bytes per packet
    };
    // At 0 ppm every packet is 12 frames (72 bytes). At +1000 ppm the clock makes 96.096 frames
    // per ms, so some packets carry 13 (78); at −1000 ppm it makes 95.904, so some carry 11 (66).
    for (const Case c : {Case{0, 72, 72}, {1000, 72, 78}, {-1000, 66, 72}}) {
        SCOPED_TRACE(c.ppm);
        device.SetClockOffsetPpm(c.ppm);
        StartStreamingInterfaces();
        auto stream = MakeStream(Stream::Kind::Capture);
        stream->resubmit = false;
        // ASAP URBs begin in the frame after the current one, and the current frame number is Now
        // / kMs.
        const uint64_t firstFrame = clock.Now() / kMs + 1;
        stream->Start(10);
        clock.AdvanceBy(kMs);  // the current frame: nothing of the stream yet
        EXPECT_TRUE(stream->statuses.empty());
        for (size_t ms = 1; ms <= 10; ++ms) {
            clock.AdvanceBy(kMs);
            ASSERT_EQ(stream->statuses.size(), ms);  // one URB at the end of each frame
        }
        ASSERT_EQ(stream->startFrames.size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(stream->startFrames[i], firstFrame + i);
            EXPECT_EQ(stream->statuses[i], USBD_STATUS_SUCCESS);
            for (ULONG length : stream->packetLengths[i]) EXPECT_TRUE(length == c.low || length == c.high) << length;
        }
        for (const auto& [urb, count] : stream->completions) EXPECT_EQ(count, 1);
    }
}

// Over 10 s of back-to-back capture the delivered frames equal what the
// clock made, to the frame, and form one unbroken ramp.
TEST_F(HostControllerTest, CaptureOverTenSecondsMatchesTheClockToTheFrame)
{
    for (const double ppm : {0.0, 1000.0, -1000.0}) {
        SCOPED_TRACE(ppm);
        device.SetClockOffsetPpm(ppm);
        StartStreamingInterfaces();
        auto stream = MakeStream(Stream::Kind::Capture);
        // The stream starts at the next frame; count what the clock makes from there.
        stream->Start(10);
        clock.AdvanceBy(kMs);  // the current frame ends: the clock made it, the stream did not see it
        // Counting starts when the current frame ends, so the count covers only frames the stream
        // can see.
        const uint64_t madeAtStart = device.ClockFramesMade();
        clock.AdvanceBy(10'000 * kMs);
        // Stops resubmission first; the URBs still in flight cover future frames, so the completed
        // ones cover exactly the 10 s counted.
        stream->resubmit = false;
        const uint64_t made = device.ClockFramesMade() - madeAtStart;
        // At +1000 ppm: 96000 × 1.001 = 96096 per second, or 960960 in 10 s.
        const int64_t perSecond = int64_t(std::llround(96000 * (1 + ppm * 1e-6)));
        EXPECT_EQ(int64_t(made), perSecond * 10);
        EXPECT_EQ(stream->CapturedFrames(), made);
        // The URBs in flight complete during these frames, so the controller holds none of this
        // stream's when it is destroyed at the end of the iteration.
        clock.AdvanceBy(20 * kMs);  // drain
    }
}

TEST_F(HostControllerTest, CapturedSamplesAreOneUnbrokenRamp)
{
    StartStreamingInterfaces();
    device.SetClockOffsetPpm(1000);  // 13-frame packets too
    auto stream = MakeStream(Stream::Kind::Capture);
    stream->resubmit = false;
    stream->Start(10);
    // The current frame, the 10 frames of the URBs, and one spare.
    clock.AdvanceBy(12 * kMs);
    ASSERT_EQ(stream->statuses.size(), 10u);
    int64_t expected = -1;
    uint64_t checked = 0, broken = 0;
    for (auto& u : stream->urbs) {
        const _URB_ISOCH_TRANSFER& iso = u->iso();
        for (uint32_t k = 0; k < 8; ++k) {
            // Walks each packet's 1024-byte slot in 6-byte frames; every frame after the first
            // must be its predecessor's index plus 1, across packets and URBs, and a negative
            // index marks an unreadable frame.
            for (ULONG at = 0; at < iso.IsoPacket[k].Length; at += 6) {
                const int64_t index = sim::CounterRamp::IndexOf(sim::UnpackFrame(&u->buffer[k * 1024 + at]));
                if (index < 0 || (expected >= 0 && index != expected)) ++broken;
                expected = index + 1;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, stream->CapturedFrames());
    // 960 = 10 ms × 96 frames, the nominal amount; at +1000 ppm slightly more arrive.
    EXPECT_GE(checked, 960u);
    EXPECT_EQ(broken, 0u);
}

TEST_F(HostControllerTest, FeedbackReportsTheClockInSixteenSixteen)
{
    StartStreamingInterfaces();
    auto feedback = MakeStream(Stream::Kind::Feedback);
    feedback->Start(10);
    clock.AdvanceBy(20 * kMs);
    // 20 ms is the current frame without the stream, then 19 frames with one feedback packet each.
    ASSERT_EQ(feedback->feedbackValues.size(), 19u);  // one packet per frame
    // In 16.16, 0x000C0000 is 12.0: 96 frames per ms over 8 microframes.
    for (uint32_t value : feedback->feedbackValues) EXPECT_EQ(value, 0x000C0000u);

    // +1000 ppm: the reports average 12.012 frames per microframe.
    device.SetClockOffsetPpm(1000);
    feedback->feedbackValues.clear();
    clock.AdvanceBy(1000 * kMs);
    ASSERT_EQ(feedback->feedbackValues.size(), 1000u);
    double sum = 0;
    for (uint32_t value : feedback->feedbackValues) sum += value;
    // 12.012 × 65536 ≈ 787218.4; the 1000-value mean must land within 0.01 of it.
    EXPECT_NEAR(sum / 1000, 12.012 * 65536, 0.01);
}

TEST_F(HostControllerTest, PlaybackReachesTheSinkWithoutErrors)
{
    StartStreamingInterfaces();
    device.SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
    auto playback = MakeStream(Stream::Kind::Playback);
    playback->Start(4);
    clock.AdvanceBy(1001 * kMs);  // the current frame, then 1000 frames of the stream
    sim::SinkReport report = device.PlaybackReport();
    // 1000 frames × 8 packets × 12 frames = 96000.
    EXPECT_GE(report.framesReceived, 96000u);
    EXPECT_EQ(report.sampleErrors, 0u);
    EXPECT_EQ(report.gapEvents, 0u);
    EXPECT_EQ(report.underrunEvents, 0u);
    EXPECT_NEAR(report.measuredRate, 96000.0, 1.0);

    // The host stops sending without switching the interface off: a gap.
    playback->resubmit = false;
    clock.AdvanceBy(10 * kMs);
    EXPECT_EQ(device.PlaybackReport().gapEvents, 1u);
}

// Two URBs in flight cover 2 ms; a stall of the host longer than that still
// plays every frame, back to back. A late timer runs the overdue frames one at
// a time, each one's completion delivered (and resubmitted) before the next;
// a completion held up on its way to resubmitting still joins the queue at
// the frame the bus is at rather than at the wall clock's.
class StalledHostTest : public HostControllerTest {
  protected:
    void SetUp() override
    {
        HostControllerTest::SetUp();
        StartStreamingInterfaces();
        device.SetPlaybackExpected(std::make_shared<sim::CounterRamp>());
        playback = MakeStream(Stream::Kind::Playback);
        // Only two URBs cover the bus, and the 20 ms settles the stream into steady resubmission
        // before each test stalls it.
        playback->Start(2);
        clock.AdvanceBy(20 * kMs);
    }
    // Runs after each test body, so the tests themselves only drive the clock and these checks
    // judge the outcome.
    void TearDown() override
    {
        const sim::SinkReport report = device.PlaybackReport();
        EXPECT_EQ(report.gapEvents, 0u);
        EXPECT_EQ(report.underrunEvents, 0u);
        EXPECT_EQ(report.sampleErrors, 0u);
        for (USBD_STATUS status : playback->statuses) EXPECT_EQ(status, USBD_STATUS_SUCCESS);
        // Consecutive start frames prove no frame was skipped during or after the stall.
        for (size_t i = 1; i < playback->startFrames.size(); ++i)
            EXPECT_EQ(playback->startFrames[i], playback->startFrames[i - 1] + 1) << "transfer " << i;
    }
    std::unique_ptr<Stream> playback;
};

TEST_F(StalledHostTest, LateWakeCatchesUpFrameByFrame)
{
    const size_t before = playback->statuses.size();
    // The next advance fires 7 ms late, leaving 8 frames overdue at once.
    clock.SetLateness(7 * kMs);
    clock.AdvanceBy(1 * kMs);
    clock.SetLateness(0);
    EXPECT_EQ(playback->statuses.size(), before + 8);  // the due frame and the 7 it woke late by
    // More frames let TearDown confirm that the stream carries on back to back.
    clock.AdvanceBy(20 * kMs);
}

TEST_F(StalledHostTest, CompletionHeldUpBeforeResubmittingStillJoinsTheQueue)
{
    // Jumps the clock 7 ms inside the first completion, before its resubmission, then clears
    // itself so that it happens once.
    playback->beforeResubmit = [&] {
        clock.Jump(7 * kMs);
        playback->beforeResubmit = nullptr;
    };
    clock.AdvanceBy(30 * kMs);
}

// ------------------------------------------------------------------ cancel, disconnect, faults

TEST_F(HostControllerTest, CancelCompletesEveryOutstandingUrbExactlyOnce)
{
    StartStreamingInterfaces();
    auto stream = MakeStream(Stream::Kind::Capture);
    stream->resubmit = false;
    stream->Start(10);
    clock.AdvanceBy(3 * kMs);
    // 3 ms covers the current frame plus frames 1 and 2.
    EXPECT_EQ(stream->statuses.size(), 2u);  // frames 1 and 2 are over
    // Cancel delivers each outstanding URB's completion before returning, so all 10 statuses exist
    // straight after the loop.
    for (auto& u : stream->urbs) hc.Cancel(u->urb());
    EXPECT_EQ(stream->statuses.size(), 10u);
    EXPECT_EQ(hc.HeldUrbs(), 0u);
    for (const auto& [urb, count] : stream->completions) EXPECT_EQ(count, 1);
    for (size_t i = 2; i < 10; ++i) EXPECT_EQ(stream->statuses[i], USBD_STATUS_CANCELED);
    // The last URB never reached its frame, so its packets are marked as not accessed.
    EXPECT_EQ(stream->urbs[9]->iso().IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    // An already completed URB cannot be cancelled.
    EXPECT_FALSE(hc.Cancel(stream->urbs[0]->urb()));
    clock.AdvanceBy(20 * kMs);
    // No cancelled URB completes a second time later.
    EXPECT_EQ(stream->statuses.size(), 10u);
}

TEST_F(HostControllerTest, DisconnectFailsPendingAndNewUrbsExactlyOnce)
{
    StartStreamingInterfaces();
    auto capture = MakeStream(Stream::Kind::Capture);
    auto feedback = MakeStream(Stream::Kind::Feedback);
    capture->Start(10);
    feedback->Start(10);
    // Faults hit the next URB submitted; the first 10 are already queued, so the first
    // resubmission is lost, and the disconnect must still complete it.
    device.Faults().LoseTransfers(sim::kCaptureEndpoint, 1);  // a resubmission that would never complete
    // Half way through frame 5.
    device.Faults().DisconnectAt(5 * kMs + kMs / 2);
    clock.AdvanceBy(50 * kMs);

    EXPECT_FALSE(hc.Connected());
    EXPECT_EQ(hc.HeldUrbs(), 0u);
    for (Stream* s : {capture.get(), feedback.get()}) {
        // Every accepted submission completed once: frames 1 to 5 normally (the
        // fifth together with the disconnect), the rest with DEVICE_GONE; the
        // resubmissions after that failed on the spot.
        EXPECT_EQ(s->statuses.size(), s->accepted);
        EXPECT_EQ(std::count(s->statuses.begin(), s->statuses.end(), USBD_STATUS_SUCCESS), 5);
        EXPECT_EQ(std::count(s->statuses.begin(), s->statuses.end(), USBD_STATUS_DEVICE_GONE), 9);
    }
    // After the disconnect, new isochronous and control submissions fail during Submit.
    UrbBuffer u(GET_ISO_URB_SIZE(8), 8192);
    capture->Build(u);
    EXPECT_EQ(hc.Submit(u.urb(), Done()), SubmitResult::Completed);
    EXPECT_EQ(u.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    std::vector<uint8_t> data(18);
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, data), USBD_STATUS_DEVICE_GONE);
}

TEST_F(HostControllerTest, PendingControlTransfersFailOnDisconnect)
{
    hc.SetControlCompletion(sim::ControlCompletionMode::Pending);
    std::vector<uint8_t> data(18);
    UrbBuffer u(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(u.urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 data.data(), nullptr, 18, nullptr);
    ASSERT_EQ(hc.Submit(u.urb(), Done()), SubmitResult::Pending);
    // Disconnect completes the pending control URB before returning.
    hc.Disconnect();
    EXPECT_EQ(completions[u.urb()], 1);
    EXPECT_EQ(u.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    clock.AdvanceBy(5 * kMs);
    // Later frames deliver nothing more.
    EXPECT_EQ(completions[u.urb()], 1);
}

TEST_F(HostControllerTest, InjectedIsochronousFaults)
{
    StartStreamingInterfaces();
    auto stream = MakeStream(Stream::Kind::Capture);
    stream->resubmit = false;
    // Each fault hits the next URB submitted: URBs 0 to 3 get one each, 4 and 5 none.
    device.Faults().FailIsoTransfers(sim::kCaptureEndpoint, 1, {USBD_STATUS_XACT_ERROR, 3, std::nullopt});
    stream->Start(1);
    device.Faults().FailIsoTransfersAsNotAccessed(sim::kCaptureEndpoint, 1);
    stream->Start(1);
    device.Faults().DelayCompletions(sim::kCaptureEndpoint, 1, 5 * kMs);
    stream->Start(1);
    device.Faults().LoseTransfers(sim::kCaptureEndpoint, 1);
    // URB 3 takes the lost-transfer fault; URBs 4 and 5 run normally.
    stream->Start(3);
    auto urb = [&](int i) { return stream->urbs[i]->urb(); };

    // The current frame plus frame 1, the frame of URB 0.
    clock.AdvanceBy(2 * kMs);
    ASSERT_EQ(stream->statuses.size(), 1u);
    // One packet failed: the URB succeeds with an error count.
    EXPECT_EQ(stream->statuses[0], USBD_STATUS_SUCCESS);
    EXPECT_EQ(stream->urbs[0]->iso().ErrorCount, 1u);
    EXPECT_EQ(stream->urbs[0]->iso().IsoPacket[3].Status, USBD_STATUS_XACT_ERROR);
    // The failed packet carries no bytes, while its neighbours carry the nominal 72.
    EXPECT_EQ(stream->packetLengths[0][3], 0u);
    EXPECT_EQ(stream->packetLengths[0][4], 72u);
    clock.AdvanceBy(kMs);
    ASSERT_EQ(stream->statuses.size(), 2u);
    // A not-accessed fault fails the whole URB as CANCELED.
    EXPECT_EQ(stream->statuses[1], USBD_STATUS_CANCELED);
    EXPECT_EQ(stream->urbs[1]->iso().IsoPacket[0].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    // URB 2 ends at 4 ms but completes at 9 ms, holding back 4 and 5; URB 3 is lost.
    clock.AdvanceBy(5 * kMs);
    EXPECT_EQ(stream->statuses.size(), 2u);
    clock.AdvanceBy(3 * kMs);
    // Completions arrive in submission order: 4 and 5 finished earlier but arrive only with 2,
    // while the lost URB 3 holds nothing back.
    EXPECT_EQ(stream->statuses.size(), 5u);
    // Every completion went to the stream's callback, none to the fixture's.
    EXPECT_EQ(completions.size(), 0u);
    EXPECT_EQ(stream->completions[urb(2)], 1);
    EXPECT_EQ(stream->completions[urb(3)], 0);
    // The late completion still reports the start frame of its own frame.
    EXPECT_EQ(stream->startFrames[2], stream->urbs[2]->iso().StartFrame);
    clock.AdvanceBy(100 * kMs);
    EXPECT_EQ(stream->completions[urb(3)], 0);
    // A lost URB stays held until cancelled; Cancel then reports true and completes it once.
    EXPECT_TRUE(hc.Cancel(urb(3)));
    EXPECT_EQ(stream->completions[urb(3)], 1);
    EXPECT_EQ(hc.HeldUrbs(), 0u);
}

TEST_F(HostControllerTest, AStalledPipeFailsUntilReset)
{
    StartStreamingInterfaces();
    auto stream = MakeStream(Stream::Kind::Capture);
    stream->resubmit = false;
    device.HaltEndpoint(sim::kCaptureEndpoint);
    stream->Start(2);
    clock.AdvanceBy(3 * kMs);
    ASSERT_EQ(stream->statuses.size(), 2u);
    EXPECT_EQ(stream->statuses[0], USBD_STATUS_STALL_PID);
    // All 8 packets of the halted endpoint fail, so the error count equals the packet count.
    EXPECT_EQ(stream->urbs[0]->iso().ErrorCount, 8u);

    UrbBuffer reset(sizeof(_URB_PIPE_REQUEST));
    // The reset request is built by hand: length, function and pipe.
    reset.urb()->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.urb()->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.urb()->UrbPipeRequest.PipeHandle = capturePipe;
    EXPECT_EQ(SubmitNow(reset.urb()), USBD_STATUS_SUCCESS);
    EXPECT_FALSE(device.EndpointHalted(sim::kCaptureEndpoint));
    reset.urb()->UrbPipeRequest.PipeHandle = nullptr;
    // A null pipe handle is refused at once.
    EXPECT_EQ(SubmitNow(reset.urb()), USBD_STATUS_INVALID_PIPE_HANDLE);

    // Rebuilding clears the stalled statuses; the same two URBs then run normally on the cleared
    // pipe.
    for (auto& u : stream->urbs) stream->Build(*u);
    for (auto& u : stream->urbs) hc.Submit(u->urb(), {&Stream::Completed, stream.get()});
    clock.AdvanceBy(3 * kMs);
    EXPECT_EQ(stream->statuses.back(), USBD_STATUS_SUCCESS);
}

}  // namespace
