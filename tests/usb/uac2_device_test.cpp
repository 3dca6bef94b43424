// The simulated device on its own: descriptors, control requests, faults,
// clock and feedback, capture sources and the playback sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/usb/usbd_lib.h"
#include "sim/uac2_descriptors.h"
#include "sim/uac2_device.h"

namespace {

using sim::SetupPacket;

// Checks the bytes the device hands out against what the driver relies on: the device descriptor,
// the configuration and its endpoints, and the product string. The ASSERT on the size comes first,
// so the cast below only reads within the 18 bytes. The unary plus on the descriptor fields makes
// each one a plain int value, so EXPECT_EQ compares a copy instead of taking a reference to the
// field.
TEST(Uac2Descriptors, DescribeTheStreamingInterfacesTheDriverExpects)
{
    const auto& device = sim::DeviceDescriptorBytes();
    ASSERT_EQ(device.size(), 18u);
    const auto* d = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(device.data());
    EXPECT_EQ(+d->bcdUSB, 0x0200);
    EXPECT_EQ(+d->idVendor, sim::kVendorId);
    EXPECT_EQ(+d->idProduct, sim::kProductId);
    EXPECT_EQ(d->bNumConfigurations, 1);
    // The hardware id is compared as a literal string, exactly as the hub test later looks the
    // node up by it.
    EXPECT_EQ(sim::HardwareId(), u"USB\\VID_1209&PID_4E25");

    // The copy is kept mutable because USBD_ParseDescriptors and the descriptor casts take
    // non-const pointers.
    std::vector<uint8_t> bytes = sim::ConfigurationDescriptorBytes();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // wTotalLength has to cover exactly the returned bytes, or the endpoint walk below would stop
    // short or run past the buffer.
    EXPECT_EQ(size_t(config->wTotalLength), bytes.size());
    EXPECT_EQ(config->bNumInterfaces, 3);

    // Every endpoint of the active settings, by address.
    std::map<UCHAR, USB_ENDPOINT_DESCRIPTOR> endpoints;
    // Each call searches from the given start, within wTotalLength, for the next endpoint
    // descriptor and returns null when there is none. The next search starts just past the
    // previous descriptor, at its bLength. The map keeps one entry per address, so two endpoints
    // sharing an address would show up as a smaller count.
    for (auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
             USBD_ParseDescriptors(config, config->wTotalLength, config, USB_ENDPOINT_DESCRIPTOR_TYPE));
         e != nullptr;
         e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
             config, config->wTotalLength, reinterpret_cast<PUCHAR>(e) + e->bLength, USB_ENDPOINT_DESCRIPTOR_TYPE)))
        endpoints[e->bEndpointAddress] = *e;
    // The three addresses are one OUT endpoint (0x01) and two IN endpoints (0x81 and 0x82), since
    // bit 7 of a USB endpoint address is the IN direction.
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0x01].bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
    // Each frame is 6 bytes, as PackFrame writes them. Thirteen frames allow for the 12 frames of
    // a nominal microframe plus the one extra that a fast clock adds; the clock test below shows
    // counts of 12 or 13.
    EXPECT_GE(+endpoints[0x01].wMaxPacketSize, 13 * 6);
    EXPECT_EQ(+endpoints[0x81].wMaxPacketSize, 4);       // feedback: exactly 4
    EXPECT_GE(+endpoints[0x82].wMaxPacketSize, 13 * 6);  // capture: 13 frames fit
    EXPECT_EQ(endpoints[0x82].bmAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);

    // A string descriptor is its length byte, its type byte and then little-endian UTF-16 code
    // units.
    const std::vector<uint8_t> product = sim::StringDescriptorBytes(sim::kProductStringIndex);
    ASSERT_GE(product.size(), 4u);
    EXPECT_EQ(product[0], product.size());
    EXPECT_EQ(product[1], USB_STRING_DESCRIPTOR_TYPE);
    std::u16string text;
    // The condition i + 1 < size means an odd trailing byte is never read.
    for (size_t i = 2; i + 1 < product.size(); i += 2) text += char16_t(product[i] | (product[i + 1] << 8));
    EXPECT_EQ(text, sim::kProductName);
}

// Each test gets a fresh device, so faults, state and the class-request log start empty.
class DeviceTest : public ::testing::Test {
  protected:
    // wLength is taken from the vector's size. For a device-to-host request, the caller sizes the
    // vector to the reply it expects, and the device writes into the same buffer.
    sim::ControlResult Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                               std::vector<uint8_t>& data)
    {
        return device.Control({type, request, value, index, uint16_t(data.size())}, data.data());
    }
    void Configure()
    {
        std::vector<uint8_t> none;
        // A standard request to the device (type 0x00) selecting configuration 1. The class
        // requests below stall until this has been done.
        ASSERT_FALSE(Request(0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, none).stalled);
    }
    sim::Uac2Device device;
};

TEST_F(DeviceTest, ClassRequestsKeepStateAndAreLoggedByteForByte)
{
    Configure();
    // The sample rate as a little-endian 32-bit value: 0x0000BB80 is 48000.
    std::vector<uint8_t> rate = {0x80, 0xBB, 0x00, 0x00};  // 48000
    // Type 0x21 is a host-to-device class request to an interface. Request 0x01 sets the current
    // value. The high byte of wValue picks the control and the high byte of wIndex the entity, as
    // the feature-unit requests below confirm.
    EXPECT_FALSE(Request(0x21, 0x01, 0x0100, 0x0100, rate).stalled);
    EXPECT_EQ(device.SampleRate(), 48000u);
    std::vector<uint8_t> read(4);
    // Type 0xA1 is the device-to-host counterpart, reading back the rate just set.
    EXPECT_FALSE(Request(0xA1, 0x01, 0x0100, 0x0100, read).stalled);
    EXPECT_EQ(read, rate);
    std::vector<uint8_t> unsupported = {0x00, 0xEE, 0x02, 0x00};  // 192000 does not fit the packets
    // The stalled SET leaves the earlier rate in place.
    EXPECT_TRUE(Request(0x21, 0x01, 0x0100, 0x0100, unsupported).stalled);
    EXPECT_EQ(device.SampleRate(), 48000u);

    std::vector<uint8_t> mute = {1};
    EXPECT_FALSE(Request(0x21, 0x01, 0x0100, 0x0A01, mute).stalled);
    // Volume is in 1/256 dB steps: 0xF600 read as a little-endian int16 is -2560, which is -10 ×
    // 256.
    std::vector<uint8_t> volume = {0x00, 0xF6};  // -10 dB
    EXPECT_FALSE(Request(0x21, 0x01, 0x0202, 0x0E01, volume).stalled);
    EXPECT_EQ(device.FeatureUnit(10).mute[0], 1);
    // The low byte of wValue, 0x02, selects channel 2, so only volume[2] of unit 14 changes. Unit
    // 14's mute was never set.
    EXPECT_EQ(device.FeatureUnit(14).volume[2], -10 * 256);
    EXPECT_EQ(device.FeatureUnit(14).mute[0], 0);
    std::vector<uint8_t> badEntity = {1};
    // Entity 11 (the high byte of 0x0B01) is not one the device answers for, so the request
    // stalls.
    EXPECT_TRUE(Request(0x21, 0x01, 0x0100, 0x0B01, badEntity).stalled);

    // Only class requests are logged, in order, stalled ones included: the rate set, its read, the
    // stalled 192000, mute, volume and the bad entity make six. SET_CONFIGURATION is not among
    // them.
    const auto log = device.ClassRequests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[3].bmRequestType, 0x21);
    EXPECT_EQ(log[3].bRequest, 0x01);
    EXPECT_EQ(log[3].wValue, 0x0100);
    EXPECT_EQ(log[3].wIndex, 0x0A01);
    EXPECT_EQ(log[3].data, std::vector<uint8_t>{1});
    EXPECT_EQ(log[1].data, rate);  // GET_CUR logs what it returned
    EXPECT_TRUE(log[2].stalled);
    EXPECT_TRUE(log[5].stalled);
}

TEST_F(DeviceTest, ClassRequestsStallWhileUnconfigured)
{
    std::vector<uint8_t> rate = {0x00, 0x77, 0x01, 0x00};
    EXPECT_TRUE(Request(0x21, 0x01, 0x0100, 0x0100, rate).stalled);
}

TEST_F(DeviceTest, DescriptorFaultsHitTheNextReadsOnly)
{
    struct Case {
        sim::DescriptorFault fault;
        bool stalled;
        size_t length;
        uint8_t type;
    };
    // The fault is armed for two reads, so the third read of each case must be normal again. The
    // next case re-arms it.
    for (const Case c : {Case{sim::DescriptorFault::Stall, true, 0, 0},
                         Case{sim::DescriptorFault::WrongLength, false, 17, USB_DEVICE_DESCRIPTOR_TYPE},
                         Case{sim::DescriptorFault::WrongType, false, 18, USB_DEVICE_DESCRIPTOR_TYPE ^ 0x40}}) {
        device.Faults().FailDescriptorReads(2, c.fault);
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::vector<uint8_t> data(18);
            // Type 0x80 with wValue 0x0100 asks for descriptor type 1, the device descriptor,
            // index 0.
            const sim::ControlResult result = Request(0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, data);
            if (attempt < 2) {
                EXPECT_EQ(result.stalled, c.stalled);
                // WrongLength returns 17 of the 18 bytes. WrongType keeps the length but flips bit
                // 0x40 of the type byte.
                EXPECT_EQ(result.length, c.length);
                if (!c.stalled) {
                    EXPECT_EQ(data[1], c.type);
                }
            } else {
                EXPECT_FALSE(result.stalled);
                EXPECT_EQ(result.length, 18u);
                EXPECT_EQ(data[1], USB_DEVICE_DESCRIPTOR_TYPE);
            }
        }
    }
}

TEST_F(DeviceTest, SetInterfaceAndEndpointHalt)
{
    Configure();
    std::vector<uint8_t> none;
    // Type 0x01 sends SET_INTERFACE to an interface: wValue is the alternate setting and wIndex
    // the interface.
    EXPECT_FALSE(Request(0x01, USB_REQUEST_SET_INTERFACE, 1, 2, none).stalled);
    EXPECT_EQ(device.AlternateSetting(2), 1);
    EXPECT_TRUE(Request(0x01, USB_REQUEST_SET_INTERFACE, 2, 2, none).stalled);  // no setting 2
    // Going by the requests that follow, only interface 1 is refused, and only once: interface 2
    // still succeeds and the second try on interface 1 goes through.
    device.Faults().FailSelectInterface(1, 1);
    EXPECT_FALSE(Request(0x01, USB_REQUEST_SET_INTERFACE, 0, 2, none).stalled);  // other interface
    EXPECT_TRUE(Request(0x01, USB_REQUEST_SET_INTERFACE, 1, 1, none).stalled);
    EXPECT_FALSE(Request(0x01, USB_REQUEST_SET_INTERFACE, 1, 1, none).stalled);

    device.HaltEndpoint(sim::kPlaybackEndpoint);
    EXPECT_TRUE(device.EndpointHalted(sim::kPlaybackEndpoint));
    // Type 0x02 sends CLEAR_FEATURE to an endpoint. Feature 0 is the endpoint halt, and wIndex
    // names the endpoint.
    EXPECT_FALSE(Request(0x02, USB_REQUEST_CLEAR_FEATURE, 0, sim::kPlaybackEndpoint, none).stalled);
    EXPECT_FALSE(device.EndpointHalted(sim::kPlaybackEndpoint));
}

// ------------------------------------------------------------------ clock

TEST(DeviceClock, NominalFeedbackIsTwelveFramesPerMicroframe)
{
    // Feedback is in 16.16 fixed point, as the 65536 in the next test shows. 0x000C0000 is 12.0
    // frames per microframe at the default 96000 rate, and 0x00060000 is 6.0 at 48000.
    sim::DeviceClock clock;
    // With no offset the value never dithers, so every one of the hundred reads is identical.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(clock.NextFeedbackValue(), 0x000C0000u);
    clock.SetNominalRate(48000);
    EXPECT_EQ(clock.NextFeedbackValue(), 0x00060000u);
}

// Per-microframe frame counts and the feedback average follow the offset.
TEST(DeviceClock, FramesAndFeedbackFollowThePpmOffset)
{
    struct Case {
        double ppm;
        uint64_t framesPerSecond;
        uint32_t low, high;  // the two per-microframe counts
    };
    // At +1000 ppm, 96000 × 1.001 is 96096 frames a second. That is 96 extra frames over 8000
    // microframes, so each count is 12 or 13. At -1000 ppm it is 95904, so each count is 11 or 12.
    for (const Case c : {Case{0, 96000, 12, 12}, {1000, 96096, 12, 13}, {-1000, 95904, 11, 12}}) {
        sim::DeviceClock clock;
        clock.SetOffsetPpm(c.ppm);
        std::map<uint32_t, int> histogram;
        double feedbackSum = 0;
        // 8000 microframes make one second. Reading feedback on every eighth gives 1000 readings,
        // so the sum divided by 1000 is their mean.
        for (int micro = 0; micro < 8000; ++micro) {
            ++histogram[clock.TickMicroframe()];
            if (micro % 8 == 0) feedbackSum += clock.NextFeedbackValue();
        }
        EXPECT_EQ(clock.FramesMade(), c.framesPerSecond) << c.ppm;
        for (const auto& [frames, count] : histogram) {
            EXPECT_TRUE(frames == c.low || frames == c.high) << c.ppm << ": " << frames;
        }
        // At +1000 ppm: 96000 × 1.001 / 8000 = 12.012 frames, times 65536 = 787218.432. A
        // tolerance of 0.01 requires the dithered feedback to average out to this.
        const double exact = 96000.0 * (1 + c.ppm * 1e-6) / 8000.0 * 65536.0;
        EXPECT_NEAR(feedbackSum / 1000.0, exact, 0.01) << c.ppm;
    }
}

TEST(DeviceClock, DriftMovesTheRate)
{
    sim::DeviceClock clock;
    clock.SetDriftPpmPerSecond(100);
    for (int second = 0; second < 10; ++second)
        for (int micro = 0; micro < 8000; ++micro) clock.TickMicroframe();
    // 100 ppm per second for 10 seconds ends at 1000 ppm.
    EXPECT_NEAR(clock.CurrentPpm(), 1000, 1e-9);
    // The integral of 96000 x (1 + 100e-6 t) over 10 s: 960000 + 480.
    EXPECT_NEAR(double(clock.FramesMade()), 960480.0, 1.0);
}

// ------------------------------------------------------------------ sources and sink

TEST(AudioSources, RampSamplesCarryTheirIndex)
{
    // Each ramp sample carries its own index, so IndexOf can recover it after a trip through the
    // 6-byte wire format. The ramp repeats every 2^22 frames, as the At(1 << 22) check shows.
    sim::CounterRamp ramp;
    for (uint64_t n : {0ull, 1ull, 12345ull, (1ull << 22) - 1}) {
        uint8_t wire[6];
        sim::PackFrame(ramp.At(n), wire);
        EXPECT_EQ(sim::CounterRamp::IndexOf(sim::UnpackFrame(wire)), int64_t(n));
    }
    EXPECT_EQ(ramp.At(1ull << 22), ramp.At(0));
    // A frame the ramp never produces gives -1.
    EXPECT_EQ(sim::CounterRamp::IndexOf({5, 6}), -1);
}

TEST(AudioSources, SineHasItsFrequencyAndAmplitude)
{
    // 1000 Hz sampled at 96000 Hz for one second is 1000 cycles, so about 2000 sign changes. At
    // amplitude 0.5 the peak is about 0x7FFFFF / 2.
    sim::Sine sine(1000.0, 96000.0, 0.5);
    int crossings = 0;
    int32_t peak = 0;
    // Starting at 1 keeps n - 1 valid.
    for (uint64_t n = 1; n <= 96000; ++n) {
        const sim::Frame previous = sine.At(n - 1), current = sine.At(n);
        if ((previous.left < 0) != (current.left < 0)) ++crossings;
        peak = std::max(peak, current.left);
        EXPECT_EQ(current.left, current.right);
    }
    EXPECT_NEAR(crossings, 2000, 2);
    EXPECT_NEAR(peak, 0x7FFFFF / 2, 2);
}

// Builds the smallest PCM WAV: RIFF size, a 16-byte fmt chunk (format tag 1, channels, a fixed
// 96000 rate, byte rate, block align, bits) and the data chunk.
std::vector<uint8_t> Wav(uint16_t channels, uint16_t bits, const std::vector<uint8_t>& samples)
{
    auto le = [](std::vector<uint8_t>& out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
    };
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    // 36 is "WAVE" (4) plus the fmt chunk with its header (24) plus the data chunk header (8).
    le(out, uint32_t(36 + samples.size()), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(out, 16, 4);
    le(out, 1, 2);
    le(out, channels, 2);
    le(out, 96000, 4);
    le(out, 96000u * channels * bits / 8, 4);
    le(out, uint16_t(channels * bits / 8), 2);
    le(out, bits, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    le(out, uint32_t(samples.size()), 4);
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

TEST(AudioSources, WavFilesPlayOnceOrLoop)
{
    std::string error;
    // Stereo 16-bit: (0x1234, -1), (0x7FFF, 0x8000).
    auto source =
        sim::WavSource::FromBytes(Wav(2, 16, {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}), false, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->FrameCount(), 2u);
    // 16-bit samples are shifted into 24 bits: 0x1234 becomes 0x123400, -1 becomes -256 and 0x8000
    // becomes -0x800000. The third frame, past the end of a file that does not loop, is silence.
    EXPECT_EQ(source->At(0), (sim::Frame{0x123400, -256}));
    EXPECT_EQ(source->At(1), (sim::Frame{0x7FFF00, -0x800000}));
    EXPECT_EQ(source->At(2), sim::Frame{});
    auto mono = sim::WavSource::FromBytes(Wav(1, 24, {0x01, 0x02, 0x03}), true, &error);
    ASSERT_TRUE(mono) << error;
    // A looping mono file of one frame gives that frame for every index, on both channels.
    EXPECT_EQ(mono->At(5), (sim::Frame{0x030201, 0x030201}));

    std::vector<uint8_t> truncated = Wav(2, 16, {1, 2, 3, 4});
    // The header alone is 44 bytes, so cutting the file at 30 ends it inside the fmt chunk.
    truncated.resize(30);
    EXPECT_FALSE(sim::WavSource::FromBytes(truncated, false, &error));
    EXPECT_FALSE(sim::WavSource::FromBytes(Wav(2, 12, {1, 2, 3}), false, &error));
    EXPECT_FALSE(sim::WavSource::FromFile("/nonexistent.wav", false, &error));
}

// Feeds the sink `frames` ramp frames per microframe from `start`.
void FeedRamp(sim::PlaybackSink& sink, uint64_t& index, uint32_t frames, uint32_t consumed)
{
    // Six bytes per frame. index is advanced through the reference, so successive calls carry the
    // ramp on.
    std::vector<uint8_t> packet(frames * 6);
    sim::CounterRamp ramp;
    for (uint32_t i = 0; i < frames; ++i) sim::PackFrame(ramp.At(index++), &packet[i * 6]);
    sink.ReceivePacket(packet.data(), packet.size());
    // true means a packet arrived this microframe, and consumed is how many frames the device
    // played out of its FIFO.
    sink.EndMicroframe(true, consumed);
}

TEST(PlaybackSink, ReportsRateSampleErrorsUnderrunsAndGaps)
{
    sim::PlaybackSink sink;
    sink.SetExpected(std::make_shared<sim::CounterRamp>());
    uint64_t index = 0;
    // 8000 microframes of 12 frames is one second of 96000 frames.
    for (int micro = 0; micro < 8000; ++micro) FeedRamp(sink, index, 12, 12);
    sim::SinkReport report = sink.Report();
    EXPECT_EQ(report.framesReceived, 96000u);
    EXPECT_EQ(report.comparedFrames, 96000u);
    EXPECT_EQ(report.sampleErrors, 0u);
    EXPECT_EQ(report.underrunEvents, 0u);
    EXPECT_EQ(report.gapEvents, 0u);
    EXPECT_DOUBLE_EQ(report.measuredRate, 96000.0);

    // A dropped frame is one slip; the frames after it are right again.
    ++index;
    // Skipping one ramp index is seen as a single slip; the sink follows the new position without
    // counting sample errors.
    for (int micro = 0; micro < 10; ++micro) FeedRamp(sink, index, 12, 12);
    EXPECT_EQ(sink.Report().slips, 1u);
    EXPECT_EQ(sink.Report().sampleErrors, 0u);

    // Silence played where audio was due (a client that ran dry), then the
    // stream where it left off: the silent frames are wrong, the rest a slip.
    std::vector<uint8_t> silence(24 * 6, 0);
    // 24 silent frames in a single packet, while only 12 are played.
    sink.ReceivePacket(silence.data(), silence.size());
    sink.EndMicroframe(true, 12);
    for (int micro = 0; micro < 10; ++micro) FeedRamp(sink, index, 12, 12);
    EXPECT_EQ(sink.Report().sampleErrors, 24u);
    // 96000 frames, then 10 microframes of 12, were received before the silence. So the first
    // wrong frame is received frame 96120, counted in received frames, not ramp indices.
    EXPECT_EQ(sink.Report().firstErrorFrame, 96000 + 120);
    // After the silence the ramp continues where it left off, which puts it 24 frames behind its
    // received position: a second slip.
    EXPECT_EQ(sink.Report().slips, 2u);

    // Audio that is wrong throughout counts every frame.
    sim::PlaybackSink wrong;
    wrong.SetExpected(std::make_shared<sim::CounterRamp>());
    // Half of the 2^22 ramp period. The first microframe from 0 sets the position, then 100
    // microframes of 12 frames, 1200 in all, are counted as errors rather than taken as a slip.
    uint64_t elsewhere = 1u << 21;  // half the ramp away
    uint64_t start = 0;
    FeedRamp(wrong, start, 12, 12);
    for (int micro = 0; micro < 100; ++micro) FeedRamp(wrong, elsewhere, 12, 12);
    EXPECT_EQ(wrong.Report().sampleErrors, 1200u);
    EXPECT_EQ(wrong.Report().slips, 0u);

    // The host sends too little for long enough to drain the prefill: underrun.
    for (int micro = 0; micro < 30; ++micro) FeedRamp(sink, index, 8, 12);
    EXPECT_EQ(sink.Report().underrunEvents, 1u);
    // Two microframes without a packet: one gap.
    sink.EndMicroframe(false, 12);
    sink.EndMicroframe(false, 12);
    FeedRamp(sink, index, 12, 12);
    EXPECT_EQ(sink.Report().gapEvents, 1u);
    EXPECT_EQ(sink.Report().gapMicroframes, 2u);
    // A deliberate stop is no gap.
    sink.StreamStopped();
    sink.EndMicroframe(false, 12);
    EXPECT_EQ(sink.Report().gapEvents, 1u);
}

// What the FIFO plays out is what arrived, in order, after the prefill;
// silence before the prefill and where the FIFO ran dry. The device's
// loopback feeds its capture from these frames.
TEST(PlaybackSink, PlaysOutWhatArrivedInOrder)
{
    sim::PlaybackSink sink;
    uint64_t index = 0;
    std::vector<sim::Frame> played;
    // out holds 16 frames, so consumed must not exceed 16.
    auto microframe = [&](uint32_t arriving, uint32_t consumed) {
        std::vector<uint8_t> packet(arriving * 6);
        for (uint32_t i = 0; i < arriving; ++i) sim::PackFrame(sim::CounterRamp().At(index++), &packet[i * 6]);
        sink.ReceivePacket(packet.data(), packet.size());
        sim::Frame out[16];
        sink.EndMicroframe(true, consumed, out);
        played.insert(played.end(), out, out + consumed);
    };
    for (int micro = 0; micro < 20; ++micro) microframe(12, 12);
    // The prefill (96 frames) is held back as silence, then the ramp from frame 0 plays.
    const size_t firstAudio = sim::PlaybackSink::kPrefillFrames - 12;
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(played[i], i < firstAudio ? sim::Frame{} : sim::CounterRamp().At(i - firstAudio)) << i;
    }
    // Short deliveries drain the FIFO: once it is dry the rest of a microframe is silence.
    played.clear();
    // 4 frames in and 12 out drains 8 per microframe, so the FIFO runs dry well within 20
    // microframes.
    for (int micro = 0; micro < 20; ++micro) microframe(4, 12);
    EXPECT_EQ(played.back(), sim::Frame{});
    EXPECT_GT(sink.Report().underrunFrames, 0u);
}

}  // namespace
